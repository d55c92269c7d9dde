// mailcrib_strmatch_fuzz.cc - random patterns and names through the store's
// wildcard match, held against a model.
//
// The input is split at its first 0xFF byte into pattern and string (no
// 0xFF: the first half and the rest).  The model is a table over prefixes
// of both texts ("*" any run, "?" and "%" one byte, others themselves),
// written apart from the library's backtracking match; the two must
// agree, and the match must not read past the lengths it is given.
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorl/mailcrib/userdb.h"

namespace {

bool model(const uint8_t *p, size_t pn, const uint8_t *s, size_t sn) {
    // row[j]: the pattern so far matches the first j bytes of s.
    std::vector<char> row(sn + 1, 0), next(sn + 1, 0);
    row[0] = 1;
    for (size_t i = 0; i < pn; ++i) {
        const uint8_t c = p[i];
        if (c == '*') {
            next[0] = row[0];
            for (size_t j = 1; j <= sn; ++j) next[j] = row[j] || next[j - 1];
        } else {
            next[0] = 0;
            for (size_t j = 1; j <= sn; ++j) next[j] = row[j - 1] && (c == '?' || c == '%' || c == s[j - 1]);
        }
        row.swap(next);
    }
    return row[sn] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    const uint8_t *cut = static_cast<const uint8_t *>(memchr(data, 0xFF, size));
    const size_t pn = cut != nullptr ? static_cast<size_t>(cut - data) : size / 2;
    const size_t rest = cut != nullptr ? pn + 1 : pn;
    // Own copies of exactly the given lengths, so a read past them shows.
    std::vector<char> pat(data, data + pn), str(data + rest, data + size);
    const int32_t got = MAILCRIB_strmatch(pat.data(), static_cast<int32_t>(pat.size()), str.data(),
                                          static_cast<int32_t>(str.size()));
    const bool want = model(reinterpret_cast<const uint8_t *>(pat.data()), pat.size(),
                            reinterpret_cast<const uint8_t *>(str.data()), str.size());
    if (got != (want ? 1 : 0)) abort();
    return 0;
}
