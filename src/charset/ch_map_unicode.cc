// placeholder: replaced by the Unicode maps module
#include "charset/ch_map_internal.h"
namespace vorl::charset {
rp_replyval build_utf8_trans_map(ch_map *map) { return map_failure(map, "not enough spare states to build mapping"); }
void apply_unicode_table(const ch_map *, const char *, int32_t, ch_out &) {}
void apply_restricted_identity(const ch_map *, const char *, int32_t, ch_out &) {}
}  // namespace vorl::charset
rp_replyval ch_build_encoding_vector(int32_t, const vstring *, void *, ch_write_line_routine) { return RP_NO; }
