// sy_check_function.cc - the default name resolver of the parser and the
// table of built-in functions it knows.
//
// Interface (expr.h): sy_standard_functions, the 39 built-ins in
// alphabetical order with their least and most argument counts (the
// reference of entry i is SY_BUILTIN_REFERENCE + i); sy_check_function,
// which takes a name for a built-in (case-blind binary search) unless it
// must be a variable, and otherwise for a variable of the evaluation
// context, numbered in the context's name table when it is known there.
//
// Diagnostics (into creason, result false): "Unknown function required: ",
// "Insufficient arguments in call to function: ", "Excessive arguments in
// call to function: ", "Unknown function/variable found: ", "No room in
// table for variable: ", "Name too long for variable: ", "Internal error:
// Error looking up variable: ", each followed by the name.
#include <climits>
#include <cstdlib>

#include "sieve/sy_internal.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

constexpr int32_t kNoLimit = INT32_MAX;
constexpr int32_t kVariableOnly = 256;

template <size_t N>
constexpr sy_standard_function_info fn(const char (&name)[N], int32_t minargs, int32_t maxargs) {
    sy_standard_function_info info{};
    info.name.length = static_cast<int32_t>(N - 1);
    for (size_t k = 0; k < N; ++k) info.name.body[k] = name[k];
    info.minargs = minargs;
    info.maxargs = maxargs;
    return info;
}

boolean fail(vstring *creason, const char *text, const vstring *cname) {
    if (creason != nullptr) {
        initstrings(creason, text);
        catvstring(creason, cname);
    }
    return false;
}

// The table entry of a built-in name, or -1.
int32_t find_builtin(const vstring *cname) {
    int32_t lo = 0, hi = SY_STANDARD_FUNCTIONS - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        const shortvstring &name = sy_standard_functions[mid].name;
        int32_t r = strrank(cname, name.body, name.length);
        if (r == 0) return mid;
        if (r < 0) hi = mid - 1;
        else lo = mid + 1;
    }
    return -1;
}

boolean check_variable(sy_eval_context *c, const vstring *cname, int32_t *cref, vstring *creason) {
    if (c == nullptr) return fail(creason, "Unknown function/variable found: ", cname);
    *cref = 0;
    if (c->vars_size <= 0) return true; // resolved at run time
    if (c->vars == nullptr) {
        void *table = std::malloc(static_cast<size_t>(c->vars_size) * sizeof(sy_tableentry));
        if (table == nullptr) return fail(creason, "Internal error: Error looking up variable: ", cname);
        c->vars = static_cast<sy_tableentry *>(table);
        sy_initialize(c->vars, c->vars_size, 0);
    }
    int32_t first = 1;
    int32_t action = c->undef_vars == 2 ? sy_oldnewsym : sy_oldsym;
    switch (sy_find(cname, c->vars, c->vars_size, action, &first, c->vars_size)) {
    case sy_success:
        *cref = first;
        return true;
    case sy_notfound:
        return true;
    case sy_noroom:
        return fail(creason, "No room in table for variable: ", cname);
    case sy_toolong:
        return fail(creason, "Name too long for variable: ", cname);
    default:
        return fail(creason, "Internal error: Error looking up variable: ", cname);
    }
}

}  // namespace
}  // namespace vorl::sieve

using namespace vorl::sieve;

extern "C" {

VORL_API extern const sy_standard_function_info sy_standard_functions[SY_STANDARD_FUNCTIONS] = {
    fn("abs", 1, 1),       fn("allof", 1, kNoLimit), fn("any", 2, 4),      fn("anyof", 1, kNoLimit),
    fn("bal", 4, 4),       fn("center", 2, 3),       fn("check8", 1, 2),   fn("chr", 1, kNoLimit),
    fn("datetime", 0, 0),  fn("defined", 1, 1),      fn("find", 2, 4),     fn("genid", 0, 0),
    fn("gettag", 1, 3),    fn("integer", 1, 2),      fn("lcase", 1, 3),    fn("left", 2, 3),
    fn("length", 1, 1),    fn("list", 1, 2),         fn("many", 2, 4),     fn("map", 3, 3),
    fn("match", 2, 2),     fn("max", 1, kNoLimit),   fn("min", 1, kNoLimit), fn("ord", 1, 1),
    fn("pop", 1, 1),       fn("pull", 1, 1),         fn("push", 2, kNoLimit), fn("put", 2, kNoLimit),
    fn("repl", 2, 2),      fn("reverse", 1, 3),      fn("right", 2, 3),    fn("settag", 2, 2),
    fn("sign", 1, 1),      fn("sort", 1, 3),         fn("split", 1, 3),    fn("string", 1, 2),
    fn("trim", 1, 2),      fn("type", 1, 1),         fn("ucase", 1, 3),
};

boolean sy_check_function(void *ccontext, const vstring *cname, int32_t cargs, int32_t *cref,
                          vstring *creason) {
    if (cargs == -2) return fail(creason, "Unknown function required: ", cname);
    int64_t magnitude = cargs < 0 ? -static_cast<int64_t>(cargs) : cargs;
    if ((magnitude & kVariableOnly) == 0) {
        int32_t k = find_builtin(cname);
        if (k >= 0) {
            *cref = SY_BUILTIN_REFERENCE + k;
            if (cargs < sy_standard_functions[k].minargs)
                return fail(creason, "Insufficient arguments in call to function: ", cname);
            if (cargs > sy_standard_functions[k].maxargs)
                return fail(creason, "Excessive arguments in call to function: ", cname);
            return true;
        }
    }
    return check_variable(static_cast<sy_eval_context *>(ccontext), cname, cref, creason);
}

}  // extern "C"
