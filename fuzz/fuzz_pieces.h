// fuzz_pieces.h - cutting a fuzz input into NUL-separated pieces or into
// bytes, words and counted texts, the check that ends a run on a broken
// property (naming where it broke), and the count of open descriptors.
#ifndef VORL_FUZZ_FUZZ_PIECES_H
#define VORL_FUZZ_FUZZ_PIECES_H

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorl::fuzz {

// A broken property names its place on the standard error before the
// abort, so that a finding says which property it broke.
inline void check(bool ok, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "%s:%d: property broken\n", file, line);
    abort();
}

// The descriptors the process has open (the directory's own included),
// -1 when they cannot be listed.
inline int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// The next piece of the input, up to a NUL byte or the end.
inline const uint8_t *piece(const uint8_t *&at, const uint8_t *end, size_t *len) {
    const uint8_t *start = at;
    while (at < end && *at != 0) ++at;
    *len = static_cast<size_t>(at - start);
    if (at < end) ++at;
    return start;
}

// Reads an input front to back: a byte (0 once the input is spent), a
// 16-bit word of two bytes, or a text whose length (at most limit) is the
// next byte.
struct ByteReader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    int32_t word() { return static_cast<int32_t>(byte() | (byte() << 8)); }
    std::string text(size_t limit) {
        size_t k = byte();
        if (k > limit) k = limit;
        if (k > n) k = n;
        std::string s(reinterpret_cast<const char *>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

// A long line's length from a 16-bit word: 8,191 to 100,000 bytes, so
// that an input within the fuzzer's length limit reaches lines longer
// than the line buffer.
inline size_t long_line_length(int32_t word) {
    return 8191 + static_cast<size_t>(word & 0xffff) * 3 % (100000 - 8191 + 1);
}

}  // namespace vorl::fuzz

#endif
