// locale_strings.cc - the register of translatable message texts.
//
// Each text of a source module has one entry in the keyed directory
// database.  Key: the MD4 digest of the text in upper-case hexadecimal
// (32 characters), "|", and the stem of the source name (the last path
// component without its last extension: "src/x/module.cc" gives "module",
// "module" and "dir.d/module" give "module").  Value: the number in
// decimal, "|", the text, "|", the comment, cut at 252 characters.
//
// Interface: locale_register_string (vorl/util/locale_strings.h).
//
// A number is drawn from "VORL_TABLE:locale.seq" only for a text that the
// register positively lacks (the entry is not there, or the database does
// not exist yet); when the register cannot be read the call fails with -1
// rather than hand out a number that the next call could not find again.
// Diagnostics: none of its own; the database and sequence-number layers
// write theirs.

#include "vorl/util/locale_strings.h"

#include <string>
#include <string_view>

#include "util/vstring_impl.h"
#include "vorl/md.h"
#include "vorl/os/names.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/scan.h"

namespace {

constexpr char kSequenceFile[] = "VORL_TABLE:locale.seq";
constexpr char kSeparator = '|';

std::string_view text_of(const vstring *s) {
    if (s == nullptr) return {};
    return {s->body, static_cast<size_t>(vorl::text_length(*s))};
}

std::string md4_hex(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    MD4_CTX ctx;
    unsigned char digest[16];
    MD4Init(&ctx);
    MD4Update(&ctx, reinterpret_cast<const unsigned char *>(text.data()), static_cast<unsigned int>(text.size()));
    MD4Final(digest, &ctx);
    std::string hex;
    for (unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

// The last path component of the source name without its last extension.
std::string_view source_stem(std::string_view source) {
    size_t slash = source.find_last_of('/');
    if (slash != std::string_view::npos) source.remove_prefix(slash + 1);
    size_t dot = source.find_last_of('.');
    if (dot != std::string_view::npos) source = source.substr(0, dot);
    return source;
}

vstring make_vstring(std::string_view text) {
    vstring s;
    initstring(&s, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
    return s;
}

// The number at the start of a stored value, ended by "|"; -1 without one.
int32_t stored_number(const vstring &value) {
    charset bar{};
    bar.count = 8;
    bar.bits[static_cast<unsigned char>(kSeparator) / 32] |= 1u << (static_cast<unsigned char>(kSeparator) % 32);
    int32_t position = 1 | GETNUM_NO_SIGN;
    int32_t number = -1;
    if (!getnum(&value, &position, &number, &bar)) return -1;
    // getnum also accepts a value that simply ends after the digits.
    int32_t after = position & 0xff;
    if (after < 2 || after - 1 > vorl::text_length(value) || value.body[after - 2] != kSeparator) return -1;
    return number;
}

}  // namespace

int32_t locale_register_string(const vstring *lstring, const vstring *lcomment, const vstring *lsource) {
    std::string_view text = text_of(lstring);
    std::string key_text = md4_hex(text);
    key_text += kSeparator;
    key_text += source_stem(text_of(lsource));
    vstring key = make_vstring(key_text);
    vstring value;
    initstrings(&value, "");
    os_status_bits bits = 0;
    os_search_context context;
    int found = os_search_database(directory_database, &key, &value, &bits, search_first, context);
    if (found == 1) return stored_number(value);
    // Only a missing entry or a missing database is a new text.
    bool missing = found == 0 || (found == -1 && os_db_list[directory_database].status == notexist);
    if (!missing) return -1;

    vstring sequence_name = make_vstring(kSequenceFile);
    int32_t number = os_get_sequence_number(&sequence_name, 1, FALSE);
    if (number < 0) return -1;
    std::string entry = std::to_string(number);
    entry += kSeparator;
    entry += text;
    entry += kSeparator;
    entry += text_of(lcomment);
    vstring entry_value = make_vstring(entry);
    key = make_vstring(key_text);
    if (os_make_database_entry(directory_database, &key, &entry_value, TRUE, 0, FALSE, 0) != 1) return -1;
    return number;
}
