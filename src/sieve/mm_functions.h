// mm_functions.h - what the modules of the mail function layer share
// inside the library: the call record every mail function gets, the
// failure helper, the routines of the 18 mail functions, the mapping-table
// call, and the clearing of results records.
//
// A mail function gets the call after the dispatcher has checked its
// argument count, its operation, written its "Parsing sieve ..." debug
// line and checked its contexts (mm_eval_function.cc): an action may rely
// on call.results() being there, a test, size, debug and translate on
// call.message().  It evaluates the arguments it needs through call.eval
// or reads them unevaluated through call.tag, leaves its value in
// call.result and answers call.done() (1, or -1 when an argument read
// something undefined) or call.fail(text[, name]) (0 with the text in
// call.reason).  A failing argument evaluation ends the call with the
// argument's own reason: call.eval answers false and the function returns
// 0 at once.
#ifndef VORL_SIEVE_MM_FUNCTIONS_H
#define VORL_SIEVE_MM_FUNCTIONS_H

#include "vorl/enqueue/context.h"
#include "vorl/sieve/filter.h"

namespace vorl::sieve {

// Puts text followed by name (when not null) into reason, cut at the
// reason's capacity, and returns 0, the failure code of a call.
int32_t mm_fail(vstring *reason, const char *text, const vstring *name = nullptr);

// Puts text into reason with every "%v" replaced by name, cut at the
// reason's capacity, and returns 0.
int32_t mm_fail_format(vstring *reason, const char *text, const vstring *name);

struct mm_call {
    mm_eval_context *context; // may be null only for calls that fail before reaching a routine
    const vstring *fname;     // the name as written
    int32_t index;            // the entry of mm_standard_functions
    int32_t argc;
    sy_fparams *fparams;
    const char *fstore;       // relocation base of the code's string slices
    sy_value *result;
    vstring *reason;
    bool undefined = false;

    // The submission context, or null.
    mm_context *message() const { return context != nullptr ? context->mcontext : nullptr; }
    // The results record of the filter being evaluated, or null.
    mm_expression_eval_results *results() const {
        return context != nullptr && context->econtext != nullptr ? context->econtext->mm_exp_eval_res : nullptr;
    }
    // mm_context_debug of the submission context; 0 without one.
    int32_t debug() const { return message() != nullptr ? message()->mm_context_debug : 0; }

    // Evaluates argument k (1 to argc) into v, which is overwritten; false
    // when the evaluation failed (the argument's text is in reason).
    bool eval(int32_t k, sy_value *v);
    // True when argument k is a tag (a lone keyword element); its name,
    // without the colon and folded to lower case by the lexer, goes to name.
    bool tag(int32_t k, vstring *name) const;
    // Sets the failure text (text followed by name when given) and answers 0.
    int32_t fail(const char *text, const vstring *name = nullptr) { return mm_fail(reason, text, name); }
    // Sets the failure text with "%v" replaced by name and answers 0.
    int32_t fail_format(const char *text, const vstring *name) { return mm_fail_format(reason, text, name); }
    int32_t done() const { return undefined ? -1 : 1; }
};

typedef int32_t (*mm_function_routine)(mm_call &call);

// ---- tests (mm_tests.cc) ----
int32_t mm_fn_address(mm_call &call);
int32_t mm_fn_body(mm_call &call);
int32_t mm_fn_bodycontains(mm_call &call);
int32_t mm_fn_envelope(mm_call &call);
int32_t mm_fn_exists(mm_call &call);
int32_t mm_fn_header(mm_call &call);

// ---- actions (mm_actions.cc) ----
int32_t mm_fn_bitbucket(mm_call &call);
int32_t mm_fn_discard(mm_call &call);
int32_t mm_fn_fileinto(mm_call &call);
int32_t mm_fn_hold(mm_call &call);
int32_t mm_fn_keep(mm_call &call);
int32_t mm_fn_monitor(mm_call &call);
int32_t mm_fn_redirect(mm_call &call);
int32_t mm_fn_reject(mm_call &call);
int32_t mm_fn_vacation(mm_call &call);

// ---- utilities (mm_size_debug.cc, mm_translate.cc) ----
int32_t mm_fn_debug(mm_call &call);
int32_t mm_fn_size(mm_call &call);
int32_t mm_fn_translate(mm_call &call);

// ---- results records (mm_actions.cc) ----

// Clears what one evaluation records: handling, the three counts, the
// three lists, the vacation text and the vacation addresses.  The
// rejection text and the vacation subject, days and mime flag stay.
void mm_clear_eval_results(mm_expression_eval_results *results);
// Frees everything a results record holds and the record; nulls *results.
void mm_dispose_eval_results(mm_expression_eval_results **results);

// A call of mapping table `table` (1 or more) with argc arguments: the
// text, optionally the input flags, optionally a variable that receives
// the result flags.  context may be null.  Returns 1, -1 or 0 as a
// function call does.
int32_t mm_mapping_call(mm_eval_context *context, int32_t fop, const vstring *fname, int32_t table,
                        int32_t argc, sy_fparams *fparams, const char *fstore, sy_value *fresult,
                        vstring *freason);

}  // namespace vorl::sieve

#endif
