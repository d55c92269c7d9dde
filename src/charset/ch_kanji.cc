// ch_kanji.cc - the Japanese byte converters of the conversion maps:
// ISO-2022-JP (7-bit JIS with escape sequences), Shift_JIS and EUC-JP.
//
// Interface (vorl/charset/map.h): ch_jis_to_kanji_dec (ISO-2022-JP to
// Shift_JIS), ch_kanji_dec_to_jis (Shift_JIS to ISO-2022-JP),
// ch_kanji_euc_to_dec (EUC-JP to Shift_JIS), ch_kanji_dec_to_euc
// (Shift_JIS to EUC-JP), and jis2sjis / sjis2jis, which turn one JIS X 0208
// row and cell into a Shift_JIS pair and back by the Shift_JIS arithmetic.
// The converters look at bytes only, never at the database.  Output starts
// at length 0 and a byte is appended only while the length is below the
// room, so output that does not fit is dropped.
//
// ISO-2022-JP: ESC $ B and ESC $ @ enter Kanji (JIS X 0208, two 7-bit
// bytes a character), ESC ( I half-width katakana (JIS X 0201, one 7-bit
// byte), ESC ( B, ESC ( H and ESC ( J return to Roman; the Shift_JIS side
// writes Kanji as a pair (lead 0x81-0x9F or 0xE0-0xEF, trail 0x40-0xFC)
// and half-width katakana as single bytes 0xA1-0xDF.  Writing ISO-2022-JP,
// a Kanji run is closed with ESC ( J, and what is no JIS X 0208
// character (a user-defined pair with lead 0xF0-0xFC, a lone or
// ill-paired lead byte, 0x80, 0xA0, 0xFD-0xFF) comes out as the JIS X 0208
// geta mark, so that the output stays 7-bit and in step.  Never fails; no diagnostics.
#include "charset/ch_map_internal.h"

namespace vorl::charset {
namespace {

constexpr uint8_t kEsc = 27;
// The JIS X 0208 geta mark (row 2, cell 14): what stands for a byte that
// is no character.
constexpr uint8_t kGeta1 = 0x22, kGeta2 = 0x2E;

using cbyte = const unsigned char;

bool jis_byte(uint8_t c) { return c >= 0x21 && c <= 0x7E; }
bool sjis_lead(uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF); }
bool sjis_trail(uint8_t c) { return c >= 0x40 && c <= 0xFC; }
// Lead bytes of the user-defined area, which ISO-2022-JP cannot carry.
bool sjis_user_lead(uint8_t c) { return c >= 0xF0 && c <= 0xFC; }
bool sjis_kana(uint8_t c) { return c >= 0xA1 && c <= 0xDF; }

// An EUC-JP byte of a JIS X 0208 character: 0xA1 to 0xFE.
bool euc_byte(uint8_t c) { return c > 160 && c != 255; }

// A JIS X 0208 row and cell as the Shift_JIS pair (lead << 8 | trail), by
// the Shift_JIS arithmetic without branches: the lead is half the row
// (rounded up) moved to 0x81-0x9F or, past row 0x5E, to 0xE0-0xEF; the
// trail of an odd row is the cell plus 0x1F (0x20 from cell 0x60 on, which
// skips 0x7F), of an even row the cell plus 0x7E.  Any byte values are
// taken, modulo 256 each.
inline uint16_t sjis_pair(unsigned row, unsigned cell) {
    const unsigned lead = ((row + 1) >> 1) + 0x70 + (static_cast<unsigned>(row > 0x5E) << 6);
    const unsigned odd_shift = 0x5F - static_cast<unsigned>(cell >= 0x60);
    const unsigned trail = cell + 0x7E - (odd_shift & (0u - (row & 1)));
    return static_cast<uint16_t>(((lead & 0xFF) << 8) | (trail & 0xFF));
}

void put_pair(ch_out &out, uint8_t a, uint8_t b) {
    out.put(a);
    out.put(b);
}

// ---- ISO-2022-JP to Shift_JIS ----

// The decoder's place: the set in use, an escape sequence under way, and
// the first byte of a Kanji pair held until its second arrives.
struct jis_reader {
    enum { roman, kanji, kana } mode = roman;
    enum { none, esc, esc_dollar, esc_paren } escape = none;
    int held = -1;
    ch_out &out;

