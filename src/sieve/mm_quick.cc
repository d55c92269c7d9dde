// mm_quick.cc - evaluation contexts for programs that compile and run
// filter code outside the enqueue engine, and the quick compile and run
// of filter text in them.
//
// Interface (filter.h): mm_init_eval_context, mm_wipe_eval_context,
// mm_dispose_eval_context, mm_parse_quick, mm_eval_quick.
//
// A context made here owns its language context, a placeholder filter
// named "*CONTEXT*" (no code, no mailbox, fileinto allowed) and the
// placeholder's results record, which starts zeroed and receives the
// actions of the code run in the context.  The submission context is the
// caller's and stays so.  Wiping empties the variables (raising the
// language context's iteration count), forgets the capabilities named by
// require and clears the actions; the rejection text and the vacation
// subject, days and mime flag stay, since they count only with their
// handling bits.  Compiling is statement mode with the filter resolver;
// capabilities a compilation names stay until the context is wiped.
//
// Diagnostics: "Empty expression string is illegal" for no text, "Internal
// expression error: out of memory" when no context can be made; the
// parser's and the interpreter's texts otherwise.
#include <cstdlib>

#include "sieve/mm_functions.h"
#include "vorl/util/strings.h"

namespace {

constexpr int32_t kQuickVariables = 64;
constexpr int32_t kQuickPolicy = 3;
constexpr const char *kPlaceholder = "*CONTEXT*";

void free_context(mm_eval_context *c) {
    sy_dispose_eval_context(&c->scontext);
    if (c->econtext != nullptr) {
        vorl::sieve::mm_dispose_eval_results(&c->econtext->mm_exp_eval_res);
        std::free(c->econtext);
    }
    std::free(c);
}

}  // namespace

extern "C" {

mm_eval_context *mm_init_eval_context(int32_t varsize, int32_t uav, sy_extvars_routine evr, struct mm_context *mctx) {
    auto *c = static_cast<mm_eval_context *>(std::calloc(1, sizeof(mm_eval_context)));
    if (c == nullptr) return nullptr;
    c->mcontext = mctx;
    c->scontext = sy_init_eval_context(varsize, uav, evr);
    c->econtext = static_cast<mm_expression *>(std::calloc(1, sizeof(mm_expression)));
    if (c->scontext == nullptr || c->econtext == nullptr) {
        free_context(c);
        return nullptr;
    }
    initstrings(&c->econtext->name, kPlaceholder);
    c->econtext->fileintook = TRUE;
    c->econtext->mm_exp_eval_res =
        static_cast<mm_expression_eval_results *>(std::calloc(1, sizeof(mm_expression_eval_results)));
    if (c->econtext->mm_exp_eval_res == nullptr) {
        free_context(c);
        return nullptr;
    }
    return c;
}

void mm_wipe_eval_context(mm_eval_context *mcontext) {
    if (mcontext == nullptr) return;
    sy_wipe_eval_context(mcontext->scontext);
    mcontext->required = 0;
    if (mcontext->econtext != nullptr) vorl::sieve::mm_clear_eval_results(mcontext->econtext->mm_exp_eval_res);
}

void mm_dispose_eval_context(mm_eval_context **mcontext) {
    if (mcontext == nullptr || *mcontext == nullptr) return;
    free_context(*mcontext);
    *mcontext = nullptr;
}

boolean mm_parse_quick(mm_eval_context **context, const bigvstringl *expover, sy_expression **exp,
                       vstringl **list, vstring *reason) {
    *exp = nullptr;
    *list = nullptr;
    if (*context == nullptr) *context = mm_init_eval_context(kQuickVariables, kQuickPolicy, nullptr, nullptr);
    if (*context == nullptr) {
        initstrings(reason, "Internal expression error: out of memory");
        return false;
    }
    if (expover == nullptr) {
        initstrings(reason, "Empty expression string is illegal");
        return false;
    }
    return sy_parse_expression(*context, &expover->val, expover->link, TRUE, SY_PARSE_STATEMENTS, exp, list,
                               reason, mm_check_function);
}

boolean mm_eval_quick(mm_eval_context *context, sy_expression *exp, sy_value *result, vstring *reason) {
    return sy_eval_expression(context, exp, mm_eval_function, nullptr, result, reason);
}

}  // extern "C"
