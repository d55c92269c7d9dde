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
//
// 3. A BinHex attachment made into AppleDouble: a message whose second
// part is APPLICATION/MAC-BINHEX40 (no transfer-encoding line, so the walk
// reads it as X-BINHEX) holding a file whose data fork is SIZE MiB (1, 4,
// 16) and whose resource fork is SIZE/64 MiB (pseudo-random bytes, one
// piece in eight a run of equal bytes, so the run-length coding has work).
// The BinHex text is made by the content-mode engine (MacBinary to BinHex)
// and the X-BINHEX encoder; hexbin must read it back before timing.
// Ours: the streaming converter with output_modes 0x100 (AppleDouble), for
// a 7-bit destination of 80 columns, the analysis made once before timing
// (the "analysed" case runs it inside the timing too); lines counted as
// above.  Peer: macutils `hexbin -3` on the BinHex file in a throwaway
// directory (writing the .info, .data and .rsrc files), then coreutils
// `base64` of the .data file into a file; the two processes are timed
// together, from the first fork to the last waitpid.  Before timing, one
// run of ours is checked: the end is 139, every line 7-bit, the part has
// become MULTIPART/APPLEDOUBLE, and the BASE64 lines of its data part
// are those of coreutils' base64 of hexbin's data fork (blanks aside).
// The "process" case runs ours the way the peer runs: a forked child
// reads the message file from the throwaway directory, analyses and
// converts it, and writes the result into a file there (from fork to
// waitpid; the character-set tables are loaded before, in the parent, as
// a running server holds them).  Bytes processed are the data fork's bytes on every side, so
// MB/s stays flat across sizes when the cost is linear.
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
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "bench_process.h"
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
#include "vorl/mime/mode.h"
#include "vorl/util/encdec.h"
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

// Converts the text once per iteration, analysing it anew each time when
// asked; the last conversion's result.
template <class Convert>
converted timed_conversions(benchmark::State &state, const std::string &text, const analysed &a, bool with_analysis,
                            Convert convert) {
    converted out;
    for (auto _ : state) {
        if (with_analysis) {
            const analysed fresh(text);
            benchmark::DoNotOptimize(out = convert(text, fresh));
        } else {
            benchmark::DoNotOptimize(out = convert(text, a));
        }
    }
    return out;
}

