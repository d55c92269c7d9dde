// sy_eval_function.cc - the evaluator of built-in function calls and
// variable references: the routine the interpreter calls for every function
// or variable element of a run.
//
// Interface (expr.h): sy_eval_function.  A reference above 32767 is a
// built-in, entry (reference - 32768) of sy_standard_functions; its
// argument count is checked against the entry, only a load is accepted,
// and the entry's routine runs (sy_builtins.h).  Any other reference is a
// variable, handed to sy_eval_variable (sy_vars.h).  Results: 1 done, -1
// done with something undefined read, 0 failed with the text in freason
// and the integer 0 in fresult.
//
// Diagnostics: "Internal error: Unknown function/variable found" (a
// reference past the table, or a reserved name without an operation),
// "Insufficient arguments in call to function: name", "Excessive arguments
// in call to function: name", "Cannot store to or augment a standard
// function name".
#include <array>

#include "sieve/sy_builtins.h"
#include "sieve/sy_internal.h"
#include "sieve/sy_vars.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

// The routine of each table entry, in the table's (alphabetical) order.
constexpr std::array<sy_builtin_routine, SY_STANDARD_FUNCTIONS> kRoutines = {
    sy_builtin_abs,      sy_builtin_allof,    sy_builtin_any,     sy_builtin_anyof,   sy_builtin_bal,
    sy_builtin_center,   sy_builtin_check8,   sy_builtin_chr,     sy_builtin_datetime, sy_builtin_defined,
    sy_builtin_find,     sy_builtin_genid,    sy_builtin_gettag,  sy_builtin_integer, sy_builtin_lcase,
    sy_builtin_left,     sy_builtin_length,   sy_builtin_list,    sy_builtin_reserved, sy_builtin_map,
    sy_builtin_reserved, sy_builtin_max,      sy_builtin_min,     sy_builtin_ord,     sy_builtin_pop,
    sy_builtin_pull,     sy_builtin_push,     sy_builtin_put,     sy_builtin_repl,    sy_builtin_reverse,
    sy_builtin_right,    sy_builtin_settag,   sy_builtin_sign,    sy_builtin_sort,    sy_builtin_split,
    sy_builtin_string,   sy_builtin_trim,     sy_builtin_type,    sy_builtin_ucase,
};

int32_t dispatch_builtin(sy_call &call, int32_t fop) {
    const sy_standard_function_info &info = sy_standard_functions[call.index];
    if (call.argc < info.minargs) return call.fail_named("Insufficient arguments in call to function: ");
    if (call.argc > info.maxargs) return call.fail_named("Excessive arguments in call to function: ");
    if (fop != sy_function_load) return call.fail_named("Cannot store to or augment a standard function ");
    return kRoutines[call.index](call);
}

}  // namespace
}  // namespace vorl::sieve

using namespace vorl::sieve;

extern "C" int32_t sy_eval_function(void *fcontext, int32_t fop, const vstring *fname, int32_t fref, int32_t argc,
                                    sy_fparams *fparams, const char *fstore, sy_value *fresult,
                                    vstring *freason) {
    if (fref <= SY_MAX_VARIABLES)
        return sy_eval_variable(fcontext, fop, fname, fref, argc, fparams, fstore, fresult, freason);
    sy_set_integer(fresult, 0);
    int64_t index = static_cast<int64_t>(fref) - SY_BUILTIN_REFERENCE;
    sy_call call{fcontext, fname, static_cast<int32_t>(index), argc, fparams, fresult, freason};
    if (index >= SY_STANDARD_FUNCTIONS) return sy_builtin_reserved(call);
    return dispatch_builtin(call, fop);
}
