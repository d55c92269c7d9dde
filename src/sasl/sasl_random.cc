// sasl_random.cc - the random pools of framework states and connections,
// and the challenges that carry the server's host name.
//
// Interface (vorl/sasl/sasl.h): sasl_randseed, sasl_churn, sasl_rand,
// sasl_os_randinit, sasl_randcreate, sasl_randfree, sasl_mkchal; also the
// services table's rand, churn and mkchal slots.
//
// A pool (sasl_rand_t) is 63 blocks of 16 bytes; block 62 holds the MD5
// digest of the seed.  Stirring replaces blocks 0 to 61 in turn by the MD5
// digest of the 32 pool bytes from that block on, followed by the next 20
// input bytes while input remains (the input advancing 16 bytes a step).
// Drawing hands out the MD5 digest of the current block and the block
// counter (4 bytes, least significant first), and once a block is used up
// replaces it by the digest of the 4 low bytes of the next output byte's
// address (least significant first) followed by the previous block (block
// 62 for block 0) and itself.  So two pools seeded alike give the same
// bytes only when drawn into the same addresses.
//
// Seeding from the process takes the time, random(), the process id and
// the seed buffer's address, and then stirs in 16 bytes of the kernel's
// random source, so that challenges made in the same second by processes
// alike cannot be foretold.
//
// A challenge is "<" 14 base64 characters "@" host ">" (host cut to fit),
// or the 14 characters alone: the base64 of the time (4 bytes) and of the
// MD5 digest of 16 pool bytes and a process-wide counter (4 bytes, raised
// atomically).
//
// Diagnostics: sasl_randcreate gives SASL_NOMEM when memory runs out;
// sasl_mkchal gives 0 for a buffer under 32 bytes.

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sasl/sasl_internal.h"

namespace {

constexpr int kBlockBytes = 16;
constexpr int kLastBlock = 62;  // the seed's digest
constexpr int kPoolBytes = int(sizeof(((sasl_rand_t *)nullptr)->data));
static_assert(kPoolBytes == (kLastBlock + 1) * kBlockBytes, "63 blocks of 16 bytes");

// The process-wide count of challenges made.
std::atomic<uint32_t> challenge_count{0};

inline void store_le32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

void md5_of(const void *p, unsigned n, unsigned char out[16]) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, static_cast<const unsigned char *>(p), n);
    MD5Final(out, &ctx);
}

// Replaces block `block`, now drawn out, as the pool's next state; `next`
// is the address of the next output byte.
void advance_block(sasl_rand_t *rpool, int block, const char *next) {
    unsigned char addr[4];
    store_le32(addr, uint32_t(reinterpret_cast<uintptr_t>(next)));
    unsigned char *cur = rpool->data + block * kBlockBytes;
    const unsigned char *prev = block == 0 ? rpool->data + kLastBlock * kBlockBytes : cur - kBlockBytes;
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, addr, 4);
    if (block == 0) {
        MD5Update(&ctx, cur, kBlockBytes);
        MD5Update(&ctx, prev, kBlockBytes);
    } else {
        MD5Update(&ctx, prev, 2 * kBlockBytes);
    }
    MD5Final(cur, &ctx);
}

// Up to n bytes from the kernel's random source; the number obtained.
std::size_t kernel_random(unsigned char *buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(buf + got, n - got, 0);
        if (r > 0) got += std::size_t(r);
        else if (r < 0 && errno == EINTR) continue;
        else break;
    }
    return got;
}

}  // namespace

VORL_API void sasl_randseed(sasl_rand_t *rpool, const char *seed, unsigned len) {
    if (seed == nullptr) len = 0;
    rpool->datapos = 0;
    md5_of(seed, len, rpool->data + kLastBlock * kBlockBytes);
    sasl_churn(rpool, seed, len);
}

VORL_API void sasl_churn(sasl_rand_t *rpool, const char *data, unsigned len) {
    const auto *in = reinterpret_cast<const unsigned char *>(data);
    unsigned left = data == nullptr ? 0 : len;
    for (int pos = 0; pos < kLastBlock * kBlockBytes; pos += kBlockBytes) {
        MD5_CTX ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, rpool->data + pos, 2 * kBlockBytes);
        if (left > 0) {
            MD5Update(&ctx, in, left < 20 ? left : 20);
            if (left <= unsigned(kBlockBytes)) {
                left = 0;
            } else {
                in += kBlockBytes;
                left -= kBlockBytes;
            }
        }
        MD5Final(rpool->data + pos, &ctx);
    }
}

