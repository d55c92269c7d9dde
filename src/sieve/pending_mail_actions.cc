// pending_mail_actions.cc - the filter actions, size, debug, translate and
// quick contexts before they are written: each mail function fails with
// "Internal error: mail function not available: " and the name as
// written; a quick context cannot be made (null), so wiping and disposing
// meet only null contexts, and compiling or running fails with "Internal
// error: quick filter contexts not available".
#include "sieve/mm_functions.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

int32_t not_available(mm_call &call) { return call.fail("Internal error: mail function not available: ", call.fname); }

}  // namespace

int32_t mm_fn_bitbucket(mm_call &call) { return not_available(call); }
int32_t mm_fn_discard(mm_call &call) { return not_available(call); }
int32_t mm_fn_fileinto(mm_call &call) { return not_available(call); }
int32_t mm_fn_hold(mm_call &call) { return not_available(call); }
int32_t mm_fn_keep(mm_call &call) { return not_available(call); }
int32_t mm_fn_monitor(mm_call &call) { return not_available(call); }
int32_t mm_fn_redirect(mm_call &call) { return not_available(call); }
int32_t mm_fn_reject(mm_call &call) { return not_available(call); }
int32_t mm_fn_vacation(mm_call &call) { return not_available(call); }
int32_t mm_fn_debug(mm_call &call) { return not_available(call); }
int32_t mm_fn_size(mm_call &call) { return not_available(call); }
int32_t mm_fn_translate(mm_call &call) { return not_available(call); }

void mm_clear_eval_results(mm_expression_eval_results *) {}
void mm_dispose_eval_results(mm_expression_eval_results **results) {
    if (results != nullptr && *results == nullptr) return;
}

}  // namespace vorl::sieve

extern "C" {

mm_eval_context *mm_init_eval_context(int32_t, int32_t, sy_extvars_routine, struct mm_context *) { return nullptr; }
void mm_wipe_eval_context(mm_eval_context *) {}
void mm_dispose_eval_context(mm_eval_context **) {}
boolean mm_parse_quick(mm_eval_context **, const bigvstringl *, sy_expression **exp, vstringl **list,
                       vstring *reason) {
    if (exp != nullptr) *exp = nullptr;
    if (list != nullptr) *list = nullptr;
    initstrings(reason, "Internal error: quick filter contexts not available");
    return false;
}
boolean mm_eval_quick(mm_eval_context *, sy_expression *, sy_value *, vstring *reason) {
    initstrings(reason, "Internal error: quick filter contexts not available");
    return false;
}

}  // extern "C"
