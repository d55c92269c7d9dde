// sy_builtins.h - what the built-in functions of the expression language
// share: the call record the evaluator hands each of them, the argument
// evaluation and failure helpers on it, and the routine of every entry of
// the function table.
//
// A built-in gets the call after its argument count and operation have
// been checked.  It evaluates the arguments it needs through call.eval, in
// its own order, leaves its value in call.result and answers call.done()
// (1, or -1 when an argument read something undefined) or call.fail(text)
// (0: the text in call.reason, what it had built freed, the result the
// integer 0).  A failing argument evaluation ends the call with the
// argument's own reason (call.eval answers false; return 0).  An argument
// that stopped the run (-2) counts as evaluated.
#ifndef VORL_SIEVE_SY_BUILTINS_H
#define VORL_SIEVE_SY_BUILTINS_H

#include "vorl/sieve/expr.h"

namespace vorl::sieve {

struct sy_call {
    void *context;
    const vstring *fname;
    int32_t index; // the entry of sy_standard_functions
    int32_t argc;
    sy_fparams *fparams;
    sy_value *result;
    vstring *reason;
    bool undefined = false;

    // Evaluates argument k (1 to argc) into v, which is overwritten; false
    // when the evaluation failed (v is then the integer 0).
    bool eval(int32_t k, sy_value *v);
    // Frees the result and any scratch values given, sets the failure text.
    int32_t fail(const char *text, sy_value *scratch1 = nullptr, sy_value *scratch2 = nullptr);
    // Fails with text followed by the function's name.
    int32_t fail_named(const char *text);
    // Frees what the result holds and leaves the integer 0 there; 0.
    int32_t abandon();
    int32_t done() const { return undefined ? -1 : 1; }
};

typedef int32_t (*sy_builtin_routine)(sy_call &call);

// ---- argument readers shared by the families ----

// The subject of argument k, converted to a string unless it is a string
// or a list, left in call.result, and the range that arguments k + 1 and
// k + 2 give in it (start and end positions, start <= end).  False when
// the call failed (its code is then 0, the result freed).
bool sy_subrange_generic(sy_call &call, int32_t k, int32_t *start, int32_t *end);

// The character set of argument k: a set as it is, the characters of a
// string or of every element of a list, a number's decimal text.  False
// when the evaluation failed (the call's code is then 0).
bool sy_get_cset(sy_call &call, int32_t k, charset *set);

// ---- numeric, logical, conversion and type functions ----

int32_t sy_builtin_abs(sy_call &call);
int32_t sy_builtin_allof(sy_call &call);
int32_t sy_builtin_anyof(sy_call &call);
int32_t sy_builtin_chr(sy_call &call);
int32_t sy_builtin_integer(sy_call &call);
int32_t sy_builtin_length(sy_call &call);
int32_t sy_builtin_max(sy_call &call);
int32_t sy_builtin_min(sy_call &call);
int32_t sy_builtin_ord(sy_call &call);
int32_t sy_builtin_sign(sy_call &call);
int32_t sy_builtin_type(sy_call &call);

// Names reserved in the table without an operation: the call fails with
// "Internal error: Unknown function/variable found".
int32_t sy_builtin_reserved(sy_call &call);

// ---- string shaping ----

int32_t sy_builtin_center(sy_call &call);
int32_t sy_builtin_check8(sy_call &call);
int32_t sy_builtin_lcase(sy_call &call);
int32_t sy_builtin_left(sy_call &call);
int32_t sy_builtin_map(sy_call &call);
int32_t sy_builtin_repl(sy_call &call);
int32_t sy_builtin_reverse(sy_call &call);
int32_t sy_builtin_right(sy_call &call);
int32_t sy_builtin_string(sy_call &call);
int32_t sy_builtin_trim(sy_call &call);
int32_t sy_builtin_ucase(sy_call &call);

// ---- search and pattern ----

int32_t sy_builtin_any(sy_call &call);
int32_t sy_builtin_bal(sy_call &call);
int32_t sy_builtin_find(sy_call &call);

// ---- lists ----

int32_t sy_builtin_list(sy_call &call);
int32_t sy_builtin_pop(sy_call &call);
int32_t sy_builtin_pull(sy_call &call);
int32_t sy_builtin_push(sy_call &call);
int32_t sy_builtin_put(sy_call &call);
int32_t sy_builtin_sort(sy_call &call);
int32_t sy_builtin_split(sy_call &call);

// ---- attributes, definition, date and identifiers ----

int32_t sy_builtin_datetime(sy_call &call);
int32_t sy_builtin_defined(sy_call &call);
int32_t sy_builtin_genid(sy_call &call);
int32_t sy_builtin_gettag(sy_call &call);
int32_t sy_builtin_settag(sy_call &call);

}  // namespace vorl::sieve

#endif
