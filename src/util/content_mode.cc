// content_mode.cc - conversion-mode values: the mode and its record
// separator, such as RECORD/\015\012 or CRLFATTRIBUTE.
//
// Interface: get_content_mode, put_content_mode (mime_values.h).  The
// keyword before the first "/" is looked up in search_content_mode; its
// value gives the mode and where the separator comes from (fixed CR, CR LF
// or LF, or the escaped text after the "/").  Escapes: \n \r \f \t in
// either case, a backslash and one to three octal digits (modulo 256), a
// backslash before anything else stands for that character, a backslash at
// the end for itself.  The writer escapes every byte but letters and digits,
// so what it writes reads back as the same mode and separator; a separator
// too long for the line is cut before the first byte whose escape does not
// fit whole.
// Diagnostics: none; an unknown mode gives -1 and an empty separator.

#include <algorithm>
#include <string_view>

#include "vorl/util/keyword.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace {

bool octal(char c) { return c >= '0' && c <= '7'; }

// The byte a backslash escape names; i stands on the character after the
// backslash and is left on the last character of the escape.
char unescape(std::string_view s, size_t &i) {
    switch (s[i]) {
    case 'n':
    case 'N':
        return '\n';
    case 'r':
    case 'R':
        return '\r';
    case 'f':
    case 'F':
        return '\f';
    case 't':
    case 'T':
        return '\t';
    }
    if (!octal(s[i])) return s[i];
    unsigned value = 0;
    for (size_t end = std::min(s.size(), i + 3); i < end && octal(s[i]); ++i) value = value * 8 + (s[i] - '0');
    --i;
    return static_cast<char>(value & 255);
}

void read_separator(std::string_view s, vstring *separator) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
            catchar(separator, unescape(s, i));
        } else {
            catchar(separator, s[i]);
        }
    }
}

void fixed_separator(int32_t kind, vstring *separator) {
    static constexpr std::string_view texts[] = {"", "\r", "\r\n", "\n"};
    if (kind > 0 && kind < 4) catnchar(separator, texts[kind].data(), static_cast<int32_t>(texts[kind].size()));
}

// Appends the written form of one separator byte; false, appending
// nothing, when it does not fit whole.
bool write_separator_byte(vstring *line, unsigned char c) {
    static constexpr std::string_view named = "\tt\nn\ff\rr";
    char text[4] = {static_cast<char>(c)};
    int32_t n = 1;
    if (const size_t at = named.find(static_cast<char>(c)); at != named.npos && at % 2 == 0) {
        text[0] = '\\';
        text[1] = named[at + 1];
        n = 2;
    } else if (!(ascii_ctype_table[c] & (ASCII_UPPER | ASCII_LOWER | ASCII_DIGIT))) {
        text[0] = '\\';
        text[1] = static_cast<char>('0' + (c >> 6));
        text[2] = static_cast<char>('0' + (c >> 3 & 7));
        text[3] = static_cast<char>('0' + (c & 7));
        n = 4;
    }
    if (line->length + n > VSTRING_CAPACITY) return false;
    catnchar(line, text, n);
    return true;
}

}  // namespace

content_modes get_content_mode(vstring *line, vstring *separator) {
    if (separator != nullptr) initstring(separator, "", 0);
    if (line == nullptr) return content_mode_unknown;
    const int32_t abbreviations = line->length >= 256 ? 256 : 0;
    line->length = line->length < 0 ? 0 : std::min(line->length & 255, VSTRING_CAPACITY);
    compress_comments(line, line);
    compress_blanks(line, line);
    const std::string_view text(line->body, static_cast<size_t>(line->length));
    const size_t slash = text.find('/');
    const size_t keyword_end = slash == text.npos ? text.size() : slash;
    std::replace(line->body, line->body + std::min(text.size(), keyword_end + 1), '_', '-');

    const int32_t entry = vstringsearch_new(line, static_cast<int32_t>(keyword_end) + abbreviations,
                                            search_content_mode, 1, SEARCH_CONTENT_MODE_COUNT, 0, false);
    const int32_t value = entry >= 0 && entry <= SEARCH_CONTENT_MODE_COUNT ? value_content_mode[entry] : -1;
    if (value < 0) return content_mode_unknown;
    if (separator != nullptr) {
        const int32_t kind = value >> 8 & 255;
        if (kind == CONTENT_MODE_SEPARATOR_TEXT && slash != text.npos)
            read_separator(text.substr(slash + 1), separator);
        else
            fixed_separator(kind, separator);
    }
    return static_cast<content_modes>(value & 255);
}

void put_content_mode(vstring *line, int32_t mode, const vstring *separator) {
    if (line == nullptr) return;
    initstring(line, "", 0);
    if (mode < 0 || mode >= CONTENT_MODE_COUNT) return;
    const shortvstring &k = text_content_mode[mode];
    catnchar(line, k.body, k.length & 255);
    const int32_t n = separator == nullptr ? 0 : std::clamp(separator->length, 0, VSTRING_CAPACITY);
    if (n == 0) return;
    catchar(line, '/');
    for (int32_t i = 0; i < n && write_separator_byte(line, static_cast<unsigned char>(separator->body[i])); ++i) {
    }
}
