// placeholder: replaced by the state-table module
#include "charset/ch_map_internal.h"
namespace vorl::charset {
rp_replyval build_trans_map(ch_map *map) { return map_failure(map, "not enough spare states to build mapping"); }
rp_replyval build_unicode_trans_map(ch_map *map) { return map_failure(map, "not enough spare states to build mapping"); }
void apply_trans_map(const ch_map *, const char *, int32_t, ch_out &) {}
void apply_utf8_trans_map(const ch_map *, const char *, int32_t, ch_out &) {}
void emit_name(const ch_map *, uint32_t, ch_out &) {}
}  // namespace vorl::charset
