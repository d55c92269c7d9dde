// md_framework.cc - one context type over the six message digests.
//
// Interface: md_init, md_char, md_vstring, md_bigvstring, md_encode,
// md_get_context (vorl/md.h); feed, finish_raw, load_chaining for the
// modules built on it (md_internal.h).
//
// MD2, MD4, MD5 and SHA-1 are fed through their update routines; the
// RIPEMD digests are buffered here: a full 64-byte block is read as
// sixteen words, least significant byte first, and compressed, count
// growing by 64.  Finishing them appends 0x80, zeros up to 56 bytes in the
// block and the bit count as eight bytes, least significant first.  The
// count field is 32 bits wide; it is kept modulo 2^32 so that a long text
// never overflows a signed value (the digest is exact below 4 GiB).
//
// Diagnostics: none.  Names without state (haval, tiger, mdnone) ignore
// their input and finish to an empty string.

#include <algorithm>
#include <climits>

#include "md/md_internal.h"
#include "vorl/util/encdec.h"

namespace vorl::md {
namespace {

constexpr uint32_t kChainInit[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// Buffering and padding common to both RIPEMD records.
template <class Ctx, void (*Compress)(uint32_t *, const uint32_t *)>
struct Ripemd {
    static void block(Ctx &c) {
        uint32_t x[16];
        for (int k = 0; k < 16; ++k) x[k] = load_le32(c.inp + 4 * k);
        Compress(c.buffer, x);
        c.count = int32_t(uint32_t(c.count) + 64);
        c.len = 0;
    }
    static void update(Ctx &c, const unsigned char *bytes, std::size_t length) {
        unsigned len = unsigned(c.len) & 63;  // a damaged fill never reaches past the block
        while (length != 0) {
            std::size_t take = std::min<std::size_t>(64 - len, length);
            memcpy(c.inp + len, bytes, take);
            len += unsigned(take);
            bytes += take;
            length -= take;
            c.len = int32_t(len);
            if (len == 64) {
                block(c);
                len = 0;
            }
        }
    }
    static void final(Ctx &c, unsigned char *out) {
        uint64_t bits = (uint64_t(uint32_t(c.count)) + (uint32_t(c.len) & 63)) * 8;
        static const unsigned char pad[64] = {0x80};
        unsigned len = unsigned(c.len) & 63;
        update(c, pad, len < 56 ? 56 - len : 120 - len);
        unsigned char tail[8];
        for (int k = 0; k < 8; ++k) tail[k] = (unsigned char)(bits >> (8 * k));
        update(c, tail, 8);
        for (std::size_t k = 0; k < sizeof c.buffer / 4; ++k) store_le32(out + 4 * k, c.buffer[k]);
    }
};
using Rmd128 = Ripemd<RMD128_CTX, rmd128_compress>;
using Rmd160 = Ripemd<RMD160_CTX, rmd160_compress>;

// The classic update routines take an unsigned length; longer runs go in pieces.
template <class Ctx>
void update_in_pieces(void (*update)(Ctx *, const unsigned char *, unsigned int), Ctx *ctx,
                      const unsigned char *bytes, std::size_t length) {
    while (length != 0) {
        unsigned int take = unsigned(std::min<std::size_t>(length, UINT_MAX & ~63u));
        update(ctx, bytes, take);
        bytes += take;
        length -= take;
    }
}

template <class String>
void feed_string(md_type *md, const String *s, boolean eol, int32_t capacity) {
    if (md == nullptr || s == nullptr) return;
    int32_t n = std::clamp<int32_t>(s->length, 0, capacity);
    const auto *text = reinterpret_cast<const unsigned char *>(s->body);
    // The RIPEMD digests leave out a final LF before the CR LF.
    if (eol && n > 0 && text[n - 1] == '\n' && (md->algorithm == rmd128 || md->algorithm == rmd160))
        --n;
    feed(md, text, std::size_t(n));
    if (eol) feed(md, reinterpret_cast<const unsigned char *>("\r\n"), 2);
}

}  // namespace

void feed(md_type *md, const unsigned char *bytes, std::size_t length) {
    if (md == nullptr || bytes == nullptr) return;
    switch (md->algorithm) {
    case md2: update_in_pieces(MD2Update, &md->md2_ctx, bytes, length); break;
    case md4: update_in_pieces(MD4Update, &md->md4_ctx, bytes, length); break;
    case md5: update_in_pieces(MD5Update, &md->md5_ctx, bytes, length); break;
    case sha: update_in_pieces(SHA1Update, &md->sha_ctx, bytes, length); break;
    case rmd128: Rmd128::update(md->rmd128_ctx, bytes, length); break;
    case rmd160: Rmd160::update(md->rmd160_ctx, bytes, length); break;
    default: break;
    }
}

int32_t finish_raw(md_type *md, unsigned char *out) {
    switch (md->algorithm) {
    case md2:
        MD2Final(&md->md2_ctx);
        memcpy(out, md->md2_ctx.buf, 16);
        break;
    case md4: MD4Final(out, &md->md4_ctx); break;
    case md5: MD5Final(out, &md->md5_ctx); break;
    case sha: SHA1Final(out, &md->sha_ctx); break;
    case rmd128: Rmd128::final(md->rmd128_ctx, out); break;
    case rmd160: Rmd160::final(md->rmd160_ctx, out); break;
    default: return 0;
    }
    return digest_length(md->algorithm);
}

void load_chaining(md_type *md, md_algorithms alg, const unsigned char *state) {
    md_init(md, alg);
    unsigned char *chain = nullptr;
    int32_t length = 0;
    md_get_context(md, &chain, &length);
    if (chain == nullptr) return;
    memcpy(chain, state, std::size_t(length));
    switch (alg) {
    case md4: md->md4_ctx.i[0] = 512, md->md4_ctx.i[1] = 0; break;
    case md5: md->md5_ctx.i[0] = 512, md->md5_ctx.i[1] = 0; break;
    case sha: md->sha_ctx.count[0] = 512, md->sha_ctx.count[1] = 0; break;
    case rmd128: md->rmd128_ctx.count = 64, md->rmd128_ctx.len = 0; break;
    case rmd160: md->rmd160_ctx.count = 64, md->rmd160_ctx.len = 0; break;
    default: break;  // MD2's stored record carries its own counters
    }
}

}  // namespace vorl::md

using namespace vorl::md;

extern "C" {

VORL_API void md_init(md_type *md, md_algorithms alg) {
    if (md == nullptr) return;
    memset(md, 0, sizeof *md);
    md->algorithm = alg;
    switch (alg) {
    case md4: MD4Init(&md->md4_ctx); break;
    case md5: MD5Init(&md->md5_ctx); break;
    case sha: SHA1Init(&md->sha_ctx); break;
    case rmd128: memcpy(md->rmd128_ctx.buffer, kChainInit, 16); break;
    case rmd160: memcpy(md->rmd160_ctx.buffer, kChainInit, 20); break;
    default: break;  // MD2 starts all zero; the names without state keep nothing
    }
}

VORL_API void md_char(md_type *md, unsigned char ch) { feed(md, &ch, 1); }

VORL_API void md_vstring(md_type *md, const vstring *buffer, boolean eol) {
    feed_string(md, buffer, eol, VSTRING_CAPACITY);
}

VORL_API void md_bigvstring(md_type *md, const bigvstring *buffer, boolean eol) {
    feed_string(md, buffer, eol, BIGVSTRING_CAPACITY);
}

VORL_API void md_encode(md_type *md, content_encodings encoding, boolean boundary, vstring *line) {
    if (line == nullptr) return;
    line->length = 0;
    line->body[0] = '\0';
    if (md == nullptr) return;
    unsigned char digest[MD_MAX_DIGEST_LENGTH];
    int32_t n = finish_raw(md, digest);
    if (n == 0) return;
    if (encoding == content_encoding_binary) {
        memcpy(line->body, digest, std::size_t(n));
        line->length = n;
        line->body[n] = '\0';
    } else if (encoding >= 0 && encoding < CONTENT_ENCODING_COUNT) {
        bigvstring work;
        memcpy(work.body, digest, std::size_t(n));
        work.length = n;
        encdec_one(TRUE, encoding, &work, 0, boundary);
        int32_t len = std::clamp<int32_t>(work.length, 0, VSTRING_CAPACITY);
        memcpy(line->body, work.body, std::size_t(len));
        line->length = len;
        line->body[len] = '\0';
    }
    wipe(digest, sizeof digest);
}

VORL_API void md_get_context(md_type *md, unsigned char **context_ptr, int32_t *context_length) {
    unsigned char *p = nullptr;
    int32_t n = 0;
    if (md != nullptr) {
        n = vorl::md::context_length(md->algorithm);
        switch (md->algorithm) {
        case md2: p = reinterpret_cast<unsigned char *>(&md->md2_ctx); break;
        case md4: p = reinterpret_cast<unsigned char *>(md->md4_ctx.buf); break;
        case md5: p = reinterpret_cast<unsigned char *>(md->md5_ctx.buf); break;
        case sha: p = reinterpret_cast<unsigned char *>(md->sha_ctx.state); break;
        case rmd128: p = reinterpret_cast<unsigned char *>(md->rmd128_ctx.buffer); break;
        case rmd160: p = reinterpret_cast<unsigned char *>(md->rmd160_ctx.buffer); break;
        default: break;
        }
    }
    if (context_ptr != nullptr) *context_ptr = p;
    if (context_length != nullptr) *context_length = n;
}

}  // extern "C"
