// x400_keys.cc - identifying attribute names against a caller's key table
// and giving identified attributes their keywords back.
//
// Interface (vorl/x400/avpl.h): x400_streq, x400_strrank,
// x400_avpl_key_decode, x400_check_avpl_decode, x400_avpl_key_encode,
// x400_check_avpl_encode.  Diagnostics: none.
//
// A key table ascends in the order of x400_strrank; a keyword ending in "."
// is a prefix key that identifies every name up to its first ".".
#include <cstring>
#include <string_view>

#include "vorl/x400/strings.h"
#include "x400_text.h"

using namespace vorl::x400;

namespace {

std::string_view keyword(const ORkeyname &key) {
    return {key.body, static_cast<size_t>(std::min(std::max(key.length, 0), OR_KEYNAME_LENGTH))};
}

// The part of a name looked up: up to and including its first "." that
// is not its last character, or the whole name.
std::string_view prefix_of(std::string_view name) {
    // Names are short: a plain loop beats a library search here.
    for (size_t i = 0; i + 1 < name.size(); ++i)
        if (name[i] == '.') return name.substr(0, i + 1);
    return name;
}

int32_t bisect(std::string_view prefix, int32_t keyfirst, int32_t keylast, const ORkeyname *table) {
    int32_t left = keyfirst, right = keylast;
    while (left <= right) {
        const int32_t probe = left + (right - left) / 2;
        const std::string_view key = keyword(table[probe - keyfirst]);
        // The first letters decide most probes.
        int c = 0;
        if (!prefix.empty() && !key.empty())
            c = static_cast<int>(lower(static_cast<unsigned char>(prefix[0]))) -
                static_cast<int>(lower(static_cast<unsigned char>(key[0])));
        if (c == 0) c = fold_compare(prefix, key);
        if (c == 0) return probe;
        // Conditional moves: the direction of a probe is not predictable.
        left = c > 0 ? probe + 1 : left;
        right = c < 0 ? probe - 1 : right;
    }
    return 0;
}

bool printable(std::string_view text) {
    for (unsigned char c : text)
        if (is_printablechar_array[c] == 0) return false;
    return true;
}

// Whether a value belongs to a key's class.
bool fits_class(int32_t encoding, const vstring &value) {
    // The part before a "*", for the classes that have one.
    const auto ps = [&] {
        const std::string_view v = view(value);
        return v.substr(0, v.find('*'));
    };
    switch (encoding) {
        case enc_ps: return x400_is_printablestring(&value);
        case enc_ns: return x400_is_numericstring(&value);
        case enc_li: return x400_is_labelledinteger(&value);
        case enc_tp: return printable(ps());
        case enc_pd:
            for (char c : ps())
                if (c != '|' && is_printablechar_array[static_cast<unsigned char>(c)] == 0) return false;
            return true;
        default: return true;
    }
}

}  // namespace

extern "C" {

boolean x400_streq(const shortvstring *name, const ORkeyname *key) {
    return fold_equal(view(*name), keyword(*key));
}

int x400_strrank(const shortvstring *name, const ORkeyname *key) { return fold_compare(view(*name), keyword(*key)); }

void x400_avpl_key_decode(ORattrvalue *list, int32_t keyfirst, int32_t keylast, const ORkeyname *keytable,
                          int32_t unknown_stem) {
    if (keytable == nullptr || keyfirst > keylast) return;
    for (ORattrvalue *n = list; n != nullptr; n = n->link) {
        if (n->keycode != 0) continue;
        std::string_view prefix = prefix_of(view(n->attrnam));
        int32_t k = bisect(prefix, keyfirst, keylast, keytable);
        if (k == 0 && unknown_stem >= keyfirst && unknown_stem <= keylast) k = unknown_stem, prefix = {};
        if (k == 0 || !fits_class(keytable[k - keyfirst].encoding, n->attrval)) continue;
        // What follows the prefix moves to the front of the name.
        const size_t rest = view(n->attrnam).size() - prefix.size();
        if (prefix.size() > 0 && rest > 0) std::memmove(n->attrnam.body, n->attrnam.body + prefix.size(), rest);
        n->attrnam.length = static_cast<int32_t>(rest);
        n->attrnam.body[rest] = '\0';
        n->keycode = keytable[k - keyfirst].keycodemult * 1000 + k;
    }
}

boolean x400_check_avpl_decode(const ORattrvalue *list, x400_key_set *keys) {
    *keys = x400_key_set{};
    for (; list != nullptr; list = list->link) {
        const int32_t k = list->keycode % 1000;
        if (k == 0) return false;
        if (k > 0 && k < 256) keys->bits[k / 32] |= 1u << (k % 32);
    }
    return true;
}

void x400_avpl_key_encode(ORattrvalue *list, int32_t keyfirst, int32_t keylast, const ORkeyname *keytable) {
    if (keytable == nullptr) return;
    for (ORattrvalue *n = list; n != nullptr; n = n->link) {
        const int32_t k = n->keycode % 1000;
        if (k == 0 || k < keyfirst || k > keylast) continue;
        const ORkeyname &key = keytable[k - keyfirst];
        shortvstring name;
        assign(&name, keyword(key));
        append(&name, view(n->attrnam));
        assign(&n->attrnam, view(name).substr(0, OR_ATTRNAM_MAX));
        n->keycode = key.keycodemult * 1000;
    }
}

boolean x400_check_avpl_encode(const ORattrvalue *list) {
    for (; list != nullptr; list = list->link)
        if (list->keycode % 1000 != 0) return false;
    return true;
}

}  // extern "C"
