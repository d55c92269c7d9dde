// pending_vac_exceptions.cc - releasing the vacation exceptions table
// before the table is built.
//
// Nothing builds the table yet, so the only table shut-down can meet is a
// null one, and one whose slots are all empty; an entry in a slot cannot
// have come from this library and is left alone (with a debug line)
// rather than freed without knowing its layout.
//
// Interface (vac_exceptions.h): vac_dispose_exceptions.  Diagnostics
// (debug output): "Internal error: vacation exception entries left in
// place".
#include <cstdlib>

#include "sieve/vac_exceptions.h"
#include "vorl/config/master.h"
#include "vorl/util/debug.h"

namespace vorl::sieve {

void vac_dispose_exceptions(mm_vac_exc_type ***table) {
    if (table == nullptr || *table == nullptr) return;
    for (int i = 0; i < MM_VAC_EXCEPTION_SLOTS; ++i) {
        if ((*table)[i] == nullptr) continue;
        debug_write_line("Internal error: vacation exception entries left in place\n");
        break;
    }
    free(*table);
    *table = nullptr;
}

}  // namespace vorl::sieve
