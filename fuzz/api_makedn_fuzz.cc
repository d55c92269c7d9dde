// api_makedn_fuzz.cc - distinguished names of list values built by makeDN.
//
// The input is cut at 0x01 bytes into list elements; each element's first
// byte is its attribute character and the rest its text (at most 8192
// characters).  Names (the odd elements) are made "a" and a number, so
// that the name can be read back; values are the fuzzer's bytes.  The
// result must be null for an empty or odd list, and otherwise only for a
// name that could be over 8192 characters.  A name given is read back
// pair by pair (a quoted value up to its closing quote, backslashes taken
// off; an unquoted one up to the next separator) and must give every value
// as it was, with "+" joining a pair whose name element's attribute is "+"
// and ", " the others.  Nothing may crash, overrun or leak.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/api/tools_lists.h"
#include "vorl/api/tools.h"

namespace {

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "check failed: %s\n", what);
    abort();
}

using element = vorl::test::list_element;

std::vector<element> elements_of(const uint8_t *data, size_t size) {
    std::vector<element> out;
    size_t at = 0;
    while (at < size && out.size() < 64) {
        size_t end = at;
        while (end < size && data[end] != 0x01) ++end;
        element e;
        if (end > at) {
            e.attr = static_cast<char>(data[at]);
            e.text.assign(reinterpret_cast<const char *>(data) + at + 1, end - at - 1);
        }
        if (e.text.size() > BIGVSTRING_CAPACITY) e.text.resize(BIGVSTRING_CAPACITY);
        if (out.size() % 2 == 0) e.text = "a" + std::to_string(out.size());
        out.push_back(e);
        at = end + 1;
    }
    return out;
}

// Reads one value of dn from at on; false when it is malformed.
bool read_value(const std::string &dn, size_t &at, std::string &value) {
    value.clear();
    if (at < dn.size() && dn[at] == '"') {
        for (++at; at < dn.size() && dn[at] != '"'; ++at) {
            if (dn[at] == '\\') {
                if (++at == dn.size()) return false;
            }
            value += dn[at];
        }
        if (at == dn.size()) return false;
        ++at;
        return true;
    }
    while (at < dn.size() && dn[at] != ',' && dn[at] != '+') value += dn[at++];
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<element> elements = elements_of(data, size);
    const vorl::test::list_value list(elements);

    const bool shaped = !elements.empty() && elements.size() % 2 == 0;
    const sy_value *dn = makeDN(list.get());
    if (!shaped) {
        check(dn == nullptr, "null for an empty or odd list");
        return 0;
    }
    if (dn == nullptr) {
        // Only a name too long for its node may be refused: even with every
        // value quoted and every character escaped it would not fit.
        size_t most = 0;
        for (size_t i = 0; i < elements.size(); i += 2)
            most += (i > 0 ? 2 : 0) + elements[i].text.size() + 1 + 2 + 2 * elements[i + 1].text.size();
        check(most > BIGVSTRING_CAPACITY, "refused names are long");
        return 0;
    }
    check(dn->tvalue == sy_string_type && dn->un.svalue != nullptr, "a string of one node");
    const bigvstring &v = dn->un.svalue->val;
    check(v.length >= 0 && v.length <= BIGVSTRING_CAPACITY, "within the node");
    const std::string text(v.body, static_cast<size_t>(v.length));
    size_t at = 0;
    for (size_t i = 0; i < elements.size(); i += 2) {
        if (i > 0) {
            const std::string sep = elements[i].attr == '+' ? "+" : ", ";
            check(text.compare(at, sep.size(), sep) == 0, "pairs are joined by their separator");
            at += sep.size();
        }
        const std::string head = elements[i].text + "=";
        check(text.compare(at, head.size(), head) == 0, "each pair starts with its name");
        at += head.size();
        std::string value;
        check(read_value(text, at, value), "values are well formed");
        check(value == elements[i + 1].text, "values read back as given");
    }
    check(at == text.size(), "nothing after the last value");
    freemadeDN();
    return 0;
}
