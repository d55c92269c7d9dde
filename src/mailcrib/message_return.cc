// message_return.cc - returning a stored message to its sender.
//
// Interface (vorl/mailcrib/message_file.h): MAILCRIB_message_return_file,
// MAILCRIB_message_bounce, MAILCRIB_rtxt, MAILCRIB_return_reason.

#include "mailcrib/message_file_internal.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"

int32_t MAILCRIB_message_return_file(const char *, int32_t, const char *, int32_t, int32_t *gone) {
    if (gone != nullptr) *gone = 0;
    return MAILCRIB_STATUS_NOT_BUILT;
}

int32_t MAILCRIB_message_bounce(void **nq_context, int32_t, const char *, const char *, int32_t, const char *,
                                int32_t, const char *, int32_t, const char *, int32_t, const char *, int32_t,
                                const char *, int32_t, MAILCRIB_rtxt_proc_t, void *) {
    if (nq_context != nullptr) *nq_context = nullptr;
    return 1;
}

int32_t MAILCRIB_rtxt(void *, bigvstring *line, int32_t *da_flags) {
    if (line != nullptr) line->length = 0;
    if (da_flags != nullptr) *da_flags = 0;
    return 1;
}

int32_t MAILCRIB_return_reason(uint32_t, int64_t, char *reason) {
    reason[0] = '\0';
    return 0;
}
