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
// being loaded, then its contexts: an action needs an evaluation context
// whose filter has a results record; a test, debug, size and translate
// need an evaluation context with a submission context; envelope needs
// all three.  The mail functions' own work is not part of this module yet:
// past the checks a call fails with an internal text.
//
// Diagnostics (into freason, result 0): "Insufficient arguments in call to
// function: %v", "Excessive arguments in call to function: %v", "Cannot
// store to standard function %v", "No evaluation context for %v", "No
// expression context for %v", "<Name> operator invalid without message
// context", "No message context for size", "No message context for
// translate", "Internal error: mail function not available: %v".
#include "sieve/mm_functions.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

enum class Needs { filter, message, both };

// What each entry of mm_standard_functions needs, in the same order.
struct MailFunction {
    Needs needs;
    const char *no_message; // the text when the submission context is missing
};
constexpr MailFunction kMailFunctions[MM_STANDARD_FUNCTIONS] = {
    {Needs::message, "Address operator invalid without message context"},
    {Needs::filter, nullptr},  // bitbucket
    {Needs::message, "Body operator invalid without message context"},
    {Needs::message, "Bodycontains operator invalid without message context"},
    {Needs::message, "Debug operator invalid without message context"},
    {Needs::filter, nullptr},  // discard
    {Needs::both, "Envelope operator invalid without message context"},
    {Needs::message, "Exists operator invalid without message context"},
    {Needs::filter, nullptr},  // fileinto
    {Needs::message, "Header operator invalid without message context"},
    {Needs::filter, nullptr},  // hold
    {Needs::filter, nullptr},  // keep
    {Needs::filter, nullptr},  // monitor
    {Needs::filter, nullptr},  // redirect
    {Needs::filter, nullptr},  // reject
    {Needs::message, "No message context for size"},
    {Needs::message, "No message context for translate"},
    {Needs::filter, nullptr},  // vacation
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

int32_t mail_function(mm_eval_context *c, int32_t fop, const vstring *fname, int32_t k, int32_t argc,
                      vstring *freason) {
    const sy_standard_function_info &f = mm_standard_functions[k];
    if (argc < f.minargs) return mm_fail(freason, "Insufficient arguments in call to function: ", fname);
    if (argc > f.maxargs) return mm_fail(freason, "Excessive arguments in call to function: ", fname);
    if (fop != sy_function_load) return mm_fail(freason, "Cannot store to standard function ", fname);
    if (check_contexts(c, k, freason) == 0) return 0;
    return mm_fail(freason, "Internal error: mail function not available: ", fname);
}

}  // namespace

int32_t mm_fail(vstring *reason, const char *text, const vstring *name) {
    if (reason != nullptr) {
        initstrings(reason, text);
        if (name != nullptr) catvstring(reason, name);
    }
    return 0;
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
    if (fref >= MM_FUNCTION_REFERENCE && fref <= kLastFunction)
        return mail_function(c, fop, fname, fref - MM_FUNCTION_REFERENCE, argc, freason);
    return sy_eval_function(c != nullptr ? c->scontext : nullptr, fop, fname, fref, argc, fparams, fstore,
                            fresult, freason);
}

}  // extern "C"
