// tools_dn.cc - LDAP distinguished names built from list values of the
// expression language.
//
// Interface (vorl/api/tools.h): makeDN, freemadeDN, escapeDN.
//
// A name is written into one text node of 8192 characters; a longer name
// gives null rather than a cut one.  Each thread keeps its own result, so
// two threads building names at once never see each other's.  A value is
// quoted in the RFC 1779 form (double quotes, with a backslash before a
// backslash or a double quote inside) whenever a character of it would
// otherwise end the value, join another, be taken for a hexadecimal form
// or be lost as surrounding space.  Diagnostics: none.

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "vorl/api/tools.h"

namespace {

constexpr int32_t kDnCapacity = BIGVSTRING_CAPACITY;

// The result of the calling thread: the value handed out and its node.
struct made_dn {
    sy_value value{};
    std::unique_ptr<bigvstringl> node;
};

thread_local made_dn madeDN;

char attribute_of(const bigvstringl *element) {
    return static_cast<char>(reinterpret_cast<uintptr_t>(element->index));
}

std::string_view text_of(const bigvstringl *element) {
    int32_t n = element->val.length;
    if (n < 0) n = 0;
    if (n > BIGVSTRING_CAPACITY) n = BIGVSTRING_CAPACITY;
    return {element->val.body, static_cast<size_t>(n)};
}

bool needs_quotes(std::string_view value) {
    if (value.empty()) return false;
    if (value.front() == '#' || value.front() == ' ' || value.back() == ' ') return true;
    return value.find_first_of("\"\\,;+<>\r\n") != std::string_view::npos;
}

// Characters written into out, no more than capacity; over once any did
// not fit.
struct dn_writer {
    char *out;
    size_t capacity;
    size_t n = 0;
    bool over = false;

    void put(char c) {
        if (n < capacity) out[n++] = c;
        else over = true;
    }
    void put(std::string_view s) {
        for (char c : s) put(c);
    }
    void value(std::string_view v) {
        if (!needs_quotes(v)) return put(v);
        put('"');
        for (char c : v) {
            if (c == '\\' || c == '"') put('\\');
            put(c);
        }
        put('"');
    }
};

// The count of elements of a list, or -1 for anything else.
int64_t elements_of(const sy_value *list) {
    if (list == nullptr || list->tvalue != sy_list_type) return -1;
    int64_t count = 0;
    for (const bigvstringl *e = list->un.lvalue; e != nullptr; e = e->link) ++count;
    return count;
}

}  // namespace

sy_value *freemadeDN(void) {
    madeDN.node.reset();
    madeDN.value = sy_value{};
    return nullptr;
}

int escapeDN(char *target, const char *value) {
    dn_writer w{target, std::numeric_limits<size_t>::max()};
    w.value(value);
    target[w.n] = '\0';
    return static_cast<int>(w.n);
}

sy_value *makeDN(const sy_value *list) {
    freemadeDN();
    const int64_t count = elements_of(list);
    if (count <= 0 || count % 2 != 0) return nullptr;
    auto node = std::make_unique<bigvstringl>();
    dn_writer w{node->val.body, static_cast<size_t>(kDnCapacity)};
    bool first = true;
    for (const bigvstringl *name = list->un.lvalue; name != nullptr; name = name->link->link) {
        if (!first) w.put(attribute_of(name) == '+' ? "+" : ", ");
        first = false;
        w.put(text_of(name));
        w.put('=');
        w.value(text_of(name->link));
    }
    if (w.over) return nullptr;
    const char attr = attribute_of(list->un.lvalue);
    node->val.length = static_cast<int32_t>(w.n);
    node->val.body[w.n] = '\0';
    node->index = reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<unsigned char>(attr)));
    madeDN.value.tvalue = sy_string_type;
    madeDN.value.un.svalue = node.get();
    madeDN.value.un.slength = node->val.length;
    madeDN.value.un.sattr = attr;
    madeDN.node = std::move(node);
    return &madeDN.value;
}
