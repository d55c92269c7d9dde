// digest_bench.cc - throughput of the message digests and HMAC-MD5.
//
// Each digest runs at 64 bytes, 1 KiB and 1 MiB beside OpenSSL's EVP
// digest (MD4 and RIPEMD-160 through the legacy provider) or, for MD2,
// nettle's loaded at run time; RIPEMD-128 has no peer.  HMAC-MD5 is timed
// per operation with a key conditioned once, beside OpenSSL's HMAC().
// SHA-1 also runs at 1 MiB once per block routine the processor supports
// (sha1_1m/vorl_<routine>), beside OpenSSL on whatever path its processor
// identification (OPENSSL_ia32cap) leaves it.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstring>
#include <string>
#include <vector>

#include "md/md_internal.h"
#include "vorl/md.h"

namespace {

// The buffer is filled on the first call and shared by all later ones. It holds 1 MiB whatever n
// is, so the caller must read only the first n bytes, and n may not exceed 1 << 20.
const std::vector<unsigned char> &input(std::size_t n) {
    static std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(1 << 20);
        // The cast keeps the low byte: k = 0, 1, 2 give 7, 138 and 13 (269 - 256). As 131 is odd,
        // the pattern repeats after 256 bytes.
        for (std::size_t k = 0; k < d.size(); ++k) d[k] = (unsigned char)(k * 131 + 7);
        return d;
    }();
    (void)n;
    return data;
}

