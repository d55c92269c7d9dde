// x400_text.h - small counted-string helpers shared by the X.400 modules.
#ifndef VORL_SRC_X400_TEXT_H
#define VORL_SRC_X400_TEXT_H

#include <algorithm>
#include <cstring>
#include <string_view>

#include "vorl/util/types.h"
#include "vorl/x400/avpl.h"

namespace vorl::x400 {

template <typename S>
inline std::string_view view(const S &s) {
    return {s.body, static_cast<size_t>(std::max(s.length, 0))};
}

template <typename S>
constexpr int32_t capacity_of() {
    return static_cast<int32_t>(sizeof(S::body)) - 2;
}

// s := text cut to the capacity, NUL-terminated.
template <typename S>
inline void assign(S *s, std::string_view text) {
    const size_t n = std::min(text.size(), static_cast<size_t>(capacity_of<S>()));
    if (n > 0) std::memmove(s->body, text.data(), n);
    s->length = static_cast<int32_t>(n);
    s->body[n] = '\0';
}

// Appends text, stopping silently at the capacity; false when cut.
template <typename S>
inline bool append(S *s, std::string_view text) {
    const int32_t room = capacity_of<S>() - s->length;
    const size_t n = std::min(text.size(), static_cast<size_t>(std::max(room, 0)));
    std::memcpy(s->body + s->length, text.data(), n);
    s->length += static_cast<int32_t>(n);
    s->body[s->length] = '\0';
    return n == text.size();
}

template <typename S>
inline bool append(S *s, char c) {
    if (s->length >= capacity_of<S>()) return false;
    s->body[s->length++] = c;
    s->body[s->length] = '\0';
    return true;
}

// Appends c unless s already holds max characters; false when it does.
template <typename S>
inline bool add_within(S *s, char c, int32_t max) {
    if (s->length >= max) return false;
    return append(s, c);
}

inline unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
inline unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// Octet order after folding ASCII letters to lower case, a prefix first.
inline int fold_compare(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        const unsigned char x = lower(static_cast<unsigned char>(a[i]));
        const unsigned char y = lower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

inline bool fold_equal(std::string_view a, std::string_view b) { return fold_compare(a, b) == 0; }

// A node from the cache with every field set; null when memory is out.
inline ORattrvalue *make_node(int32_t keycode, int32_t precedence, std::string_view name, std::string_view value) {
    ORattrvalue *n;
    x400_new_avpl_cache(&n);
    if (n == nullptr) return nullptr;
    n->link = nullptr;
    n->keycode = keycode;
    n->precedence = precedence;
    assign(&n->attrnam, name);
    assign(&n->attrval, value);
    return n;
}

// The last node of a list, null for an empty one.
inline ORattrvalue *last_node(ORattrvalue *list) {
    while (list != nullptr && list->link != nullptr) list = list->link;
    return list;
}

// Reverses a list in place; the former last node is returned.
inline ORattrvalue *reverse_list(ORattrvalue *list) {
    ORattrvalue *done = nullptr;
    while (list != nullptr) {
        ORattrvalue *next = list->link;
        list->link = done;
        done = list;
        list = next;
    }
    return done;
}

// Links part after the last node of *list.
inline void link_after(ORattrvalue **list, ORattrvalue *part) {
    if (ORattrvalue *last = last_node(*list); last != nullptr)
        last->link = part;
    else
        *list = part;
}

}  // namespace vorl::x400

#endif
