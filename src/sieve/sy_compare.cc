// sy_compare.cc - equality, ordering and containment of strings held as
// chains of pieces, and of lists.
//
// Interface (sy_routines.h): seq, leq, lis, srank, lrank, lfind, sfind.
//
// Strings are read across their pieces (empty pieces skipped) up to their
// stated length; seq and srank answer -2 when a chain ends before the
// bytes they must compare.  sfind and lfind compare under the comparator:
// exact bytes, or ASCII letters folded; another code finds nothing.
#include <string>
#include <string_view>

#include "sieve/sy_internal.h"
#include "sieve/sy_routines.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"

using vorl::sieve::sy_piece_length;

namespace {

std::string_view piece_text(const bigvstringl *node) {
    return {node->val.body, static_cast<size_t>(sy_piece_length(node))};
}

// Reads a chain byte by byte across its pieces.
struct ChainReader {
    const bigvstringl *node;
    int32_t pos = 0;
    // The next byte; false when the chain has ended.
    bool next(unsigned char &c) {
        while (node != nullptr && pos >= sy_piece_length(node)) {
            node = node->link;
            pos = 0;
        }
        if (node == nullptr) return false;
        c = static_cast<unsigned char>(node->val.body[pos++]);
        return true;
    }
};

// Compares the first n bytes: -1, 0, 1, or -2 when a chain ends first.
int32_t compare_prefix(const bigvstringl *s, const bigvstringl *t, int32_t n) {
    ChainReader a{s}, b{t};
    for (int32_t k = 0; k < n; ++k) {
        unsigned char x, y;
        if (!a.next(x) || !b.next(y)) return -2;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Up to length bytes of the chain, folded when asked.
std::string chain_text(const bigvstringl *chain, int32_t length, bool fold) {
    std::string out;
    if (length > 0) out.reserve(static_cast<size_t>(length));
    for (; chain != nullptr && static_cast<int32_t>(out.size()) < length; chain = chain->link) {
        std::string_view piece = piece_text(chain);
        out.append(piece.substr(0, static_cast<size_t>(length) - out.size()));
    }
    if (fold)
        for (char &c : out) c = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(c)]);
    return out;
}

bool valid_comparator(int32_t comparator) {
    return comparator == sy_octet_comparator || comparator == sy_ascii_comparator;
}

}  // namespace

int32_t seq(const bigvstringl *s, const bigvstringl *t, int32_t slength, int32_t tlength, int32_t eq) {
    if (s == nullptr) slength = 0;
    if (t == nullptr) tlength = 0;
    if (slength != tlength) return !eq;
    const int32_t r = compare_prefix(s, t, slength);
    if (r == -2) return -2;
    return r == 0 ? eq : !eq;
}

int32_t leq(const bigvstringl *s, const bigvstringl *t, int32_t eq) {
    for (; s != nullptr && t != nullptr; s = s->link, t = t->link)
        if (piece_text(s) != piece_text(t)) return !eq;
    return s == nullptr && t == nullptr ? eq : !eq;
}

int32_t lis(const bigvstringl *src, const bigvstringl *pat) {
    for (; pat != nullptr; pat = pat->link) {
        int32_t position = 1;
        for (const bigvstringl *e = src; e != nullptr; e = e->link, ++position)
            if (piece_text(e) == piece_text(pat)) return position;
    }
    return 0;
}

int32_t srank(const bigvstringl *s, const bigvstringl *t, int32_t slength, int32_t tlength) {
    if (s == nullptr || slength < 0) slength = 0;
    if (t == nullptr || tlength < 0) tlength = 0;
    const int32_t r = compare_prefix(s, t, slength < tlength ? slength : tlength);
    if (r != 0) return r;
    return slength < tlength ? -1 : (slength > tlength ? 1 : 0);
}

int32_t lrank(const bigvstringl *s, const bigvstringl *t) {
    for (; s != nullptr && t != nullptr; s = s->link, t = t->link) {
        const int32_t r = bigvstringrank(&s->val, &t->val, BIGVSTRINGRANK_EXACT);
        if (r != 0) return r < 0 ? -1 : 1;
    }
    if (s == nullptr && t == nullptr) return 0;
    return s == nullptr ? -1 : 1;
}

int32_t lfind(const bigvstringl *src, const bigvstringl *pat, int32_t comparator) {
    if (src == nullptr || pat == nullptr || !valid_comparator(comparator)) return 0;
    const bool fold = comparator == sy_ascii_comparator;
    for (; pat != nullptr; pat = pat->link) {
        if (sy_piece_length(pat) == 0) return 1;
        const std::string needle = chain_text(pat, sy_piece_length(pat), fold);
        int32_t position = 1;
        for (const bigvstringl *e = src; e != nullptr; e = e->link, ++position)
            if (chain_text(e, sy_piece_length(e), fold).find(needle) != std::string::npos) return position;
    }
    return 0;
}

int32_t sfind(const bigvstringl *src, const bigvstringl *pat, int32_t srclength, int32_t patlength,
              int32_t comparator) {
    if (pat == nullptr || patlength <= 0) return 1;
    if (src == nullptr || srclength <= 0 || !valid_comparator(comparator)) return 0;
    const bool fold = comparator == sy_ascii_comparator;
    const std::string needle = chain_text(pat, patlength, fold);
    const size_t at = chain_text(src, srclength, fold).find(needle);
    return at == std::string::npos ? 0 : static_cast<int32_t>(at) + 1;
}
