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


boolean fail(vstring *creason, const char *text, const vstring *cname) {
    if (creason != nullptr) {
        initstrings(creason, text);
        catvstring(creason, cname);
    }
    return false;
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

int32_t sy_find_function_info(const sy_standard_function_info *table, int32_t count, const vstring *name) {
    int32_t lo = 0, hi = count - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        const shortvstring &entry = table[mid].name;
        int32_t r = strrank(name, entry.body, entry.length);
        if (r == 0) return mid;
        if (r < 0) hi = mid - 1;
        else lo = mid + 1;
    }
    return -1;
}

}  // namespace vorl::sieve

using namespace vorl::sieve;

extern "C" {

VORL_API extern const sy_standard_function_info sy_standard_functions[SY_STANDARD_FUNCTIONS] = {
    sy_function_info("abs", 1, 1),          sy_function_info("allof", 1, kNoLimit),
    sy_function_info("any", 2, 4),          sy_function_info("anyof", 1, kNoLimit),
    sy_function_info("bal", 4, 4),          sy_function_info("center", 2, 3),
    sy_function_info("check8", 1, 2),       sy_function_info("chr", 1, kNoLimit),
    sy_function_info("datetime", 0, 0),     sy_function_info("defined", 1, 1),
    sy_function_info("find", 2, 4),         sy_function_info("genid", 0, 0),
    sy_function_info("gettag", 1, 3),       sy_function_info("integer", 1, 2),
    sy_function_info("lcase", 1, 3),        sy_function_info("left", 2, 3),
    sy_function_info("length", 1, 1),       sy_function_info("list", 1, 2),
    sy_function_info("many", 2, 4),         sy_function_info("map", 3, 3),
    sy_function_info("match", 2, 2),        sy_function_info("max", 1, kNoLimit),
    sy_function_info("min", 1, kNoLimit),   sy_function_info("ord", 1, 1),
    sy_function_info("pop", 1, 1),          sy_function_info("pull", 1, 1),
    sy_function_info("push", 2, kNoLimit),  sy_function_info("put", 2, kNoLimit),
    sy_function_info("repl", 2, 2),         sy_function_info("reverse", 1, 3),
    sy_function_info("right", 2, 3),        sy_function_info("settag", 2, 2),
    sy_function_info("sign", 1, 1),         sy_function_info("sort", 1, 3),
    sy_function_info("split", 1, 3),        sy_function_info("string", 1, 2),
    sy_function_info("trim", 1, 2),         sy_function_info("type", 1, 1),
    sy_function_info("ucase", 1, 3),
};

boolean sy_check_function(void *ccontext, const vstring *cname, int32_t cargs, int32_t *cref,
                          vstring *creason) {
    if (cargs == -2) return fail(creason, "Unknown function required: ", cname);
    int64_t magnitude = cargs < 0 ? -static_cast<int64_t>(cargs) : cargs;
    if ((magnitude & kVariableOnly) == 0) {
        int32_t k = sy_find_function_info(sy_standard_functions, SY_STANDARD_FUNCTIONS, cname);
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
