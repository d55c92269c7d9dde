// ch_map_unicode.cc - the maps between single-byte sets and Unicode that
// need no lookahead, the identity of a set with itself, and PostScript
// encoding vectors.
//
// Interface: build_utf8_trans_map (UTF-8 text to a single-byte set: states
// 0 to 255 are buckets by the low byte of a code point, each a chain of
// value tests ending in the emission of the character's name; later
// positions of the destination are tested first, but a 7-bit character at
// its own position before all), apply_unicode_table
// (a single-byte set to UTF-8 through the source's Unicode values),
// apply_restricted_identity (a set to itself, undefined positions as
// "??"), unicode_table_value (the value a byte stands for in that table);
// ch_build_encoding_vector (vorl/charset/map.h).
//
// A byte the source leaves undefined (value 0xFFFF, or a byte beyond the
// source's list) comes out of the Unicode table as U+FFFD.  A value 0
// inside the list is the NUL character itself: the only mnemonic of value
// 0 is NUL's, and some sets place it away from byte 0.
//
// Diagnostics: "not enough spare states to build mapping" (201, in the
// map's reason).  ch_build_encoding_vector returns 201 for an unknown
// charset or a missing writer, else 9 or the writer's first bad reply.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "charset/ch_internal.h"
#include "charset/ch_map_internal.h"
#include "vorl/charset/database.h"

namespace vorl::charset {
namespace {

constexpr uint16_t kNoCharacter = 0xFFFF;
constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint8_t kNoPosition = 255;
constexpr int32_t kFirstSpare = CH_TRANS_STATES - 1;
constexpr int32_t kBuckets = 256;

// Spare states for the bucket chains, taken downward from the top; they
// may not come down to the buckets (nor to the end-of-input state above
// them).
class SpareStates {
  public:
    // The next spare state, or -1 when none is left.
    int32_t take() { return next_ > kBuckets ? next_-- : -1; }

  private:
    int32_t next_ = kFirstSpare;
};

// Puts position i of value v at the head of the chain of v's bucket.
bool add_position(ch_map *map, SpareStates &spares, uint8_t i, uint32_t v) {
    const int32_t emit = spares.take();
    const int32_t rest = spares.take();
    if (emit < 0 || rest < 0) return false;
    ch_trans *t = map->un.trans;
    ch_trans &bucket = t[v % kBuckets];
    t[emit] = ch_trans{};
    t[emit].op = ch_op_out1;
    t[emit].un.o1.c = i;
    t[rest] = bucket;
    bucket = ch_trans{};
    bucket.op = ch_op_check_value;
    bucket.un.check.value = v;
    bucket.un.check.if_true = static_cast<uint16_t>(emit);
    bucket.un.check.if_false = static_cast<uint16_t>(rest);
    if (i >= 128) map->out8bit = TRUE;
    return true;
}

// The glyph names of the PostScript table, first pair of each mnemonic.
class GlyphNames {
  public:
    explicit GlyphNames(const ch_master_record *m) {
        int32_t at = m->ps_offset;
        for (int32_t k = 0; k < m->ps_count && at > 0; ++k) {
            const int32_t glyph = ch_next_string(m, at);
            if (glyph <= 0) break;
            names_.emplace(ch_string(m, at), ch_string(m, glyph));
            at = ch_next_string(m, glyph);
        }
    }
    // The glyph paired with a mnemonic; empty when it has none.
    std::string_view find(std::string_view mnemonic) const {
        const auto it = names_.find(mnemonic);
        return it != names_.end() ? it->second : std::string_view{};
    }

