// mime_convert_bench.cc - converting a message for a destination, beside
// GMime on the same text.
//
// 1. Rewriting part by part: da_convert with a callback that copies every
// leaf, beside GMime parsing the message and writing it out again.
//
// Input: the 64 MiB mix of the MIME benchmarks (mime_mix.h, the mix of
// the walk benchmark), made once; also 1, 16 and 128 MiB of the same mix
// to show the cost growing linearly (bytes per second stays flat).
//
// Ours: da_convert over a line reader (a memchr for the LF and a copy,
// bench_reader.h) and a line writer that counts the bytes; the callback
// writes the boundary in front of each leaf and answers 136, so the driver
// copies the leaf's header and body.  Every container gets a new header
// with a fresh boundary.
//
// GMime: g_mime_parser_construct_message over a memory stream wrapping the
// text (not owned, not copied), then g_mime_object_write_to_stream of the
// whole message to a null stream.
//
// Both sides' output sizes are compared once before timing: they must lie
// within 5% of each other (boundaries and header folding differ), so both
// sides write the whole message.
//
// 2. The streaming converter for a 7-bit destination of 80 columns
// (seven_only): da_line_init, da_line_convert until the end, da_line_end,
// every delivered line counted.  The message is analysed once before
// timing (da_gmessage: statistics, no digests) and every ISO-8859-1 text
// part relabelled to UTF-8 through its description, so those parts are
// decoded, mapped and encoded in quoted-printable; 8-bit text and lines
// over 80 bytes are encoded too, the rest is copied.  The "analysed" case
// runs the analysis inside the timing as well, the whole work of a copy
// (its GMime side is the same run as the plain case's, registered again
// so that every case pairs ours with the peer).
// Before timing, one run is checked: the end is 139, every line is 7-bit
// and at most 80 bytes before its line feed, and no less is written than
// was read (nothing in these inputs shrinks in conversion).
//
// GMime: the message parsed as above, then every leaf decoded and encoded
// again through GMime's filters to a null stream (gmime_side::recode_leaf:
// text in quoted-printable, ISO-8859-1 text converted to UTF-8 first,
// anything else in base64).
//
// Inputs: the 64 MiB mix as it is (7-bit text, quoted-printable Latin-1,
// base64) and its 8-bit form (the plain text leaf of each unit 8-bit
// Latin-1 with lines up to 200 bytes); the 8-bit form at 1, 16 and 128 MiB
// (cost linear in size); and 16 MiB of 8-bit Latin-1 text spread over 16
// or over 16,384 leaves (mime_mix::make_parts), whose lines per second
// show the cost of a line independent of the number of parts.
//
// The character-set tables are the committed ones, read in place through
// a throwaway tailor file (see load_charsets).
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <stdlib.h>

#include <cstring>
#include <vector>

#include "bench_reader.h"
#include "gmime_side.h"
#include "mime_mix.h"
#include "os/fixed_paths.h"
#include "vorl/charset/database.h"
#include "vorl/charset/lookup.h"
#include "vorl/header/model.h"
#include "vorl/header/writer.h"
#include "vorl/mime/convert.h"
#include "vorl/mime/describe.h"
#include "vorl/mime/line_convert.h"
#include "vorl/mime/lookaside.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

const std::string &input(size_t size) {
    static std::map<size_t, std::unique_ptr<std::string>> made;
    auto &slot = made[size];
    if (!slot) slot = std::make_unique<std::string>(mime_mix::make_mix(size));
    return *slot;
}

// ---- ours --------------------------------------------------------------------------

rp_replyval count_line(void *context, const bigvstring *line, da_flags) {
    *static_cast<int64_t *>(context) += line->length;
    return 9;
}

rp_replyval copy_part(da_context *, he_line_buffer **, he_line_buffer **, he_line_buffer **, bigvstring *, bigvstring *,
                      bigvstring *, bigvstring *, void *, he_read_line_routine, void *wcontext1,
                      da_write_line_routine write_line, void *mcontext1, da_do_marker_routine outer_marker, boolean,
                      int32_t *, vstring *, boolean *, boolean) {
    const rp_replyval s = outer_marker(mcontext1, wcontext1, write_line);
    return s >= 128 ? s : 136;
}

int64_t vorl_convert(const std::string &text) {
    bench_reader::Cursor c{text.data(), text.size()};
    int64_t written = 0;
    vstring reason;
    const rp_replyval s =
        da_convert(0, 0, &c, bench_reader::next_line, &written, count_line, copy_part, &reason, FALSE);
    if (s != 138) {
        std::fprintf(stderr, "mime_convert_bench: da_convert gave %d: %.*s\n", s, reason.length, reason.body);
        std::abort();
    }
    return written;
}

