// sy_eval_entry.cc - running a whole program, and the argument access that
// function implementations use on the frame the interpreter hands them.
//
// Interface (expr.h): sy_eval_expression runs a code chain on a stack of
// its own, which starts small and grows as the run needs (up to
// SY_STACK_ENTRIES values) and is freed, with every value left on it, before
// it returns.  sy_eval_arg evaluates an argument (1 to a), the value side of
// an assignment (0) or, for a negative number -(256 x s + k), sub-argument s
// of the call written as argument k (s = 0 gives their count), on the
// caller's stack.  sy_get_arg hands out an argument's code unevaluated.
//
// Diagnostics of sy_eval_arg (result 0, integer 0 in eresult): "Attempt to
// evaluate nonexistant function parameter", "Attempt to evaluate null
// function parameter", "Attempt to evaluate a subparameter of a
// nonfunction", "Attempt to evaluate a nonexistant subparameter", "Internal
// expr error: Required length is missing", "Internal expr error:
// Noninteger required length", "Internal expression error: Skip past end
// attempted".  Of sy_get_arg: "Attempt to get nonexistant function
// parameter".
#include <climits>

#include "sieve/sy_internal.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

int32_t arg_fail(sy_value *eresult, vstring *ereason, const char *text) {
    sy_set_integer(eresult, 0);
    if (ereason != nullptr) initstrings(ereason, text);
    return 0;
}

int32_t run(sy_fparams *fp, sy_cursor at, int32_t limit, sy_value *eresult, vstring *ereason) {
    boolean exitif = false;
    return sy_inner_eval(fp->stack, fp->context, at.block, at.i, limit, fp->eval_function, &exitif,
                         &fp->debug_level, fp->store, eresult, ereason);
}

// Reads the length element after the cursor's position into *n; a text on
// failure, null when it was there.
const char *read_length(sy_cursor &at, int32_t *n) {
    sy_element *e = at.next();
    if (e == nullptr) return "Internal expr error: Required length is missing";
    if (e->token != sy_numbop) return "Internal expr error: Noninteger required length";
    *n = e->nval;
    return nullptr;
}

// Sub-argument s of the call at the cursor (s = 0: their count).
int32_t eval_subarg(sy_fparams *fp, sy_cursor at, int32_t s, sy_value *eresult, vstring *ereason) {
    sy_element *call = at.at();
    if (call == nullptr || call->token != sy_funcop)
        return arg_fail(eresult, ereason, "Attempt to evaluate a subparameter of a nonfunction");
    int32_t count = 0;
    if (const char *bad = read_length(at, &count)) return arg_fail(eresult, ereason, bad);
    if (s == 0) {
        sy_set_integer(eresult, count);
        return 1;
    }
    if (s > count) return arg_fail(eresult, ereason, "Attempt to evaluate a nonexistant subparameter");
    int32_t length = 0;
    for (int32_t j = 1; j <= s; ++j) {
        if (const char *bad = read_length(at, &length)) return arg_fail(eresult, ereason, bad);
        if (j < s && length > 0 && !at.skip(length))
            return arg_fail(eresult, ereason, "Internal expression error: Skip past end attempted");
    }
    // An absent sub-argument has no code to run: a run of 0 elements would
    // not stop at its end.
    if (length <= 0) return arg_fail(eresult, ereason, "Attempt to evaluate null function parameter");
    if (!at.skip(1)) return arg_fail(eresult, ereason, "Internal expression error: Skip past end attempted");
    return run(fp, at, length, eresult, ereason);
}

}  // namespace
}  // namespace vorl::sieve

using namespace vorl::sieve;

extern "C" {

boolean sy_eval_expression(void *context, sy_expression *exp, sy_eval_function_routine eval_function,
                           const char *store, sy_value *result, vstring *reason) {
    sy_stack stack{0, nullptr, 0};
    boolean exitif = false;
    int32_t level = 0;
    int32_t code = sy_inner_eval(&stack, context, exp, 1, INT32_MAX, eval_function, &exitif, &level, store,
                                 result, reason);
    sy_stack_release(&stack);
    return code != 0;
}

int32_t sy_eval_arg(void *, int32_t arg, sy_value *eresult, vstring *ereason, sy_fparams *fparams) {
    int64_t k = arg, s = -1;
    if (arg < 0) {
        int64_t whole = -static_cast<int64_t>(arg);
        k = whole % 256;
        s = whole / 256;
    }
    if (k > fparams->a || k > SY_MAX_ARGUMENTS)
        return arg_fail(eresult, ereason, "Attempt to evaluate nonexistant function parameter");
    const sy_params_rec &p = fparams->p[k];
    if (p.limit <= 0 || p.exp == nullptr)
        return arg_fail(eresult, ereason, "Attempt to evaluate null function parameter");
    sy_cursor at{p.exp, p.i};
    if (s < 0) return run(fparams, at, p.limit, eresult, ereason);
    return eval_subarg(fparams, at, static_cast<int32_t>(s), eresult, ereason);
}

boolean sy_get_arg(int32_t arg, sy_element *gresult, vstring *greason, sy_fparams *fparams) {
    if (arg < 1 || arg > fparams->a || arg > SY_MAX_ARGUMENTS) {
        if (greason != nullptr) initstrings(greason, "Attempt to get nonexistant function parameter");
        return false;
    }
    const sy_params_rec &p = fparams->p[arg];
    sy_cursor at{p.exp, p.i};
    sy_element *only = p.limit == 1 ? at.at() : nullptr;
    if (only != nullptr) {
        *gresult = *only;
        return true;
    }
    *gresult = sy_element{};
    gresult->token = sy_exprop;
    gresult->eval = p.exp;
    gresult->estart = p.i;
    gresult->elength = p.limit;
    return true;
}

}  // extern "C"
