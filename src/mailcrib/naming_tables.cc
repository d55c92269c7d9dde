// naming_tables.cc - the translation tables of the store's naming module.
//
// The ten lower-case tables are the store's own, not a character-set
// library's: profile files already on disk are named through them, so
// they stay as they are (ISO 8859-2 folds C0-CF by 0x10, and tab and
// no-break space become blanks in every set).  Each is built at compile
// time from its list of upper-half ranges.
//
// Interface (naming_tables.h).  Diagnostics: none.
#include "mailcrib/naming_tables.h"

#include <initializer_list>

namespace vorl::mailcrib {
namespace {

// One run of upper-half bytes and where the first of them goes.
struct Fold {
    uint8_t first, last, to;
};

constexpr ByteTable fold_table(std::initializer_list<Fold> folds) {
    ByteTable t{};
    for (int b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(b);
    for (int b = 'A'; b <= 'Z'; ++b) t[b] = static_cast<uint8_t>(b + 32);
    t[0x09] = ' ';
    t[0xA0] = ' ';
    for (const Fold &f : folds)
        for (int b = f.first; b <= f.last; ++b) t[b] = static_cast<uint8_t>(f.to + (b - f.first));
    return t;
}

// A run folded by an offset.
constexpr Fold by(uint8_t first, uint8_t last, uint8_t offset) { return {first, last, uint8_t(first + offset)}; }
// One byte folded to another.
constexpr Fold to(uint8_t from, uint8_t into) { return {from, from, into}; }

constexpr ByteTable lower_case_dec_mcs = fold_table({by(0xC0, 0xCF, 0x20), by(0xD1, 0xDD, 0x20)});
constexpr ByteTable lower_case_iso_8859_1 = fold_table({by(0xC0, 0xD6, 0x20), by(0xD8, 0xDE, 0x20)});
constexpr ByteTable lower_case_iso_8859_2 =
    fold_table({to(0xA1, 0xB1), to(0xA3, 0xB3), by(0xA5, 0xA6, 0x10), by(0xA9, 0xAC, 0x10), by(0xAE, 0xAF, 0x10),
                by(0xC0, 0xCF, 0x10), by(0xD0, 0xD6, 0x20), by(0xD8, 0xDE, 0x20)});
constexpr ByteTable lower_case_iso_8859_3 =
    fold_table({to(0xA1, 0xB1), to(0xA6, 0xB6), by(0xA9, 0xAC, 0x10), to(0xAF, 0xBF), by(0xC0, 0xC2, 0x20),
                by(0xC4, 0xCF, 0x20), by(0xD1, 0xD6, 0x20), by(0xD8, 0xDE, 0x20)});
constexpr ByteTable lower_case_iso_8859_4 =
    fold_table({to(0xA1, 0xB1), to(0xA3, 0xB3), by(0xA5, 0xA6, 0x10), by(0xA9, 0xAC, 0x10), to(0xAE, 0xBE),
                to(0xBD, 0xBF), by(0xC0, 0xD6, 0x20), by(0xD8, 0xDE, 0x20)});
constexpr ByteTable lower_case_iso_8859_5 =
    fold_table({by(0xA1, 0xAC, 0x50), by(0xAE, 0xAF, 0x50), by(0xB0, 0xCF, 0x20)});
constexpr ByteTable lower_case_iso_8859_6 = fold_table({});
constexpr ByteTable lower_case_iso_8859_7 =
    fold_table({to(0xB6, 0xDC), by(0xB8, 0xBA, 0x25), to(0xBC, 0xFC), by(0xBE, 0xBF, 0x3F), by(0xC1, 0xD1, 0x20),
                by(0xD3, 0xDB, 0x20)});
constexpr ByteTable lower_case_iso_8859_8 = fold_table({});
constexpr ByteTable lower_case_iso_8859_9 =
    fold_table({by(0xC0, 0xC9, 0x20), to(0xCB, 0xEB), by(0xCD, 0xCE, 0x20), by(0xD0, 0xD6, 0x20),
                by(0xD8, 0xDE, 0x20)});

constexpr const ByteTable *kLowerCase[] = {
    &lower_case_dec_mcs,    &lower_case_iso_8859_1, &lower_case_iso_8859_2, &lower_case_iso_8859_3,
    &lower_case_iso_8859_4, &lower_case_iso_8859_5, &lower_case_iso_8859_6, &lower_case_iso_8859_7,
    &lower_case_iso_8859_8, &lower_case_iso_8859_9,
};

// Letters lower-cased and one byte swapped for another.
constexpr ByteTable letters_and(uint8_t from, uint8_t into) {
    ByteTable t{};
    for (int b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
    t[from] = into;
    return t;
}

constexpr std::array<bool, 256> style_2_characters() {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b)
        t[b] = b == '-' || b == '.' || b == '_' || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z');
    return t;
}

constexpr std::array<int8_t, 256> hex_values() {
    std::array<int8_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        t[b] = static_cast<int8_t>(b >= '0' && b <= '9'   ? b - '0'
                                   : b >= 'a' && b <= 'f' ? b - 'a' + 10
                                   : b >= 'A' && b <= 'F' ? b - 'A' + 10
                                                          : -1);
    return t;
}

}  // namespace

const char base_xlate[37] = "0123456789abcdefghijklmnopqrstuvwxyz";
const ByteTable domain_to_file_xlate = letters_and('.', '_');
const ByteTable file_to_domain_xlate = letters_and('_', '.');
const std::array<bool, 256> check_user_to_file_2 = style_2_characters();
const std::array<int8_t, 256> xlate_from_hex = hex_values();

const ByteTable *lower_case_table(int32_t charset) {
    return charset >= 0 && charset <= 9 ? kLowerCase[charset] : nullptr;
}

}  // namespace vorl::mailcrib
