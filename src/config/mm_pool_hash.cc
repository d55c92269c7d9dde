// mm_pool_hash.cc - the hash of the configuration string pool.
//
// The SMTP engine mixes pool_hash into its loop-detection keyword, so two
// systems with the same configuration text recognise each other.  The
// value depends only on the pool's bytes in use, read as little-endian
// words whatever the host's byte order.
//
// Interface (mm_startup.h): pool_hash.  Diagnostics: none.
#include "config/mm_startup.h"

namespace vorl::config {
namespace {

constexpr uint32_t rotate_left(uint32_t h, int bits) { return (h << bits) | (h >> (32 - bits)); }

}  // namespace

int32_t pool_hash(const unsigned char *pool, int32_t use) {
    uint32_t h = static_cast<uint32_t>(use);
    if (pool == nullptr || use <= 0) return static_cast<int32_t>(h);
    const int32_t words = use / 4;
    for (int32_t i = 0; i < words; ++i) {
        const unsigned char *p = pool + 4 * static_cast<size_t>(i);
        const uint32_t word = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        h = rotate_left(h ^ word, 9);
    }
    for (int32_t i = 4 * words; i < use; ++i) h = rotate_left(h ^ pool[i], 13);
    return static_cast<int32_t>(h);
}

}  // namespace vorl::config
