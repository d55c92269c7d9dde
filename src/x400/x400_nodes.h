// x400_nodes.h - the new part of a list that an O/R text reader builds:
// its nodes go back to the cache unless the read succeeds and links them
// after the caller's list, so a failed read leaves that list as it was.
#ifndef VORL_SRC_X400_NODES_H
#define VORL_SRC_X400_NODES_H

#include "vorl/x400/strings.h"
#include "x400_text.h"

namespace vorl::x400 {

// Up to want nodes from the cache, linked, under one hold of its mutex;
// null when it holds none.
ORattrvalue *take_cached_nodes(int32_t want);

class NewNodes {
public:
    NewNodes() = default;
    NewNodes(const NewNodes &) = delete;
    NewNodes &operator=(const NewNodes &) = delete;
    ~NewNodes() {
        x400_disp_avpl(&head);
        x400_disp_avpl(&spare_);
    }

    // Takes about count nodes from the cache at once for the adds to come.
    void reserve(int32_t count) {
        if (spare_ == nullptr) spare_ = take_cached_nodes(std::min(count, kMostReserved));
    }

    // A new empty node at the end (key code 0); null when memory is out.
    ORattrvalue *add(int32_t precedence, int32_t keycode = 0, std::string_view name = {}) {
        ORattrvalue *n = spare_;
        if (n != nullptr) {
            spare_ = n->link;
            n->link = nullptr;
            n->keycode = keycode;
            n->precedence = precedence;
            assign(&n->attrnam, name);
            assign(&n->attrval, std::string_view());
        } else {
            n = make_node(keycode, precedence, name, {});
        }
        if (n == nullptr) return nullptr;
        *tail = n;
        tail = &n->link;
        return n;
    }

    void reverse() {
        head = reverse_list(head);
        tail = &head;
        while (*tail != nullptr) tail = &(*tail)->link;
    }

    // Links the new part after the caller's list.
    void commit(ORattrvalue **list) {
        link_after(list, head);
        head = nullptr;
        tail = &head;
        x400_disp_avpl(&spare_);
    }

    ORattrvalue *head = nullptr;

private:
    static constexpr int32_t kMostReserved = 64;
    ORattrvalue **tail = &head;
    ORattrvalue *spare_ = nullptr;
};

// Treats a value by psencode (0 as read, 1 escaped, 2 escaped unless a
// PrintableString, 3 the same after decoding escapes where that works);
// false when the escape form is not complete.
inline bool ps_treat(vstring *value, int32_t psencode) {
    if (psencode <= 0 || psencode > 3) return true;
    if (psencode >= 2 && x400_is_printablestring(value)) return true;
    vstring source = *value;
    if (psencode == 3) {
        vstring decoded;
        if (x400_printablestring_to_ascii(&decoded, value)) source = decoded;
    }
    return x400_ascii_to_printablestring(value, &source) == 1;
}

}  // namespace vorl::x400

#endif
