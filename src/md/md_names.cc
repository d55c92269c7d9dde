// md_names.cc - the names of the digest algorithms and choosing one.
//
// Interface: md_hash_name, md_cl_get_hash (vorl/md.h).
//
// md_cl_get_hash reads ".VALUE" as VALUE itself (upper-cased) and any other
// name as a command-line label whose value it fetches.  With blanks
// compressed the value (1 to 5 characters) is matched in a fixed order,
// case significant: the exact words MD2, MD4, MD5, then the prefixes of
// SHA1, HAVAL, MD128, MD160 and TIGER of at least their minimum lengths.
//
// Diagnostics: mdnone for an empty name, a failed lookup, an empty or too
// long value, or a value that matches nothing.

#include <string.h>

#include <string_view>

#include "vorl/cli.h"
#include "vorl/md.h"
#include "vorl/util/scan.h"

namespace {

constexpr const char *kNames[] = {"md2", "md4", "md5", "sha1", "haval", "ripemd128", "ripemd160", "tiger"};

constexpr int32_t kLongestValue = 5;

struct Choice {
    std::string_view word;
    std::size_t minimum;  // 0: the whole word exactly
    md_algorithms algorithm;
};
constexpr Choice kChoices[] = {
    {"MD2", 0, md2},     {"MD4", 0, md4},       {"MD5", 0, md5},       {"SHA1", 1, sha},
    {"HAVAL", 1, haval}, {"MD128", 4, rmd128}, {"MD160", 4, rmd160}, {"TIGER", 1, tiger},
};

// A value stands for word when it is at least minimum long, no longer than
// the word, and equals the word's beginning exactly.
bool check_unique(std::string_view value, std::string_view word, std::size_t minimum) {
    return value.size() >= minimum && value.size() <= word.size() && word.substr(0, value.size()) == value;
}

}  // namespace

extern "C" {

VORL_API const char *md_hash_name(md_algorithms algorithm) {
    unsigned k = unsigned(algorithm);
    return k < sizeof kNames / sizeof kNames[0] ? kNames[k] : "";
}

VORL_API md_algorithms md_cl_get_hash(const char *name) {
    if (name == nullptr || name[0] == '\0') return mdnone;
    vstring value;
    if (name[0] == '.') {
        size_t n = strnlen(name + 1, VSTRING_CAPACITY);
        for (size_t k = 0; k < n; ++k) {
            char c = name[1 + k];
            value.body[k] = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
        }
        value.length = int32_t(n);
        value.body[n] = '\0';
    } else if (cl_get_value(name, &value) >= 128) {
        return mdnone;
    }
    compress_blanks(&value, &value);
    if (value.length <= 0 || value.length > kLongestValue) return mdnone;
    std::string_view v(value.body, size_t(value.length));
    for (const Choice &c : kChoices)
        if (c.minimum == 0 ? v == c.word : check_unique(v, c.word, c.minimum)) return c.algorithm;
    return mdnone;
}

}  // extern "C"
