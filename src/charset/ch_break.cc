// ch_break.cc - whether text in a charset may be broken after a prefix
// without cutting a character, a shift sequence or a diacritic from the
// letter it modifies.
//
// Interface (lookup.h): ch_break_ok.
//
// The rule follows the charset's kind (special):
//   0      single-byte: no break after a non-spacing diacritic, that is a
//          byte whose mnemonic is a double quote and one of the diacritic
//          marks;
//   1      Shift_JIS: the text ends between characters (a lead byte
//          0x81-0x9F or 0xE0-0xFC takes the next byte with it, every
//          other byte, half-width katakana 0xA1-0xDF too, stands alone);
//   3      8-bit double-byte: an even run of high-bit bytes at the end;
//   2      7-bit JIS: the text ends outside Kanji;
//   4      7-bit Korean: the text ends outside Hangul;
//   9, 10  ISO 2022: the text ends in the initial state (nothing
//          designated, nothing pending, G0 in GL and G1 in GR);
// any other kind, an empty text, no database or an unknown charset index
// allows the break.  No diagnostics.
#include <string_view>

#include "charset/ch_internal.h"
#include "vorl/charset/lookup.h"

namespace vorl::charset {
namespace {

constexpr unsigned char kEsc = 27, kSo = 14, kSi = 15, kSs2Single = 25;

using bytes = std::basic_string_view<unsigned char>;

// The mnemonic at list position pos of a charset; empty beyond its list.
std::string_view mnemonic_at(const ch_master_record *m, const ch_charset_def &def, int pos) {
    if (pos >= def.count) return {};
    int32_t index = def.offset;
    for (int i = 0; i < pos && index != 0; ++i) index = ch_next_string(m, index);
    return ch_string(m, index);
}

bool single_byte_ok(const ch_master_record *m, const ch_charset_def &def, bytes text) {
    static constexpr std::string_view diacritics = "pdi/=_;,<\"0:.(-?>'!13";
    const std::string_view mn = mnemonic_at(m, def, text.back());
    if (mn.size() < 2 || mn[0] != '"') return true;
    return diacritics.find(mn[1]) == std::string_view::npos;
}

bool double_byte_ok(bytes text) {
    size_t high = 0;
    for (size_t i = text.size(); i > 0 && (text[i - 1] & 0x80) != 0; --i) ++high;
    return high % 2 == 0;
}

// Shift_JIS has trail bytes in the lead and ASCII ranges, so the text is
// walked from its start.
bool shift_jis_ok(bytes text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = text[i];
        i += (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC) ? 2 : 1;
    }
    return i == text.size();
}

bool jis_ok(bytes text) {
    enum { text_state, esc, esc_dollar, kanji1, kanji2, kanji_esc, kanji_esc_paren } s = text_state;
    for (unsigned char c : text) {
        switch (s) {
            case text_state: s = c == kEsc ? esc : text_state; break;
            case esc: s = c == '$' ? esc_dollar : c == kEsc ? esc : text_state; break;
            case esc_dollar: s = c == 'B' || c == '@' ? kanji1 : text_state; break;
            case kanji1: s = c == kEsc ? kanji_esc : kanji2; break;
            case kanji2: s = kanji1; break;
            case kanji_esc: s = c == '(' ? kanji_esc_paren : kanji1; break;
            case kanji_esc_paren: s = c == 'B' || c == 'H' || c == 'J' ? text_state : kanji1; break;
        }
    }
    return s == text_state;
}

bool korean_ok(bytes text) {
    enum { text_state, esc, esc_dollar, esc_dollar_paren, hangul1, hangul2 } s = text_state;
    for (unsigned char c : text) {
        if (s == hangul1) {
            s = c == kSi ? text_state : hangul2;
        } else if (s == hangul2) {
            s = hangul1;
        } else if (c == kSo) {
            s = hangul1;
        } else if (c == kEsc) {
            s = esc;
        } else if (s == esc && c == '$') {
            s = esc_dollar;
        } else if (s == esc_dollar && c == ')') {
            s = esc_dollar_paren;
        } else {
            s = text_state;
        }
    }
    return s == text_state;
}

// ISO 2022: escape sequences (ESC, intermediates 0x20-0x2F, a final byte),
// locking and single shifts.
bool iso2022_ok(bytes text) {
    static constexpr std::string_view designators = "$()*+-./";
    bool designated = false, in_escape = false, single_shift = false, designating = false;
    int gl = 0, gr = 1;
    bool intermediate = false;
    for (unsigned char c : text) {
        if (single_shift && c != 142 && c != 143) single_shift = false;
        if (in_escape) {
            if (c >= 0x20 && c <= 0x2F) {
                if (designators.find(char(c)) != std::string_view::npos) designating = true;
                intermediate = true;
                continue;
            }
            in_escape = false;
            if (c < 0x30 || c > 0x7E) continue;  // cancelled by a control byte
            if (designating) {
                designated = true;
            } else if (!intermediate) {
                switch (c) {
                    case 'N': case 'O': single_shift = true; break;
                    case 'n': gl = 2; break;
                    case 'o': gl = 3; break;
                    case '~': gr = 1; break;
                    case '}': gr = 2; break;
                    case '|': gr = 3; break;
                    default: break;
                }
            }
            continue;
        }
        if (c == kEsc) {
            in_escape = true;
            designating = false;
            intermediate = false;
        } else if (c == kSo) {
            gl = 1;
        } else if (c == kSi) {
            gl = 0;
        } else if (c == kSs2Single) {
            single_shift = true;
        }
    }
    return !designated && !in_escape && !single_shift && gl == 0 && gr == 1;
}

}  // namespace
}  // namespace vorl::charset

extern "C" boolean ch_break_ok(const char *teststring_body, int teststring_length, int nextch,
                               int charsetindex) {
    using namespace vorl::charset;
    (void)nextch;
    const ch_master_record *m = ch_master_table;
    if (teststring_body == nullptr || teststring_length <= 0 || charsetindex < 1) return TRUE;
    if (m == nullptr || m->charset_def == nullptr || charsetindex > m->charset_def_use) return TRUE;
    const ch_charset_def &def = m->charset_def[charsetindex - 1];
    const bytes text(reinterpret_cast<const unsigned char *>(teststring_body), size_t(teststring_length));
    bool ok = true;
    switch (def.special) {
        case 0: ok = single_byte_ok(m, def, text); break;
        case 1: ok = shift_jis_ok(text); break;
        case 3: ok = double_byte_ok(text); break;
        case 2: ok = jis_ok(text); break;
        case 4: ok = korean_ok(text); break;
        case 9:
        case 10: ok = iso2022_ok(text); break;
        default: break;
    }
    return ok ? TRUE : FALSE;
}