  private:
    std::unordered_map<std::string_view, std::string_view> names_;
};

// The glyph part of each code 0 to 255 of a charset.
std::vector<std::string> glyph_parts(const ch_master_record *m, const ch_charset_def &cs) {
    std::vector<std::string> parts(256, " /.notdef put");
    const GlyphNames glyphs(m);
    int32_t at = cs.offset;
    for (int32_t i = 0; i < cs.count && at > 0; ++i, at = ch_next_string(m, at)) {
        const int64_t code = static_cast<int64_t>(cs.code) + i;
        if (code > 255) break;
        if (code < 0) continue;
        const std::string_view glyph = glyphs.find(ch_string(m, at));
        parts[static_cast<size_t>(code)] = glyph.empty() ? " /questiondown put" : " /" + std::string(glyph) + " put";
    }
    return parts;
}

void set_line(bigvstring *line, const vstring *name, int32_t code, const std::string &glyph_part) {
    std::string text(name->body, static_cast<size_t>(std::max<int32_t>(0, std::min(name->length, VSTRING_CAPACITY))));
    text += ' ';
    text += std::to_string(code);
    text += glyph_part;
    text += '\n';
    const size_t n = std::min<size_t>(text.size(), BIGVSTRING_CAPACITY);
    text.copy(line->body, n);
    line->length = static_cast<int32_t>(n);
    line->body[n] = '\0';
}

}  // namespace

uint32_t unicode_table_value(const ch_charset_def *cs, int32_t b) {
    if (b < 0 || b > 255 || b >= cs->count) return kReplacement;
    const uint16_t v = cs->unicode_values[b];
    return v == kNoCharacter ? kReplacement : v;
}

rp_replyval build_utf8_trans_map(ch_map *map) {
    const ch_charset_def *dst = charset_of(map->dstcs);
    if (dst == nullptr) return map_failure(map, "illegal destination character set");
    ch_trans *t = map->un.trans;
    for (int32_t s = 0; s < CH_TRANS_STATES; ++s) {
        t[s] = ch_trans{};
        t[s].op = s < kBuckets ? ch_op_out_name : ch_op_nop;
    }
    map->out8bit = FALSE;
    SpareStates spares;
    const int32_t positions = std::min<int32_t>(dst->count, 256);
    // A later position is tested first, except that a character of the
    // 7-bit range at its own position goes last, so that it wins over a
    // copy higher up (line feed stays 0x0A where a set repeats the controls).
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t i = 0; i < positions; ++i) {
            const uint16_t v = dst->unicode_values[i];
            if (v == kNoCharacter || (v == i && i < 0x80) != (pass == 1)) continue;
            if (!add_position(map, spares, static_cast<uint8_t>(i), v)) {
                map->out8bit = FALSE;
                return map_failure(map, "not enough spare states to build mapping");
            }
        }
    }
    return RP_OK;
}

namespace {

// The UTF-8 form of every byte of one source set (at most three bytes: the
// values are 16-bit), its length in the fourth byte, kept per thread for
// the set last mapped.  It is taken again only while the set's record still
// holds the values it was made from, so a changed database is seen at once.
struct UnicodeForms {
    bool filled = false;
    const ch_charset_def *cs = nullptr;
    int32_t count = 0;
    uint16_t values[256] = {};
    bool ascii_same = false; // every byte below 0x80 is its own form
    uint8_t forms[256][4] = {};
};

const UnicodeForms &forms_for(const ch_charset_def *cs) {
    thread_local UnicodeForms cache;
    if (cache.filled && cache.cs == cs &&
        (cs == nullptr ||
         (cache.count == cs->count && std::memcmp(cache.values, cs->unicode_values, sizeof cache.values) == 0)))
        return cache;
    cache.filled = true;
    cache.cs = cs;
    if (cs != nullptr) {
        cache.count = cs->count;
        std::memcpy(cache.values, cs->unicode_values, sizeof cache.values);
    }
    cache.ascii_same = true;
    for (int32_t b = 0; b < 256; ++b) {
        uint8_t *f = cache.forms[b];
        const uint32_t v = cs != nullptr ? unicode_table_value(cs, b) : kReplacement;
        f[0] = f[1] = f[2] = 0;
        if (v < 0x80) {
            f[0] = static_cast<uint8_t>(v);
            f[3] = 1;
        } else if (v < 0x800) {
            f[0] = static_cast<uint8_t>(0xC0 | (v >> 6));
            f[1] = static_cast<uint8_t>(0x80 | (v & 0x3F));
            f[3] = 2;
        } else {
            f[0] = static_cast<uint8_t>(0xE0 | (v >> 12));
            f[1] = static_cast<uint8_t>(0x80 | ((v >> 6) & 0x3F));
            f[2] = static_cast<uint8_t>(0x80 | (v & 0x3F));
            f[3] = 3;
        }
        if (b < 0x80 && v != static_cast<uint32_t>(b)) cache.ascii_same = false;
    }
    return cache;
}

}  // namespace

