// mm_functions.h - what the modules of the mail function layer share
// inside the library: the failure helper and the mapping-table call that
// the function callback routes to.
#ifndef VORL_SIEVE_MM_FUNCTIONS_H
#define VORL_SIEVE_MM_FUNCTIONS_H

#include "vorl/sieve/filter.h"

namespace vorl::sieve {

// Puts text followed by name (when not null) into reason, cut at the
// reason's capacity, and returns 0, the failure code of a call.
int32_t mm_fail(vstring *reason, const char *text, const vstring *name = nullptr);

// A call of mapping table `table` (1 or more) with argc arguments: the
// text, optionally the input flags, optionally a variable that receives
// the result flags.  context may be null.  Returns 1, -1 or 0 as a
// function call does.
int32_t mm_mapping_call(mm_eval_context *context, int32_t fop, const vstring *fname, int32_t table,
                        int32_t argc, sy_fparams *fparams, const char *fstore, sy_value *fresult,
                        vstring *freason);

}  // namespace vorl::sieve

#endif
