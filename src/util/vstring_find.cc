// vstring_find.cc - character and substring searches in counted strings.
//
// Interface (vorl/util/search.h): vindex, bigvindex, vquoteindex, vrindex,
// bigvrindex, hugevrindex, lstrrchr; vstringfind, util_strfind,
// bigvstringfind, bigvstringbigfind (over a bigvstring and its chain of
// bigvstringl nodes) and the exact lstrstr.
//
// The substring searches fold the pattern once and then look for its first
// and last characters sixteen start positions at a time; each start where
// both agree is checked byte by byte through the case table.  The filter
// folds by setting bit 0x20, which never loses a match (two bytes that fold
// equal through the table also agree with that bit set), so the result is
// that of trying every start in turn.
//
// Diagnostics: none.  Every length word is cut into its capacity, a null
// string is empty, and no input makes a search read outside a body.
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/search_impl.h"
#include "vorl/util/search.h"

namespace vorl {
namespace {

// ---- Substring search core ----

template <bool Fold>
inline bool same(byte t, byte p) {
    if constexpr (Fold) return fold(t) == p;
    else return t == p;
}

// Whether the m bytes at t match the (already folded) pattern p.
template <bool Fold>
inline bool matches_at(const byte *t, const byte *p, ptrdiff_t m) {
    for (ptrdiff_t i = 0; i < m; ++i)
        if (!same<Fold>(t[i], p[i])) return false;
    return true;
}

#if defined(__SSE2__)
template <bool Fold>
inline __m128i filter_key(__m128i v) {
    if constexpr (Fold) return _mm_or_si128(v, _mm_set1_epi8(0x20));
    else return v;
}

template <bool Fold>
inline __m128i filter_key(byte c) {
    return _mm_set1_epi8(static_cast<char>(Fold ? (c | 0x20) : c));
}
#endif

// The first start s in from..last where the pattern of m bytes matches, or
// -1; t holds at least last + m readable bytes.
template <bool Fold>
ptrdiff_t find_in_run(const byte *t, ptrdiff_t from, ptrdiff_t last, const byte *p, ptrdiff_t m) {
    ptrdiff_t s = from;
#if defined(__SSE2__)
    const __m128i first_key = filter_key<Fold>(p[0]);
    const __m128i last_key = filter_key<Fold>(p[m - 1]);
    for (; s + 15 <= last; s += 16) {
        __m128i a = filter_key<Fold>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t + s)));
        __m128i b = filter_key<Fold>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t + s + m - 1)));
        unsigned hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_key), _mm_cmpeq_epi8(b, last_key))));
        for (; hits != 0; hits &= hits - 1) {
            ptrdiff_t at = s + __builtin_ctz(hits);
            if (matches_at<Fold>(t + at, p, m)) return at;
        }
    }
#endif
    for (; s <= last; ++s)
        if (matches_at<Fold>(t + s, p, m)) return s;
    return -1;
}

// Folds a pattern into out; the caller's buffer holds the pattern's capacity.
inline void fold_into(Text pat, byte *out) {
    for (int32_t i = 0; i < pat.n; ++i) out[i] = fold(pat.p[i]);
}

// ---- Long texts: a bigvstring followed by a chain of nodes ----

// One piece of a long text with the rest of the chain behind it.
struct Piece {
    Text text;
    const bigvstringl *next;
};

// The next piece, or false at the end of the chain.  A node with an empty
// text is a piece of length 0, which every loop below steps over.
bool advance(Piece &pc) {
    const bigvstringl *node = pc.next;
    if (node == nullptr) return false;
    pc = {text_of(&node->val), node->link};
    return true;
}

// Whether the text holds at least count characters.
bool reaches(Piece pc, int64_t count) {
    int64_t total = pc.text.n;
    while (total < count && advance(pc)) total += pc.text.n;
    return total >= count;
}

// Whether the pattern matches at offset s of pc, running on into the
// following pieces.
template <bool Fold>
bool matches_across(Piece pc, int64_t s, const byte *p, int32_t m) {
    int32_t i = 0;
    for (;;) {
        for (; s < pc.text.n && i < m; ++s, ++i)
            if (!same<Fold>(pc.text.p[s], p[i])) return false;
        if (i == m) return true;
        if (!advance(pc)) return false;
        s = 0;
    }
}

// The 0-based start of the first match lying wholly in start0..end0-1 of
// the long text beginning with pc, or -1.
template <bool Fold>
int64_t find_in_chain(Piece pc, int64_t start0, int64_t end0, const byte *p, int32_t m) {
    for (int64_t pos = 0;;) {
        if (pos + m > end0) return -1;
        const int64_t n = pc.text.n;
        const int64_t from = std::max<int64_t>(start0 - pos, 0);
        if (from < n) {
            const int64_t inside = std::min<int64_t>(n - m, end0 - m - pos);
            if (from <= inside) {
                ptrdiff_t r = find_in_run<Fold>(pc.text.p, from, inside, p, m);
                if (r >= 0) return pos + r;
            }
            for (int64_t s = std::max(from, n - m + 1); s < n && pos + s + m <= end0; ++s)
                if (matches_across<Fold>(pc, s, p, m)) return pos + s;
        }
        pos += n;
        if (!advance(pc)) return -1;
    }
}

template <counted_string P>
int32_t find_in_vstring(const vstring *src, const P *pat, int32_t srcstart) {
    const Text t = text_of(src), pt = text_of(pat);
    if (t.n == 0) return pt.n == 0 ? 1 : 0;
    const int32_t start = std::max(srcstart, 1);
    if (pt.n == 0) return std::min(start, t.n + 1);
    if (start > t.n - pt.n + 1) return 0;
    byte folded[capacity_of<P>];
    fold_into(pt, folded);
    ptrdiff_t r = find_in_run<true>(t.p, start - 1, t.n - pt.n, folded, pt.n);
    return r < 0 ? 0 : static_cast<int32_t>(r + 1);
}

