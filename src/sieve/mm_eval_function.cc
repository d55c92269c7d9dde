// mm_eval_function.cc - the function callback of code resolved by the
// filter name resolver: it routes each call by its reference number to a
// mapping table, to a mail function or to the built-ins.
//
// Interface (filter.h): mm_eval_function.  References 32868 to 65634 call
// mapping table (reference - 32867); 65635 to 65652 the mail function
// (reference - 65635) of mm_standard_functions; anything else goes to
// sy_eval_function with the context's language context (null without a
// context), whose result is returned unchanged.
//
// Every mail function first checks its argument count and that it is
// being loaded, writes its "Parsing sieve ..." line at debug level above 1
// (with a submission context), then checks its contexts: an action needs
// an evaluation context whose filter has a results record; a test, debug,
// size and translate need an evaluation context with a submission
// context; envelope needs all three.  Then the function's own routine
// runs (mm_functions.h).
//
// Diagnostics (into freason, result 0): "Insufficient arguments in call to
// function: %v", "Excessive arguments in call to function: %v", "Cannot
// store to standard function %v", "No evaluation context for %v", "No
// expression context for %v", "<Name> operator invalid without message
// context", "No message context for size", "No message context for
// translate"; debug lines "Parsing sieve <name> command" and "Parsing
// sieve <name> test command".
#include <cstdarg>
#include <string_view>

#include "sieve/mm_functions.h"
#include "sieve/sy_internal.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

enum class Needs { filter, message, both };

// What each entry of mm_standard_functions needs, in the same order.
struct MailFunction {
    Needs needs;
    const char *no_message; // the text when the submission context is missing
    const char *parsing;    // the debug line of the call
    mm_function_routine routine;
};
constexpr MailFunction kMailFunctions[MM_STANDARD_FUNCTIONS] = {
    {Needs::message, "Address operator invalid without message context", "Parsing sieve address test command",
     mm_fn_address},
    {Needs::filter, nullptr, "Parsing sieve bitbucket command", mm_fn_bitbucket},
    {Needs::message, "Body operator invalid without message context", "Parsing sieve body test command",
     mm_fn_body},
    {Needs::message, "Bodycontains operator invalid without message context",
     "Parsing sieve bodycontains test command", mm_fn_bodycontains},
    {Needs::message, "Debug operator invalid without message context", "Parsing sieve debug command",
     mm_fn_debug},
    {Needs::filter, nullptr, "Parsing sieve discard command", mm_fn_discard},
    {Needs::both, "Envelope operator invalid without message context", "Parsing sieve envelope test command",
     mm_fn_envelope},
    {Needs::message, "Exists operator invalid without message context", "Parsing sieve exists test command",
     mm_fn_exists},
    {Needs::filter, nullptr, "Parsing sieve fileinto command", mm_fn_fileinto},
    {Needs::message, "Header operator invalid without message context", "Parsing sieve header test command",
     mm_fn_header},
    {Needs::filter, nullptr, "Parsing sieve hold command", mm_fn_hold},
    {Needs::filter, nullptr, "Parsing sieve keep command", mm_fn_keep},
    {Needs::filter, nullptr, "Parsing sieve monitor command", mm_fn_monitor},
    {Needs::filter, nullptr, "Parsing sieve redirect command", mm_fn_redirect},
    {Needs::filter, nullptr, "Parsing sieve reject command", mm_fn_reject},
    {Needs::message, "No message context for size", "Parsing sieve size test command", mm_fn_size},
    {Needs::message, "No message context for translate", "Parsing sieve translate command", mm_fn_translate},
    {Needs::filter, nullptr, "Parsing sieve vacation command", mm_fn_vacation},
};

constexpr int32_t kFirstMapping = MM_MAPPING_REFERENCE + 1;
constexpr int32_t kLastMapping = MM_FUNCTION_REFERENCE - 1;
constexpr int32_t kLastFunction = MM_FUNCTION_REFERENCE + MM_STANDARD_FUNCTIONS - 1;

