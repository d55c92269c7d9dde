// sy_swild.cc - wildcard matching of strings and lists of the expression
// language.
//
// Interface (sy_routines.h): swild, lwild, sy_swild_match.
//
// swild and lwild compile a pattern text with build_wild_pattern (quote
// word SY_SWILD_QUOTE, letters folded under the ASCII comparator) and match
// it against the whole subject.  sy_swild_match understands literals, any
// character, globs, set characters and set runs (kinds -1 to -4); any
// other kind in the range makes the match fail, since every element must
// be passed.  A back reference must reproduce the referenced text in full.
//
// Cost: the answer is only whether some way of matching exists.  A pattern
// of literals, one-character wildcards, set characters and globs is read
// once as it is matched, stretch by stretch between its globs: each
// fixed-width stretch is found left to right where it first occurs (memchr
// on a literal of the stretch), the last one at the end of the text, over
// the pieces of the target as they are (a short text in several pieces is
// joined on the stack); nothing is built beforehand, no search, no memo,
// nothing allocated, and time at most the text length times the widest
// stretch.  Other patterns without
// back references go to pattern_match_wild, whose failed-state memo keeps
// the search polynomial.  With back references a greedy backtracking
// search runs, most recent wildcard giving back first, and fails after
// SY_SWILD_STEP_BUDGET steps.
//
// Diagnostics: none; -1 from swild and lwild is a pattern above 8192
// characters or with more than 252 elements.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "sieve/sy_routines.h"
#include "vorl/util/strings.h"

using vorl::sieve::sy_piece_length;

namespace {

// Texts of up to this many characters in several pieces are joined on the
// stack before a plain pattern is matched.
constexpr int32_t kJoinLimit = 512;

// Runs this short are compared and searched in line rather than by call.
constexpr int32_t kShortRun = 16;

bool in_set(const charset &set, unsigned char c) {
    return c / 32 < set.count && ((set.bits[c / 32] >> (c % 32)) & 1u) != 0;
}

// The target as one contiguous text: a single piece is used as it is.
// False when the chain ends before length characters.
bool flatten(const bigvstringl *target, int32_t length, std::string &store, const char *&text) {
    if (length == 0) {
        text = "";
        return true;
    }
    if (target != nullptr && sy_piece_length(target) >= length) {
        text = target->val.body;
        return true;
    }
    store.clear();
    store.reserve(static_cast<size_t>(length));
    for (; target != nullptr && static_cast<int32_t>(store.size()) < length; target = target->link)
        store.append(target->val.body,
                     std::min<size_t>(static_cast<size_t>(sy_piece_length(target)), length - store.size()));
    text = store.data();
    return static_cast<int32_t>(store.size()) == length;
}

// A pattern of literals, one-character wildcards, set characters and globs
// (no set runs, no back references) is matched stretch by stretch, reading
// each element as the match reaches it: the globs cut the pattern into
// stretches of fixed width.  The first stretch must stand at the start of
// the text and the last at its end; each stretch between them is taken
// where it first occurs after the one before.  Taking the first occurrence
// never loses a match, since the glob after it can take up whatever a later
// occurrence would have left, so no search is needed.  Every answer "no" is
// final whatever the elements not yet read are (an element outside the
// matcher's kinds fails the match anyway); "yes" is given only once every
// element has been read.
enum class Plain { no, yes, other };

// What the plain matcher makes of one element.
enum class Role { fixed, glob, other, unusable };

Role role(const match_wild_element &e) {
    const int32_t ch = e.ch;
    if (static_cast<uint32_t>(ch) <= 255u) return Role::fixed;
    if (ch >= 0 || ch < match_cglob) return Role::unusable;
    if (e.back != 0) return Role::other;
    if (ch == match_glob) return Role::glob;
    return ch == match_cglob ? Role::other : Role::fixed;
}

// Whether fixed-width element e takes character c.
bool fits(const match_wild_element &e, unsigned char c) {
    if (e.ch >= 0) return e.ch == c;
    return e.ch == match_char || in_set(e.un.cset, c);
}

Plain refusal(Role r) { return r == Role::other ? Plain::other : Plain::no; }

// Reading a text held in one block.
class FlatCursor {
  public:
    explicit FlatCursor(const char *text) : text_(reinterpret_cast<const unsigned char *>(text)) {}
    void seek(int32_t) {}
    unsigned char at(int32_t pos) const { return text_[pos]; }
    // The first position in [from, to) holding c, or -1.
    int32_t find(unsigned char c, int32_t from, int32_t to) const {
        if (to - from <= kShortRun) {
            for (; from < to; ++from)
                if (text_[from] == c) return from;
            return -1;
        }
        const void *hit = std::memchr(text_ + from, c, static_cast<size_t>(to - from));
        return hit == nullptr ? -1 : static_cast<int32_t>(static_cast<const unsigned char *>(hit) - text_);
    }

