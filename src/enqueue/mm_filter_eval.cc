// mm_filter_eval.cc - running one filter for one recipient at the end of
// a submission, and the line output of filter listings.
//
// Interface (enqueue/wtend_internal.h): evaluate_sieve, mm_sieve_output.
//
// Every filter of a submission runs in the one inner evaluation context
// of the submission context (mm_int_eval_context), emptied before each
// run so that nothing a filter set survives into the next one: made on
// first use with a variable table of 10 and undefined variables read as
// undefined (policy 1).  While the filter runs the context points at it
// (econtext) and at the recipient (envelope_to); afterwards it points
// back at the placeholder filter it owns, so that the context never holds
// a filter or a recipient that goes away before it does.  The filter's
// results record is cleared first (made zeroed on first use); a run that
// fails leaves only the error action (128) and the interpreter's text in
// reason.
//
// Diagnostics: at the context's debug level above 1 the filter's name and
// listing, "    Evaluating filter.", the error text or the actions it
// asked for; above 4 the making, initialising or wiping of the context.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "enqueue/context_internal.h"
#include "enqueue/wtend_internal.h"
#include "sieve/mm_functions.h"
#include "sieve/sy_interp.h"
#include "vorl/os/debug.h"
#include "vorl/os/privileges.h"
#include "vorl/sieve/filter.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {

namespace {

constexpr int32_t kVariables = 10;
constexpr int32_t kUndefinedPolicy = 1;

// The inner evaluation context, ready for a new run; null when no memory.
mm_eval_context *inner_context(mm_context *c) {
    mm_eval_context *e = c->mm_int_eval_context;
    if (e == nullptr) {
        mm_debug(c, 4, "    Creating evaluation context.\n");
        e = c->mm_int_eval_context = mm_init_eval_context(kVariables, kUndefinedPolicy, nullptr, c);
        return e;
    }
    e->mcontext = c;
    if (e->scontext != nullptr) {
        mm_debug(c, 4, "    Wiping inner evaluation context.\n");
        sy_wipe_eval_context(e->scontext);
    } else {
        mm_debug(c, 4, "    Initializing inner evaluation context.\n");
        e->scontext = sy_init_eval_context(kVariables, kUndefinedPolicy, nullptr);
        if (e->scontext == nullptr) return nullptr;
    }
    return e;
}

// The results record of the expression, emptied (made on first use).
mm_expression_eval_results *fresh_results(mm_expression *x) {
    if (x->mm_exp_eval_res == nullptr) {
        x->mm_exp_eval_res =
            static_cast<mm_expression_eval_results *>(std::calloc(1, sizeof(mm_expression_eval_results)));
        return x->mm_exp_eval_res;
    }
    vorl::sieve::mm_clear_eval_results(x->mm_exp_eval_res);
    x->mm_exp_eval_res->reject.length = 0;
    x->mm_exp_eval_res->reason.length = 0;
    return x->mm_exp_eval_res;
}

void list_actions(const mm_context *c, const mm_expression_eval_results *r) {
    FILE *out = os_output_file();
    if (out == nullptr) return;
    os_write_datetime(out, FALSE);
    std::fputs("    Evaluated to: [ ", out);
    const int32_t h = r->handling;
    if ((h & MM_HANDLING_DISCARD) != 0) std::fputs("discard ", out);
    if ((h & MM_HANDLING_BITBUCKET) != 0) std::fputs("bitbucket ", out);
    if ((h & MM_HANDLING_REJECT) != 0) std::fprintf(out, "reject \"%.*s\" ", r->reject.length, r->reject.body);
    if ((h & MM_HANDLING_REDIRECT) != 0)
        for (const vstringl *l = r->redirectlist; l != nullptr; l = l->link)
            std::fprintf(out, "redirect \"%.*s\" ", l->val.length, l->val.body);
    if (os_has_world_priv()) {
        if ((h & MM_HANDLING_HOLD) != 0) std::fputs("hold ", out);
        if ((h & MM_HANDLING_MONITOR) != 0)
            for (const vstringl *l = r->monitorlist; l != nullptr; l = l->link)
                std::fprintf(out, "monitor \"%.*s\" ", l->val.length, l->val.body);
    }
    if ((h & MM_HANDLING_VACATION) != 0) std::fprintf(out, "vacation %d days ", r->vacation.days);
    if ((h & MM_HANDLING_KEEP) != 0) std::fputs("keep ", out);
    if ((h & MM_HANDLING_FILEINTO) != 0)
        for (const vstringl *l = r->fileintolist; l != nullptr; l = l->link)
            std::fprintf(out, "fileinto \"%.*s\" ", l->val.length, l->val.body);
    if ((h & MM_HANDLING_REPLY) != 0) std::fputs("reply ", out);
    if ((h & MM_HANDLING_ERROR) != 0) std::fputs("error ", out);
    std::fputs("]\n", out);
    (void)c;
}

}  // namespace

void evaluate_sieve(struct mm_expression *x, wtend_state *s, const vstring *envelope_to) {
    if (x == nullptr || s == nullptr || s->context == nullptr) return;
    mm_context *c = s->context;
    if (c->mm_context_debug > 1) {
        if (x->name.length > 0)
            mm_debug(c, 1, "    Processing filter %.*s: \n", x->name.length, x->name.body);
        else
            mm_debug(c, 1, "    Processing filter (system): \n");
        if (x->exp != nullptr) sy_dump_expression(x->exp, 1, INT32_MAX, x->store, c, mm_sieve_output);
    }
    mm_expression_eval_results *r = fresh_results(x);
    if (r == nullptr) return;
    mm_eval_context *e = inner_context(c);
    if (e == nullptr) {
        r->handling = MM_HANDLING_ERROR;
        initstrings(&r->reason, "Internal expression error: out of memory");
        return;
    }
    vstring recipient{};
    if (envelope_to != nullptr) copyvstring(&recipient, envelope_to);
    mm_expression *owned = e->econtext;
    e->envelope_to = &recipient;
    e->econtext = x;
    mm_debug(c, 1, "    Evaluating filter.\n");
    sy_value result{};
    const boolean ok = x->exp != nullptr
                           ? sy_eval_expression(e, x->exp, mm_eval_function, x->store, &result, &r->reason)
                           : TRUE;
    e->econtext = owned;
    e->envelope_to = nullptr;
    if (!ok) {
        vorl::sieve::mm_clear_eval_results(r);  // what the run did before it failed does not count
        r->handling = MM_HANDLING_ERROR;
        mm_debug(c, 1, "    Evaluation error: %.*s\n", r->reason.length, r->reason.body);
        return;
    }
    if (x->exp != nullptr) sy_dispose_value(&result);
    r->reason.length = 0;
    if (c->mm_context_debug > 1) list_actions(c, r);
}

}  // namespace vorl::enqueue

extern "C" boolean mm_sieve_output(void *context, const vstring *line) {
    (void)context;
    FILE *out = os_output_file();
    if (out == nullptr || line == nullptr) return TRUE;
    os_write_datetime(out, FALSE);
    std::fprintf(out, "      %.*s\n", line->length > 0 ? line->length : 0, line->body);
    return TRUE;
}
