// header_writer_bench.cc - writing a header of the model back out as folded
// text lines, beside GMime folding the same header.
//
// Input, made here deterministically: a header of 40 lines (Received
// chains, long To: and Cc: address lists, a long Subject, References and a
// few short fields), and the same made ten times over (400 lines, each
// copy with its own values) to show the cost growing linearly with the size.
//
// Ours: the header is read once into the model (he_read_legal_header),
// then every iteration writes it through he_write_aligned_header with 80,
// 20 and 0 (what the enqueue engine passes) and a line callback that
// appends the lines to one string.
//
// GMime: the header is parsed once into a part's header list
// (g_mime_parser_construct_part keeps every field in one list, in the
// order read).  Each header's value is then set to its own unfolded value,
// which makes GMime fold it afresh on every write with its field-specific
// formatter (address lists, References, Received, the default one for the
// rest).  Every iteration writes the list into a memory stream with the
// default format options.
//
// Before timing, both outputs are unfolded (continuation lines joined,
// white space runs compressed to one blank) and compared field by field,
// sorted by name with the order within a name kept (our writer puts the
// fields in its output order; GMime keeps the order read).  A case whose
// outputs differ is skipped with the first difference as its message.
//
// bytes_per_second counts the output bytes of the side measured.

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_inputs.h"
#include "bench_reader.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/util/reply.h"

namespace {

// ---- input -------------------------------------------------------------------------

using bench_inputs::folded;
using bench_inputs::lines_in;
using bench_inputs::Out;
using Gen = bench_inputs::HeaderGen;

// One header of at most 40 lines, with to_count addresses in To:.
std::string fields(Gen &g, int to_count) {
    Out o;
    o << "Return-Path: <" << g.mailbox() << ">\n";
    for (int i = 0; i < 4; ++i) {
        const std::string from = (Out() << g.word() << g.hex(2) << ".example.net").s;
        o << "Received: from " << from << " (" << from << " [192.0.2." << g.in(1, 254) << "])\n\tby mx"
          << g.in(1, 9) << ".example.com with ESMTPS id " << g.hex(12) << "\n\tfor <" << g.mailbox() << ">; Tue, "
          << g.in(10, 28) << " May 2024 " << g.in(10, 23) << ":" << g.in(10, 59) << ":" << g.in(10, 59)
          << " +0000\n";
    }
    o << "From: " << g.address() << "\n";
    std::vector<std::string> to, cc, subject, refs;
    for (int i = 0; i < to_count; ++i) to.push_back(g.address());
    folded(o, "To:", to, ",");
    for (int i = 0; i < 8; ++i) cc.push_back(g.address());
    folded(o, "Cc:", cc, ",");
    for (int i = 0; i < 24; ++i) subject.push_back(g.word());
    folded(o, "Subject:", subject, "");
    o << "Date: Tue, " << g.in(10, 28) << " May 2024 10:" << g.in(10, 59) << ":00 +0200\n";
    o << "Message-ID: <" << g.hex(16) << "." << g.hex(8) << "@mail.example.org>\n";
    for (int i = 0; i < 8; ++i) refs.push_back((Out() << "<" << g.hex(16) << "@mail.example.org>").s);
    folded(o, "References:", refs, "");
    o << "MIME-Version: 1.0\n";
    return o.s;
}

// One header of exactly 40 lines: the fields above, with fewer To:
// addresses while they take more, and short fields to make up the rest.
std::string forty_lines(Gen &g) {
    for (int to_count = 12;; --to_count) {
        Gen tried = g;
        Out o{fields(tried, to_count)};
        if (lines_in(o.s) > 40 && to_count > 1) continue;
        while (lines_in(o.s) < 40) o << "X-Trace-" << tried.hex(4) << ": " << tried.word() << " " << tried.hex(10) << "\n";
        g = tried;
        return o.s;
    }
}

// copies headers of 40 lines one after the other; empty when one came out
// longer (the cases then stop with that message).
std::string header_of(int copies) {
    Gen g(20240517);
    std::string h;
    for (int i = 0; i < copies; ++i) {
        std::string one = forty_lines(g);
        if (lines_in(one) != 40) return "";
        h += one;
    }
    return h;
}

// ---- the unfolded comparison ---------------------------------------------------------

using Fields = std::vector<std::pair<std::string, std::string>>;

// Name (lower case) and value of every field, continuation lines joined and
// white space runs compressed to one blank, sorted by name (stable).
Fields unfolded(const std::string &text) {
    Fields f;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        at = end + 1;
        if (line.empty()) break;
        if ((line[0] == ' ' || line[0] == '\t') && !f.empty()) {
            f.back().second.append(" ").append(line);
            continue;
        }
        size_t colon = line.find(':');
        std::string name(line.substr(0, colon));
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        f.emplace_back(name, std::string(colon == std::string_view::npos ? "" : line.substr(colon + 1)));
    }
    for (auto &[name, value] : f) {
        std::string v;
        for (char c : value) {
            if (c == ' ' || c == '\t') {
                if (!v.empty() && v.back() != ' ') v.push_back(' ');
            } else {
                v.push_back(c);
            }
        }
        if (!v.empty() && v.back() == ' ') v.pop_back();
        value = v;
    }
    std::stable_sort(f.begin(), f.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return f;
}

// Empty when both unfold alike, else the first difference.
std::string difference(const std::string &ours, const std::string &theirs) {
    Fields a = unfolded(ours), b = unfolded(theirs);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i >= a.size()) return "GMime has more fields: " + b[i].first;
        if (i >= b.size()) return "ours has more fields: " + a[i].first;
        if (a[i] != b[i])
            return "field " + std::to_string(i) + ": ours \"" + a[i].first + ":" + a[i].second + "\", GMime \"" +
                   b[i].first + ":" + b[i].second + "\"";
    }
    return "";
}