void apply_unicode_table(const ch_map *map, const char *src, int32_t length, ch_out &out) {
    const UnicodeForms &table = forms_for(charset_of(map->srccs));
    const auto *p = reinterpret_cast<const unsigned char *>(src);
    const unsigned char *const end = p + length;
    char *const buf = out.buf;
    int32_t len = out.len;
    const int32_t max = out.max;
    // While the room is ample, each character is stored as four bytes at
    // once; the bytes past its form are overwritten by the three
    // characters after it, which fit whole (12 bytes of room cover this
    // one and those three), so none stays behind.  Where the set's 7-bit
    // bytes stand for themselves, eight of them in a row are copied at
    // once.  Not when the output overlaps the input, which the extra bytes
    // could clobber before they are read.
    const auto in_lo = reinterpret_cast<uintptr_t>(p), in_hi = in_lo + static_cast<uintptr_t>(length);
    const auto out_lo = reinterpret_cast<uintptr_t>(buf), out_hi = out_lo + static_cast<uintptr_t>(max);
    if (length > 3 && (in_hi <= out_lo || out_hi <= in_lo)) {
        const bool ascii_same = table.ascii_same;
        while (end - p > 3 && max - len >= 12) {
            if (ascii_same && end - p >= 8) {
                uint64_t w;
                std::memcpy(&w, p, 8);
                if ((w & 0x8080808080808080ULL) == 0) {
                    std::memcpy(buf + len, p, 8);
                    len += 8;
                    p += 8;
                    continue;
                }
            }
            const uint8_t *f = table.forms[*p++];
            std::memcpy(buf + len, f, 4);
            len += f[3];
        }
    }
    // A form that does not fit whole is not written.
    for (; p < end; ++p) {
        const uint8_t *f = table.forms[*p];
        const int32_t n = f[3];
        if (max - len < n) continue;
        for (int32_t k = 0; k < n; ++k) buf[len + k] = static_cast<char>(f[k]);
        len += n;
    }
    out.len = len;
}

void apply_restricted_identity(const ch_map *map, const char *src, int32_t length, ch_out &out) {
    const ch_charset_def *cs = charset_of(map->srccs);
    const uint8_t question = cs != nullptr ? cs->invariant_values[static_cast<uint8_t>('?')] : kNoPosition;
    for (int32_t k = 0; k < length; ++k) {
        const auto b = static_cast<uint8_t>(src[k]);
        if (cs == nullptr || cs->unicode_values[b] != kNoCharacter) {
            out.put(b);
        } else if (question != kNoPosition) {
            out.put(question);
            out.put(question);
        }
    }
}

}  // namespace vorl::charset

using namespace vorl::charset;

rp_replyval ch_build_encoding_vector(int32_t src_index, const vstring *encoding_name, void *context1,
                                     ch_write_line_routine write_line) {
    const ch_charset_def *cs = charset_of(src_index);
    if (cs == nullptr || encoding_name == nullptr || write_line == nullptr) return RP_NO;
    const std::vector<std::string> parts = glyph_parts(ch_master_table, *cs);
    auto line = std::make_unique<bigvstring>();
    for (int32_t code = 0; code < 256; ++code) {
        set_line(line.get(), encoding_name, code, parts[static_cast<size_t>(code)]);
        const rp_replyval r = write_line(context1, line.get(), 0);
        if (rp_isbad(r)) return r;
    }
    return RP_OK;
}
