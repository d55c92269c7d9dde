// ch_read_charnames.cc - the character names file, "charnames.txt": one
// character a line, "MNEMONIC HEXVALUE descriptive text".
//
// Interface (ch_internal.h): ch_read_charnames fills charnames (the string
// index of each Unicode value's mnemonic, its text the next string) and
// the load-time mnemonic table with each mnemonic's value.
//
// Diagnostics (201, with the line position of the character
// name/mnemonic file): missing mnemonic, mnemonic of 20 characters or
// more, missing, non-integer, out-of-range or repeated value, missing
// text, duplicate mnemonic, full mnemonic table; 170 when the file cannot
// be opened.
#include <cstring>

#include "charset/ch_read_common.h"

namespace vorl::charset {
namespace {

// The value of a hexadecimal word, read as the radix form 16%WORD; false
// when it is not a number.
bool hex_value(std::string_view word, int32_t *value) {
    if (word.size() + 3 > VSTRING_CAPACITY) return false;
    return ch_word_int("16%" + std::string(word), value);
}

// Adds the mnemonic with its value to the mnemonic table; the failure
// text, or empty.
const char *enter_mnemonic(std::string_view mnemonic, int32_t value) {
    vstring name = ch_vs(mnemonic);
    int32_t entry = 1;
    switch (sy_find(&name, ch_mnemonic_table, kMnemonicTableSize, sy_newsym, &entry, kMnemonicTableSize)) {
    case sy_success: ch_mnemonic_values[entry] = static_cast<uint16_t>(value); return "";
    case sy_duplicate: return "Duplicate mnemonics are not allowed";
    case sy_noroom: return "mnemonic table has overflowed";
    default: return "Internal error in mnemonic table";
    }
}

bool read_charname(ch_master_record *m, ch_table_file &file, std::string_view line) {
    const std::string_view mnemonic = ch_word(line, 1);
    if (mnemonic.empty()) return file.fail("charname entry missing mnemonic code");
    if (mnemonic.size() >= 20) return file.fail("mnemonic must be less than 20 characters long");
    const std::string_view number = ch_word(line, 2);
    if (number.empty()) return file.fail("charname entry missing numeric position");
    int32_t value = 0;
    if (!hex_value(number, &value)) return file.fail("charname numeric value must be an integer");
    // A negative value is as far outside the table as a large one.
    if (value < 0 || value >= CH_CHARNAMES_ENTRIES) return file.fail("charname numeric value outside valid range");
    if (m->charnames[value] != 0) return file.fail("charname numeric value previously specified");
    const std::string_view text = ch_rest(line, 3);
    if (text.empty()) return file.fail("charname entry missing descriptive text");
    if (const char *refused = enter_mnemonic(mnemonic, value); *refused != '\0') return file.fail(refused);
    const int32_t index = ch_new_vstring(mnemonic);
    if (index < 0 || ch_new_vstring(text) < 0) return file.fail_current();
    m->charnames[value] = index;
    return true;
}

}  // namespace

bool ch_read_charnames(ch_master_record *m) {
    std::memset(m->charnames, 0, sizeof(int32_t) * CH_CHARNAMES_ENTRIES);
    ch_table_file file("character name/mnemonic");
    if (file.open("VORL_TABLE:charnames.txt", "cannot open character names file") != 1) return false;
    std::string line;
    for (ch_line_kind kind; (kind = file.next(&line)) != ch_line_end;) {
        if (kind == ch_line_text && !line.empty() && !read_charname(m, file, line)) return false;
    }
    return true;
}

}  // namespace vorl::charset