    void flush_held() {
        if (held >= 0) out.put(static_cast<uint8_t>(held));
        held = -1;
    }

    // The byte after ESC, ESC $ or ESC (; an unknown sequence is copied.
    void escape_byte(uint8_t c) {
        const auto was = escape;
        escape = none;
        if (was == esc) {
            if (c == '$') escape = esc_dollar;
            else if (c == '(') escape = esc_paren;
            else put_pair(out, kEsc, c);
        } else if (was == esc_dollar) {
            if (c == 'B' || c == '@') mode = kanji;
            else { put_pair(out, kEsc, '$'); out.put(c); }
        } else {
            if (c == 'B' || c == 'H' || c == 'J') mode = roman;
            else if (c == 'I') mode = kana;
            else { put_pair(out, kEsc, '('); out.put(c); }
        }
    }

    void kanji_byte(uint8_t c) {
        if (held >= 0) {
            if (jis_byte(c)) {
                unsigned char c1 = static_cast<unsigned char>(held), c2 = c;
                jis2sjis(&c1, &c2);
                put_pair(out, c1, c2);
                held = -1;
                return;
            }
            flush_held();  // half a character: copied, and c starts afresh
        }
        if (c == kEsc) escape = esc;
        else if (jis_byte(c)) held = c;
        else out.put(c);  // controls, space and 8-bit bytes pass through
    }

    void byte(uint8_t c) {
        if (escape != none) return escape_byte(c);
        if (mode == kanji) return kanji_byte(c);
        if (c == kEsc) escape = esc;
        else if (mode == kana && c >= 0x21 && c <= 0x5F) out.put(static_cast<uint8_t>(c | 0x80));
        else out.put(c);
    }

    // At the end: a held byte and an unfinished escape are copied.
    void finish() {
        flush_held();
        if (escape != none) out.put(kEsc);
        if (escape == esc_dollar) out.put('$');
        if (escape == esc_paren) out.put('(');
    }
};

// ---- Shift_JIS to ISO-2022-JP ----

struct jis_writer {
    enum { roman, kanji, kana } mode = roman;
    ch_out &out;

    void enter(decltype(mode) m) {
        if (mode == m) return;
        out.put(kEsc);
        if (m == kanji) put_pair(out, '$', 'B');
        else put_pair(out, '(', m == kana ? 'I' : 'J');
        mode = m;
    }
    void kanji_pair(uint8_t c1, uint8_t c2) {
        enter(kanji);
        put_pair(out, c1, c2);
    }
};

}  // namespace
}  // namespace vorl::charset

using namespace vorl::charset;

void jis2sjis(unsigned char *c1, unsigned char *c2) {
    const uint16_t pair = sjis_pair(*c1, *c2);
    *c1 = static_cast<unsigned char>(pair >> 8);
    *c2 = static_cast<unsigned char>(pair);
}

void sjis2jis(unsigned char *c1, unsigned char *c2) {
    const unsigned lead = *c1, trail = *c2;
    unsigned row = (lead - (lead <= 0x9F ? 0x70 : 0xB0)) * 2;
    unsigned cell;
    if (trail < 0x9F) {
        row -= 1;
        cell = trail - (trail < 0x7F ? 0x1F : 0x20);
    } else {
        cell = trail - 0x7E;
    }
    *c1 = static_cast<unsigned char>(row);
    *c2 = static_cast<unsigned char>(cell);
}

void ch_jis_to_kanji_dec(const char *instradr, int32_t instrlength, char *outstradr, int32_t *outstrlength_,
                         int32_t outstrmax_) {
    ch_out out{outstradr, 0, outstrmax_};
    jis_reader reader{.out = out};
    cbyte *in = reinterpret_cast<cbyte *>(instradr);
    for (int32_t i = 0; i < instrlength; ++i) reader.byte(in[i]);
    reader.finish();
    *outstrlength_ = out.len;
}