  private:
    const unsigned char *text_;
};

// Reading a chain of pieces forwards: positions asked of one cursor never
// decrease.  The chain is known to hold every position asked for.
class ChainCursor {
  public:
    explicit ChainCursor(const bigvstringl *head) : node_(head), len_(sy_piece_length(head)) {}
    void seek(int32_t pos) {
        while (pos >= base_ + len_) {
            base_ += len_;
            node_ = node_->link;
            len_ = sy_piece_length(node_);
        }
    }
    unsigned char at(int32_t pos) {
        seek(pos);
        return static_cast<unsigned char>(node_->val.body[pos - base_]);
    }
    int32_t find(unsigned char c, int32_t from, int32_t to) {
        while (from < to) {
            seek(from);
            const int32_t stop = std::min(to, base_ + len_);
            const char *body = node_->val.body;
            const void *hit = std::memchr(body + (from - base_), c, static_cast<size_t>(stop - from));
            if (hit != nullptr) return base_ + static_cast<int32_t>(static_cast<const char *>(hit) - body);
            from = stop;
        }
        return -1;
    }

  private:
    const bigvstringl *node_;
    int32_t base_ = 0, len_;
};

// Whether the width fixed-width elements from e stand at pos; start is a
// cursor at or before pos.
template <class Cursor>
bool stretch_at(const match_wild_element *e, int32_t width, Cursor &start, int32_t pos) {
    if (width == 0) return true;
    start.seek(pos);
    Cursor c = start;
    for (int32_t k = 0; k < width; ++k)
        if (!fits(e[k], c.at(pos + k))) return false;
    return true;
}

// The first position in [lo, n - width] where the stretch from e stands, or
// -1; literal is the offset of its first literal, or -1.
template <class Cursor>
int32_t stretch_find(const match_wild_element *e, int32_t width, int32_t literal, Cursor &start, Cursor &scan,
                     int32_t lo, int32_t n) {
    const int32_t last = n - width;
    if (literal < 0) {
        for (int32_t pos = lo; pos <= last; ++pos)
            if (stretch_at(e, width, start, pos)) return pos;
        return -1;
    }
    const unsigned char c = static_cast<unsigned char>(e[literal].ch);
    for (int32_t from = lo + literal; from <= last + literal;) {
        const int32_t hit = scan.find(c, from, last + literal + 1);
        if (hit < 0) return -1;
        if (stretch_at(e, width, start, hit - literal)) return hit - literal;
        from = hit + 1;
    }
    return -1;
}

// Matches the count elements of pat against the text of n characters read
// from head; other when the pattern is not plain.
template <class Cursor>
Plain plain_match(const match_wild_element *pat, int32_t count, Cursor head, int32_t n) {
    int32_t k = 0, lo = 0;
    for (; k < count; ++k, ++lo) {
        const Role r = role(pat[k]);
        if (r == Role::glob) break;
        if (r != Role::fixed) return refusal(r);
        if (lo == n || !fits(pat[k], head.at(lo))) return Plain::no;
    }
    if (k == count) return lo == n ? Plain::yes : Plain::no;
    Cursor scan = head;
    for (;;) {
        ++k;  // past the glob
        // The stretch from k, compared in passing with the end of the text,
        // where it stands if no glob follows.
        const int32_t end = n - (count - k);
        bool fails = end < lo;
        Cursor tail = head;
        int32_t width = 0, literal = -1;
        for (; k + width < count; ++width) {
            const match_wild_element &e = pat[k + width];
            const Role r = role(e);
            if (r == Role::glob) break;
            if (r != Role::fixed) return refusal(r);
            if (e.ch >= 0 && literal < 0) literal = width;
            if (!fails && !fits(e, tail.at(end + width))) fails = true;
        }
        if (k + width == count) return fails ? Plain::no : Plain::yes;
        const int32_t pos = stretch_find(pat + k, width, literal, head, scan, lo, n);
        if (pos < 0) return Plain::no;
        lo = pos + width;
        k += width;
    }
}

// A plain pattern over the first length characters of target: a text in
// one piece is read where it is, a short one joined on the stack, a longer
// one read across its pieces.  No when the chain is shorter.
Plain plain_match_chain(const match_wild_element *pat, int32_t count, const bigvstringl *target,
                        int32_t length) {
    if (length == 0) return plain_match(pat, count, FlatCursor(""), 0);
    if (target != nullptr && sy_piece_length(target) >= length)
        return plain_match(pat, count, FlatCursor(target->val.body), length);
    char joined[kJoinLimit];
    int32_t have = 0;
    for (const bigvstringl *p = target; p != nullptr && have < length; p = p->link) {
        const int32_t l = std::min(sy_piece_length(p), length - have);
        if (length <= kJoinLimit) std::memcpy(joined + have, p->val.body, static_cast<size_t>(l));
        have += l;
    }
    if (have < length) return Plain::no;
    if (length <= kJoinLimit) return plain_match(pat, count, FlatCursor(joined), length);
    return plain_match(pat, count, ChainCursor(target), length);
}

// What the other matchers make of a pattern that is not plain.
enum class PatternKind { unusable, general, back_references };

PatternKind sort_pattern(const match_wild_element *pat, int32_t n) {
    PatternKind kind = PatternKind::general;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t ch = pat[k].ch;
        if (ch > 255 || ch < match_cglob) return PatternKind::unusable;
        if (ch < 0 && pat[k].back != 0) kind = PatternKind::back_references;
    }
    return kind;
}

