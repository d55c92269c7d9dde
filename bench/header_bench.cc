// header_bench.cc - reading message headers into the header model: both
// our readers beside GMime's header parsing, on the same text.
//
// Inputs, made here deterministically:
//  - 300 realistic headers of 20 to 60 lines (Received chains, signatures,
//    folded address lists and subjects, MIME and list fields);
//  - one header of 1 MiB: fields of eight folded lines of 1,100 bytes
//    (each value runs past 8192 characters into the overflow chain), about
//    950 lines, below the readers' 1,501-line limit, so every byte is
//    parsed;
//  - headers of 64 KiB, 256 KiB and 1 MiB made the same way, to show the
//    push reader's cost growing linearly with the size (bytes per second
//    stays flat).
// he_read_legal_header reads through a line callback over the text (a
// memchr for the LF and a copy into the callback's string, as any line
// reader does); he_push_header gets the header as one run with a negative
// length.  Each parse ends with he_dispose_header.
//
// GMime: g_mime_parser_construct_part over a memory stream holding the
// header, an empty line and a two-byte body.  Part construction keeps every
// field in one header list in the order read, which is what our readers
// build; message construction would also split the Content- fields off into
// the body part and parse the address fields into address lists, work our
// readers do not do.  The stream wraps a byte array made once (not owned,
// not copied).

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench_inputs.h"
#include "bench_reader.h"
#include "vorl/header/reader.h"