// ---- GMime -------------------------------------------------------------------------

GByteArray *gmime_array(size_t size) { return gmime_side::array_of<input>(size); }

int64_t gmime_convert(GByteArray *a) {
    GMimeStream *sink = gmime_side::null_sink();
    int64_t written = 0;
    gmime_side::with_message(a, [&](GMimeMessage *message) {
        if (!message) return;
        const ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, sink);
        if (n > 0) written = n;
    });
    return written;
}

// ---- cases -------------------------------------------------------------------------

void check_agree(size_t size) {
    static std::map<size_t, bool> checked;
    if (checked[size]) return;
    checked[size] = true;
    const int64_t ours = vorl_convert(input(size)), theirs = gmime_convert(gmime_array(size));
    if (ours < theirs * 95 / 100 || ours > theirs * 105 / 100) {
        std::fprintf(stderr, "mime_convert_bench: %lld bytes written, GMime %lld\n", static_cast<long long>(ours),
                     static_cast<long long>(theirs));
        std::abort();
    }
}

void run_vorl(benchmark::State &state, size_t size) {
    da_init_lookaside_caches();
    check_agree(size);
    const std::string &text = input(size);
    int64_t written = 0;
    for (auto _ : state) benchmark::DoNotOptimize(written = vorl_convert(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["written"] = static_cast<double>(written);
}

void run_gmime(benchmark::State &state, size_t size) {
    check_agree(size);
    GByteArray *a = gmime_array(size);
    int64_t written = 0;
    for (auto _ : state) benchmark::DoNotOptimize(written = gmime_convert(a));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a->len));
    state.counters["written"] = static_cast<double>(written);
}

constexpr size_t MiB = size_t{1} << 20;

void BM_mix_vorl(benchmark::State &s) { run_vorl(s, 64 * MiB); }
void BM_mix_gmime(benchmark::State &s) { run_gmime(s, 64 * MiB); }
void BM_size_vorl(benchmark::State &s) { run_vorl(s, static_cast<size_t>(s.range(0)) * MiB); }
void BM_size_gmime(benchmark::State &s) { run_gmime(s, static_cast<size_t>(s.range(0)) * MiB); }

// ---- the streaming converter ---------------------------------------------------

// The committed tables read in place: a tailor file in a throwaway folder
// names them and an image that does not exist, so ch_init reads the files.
void load_charsets() {
    static const bool loaded = [] {
        std::string tables = __FILE__;
        tables = tables.substr(0, tables.rfind('/'));
        tables = tables.substr(0, tables.rfind('/')) + "/src/charset/tables/";
        std::string folder = "/tmp/vorl-lineconv-XXXXXX";
        if (!mkdtemp(folder.data())) std::abort();
        static std::string tailor;
        tailor = folder + "/tailor";
        FILE *f = std::fopen(tailor.c_str(), "w");
        if (!f) std::abort();
        std::fprintf(f, "VORL_TABLE=%s\nVORL_NAME_CONTENT_FILE=%snamecontent.txt\n"
                        "VORL_CHARSET_OPTION_FILE=%scharset_option.dat\nVORL_CHARSET_DATA=%s/absent.img\n",
                     tables.c_str(), tables.c_str(), tables.c_str(), folder.c_str());
        std::fclose(f);
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor.c_str());
        unsetenv("VORL_CHARSET_DATA");
        unsetenv("VORL_CHARSET_OPTION_FILE");
        ch_environment.force_config_read = TRUE;
        if (ch_init() != 9) {
            std::fprintf(stderr, "mime_convert_bench: cannot load the character-set tables of %s\n",
                         tables.c_str());
            std::abort();
        }
        he_init_lookaside_caches();
        da_init_lookaside_caches();
        return true;
    }();
    (void)loaded;
}

// The line reader of the converter and the analysis: bench_reader's, with
// the flags the walk reads set.
rp_replyval read_line(void *context, bigvstring *line, da_flags *flags) {
    *flags = 0;
    return bench_reader::next_line(context, line, flags);
}

