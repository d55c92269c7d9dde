// vacation_init.cc - the mutex that guards the loading of the vacation
// exceptions table.
//
// Interface (vorl/sieve/vacation.h): vac_exc_mutex, vacation_init.
// Diagnostics: none.
#include "vorl/sieve/vacation.h"

OS_MUTEX vac_exc_mutex = {};

void vacation_init(void) { os_create_mutex(&vac_exc_mutex); }
