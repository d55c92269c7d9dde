// mm_match.cc - comparing the values of a message with the keys of a
// filter test.
//
// Interface (mm_match.h): mm_heq, mm_hfind, process_header,
// process_address_, process_mailbox_, and the header line lookup
// mm_prepare_header_name, mm_next_line, mm_line_value.
//
// A value continues over a chain of pieces; equality walks the key along
// the pieces, containment is a plain left-to-right search whose
// comparison runs on from a piece into the following ones, so a word cut
// by a piece boundary is found, at its position over the whole text.  A
// :matches key is compiled as a wildcard pattern (backslash quotes, "?"
// is one character besides "*" and "%"); a key that cannot be compiled
// matches nothing.  Addresses are parsed as they stand, or else once more
// inside angle brackets, and each mailbox (group members one by one) is
// rendered with the chosen parts before the keys see it.
//
// Diagnostics: none.  At debug level above 1 each comparison writes its
// comparing line: "  comparing (<match>, <octet|ascii>) "<key>" to
// "<value>"", with every further piece of a header value after a comma.
#include "sieve/mm_match.h"

#include <cstdio>
#include <cstring>

#include "sieve/sy_routines.h"
#include "vorl/os/debug.h"
#include "vorl/util/debug.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace vorl::sieve {
namespace {

// Backslash as quote character, "?" one character.
constexpr int32_t kWildQuote = MATCH_WILD_QUESTION + '\\';

inline unsigned char fold(unsigned char c) { return convert_to_lowercase[c]; }

inline int32_t length_of(const bigvstring *s) {
    if (s == nullptr || s->length < 0) return 0;
    return s->length > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : s->length;
}
inline int32_t length_of(const bigvstringl *n) { return n == nullptr ? 0 : length_of(&n->val); }

bool same(const char *a, const char *b, int32_t n, bool folded) {
    if (!folded) return std::memcmp(a, b, static_cast<size_t>(n)) == 0;
    for (int32_t k = 0; k < n; ++k)
        if (fold(static_cast<unsigned char>(a[k])) != fold(static_cast<unsigned char>(b[k]))) return false;
    return true;
}

// Whether the key (klen bytes) stands at text[0..left) continued by the
// nodes from next on.
bool match_at(const char *text, int32_t left, const bigvstringl *next, const char *key, int32_t klen, bool folded) {
    while (klen > 0) {
        while (left == 0) {
            if (next == nullptr) return false;
            text = next->val.body;
            left = length_of(next);
            next = next->link;
        }
        const int32_t n = left < klen ? left : klen;
        if (!same(text, key, n, folded)) return false;
        text += n;
        left -= n;
        key += n;
        klen -= n;
    }
    return true;
}

// The position of the key in one piece (text, length) continued by next,
// 0 when it starts nowhere in the piece.
int32_t find_in_piece(const char *text, int32_t length, const bigvstringl *next, const char *key, int32_t klen,
                      bool folded) {
    const unsigned char first = folded ? fold(static_cast<unsigned char>(key[0])) : static_cast<unsigned char>(key[0]);
    for (int32_t p = 0; p < length; ++p) {
        unsigned char c = static_cast<unsigned char>(text[p]);
        if ((folded ? fold(c) : c) != first) continue;
        if (match_at(text + p, length - p, next, key, klen, folded)) return p + 1;
    }
    return 0;
}

const char *match_name(int32_t match) {
    switch (match) {
    case match_is:
        return "is";
    case match_contains:
        return "contains";
    default:
        return "matches";
    }
}
const char *comparator_name(int32_t comparator) { return comparator == sy_ascii_comparator ? "ascii" : "octet"; }

// The comparing line of a header value, on the debug output stream.
void header_comparing_line(const LOC_mm_eval_function *s, const bigvstringl *key, const bigvstring *hp,
                           const bigvstringl *hs) {
    FILE *f = os_output_file();
    if (f == nullptr) return;
    os_write_datetime(f, FALSE);
    std::fprintf(f, "  comparing (%s, %s) \"%.*s\" to \"%.*s\"", match_name(s->match), comparator_name(s->comparator),
                 length_of(key), key->val.body, length_of(hp), hp != nullptr ? hp->body : "");
    for (; hs != nullptr; hs = hs->link) std::fprintf(f, ", \"%.*s\"", length_of(hs), hs->val.body);
    std::fputc('\n', f);
    std::fflush(f);
}

// A :matches target: the first piece in a node of its own followed by
// the chain, both folded for the ASCII comparator.  Null when memory is
// short.
class WildTarget {
  public:
    WildTarget(const bigvstring *first, const bigvstringl *chain, int32_t comparator) {
        new_bigvstringl_cache(&head_);
        if (head_ == nullptr) return;
        folded_ = comparator == sy_ascii_comparator;
        const int32_t n = length_of(first);
        head_->link = nullptr;
        head_->prev = nullptr;
        head_->index = nullptr;
        head_->val.length = n;
        for (int32_t k = 0; k < n; ++k)
            head_->val.body[k] = folded_ ? static_cast<char>(fold(static_cast<unsigned char>(first->body[k])))
                                         : first->body[k];
        head_->val.body[n] = '\0';
        length_ = n;
        if (folded_) {
            bigvstringl *copy = nullptr;
            copy_over(&copy, chain, TRUE);
            head_->link = copy;
        } else {
            head_->link = const_cast<bigvstringl *>(chain);
        }
        for (const bigvstringl *p = head_->link; p != nullptr; p = p->link) length_ += length_of(p);
    }
    ~WildTarget() {
        if (head_ == nullptr) return;
        if (folded_) {
            dispose_bigvstringl_list(&head_);
        } else {
            head_->link = nullptr;
            dispose_bigvstringl_cache(&head_);
        }
    }
    WildTarget(const WildTarget &) = delete;
    WildTarget &operator=(const WildTarget &) = delete;

