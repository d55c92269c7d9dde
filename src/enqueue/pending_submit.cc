// pending_submit.cc - recipient submission before recipient intake is
// built.
//
// Recipients cannot be routed into a context yet, so mm_wadr answers 195
// with a text that says so in the default context's reply (the module-wide
// reply without one), which callers treat as a failed submission.
//
// Interface (vorl/enqueue/submit.h): mm_wadr.
// Diagnostics: the reply text "Message submission is not available".
#include "vorl/enqueue/submit.h"

#include <string.h>

namespace {

constexpr rp_replyval kNotAvailable = 195;
constexpr const char *kText = "Message submission is not available";

}  // namespace

rp_replyval mm_wadr(const vstring *, const vstring *) {
    mm_wrply(kNotAvailable, kText, static_cast<int32_t>(strlen(kText)), 0, 0);
    return kNotAvailable;
}
