// mime_tables.cc - the keyword tables of transfer encodings and conversion
// modes, and the set of characters that force quotes in MIME values.
//
// text_content_encoding and text_content_mode hold the written name of
// each number.  search_content_encoding and search_content_mode are the
// names accepted when reading, sorted for the binary keyword search (names
// folded to lower case, a prefix first; checked at compile time below),
// each with its shortest accepted abbreviation; entries that share an
// abbreviation share their meaning.  value_content_encoding and
// value_content_mode give the meaning of each search entry (numbered from
// 1; entry 0 answers a name that is not found).  A value_content_mode entry
// holds the mode in its low byte and the record-separator kind in the
// second.

#include <string_view>

#include "vorl/util/keyword.h"
#include "vorl/util/mime_values.h"

using vorl::keyword_entry;

namespace {

constexpr int32_t mode_value(int32_t mode, int32_t separator) { return mode | separator << 8; }

constexpr unsigned char fold(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// True when the names of the table ascend strictly in the order of the
// binary keyword search.
template <size_t N>
constexpr bool sorted_for_search(const shortvstring (&table)[N]) {
    for (size_t i = 1; i < N; ++i) {
        const std::string_view a(table[i - 1].body, table[i - 1].length & 255);
        const std::string_view b(table[i].body, table[i].length & 255);
        size_t k = 0;
        while (k < a.size() && k < b.size() && fold(a[k]) == fold(b[k])) ++k;
        const bool less = k < a.size() && k < b.size() ? fold(a[k]) < fold(b[k]) : a.size() < b.size();
        if (!less) return false;
    }
    return true;
}

// The characters that force a word, name or value into quotes.
constexpr std::string_view quote_set = "\t @()<>,;:\\\"/[]?=";
constexpr unsigned char quoted(int c) { return quote_set.find(static_cast<char>(c)) != quote_set.npos; }
#define QUOTE_ROW(b)                                                                              \
    quoted(b), quoted(b + 1), quoted(b + 2), quoted(b + 3), quoted(b + 4), quoted(b + 5),          \
        quoted(b + 6), quoted(b + 7), quoted(b + 8), quoted(b + 9), quoted(b + 10), quoted(b + 11), \
        quoted(b + 12), quoted(b + 13), quoted(b + 14), quoted(b + 15)

}  // namespace

constexpr unsigned char please_quote_me[256] = {
    QUOTE_ROW(0),   QUOTE_ROW(16),  QUOTE_ROW(32),  QUOTE_ROW(48),  QUOTE_ROW(64),  QUOTE_ROW(80),
    QUOTE_ROW(96),  QUOTE_ROW(112), QUOTE_ROW(128), QUOTE_ROW(144), QUOTE_ROW(160), QUOTE_ROW(176),
    QUOTE_ROW(192), QUOTE_ROW(208), QUOTE_ROW(224), QUOTE_ROW(240),
};
#undef QUOTE_ROW

constexpr shortvstring text_content_encoding[CONTENT_ENCODING_COUNT] = {
    keyword_entry("NONE", 0),
    keyword_entry("8BIT", 0),
    keyword_entry("7BIT", 0),
    keyword_entry("QUOTED-PRINTABLE", 0),
    keyword_entry("BINARY-8BIT", 0),
    keyword_entry("X-BASE32", 0),
    keyword_entry("X-OLD-BASE64", 0),
    keyword_entry("BASE64", 0),
    keyword_entry("COMPRESSED-BASE64", 0),
    keyword_entry("DEFLATE-BASE64", 0),
    keyword_entry("X-HEXADECIMAL", 0),
    keyword_entry("X-UUENCODE", 0),
    keyword_entry("X-COMPRESSED-UUENCODE", 0),
    keyword_entry("X-DEFLATE-UUENCODE", 0),
    keyword_entry("X-PATHWORKS", 0),
    keyword_entry("X-BINHEX", 0),
    keyword_entry("X-BTOA", 0),
    keyword_entry("X-BASE85", 0),
    keyword_entry("X-C-DATA", 0),
    keyword_entry("COMPRESSED-BINARY", 0),
    keyword_entry("DEFLATE-BINARY", 0),
    keyword_entry("BINARY", 0),
};

constexpr shortvstring search_content_encoding[SEARCH_CONTENT_ENCODING_COUNT] = {
    keyword_entry("7BIT", 1),
    keyword_entry("8BIT", 1),
    keyword_entry("ATOB", 1),
    keyword_entry("BASE32", 5),
    keyword_entry("BASE64", 5),
    keyword_entry("BASE85", 5),
    keyword_entry("BINARY", 0),
    keyword_entry("BINARY-8BIT", 0),
    keyword_entry("BINHEX", 4),
    keyword_entry("BTOA", 4),
    keyword_entry("COMPRESSED-BASE64", 14),
    keyword_entry("COMPRESSED-BINARY", 14),
    keyword_entry("COMPRESSED-UUCODE", 12),
    keyword_entry("COMPRESSED-UUDECODE", 12),
    keyword_entry("COMPRESSED-UUENCODE", 12),
    keyword_entry("DEFLATE-BASE64", 10),
    keyword_entry("DEFLATE-BINARY", 10),
    keyword_entry("DEFLATE-UUCODE", 9),
    keyword_entry("DEFLATE-UUDECODE", 9),
    keyword_entry("DEFLATE-UUENCODE", 9),
    keyword_entry("HEXADECIMAL", 1),
    keyword_entry("NONE", 1),
    keyword_entry("OLD-BASE64", 1),
    keyword_entry("PATHWORKS", 1),
    keyword_entry("QUOTED-PRINTABLE", 1),
    keyword_entry("UUCODE", 1),
    keyword_entry("UUDECODE", 1),
    keyword_entry("UUENCODE", 1),
    keyword_entry("X-ATOB", 3),
    keyword_entry("X-BASE32", 7),
    keyword_entry("X-BASE85", 7),
    keyword_entry("X-BINHEX", 4),
    keyword_entry("X-BTOA", 4),
    keyword_entry("X-C-DATA", 4),
    keyword_entry("X-COMPRESSED-UUCODE", 14),
    keyword_entry("X-COMPRESSED-UUDECODE", 14),
    keyword_entry("X-COMPRESSED-UUENCODE", 14),
    keyword_entry("X-DEFLATE-UUCODE", 11),
    keyword_entry("X-DEFLATE-UUDECODE", 11),
    keyword_entry("X-DEFLATE-UUENCODE", 11),
    keyword_entry("X-HEXADECIMAL", 3),
    keyword_entry("X-OLD-BASE64", 3),
    keyword_entry("X-PATHWORKS", 3),
    keyword_entry("X-UUCODE", 2),
    keyword_entry("X-UUDECODE", 2),
    keyword_entry("X-UUENCODE", 2),
};
static_assert(sorted_for_search(search_content_encoding));

constexpr content_encodings value_content_encoding[SEARCH_CONTENT_ENCODING_COUNT + 1] = {
    content_encoding_unknown,
    content_encoding_7bit,                 // 7BIT
    content_encoding_8bit,                 // 8BIT
    content_encoding_btoa,                 // ATOB
    content_encoding_base32,               // BASE32
    content_encoding_base64,               // BASE64
    content_encoding_base85,               // BASE85
    content_encoding_binary,               // BINARY
    content_encoding_binary_8bit,          // BINARY-8BIT
    content_encoding_binhex,               // BINHEX
    content_encoding_btoa,                 // BTOA
    content_encoding_compressed_base64,    // COMPRESSED-BASE64
    content_encoding_compressed_binary,    // COMPRESSED-BINARY
    content_encoding_compressed_uuencode,  // COMPRESSED-UUCODE
    content_encoding_compressed_uuencode,  // COMPRESSED-UUDECODE
    content_encoding_compressed_uuencode,  // COMPRESSED-UUENCODE
    content_encoding_deflate_base64,       // DEFLATE-BASE64
    content_encoding_deflate_binary,       // DEFLATE-BINARY
    content_encoding_deflate_uuencode,     // DEFLATE-UUCODE
    content_encoding_deflate_uuencode,     // DEFLATE-UUDECODE
    content_encoding_deflate_uuencode,     // DEFLATE-UUENCODE
    content_encoding_hexadecimal,          // HEXADECIMAL
    content_encoding_none,                 // NONE
    content_encoding_old_base64,           // OLD-BASE64
    content_encoding_pathworks,            // PATHWORKS
    content_encoding_quoted_printable,     // QUOTED-PRINTABLE
    content_encoding_uuencode,             // UUCODE
    content_encoding_uuencode,             // UUDECODE
    content_encoding_uuencode,             // UUENCODE
    content_encoding_btoa,                 // X-ATOB
    content_encoding_base32,               // X-BASE32
    content_encoding_base85,               // X-BASE85
    content_encoding_binhex,               // X-BINHEX
    content_encoding_btoa,                 // X-BTOA
    content_encoding_c_data,               // X-C-DATA
    content_encoding_compressed_uuencode,  // X-COMPRESSED-UUCODE
    content_encoding_compressed_uuencode,  // X-COMPRESSED-UUDECODE
    content_encoding_compressed_uuencode,  // X-COMPRESSED-UUENCODE
    content_encoding_deflate_uuencode,     // X-DEFLATE-UUCODE
    content_encoding_deflate_uuencode,     // X-DEFLATE-UUDECODE
    content_encoding_deflate_uuencode,     // X-DEFLATE-UUENCODE
    content_encoding_hexadecimal,          // X-HEXADECIMAL
    content_encoding_old_base64,           // X-OLD-BASE64
    content_encoding_pathworks,            // X-PATHWORKS
    content_encoding_uuencode,             // X-UUCODE
    content_encoding_uuencode,             // X-UUDECODE
    content_encoding_uuencode,             // X-UUENCODE
};

constexpr shortvstring text_content_mode[CONTENT_MODE_COUNT] = {
    keyword_entry("TEXT", 0),
    keyword_entry("POSTSCRIPT", 0),
    keyword_entry("ENRICHED", 0),
    keyword_entry("HTML", 0),
    keyword_entry("RECORD", 0),
    keyword_entry("RECORD-ATTRIBUTE", 0),
    keyword_entry("BLOCK", 0),
    keyword_entry("APPLESINGLE", 0),
    keyword_entry("APPLEDOUBLE", 0),
    keyword_entry("BINHEX", 0),
    keyword_entry("MACBINARY", 0),
    keyword_entry("PATHWORKS", 0),
    keyword_entry("FLOWED", 0),
    keyword_entry("VIRUSSCAN", 0),
};

// VIRUSSCAN is written but has no reading entry.
constexpr shortvstring search_content_mode[SEARCH_CONTENT_MODE_COUNT] = {
    keyword_entry("APPLEDOUBLE", 6),
    keyword_entry("APPLESINGLE", 6),
    keyword_entry("BINHEX", 2),
    keyword_entry("BLOCK", 2),
    keyword_entry("CRATTRIBUTE", 3),
    keyword_entry("CRLFATTRIBUTE", 3),
    keyword_entry("DOUBLEAPPLE", 1),
    keyword_entry("ENRICHED", 1),
    keyword_entry("FLOWED", 1),
    keyword_entry("HTML", 1),
    keyword_entry("LFATTRIBUTE", 1),
    keyword_entry("MACBINARY", 1),
    keyword_entry("PATHWORKS", 2),
    keyword_entry("POSTSCRIPT", 2),
    keyword_entry("RECORD", 1),
    keyword_entry("RECORD-ATTRIBUTE", 7),
    keyword_entry("SINGLEAPPLE", 1),
    keyword_entry("TEXT", 1),
    keyword_entry("UNKNOWN", 1),
};
static_assert(sorted_for_search(search_content_mode));

constexpr int32_t value_content_mode[SEARCH_CONTENT_MODE_COUNT + 1] = {
    -1,
    mode_value(content_mode_appledouble, CONTENT_MODE_SEPARATOR_TEXT),       // APPLEDOUBLE
    mode_value(content_mode_applesingle, CONTENT_MODE_SEPARATOR_TEXT),       // APPLESINGLE
    mode_value(content_mode_binhex, CONTENT_MODE_SEPARATOR_TEXT),            // BINHEX
    mode_value(content_mode_block, CONTENT_MODE_SEPARATOR_TEXT),             // BLOCK
    mode_value(content_mode_record_attribute, CONTENT_MODE_SEPARATOR_CR),    // CRATTRIBUTE
    mode_value(content_mode_record_attribute, CONTENT_MODE_SEPARATOR_CRLF),  // CRLFATTRIBUTE
    mode_value(content_mode_appledouble, CONTENT_MODE_SEPARATOR_TEXT),       // DOUBLEAPPLE
    mode_value(content_mode_enriched, CONTENT_MODE_SEPARATOR_TEXT),          // ENRICHED
    mode_value(content_mode_flowed, CONTENT_MODE_SEPARATOR_TEXT),            // FLOWED
    mode_value(content_mode_html, CONTENT_MODE_SEPARATOR_TEXT),              // HTML
    mode_value(content_mode_record_attribute, CONTENT_MODE_SEPARATOR_LF),    // LFATTRIBUTE
    mode_value(content_mode_macbinary, CONTENT_MODE_SEPARATOR_TEXT),         // MACBINARY
    mode_value(content_mode_pathworks, CONTENT_MODE_SEPARATOR_TEXT),         // PATHWORKS
    mode_value(content_mode_postscript, CONTENT_MODE_SEPARATOR_TEXT),        // POSTSCRIPT
    mode_value(content_mode_record, CONTENT_MODE_SEPARATOR_TEXT),            // RECORD
    mode_value(content_mode_record_attribute, CONTENT_MODE_SEPARATOR_TEXT),  // RECORD-ATTRIBUTE
    mode_value(content_mode_applesingle, CONTENT_MODE_SEPARATOR_TEXT),       // SINGLEAPPLE
    mode_value(content_mode_text, CONTENT_MODE_SEPARATOR_TEXT),              // TEXT
    -1,                                                                      // UNKNOWN
};