namespace {

// ---- inputs ------------------------------------------------------------------------

using bench_inputs::folded;
using bench_inputs::lines_in;
using bench_inputs::Out;
using Gen = bench_inputs::HeaderGen;

void received(Out &o, Gen &g) {
    const std::string from = (Out() << g.word() << g.hex(2) << ".example.net").s;
    o << "Received: from " << from << " (" << from << " [192.0.2." << g.in(1, 254) << "])\n\tby mx" << g.in(1, 9)
      << ".example.com with ESMTPS id " << g.hex(12) << "\n\tfor <" << g.mailbox() << ">; Tue, " << g.in(1, 28)
      << " May 2024 " << g.in(10, 23) << ":" << g.in(10, 59) << ":" << g.in(10, 59) << " +0000\n";
}

std::string realistic(Gen &g) {
    Out o;
    o << "Return-Path: <" << g.mailbox() << ">\nDelivered-To: " << g.mailbox() << "\n";
    for (int i = g.in(2, 6); i > 0; --i) received(o, g);
    o << "Authentication-Results: mx1.example.com;\n\tdkim=pass header.d=example.org header.s=s" << g.hex(4)
      << " header.b=" << g.b64(8) << ";\n\tspf=pass smtp.mailfrom=" << g.mailbox()
      << ";\n\tdmarc=pass header.from=example.org\n";
    if (g.next() % 2) {
        o << "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=s" << g.hex(4) << ";\n\tt="
          << 1700000000 + g.in(0, 9999999) << "; bh=" << g.b64(43) << "=;\n\th=From:To:Subject:Date:Message-ID;\n";
        for (int i = 0; i < 4; ++i) o << "\t" << g.b64(64) << "\n";
    }
    o << "From: " << g.address() << "\n";
    std::vector<std::string> to;
    for (int i = g.in(1, 8); i > 0; --i) to.push_back(g.address());
    folded(o, "To:", to, ",");
    if (g.next() % 2) {
        std::vector<std::string> cc;
        for (int i = g.in(1, 10); i > 0; --i) cc.push_back(g.address());
        folded(o, "Cc:", cc, ",");
    }
    std::vector<std::string> subject;
    for (int i = g.in(3, 22); i > 0; --i) subject.push_back(g.word());
    folded(o, "Subject:", subject, "");
    o << "Date: Tue, " << g.in(1, 28) << " May 2024 10:" << g.in(10, 59) << ":00 +0200\n";
    o << "Message-ID: <" << g.hex(16) << "." << g.hex(8) << "@mail.example.org>\n";
    if (g.next() % 2) {
        std::vector<std::string> refs;
        for (int i = g.in(1, 8); i > 0; --i) refs.push_back((Out() << "<" << g.hex(16) << "@mail.example.org>").s);
        o << "In-Reply-To: " << refs.back() << "\n";
        folded(o, "References:", refs, "");
    }
    o << "MIME-Version: 1.0\nContent-Type: multipart/alternative;\n\tboundary=\"=_" << g.hex(24)
      << "\"\nContent-Transfer-Encoding: 7bit\n";
    o << (g.next() % 2 ? "X-Mailer: ExampleMail " : "User-Agent: ExampleMail/") << g.in(1, 9) << "." << g.in(0, 9) << "\n";
    if (g.next() % 3 == 0) {
        const std::string list = (Out() << g.word() << "-" << g.word()).s;
        o << "List-Id: " << list << " <" << list << ".lists.example.org>\nList-Unsubscribe: <mailto:" << list
          << "-leave@lists.example.org>,\n <https://lists.example.org/leave/" << list << ">\nList-Post: <mailto:"
          << list << "@lists.example.org>\nPrecedence: list\n";
    }
    for (int i = g.in(0, 4); i > 0; --i)
        o << "X-Spam-" << g.word() << ": " << g.in(0, 99) << "." << g.in(0, 9) << " " << g.word() << "\n";
    while (lines_in(o.s) < 20) o << "X-Trace-" << g.hex(4) << ": " << g.word() << " " << g.hex(10) << "\n";
    std::string h = o.s;
    while (lines_in(h) > 60) h.erase(h.rfind('\n', h.size() - 2) + 1);  // whole lines off the end
    return h;
}

const std::vector<std::string> &realistic_headers() {
    static const std::vector<std::string> all = [] {
        Gen g(20240501);
        std::vector<std::string> v;
        for (int i = 0; i < 300; ++i) v.push_back(realistic(g));
        return v;
    }();
    return all;
}

// A header of about `size` bytes: fields of eight folded lines of 1,100
// bytes, structured and free text, some with quoted strings.
std::string large_header(size_t size) {
    Gen g(size);
    static const char *const labels[] = {"Received:", "X-Archive-Trace:", "Subject:", "References:", "Comments:"};
    std::string h;
    for (int field = 0; h.size() < size; ++field) {
        h += labels[field % 5];
        for (int line = 0; line < 8 && h.size() < size; ++line) {
            std::string text = line == 0 ? " " : "\t";
            while (text.size() < 1100) {
                if (field % 5 == 3) {
                    text.append("<").append(g.hex(20)).append("@example.org>");
                } else {
                    text.append(g.word());
                }
                if (field % 2 && text.size() % 7 == 0) text.append(" \"quoted ").append(g.word()).append("\"");
                text.push_back(' ');
            }
            text.pop_back();
            h.append(text).push_back('\n');
        }
    }
    return h;
}

const std::string &sized_header(size_t size) {
    static std::map<size_t, std::string> made;
    auto it = made.find(size);
    return it != made.end() ? it->second : made.emplace(size, large_header(size)).first->second;
}

// ---- our readers ------------------------------------------------------------------

using bench_reader::read_legal;

// The push reader leaves an empty he_other line in front of a parse.
void read_push(he_line_buffer **h, const std::string &text) {
    he_state *st = nullptr;
    he_push_header(&st, h, text.data(), -static_cast<int>(text.size()));
    free(st);
}

int count_lines(he_line_buffer **h, bool push) {
    int n = push ? -1 : 0;
    for (const he_line_buffer *l = h[he_weave_first]; l != nullptr; l = l->lwnex) ++n;
    return n;
}

// The counter "fields" is the number of fields one pass parses, to be seen
// equal on both sides.
void vorl_headers(benchmark::State &state, const std::vector<std::string> &texts, bool push) {
    he_header h;
    he_init_header(h);
    size_t bytes = 0;
    int fields = 0;
    for (const std::string &t : texts) {
        bytes += t.size();
        push ? read_push(h, t) : read_legal(h, t);
        fields += count_lines(h, push);
        he_dispose_header(h);
    }
    for (auto _ : state)
        for (const std::string &t : texts) {
            push ? read_push(h, t) : read_legal(h, t);
            benchmark::DoNotOptimize(h[he_weave_last]);
            he_dispose_header(h);
        }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.counters["fields"] = fields;
}

// ---- GMime ----------------------------------------------------------------------------

struct GMimeInputs {
    std::vector<GByteArray *> arrays;
    size_t bytes = 0;
    explicit GMimeInputs(const std::vector<std::string> &texts) {
        static const bool initialised = (g_mime_init(), true);
        (void)initialised;
        for (const std::string &t : texts) {
            const std::string message = std::string(t).append("\nx\n");
            GByteArray *a = g_byte_array_new();
            g_byte_array_append(a, reinterpret_cast<const guint8 *>(message.data()), static_cast<guint>(message.size()));
            arrays.push_back(a);
            bytes += t.size();
        }
    }
    ~GMimeInputs() {
        for (GByteArray *a : arrays) g_byte_array_unref(a);
    }
};

// Parses one header; the number of its fields.
int gmime_parse(GByteArray *a) {
    GMimeStream *stream = g_mime_stream_mem_new_with_byte_array(a);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeObject *part = g_mime_parser_construct_part(parser, nullptr);
    benchmark::DoNotOptimize(part);
    int fields = 0;
    if (part != nullptr) {
        fields = g_mime_header_list_get_count(g_mime_object_get_header_list(part));
        g_object_unref(part);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return fields;
}

void gmime_headers(benchmark::State &state, const std::vector<std::string> &texts) {
    GMimeInputs in(texts);
    int fields = 0;
    for (GByteArray *a : in.arrays) fields += gmime_parse(a);
    for (auto _ : state)
        for (GByteArray *a : in.arrays) gmime_parse(a);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.bytes));
    state.counters["fields"] = fields;
}

