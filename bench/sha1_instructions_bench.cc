// sha1_instructions_bench.cc - one SHA-1 of 1 MiB per block routine, ours
// and OpenSSL's, for counting instructions.
//
// Each case hashes the same 1 MiB once (a single iteration) inside a
// function of its own, sha1_count_vorl or sha1_count_openssl, so that
// bench/sha1_instructions.sh can count the instructions of exactly that
// call under callgrind (--toggle-collect).  sha1_once/vorl_<path> runs our
// classic interface with the block routine forced to <path> (only the
// paths the processor reports; under valgrind the SHA extensions are
// hidden); sha1_once/openssl runs OpenSSL's EVP digest on whichever path
// OPENSSL_ia32cap leaves it.  Run as an ordinary benchmark it also times
// the single call.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "md/md_internal.h"
#include "vorl/md.h"

namespace {

constexpr std::size_t kBytes = 1 << 20;

const std::vector<unsigned char> &input() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(kBytes);
        for (std::size_t k = 0; k < d.size(); ++k) d[k] = (unsigned char)(k * 131 + 7);
        return d;
    }();
    return data;
}

}  // namespace

// The measured calls; their names are what the script toggles on.
extern "C" __attribute__((noinline)) void sha1_count_vorl(const unsigned char *data, std::size_t n,
                                                         unsigned char out[20]) {
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, data, unsigned(n));
    SHA1Final(out, &ctx);
}

extern "C" __attribute__((noinline)) void sha1_count_openssl(EVP_MD_CTX *ctx, const EVP_MD *md,
                                                            const unsigned char *data, std::size_t n,
                                                            unsigned char out[20]) {
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data, n);
    EVP_DigestFinal_ex(ctx, out, &len);
}

namespace {

void run_ours(benchmark::State &state, vorl::md::Sha1Path path) {
    const auto &data = input();
    vorl::md::sha1_force_path(path);
    unsigned char out[20];
    for (auto _ : state) {
        sha1_count_vorl(data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    vorl::md::sha1_reset_path();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void run_openssl(benchmark::State &state) {
    const auto &data = input();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const EVP_MD *md = EVP_sha1();
    unsigned char out[20];
    // One digest outside the measured call, so that OpenSSL's set-up (the
    // provider's loading and the digest's fetch) is not counted.
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), 64);
    EVP_DigestFinal_ex(ctx, out, &len);
    for (auto _ : state) {
        sha1_count_openssl(ctx, md, data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

const bool registered = [] {
    using vorl::md::Sha1Path;
    for (Sha1Path path : {Sha1Path::plain, Sha1Path::ssse3, Sha1Path::avx2, Sha1Path::shaext}) {
        if (!vorl::md::sha1_path_supported(path)) continue;
        std::string name = std::string("sha1_once/vorl_") + vorl::md::sha1_path_name(path);
        benchmark::RegisterBenchmark(name.c_str(), run_ours, path)->Iterations(1);
    }
    benchmark::RegisterBenchmark("sha1_once/openssl", run_openssl)->Iterations(1);
    return true;
}();

}  // namespace