VORL_API void sasl_rand(sasl_rand_t *rpool, char *buf, unsigned len) {
    if (rpool->datapos < 0 || rpool->datapos >= kPoolBytes) rpool->datapos = 0;
    int block = rpool->datapos / kBlockBytes;
    unsigned at = unsigned(rpool->datapos % kBlockBytes);
    while (len > 0) {
        unsigned char text[kBlockBytes + 4], digest[16];
        memcpy(text, rpool->data + block * kBlockBytes, kBlockBytes);
        store_le32(text + kBlockBytes, uint32_t(rpool->count));
        rpool->count = int32_t(uint32_t(rpool->count) + 1);
        md5_of(text, sizeof text, digest);
        unsigned avail = kBlockBytes - at;
        if (len < avail) {
            memcpy(buf, digest + at, len);
            rpool->datapos += int32_t(len);
            explicit_bzero(digest, sizeof digest);
            return;
        }
        memcpy(buf, digest + at, avail);
        explicit_bzero(digest, sizeof digest);
        buf += avail;
        len -= avail;
        advance_block(rpool, block, buf);
        block = block == kLastBlock ? 0 : block + 1;
        rpool->datapos = block * kBlockBytes;
        at = 0;
    }
}

VORL_API void sasl_os_randinit(sasl_rand_t *rpool) {
    unsigned char seed[16];
    store_le32(seed, uint32_t(time(nullptr)));
    store_le32(seed + 4, uint32_t(random()));
    store_le32(seed + 8, uint32_t(getpid()));
    store_le32(seed + 12, uint32_t(reinterpret_cast<uintptr_t>(seed)));
    sasl_randseed(rpool, reinterpret_cast<const char *>(seed), sizeof seed);
    unsigned char kernel[16];
    std::size_t got = kernel_random(kernel, sizeof kernel);
    sasl_churn(rpool, reinterpret_cast<const char *>(kernel), unsigned(got));
    explicit_bzero(kernel, sizeof kernel);
    explicit_bzero(seed, sizeof seed);
}

VORL_API int sasl_randcreate(sasl_rand_t **prpool) {
    void *p = sasl_utils.malloc != nullptr ? sasl_utils.malloc(sizeof(sasl_rand_t)) : malloc(sizeof(sasl_rand_t));
    if (p == nullptr) return SASL_NOMEM;
    auto *pool = static_cast<sasl_rand_t *>(p);
    memset(pool, 0, sizeof *pool);
    sasl_os_randinit(pool);
    *prpool = pool;
    return SASL_OK;
}

VORL_API void sasl_randfree(sasl_rand_t **prpool) {
    if (prpool == nullptr || *prpool == nullptr) return;
    explicit_bzero(*prpool, sizeof **prpool);
    if (sasl_utils.free != nullptr) sasl_utils.free(*prpool);
    else free(*prpool);
    *prpool = nullptr;
}

VORL_API int sasl_mkchal(sasl_conn_t *conn, char *buf, unsigned maxlen, int hostflag) {
    constexpr unsigned kMinLen = 32, kChars = 14;
    if (maxlen < kMinLen || conn == nullptr || buf == nullptr) return 0;
    // chal_info: mytime (4 bytes), then the digest (16 bytes).
    unsigned char info[20];
    store_le32(info, uint32_t(time(nullptr)));
    unsigned char drawn[20];
    auto draw = conn->utils.rand != nullptr ? conn->utils.rand : sasl_rand;
    draw(&conn->rpool, reinterpret_cast<char *>(drawn), 16);
    store_le32(drawn + 16, challenge_count.fetch_add(1, std::memory_order_relaxed));
    md5_of(drawn, sizeof drawn, info + 4);
    char text[32];
    sasl_encode64(reinterpret_cast<const char *>(info), sizeof info, text, sizeof text, nullptr);
    unsigned n = 0;
    if (hostflag) buf[n++] = '<';
    memcpy(buf + n, text, kChars);
    n += kChars;
    if (hostflag) {
        buf[n++] = '@';
        const char *host = conn->sparams.serverFQDN != nullptr ? conn->sparams.serverFQDN : "";
        std::size_t room = maxlen - n - 2;  // ">" and the NUL
        std::size_t hlen = strnlen(host, room);
        memcpy(buf + n, host, hlen);
        n += unsigned(hlen);
        buf[n++] = '>';
    }
    buf[n] = '\0';
    explicit_bzero(drawn, sizeof drawn);
    return int(n);
}