// ---- the cases -------------------------------------------------------------------------

const std::vector<std::string> &one_mib() {
    static const std::vector<std::string> v = {sized_header(1 << 20)};
    return v;
}

void BM_realistic_legal(benchmark::State &s) { vorl_headers(s, realistic_headers(), false); }
void BM_realistic_push(benchmark::State &s) { vorl_headers(s, realistic_headers(), true); }
void BM_realistic_gmime(benchmark::State &s) { gmime_headers(s, realistic_headers()); }
void BM_large_legal(benchmark::State &s) { vorl_headers(s, one_mib(), false); }
void BM_large_push(benchmark::State &s) { vorl_headers(s, one_mib(), true); }
void BM_large_gmime(benchmark::State &s) { gmime_headers(s, one_mib()); }
void BM_size_push(benchmark::State &s) {
    vorl_headers(s, {sized_header(static_cast<size_t>(s.range(0)))}, true);
}
void BM_size_gmime(benchmark::State &s) { gmime_headers(s, {sized_header(static_cast<size_t>(s.range(0)))}); }

}  // namespace

BENCHMARK(BM_realistic_legal)->Name("headers_realistic_legal/vorl");
BENCHMARK(BM_realistic_gmime)->Name("headers_realistic_legal/gmime");
BENCHMARK(BM_realistic_push)->Name("headers_realistic_push/vorl");
BENCHMARK(BM_realistic_gmime)->Name("headers_realistic_push/gmime");
BENCHMARK(BM_large_legal)->Name("header_1mib_legal/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_large_gmime)->Name("header_1mib_legal/gmime")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_large_push)->Name("header_1mib_push/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_large_gmime)->Name("header_1mib_push/gmime")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_size_push)->Name("header_size_push/vorl")->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_size_gmime)->Name("header_size_push/gmime")->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