// The context checks of entry k; 1 when they pass.
int32_t check_contexts(const mm_eval_context *c, int32_t k, vstring *freason) {
    const shortvstring &entry = mm_standard_functions[k].name;
    vstring name;
    initstring(&name, entry.body, entry.length);
    const MailFunction &f = kMailFunctions[k];
    if (c == nullptr) return mm_fail(freason, "No evaluation context for ", &name);
    if (f.needs != Needs::message && (c->econtext == nullptr || c->econtext->mm_exp_eval_res == nullptr))
        return mm_fail(freason, "No expression context for ", &name);
    if (f.needs != Needs::filter && c->mcontext == nullptr) return mm_fail(freason, f.no_message);
    return 1;
}

int32_t mail_function(mm_call &call, int32_t fop) {
    const sy_standard_function_info &f = mm_standard_functions[call.index];
    if (call.argc < f.minargs) return call.fail("Insufficient arguments in call to function: ", call.fname);
    if (call.argc > f.maxargs) return call.fail("Excessive arguments in call to function: ", call.fname);
    if (fop != sy_function_load) return call.fail("Cannot store to standard function ", call.fname);
    const MailFunction &m = kMailFunctions[call.index];
    if (call.debug() > 1) debug_write_line("%s\n", m.parsing);
    if (check_contexts(call.context, call.index, call.reason) == 0) return 0;
    return m.routine(call);
}

}  // namespace

int32_t mm_fail(vstring *reason, const char *text, const vstring *name) {
    if (reason != nullptr) {
        initstrings(reason, text);
        if (name != nullptr) catvstring(reason, name);
    }
    return 0;
}

int32_t mm_fail_format(vstring *reason, const char *text, const vstring *name) {
    if (reason == nullptr) return 0;
    std::string_view t(text);
    reason->length = 0;
    for (size_t at = 0; at < t.size();) {
        size_t mark = t.find("%v", at);
        std::string_view piece = t.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at);
        catnchar(reason, piece.data(), static_cast<int32_t>(piece.size()));
        if (mark == std::string_view::npos) break;
        if (name != nullptr) catvstring(reason, name);
        at = mark + 2;
    }
    return 0;
}

bool mm_call::eval(int32_t k, sy_value *v) {
    int32_t code = sy_eval_arg(context, k, v, reason, fparams);
    if (code == 0) return false;
    if (code == -1) undefined = true;
    return true;
}

bool mm_call::tag(int32_t k, vstring *name) const {
    if (k < 1 || k > argc) return false;
    sy_element e{};
    if (!sy_get_arg(k, &e, nullptr, fparams) || e.token != sy_keywordop) return false;
    if (name != nullptr) sy_segcopystring(name, &e.kval, fstore);
    return true;
}

}  // namespace vorl::sieve

using namespace vorl::sieve;

extern "C" {

int32_t mm_eval_function(void *fcontext, int32_t fop, const vstring *fname, int32_t fref, int32_t argc,
                         sy_fparams *fparams, const char *fstore, sy_value *fresult, vstring *freason) {
    auto *c = static_cast<mm_eval_context *>(fcontext);
    if (fref >= kFirstMapping && fref <= kLastMapping)
        return mm_mapping_call(c, fop, fname, fref - MM_MAPPING_REFERENCE, argc, fparams, fstore, fresult,
                               freason);
    if (fref >= MM_FUNCTION_REFERENCE && fref <= kLastFunction) {
        mm_call call{c, fname, fref - MM_FUNCTION_REFERENCE, argc, fparams, fstore, fresult, freason};
        return mail_function(call, fop);
    }
    return sy_eval_function(c != nullptr ? c->scontext : nullptr, fop, fname, fref, argc, fparams, fstore,
                            fresult, freason);
}

}  // extern "C"
