// pending_mapping.cc - the mapping tables before the mapping file is
// read by this library.
//
// Until the mapping file reader exists no table can be loaded:
// mm_read_mapping_file accepts a missing VORL_MAPPING_FILE (no tables, which
// is exact) and refuses an existing one with 201.  So
// mm_find_mapping answers -1 for every name, which is exact.  mmc_apply_mapping
// copies its input for a table number below 1, as it always does; any
// other number names a table that cannot exist yet: the output is empty,
// the flag set is empty (so no caller sees a success flag) and a debug
// line says why.
//
// Diagnostics (debug output): "Internal error: mapping table %d applied
// before the mapping file can be read".
#include "config/config_internal.h"
#include "vorl/config/mapping.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

extern "C" {

boolean mm_read_mapping_file(void) {
    int32_t e1 = 0, e2 = 0;
    if (vorl::config::probe_config_file("VORL_MAPPING_FILE", &e1, &e2) == 0) return TRUE;
    vorl::config::refuse_unbuilt("mapping file reader");
    return FALSE;
}

int32_t mm_find_mapping(const vstring *) { return -1; }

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
    debug_write_line("Internal error: mapping table %d applied before the mapping file can be read\n",
                     static_cast<int>(mapping));
}

}  // extern "C"
