// information_message.cc - what a program learns of the message open in
// its dequeue handle: the delivery attempt records behind its text and its
// authenticated sender.
//
// Interface (vorl/api/information.h): VORL_read_failure_log,
// VORLreadFailureLog, VORLgetAuthInfo.
//
// Both need a handle whose dequeue context has a message open (a file
// name in its queue entry); without one they give VORL__BADCONTEXT and
// touch nothing.  An attempt record is taken from the file only when both
// outputs can receive it, so a bad output costs no record.  Diagnostics:
// none.

#include <algorithm>
#include <cstring>

#include "api/dequeue_internal.h"
#include "api/information_internal.h"
#include "api/string_convert.h"
#include "vorl/api/information.h"
#include "vorl/queue/dequeue.h"
#include "vorl/status.h"
#include "vorl/util/reply.h"

namespace {

// The dequeue context of the handle when it has a message open.
qu_context *open_message(api_qu_context **handle) {
    const api_qu_context *h = vorl::open_handle(handle);
    qu_context *c = h != nullptr ? h->vorl_dq_context : nullptr;
    return c != nullptr && c->qu_entry_info.filename.length > 0 ? c : nullptr;
}

// The next attempt record: its date line and its text without the final
// line feed.
int32_t next_record(qu_context *c, vstring &when, bigvstring &why) {
    when.length = 0;
    why.length = 0;
    const int32_t status = rpvaluetoerror(quc_rreason(c, &when, &why));
    if (VORL_STATUS_IS_SUCCESS(status) && why.length > 0) why.body[--why.length] = '\0';
    return status;
}

// Of the two deliveries, a failing one replaces the result, the text's
// last.
int32_t delivered(int32_t date, int32_t text) {
    if (!VORL_STATUS_IS_SUCCESS(text)) return text;
    if (!VORL_STATUS_IS_SUCCESS(date)) return date;
    return VORL__OK;
}

// The next record of the open message through deliver (when, why), once
// the outputs are known to take it (ready).
template <class Deliver>
int32_t read_failure_log(api_qu_context **handle, bool ready, Deliver deliver) {
    qu_context *c = open_message(handle);
    if (c == nullptr) return VORL__BADCONTEXT;
    if (!ready) return VORL__INVSTRDES;
    vstring when;
    bigvstring why;
    const int32_t status = next_record(c, when, why);
    return VORL_STATUS_IS_SUCCESS(status) ? deliver(when, why) : status;
}

}  // namespace

int32_t VORL_read_failure_log(api_qu_context **handle, api_descriptor *date, os_uword *date_length,
                              api_descriptor *text, os_uword *text_length) {
    const bool ready = vorl::usable_output(date, date_length) && vorl::usable_output(text, text_length);
    return read_failure_log(handle, ready, [&](const vstring &when, const bigvstring &why) {
        const int32_t first = vorl::vstring_todesc(&when, date, date_length);
        return delivered(first, vorl::bigvstring_todesc(&why, text, text_length));
    });
}

int32_t VORLreadFailureLog(api_qu_context **handle, char *date, int *date_length, char *text, int *text_length) {
    const bool ready = date != nullptr && date_length != nullptr && text != nullptr && text_length != nullptr;
    return read_failure_log(handle, ready, [&](const vstring &when, const bigvstring &why) {
        const int32_t first = vorl::vstring_tostring(&when, date, date_length);
        return delivered(first, vorl::bigvstring_tostring(&why, text, text_length));
    });
}

int32_t VORLgetAuthInfo(api_qu_context **handle, VORL_auth_info *info, int size) {
    if (info == nullptr || size < static_cast<int>(sizeof(VORL_auth_info))) return VORL__BADCONTEXT;
    const qu_context *c = open_message(handle);
    if (c == nullptr) return VORL__BADCONTEXT;
    const int32_t n = std::clamp(c->qu_source_auth.length, 0, int32_t{VSTRING_CAPACITY});
    if (n > 0) memcpy(info->username, c->qu_source_auth.body, static_cast<size_t>(n));
    info->username[n] = '\0';
    info->username_len = n;
    return VORL__OK;
}
