// sasl_digest_bench.cc - the SASL services' keyed digests and base64
// beside OpenSSL.
//
// sasl_cram_md5: a CRAM-MD5 answer from a precomputed key (what a password
// source keeps) beside OpenSSL's HMAC() keyed with the password on every
// call plus the same "user hex" text.  sasl_hmac_md5: hmac_md5 with a raw
// 16-byte key over 64 bytes beside HMAC().  sasl_encode64_N and
// sasl_decode64_N: N bytes (20 to 600) beside EVP_EncodeBlock and
// EVP_DecodeBlock; bytes per second are reported so the sizes compare.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorl/sasl/hmac_md5.h"
#include "vorl/sasl/sasl.h"

namespace {

// Shared by both CRAM-MD5 cases so that they answer the same challenge. The length of the user
// name is also written out below, as the literal 3 in both cases and as the offsets 3, 4 and 5 in
// the OpenSSL one; a name of another length needs all of them changed.
constexpr const char *kUser = "tim";
constexpr const char *kPassword = "tanstaaftanstaaf";
constexpr const char *kChallenge = "<1896.697170952@postoffice.reston.mci.net>";

void cram_ours(benchmark::State &state) {
    HMAC_MD5_STATE key;
    // Done once before the loop, so the timing leaves out the work of turning the password into
    // key state.
    hmac_md5_precalc(&key, reinterpret_cast<const unsigned char *>(kPassword), 0);
    const int challen = int(strlen(kChallenge));
    // The answer needs 37 bytes here: 3 for the name, 1 for the space, 32 hex digits and the
    // terminating zero.
    char result[64];
    for (auto _ : state) {
        int n = cram_md5_generate(kUser, 3, kChallenge, challen, reinterpret_cast<const char *>(&key), 32, 0, result,
                                  sizeof result);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(result);
    }
}

void cram_openssl(benchmark::State &state) {
    static const char digits[] = "0123456789abcdef";
    const std::size_t challen = strlen(kChallenge), passlen = strlen(kPassword);
    char result[64];
    for (auto _ : state) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        HMAC(EVP_md5(), kPassword, int(passlen), reinterpret_cast<const unsigned char *>(kChallenge), challen, d, &n);
        memcpy(result, kUser, 3);
        result[3] = ' ';
        for (unsigned k = 0; k < n; ++k) {
            // Each digest byte becomes two digits, high half first: with k = 0, a byte 0xb9 puts
            // 'b' at index 4 and '9' at index 5.
            result[4 + 2 * k] = digits[d[k] >> 4];
            result[5 + 2 * k] = digits[d[k] & 15];
        }
        // MD5 yields n = 16 bytes, so the terminator lands at index 36.
        result[4 + 2 * n] = '\0';
        benchmark::DoNotOptimize(result);
    }
}

const unsigned char *message() {
    static unsigned char text[64];
    // The cast keeps the value modulo 256: k = 7 gives 260, stored as 4. Every call writes the
    // same values again, and both callers fetch the text before their timed loop.
    for (unsigned k = 0; k < sizeof text; ++k) text[k] = (unsigned char)(k * 37 + 1);
    return text;
}

void hmac_ours(benchmark::State &state) {
    unsigned char key[16], d[16];
    // Same key bytes as in the OpenSSL case. At 16 bytes the key is shorter than MD5's 64-byte
    // block, so HMAC pads it instead of hashing it first.
    memset(key, 0x0b, sizeof key);
    const unsigned char *text = message();
    for (auto _ : state) {
        hmac_md5(text, 64, key, sizeof key, d);
        benchmark::DoNotOptimize(d);
    }
}

void hmac_openssl(benchmark::State &state) {
    unsigned char key[16], d[EVP_MAX_MD_SIZE];
    memset(key, 0x0b, sizeof key);
    const unsigned char *text = message();
    for (auto _ : state) {
        unsigned n = 0;
        HMAC(EVP_md5(), key, sizeof key, text, 64, d, &n);
        benchmark::DoNotOptimize(d);
    }
}