// The greedy backtracking search for patterns with back references, over
// elements p (1-based here) of pat and the text t[1..n].
class BackrefSearch {
  public:
    BackrefSearch(const match_wild_element *pat, int32_t count, const char *text, int32_t n)
        : pat_(pat), count_(count), text_(reinterpret_cast<const unsigned char *>(text)), n_(n) {}

    bool run() {
        int32_t p = 1, t = 1;
        for (;;) {
            if (++steps_ > SY_SWILD_STEP_BUDGET) return false;
            if (p > count_) {
                if (t > n_) return true;
            } else if (step(p, t)) {
                continue;
            }
            if (!backtrack(p, t)) return false;
        }
    }

  private:
    struct Entry {
        int32_t p, t, l;
    };
    const match_wild_element &elem(int32_t p) const { return pat_[p - 1]; }
    unsigned char at(int32_t t) const { return text_[t - 1]; }

    // Takes element p at t; false when it cannot match there.
    bool step(int32_t &p, int32_t &t) {
        const match_wild_element &e = elem(p);
        int32_t l = 0;
        if (e.ch >= 0) {
            if (t > n_ || at(t) != e.ch) return false;
            ++t, ++p;
            return true;
        }
        if (e.back != 0) {
            if (!repeat(e, t, l)) return false;
        } else if (e.ch == match_glob) {
            l = n_ - t + 1;
        } else if (e.ch == match_cglob) {
            while (t + l <= n_ && in_set(e.un.cset, at(t + l))) ++l;
        } else {
            if (t > n_ || (e.ch == match_cchar && !in_set(e.un.cset, at(t)))) return false;
            l = 1;
        }
        stack_.push_back({p, t, l});
        t += l, ++p;
        return true;
    }

    // Whether the text at t repeats the entry that e names (in the element's
    // set for set kinds); l receives its length.
    bool repeat(const match_wild_element &e, int32_t t, int32_t &l) const {
        if (e.back > stack_.size()) return false;
        const Entry &ref = stack_[e.back - 1];
        l = ref.l;
        if ((e.ch == match_char || e.ch == match_cchar) && l != 1) return false;
        if (t + l - 1 > n_) return false;
        if (std::memcmp(text_ + t - 1, text_ + ref.t - 1, static_cast<size_t>(l)) != 0) return false;
        if (e.ch == match_cchar || e.ch == match_cglob)
            for (int32_t k = 0; k < l; ++k)
                if (!in_set(e.un.cset, at(t + k))) return false;
        return true;
    }

    bool backtrack(int32_t &p, int32_t &t) {
        while (!stack_.empty()) {
            Entry &top = stack_.back();
            const match_wild_element &e = elem(top.p);
            if ((e.ch == match_glob || e.ch == match_cglob) && e.back == 0 && top.l > 0) {
                --top.l;
                p = top.p + 1;
                t = top.t + top.l;
                return true;
            }
            stack_.pop_back();
        }
        return false;
    }

    const match_wild_element *pat_;
    int32_t count_;
    const unsigned char *text_;
    int32_t n_;
    std::vector<Entry> stack_;
    int64_t steps_ = 0;
};