// Initialisation and the final encoding are inside the timed loop, so they weigh heavily at 64
// bytes and hardly at 1 MiB.
void run_ours(benchmark::State &state, md_algorithms alg, std::size_t n) {
    const auto &data = input(n);
    bigvstring piece;
    for (auto _ : state) {
        md_type md;
        md_init(&md, alg);
        // The input goes in as full pieces and a shorter last one. Since at < n holds in the body,
        // n - at cannot wrap around.
        for (std::size_t at = 0; at < n; at += BIGVSTRING_CAPACITY) {
            std::size_t len = std::min<std::size_t>(BIGVSTRING_CAPACITY, n - at);
            // The framework takes counted strings; the copy is part of its use.
            memcpy(piece.body, data.data() + at, len);
            piece.length = int32_t(len);
            md_bigvstring(&md, &piece, FALSE);
        }
        vstring line;
        md_encode(&md, content_encoding_binary, FALSE, &line);
        benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// SHA-1 through the framework with the block routine forced.
void run_ours_sha1_path(benchmark::State &state, vorl::md::Sha1Path path, std::size_t n) {
    // The forced routine outlives this call, so it is reset after the run; otherwise later SHA-1
    // rows would be timed on it too.
    vorl::md::sha1_force_path(path);
    run_ours(state, sha, n);
    vorl::md::sha1_reset_path();
}

void run_openssl(benchmark::State &state, const char *name, std::size_t n) {
    // Once any provider is loaded explicitly, OpenSSL no longer loads the default one by itself,
    // so both are named here.
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    const EVP_MD *md = EVP_get_digestbyname(name);
    if (md == nullptr) {
        state.SkipWithError("digest not available");
        return;
    }
    const auto &data = input(n);
    // One context serves all iterations: EVP_DigestInit_ex starts it afresh each time, which keeps
    // allocation out of the timing.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), n);
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void run_nettle_md2(benchmark::State &state, std::size_t n) {
    void *h = dlopen("libnettle.so.8", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        state.SkipWithError("libnettle not installed");
        return;
    }
    auto init = reinterpret_cast<void (*)(void *)>(dlsym(h, "nettle_md2_init"));
    // Nettle takes the length before the data, the reverse of EVP_DigestUpdate. The casts hide a
    // mismatch from the compiler, so these types must follow nettle's own prototypes.
    auto update = reinterpret_cast<void (*)(void *, size_t, const unsigned char *)>(dlsym(h, "nettle_md2_update"));
    auto digest = reinterpret_cast<void (*)(void *, size_t, unsigned char *)>(dlsym(h, "nettle_md2_digest"));
    const auto &data = input(n);
    // Raw storage for nettle's MD2 context, whose header is not included. It must be at least as
    // large and as strictly aligned as that type.
    alignas(16) unsigned char ctx[512];
    unsigned char out[16];
    for (auto _ : state) {
        init(ctx);
        update(ctx, n, data.data());
        digest(ctx, sizeof out, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    dlclose(h);
}

struct Size {
    const char *suffix;
    std::size_t bytes;
};
// The largest size equals the whole buffer of input(); a larger entry would read past its end
// unless that buffer grows too.
constexpr Size kSizes[] = {{"64", 64}, {"1k", 1024}, {"1m", 1 << 20}};

struct Algo {
    const char *name;
    md_algorithms alg;
    const char *evp;  // null: no OpenSSL peer
};
constexpr Algo kAlgos[] = {{"md2", md2, nullptr},   {"md4", md4, "MD4"},          {"md5", md5, "MD5"},
                           {"sha1", sha, "SHA1"},   {"rmd128", rmd128, nullptr}, {"rmd160", rmd160, "RIPEMD160"}};

void hmac_ours(benchmark::State &state) {
    vstring key, ck;
    key.length = 16;
    memset(key.body, 0x0b, 16);
    // The conditioned key is made once outside the loop, then used twice per operation: by
    // md_hmac_init and again by md_hmac_encode.
    md_hmac_condition_key(&key, md5, &ck);
    vstring msg;
    msg.length = 64;
    memcpy(msg.body, input(64).data(), 64);
    for (auto _ : state) {
        md_type md;
        md_hmac_init(&md, md5, &ck);
        md_vstring(&md, &msg, FALSE);
        vstring line;
        md_hmac_encode(&md, &ck, content_encoding_binary, FALSE, &line);
        benchmark::DoNotOptimize(line);
    }
}

void hmac_openssl(benchmark::State &state) {
    unsigned char key[16];
    memset(key, 0x0b, sizeof key);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n;
    for (auto _ : state) {
        // HMAC() starts from the raw key on each call, so this row includes key set-up that the
        // vorl row does before its loop.
        HMAC(EVP_md5(), key, sizeof key, input(64).data(), 64, out, &n);
        benchmark::DoNotOptimize(out);
    }
}

// The initialiser runs for its side effect, registering the rows during static initialisation,
// before main.
const bool registered = [] {
    for (const Algo &a : kAlgos) {
        for (const Size &s : kSizes) {
            std::string base = std::string(a.name) + "_" + s.suffix;
            benchmark::RegisterBenchmark((base + "/vorl").c_str(), run_ours, a.alg, s.bytes);
            if (a.evp != nullptr)
                benchmark::RegisterBenchmark((base + "/openssl").c_str(), run_openssl, a.evp, s.bytes);
            else if (a.alg == md2)
                benchmark::RegisterBenchmark((base + "/nettle").c_str(), run_nettle_md2, s.bytes);
        }
    }
    using vorl::md::Sha1Path;
    for (Sha1Path path : {Sha1Path::plain, Sha1Path::ssse3, Sha1Path::avx2, Sha1Path::shaext}) {
        // An unsupported routine gets no row rather than an error, so the set of rows depends on
        // the processor.
        if (!vorl::md::sha1_path_supported(path)) continue;
        std::string name = std::string("sha1_1m/vorl_") + vorl::md::sha1_path_name(path);
        benchmark::RegisterBenchmark(name.c_str(), run_ours_sha1_path, path, std::size_t(1) << 20);
    }
    benchmark::RegisterBenchmark("hmac_md5/vorl", hmac_ours);
    benchmark::RegisterBenchmark("hmac_md5/openssl", hmac_openssl);
    return true;
}();

}  // namespace
