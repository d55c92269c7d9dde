// fuzz_header_check.h - the structure check of a header the fuzz targets
// leave behind.
#ifndef VORL_FUZZ_HEADER_CHECK_H
#define VORL_FUZZ_HEADER_CHECK_H

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <set>

#include "vorl/header/model.h"
#include "vorl/header/reader.h"
#include "vorl/util/strings.h"

namespace fuzz_header {

inline void check(bool ok) {
    if (!ok) abort();
}

// Walks every list of the header and aborts on a broken one: each typed
// list linked both ways and holding only its type, every line on exactly
// one typed list and on the woven list, lengths within their capacity.
// Returns the number of lines.  No walk goes further than max_lines lines
// (nor a continuation chain past 1,024 nodes), so a cycle ends the run.
inline size_t check_header(he_line_buffer **h, size_t max_lines) {
    std::set<const he_line_buffer *> typed;
    for (int t = 0; t < HE_LINE_TYPES; ++t) {
        const he_line_buffer *prev = nullptr;
        for (const he_line_buffer *l = h[t]; l != nullptr; prev = l, l = l->lnext) {
            check(typed.size() < max_lines);
            check(l->lprev == prev && l->ltype == t);
            check(typed.insert(l).second);
            check(l->ltext.length >= 0 && l->ltext.length <= BIGVSTRING_CAPACITY);
            size_t nodes = 0;
            for (const bigvstringl *n = l->lover; n != nullptr; n = n->link) {
                check(++nodes <= 1024);
                check(n->val.length >= 0 && n->val.length <= BIGVSTRING_CAPACITY);
            }
        }
    }
    std::set<const he_line_buffer *> woven;
    const he_line_buffer *prev = nullptr;
    for (const he_line_buffer *l = h[he_weave_first]; l != nullptr; prev = l, l = l->lwnex) {
        check(woven.size() < max_lines);
        check(l->lwpre == prev);
        check(woven.insert(l).second);
    }
    check(h[he_weave_last] == prev);
    check(woven == typed);
    return woven.size();
}

// Pushes n bytes of text into the header in pieces of the given lengths,
// in turn (k lengths; none: one piece), the last piece marked as the end.
inline void push_in_pieces(he_state **st, he_line_buffer **h, const char *text, size_t n, const uint8_t *lengths,
                           size_t k) {
    for (size_t at = 0, i = 0; at < n; ++i) {
        size_t len = k == 0 ? n : 1 + lengths[i % k];
        if (len > n - at) len = n - at;
        const int length = static_cast<int>(len);
        he_push_header(st, h, text + at, at + len == n ? -length : length);
        at += len;
    }
}

}  // namespace fuzz_header

#endif
