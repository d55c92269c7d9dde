// pending_mapping.cc - applying a mapping table before the engine exists.
//
// mmc_apply_mapping copies its input for a table number below 1, as it
// always does; any other number names a table the engine cannot apply
// yet: the output is empty, the flag set is empty (so no caller sees a
// success flag) and a debug line says why.
//
// Diagnostics (debug output): "Internal error: mapping table %d applied
// before the mapping engine exists".
#include "config/config_internal.h"
#include "vorl/config/mapping.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

extern "C" {

void mmc_apply_mapping(struct mm_context *, const vstring *instring, int32_t mapping, vstring *outstring,
                       charset *flags) {
    if (flags != nullptr) *flags = charset{};
    if (outstring == nullptr) return;
    if (mapping < 1 && instring != nullptr) {
        copyvstring(outstring, instring);
        return;
    }
    outstring->length = 0;
    outstring->body[0] = '\0';
    debug_write_line("Internal error: mapping table %d applied before the mapping engine exists\n",
                     static_cast<int>(mapping));
}

}  // extern "C"
