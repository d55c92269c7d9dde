// ch_hangul.cc - the Korean byte converters of the conversion maps:
// ISO-2022-KR (7-bit, KS X 1001 designated by ESC $ ) C and shifted in
// with SO, out with SI) and EUC-KR (KS X 1001 with the high bit set).
//
// Interface (vorl/charset/map.h): ch_hangul_2022_to_dec (ISO-2022-KR to
// EUC-KR) and ch_hangul_dec_to_2022 (EUC-KR to ISO-2022-KR).  They look
// at bytes only.  Output starts at length 0 and a byte is appended only
// while the length is below the room.
//
// Reading ISO-2022-KR, the designation is dropped, an unknown escape is
// copied, and inside SO the bytes above 32 go in pairs with the high bit
// set while space and controls pass as they are.  Writing it, the output
// opens with the designation and closes an open SO run with SI; bytes of
// 32 or less stay inside a run; text without 8-bit bytes is copied
// unchanged, without the designation.  Never fails; no diagnostics.
#include "charset/ch_map_internal.h"

namespace vorl::charset {
namespace {

constexpr uint8_t kEsc = 27, kSo = 14, kSi = 15;

struct korean_reader {
    enum { text, esc, esc_dollar, esc_dollar_paren, hangul1, hangul2 } state = text;
    ch_out &out;

    // A byte where text is due.
    void text_byte(uint8_t c) {
        if (c == kSo) state = hangul1;
        else if (c == kEsc) state = esc;
        else if (c != kSi) out.put(c);
    }
    // The bytes of an escape so far, copied when the sequence is unknown.
    void copy_escape(int n) {
        static constexpr uint8_t seq[3] = {kEsc, '$', ')'};
        for (int i = 0; i < n; ++i) out.put(seq[i]);
    }

    void byte(uint8_t c) {
        switch (state) {
            case text: return text_byte(c);
            case esc:
                if (c == '$') { state = esc_dollar; return; }
                state = text;
                copy_escape(1);
                return text_byte(c);
            case esc_dollar:
                if (c == ')') { state = esc_dollar_paren; return; }
                state = text;
                copy_escape(2);
                return text_byte(c);
            case esc_dollar_paren:
                state = text;
                if (c == 'C') return;  // the designation itself
                copy_escape(3);
                return text_byte(c);
            case hangul1:
                if (c == kSi) state = text;
                else if (c > 32) { out.put(static_cast<uint8_t>(c | 0x80)); state = hangul2; }
                else out.put(c);
                return;
            case hangul2:
                out.put(static_cast<uint8_t>(c | 0x80));
                state = hangul1;
                return;
        }
    }

    // An escape unfinished at the end is copied.
    void finish() {
        if (state == esc) copy_escape(1);
        else if (state == esc_dollar) copy_escape(2);
        else if (state == esc_dollar_paren) copy_escape(3);
    }
};

bool has_8bit(const unsigned char *in, int32_t length) {
    for (int32_t i = 0; i < length; ++i)
        if ((in[i] & 0x80) != 0) return true;
    return false;
}

}  // namespace
}  // namespace vorl::charset

using namespace vorl::charset;

void ch_hangul_2022_to_dec(const char *instradr, int32_t instrlength, char *outstradr, int32_t *outstrlength_,
                           int32_t outstrmax_) {
    ch_out out{outstradr, 0, outstrmax_};
    korean_reader reader{.out = out};
    const auto *in = reinterpret_cast<const unsigned char *>(instradr);
    for (int32_t i = 0; i < instrlength; ++i) reader.byte(in[i]);
    reader.finish();
    *outstrlength_ = out.len;
}

void ch_hangul_dec_to_2022(const char *instradr, int32_t instrlength, char *outstradr, int32_t *outstrlength_,
                           int32_t outstrmax_) {
    ch_out out{outstradr, 0, outstrmax_};
    const auto *in = reinterpret_cast<const unsigned char *>(instradr);
    if (!has_8bit(in, instrlength)) {
        for (int32_t i = 0; i < instrlength; ++i) out.put(in[i]);
        *outstrlength_ = out.len;
        return;
    }
    for (uint8_t c : {kEsc, uint8_t('$'), uint8_t(')'), uint8_t('C')}) out.put(c);
    bool hangul = false;
    for (int32_t i = 0; i < instrlength; ++i) {
        const uint8_t c = in[i];
        if ((c & 0x80) != 0 && !hangul) {
            out.put(kSo);
            hangul = true;
        } else if ((c & 0x80) == 0 && c > 32 && hangul) {
            out.put(kSi);
            hangul = false;
        }
        out.put(static_cast<uint8_t>(c & 0x7F));
    }
    if (hangul) out.put(kSi);
    *outstrlength_ = out.len;
}