template <counted_string P>
int32_t find_in_long_text(const bigvstring *src, const bigvstringl *chain, const P *pat, int32_t srcstart,
                          int32_t srcend) {
    const Piece whole{text_of(src), chain};
    const Text pt = text_of(pat);
    const int32_t start = std::max(srcstart, 1);
    if (pt.n == 0) return srcend >= start && reaches(whole, start) ? start : 1;
    byte folded[capacity_of<P>];
    fold_into(pt, folded);
    int64_t r = find_in_chain<true>(whole, start - 1, srcend, folded, pt.n);
    return r < 0 ? 0 : static_cast<int32_t>(r + 1);
}

// ---- Character searches ----

// Takes the occurrence count packed above the low `bits` bits of the length
// word and writes the plain length back (cut to the capacity); 0 when the
// word holds no count.
int32_t take_count(vstring *vs, int bits) {
    const int32_t word = vs->length;
    if (word < (1 << bits)) return 0;
    vs->length = std::min(word & ((1 << bits) - 1), capacity_of<vstring>);
    return word >> bits;
}

template <counted_string S>
int32_t last_of(const S *vs, char ch) {
    const Text t = text_of(vs);
    const void *at = memrchr(t.p, static_cast<byte>(ch), static_cast<size_t>(t.n));
    return at == nullptr ? t.n + 1 : static_cast<int32_t>(static_cast<const byte *>(at) - t.p) + 1;
}

}  // namespace
}  // namespace vorl

using namespace vorl;

int32_t vindex(vstring *vs, char ch) {
    if (vs == nullptr) return 1;
    const int32_t skip = take_count(vs, 8);
    const Text t = text_of(vs);
    const byte *at = t.p, *end = t.p + t.n;
    for (int32_t seen = 0;; ++seen, ++at) {
        at = static_cast<const byte *>(memchr(at, static_cast<byte>(ch), static_cast<size_t>(end - at)));
        if (at == nullptr) return t.n + 1;
        if (seen == skip) return static_cast<int32_t>(at - t.p) + 1 - skip;
    }
}

int32_t bigvindex(const bigvstring *vs, char ch) {
    const Text t = text_of(vs);
    const void *at = memchr(t.p, static_cast<byte>(ch), static_cast<size_t>(t.n));
    return at == nullptr ? t.n + 1 : static_cast<int32_t>(static_cast<const byte *>(at) - t.p) + 1;
}

int32_t vquoteindex(vstring *vs, char ch) {
    if (vs == nullptr) return 1;
    const int32_t skip = take_count(vs, 11);
    const bool want_last = skip >= 252;
    const Text t = text_of(vs);
    const byte c = static_cast<byte>(ch);
    int32_t seen = 0, last = -1;
    bool quoted = false;
    for (int32_t i = 0; i < t.n; ++i) {
        const byte b = t.p[i];
        if (quoted) {
            if (b == '\\') ++i;
            else if (b == '"') quoted = false;
        } else if (b == c) {
            if (!want_last && seen == skip) return i + 1;
            ++seen;
            last = i;
        } else if (b == '"') {
            quoted = true;
        }
    }
    return want_last && last >= 0 ? last + 1 : t.n + 1;
}

int32_t vrindex(const vstring *vs, char ch) { return last_of(vs, ch); }
int32_t bigvrindex(const bigvstring *vs, char ch) { return last_of(vs, ch); }
int32_t hugevrindex(const hugevstring *vs, char ch) { return last_of(vs, ch); }

char *lstrrchr(const char *pointer, int32_t len, int c) {
    // A byte read as signed 8 bits equals c only when c is in -128..127.
    if (pointer == nullptr || len <= 0 || c < -128 || c > 127) return nullptr;
    return static_cast<char *>(const_cast<void *>(memrchr(pointer, static_cast<byte>(c), static_cast<size_t>(len))));
}

int32_t vstringfind(const vstring *src, const vstring *pat, int32_t srcstart) {
    return find_in_vstring(src, pat, srcstart);
}

int32_t util_strfind(const vstring *src, const shortvstring *pat, int32_t srcstart) {
    return find_in_vstring(src, pat, srcstart);
}

int32_t bigvstringfind(const bigvstring *src, const bigvstringl *locp1, const vstring *pat, int32_t srcstart,
                       int32_t srcend) {
    return find_in_long_text(src, locp1, pat, srcstart, srcend);
}

int32_t bigvstringbigfind(const bigvstring *src, const bigvstringl *locp1, const bigvstring *pat,
                          int32_t srcstart, int32_t srcend) {
    return find_in_long_text(src, locp1, pat, srcstart, srcend);
}

char *lstrstr(const char *data, int32_t dlen, const char *substr, int32_t slen) {
    const ptrdiff_t n = data == nullptr ? 0 : dlen < 0 ? static_cast<ptrdiff_t>(strlen(data)) : dlen;
    const ptrdiff_t m = substr == nullptr ? 0 : slen < 0 ? static_cast<ptrdiff_t>(strlen(substr)) : slen;
    if (m == 0) return const_cast<char *>(data);
    if (n < m) return nullptr;
    const byte *t = reinterpret_cast<const byte *>(data);
    ptrdiff_t r = find_in_run<false>(t, 0, n - m, reinterpret_cast<const byte *>(substr), m);
    return r < 0 ? nullptr : const_cast<char *>(data + r);
}