// ---- ours ----------------------------------------------------------------------------

rp_replyval append_line(void *context, const bigvstring *line, da_flags) {
    static_cast<std::string *>(context)->append(line->body, static_cast<size_t>(line->length));
    return 9;
}

struct OurHeader {
    he_header h;
    explicit OurHeader(const std::string &text) {
        he_init_header(h);
        bench_reader::read_legal(h, text);
    }
    ~OurHeader() { he_dispose_header(h); }
    std::string write() {
        std::string out;
        he_write_aligned_header(h, 80, 20, 0, nullptr, &out, append_line);
        return out;
    }
};

// ---- GMime ---------------------------------------------------------------------------

struct GMimeHeader_ {
    GMimeStream *input = nullptr;
    GMimeParser *parser = nullptr;
    GMimeObject *part = nullptr;
    GMimeHeaderList *list = nullptr;
    GMimeFormatOptions *format = nullptr;
    explicit GMimeHeader_(const std::string &text) {
        static const bool initialised = (g_mime_init(), true);
        (void)initialised;
        const std::string message = std::string(text).append("\nx\n");
        input = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
        parser = g_mime_parser_new_with_stream(input);
        part = g_mime_parser_construct_part(parser, nullptr);
        if (part == nullptr) return;
        list = g_mime_object_get_header_list(part);
        format = g_mime_format_options_get_default();
        // The unfolded value set back: GMime folds it again on every write.
        for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
            GMimeHeader *header = g_mime_header_list_get_header_at(list, i);
            std::string value = g_mime_header_get_value(header);
            g_mime_header_set_value(header, format, value.c_str(), nullptr);
        }
    }
    ~GMimeHeader_() {
        if (part != nullptr) g_object_unref(part);
        g_object_unref(parser);
        g_object_unref(input);
    }
    // Writes the list into stream (emptied first); the bytes written.
    size_t write(GMimeStream *stream) {
        g_mime_stream_reset(stream);
        g_byte_array_set_size(g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream)), 0);
        g_mime_header_list_write_to_stream(list, format, stream);
        return g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream))->len;
    }
    std::string text(GMimeStream *stream) {
        size_t n = write(stream);
        GByteArray *a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
        return std::string(reinterpret_cast<const char *>(a->data), n);
    }
};

// ---- the cases -----------------------------------------------------------------------

const std::string &input(int copies) {
    static const std::string one = header_of(1), ten = header_of(10);
    return copies == 1 ? one : ten;
}

// Empty when both sides unfold alike.
std::string check(int copies) {
    if (input(copies).empty()) return "the input is not made of 40-line headers";
    OurHeader ours(input(copies));
    GMimeHeader_ theirs(input(copies));
    if (theirs.list == nullptr) return "GMime did not parse the header";
    GMimeStream *stream = g_mime_stream_mem_new();
    std::string gm = theirs.text(stream);
    g_object_unref(stream);
    return difference(ours.write(), gm);
}

const std::string &checked(int copies) {
    static const std::string one = check(1), ten = check(10);
    return copies == 1 ? one : ten;
}

void BM_vorl(benchmark::State &state) {
    const int copies = static_cast<int>(state.range(0));
    if (!checked(copies).empty()) {
        state.SkipWithError(("skipped: " + checked(copies)).c_str());
        return;
    }
    OurHeader ours(input(copies));
    std::string out;
    out.reserve(input(copies).size() * 2);
    size_t bytes = ours.write().size();
    for (auto _ : state) {
        out.clear();
        he_write_aligned_header(ours.h, 80, 20, 0, nullptr, &out, append_line);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.counters["lines"] = static_cast<double>(lines_in(input(copies)));
    state.counters["out_lines"] = static_cast<double>(lines_in(ours.write()));
}

void BM_gmime(benchmark::State &state) {
    const int copies = static_cast<int>(state.range(0));
    if (!checked(copies).empty()) {
        state.SkipWithError(("skipped: " + checked(copies)).c_str());
        return;
    }
    GMimeHeader_ theirs(input(copies));
    GMimeStream *stream = g_mime_stream_mem_new();
    std::string text = theirs.text(stream);
    for (auto _ : state) benchmark::DoNotOptimize(theirs.write(stream));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["lines"] = static_cast<double>(lines_in(input(copies)));
    state.counters["out_lines"] = static_cast<double>(lines_in(text));
    g_object_unref(stream);
}

}  // namespace

BENCHMARK(BM_vorl)->Name("header_write_folded/vorl")->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gmime)->Name("header_write_folded/gmime")->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);