// The analysis of a text, its ISO-8859-1 text parts relabelled to UTF-8.
struct analysed {
    da_describe *first = nullptr;
    da_describe *last = nullptr;
    vstringl *digests = nullptr;
    explicit analysed(const std::string &text) {
        load_charsets();
        bench_reader::Cursor c{text.data(), text.size()};
        vstring empty;
        empty.length = 0;
        const rp_replyval s = da_gmessage(&first, &last, &digests, FALSE, DA_SAVE_DESCRIBE_ALL, TRUE, 0, 80, nullptr,
                                          &empty, &empty, &empty, &empty, &empty, &empty, &empty, &empty,
                                          da_message_keep, da_multipart_keep, 0, 0, 0, 0, 0, 0, 0, &c, read_line,
                                          nullptr, nullptr, nullptr, 0);
        if (s >= 128) {
            std::fprintf(stderr, "mime_convert_bench: da_gmessage gave %d\n", s);
            std::abort();
        }
        vstring name, value, utf8;
        initstrings(&name, "CHARSET");
        initstrings(&utf8, "UTF-8");
        const int32_t utf8_index = ch_find_charset(&utf8);
        for (da_describe *d = first; d != nullptr; d = d->next) {
            option *head = d->cparameters;
            value.length = 0;
            if (d->is_structured != da_part_monolithic || !head || !get_option_string(&head, &name, &value)) continue;
            if (value.length == 10 && strncasecmp(value.body, "ISO-8859-1", 10) == 0) {
                copyvstring(&d->new_charset_name, &utf8);
                d->new_charset_index = utf8_index;
            }
        }
    }
    ~analysed() {
        da_dispose_describe_list(&first);
        dispose_vstringl_list(&digests);
    }
    analysed(const analysed &) = delete;
    analysed &operator=(const analysed &) = delete;
};

struct converted {
    int64_t bytes = 0;
    int64_t lines = 0;
    rp_replyval end = 0;
    bool seven_bit = true;
    int32_t longest = 0;  // without the line feed
};

// One conversion for seven_only at 80 columns; with check, the lines are
// looked at as well.
converted line_convert(const std::string &text, const analysed &a, bool check = false) {
    bench_reader::Cursor c{text.data(), text.size()};
    da_line_context ctx;
    vstring no_charset;
    no_charset.length = 0;
    converted out;
    out.end = da_line_init(&ctx, &c, nullptr, read_line, da_null_rewrite_header, nullptr, nullptr, nullptr,
                           a.first, a.first ? a.first->merge : nullptr, 0, 0, 80, 0, 0, &no_charset, -1, FALSE,
                           da_message_keep, da_multipart_keep, 0, 7, 0, da_format_mime, 0, 0, 0);
    if (out.end == 9) {
        bigvstring line;
        da_flags flags;
        while ((out.end = da_line_convert(&ctx, &c, read_line, da_null_rewrite_header, nullptr, &line, &flags)) <
               128) {
            out.bytes += line.length;
            ++out.lines;
            if (!check) continue;
            int32_t n = line.length;
            if (n > 0 && line.body[n - 1] == '\n') --n;
            if (n > out.longest) out.longest = n;
            for (int32_t i = 0; i < line.length; ++i)
                if (static_cast<unsigned char>(line.body[i]) >= 128) out.seven_bit = false;
        }
    }
    da_line_end(&ctx);
    return out;
}

// The 8-bit form of the mix.
const std::string &input8(size_t size) {
    static std::map<size_t, std::unique_ptr<std::string>> made;
    auto &slot = made[size];
    if (!slot) slot = std::make_unique<std::string>(mime_mix::make_mix(size, true));
    return *slot;
}

// 16 MiB over the given number of leaves.
const std::string &input_parts(size_t leaves) {
    static std::map<size_t, std::unique_ptr<std::string>> made;
    auto &slot = made[leaves];
    if (!slot) slot = std::make_unique<std::string>(mime_mix::make_parts(static_cast<int>(leaves), 16u << 20));
    return *slot;
}

using input_fn = const std::string &(*)(size_t);

// The analysis of input(key), made once per input.
template <input_fn Input>
const analysed &analysis_of(size_t key) {
    static std::map<size_t, std::unique_ptr<analysed>> made;
    auto &slot = made[key];
    if (!slot) slot = std::make_unique<analysed>(Input(key));
    return *slot;
}

template <input_fn Input>
void check_line_convert(size_t key) {
    static std::map<size_t, bool> checked;
    if (checked[key]) return;
    checked[key] = true;
    const std::string &text = Input(key);
    const converted out = line_convert(text, analysis_of<Input>(key), true);
    // Nothing here shrinks in conversion: less output than input is text lost.
    if (out.end != 139 || !out.seven_bit || out.longest > 80 || out.bytes < static_cast<int64_t>(text.size())) {
        std::fprintf(stderr,
                     "mime_convert_bench: the conversion ended with %d, %s, longest line %d, %lld bytes of %zu\n",
                     out.end, out.seven_bit ? "7-bit" : "8-bit", out.longest, static_cast<long long>(out.bytes),
                     text.size());
        std::abort();
    }
}

