// x400_kit.h - small helpers of the X.400 address tests: counted strings
// from std::string, lists built from and shown as (name, value) pairs, and
// a list that gives its nodes back when the test ends.
#ifndef VORL_TESTS_X400_KIT_H
#define VORL_TESTS_X400_KIT_H

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vorl/util/types.h"
#include "vorl/x400/address.h"
#include "vorl/x400/lookaside.h"

namespace x400kit {

template <typename S = vstring>
inline S vs(const std::string &text) {
    S s{};
    const size_t n = std::min(text.size(), sizeof(s.body) - 2);
    std::memcpy(s.body, text.data(), n);
    s.length = static_cast<int32_t>(n);
    s.body[n] = '\0';
    return s;
}

template <typename S>
inline std::string str(const S &s) {
    return {s.body, static_cast<size_t>(s.length)};
}

struct Attr {
    std::string name, value;
    int32_t keycode = 0, precedence = 0;
    bool operator==(const Attr &) const = default;
};

inline ORattrvalue *node(const Attr &a) {
    ORattrvalue *n;
    x400_new_avpl_cache(&n);
    n->link = nullptr;
    n->keycode = a.keycode;
    n->precedence = a.precedence;
    n->attrnam = vs<shortvstring>(a.name);
    n->attrval = vs(a.value);
    return n;
}

// A list owned by the test.
struct List {
    ORattrvalue *head = nullptr;
    List() = default;
    explicit List(const std::vector<Attr> &attrs) {
        ORattrvalue **tail = &head;
        for (const Attr &a : attrs) {
            *tail = node(a);
            tail = &(*tail)->link;
        }
    }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    ~List() { x400_disp_avpl(&head); }
    std::vector<Attr> attrs() const {
        std::vector<Attr> out;
        for (const ORattrvalue *n = head; n != nullptr; n = n->link)
            out.push_back({str(n->attrnam), str(n->attrval), n->keycode, n->precedence});
        return out;
    }
    // name=value pairs joined by "/".
    std::string text() const {
        std::string out;
        for (const Attr &a : attrs()) out += (out.empty() ? "" : "/") + a.name + "=" + a.value;
        return out;
    }
};

// A key table entry.
inline ORkeyname key(const std::string &word, int32_t encoding, int32_t mult) {
    ORkeyname k{};
    k.length = static_cast<int32_t>(word.size());
    std::memcpy(k.body, word.data(), std::min(word.size(), sizeof k.body));
    k.encoding = encoding;
    k.keycodemult = mult;
    return k;
}

}  // namespace x400kit

#endif
