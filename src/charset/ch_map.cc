// ch_map.cc - building, applying and disposing conversion maps: the choice
// of converter by the pair of charset kinds, and the dispatch to the
// module of each converter.
//
// Interface (vorl/charset/map.h): ch_init_map, ch_build_map,
// ch_apply_map, ch_bigapply_map, ch_dispose_map; map_failure
// (ch_map_internal.h).  Diagnostics: "illegal source character set",
// "illegal destination character set", "unable to build map between
// these two charsets" (201, in the map's reason).
#include <cstdlib>
#include <cstring>

#include "charset/ch_map_internal.h"
#include "vorl/charset/database.h"
#include "vorl/util/strings.h"

namespace vorl::charset {
namespace {

// Used for any converter that needs no table built, not just the identity. It leaves the reason
// and un alone and cannot fail.
void set_identity(ch_map *map, int32_t converter, boolean out8bit) {
    map->converter = converter;
    map->out8bit = out8bit;
}

// The choice for a pair of kinds other than the table-built ones; false
// when the pair has no converter.
bool fixed_converter(int32_t key, ch_map *map) {
    // The key is the source kind times 100 plus the destination kind, so 111 is kind 1 to kind 11
    // while 1101 is kind 11 to kind 1.
    switch (key) {
        case 101: case 303: case 505: case 606: case 707: case 808: case 909: case 1010:
            set_identity(map, ch_use_identity, TRUE);
            return true;
        // These copy bytes as the case above does, but out8bit follows the destination: kinds 2
        // and 4 report FALSE here and also in cases 102 and 304.
        case 202: case 404: set_identity(map, ch_use_identity, FALSE); return true;
        case 102: set_identity(map, ch_use_kanji_dec_to_jis, FALSE); return true;
        case 201: set_identity(map, ch_use_kanji_jis_to_dec, TRUE); return true;
        case 111: set_identity(map, ch_use_kanji_dec_to_euc, TRUE); return true;
        case 1101: set_identity(map, ch_use_kanji_euc_to_dec, TRUE); return true;
        case 304: set_identity(map, ch_use_hangul_dec_to_2022, FALSE); return true;
        case 403: set_identity(map, ch_use_hangul_2022_to_dec, TRUE); return true;
        default: return false;
    }
}

bool is_utf8_kind(int32_t kind) { return kind == 5 || kind == 6 || kind == 7; }

}  // namespace

// The map stays usable after a failure, since ch_apply_map then copies its input unchanged.
// out8bit is left to the caller, and ch_build_map sets it to TRUE before each of its own calls.
rp_replyval map_failure(ch_map *map, std::string_view text) {
    initstring(&map->reason, text.data(), static_cast<int32_t>(text.size()));
    map->converter = ch_use_identity;
    return RP_NO;
}

}  // namespace vorl::charset

using namespace vorl::charset;

// Overwrites the converter without calling iso2022_dispose, so a map built for ISO 2022 has to go
// through ch_dispose_map first.
void ch_init_map(ch_map *map_) {
    if (map_ == nullptr) return;
    map_->srccs = map_->dstcs = -1;
    map_->csflags = 0;
    map_->out8bit = FALSE;
    map_->reason.length = 0;
    map_->reason.body[0] = '\0';
    map_->converter = ch_use_identity;
    // Bytes of un outside this member keep their old contents until a build fills them.
    memset(&map_->un.iso2022, 0, sizeof(map_->un.iso2022));
}

rp_replyval ch_build_map(int32_t src_index_, int32_t dst_index_, ch_map *map_, uint32_t flags_) {
    if (map_ == nullptr) return RP_NO;
    const ch_charset_def *src = charset_of(src_index_);
    const ch_charset_def *dst = charset_of(dst_index_);
    // Index 0 is refused even if charset_of finds a definition for it. On this failure and the
    // next, srccs, dstcs and csflags keep their earlier values.
    if (src_index_ <= 0 || src == nullptr) {
        map_->out8bit = TRUE;
        return map_failure(map_, "illegal source character set");
    }
    if (dst_index_ <= 0 || dst == nullptr) {
        map_->out8bit = TRUE;
        return map_failure(map_, "illegal destination character set");
    }
    map_->reason.length = 0;
    map_->reason.body[0] = '\0';
    // Stored before any builder runs because the builders receive nothing but the map. dstcs is
    // also read while applying, by emit_name and apply_utf8_trans_map.
    map_->srccs = src_index_;
    map_->dstcs = dst_index_;
    map_->csflags = flags_;
    const int32_t key = src->special * 100 + dst->special;
    if (key == 0) {
        if (src_index_ == dst_index_) {
            set_identity(map_, ch_use_restricted_identity, src->count > 128);
            return RP_OK;
        }
        // Set before the builder is called: map_failure puts the converter back to identity, and
        // an assignment after the call would undo that.
        map_->converter = ch_use_trans_map;
        map_->out8bit = FALSE;
        return build_trans_map(map_);
    }
    if (src->special == 0 && is_utf8_kind(dst->special)) {
        if (!src->private_use) {
            bool high = false;
            // A byte the set leaves undefined counts as U+FFFD, which is above 0x7F, so a single
            // such byte is enough to make out8bit TRUE.
            for (int32_t i = 0; i < 256; ++i) high = high || unicode_table_value(src, i) > 0x7F;
            set_identity(map_, ch_use_unicode_table, high);
            return RP_OK;
        }
        map_->converter = ch_use_trans_map;
        map_->out8bit = FALSE;
        return build_unicode_trans_map(map_);
    }
    if (is_utf8_kind(src->special) && dst->special == 0) {
        map_->converter = ch_use_utf8_trans_map;
        map_->out8bit = FALSE;
        return build_utf8_trans_map(map_);
    }
    // Pairs 909 and 1010 do not match here and reach fixed_converter, which gives them the
    // identity.
    if ((src->special == 9 || src->special == 10) && (dst->special == 0 || is_utf8_kind(dst->special)))
        return iso2022_build(map_);
    // Different UTF-8 kinds have no case there: 5 to 6 gives key 506 and ends in the failure
    // below.
    if (fixed_converter(key, map_)) return RP_OK;
    map_->out8bit = TRUE;
    return map_failure(map_, "unable to build map between these two charsets");
}

