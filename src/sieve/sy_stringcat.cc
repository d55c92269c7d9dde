// sy_stringcat.cc - joining string chains and turning values into strings
// and lists.
//
// Interface (sy_routines.h): stringcat, sy_ntos.
//
// Pieces are filled up to SY_JOIN_PIECE characters before a new node is
// taken, so repeated joining does not make one node per operand.  Nodes come
// from and go back to the bigvstringl free lists.  stringcat refuses a total
// above sy_maxstringsize and leaves both chains as they were; when memory
// for a copied piece runs out it stops, counts what was appended and
// answers false.
#include <cstring>
#include <string>

#include "sieve/sy_internal.h"
#include "sieve/sy_routines.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

using vorl::sieve::sy_piece_length;

namespace {

bigvstringl *last_node(bigvstringl *chain) {
    while (chain->link != nullptr) chain = chain->link;
    return chain;
}

// A fresh node holding the text, or null when memory runs out.
bigvstringl *new_node(const char *text, int32_t length) {
    bigvstringl *node = nullptr;
    new_bigvstringl_cache(&node);
    if (node == nullptr) return nullptr;
    node->link = node->prev = nullptr;
    node->index = nullptr;
    if (length > 0) std::memcpy(node->val.body, text, static_cast<size_t>(length));
    node->val.body[length] = '\0';
    node->val.length = length;
    return node;
}

// Appends the text behind *last when both fit in one piece, else in a new
// node linked after it (which becomes *last).  False when memory runs out.
bool append_text(bigvstringl **last, const char *text, int32_t length) {
    bigvstringl *tail = *last;
    const int32_t have = sy_piece_length(tail);
    if (have + length <= SY_JOIN_PIECE) {
        if (length > 0) std::memcpy(tail->val.body + have, text, static_cast<size_t>(length));
        tail->val.length = have + length;
        tail->val.body[have + length] = '\0';
        return true;
    }
    bigvstringl *node = new_node(text, length);
    if (node == nullptr) return false;
    tail->link = node;
    *last = node;
    return true;
}

bool over_limit(int32_t dlength, int64_t add) { return int64_t{dlength} + add > sy_maxstringsize; }

boolean copy_pieces(bigvstringl **dst, const bigvstringl *src, int32_t *dlength, int32_t slength,
                    boolean mult) {
    const int32_t add = mult ? slength : sy_piece_length(src);
    if (over_limit(*dst == nullptr ? 0 : *dlength, add)) return FALSE;
    if (*dst == nullptr) {
        *dst = new_node("", 0);
        if (*dst == nullptr) return FALSE;
        *dlength = 0;
    }
    bigvstringl *last = last_node(*dst);
    int32_t appended = 0;
    for (const bigvstringl *piece = src; piece != nullptr; piece = mult ? piece->link : nullptr) {
        if (!append_text(&last, piece->val.body, sy_piece_length(piece))) {
            *dlength += appended;
            return FALSE;
        }
        appended += sy_piece_length(piece);
    }
    *dlength += add;
    return TRUE;
}

boolean move_pieces(bigvstringl **dst, bigvstringl **src, int32_t *dlength, int32_t slength,
                    boolean mult) {
    bigvstringl *moved = *src;
    bigvstringl *rest = mult ? nullptr : moved->link;
    if (!mult) {
        moved->link = nullptr;
        slength = sy_piece_length(moved);
    }
    if (*dst == nullptr) {
        *dst = moved;
        *dlength = slength;
        *src = rest;
        return TRUE;
    }
    if (over_limit(*dlength, slength)) {
        if (!mult) moved->link = rest;
        return FALSE;
    }
    *dlength += slength;
    *src = rest;
    bigvstringl *last = last_node(*dst);
    const int32_t have = sy_piece_length(last), first = sy_piece_length(moved);
    if (have + first <= SY_JOIN_PIECE) {
        std::memcpy(last->val.body + have, moved->val.body, static_cast<size_t>(first));
        last->val.length = have + first;
        last->val.body[have + first] = '\0';
        bigvstringl *after = moved->link;
        moved->link = nullptr;
        dispose_bigvstringl_cache(&moved);
        moved = after;
    }
    last->link = moved;
    return TRUE;
}

// The text of a counted result of the number formatters.
std::string_view text_of(const bigvstring &s) {
    const int32_t l = s.length < 0 ? 0 : (s.length > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : s.length);
    return {s.body, static_cast<size_t>(l)};
}

// The element texts of a list joined into pieces of up to SY_JOIN_PIECE
// characters (an element that does not fit stays a piece of its own).
void list_to_string(sy_value *v) {
    bigvstringl *head = nullptr, *last = nullptr;
    int32_t total = 0;
    for (const bigvstringl *e = v->un.lvalue; e != nullptr; e = e->link) {
        const int32_t l = sy_piece_length(e);
        if (last == nullptr) {
            head = last = new_node(e->val.body, l);
            if (head == nullptr) break;
        } else if (!append_text(&last, e->val.body, l)) {
            break;
        }
        total += l;
    }
    if (total == 0) dispose_bigvstringl_list(&head);
    const char attr = v->un.lattr;
    dispose_bigvstringl_list(&v->un.lvalue);
    v->tvalue = sy_string_type;
    v->un.svalue = head;
    v->un.slength = total;
    v->un.sattr = attr;
}

}  // namespace

boolean stringcat(bigvstringl **dst, bigvstringl **src, int32_t *dlength, int32_t slength, boolean copy,
                  boolean mult) {
    if (src == nullptr || *src == nullptr) return TRUE;
    return copy ? copy_pieces(dst, *src, dlength, slength, mult) : move_pieces(dst, src, dlength, slength, mult);
}

void sy_ntos(sy_value *v) {
    bigvstring text;
    text.length = 0;
    switch (v->tvalue) {
    case sy_integer_type:
        bigcatinteger(&text, v->un.nvalue, 10, 0);
        break;
    case sy_real_type: {
        const double x = v->un.rvalue;
        bigcatreal(&text, &x, 8, 6, 3);
        break;
    }
    case sy_charset_type: {
        const charset set = v->un.scvalue;
        for (int c = 0; c < 256; ++c)
            if (c / 32 < set.count && ((set.bits[c / 32] >> (c % 32)) & 1u) != 0)
                text.body[text.length++] = static_cast<char>(c);
        break;
    }
    case sy_list_type:
        list_to_string(v);
        return;
    default:
        return;
    }
    vorl::sieve::sy_set_string(v, text_of(text));
}