    // Whether the key, compiled as a pattern, matches the whole target.
    bool matches(const bigvstringl *key, int32_t comparator) const {
        if (head_ == nullptr) return false;
        match_wild_pattern compiled;
        compiled.length = 0;
        if (!build_wild_pattern(key->val.body, length_of(key), compiled.body, &compiled.length,
                                MATCH_WILD_PATTERN_SIZE, comparator == sy_ascii_comparator ? TRUE : FALSE, kWildQuote))
            return false;
        return sy_swild_match(1, MATCH_WILD_PATTERN_SIZE, compiled.body, 1, compiled.length, head_, length_) != FALSE;
    }

  private:
    bigvstringl *head_ = nullptr;
    int32_t length_ = 0;
    bool folded_ = false;
};

// Whether one key is satisfied by the value under the state's match type.
bool key_satisfied(const LOC_mm_eval_function *s, const bigvstringl *key, const bigvstring *hp, const bigvstringl *hs,
                   const WildTarget *target) {
    switch (s->match) {
    case match_contains:
        return mm_hfind(hp, hs, key, s->comparator) > 0;
    case match_matches:
        return target != nullptr && target->matches(key, s->comparator);
    default:
        return mm_heq(hp, hs, key, s->comparator) > 0;
    }
}

}  // namespace

int32_t mm_heq(const bigvstring *sp, const bigvstringl *ss, const bigvstringl *pat, int32_t comparator) {
    const int32_t splen = length_of(sp);
    if (pat == nullptr) return splen == 0 && ss == nullptr ? 1 : 0;
    if (comparator != sy_octet_comparator && comparator != sy_ascii_comparator) return 0;
    const bool folded = comparator == sy_ascii_comparator;
    const int32_t klen = length_of(pat);
    if (klen < splen) return 0;
    if (!same(sp != nullptr ? sp->body : "", pat->val.body, splen, folded)) return 0;
    int32_t offset = splen;
    for (; ss != nullptr; ss = ss->link) {
        const int32_t n = length_of(ss);
        if (klen - offset < n) return 0;
        if (!same(ss->val.body, pat->val.body + offset, n, folded)) return 0;
        offset += n;
    }
    return offset == klen ? 1 : 0;
}

int32_t mm_hfind(const bigvstring *srcp, const bigvstringl *srcs, const bigvstringl *pat, int32_t comparator) {
    const int32_t klen = length_of(pat);
    if (klen == 0) return 1;
    if (comparator != sy_octet_comparator && comparator != sy_ascii_comparator) return 0;
    const bool folded = comparator == sy_ascii_comparator;
    const int32_t first = length_of(srcp);
    if (first > 0) {
        if (int32_t p = find_in_piece(srcp->body, first, srcs, pat->val.body, klen, folded); p > 0) return p;
    }
    int32_t before = first;
    for (const bigvstringl *node = srcs; node != nullptr; node = node->link) {
        const int32_t n = length_of(node);
        if (int32_t q = find_in_piece(node->val.body, n, node->link, pat->val.body, klen, folded); q > 0)
            return before + q;
        before += n;
    }
    return 0;
}

int32_t process_header(LOC_mm_eval_function *state, const bigvstring *hp, const bigvstringl *hs) {
    const bool debug = state->mcontext != nullptr && state->mcontext->mm_context_debug > 1;
    if (state->match == match_matches) {
        WildTarget target(hp, hs, state->comparator);
        for (const bigvstringl *key = state->v; key != nullptr; key = key->link) {
            if (debug) header_comparing_line(state, key, hp, hs);
            if (key_satisfied(state, key, hp, hs, &target)) return 1;
        }
        return 0;
    }
    for (const bigvstringl *key = state->v; key != nullptr; key = key->link) {
        if (debug) header_comparing_line(state, key, hp, hs);
        if (key_satisfied(state, key, hp, hs, nullptr)) return 1;
    }
    return 0;
}