void ch_apply_map(const char *srcadr, int32_t srclength, char *dstadr, int32_t *dstlength_, int32_t dstmax_,
                  ch_map *map) {
    if (dstlength_ == nullptr) return;
    *dstlength_ = 0;
    if (dstadr == nullptr || map == nullptr) return;
    // A negative dstmax_ carries two things: -500 means a room of 500 bytes and a restart. Only
    // iso2022_apply looks at the restart; 0 is no room and no restart.
    const bool restart = dstmax_ < 0;
    ch_out out{dstadr, 0, restart ? -dstmax_ : dstmax_};
    // The converter still runs on empty input, so a state table gets its end-of-input step.
    if (srcadr == nullptr || srclength < 0) srclength = 0;
    switch (map->converter) {
        case ch_use_restricted_identity: apply_restricted_identity(map, srcadr, srclength, out); break;
        case ch_use_trans_map: apply_trans_map(map, srcadr, srclength, out); break;
        case ch_use_utf8_trans_map: apply_utf8_trans_map(map, srcadr, srclength, out); break;
        case ch_use_unicode_table: apply_unicode_table(map, srcadr, srclength, out); break;
        case ch_use_kanji_jis_to_dec: ch_jis_to_kanji_dec(srcadr, srclength, out.buf, &out.len, out.max); break;
        case ch_use_kanji_dec_to_jis: ch_kanji_dec_to_jis(srcadr, srclength, out.buf, &out.len, out.max); break;
        case ch_use_kanji_euc_to_dec: ch_kanji_euc_to_dec(srcadr, srclength, out.buf, &out.len, out.max); break;
        case ch_use_kanji_dec_to_euc: ch_kanji_dec_to_euc(srcadr, srclength, out.buf, &out.len, out.max); break;
        case ch_use_hangul_2022_to_dec: ch_hangul_2022_to_dec(srcadr, srclength, out.buf, &out.len, out.max); break;
        case ch_use_hangul_dec_to_2022: ch_hangul_dec_to_2022(srcadr, srclength, out.buf, &out.len, out.max); break;
        case ch_use_iso_2022_map: iso2022_apply(map, srcadr, srclength, out, restart); break;
        case ch_use_identity:
        default: {
            // Output beyond the room is cut without notice: 10 bytes into a room of 4 copy 4. An
            // empty input skips memcpy, so a null srcadr is not passed to it.
            const int32_t n = srclength < out.max ? srclength : out.max;
            if (n > 0) memcpy(out.buf, srcadr, static_cast<size_t>(n));
            out.len = n > 0 ? n : 0;
            break;
        }
    }
    *dstlength_ = out.len;
}

// The room passed is positive, so this path never asks for a restart. A null src or map leaves dst
// empty.
void ch_bigapply_map(const bigvstring *src, bigvstring *dst, ch_map *map) {
    if (dst == nullptr) return;
    int32_t length = 0;
    ch_apply_map(src ? src->body : nullptr, src ? src->length : 0, dst->body, &length, BIGVSTRING_CAPACITY, map);
    dst->length = length;
    // With a full result length equals BIGVSTRING_CAPACITY, so body needs one byte more than that
    // for the terminator.
    dst->body[length] = '\0';
}

void ch_dispose_map(ch_map *map) {
    if (map == nullptr) return;
    if (map->converter == ch_use_iso_2022_map) iso2022_dispose(map);
    // Makes a second call harmless, as iso2022_dispose is then not reached again.
    map->converter = ch_use_identity;
}
