// sy_quick.cc - the quick interface: compile statement-mode text with the
// built-in functions and plain variables, and run it with the built-in
// evaluator, with no set-up by the caller.
//
// Interface (expr.h): sy_parse_quick creates, when the caller's pointer is
// null, a context of 64 variables under policy 3 and compiles with it;
// sy_eval_quick runs code compiled that way in the same context.  The
// caller frees the context, the code and its text list.
//
// Diagnostics: "Empty expression string is illegal" for a null text; the
// parser's and the interpreter's texts otherwise.
#include "sieve/sy_internal.h"
#include "vorl/util/strings.h"

namespace {

constexpr int32_t kQuickVariables = 64;
constexpr int32_t kQuickPolicy = 3;

}  // namespace

extern "C" {

boolean sy_parse_quick(sy_eval_context **context, const bigvstringl *expover, sy_expression **exp,
                       vstringl **list, vstring *reason) {
    if (*context == nullptr) *context = sy_init_eval_context(kQuickVariables, kQuickPolicy, nullptr);
    *exp = nullptr;
    *list = nullptr;
    if (expover == nullptr) {
        initstrings(reason, "Empty expression string is illegal");
        return false;
    }
    return sy_parse_expression(*context, &expover->val, expover->link, true, SY_PARSE_STATEMENTS, exp, list,
                               reason, sy_check_function);
}

boolean sy_eval_quick(sy_eval_context *context, sy_expression *exp, sy_value *result, vstring *reason) {
    return sy_eval_expression(context, exp, sy_eval_function, nullptr, result, reason);
}

}  // extern "C"