template <input_fn Input>
void run_line_vorl(benchmark::State &state, size_t key, bool with_analysis) {
    check_line_convert<Input>(key);
    const std::string &text = Input(key);
    const analysed &a = analysis_of<Input>(key);
    const converted out = timed_conversions(state, text, a, with_analysis,
                                            [](const std::string &t, const analysed &x) { return line_convert(t, x); });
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

// ---- a BinHex attachment made into AppleDouble ---------------------------

namespace fs = std::filesystem;

// Pseudo-random bytes, one piece in eight a run of 3 to 258 equal bytes.
std::string fork_bytes(size_t n, unsigned seed) {
    std::mt19937_64 r(seed);
    std::string s;
    s.reserve(n + 300);
    while (s.size() < n) {
        const uint64_t v = r();
        if (v % 8 == 0) {
            s.append(size_t(3 + (v >> 8) % 256), char(v >> 32));
        } else {
            for (int k = 0; k < 8; ++k) {
                const uint64_t w = r();
                s.append(reinterpret_cast<const char *>(&w), 8);
            }
        }
    }
    s.resize(n);
    return s;
}

void append_be(std::string &s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s += char(v >> (8 * i));
}

std::string pad128(size_t n) { return std::string((128 - n % 128) % 128, '\0'); }

// A MacBinary file named benchfork, type BINA, creator vorl.
std::string macbinary(const std::string &data, const std::string &rsrc) {
    std::string h(128, '\0');
    const std::string name = "benchfork";
    h[1] = char(name.size());
    std::memcpy(&h[2], name.data(), name.size());
    std::memcpy(&h[65], "BINAvorl", 8);
    std::string t;
    append_be(t, uint32_t(data.size()));
    append_be(t, uint32_t(rsrc.size()));
    append_be(t, 0xB0000001u);
    append_be(t, 0xB0000002u);
    std::memcpy(&h[83], t.data(), t.size());
    h[122] = h[123] = char(129);
    return h + data + pad128(data.size()) + rsrc + pad128(rsrc.size());
}

// MacBinary to BinHex text through the engine (MacBinary to BinHex) and
// the X-BINHEX encoder.
struct to_binhex {
    mode_type mode;
    encdec_type rec;
    vstring reason;
    bigvstring block;
    std::string text;
};

rp_replyval binhex_line(void *c, const bigvstring *line, da_flags) {
    std::string &t = static_cast<to_binhex *>(c)->text;
    t.append(line->body, size_t(line->length));
    if (line->length == 0 || line->body[line->length - 1] != '\n') t += '\n';
    return 9;
}

rp_replyval binhex_block(void *c, const bigvstring *block, int32_t, boolean last, vstring *) {
    auto *run = static_cast<to_binhex *>(c);
    return encode_bigvstring(block, FALSE, last, run, binhex_line, &run->rec);
}

std::string binhex_of(const std::string &mb) {
    auto *run = static_cast<to_binhex *>(std::calloc(1, sizeof(to_binhex)));
    new (&run->text) std::string;
    if (mode_init(&run->mode, content_mode_macbinary, content_mode_binhex, 0, nullptr) != 9) {
        std::fprintf(stderr, "mime_convert_bench: the engine refused MacBinary to BinHex\n");
        std::abort();
    }
    encdec_init(&run->rec, TRUE, content_encoding_binhex, encdec_term_NONE, 0, nullptr);
    for (size_t at = 0; at < mb.size();) {
        const size_t n = std::min(mb.size() - at, size_t(BIGVSTRING_CAPACITY));
        std::memcpy(run->block.body, mb.data() + at, n);
        run->block.length = int32_t(n);
        at += n;
        const rp_replyval s = mode_code(&run->block, 0, at >= mb.size(), run, binhex_block, &run->mode, &run->reason);
        if (s >= 128) {
            std::fprintf(stderr, "mime_convert_bench: MacBinary to BinHex gave %d: %.*s\n", s, run->reason.length,
                         run->reason.body);
            std::abort();
        }
    }
    mode_end(&run->mode);
    std::string text = std::move(run->text);
    run->text.~basic_string();
    std::free(run);
    return text;
}

// A whole file in one read ("" when it cannot be read).
std::string slurp(const std::string &path) {
    std::string text;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return text;
    text.resize(size);
    std::ifstream f(path, std::ios::binary);
    if (!f.read(text.data(), std::streamsize(size))) text.clear();
    return text;
}

void spill(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs argv[0] (a path) in the folder dir, its standard output into the
// file out (or /dev/null); true on exit 0.
bool run_in(const std::string &dir, const std::vector<std::string> &argv, const std::string &out) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_WRONLY);
        if (fd < 0 || null < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(fd, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One size's input: the message, the BinHex file in a throwaway folder,
// the peer's programs; error says what failed.
struct mac_input {
    std::string dir, message, error, hexbin, base64;
    int64_t data_bytes = 0;
    ~mac_input() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// The peer's pipeline once: hexbin -3 on the BinHex file, then base64 of
// the data fork into fork.b64.
bool peer_pipeline(const mac_input &in) {
    return run_in(in.dir, {in.hexbin, "-3", "fork.hqx"}, "/dev/null") &&
           run_in(in.dir, {in.base64, "benchfork.data"}, in.dir + "/fork.b64");
}

std::string without_blanks(const std::string &s) {
    std::string t;
    t.reserve(s.size());
    for (char c : s)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') t += c;
    return t;
}

std::string make_mac_input(mac_input &in, size_t mib) {
    in.hexbin = bench_process::find_program({"/usr/bin/hexbin", "/usr/local/bin/hexbin"});
    in.base64 = bench_process::find_program({"/usr/bin/base64", "/bin/base64", "/usr/local/bin/base64"});
    if (in.hexbin.empty() || in.base64.empty())
        return "hexbin (macutils) or base64 (coreutils) is missing: scripts/setup-packages";
    char templ[] = "/tmp/vorl-binhex-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return "mkdtemp failed";
    in.dir = templ;
    const std::string data = fork_bytes(mib * MiB, unsigned(mib)), rsrc = fork_bytes(mib * MiB / 64, unsigned(mib + 1));
    in.data_bytes = int64_t(data.size());
    const std::string hqx = binhex_of(macbinary(data, rsrc));
    spill(in.dir + "/fork.hqx", hqx);
    in.message = "From: a@example.com\nTo: b@example.com\nSubject: a Macintosh file\nMIME-Version: 1.0\n"
                 "Content-Type: multipart/mixed; boundary=\"outer\"\n\n--outer\nContent-Type: text/plain\n\n"
                 "The file is attached.\n--outer\nContent-Type: application/mac-binhex40; name=\"benchfork\"\n\n" +
                 hqx + "--outer--\n";
    spill(in.dir + "/message.txt", in.message);
    if (!peer_pipeline(in)) return "hexbin -3 or base64 failed on our BinHex text";
    if (slurp(in.dir + "/benchfork.data") != data || slurp(in.dir + "/benchfork.rsrc") != rsrc)
        return "hexbin gave other forks than those encoded";
    return "";
}

const mac_input &mac_of(size_t mib) {
    static std::map<size_t, std::unique_ptr<mac_input>> made;
    auto &slot = made[mib];
    if (!slot) {
        slot = std::make_unique<mac_input>();
        slot->error = make_mac_input(*slot, mib);
    }
    return *slot;
}

const std::string &mac_message(size_t mib) { return mac_of(mib).message; }

// The conversion for seven_only at 80 columns with AppleDouble output;
// with keep, the output is returned in *text.
converted mac_convert(const std::string &text, const analysed &a, std::string *keep = nullptr, int out_fd = -1) {
    bench_reader::Cursor c{text.data(), text.size()};
    std::string buffer;  // lines on their way to out_fd
    auto ctx = std::make_unique<da_line_context>();
    vstring no_charset;
    no_charset.length = 0;
    converted out;
    out.end = da_line_init(ctx.get(), &c, nullptr, read_line, da_null_rewrite_header, nullptr, nullptr, nullptr,
                           a.first, a.first ? a.first->merge : nullptr, 0, 0, 80, 0, 0, &no_charset, -1, FALSE,
                           da_message_keep, da_multipart_keep, 0, 7, 0, da_format_mime, 0, 0x100, 0);
    if (out.end == 9) {
        bigvstring line;
        da_flags flags;
        while ((out.end = da_line_convert(ctx.get(), &c, read_line, da_null_rewrite_header, nullptr, &line,
                                          &flags)) < 128) {
            out.bytes += line.length;
            ++out.lines;
            if (!keep && out_fd < 0) continue;
            if (!keep) keep = &buffer;
            keep->append(line.body, size_t(line.length));
            if (flags == 0 && (line.length == 0 || line.body[line.length - 1] != '\n')) *keep += '\n';
            if (out_fd >= 0 && buffer.size() >= 65536) {
                if (!bench_process::write_all(out_fd, buffer)) out.end = 170;
                buffer.clear();
            }
        }
    }
    da_line_end(ctx.get());
    if (out_fd >= 0 && !bench_process::write_all(out_fd, buffer)) out.end = 170;
    return out;
}

// The whole conversion as a process of its own, as the peer runs: a forked
// child reads the message file, analyses it, converts it and writes the
// result through a 64 KiB buffer into a file beside it.
struct child_report {
    int32_t end = 0;
};

bool vorl_process(const mac_input &in) {
    child_report r;
    const bool reported = bench_process::in_child<child_report>(
        [&] {
            child_report c;
            const std::string text = slurp(in.dir + "/message.txt");
            const int fd = open((in.dir + "/converted.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) return c;
            const analysed a(text);
            c.end = mac_convert(text, a, nullptr, fd).end;
            close(fd);
            return c;
        },
        &r);
    return reported && r.end == 139;
}

// One run of ours against the peer's base64 of the data fork.
std::string check_mac(size_t mib) {
    const mac_input &in = mac_of(mib);
    if (!in.error.empty()) return in.error;
    std::string text;
    const converted out = mac_convert(in.message, analysis_of<mac_message>(mib), &text);
    if (out.end != 139) return "the conversion ended with " + std::to_string(out.end);
    for (char ch : text)
        if (static_cast<unsigned char>(ch) >= 128) return "an 8-bit byte in the output";
    const size_t ad = text.find("multipart/appledouble"), ad_upper = text.find("MULTIPART/APPLEDOUBLE");
    const size_t at = std::min(ad, ad_upper);
    if (at == std::string::npos) return "no MULTIPART/APPLEDOUBLE in the output";
    // The data part: the last part of the AppleDouble level, its body
    // from the first empty line after its header to the next boundary.
    const size_t data_type = text.find("application/octet-stream", at) != std::string::npos
                                 ? text.find("application/octet-stream", at)
                                 : text.find("APPLICATION/OCTET-STREAM", at);
    if (data_type == std::string::npos) return "no data part in the AppleDouble level";
    const size_t body = text.find("\n\n", data_type);
    const size_t end = text.find("\n--", body + 2);
    if (body == std::string::npos || end == std::string::npos) return "the data part has no end";
    if (without_blanks(text.substr(body + 2, end - body - 2)) != without_blanks(slurp(in.dir + "/fork.b64")))
        return "the data part is not coreutils' base64 of the data fork";
    return "";
}

// check_mac's finding for the size, made once.
const std::string &checked_mac(size_t mib) {
    static std::map<size_t, std::string> checked;
    if (!checked.count(mib)) checked[mib] = check_mac(mib);
    return checked[mib];
}

void mac_vorl(benchmark::State &state, bool with_analysis) {
    const size_t mib = size_t(state.range(0));
    if (!checked_mac(mib).empty()) {
        state.SkipWithError(checked_mac(mib).c_str());
        return;
    }
    const std::string &text = mac_message(mib);
    const analysed &a = analysis_of<mac_message>(mib);
    const converted out = timed_conversions(state, text, a, with_analysis,
                                            [](const std::string &t, const analysed &x) { return mac_convert(t, x); });
    state.SetBytesProcessed(state.iterations() * mac_of(mib).data_bytes);
    state.counters["written"] = static_cast<double>(out.bytes);
}

// Runs one whole process pipeline per iteration; its output file's size
// is reported.
template <class Pipeline>
void mac_processes(benchmark::State &state, const mac_input &in, const std::string &error, Pipeline pipeline,
                   const char *failure, const char *output) {
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state)
        if (!pipeline(in)) {
            state.SkipWithError(failure);
            break;
        }
    state.SetBytesProcessed(state.iterations() * in.data_bytes);
    state.counters["written"] = static_cast<double>(fs::file_size(in.dir + "/" + output));
}

void mac_vorl_process(benchmark::State &state) {
    const size_t mib = size_t(state.range(0));
    // The check loads the character-set tables in this process, so the
    // children start with them as a running server would.
    mac_processes(state, mac_of(mib), checked_mac(mib), vorl_process, "the converting child failed", "converted.txt");
}

void mac_peer(benchmark::State &state) {
    const mac_input &in = mac_of(size_t(state.range(0)));
    mac_processes(state, in, in.error, peer_pipeline, "hexbin or base64 failed", "fork.b64");
}

void BM_mac_vorl(benchmark::State &s) { mac_vorl(s, false); }
void BM_mac_analysed(benchmark::State &s) { mac_vorl(s, true); }
void BM_mac_process(benchmark::State &s) { mac_vorl_process(s); }
void BM_mac_peer(benchmark::State &s) { mac_peer(s); }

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
BENCHMARK(BM_mac_vorl)
    ->Name("mime_line_binhex_to_appledouble_mib/vorl")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mac_peer)
    ->Name("mime_line_binhex_to_appledouble_mib/hexbin_base64")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mac_analysed)
    ->Name("mime_line_binhex_to_appledouble_analysed_mib/vorl")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mac_peer)
    ->Name("mime_line_binhex_to_appledouble_analysed_mib/hexbin_base64")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mac_process)
    ->Name("mime_line_binhex_to_appledouble_process_mib/vorl")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mac_peer)
    ->Name("mime_line_binhex_to_appledouble_process_mib/hexbin_base64")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