template <input_fn Input>
void run_line_vorl(benchmark::State &state, size_t key, bool with_analysis) {
    check_line_convert<Input>(key);
    const std::string &text = Input(key);
    const analysed &a = analysis_of<Input>(key);
    converted out;
    for (auto _ : state) {
        if (with_analysis) {
            const analysed fresh(text);
            benchmark::DoNotOptimize(out = line_convert(text, fresh));
        } else {
            benchmark::DoNotOptimize(out = line_convert(text, a));
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.SetItemsProcessed(state.iterations() * out.lines);
    state.counters["written"] = static_cast<double>(out.bytes);
}

// GMime: parse, then every leaf decoded and encoded again; the bytes the
// null stream received and the lines of the input.
template <input_fn Input>
void run_line_gmime(benchmark::State &state, size_t key) {
    check_line_convert<Input>(key);
    GByteArray *a = gmime_side::array_of<Input>(key);
    GMimeStream *sink = gmime_side::null_sink();
    size_t written = 0;
    for (auto _ : state) {
        written = 0;
        gmime_side::with_message(a, [&](GMimeMessage *message) {
            auto leaf = [&](GMimePart *part) { written += gmime_side::recode_leaf(part, sink); };
            gmime_side::for_each_message_leaf(message, leaf);
        });
        benchmark::DoNotOptimize(written);
    }
    if (written == 0) state.SkipWithError("GMime recoded nothing");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a->len));
    // Lines of the same conversion on our side, so items/s compare.
    state.SetItemsProcessed(state.iterations() * line_convert(Input(key), analysis_of<Input>(key)).lines);
    state.counters["written"] = static_cast<double>(written);
}

void BM_line_mix_vorl(benchmark::State &s) { run_line_vorl<input>(s, 64 * MiB, false); }
void BM_line_mix_analysed(benchmark::State &s) { run_line_vorl<input>(s, 64 * MiB, true); }
void BM_line_mix_gmime(benchmark::State &s) { run_line_gmime<input>(s, 64 * MiB); }
void BM_line_mix8_vorl(benchmark::State &s) { run_line_vorl<input8>(s, 64 * MiB, false); }
void BM_line_mix8_analysed(benchmark::State &s) { run_line_vorl<input8>(s, 64 * MiB, true); }
void BM_line_mix8_gmime(benchmark::State &s) { run_line_gmime<input8>(s, 64 * MiB); }
void BM_line_size_vorl(benchmark::State &s) { run_line_vorl<input8>(s, static_cast<size_t>(s.range(0)) * MiB, false); }
void BM_line_size_gmime(benchmark::State &s) { run_line_gmime<input8>(s, static_cast<size_t>(s.range(0)) * MiB); }
void BM_line_parts_vorl(benchmark::State &s) { run_line_vorl<input_parts>(s, static_cast<size_t>(s.range(0)), false); }
void BM_line_parts_gmime(benchmark::State &s) { run_line_gmime<input_parts>(s, static_cast<size_t>(s.range(0))); }

}  // namespace

BENCHMARK(BM_mix_vorl)->Name("mime_convert_mix_64mib/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mix_gmime)->Name("mime_convert_mix_64mib/gmime")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_size_vorl)->Name("mime_convert_size_mib/vorl")->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_size_gmime)->Name("mime_convert_size_mib/gmime")->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_mix_vorl)->Name("mime_line_convert_mix_64mib/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_mix_gmime)->Name("mime_line_convert_mix_64mib/gmime")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_mix_analysed)->Name("mime_line_convert_analysed_mix_64mib/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_mix_gmime)->Name("mime_line_convert_analysed_mix_64mib/gmime")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_mix8_vorl)->Name("mime_line_convert_mix8_64mib/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_mix8_gmime)->Name("mime_line_convert_mix8_64mib/gmime")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_mix8_analysed)->Name("mime_line_convert_analysed_mix8_64mib/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_mix8_gmime)->Name("mime_line_convert_analysed_mix8_64mib/gmime")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_size_vorl)
    ->Name("mime_line_convert_mix8_size_mib/vorl")
    ->Arg(1)
    ->Arg(16)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_size_gmime)
    ->Name("mime_line_convert_mix8_size_mib/gmime")
    ->Arg(1)
    ->Arg(16)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_parts_vorl)
    ->Name("mime_line_convert_16mib_leaves/vorl")
    ->Arg(16)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_parts_gmime)
    ->Name("mime_line_convert_16mib_leaves/gmime")
    ->Arg(16)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond);
