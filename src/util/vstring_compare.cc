// vstring_compare.cc - equality tests and three-way orderings of texts.
//
// Interface (vorl/util/search.h): vstringequal, bigvstringequal,
// vstringbigequal, streq, streqopt, bigstreq, streqs, bigstreqs, vstreqs,
// vaddressequal, vstringlptrequal, vaddresslptrequal; vstringrank,
// strrank, bigstrrank, bigvstringrank, segstringrank.
//
// Every comparison here is built from three helpers over byte runs: one
// from the start, one from the end, each exact or folded, the backward one
// also in the address form that folds up to and including the last at sign
// (the domain) and compares the local part before it exactly.  On a common
// prefix (or suffix) the shorter text comes first.
//
// Diagnostics: none; a null string is empty and length words are cut into
// their capacity.
#include <string.h>

#include <algorithm>
#include <cstdint>

#include "util/search_impl.h"
#include "vorl/util/search.h"

namespace vorl {
namespace {

inline int32_t sign(int d) { return (d > 0) - (d < 0); }

// How the bytes of two texts are matched against each other.
enum class Match {
    exact,
    folded,
    address,  // folded up to the last at sign (from the end), exact before it
};

inline int32_t compare_bytes(byte a, byte b, bool folded) {
    if (folded) {
        a = fold(a);
        b = fold(b);
    }
    return sign(int{a} - int{b});
}

// The length of the common run of identical bytes at the start (or, with
// from_end, at the end) of n bytes, in steps of 8: a lower bound that the
// byte loops start from.  Identical bytes compare equal in every match.
int32_t same_words(Text a, Text b, int32_t n, bool from_end) {
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        memcpy(&x, from_end ? a.p + a.n - i - 8 : a.p + i, 8);
        memcpy(&y, from_end ? b.p + b.n - i - 8 : b.p + i, 8);
        if (x != y) break;
    }
    return i;
}

// Three-way comparison from the start.
int32_t rank_forward(Text a, Text b, Match how) {
    const int32_t n = std::min(a.n, b.n);
    for (int32_t i = same_words(a, b, n, false); i < n; ++i)
        if (int32_t r = compare_bytes(a.p[i], b.p[i], how != Match::exact)) return r;
    return sign(a.n - b.n);
}

// Three-way comparison from the end towards the start.
int32_t rank_backward(Text a, Text b, Match how) {
    const int32_t n = std::min(a.n, b.n);
    bool folded = how != Match::exact;
    const int32_t skipped = same_words(a, b, n, true);
    // An at sign among the skipped bytes ends the folded domain.
    if (how == Match::address && skipped > 0 && memchr(a.p + a.n - skipped, '@', static_cast<size_t>(skipped)))
        folded = false;
    for (int32_t i = skipped + 1; i <= n; ++i) {
        const byte x = a.p[a.n - i], y = b.p[b.n - i];
        if (int32_t r = compare_bytes(x, y, folded)) return r;
        if (how == Match::address && x == '@') folded = false;
    }
    return sign(a.n - b.n);
}

inline bool same_text(Text a, Text b, Match how) { return a.n == b.n && rank_forward(a, b, how) == 0; }

// Equality with a NUL-terminated text, without measuring more of it than
// the counted text needs.
bool same_as_text(Text a, const char *text, Match how) {
    if (text == nullptr) return a.n == 0;
    const byte *t = reinterpret_cast<const byte *>(text);
    for (int32_t i = 0; i < a.n; ++i)
        if (t[i] == '\0' || compare_bytes(a.p[i], t[i], how != Match::exact) != 0) return false;
    return t[a.n] == '\0';
}

bool same_mailbox(Text a, Text b) {
    if (a.n != b.n) return false;
    // From the end, folded, up to and including the last at sign; without
    // one the whole text is compared so and the local parts left are empty.
    int32_t i = a.n;
    while (i > 0) {
        --i;
        if (compare_bytes(a.p[i], b.p[i], true) != 0) return false;
        if (a.p[i] == '@') break;
    }
    const Text la{a.p, i}, lb{b.p, i};
    static constexpr char kPostmaster[] = "postmaster";
    const Text pm = text_at(kPostmaster, sizeof kPostmaster - 1);
    if (same_text(la, pm, Match::folded) && same_text(lb, pm, Match::folded)) return true;
    return same_text(la, lb, Match::exact);
}

inline Text text_of_node(const vstringl *node) { return node == nullptr ? Text{} : text_of(&node->val); }

// The text of a slice, kept inside its node's body.
Text text_of_slice(const segstring *ss) {
    if (ss == nullptr || ss->link == nullptr) return {};
    const int32_t cap = capacity_of<vstring>;
    const int32_t base = std::clamp(ss->base, 0, cap);
    const int32_t len = std::clamp(ss->length, 0, cap - base);
    return text_at(ss->link->val.body + base, len);
}

template <counted_string A, counted_string B>
boolean equal_rests(const A *vs1, int32_t offset1, const B *vs2, int32_t offset2) {
    return same_text(rest_after(text_of(vs1), offset1), rest_after(text_of(vs2), offset2), Match::folded);
}

}  // namespace
}  // namespace vorl

