// pending_submit.cc - recipient submission before the enqueue engine is
// built.
//
// No submission context can exist yet, so no recipient can be added:
// mm_wadr and mm_rrply answer 195 with a text that says so, which callers
// treat as a failed submission.  mm_abort_program is the whole behaviour:
// the text is written and the fatal error exit taken.
//
// Interface (vorl/enqueue/submit.h): mm_wadr, mm_rrply, mm_abort_program.
// Diagnostics: the reply text "Message submission is not available"; the
// abort's own text.
#include "vorl/enqueue/submit.h"

#include <string.h>

#include "os/fatal_exit.h"
#include "vorl/os/debug.h"
#include "vorl/util/strings.h"

namespace {

constexpr rp_replyval kNotAvailable = 195;
constexpr const char *kText = "Message submission is not available";

}  // namespace

rp_replyval mm_wadr(const vstring *, const vstring *) { return kNotAvailable; }

rp_replyval mm_rrply(rp_bufstruct *reply) {
    if (reply != nullptr) {
        memset(reply, 0, sizeof *reply);
        reply->rp_val = kNotAvailable;
        initstrings(&reply->rp_line, kText);
    }
    return kNotAvailable;
}

void mm_abort_program(FILE *stream, const char *text, int32_t length, boolean) {
    const int32_t n = text == nullptr ? 0 : length < 0 ? static_cast<int32_t>(strlen(text)) : length;
    FILE *out = stream != nullptr ? stream : os_output_file();
    if (out != nullptr) {
        fprintf(out, "%.*s\n", static_cast<int>(n), text != nullptr ? text : "");
        fflush(out);
    }
    vorl::os::fatal_exit(1);
}
