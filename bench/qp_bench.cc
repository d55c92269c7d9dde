// qp_bench.cc - quoted-printable throughput beside GMime 3.
//
// The data: 1 MiB of mixed mail text (words of letters, digits and
// punctuation, single blanks, CR LF line breaks, about 5% 8-bit bytes, some
// "=" signs, blanks at line ends, lines long enough for soft breaks, lines
// that start "From " or ".").
// encode/*: the text in pieces of 8 KiB.  Ours: encode_bigvstring under
// encdec_term_TEXT (the data carries its own line breaks), a line writer
// that copies each line and a line feed into one output buffer.  GMime:
// g_mime_encoding_quoted_encode_step on each piece, quoted_encode_close at
// the end, into one output buffer.
// decode/*: our encoding of the text.  Ours takes it a line a call (its
// interface is line by line): each line is copied into a bigvstring, as a
// line reader would, and decoded under encdec_term_TEXT by a writer that
// copies each line and a CR LF after a hard break.  GMime: the same lines
// joined by CR LF, in pieces of 8 KiB, through quoted_decode_step.
// Both sides must give back the original text byte for byte (checked once
// before timing).  Bytes processed count the unencoded text for encoding
// and the encoded text for decoding.

#include <gmime/gmime.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

namespace {

constexpr size_t kTotal = 1 << 20;
constexpr size_t kPiece = 8192;

std::string mixed_text() {
    std::mt19937 rng(39);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    static const char punct[] = ",.;:!?()-'\"/";
    std::string s;
    s.reserve(kTotal + 256);
    while (s.size() < kTotal) {
        const unsigned kind = pick(20);
        const size_t width = kind == 0 ? 120 + pick(120) : 30 + pick(50);
        size_t line = 0;
        if (kind == 1) s += "From ";
        if (kind == 2) s += '.';
        while (line < width) {
            const size_t word = 1 + pick(9);
            for (size_t k = 0; k < word; ++k) {
                const unsigned r = pick(1000);
                if (r < 25) {  // a two-byte 8-bit character
                    s += static_cast<char>(0xc3);
                    s += static_cast<char>(0xa0 + pick(32));
                    ++k;
                } else if (r < 30) {
                    s += '=';
                } else if (r < 60) {
                    s += punct[pick(sizeof punct - 1)];
                } else if (r < 90) {
                    s += static_cast<char>('0' + pick(10));
                } else if (r < 150) {
                    s += static_cast<char>('A' + pick(26));
                } else {
                    s += static_cast<char>('a' + pick(26));
                }
            }
            line += word;
            if (line < width) {
                s += ' ';
                ++line;
            }
        }
        if (pick(8) == 0) s += ' ';  // a blank at the line's end
        s += "\r\n";
    }
    s.resize(kTotal - 2);
    s += "\r\n";
    return s;
}

const std::string &text() {
    static const std::string t = mixed_text();
    return t;
}

// ---- ours -----------------------------------------------------------------

struct EncodeSink {
    std::string out;
    size_t used = 0;
    static rp_replyval write(void *ctx, const bigvstring *line, da_flags) {
        auto *sink = static_cast<EncodeSink *>(ctx);
        std::memcpy(sink->out.data() + sink->used, line->body, static_cast<size_t>(line->length));
        sink->used += static_cast<size_t>(line->length);
        sink->out[sink->used++] = '\n';
        return RP_OK;
    }
};

struct DecodeSink {
    std::string out;
    size_t used = 0;
    static void write(void *ctx, const bigvstring *line, int32_t eol) {
        auto *sink = static_cast<DecodeSink *>(ctx);
        std::memcpy(sink->out.data() + sink->used, line->body, static_cast<size_t>(line->length));
        sink->used += static_cast<size_t>(line->length);
        if (eol) {
            sink->out[sink->used++] = '\r';
            sink->out[sink->used++] = '\n';
        }
    }
};

std::vector<bigvstring> pieces_of(const std::string &data) {
    std::vector<bigvstring> pieces;
    for (size_t at = 0; at < data.size(); at += kPiece) {
        bigvstring &piece = pieces.emplace_back();
        const size_t n = std::min(kPiece, data.size() - at);
        std::memcpy(piece.body, data.data() + at, n);
        piece.length = static_cast<int32_t>(n);
    }
    return pieces;
}

void vorl_encode_once(const std::vector<bigvstring> &pieces, encdec_type &rec, EncodeSink &sink) {
    sink.used = 0;
    encdec_init(&rec, TRUE, content_encoding_quoted_printable, encdec_term_TEXT, 0, nullptr);
    for (size_t i = 0; i < pieces.size(); ++i)
        encode_bigvstring(&pieces[i], FALSE, i + 1 == pieces.size(), &sink, EncodeSink::write, &rec);
}

// Our encoding of the text, as lines without their line feeds.
struct Encoded {
    std::string joined_lf;    // the lines, each followed by a line feed
    std::string joined_crlf;  // the lines, each followed by CR LF
    std::vector<std::pair<size_t, size_t>> lines;  // offset and length in joined_lf
};

const Encoded &encoded() {
    static const Encoded e = [] {
        Encoded r;
        EncodeSink sink;
        sink.out.resize(4 * kTotal);
        encdec_type rec;
        vorl_encode_once(pieces_of(text()), rec, sink);
        r.joined_lf.assign(sink.out.data(), sink.used);
        for (size_t at = 0; at < r.joined_lf.size();) {
            const size_t end = r.joined_lf.find('\n', at);
            r.lines.emplace_back(at, end - at);
            r.joined_crlf.append(r.joined_lf, at, end - at).append("\r\n");
            at = end + 1;
        }
        return r;
    }();
    return e;
}

void vorl_decode_once(const Encoded &in, encdec_type &rec, bigvstring &line, DecodeSink &sink) {
    sink.used = 0;
    encdec_init(&rec, FALSE, content_encoding_quoted_printable, encdec_term_TEXT, BIGVSTRING_CAPACITY, nullptr);
    const char *base = in.joined_lf.data();
    for (size_t i = 0; i < in.lines.size(); ++i) {
        const auto [at, n] = in.lines[i];
        std::memcpy(line.body, base + at, n);
        line.length = static_cast<int32_t>(n);
        decode_bigvstring(&line, i + 1 == in.lines.size(), &sink, DecodeSink::write, &rec);
    }
}

// ---- GMime ----------------------------------------------------------------

void gmime_start() {
    static const bool started = [] {
        g_mime_init();
        return true;
    }();
    (void)started;
}

size_t gmime_encode_once(const std::string &data, std::string &out) {
    int state = -1;
    guint32 save = 0;
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    size_t used = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    for (size_t at = 0; at < data.size(); at += kPiece) {
        const size_t n = std::min(kPiece, data.size() - at);
        if (at + n < data.size())
            used += g_mime_encoding_quoted_encode_step(p + at, n, o + used, &state, &save);
        else
            used += g_mime_encoding_quoted_encode_close(p + at, n, o + used, &state, &save);
    }
    return used;
}

size_t gmime_decode_once(const std::string &data, std::string &out) {
    int state = 0;
    guint32 save = 0;
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    size_t used = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    for (size_t at = 0; at < data.size(); at += kPiece) {
        const size_t n = std::min(kPiece, data.size() - at);
        used += g_mime_encoding_quoted_decode_step(p + at, n, o + used, &state, &save);
    }
    return used;
}

// ---- the benchmarks ---------------------------------------------------------

void BM_encode_vorl(benchmark::State &state) {
    const std::vector<bigvstring> pieces = pieces_of(text());
    EncodeSink sink;
    sink.out.resize(4 * kTotal);
    encdec_type rec;
    for (auto _ : state) {
        vorl_encode_once(pieces, rec, sink);
        benchmark::DoNotOptimize(sink.out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_encode_gmime(benchmark::State &state) {
    gmime_start();
    std::string out(GMIME_QP_ENCODE_LEN(kTotal) + 2 * kPiece, '\0');
    // Check once that GMime's encoding of the text reads back as the text
    // (with its line breaks as line feeds: GMime writes a CR LF as a line
    // feed).
    std::string back(kTotal + kPiece, '\0');
    const size_t n = gmime_encode_once(text(), out);
    back.resize(gmime_decode_once(out.substr(0, n), back));
    std::string lf;
    for (char ch : text())
        if (ch != '\r') lf += ch;
    if (back != lf) state.SkipWithError("GMime's encoding does not decode to the text");
    for (auto _ : state) {
        benchmark::DoNotOptimize(gmime_encode_once(text(), out));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_decode_vorl(benchmark::State &state) {
    const Encoded &in = encoded();
    DecodeSink sink;
    sink.out.resize(2 * kTotal);
    encdec_type rec;
    bigvstring line;
    vorl_decode_once(in, rec, line, sink);
    if (sink.out.compare(0, sink.used, text()) != 0) state.SkipWithError("our decoding differs from the text");
    for (auto _ : state) {
        vorl_decode_once(in, rec, line, sink);
        benchmark::DoNotOptimize(sink.out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.joined_crlf.size()));
}

void BM_decode_gmime(benchmark::State &state) {
    gmime_start();
    const Encoded &in = encoded();
    std::string out(2 * kTotal, '\0');
    const size_t n = gmime_decode_once(in.joined_crlf, out);
    if (out.compare(0, n, text()) != 0) state.SkipWithError("GMime's decoding differs from the text");
    for (auto _ : state) {
        benchmark::DoNotOptimize(gmime_decode_once(in.joined_crlf, out));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.joined_crlf.size()));
}

}  // namespace

BENCHMARK(BM_encode_vorl)->Name("qp_encode/vorl");
BENCHMARK(BM_encode_gmime)->Name("qp_encode/gmime");
BENCHMARK(BM_decode_vorl)->Name("qp_decode/vorl");
BENCHMARK(BM_decode_gmime)->Name("qp_decode/gmime");