// Folds one piece, or every piece of a chain, to lower case in place.
void fold_piece(bigvstringl *node) {
    for (int32_t k = 0; k < sy_piece_length(node); ++k)
        node->val.body[k] = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(node->val.body[k])]);
}
void fold_chain(bigvstringl *chain) {
    for (; chain != nullptr; chain = chain->link) fold_piece(chain);
}

// Compiles a pattern text; false when it needs more than 252 elements.
bool compile(const char *text, int32_t length, int32_t comparator, match_wild_pattern &out) {
    out.length = 0;
    return build_wild_pattern(text, length, out.body, &out.length, MATCH_WILD_PATTERN_SIZE,
                              comparator == sy_ascii_comparator, SY_SWILD_QUOTE) != FALSE;
}

// Joins the pieces of a pattern into its first piece, freeing the others.
void join_pattern(bigvstringl *pat) {
    bigvstringl *rest = pat->link;
    int32_t have = sy_piece_length(pat);
    for (const bigvstringl *p = rest; p != nullptr; p = p->link) {
        const int32_t l = std::min(sy_piece_length(p), BIGVSTRING_CAPACITY - have);
        std::memcpy(pat->val.body + have, p->val.body, static_cast<size_t>(l));
        have += l;
    }
    pat->val.length = have;
    pat->val.body[have] = '\0';
    pat->link = nullptr;
    dispose_bigvstringl_list(&rest);
}

}  // namespace

boolean sy_swild_match(int32_t l1, int32_t U1, const match_wild_element *lpattern, int32_t lpstart,
                       int32_t lpfinish, const bigvstringl *target, int32_t length) {
    if (length < 0) length = 0;
    if (lpfinish < lpstart) lpfinish = lpstart - 1;
    if (lpattern == nullptr || lpstart < l1 || lpfinish > U1) return FALSE;
    const match_wild_element *pat = lpattern + (lpstart - l1);
    const int32_t count = lpfinish - lpstart + 1;
    if (count <= MATCH_WILD_PATTERN_SIZE) {
        const Plain plain = plain_match_chain(pat, count, target, length);
        if (plain != Plain::other) return plain == Plain::yes ? TRUE : FALSE;
    }
    const PatternKind kind = sort_pattern(pat, count);
    if (kind == PatternKind::unusable) return FALSE;
    std::string store;
    const char *text = nullptr;
    if (!flatten(target, length, store, text)) return FALSE;
    if (kind == PatternKind::back_references) return BackrefSearch(pat, count, text, length).run() ? TRUE : FALSE;
    return pattern_match_wild(pat, 1, count, text, length, text, 0, FALSE, nullptr);
}

int32_t swild(bigvstringl *src, bigvstringl *pat, int32_t j, int32_t i, int32_t comparator) {
    if (src == nullptr || j < 0) j = 0;
    if (pat == nullptr || i < 0) i = 0;
    if (i == 0) return j == 0 ? 1 : 0;
    if (i > BIGVSTRING_CAPACITY) return -1;
    join_pattern(pat);
    match_wild_pattern compiled;
    if (!compile(pat->val.body, std::min(i, sy_piece_length(pat)), comparator, compiled)) return -1;
    if (comparator != sy_octet_comparator && comparator != sy_ascii_comparator) return 0;
    if (comparator == sy_ascii_comparator) fold_chain(src);
    return sy_swild_match(1, MATCH_WILD_PATTERN_SIZE, compiled.body, 1, compiled.length, src, j) ? 1 : 0;
}

int32_t lwild(bigvstringl *src, const bigvstringl *pat, int32_t comparator) {
    for (; pat != nullptr; pat = pat->link) {
        int32_t position = 1;
        if (sy_piece_length(pat) == 0) {
            for (const bigvstringl *e = src; e != nullptr; e = e->link, ++position)
                if (sy_piece_length(e) == 0) return position;
            continue;
        }
        match_wild_pattern compiled;
        if (!compile(pat->val.body, sy_piece_length(pat), comparator, compiled)) return -1;
        if (comparator != sy_octet_comparator && comparator != sy_ascii_comparator) continue;
        for (bigvstringl *e = src; e != nullptr; e = e->link, ++position) {
            if (comparator == sy_ascii_comparator) fold_piece(e);
            if (sy_swild_match(1, MATCH_WILD_PATTERN_SIZE, compiled.body, 1, compiled.length, e, sy_piece_length(e)))
                return position;
        }
    }
    return 0;
}