void ch_kanji_dec_to_jis(const char *instradr, int32_t instrlength, char *outstradr, int32_t *outstrlength_,
                         int32_t outstrmax_) {
    ch_out out{outstradr, 0, outstrmax_};
    jis_writer w{.out = out};
    cbyte *in = reinterpret_cast<cbyte *>(instradr);
    for (int32_t i = 0; i < instrlength; ++i) {
        const uint8_t c = in[i];
        if (c < 0x80) {
            w.enter(jis_writer::roman);
            out.put(c);
        } else if (sjis_kana(c)) {
            w.enter(jis_writer::kana);
            out.put(static_cast<uint8_t>(c & 0x7F));
        } else if (i + 1 < instrlength && sjis_trail(in[i + 1]) && (sjis_lead(c) || sjis_user_lead(c))) {
            unsigned char c1 = kGeta1, c2 = kGeta2;  // stands for a user-defined character
            if (sjis_lead(c)) {
                c1 = c;
                c2 = in[i + 1];
                sjis2jis(&c1, &c2);
            }
            w.kanji_pair(c1, c2);
            ++i;
        } else {
            w.kanji_pair(kGeta1, kGeta2);  // no character: a following byte is read on its own
        }
    }
    w.enter(jis_writer::roman);
    *outstrlength_ = out.len;
}

void ch_kanji_euc_to_dec(const char *instradr, int32_t instrlength, char *outstradr, int32_t *outstrlength_,
                         int32_t outstrmax_) {
    cbyte *in = reinterpret_cast<cbyte *>(instradr);
    // While a second input byte follows and the room holds the two bytes
    // the most one step writes, the output is written without checks.
    char *const o = outstradr;
    int32_t len = 0, i = 0;
    const int32_t last = instrlength - 1;
    while (i < last && outstrmax_ - len >= 2) {
        const uint8_t c = in[i];
        if (euc_byte(c)) {
            const uint8_t d = in[i + 1];
            i += 2;
            if (euc_byte(d)) {
                const uint16_t pair = sjis_pair(c & 0x7Fu, d & 0x7Fu);
                o[len] = static_cast<char>(pair >> 8);
                o[len + 1] = static_cast<char>(pair);
            } else {
                o[len] = static_cast<char>(c);
                o[len + 1] = static_cast<char>(d);
            }
            len += 2;
        } else if (c == 142) {
            const uint8_t d = in[i + 1];
            i += 2;
            if (d >= 161 && d <= 223) {
                o[len++] = static_cast<char>(d);  // half-width katakana
            } else {
                o[len] = static_cast<char>(c);
                o[len + 1] = static_cast<char>(d);
                len += 2;
            }
        } else {
            o[len++] = static_cast<char>(c);
            ++i;
        }
    }
    // The rest, near the end of the input or of the room.
    ch_out out{outstradr, len, outstrmax_};
    for (; i < instrlength; ++i) {
        const uint8_t c = in[i];
        const bool next = i + 1 < instrlength;
        if (euc_byte(c) && next) {
            const uint8_t d = in[++i];
            if (euc_byte(d)) {
                const uint16_t pair = sjis_pair(c & 0x7Fu, d & 0x7Fu);
                put_pair(out, static_cast<uint8_t>(pair >> 8), static_cast<uint8_t>(pair));
            } else {
                put_pair(out, c, d);
            }
        } else if (c == 142 && next) {
            const uint8_t d = in[++i];
            if (d >= 161 && d <= 223) out.put(d);  // half-width katakana
            else put_pair(out, c, d);
        } else {
            out.put(c);
        }
    }
    *outstrlength_ = out.len;
}

void ch_kanji_dec_to_euc(const char *instradr, int32_t instrlength, char *outstradr, int32_t *outstrlength_,
                         int32_t outstrmax_) {
    ch_out out{outstradr, 0, outstrmax_};
    cbyte *in = reinterpret_cast<cbyte *>(instradr);
    for (int32_t i = 0; i < instrlength; ++i) {
        const uint8_t c = in[i];
        if (sjis_lead(c) && i + 1 < instrlength) {
            const uint8_t d = in[++i];
            if (sjis_trail(d)) {
                unsigned char c1 = c, c2 = d;
                sjis2jis(&c1, &c2);
                put_pair(out, c1 | 0x80, c2 | 0x80);
            } else {
                put_pair(out, c, d);
            }
        } else if (sjis_kana(c)) {
            put_pair(out, 142, c);
        } else {
            out.put(c);
        }
    }
    *outstrlength_ = out.len;
}
