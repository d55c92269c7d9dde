// x400_personal_name.cc - personal names (given.initials.surname) read
// into surname, given-name and initials attributes and written back.
//
// Interface (vorl/x400/address.h): x400_pn_decode, x400_pn_encode.
// Diagnostics: none; false or -1 for a name that is not valid.
//
// The written name feeds RFC 822 addresses, so it is refused whole when
// it does not fit or when an attribute decodes to CR, LF or NUL.
#include <string_view>

#include "vorl/x400/address.h"
#include "x400_nodes.h"

using namespace vorl::x400;

namespace {

constexpr int32_t kOneLetterGiven = 1;
constexpr int32_t kDigitInitials = 2;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct PieceKeys {
    int32_t stem, key;
    const char *name;
};

ORattrvalue *add_piece(NewNodes &out, int32_t precedence, const PieceKeys &k) {
    return out.add(precedence, k.stem + k.key, k.key == 0 ? std::string_view(k.name) : std::string_view());
}

// The attributes the name's pieces give, in order.
bool split_name(std::string_view t, int32_t precedence, const PieceKeys keys[3], int32_t mode, NewNodes &out) {
    const PieceKeys &ks = keys[0], &kg = keys[1], &ki = keys[2];
    const size_t first = t.find('.');
    if (t.empty() || first == 0 || t.back() == '.') return false;
    ORattrvalue *initials = nullptr;
    auto add_initial = [&](char c) {
        if (initials == nullptr && (initials = add_piece(out, precedence, ki)) == nullptr) return false;
        append(&initials->attrval, c);
        return true;
    };
    size_t taken = 0;  // where the text not yet taken begins
    if (first != std::string_view::npos) {
        if (first == 1 && (mode & kOneLetterGiven) == 0) {
            if (!add_initial(t[0])) return false;
        } else {
            ORattrvalue *g = add_piece(out, precedence, kg);
            if (g == nullptr) return false;
            assign(&g->attrval, t.substr(0, first));
            if (!ps_treat(&g->attrval, 1)) return false;
        }
        taken = first + 1;
        // Later one-letter pieces are initials until a longer piece stays
        // in the text; from then on the rest is the surname.
        for (size_t dot = t.find('.', taken); dot != std::string_view::npos; dot = t.find('.', dot + 1)) {
            const size_t begin = t.rfind('.', dot - 1) + 1;
            if (dot == begin) return false;
            if (dot - begin == 1 && begin == taken) {
                if (!add_initial(t[begin])) return false;
                taken = dot + 1;
            }
        }
    }
    if (initials != nullptr && !ps_treat(&initials->attrval, 1)) return false;
    ORattrvalue *s = add_piece(out, precedence, ks);
    if (s == nullptr) return false;
    assign(&s->attrval, t.substr(taken));
    return ps_treat(&s->attrval, 1);
}

// The decoded text of a value that must be a PrintableString and hold no
// CR, LF or NUL once decoded.
bool decoded_value(const ORattrvalue *n, vstring *out) {
    if (!x400_is_printablestring(&n->attrval) || !x400_printablestring_to_ascii(out, &n->attrval)) return false;
    return view(*out).find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool clean(const vstring &v) { return view(v).find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

enum Class { kS, kG, kI, kFFN, kTN, kClasses };

}  // namespace

extern "C" {

boolean x400_pn_decode(const vstring *pn, ORattrvalue **avpl, int32_t precedence, int32_t key_s, int32_t key_g,
                       int32_t key_i, int32_t keystem, int32_t mode) {
    const int32_t stem = keystem / 1000 * 1000;
    const PieceKeys keys[3] = {{stem, key_s, "S"}, {stem, key_g, "G"}, {stem, key_i, "I"}};
    NewNodes part;
    if (!split_name(view(*pn), precedence, keys, mode, part)) return false;
    part.commit(avpl);
    return true;
}

int x400_pn_encode(ORattrvalue **avpl, vstring *pn, vstring *ffns, vstring *tns, int32_t mode) {
    static constexpr std::string_view kNames[kClasses] = {"S", "G", "I", "FFN", "TN"};
    const ORattrvalue *found[kClasses] = {};
    bool others = false;
    for (const ORattrvalue *n = *avpl; n != nullptr; n = n->link) {
        const std::string_view name = view(n->attrnam);
        if (fold_equal(name, "GQ")) return -1;
        int c = 0;
        while (c < kClasses && !fold_equal(name, kNames[c])) ++c;
        if (c == kClasses) {
            others = true;
        } else {
            if (found[c] != nullptr) return -1;
            found[c] = n;
        }
    }
    vstring name, given, initials, surname;
    assign(&name, {});
    if (found[kG] != nullptr) {
        if (!decoded_value(found[kG], &given) || given.length == 0 ||
            (given.length < 2 && (mode & kOneLetterGiven) == 0) || view(given).find('.') != std::string_view::npos)
            return -1;
        append(&name, view(given)), append(&name, '.');
    }
    if (found[kI] != nullptr) {
        if (!decoded_value(found[kI], &initials)) return -1;
        if (initials.length > 0 && (mode & kOneLetterGiven) != 0 && found[kG] == nullptr) return -1;
        for (char c : view(initials)) {
            if (!is_letter(c) && !((mode & kDigitInitials) != 0 && is_digit(c))) return -1;
            append(&name, c), append(&name, '.');
        }
    }
    if (found[kS] == nullptr || !decoded_value(found[kS], &surname) || surname.length == 0) return -1;
    const size_t dot = view(surname).find('.');
    if (dot != std::string_view::npos && dot + 1 < static_cast<size_t>(surname.length) &&
        (dot < 2 || (found[kG] == nullptr && found[kI] == nullptr)))
        return -1;
    // The whole name must fit; a cut name would be another person's.
    if (name.length + surname.length > VSTRING_CAPACITY) return -1;
    append(&name, view(surname));
    for (int c : {kFFN, kTN})
        if (found[c] != nullptr && !clean(found[c]->attrval)) return -1;
    *pn = name;
    assign(ffns, found[kFFN] != nullptr ? view(found[kFFN]->attrval) : std::string_view());
    assign(tns, found[kTN] != nullptr ? view(found[kTN]->attrval) : std::string_view());
    if (others) return 0;
    return found[kFFN] != nullptr || found[kTN] != nullptr ? 2 : 1;
}

}  // extern "C"
