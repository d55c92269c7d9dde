// mm_keyword_check.cc - the order check of the keyword tables.
//
// The channel keyword and alias keyword tables are searched by halving,
// so their names must ascend strictly on the first 31 bytes.  When the
// configuration is compiled (force_config_read) start-up checks both and
// reports every pair out of order; the check never fails start-up.
//
// Interface (mm_startup.h): check_keyword_order.  Diagnostics (debug
// output): "<label> keyword pair out of order: %.*s %.*s".
#include <cstdio>
#include <cstring>

#include "config/mm_startup.h"
#include "vorl/os/debug.h"

namespace vorl::config {

int32_t check_keyword_order(const keyword_names &names, const char *label) {
    constexpr int kCompared = 31;
    constexpr int kNameWidth = 32;
    int32_t reported = 0;
    for (int32_t i = 1; i < names.count; ++i) {
        const char *earlier = names.first + static_cast<size_t>(i - 1) * names.stride;
        const char *later = names.first + static_cast<size_t>(i) * names.stride;
        if (memcmp(earlier, later, kCompared) < 0) continue;
        ++reported;
        FILE *out = os_output_file();
        if (out == nullptr) continue;
        fprintf(out, "%s keyword pair out of order: %.*s %.*s\n", label, kNameWidth, earlier, kNameWidth, later);
        fflush(out);
    }
    return reported;
}

}  // namespace vorl::config
