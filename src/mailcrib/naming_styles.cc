// naming_styles.cc - the three ways the store spells user names on disk.
//
// Style 1 folds a name through the lower-case table and writes every
// byte as two hexadecimal digits; style 2 folds it, allows only a small
// set of characters and writes "." as "$"; style 3 keeps UTF-8 names with
// their case and escapes everything but lower-case letters and digits.
// Styles 1 and 3 collapse blanks.  Every fixed-up name has at most 32
// characters.
//
// Interface (naming_styles.h).  Diagnostics: none.
#include "mailcrib/naming_styles.h"

#include "vorl/mailcrib/mailcrib.h"

namespace vorl::mailcrib {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_lower_or_digit(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_upper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
uint8_t ascii_lower(uint8_t c) { return is_upper(c) ? static_cast<uint8_t>(c + 32) : c; }

// Leading and trailing blanks dropped, inner runs made one blank.
std::string collapse_blanks(std::string_view s) {
    std::string out;
    bool pending = false;
    for (char c : s) {
        if (c == ' ') {
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

int32_t limit(std::string *fixed) {
    if (fixed->size() <= MAILCRIB_USER_MAX) return MAILCRIB_OK;
    fixed->clear();
    return MAILCRIB_ERR_TOOLONG;
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing past
// U+10FFFF.
bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        const size_t n = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
        if (n == 0 || s.size() - i <= n) return false;
        uint32_t cp = c & (0x3F >> n);
        for (size_t k = 1; k <= n; ++k) {
            const uint8_t t = static_cast<uint8_t>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// The three levels: first character, second (the first again for a
// one-character name), last; "a" each for an empty name.
template <class Level>
void levels_of(std::string_view fixed, char levels[3], Level level) {
    if (fixed.empty()) {
        levels[0] = levels[1] = levels[2] = 'a';
        return;
    }
    levels[0] = level(static_cast<uint8_t>(fixed.front()));
    levels[1] = level(static_cast<uint8_t>(fixed[fixed.size() > 1 ? 1 : 0]));
    levels[2] = level(static_cast<uint8_t>(fixed.back()));
}

void put_hex(std::string *out, uint8_t c) {
    *out += kHex[c >> 4];
    *out += kHex[c & 15];
}

// ---- style 1 ----

int32_t fixup_1(const ByteTable &lower, std::string_view user, std::string *fixed) {
    std::string folded;
    for (char ch : user) {
        const uint8_t c = lower[static_cast<uint8_t>(ch)];
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fixed->clear(), MAILCRIB_ERR_BADUSERNAME;
        folded += static_cast<char>(c);
    }
    *fixed = collapse_blanks(folded);
    return limit(fixed);
}

void to_file_1(std::string_view fixed, char levels[3], std::string *encoded) {
    levels_of(fixed, levels, [](uint8_t c) { return base_xlate[c % 36]; });
    encoded->clear();
    for (char c : fixed) put_hex(encoded, static_cast<uint8_t>(c));
}

int32_t from_file_1(const ByteTable &, std::string_view name, int32_t capacity, std::string *user) {
    user->clear();
    if (name.size() % 2 != 0) return MAILCRIB_ERR_BADFILESPEC;
    for (size_t i = 0; i < name.size(); i += 2) {
        const int hi = xlate_from_hex[static_cast<uint8_t>(name[i])];
        const int lo = xlate_from_hex[static_cast<uint8_t>(name[i + 1])];
        if (hi < 0 || lo < 0) return user->clear(), MAILCRIB_ERR_BADFILESPEC;
        *user += static_cast<char>(hi * 16 + lo);
    }
    if (static_cast<int64_t>(user->size()) >= capacity) return user->clear(), MAILCRIB_ERR_TOOLONG;
    return MAILCRIB_OK;
}

// ---- style 2 ----

int32_t fixup_2(const ByteTable &lower, std::string_view user, std::string *fixed) {
    fixed->clear();
    for (char ch : user) {
        const uint8_t c = lower[static_cast<uint8_t>(ch)];
        if (!check_user_to_file_2[c]) return fixed->clear(), MAILCRIB_ERR_BADUSERNAME;
        *fixed += static_cast<char>(c);
    }
    return limit(fixed);
}

char dollar_for_dot(char c) { return c == '.' ? '$' : c; }

void to_file_2(std::string_view fixed, char levels[3], std::string *encoded) {
    levels_of(fixed, levels, [](uint8_t c) { return dollar_for_dot(static_cast<char>(c)); });
    encoded->clear();
    for (char c : fixed) *encoded += dollar_for_dot(c);
}

int32_t from_file_2(const ByteTable &lower, std::string_view name, int32_t capacity, std::string *user) {
    user->clear();
    for (char ch : name) {
        const uint8_t c = lower[static_cast<uint8_t>(ch)];
        if (c == '$') {
            *user += '.';
        } else if (is_lower_or_digit(c) || c == '_' || c == '-') {
            *user += static_cast<char>(c);
        } else {
            return user->clear(), MAILCRIB_ERR_BADFILESPEC;
        }
    }
    if (static_cast<int64_t>(name.size()) >= capacity) return user->clear(), MAILCRIB_ERR_TOOLONG;
    return MAILCRIB_OK;
}

// ---- style 3 ----

bool is_postmaster(std::string_view s) {
    constexpr std::string_view kPostmaster = "postmaster";
    if (s.size() < kPostmaster.size() || (s.size() > kPostmaster.size() && s[kPostmaster.size()] != '@'))
        return false;
    for (size_t i = 0; i < kPostmaster.size(); ++i)
        if (ascii_lower(static_cast<uint8_t>(s[i])) != kPostmaster[i]) return false;
    return true;
}

int32_t fixup_3(const ByteTable &, std::string_view user, std::string *fixed) {
    fixed->clear();
    if (!valid_utf8(user)) return MAILCRIB_ERR_BADUSERNAME;
    for (char ch : user) {
        const uint8_t c = static_cast<uint8_t>(ch);
        if (c < 0x20 || c == 0x7F || c == '/') return MAILCRIB_ERR_BADUSERNAME;
    }
    *fixed = collapse_blanks(user);
    if (is_postmaster(*fixed))
        for (char &c : *fixed) c = static_cast<char>(ascii_lower(static_cast<uint8_t>(c)));
    return limit(fixed);
}

void to_file_3(std::string_view fixed, char levels[3], std::string *encoded) {
    levels_of(fixed, levels, [](uint8_t c) {
        const uint8_t l = ascii_lower(c);
        return is_lower_or_digit(l) || l == '-' || l == '_' ? static_cast<char>(l) : '$';
    });
    encoded->clear();
    for (char ch : fixed) {
        const uint8_t c = static_cast<uint8_t>(ch);
        if (is_lower_or_digit(c)) {
            *encoded += ch;
        } else if (is_upper(c)) {
            *encoded += '_';
            *encoded += ch;
            *encoded += '_';
        } else {
            *encoded += '_';
            put_hex(encoded, c);
        }
    }
}

int32_t from_file_3(const ByteTable &, std::string_view name, int32_t capacity, std::string *user) {
    user->clear();
    for (size_t i = 0; i < name.size() && static_cast<int64_t>(user->size()) < capacity - 1;) {
        const uint8_t c = static_cast<uint8_t>(name[i]);
        if (c != '_') {
            *user += static_cast<char>(ascii_lower(c));
            ++i;
            continue;
        }
        if (i + 2 < name.size()) {
            const uint8_t a = static_cast<uint8_t>(name[i + 1]), b = static_cast<uint8_t>(name[i + 2]);
            if (b == '_' && ascii_lower(a) >= 'a' && ascii_lower(a) <= 'z') {
                *user += static_cast<char>(ascii_lower(a) - 32);
                i += 3;
                continue;
            }
            if (xlate_from_hex[a] >= 0 && xlate_from_hex[b] >= 0) {
                *user += static_cast<char>(xlate_from_hex[a] * 16 + xlate_from_hex[b]);
                i += 3;
                continue;
            }
        }
        return user->clear(), MAILCRIB_ERR_BADFILESPEC;
    }
    return MAILCRIB_OK;
}

constexpr NamingStyle kStyles[] = {
    {fixup_1, to_file_1, from_file_1},
    {fixup_2, to_file_2, from_file_2},
    {fixup_3, to_file_3, from_file_3},
};

}  // namespace

const NamingStyle *naming_style(int32_t style) { return style >= 1 && style <= 3 ? &kStyles[style - 1] : nullptr; }

}  // namespace vorl::mailcrib