int32_t process_address_(LOC_mm_eval_function *state, const bigvstring *bst, const bigvstringl *bstl) {
    ap_address_list *list = ap_parse(bst, bstl);
    if (list == nullptr) {
        bigvstring wrapped;
        biginitstrings(&wrapped, "<");
        const int32_t n = length_of(bst);
        const int32_t room = BIGVSTRING_CAPACITY - 1;
        const int32_t take = n < room ? n : room;
        if (take > 0) std::memcpy(wrapped.body + 1, bst->body, static_cast<size_t>(take));
        wrapped.length = 1 + take;
        wrapped.body[wrapped.length] = '\0';
        bigcatchar(&wrapped, '>');
        list = ap_parse(&wrapped, bstl);
    }
    if (list == nullptr) return 0;
    int32_t result = 0;
    for (const ap_address_list *l = list; l != nullptr && result == 0; l = l->next) {
        const ap_address *a = l->elem;
        if (a == nullptr) continue;
        if (a->kind == ap_group_kind) {
            for (const ap_mailbox_list *m = a->un.grp != nullptr ? a->un.grp->list : nullptr;
                 m != nullptr && result == 0; m = m->next)
                result = process_mailbox_(state, m->mbox);
        } else {
            result = process_mailbox_(state, a->un.mbx);
        }
    }
    ap_dispose_address_list(list);
    return result;
}

int32_t process_mailbox_(LOC_mm_eval_function *state, const ap_mailbox *mbox) {
    vstring rendered;
    ap_mailbox_ref_to_vstring(&rendered, mbox, FALSE, state->parts);
    int32_t from = 0;
    if (state->parts == AP_PART_DOMAIN && rendered.length > 0 && rendered.body[0] == '@') from = 1;
    bigvstring text;
    text.length = rendered.length - from;
    const bool fold_text = state->comparator == sy_ascii_comparator && state->match == match_matches;
    for (int32_t k = 0; k < text.length; ++k) {
        const char c = rendered.body[from + k];
        text.body[k] = fold_text ? static_cast<char>(fold(static_cast<unsigned char>(c))) : c;
    }
    text.body[text.length] = '\0';
    const bool debug = state->mcontext != nullptr && state->mcontext->mm_context_debug > 1;
    if (state->match == match_matches) {
        // The text is folded already; the target keeps it as it is.
        WildTarget target(&text, nullptr, sy_octet_comparator);
        for (const bigvstringl *key = state->v; key != nullptr; key = key->link) {
            if (debug)
                debug_write_line("  comparing (%s, %s) \"%.*s\" to \"%.*s\"\n", match_name(state->match),
                                 comparator_name(state->comparator), length_of(key), key->val.body, text.length,
                                 text.body);
            if (key_satisfied(state, key, &text, nullptr, &target)) return 1;
        }
        return 0;
    }
    for (const bigvstringl *key = state->v; key != nullptr; key = key->link) {
        if (debug)
            debug_write_line("  comparing (%s, %s) \"%.*s\" to \"%.*s\"\n", match_name(state->match),
                             comparator_name(state->comparator), length_of(key), key->val.body, text.length,
                             text.body);
        if (key_satisfied(state, key, &text, nullptr, nullptr)) return 1;
    }
    return 0;
}

void mm_prepare_header_name(mm_header_name *n, const char *name, int32_t length) {
    bigvstring b;
    biginitstring(&b, name, length);
    n->type = he_find_label(&b);
    n->catch_all = n->type == he_xother || n->type == he_contentother || n->type == he_other;
    n->prefix.length = 0;
    n->prefix.body[0] = '\0';
    if (n->catch_all) {
        bigcompress_blanks(&b, &n->prefix);
        bigcatchar(&n->prefix, ':');
    }
}

const he_line_buffer *mm_next_line(const mm_header_name &n, he_line_buffer *const *header,
                                   const he_line_buffer *line) {
    const he_line_buffer *l = line != nullptr ? line->lnext : header[n.type];
    if (!n.catch_all) return l;
    const int32_t plen = length_of(&n.prefix);
    for (; l != nullptr; l = l->lnext)
        if (length_of(&l->ltext) >= plen && same(l->ltext.body, n.prefix.body, plen, true)) return l;
    return nullptr;
}

const bigvstring *mm_line_value(const mm_header_name &n, const he_line_buffer *line, bigvstring *value) {
    if (!n.catch_all) return &line->ltext;
    const int32_t total = length_of(&line->ltext);
    int32_t at = length_of(&n.prefix);
    while (at < total && (line->ltext.body[at] == ' ' || line->ltext.body[at] == '\t')) ++at;
    biginitstring(value, line->ltext.body + at, total - at);
    return value;
}

}  // namespace vorl::sieve