using namespace vorl;

boolean vstringequal(const vstring *vs1, int32_t offset1, const vstring *vs2, int32_t offset2) {
    return equal_rests(vs1, offset1, vs2, offset2);
}

boolean bigvstringequal(const bigvstring *vs1, int32_t offset1, const bigvstring *vs2, int32_t offset2) {
    return equal_rests(vs1, offset1, vs2, offset2);
}

boolean vstringbigequal(const vstring *vs1, int32_t offset1, const bigvstring *vs2, int32_t offset2) {
    return equal_rests(vs1, offset1, vs2, offset2);
}

boolean streq(const vstring *adr, const shortvstring *name) { return equal_rests(adr, 0, name, 0); }

boolean streqopt(const vstring *adr, const optionvstring *name) { return equal_rests(adr, 0, name, 0); }

boolean bigstreq(const bigvstring *adr, int32_t offset, const shortvstring *name) {
    return equal_rests(adr, offset, name, 0);
}

boolean streqs(const vstring *adr, const char *text) { return same_as_text(text_of(adr), text, Match::folded); }

boolean bigstreqs(const bigvstring *adr, const char *text) {
    return same_as_text(text_of(adr), text, Match::folded);
}

boolean vstreqs(const vstring *vstr, const char *text) { return same_as_text(text_of(vstr), text, Match::exact); }

boolean vaddressequal(const vstring *vs1, const vstring *vs2) { return same_mailbox(text_of(vs1), text_of(vs2)); }

boolean vstringlptrequal(const vstringl *vs1, const vstringl *vs2, boolean recurse) {
    for (;;) {
        if (vs1 == vs2) return TRUE;  // the same node, or both lists ended
        if (!same_text(text_of_node(vs1), text_of_node(vs2), Match::folded)) return FALSE;
        if (!recurse) return TRUE;
        if (vs1 != nullptr) vs1 = vs1->link;
        if (vs2 != nullptr) vs2 = vs2->link;
    }
}

boolean vaddresslptrequal(const vstringl *vs1, const vstringl *vs2) {
    if (vs1 == vs2) return TRUE;
    return same_mailbox(text_of_node(vs1), text_of_node(vs2));
}

int32_t vstringrank(const vstring *vs1, const vstring *vs2) {
    return rank_forward(text_of(vs1), text_of(vs2), Match::folded);
}

int32_t strrank(const vstring *adr, const char *name_body, int32_t name_length) {
    const Text name = name_body == nullptr ? Text{} : text_at(name_body, std::max(name_length, 0));
    return rank_forward(text_of(adr), name, Match::folded);
}

int32_t bigstrrank(const bigvstring *adr, int32_t offset, const vstring *name) {
    return rank_forward(rest_after(text_of(adr), offset), text_of(name), Match::folded);
}

int32_t bigvstringrank(const bigvstring *vs1, const bigvstring *vs2, int32_t comparator) {
    const Text a = text_of(vs1), b = text_of(vs2);
    int32_t r;
    switch (comparator & 7) {
    case BIGVSTRINGRANK_EXACT: r = rank_forward(a, b, Match::exact); break;
    case BIGVSTRINGRANK_FOLD: r = rank_forward(a, b, Match::folded); break;
    default: r = sign(a.n - b.n); break;
    }
    return (comparator & BIGVSTRINGRANK_REVERSE) ? -r : r;
}

int32_t segstringrank(const segstring *ss1, const segstring *ss2, int32_t direction) {
    const Text a = text_of_slice(ss1), b = text_of_slice(ss2);
    switch (direction) {
    case 1: return rank_forward(a, b, Match::folded);
    case 2: return rank_forward(a, b, Match::exact);
    case -1: return rank_backward(a, b, Match::folded);
    case -2: return rank_backward(a, b, Match::exact);
    case -3: return rank_backward(a, b, Match::address);
    default: return sign(a.n - b.n);
    }
}
