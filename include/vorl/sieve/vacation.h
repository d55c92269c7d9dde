/*
 * vacation.h - the vacation module's start-up.
 *
 * vacation_init creates vac_exc_mutex, which guards the loading of the
 * vacation exceptions table; start-up calls it once, before any decision.
 */
#ifndef VORL_SIEVE_VACATION_H
#define VORL_SIEVE_VACATION_H

#include "vorl/base.h"
#include "vorl/os/mutex.h"

VORL_BEGIN_DECLS

VORL_API extern OS_MUTEX vac_exc_mutex;
VORL_API void vacation_init(void);

VORL_END_DECLS

#endif
