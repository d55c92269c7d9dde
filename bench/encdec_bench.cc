// encdec_bench.cc - transfer encoding throughput.
//
// base64_encode/*: 1 MiB of random bytes encoded in pieces of 8 KiB; ours
// through encode_bigvstring with a line writer that copies each 64-character
// line and a line feed into an output buffer, the peer OpenSSL's
// EVP_EncodeBlock on each piece (no line breaks); base64_encode/openssl_lines
// is OpenSSL's line encoder (EVP_EncodeUpdate, 64-character lines with a
// line feed each) over the same pieces into one output buffer, the same
// work as ours.
// qp_encode/*: 1 MiB of mail-like text (words, blanks, line breaks, some
// 8-bit bytes) encoded as quoted-printable in pieces of 8 KiB, against the
// same EVP_EncodeBlock work on the same bytes, so the ratio says how far
// quoted-printable is from base64 speed.

#include <openssl/evp.h>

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

std::string random_data(bool text) {
    std::mt19937 rng(42);
    std::string s(kTotal, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned v = rng();
        if (!text)
            s[i] = static_cast<char>(v);
        else if (v % 7 == 0)
            s[i] = ' ';
        else if (v % 61 == 0)
            s[i] = '\n';
        else if (v % 97 == 0)
            s[i] = static_cast<char>(0xe9);
        else
            s[i] = static_cast<char>('a' + (v >> 8) % 26);
    }
    return s;
}

const std::string binary_data = random_data(false);
const std::string text_data = random_data(true);

struct Sink {
    std::vector<char> out = std::vector<char>(kTotal * 2);
    size_t used = 0;
    static rp_replyval write(void *ctx, const bigvstring *line, da_flags) {
        auto *sink = static_cast<Sink *>(ctx);
        std::memcpy(sink->out.data() + sink->used, line->body, static_cast<size_t>(line->length));
        sink->used += static_cast<size_t>(line->length);
        sink->out[sink->used++] = '\n';
        return RP_OK;
    }
};

// The data as the caller holds it: in bigvstring pieces.
std::vector<bigvstring> pieces_of(const std::string &data) {
    std::vector<bigvstring> pieces;
    for (size_t at = 0; at < data.size(); at += kPiece) {
        bigvstring &piece = pieces.emplace_back();
        size_t n = std::min(kPiece, data.size() - at);
        std::memcpy(piece.body, data.data() + at, n);
        piece.length = static_cast<int32_t>(n);
    }
    return pieces;
}

void encode_vorl(benchmark::State &state, const std::string &data, content_encodings encoding) {
    Sink sink;
    encdec_type rec;
    const std::vector<bigvstring> pieces = pieces_of(data);
    for (auto _ : state) {
        sink.used = 0;
        encdec_init(&rec, TRUE, encoding, encdec_term_NONE, 0, nullptr);
        for (size_t i = 0; i < pieces.size(); ++i)
            encode_bigvstring(&pieces[i], FALSE, i + 1 == pieces.size(), &sink, Sink::write, &rec);
        benchmark::DoNotOptimize(sink.out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void encode_openssl(benchmark::State &state, const std::string &data) {
    std::vector<unsigned char> out(kPiece * 2);
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += kPiece) {
            size_t n = std::min(kPiece, data.size() - at);
            EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(data.data() + at),
                            static_cast<int>(n));
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void base64_openssl_lines(benchmark::State &state) {
    std::vector<unsigned char> out(kTotal * 2);
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    for (auto _ : state) {
        EVP_EncodeInit(ctx);
        size_t used = 0;
        int n = 0;
        for (size_t at = 0; at < binary_data.size(); at += kPiece) {
            EVP_EncodeUpdate(ctx, out.data() + used, &n, reinterpret_cast<const unsigned char *>(binary_data.data() + at),
                             static_cast<int>(std::min(kPiece, binary_data.size() - at)));
            used += static_cast<size_t>(n);
        }
        EVP_EncodeFinal(ctx, out.data() + used, &n);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_ENCODE_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * binary_data.size()));
}

void base64_vorl(benchmark::State &state) { encode_vorl(state, binary_data, content_encoding_base64); }
void base64_openssl(benchmark::State &state) { encode_openssl(state, binary_data); }
void qp_vorl(benchmark::State &state) { encode_vorl(state, text_data, content_encoding_quoted_printable); }
void qp_openssl(benchmark::State &state) { encode_openssl(state, text_data); }

}  // namespace

BENCHMARK(base64_vorl)->Name("base64_encode/vorl");
BENCHMARK(base64_openssl)->Name("base64_encode/openssl");
BENCHMARK(base64_openssl_lines)->Name("base64_encode/openssl_lines");
BENCHMARK(qp_vorl)->Name("qp_encode/vorl");
BENCHMARK(qp_openssl)->Name("qp_encode/openssl");
