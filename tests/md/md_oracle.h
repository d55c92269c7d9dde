// md_oracle.h - outside references for the digest tests.
//
// OpenSSL's EVP digests and HMAC (MD4 and RIPEMD-160 through the legacy
// provider), nettle's MD2 loaded at run time (the test programs do not link
// nettle), and small helpers to drive our md_type over std::string.
#ifndef VORL_TESTS_MD_ORACLE_H
#define VORL_TESTS_MD_ORACLE_H

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include "vorl/md.h"

namespace mdtest {

inline std::string hex(const std::string &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string random_bytes(std::mt19937 &rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto &c : s) c = char(rng());
    return s;
}

// OpenSSL's digest for alg; nothing when OpenSSL has none.
inline const EVP_MD *evp_of(md_algorithms alg) {
    // Loaded once, unloaded at exit so that the leak checker stays quiet.
    static struct Providers {
        OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER *base = OSSL_PROVIDER_load(nullptr, "default");
        ~Providers() {
            if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
            if (base != nullptr) OSSL_PROVIDER_unload(base);
        }
    } providers;
    (void)providers;
    switch (alg) {
    case md4: return EVP_get_digestbyname("MD4");
    case md5: return EVP_md5();
    case sha: return EVP_sha1();
    case rmd160: return EVP_get_digestbyname("RIPEMD160");
    default: return nullptr;
    }
}

inline std::optional<std::string> openssl_digest(md_algorithms alg, const std::string &data) {
    const EVP_MD *md = evp_of(alg);
    if (md == nullptr) return std::nullopt;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(data.data(), data.size(), out, &n, md, nullptr)) return std::nullopt;
    return std::string(reinterpret_cast<char *>(out), n);
}

inline std::optional<std::string> openssl_hmac(md_algorithms alg, const std::string &key,
                                               const std::string &data) {
    const EVP_MD *md = evp_of(alg);
    if (md == nullptr) return std::nullopt;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
              data.size(), out, &n))
        return std::nullopt;
    return std::string(reinterpret_cast<char *>(out), n);
}

// nettle's MD2, loaded from the shared library when it is installed.
class NettleMd2 {
  public:
    NettleMd2() {
        handle_ = dlopen("libnettle.so.8", RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) return;
        init_ = reinterpret_cast<Init>(dlsym(handle_, "nettle_md2_init"));
        update_ = reinterpret_cast<Update>(dlsym(handle_, "nettle_md2_update"));
        digest_ = reinterpret_cast<Digest>(dlsym(handle_, "nettle_md2_digest"));
    }
    ~NettleMd2() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    bool ok() const { return init_ && update_ && digest_; }
    std::string operator()(const std::string &data) const {
        alignas(16) unsigned char ctx[512] = {};  // larger than nettle's md2_ctx
        unsigned char out[16];
        init_(ctx);
        update_(ctx, data.size(), reinterpret_cast<const unsigned char *>(data.data()));
        digest_(ctx, sizeof out, out);
        return std::string(reinterpret_cast<char *>(out), sizeof out);
    }

  private:
    using Init = void (*)(void *);
    using Update = void (*)(void *, size_t, const unsigned char *);
    using Digest = void (*)(void *, size_t, unsigned char *);
    void *handle_ = nullptr;
    Init init_ = nullptr;
    Update update_ = nullptr;
    Digest digest_ = nullptr;
};

// The digest of alg from an outside implementation, when there is one.
inline std::optional<std::string> peer_digest(md_algorithms alg, const std::string &data) {
    if (alg == md2) {
        static NettleMd2 nettle;
        if (!nettle.ok()) return std::nullopt;
        return nettle(data);
    }
    return openssl_digest(alg, data);
}

// Our digest of data fed in pieces of `piece` bytes (0: one call).
inline std::string our_digest(md_algorithms alg, const std::string &data, std::size_t piece = 0) {
    md_type md;
    md_init(&md, alg);
    if (piece == 0 || piece > BIGVSTRING_CAPACITY) piece = BIGVSTRING_CAPACITY;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        std::size_t n = std::min(piece, data.size() - at);
        if (n == 1) {
            md_char(&md, (unsigned char)data[at]);
            continue;
        }
        bigvstring s;
        memcpy(s.body, data.data() + at, n);
        s.length = int32_t(n);
        md_bigvstring(&md, &s, FALSE);
    }
    vstring line;
    md_encode(&md, content_encoding_binary, FALSE, &line);
    return std::string(line.body, size_t(line.length));
}

inline vstring make_vstring(const std::string &s) {
    vstring v;
    v.length = int32_t(s.size());
    memcpy(v.body, s.data(), s.size());
    v.body[s.size()] = '\0';
    return v;
}

inline std::string text_of(const vstring &v) { return std::string(v.body, size_t(v.length)); }

}  // namespace mdtest

#endif
