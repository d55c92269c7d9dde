// pending_functions.cc - the built-in function and variable evaluator
// that is not written yet: every call fails explicitly.
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

extern "C" int32_t sy_eval_function(void *, int32_t, const vstring *fname, int32_t, int32_t, sy_fparams *,
                                    const char *, sy_value *fresult, vstring *freason) {
    initstrings(freason, "Internal expression error: built-in functions and variables are not available: ");
    if (fname != nullptr) catvstring(freason, fname);
    if (fresult != nullptr) {
        fresult->tvalue = sy_integer_type;
        fresult->un.nvalue = 0;
    }
    return 0;
}
