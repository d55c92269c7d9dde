// decode_bench.cc - transfer decoding throughput, 64 MiB of data a run (1 MiB
// for base64_1m).
//
// base64/*: one long line of base64 (the form EVP_DecodeBlock takes) cut
// into pieces of 8,192 characters; ours decodes them with
// decode_bigvstring (no terminator convention, lines of 8,192 bytes
// copied out by the writer), OpenSSL with EVP_DecodeBlock per piece.
// base64_1m/*: the same for the first MiB of the data, which stays in the
// cache, so that the decoders' own speed shows rather than memory's.
// base64_lines/*: MIME body lines of 76 characters, fed a line a call to
// ours and through EVP_DecodeUpdate (which reads line breaks) to OpenSSL.
// qp/*: quoted-printable body lines (mostly text, some escapes, soft breaks
// at 76) decoded a line a call; OpenSSL has no quoted-printable decoder,
// so its base64 decoding of the same data stands beside it as a yardstick.
// Bytes processed count the decoded data.

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

namespace {

constexpr size_t kDataSize = 64u << 20;
constexpr size_t kSmallSize = 1u << 20;
constexpr size_t kPiece = 8192;

std::string random_data(bool text) {
    std::mt19937 rng(42);
    std::string s(kDataSize, '\0');
    for (char &c : s) {
        uint32_t r = rng();
        c = static_cast<char>(!text ? r : r % 40 == 0 ? '\n' : r % 17 == 0 ? 128 + r % 128 : 32 + r % 95);
    }
    return s;
}

std::string base64_of(const std::string &data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<std::string> cut(const std::string &text, size_t n) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size(); at += n) out.push_back(text.substr(at, n));
    return out;
}

// Quoted-printable body lines of the data: printable characters as they
// are, everything else escaped, soft breaks before 76 characters.
std::vector<std::string> qp_lines(const std::string &data) {
    std::vector<std::string> lines(1);
    for (unsigned char c : data) {
        if (c == '\n') {
            lines.emplace_back();
            continue;
        }
        char escaped[4];
        bool literal = c >= 33 && c <= 126 && c != '=';
        snprintf(escaped, sizeof escaped, literal ? "%c" : "=%02X", c);
        if (lines.back().size() + strlen(escaped) > 75) {
            lines.back() += '=';
            lines.emplace_back();
        }
        lines.back() += escaped;
    }
    return lines;
}

struct Input {
    std::string data = random_data(false);
    std::vector<std::string> pieces = cut(base64_of(data), kPiece);
    std::vector<std::string> small_pieces = cut(base64_of(data.substr(0, kSmallSize)), kPiece);
    std::vector<std::string> lines = cut(base64_of(data), 76);
    std::string text = random_data(true);
    std::vector<std::string> qp = qp_lines(text);
    std::vector<std::string> text_pieces = cut(base64_of(text), kPiece);
};

const Input &input() {
    static const Input in;
    return in;
}

struct Sink {
    std::string out;
    size_t at = 0;
};

void collect(void *ctx, const bigvstring *line, int32_t eol) {
    auto *s = static_cast<Sink *>(ctx);
    std::memcpy(s->out.data() + s->at, line->body, static_cast<size_t>(line->length));
    s->at += static_cast<size_t>(line->length);
    if (eol) s->out[s->at++] = '\n';
}

// Pieces of 8 KiB stand ready as the counted strings a caller hands over;
// short lines are copied into one string a call, as a line reader would.
void decode_vorl(benchmark::State &state, const std::vector<std::string> &text, content_encodings encoding,
                 encdec_terminators terminator, size_t expected) {
    const bool prepared = text.front().size() == kPiece;
    std::vector<bigvstring> calls(prepared ? text.size() : 1);
    for (size_t i = 0; prepared && i < text.size(); ++i) {
        std::memcpy(calls[i].body, text[i].data(), text[i].size());
        calls[i].length = static_cast<int32_t>(text[i].size());
    }
    Sink sink;
    sink.out.resize(expected + 16);
    auto rec = std::make_unique<encdec_type>();
    for (auto _ : state) {
        sink.at = 0;
        encdec_init(rec.get(), FALSE, encoding, terminator, BIGVSTRING_CAPACITY, nullptr);
        for (size_t i = 0; i < text.size(); ++i) {
            bigvstring *src = &calls[prepared ? i : 0];
            if (!prepared) {
                std::memcpy(src->body, text[i].data(), text[i].size());
                src->length = static_cast<int32_t>(text[i].size());
            }
            decode_bigvstring(src, i + 1 == text.size(), &sink, collect, rec.get());
        }
        benchmark::DoNotOptimize(sink.out.data());
    }
    if (sink.at != expected) state.SkipWithError("decoded length differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expected));
}

void BM_base64_vorl(benchmark::State &state) {
    decode_vorl(state, input().pieces, content_encoding_base64, encdec_term_NONE, kDataSize);
}

void BM_base64_1m_vorl(benchmark::State &state) {
    decode_vorl(state, input().small_pieces, content_encoding_base64, encdec_term_NONE, kSmallSize);
}

void BM_base64_lines_vorl(benchmark::State &state) {
    decode_vorl(state, input().lines, content_encoding_base64, encdec_term_NONE, kDataSize);
}

void BM_qp_vorl(benchmark::State &state) {
    // Every line ends with a line break, the last one too.
    const std::string &text = input().text;
    decode_vorl(state, input().qp, content_encoding_quoted_printable, encdec_term_LF,
                kDataSize + (text.back() != '\n'));
}

void decode_block_openssl(benchmark::State &state, const std::vector<std::string> &pieces, size_t size = kDataSize) {
    std::string out(size + 16, '\0');
    for (auto _ : state) {
        size_t at = 0;
        for (const std::string &p : pieces) {
            int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data() + at),
                                    reinterpret_cast<const unsigned char *>(p.data()), static_cast<int>(p.size()));
            at += static_cast<size_t>(n);  // the last piece counts its padding as zero bytes
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_base64_openssl(benchmark::State &state) { decode_block_openssl(state, input().pieces); }
void BM_base64_1m_openssl(benchmark::State &state) { decode_block_openssl(state, input().small_pieces, kSmallSize); }
void BM_qp_openssl_base64(benchmark::State &state) { decode_block_openssl(state, input().text_pieces); }

void BM_base64_lines_openssl(benchmark::State &state) {
    std::string out(kDataSize + 256, '\0');
    std::string line;
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    for (auto _ : state) {
        EVP_DecodeInit(ctx);
        size_t at = 0;
        int n = 0;
        for (const std::string &l : input().lines) {
            line.assign(l).push_back('\n');
            EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char *>(out.data() + at), &n,
                             reinterpret_cast<const unsigned char *>(line.data()), static_cast<int>(line.size()));
            at += static_cast<size_t>(n);
        }
        EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char *>(out.data() + at), &n);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_ENCODE_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}

}  // namespace

BENCHMARK(BM_base64_vorl)->Name("base64/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_base64_openssl)->Name("base64/openssl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_base64_1m_vorl)->Name("base64_1m/vorl");
BENCHMARK(BM_base64_1m_openssl)->Name("base64_1m/openssl");
BENCHMARK(BM_base64_lines_vorl)->Name("base64_lines/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_base64_lines_openssl)->Name("base64_lines/openssl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qp_vorl)->Name("qp/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qp_openssl_base64)->Name("qp/openssl_base64")->Unit(benchmark::kMillisecond);
