// dequeue_search.h - the skip-table search that finds the closing boundary
// of a mapped message text.
//
// build_skip fills the 256 shifts of a pattern of m bytes: m for a byte
// that does not occur in the pattern's first m - 1 bytes, else the
// distance from its last such occurrence to the pattern's end.
// boyer_moore places the pattern's end at text position m - 1, compares
// backwards from there and moves on by the shift of the text byte under
// the pattern's end: the offset of the first match in the n bytes of text,
// or -1.
#ifndef VORL_QUEUE_DEQUEUE_SEARCH_H
#define VORL_QUEUE_DEQUEUE_SEARCH_H

#include <cstdint>

namespace vorl::queue {

void build_skip(const unsigned char *pattern, int32_t m, int32_t skip[256]);
int32_t boyer_moore(const unsigned char *text, int32_t n, const unsigned char *pattern, int32_t m,
                    const int32_t skip[256]);

}  // namespace vorl::queue

#endif
