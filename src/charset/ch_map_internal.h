// ch_map_internal.h - what the modules of the conversion maps share.
//
// ch_map.cc builds and applies maps by converter and hands each kind to
// its module: ch_map_table.cc (state tables between single-byte sets and
// from a single-byte set with private-use characters to UTF-8, the state
// interpreter, names of characters), ch_map_unicode.cc (UTF-8 to a
// single-byte set, single-byte to UTF-8 by table, restricted identity, the
// encoding vector), ch_kanji.cc and ch_hangul.cc (the Japanese and Korean
// converters) and ch_iso2022.cc (the ISO 2022 decoder).
//
// ch_out is the output of one apply: bytes go in while the length is
// below the room and are dropped silently after that.
#ifndef VORL_SRC_CHARSET_CH_MAP_INTERNAL_H
#define VORL_SRC_CHARSET_CH_MAP_INTERNAL_H

#include <cstdint>
#include <string_view>

#include "charset/ch_internal.h"
#include "vorl/charset/database.h"
#include "vorl/charset/map.h"

namespace vorl::charset {

struct ch_out {
    char *buf;
    int32_t len;
    int32_t max;

    void put(uint8_t c) {
        if (len < max) buf[len++] = static_cast<char>(c);
    }
    int32_t room() const { return max - len; }
};

// The UTF-8 form of RFC 2279: 1 byte below 0x80, 2 below 0x800, 3 up to
// 0xFFFF, 4 up to 0x1FFFFF, 5 up to 0x3FFFFFF, else 6; a negative value
// writes nothing; a form that does not fit whole into the room is not
// written.
inline void catutf8(ch_out &out, int64_t value) {
    if (value < 0) return;
    uint8_t b[6];
    int n;
    if (value < 0x80) {
        out.put(static_cast<uint8_t>(value));
        return;
    }
    if (value < 0x800) n = 2;
    else if (value <= 0xFFFF) n = 3;
    else if (value <= 0x1FFFFF) n = 4;
    else if (value <= 0x3FFFFFF) n = 5;
    else n = 6;
    if (out.room() < n) return;
    uint64_t v = static_cast<uint64_t>(value);
    for (int i = n - 1; i > 0; --i) {
        b[i] = static_cast<uint8_t>(0x80 | (v & 0x3F));
        v >>= 6;
    }
    static constexpr uint8_t kLead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    b[0] = static_cast<uint8_t>(kLead[n] | v);
    for (int i = 0; i < n; ++i) out.put(b[i]);
}

// The definition of a charset of the loaded database, or null.
inline const ch_charset_def *charset_of(int32_t index) { return charset_of_index(ch_master_table, index); }

// Sets the map's failure: 201, the text in reason, identity.
rp_replyval map_failure(ch_map *map, std::string_view text);

// ---- ch_map_table.cc ----
// Key 0 between different single-byte sets.
rp_replyval build_trans_map(ch_map *map);
// A single-byte source with private-use characters to kinds 5, 6, 7.
rp_replyval build_unicode_trans_map(ch_map *map);
// Runs a state table over bytes (ch_use_trans_map) or over the code points
// of UTF-8 text (ch_use_utf8_trans_map).
void apply_trans_map(const ch_map *map, const char *src, int32_t length, ch_out &out);
void apply_utf8_trans_map(const ch_map *map, const char *src, int32_t length, ch_out &out);
// The name of a character for the destination: its mnemonic, else
// "&XXXX&", each character as the destination's invariant position.
void emit_name(const ch_map *map, uint32_t value, ch_out &out);

// ---- ch_map_unicode.cc ----
rp_replyval build_utf8_trans_map(ch_map *map);
void apply_unicode_table(const ch_map *map, const char *src, int32_t length, ch_out &out);
void apply_restricted_identity(const ch_map *map, const char *src, int32_t length, ch_out &out);
// The code point byte b of a single-byte set stands for in UTF-8 output:
// its Unicode value, U+FFFD for a byte the set leaves undefined (0xFFFF,
// or beyond its list).
uint32_t unicode_table_value(const ch_charset_def *cs, int32_t b);

// ---- ch_iso2022.cc ----
rp_replyval iso2022_build(ch_map *map);
void iso2022_apply(ch_map *map, const char *src, int32_t length, ch_out &out, bool restart);
void iso2022_dispose(ch_map *map);

}  // namespace vorl::charset

#endif
