// placeholder: replaced by the ISO 2022 decoder
#include "charset/ch_map_internal.h"
namespace vorl::charset {
rp_replyval iso2022_build(ch_map *map) { return map_failure(map, "unable to build map between these two charsets"); }
void iso2022_apply(ch_map *, const char *, int32_t, ch_out &, bool) {}
void iso2022_dispose(ch_map *) {}
}  // namespace vorl::charset