// A fixed pattern modulo 256 (7, 138, 13, ...), so both sides of a case work on identical input.
std::vector<char> bytes(std::size_t n) {
    std::vector<char> b(n);
    for (std::size_t k = 0; k < n; ++k) b[k] = char(k * 131 + 7);
    return b;
}

std::string base64_of(std::size_t n) {
    std::vector<char> in = bytes(n);
    // Room for a final partial group and a terminating zero: n = 20 gives 6 * 4 + 8 = 32, while
    // the text takes 28 characters plus the zero.
    std::string out(n / 3 * 4 + 8, '\0');
    unsigned len = 0;
    sasl_encode64(in.data(), unsigned(n), out.data(), unsigned(out.size()), &len);
    // Cuts the spare room off, since the decoders take text.size() as their input length.
    out.resize(len);
    return out;
}

// Times step() and counts n bytes per call.
template <class Step>
void per_byte(benchmark::State &state, std::size_t n, Step step) {
    for (auto _ : state) benchmark::DoNotOptimize(step());
    // n is the raw size in both directions, so decoding 28 characters into 20 bytes counts as 20.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void encode_ours(benchmark::State &state, std::size_t n) {
    std::vector<char> in = bytes(n), out(n / 3 * 4 + 8);
    per_byte(state, n, [&] {
        unsigned len = 0;
        sasl_encode64(in.data(), unsigned(n), out.data(), unsigned(out.size()), &len);
        // Returning a byte of the output makes the result depend on the encoded data, which
        // per_byte then keeps from being optimized away.
        return out[len / 2];
    });
}

void encode_openssl(benchmark::State &state, std::size_t n) {
    std::vector<char> in = bytes(n), out(n / 3 * 4 + 8);
    per_byte(state, n, [&] {
        int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(in.data()), int(n));
        return out[std::size_t(len / 2)];
    });
}

void decode_ours(benchmark::State &state, std::size_t n) {
    std::string text = base64_of(n);
    std::vector<char> out(n + 8);
    per_byte(state, n, [&] {
        unsigned len = 0;
        sasl_decode64(text.data(), unsigned(text.size()), out.data(), unsigned(out.size()), &len);
        return out[len / 2];
    });
}

void decode_openssl(benchmark::State &state, std::size_t n) {
    std::string text = base64_of(n);
    // EVP_DecodeBlock writes whole groups of three and counts padding as zero bytes: for n = 20 it
    // yields 21, which the 8 spare bytes absorb.
    std::vector<char> out(n + 8);
    per_byte(state, n, [&] {
        int len = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
        return out[std::size_t(len / 2)];
    });
}

// The initializer registers the cases during static initialization, before the benchmarks run.
const bool registered = [] {
    benchmark::RegisterBenchmark("sasl_cram_md5/vorl", cram_ours);
    benchmark::RegisterBenchmark("sasl_cram_md5/openssl", cram_openssl);
    benchmark::RegisterBenchmark("sasl_hmac_md5/vorl", hmac_ours);
    benchmark::RegisterBenchmark("sasl_hmac_md5/openssl", hmac_openssl);
    // 20 and 200 leave a remainder of 2 modulo 3 and so end in one '='; 60 and 600 divide evenly
    // and need no padding.
    for (std::size_t n : {20, 60, 200, 600}) {
        std::string e = "sasl_encode64_" + std::to_string(n), d = "sasl_decode64_" + std::to_string(n);
        benchmark::RegisterBenchmark((e + "/vorl").c_str(), encode_ours, n);
        benchmark::RegisterBenchmark((e + "/openssl").c_str(), encode_openssl, n);
        benchmark::RegisterBenchmark((d + "/vorl").c_str(), decode_ours, n);
        benchmark::RegisterBenchmark((d + "/openssl").c_str(), decode_openssl, n);
    }
    return true;
}();

}  // namespace
