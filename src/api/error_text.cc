// error_text.cc - the detailed text behind a failing submission step.
//
// VORL_get_error_text and VORLgetErrorText hand the caller the text of the
// detailed reply a submission context holds (mmc_rrply), or the enqueue
// engine's module-wide reply when the context pointer is null, cut to the
// caller's size by the interface's output rules.

#include "api/string_convert.h"
#include "vorl/api/descriptor.h"
#include "vorl/enqueue/context.h"
#include "vorl/status.h"
#include "vorl/util/reply.h"

namespace {

rp_bufstruct detailed_reply(mm_context **nq_context) {
    rp_bufstruct reply{};
    mmc_rrply(nq_context != nullptr ? *nq_context : nullptr, &reply);
    return reply;
}

}  // namespace

int32_t VORL_get_error_text(mm_context **nq_context, api_descriptor *text, os_uword *length) {
    if (text == nullptr || text->dsc_a_pointer == nullptr || length == nullptr) {
        if (length != nullptr) *length = 0;
        return VORL__INVSTRDES;
    }
    const rp_bufstruct reply = detailed_reply(nq_context);
    return vorl::vstring_todesc(&reply.rp_line, text, length);
}

int32_t VORLgetErrorText(mm_context **nq_context, char *text, int *length) {
    if (text == nullptr || length == nullptr) return VORL__INVSTRDES;
    const rp_bufstruct reply = detailed_reply(nq_context);
    return vorl::vstring_tostring(&reply.rp_line, text, length);
}
