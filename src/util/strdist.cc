// strdist.cc - the weighted edit distance used to suggest near matches.
//
// Interface (vorl/util/search.h): strdist, bigstrdist.  Over the first 80
// characters of each text, without regard to case, deleting or inserting a
// character costs 1 and replacing one costs 2, so the distance counts the
// characters of either text left without a partner by a longest common
// subsequence (0 to 160, which fits the byte row kept here).
//
// Diagnostics: none; a null string is empty.
#include <algorithm>
#include <cstdint>

#include "util/search_impl.h"
#include "vorl/util/search.h"

namespace vorl {
namespace {

constexpr int32_t kMostCompared = 80;

// d(i, j) over the first i characters of a and the first j of b, one row
// of j at a time.
int32_t edit_distance(Text b, Text a) {
    const int32_t la = std::min(a.n, kMostCompared), lb = std::min(b.n, kMostCompared);
    uint8_t row[kMostCompared + 1];
    for (int32_t j = 0; j <= lb; ++j) row[j] = static_cast<uint8_t>(j);
    for (int32_t i = 1; i <= la; ++i) {
        uint8_t diagonal = row[0];  // d(i-1, j-1)
        row[0] = static_cast<uint8_t>(i);
        const byte ca = fold(a.p[i - 1]);
        for (int32_t j = 1; j <= lb; ++j) {
            const uint8_t above = row[j];  // d(i-1, j)
            const int replace = diagonal + (ca == fold(b.p[j - 1]) ? 0 : 2);
            row[j] = static_cast<uint8_t>(std::min({row[j - 1] + 1, above + 1, replace}));
            diagonal = above;
        }
    }
    return row[lb];
}

}  // namespace
}  // namespace vorl

using namespace vorl;

int32_t strdist(const vstring *b, const vstring *a) { return edit_distance(text_of(b), text_of(a)); }

int32_t bigstrdist(const bigvstring *b, const vstring *a) { return edit_distance(text_of(b), text_of(a)); }
