// api_submit.h - one whole submission through the interface's enqueue
// calls, as a program of the interface makes it: the interface benchmark
// in process, and its submission program once per process.
//
// Interface: submit() queues text (header lines, the empty line, the body;
// lines ending in LF) from sender to recipients on channel l:
// VORL_start_message_envelope, VORL_add_recipient for each recipient,
// VORL_start_message_header, VORL_write_line for each header line (its LF
// left off), VORL_start_message_body, VORL_write_text for the body in
// pieces of at most body_piece characters (the largest a descriptor holds
// that the interface hands on as whole engine pieces of 8192), and
// VORL_enqueue_message.  The library is started (VORL_initialize) before.
//
// Diagnostics: submit() is false with *why naming the call that failed,
// its status and the context's detailed reply (the message is aborted
// when a context is left open); a recipient counts as failed unless the
// engine accepted it (VORL__OK).
#ifndef VORL_BENCH_API_SUBMIT_H
#define VORL_BENCH_API_SUBMIT_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "vorl/api/descriptor.h"
#include "vorl/api/enqueue.h"
#include "vorl/status.h"

namespace api_submit {

constexpr size_t body_piece = 7 * 8192;

inline api_descriptor descriptor(const char *text, size_t length) {
    return api_descriptor{const_cast<char *>(text), static_cast<uint32_t>(length)};
}

inline api_descriptor descriptor(const std::string &text) { return descriptor(text.data(), text.size()); }

// False with *why when status is no success (or, for a recipient, not
// VORL__OK); an open context is aborted then.
inline bool check(mm_context **c, const char *call, int32_t status, bool exact, std::string *why) {
    if (exact ? status == VORL__OK : VORL_STATUS_IS_SUCCESS(status)) return true;
    char reply[253];
    api_descriptor out = descriptor(reply, sizeof reply - 1);
    os_uword length = 0;
    if (VORL_get_error_text(c, &out, &length) != VORL__OK) length = 0;
    *why = std::string(call) + ": " + VORLerrorToText(status) + " (" + std::string(reply, length) + ")";
    if (*c != nullptr) (void)VORL_abort_message(c);
    return false;
}

inline bool submit(const std::string &sender, const std::vector<std::string> &recipients, const std::string &text,
                   std::string *why) {
    mm_context *c = nullptr;
    const api_descriptor channel = descriptor("l", 1), from = descriptor(sender);
    if (!check(&c, "VORL_start_message_envelope", VORL_start_message_envelope(&c, &channel, &from), false, why))
        return false;
    for (const std::string &r : recipients) {
        const api_descriptor to = descriptor(r);
        if (!check(&c, "VORL_add_recipient", VORL_add_recipient(&c, &to, nullptr), true, why)) return false;
    }
    if (!check(&c, "VORL_start_message_header", VORL_start_message_header(&c), false, why)) return false;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos && nl > at; at = nl + 1) {
        const api_descriptor line = descriptor(text.data() + at, nl - at);
        if (!check(&c, "VORL_write_line", VORL_write_line(&c, &line), false, why)) return false;
    }
    if (!check(&c, "VORL_start_message_body", VORL_start_message_body(&c), false, why)) return false;
    // The empty line that ends the header is the one the body start wrote.
    if (at < text.size() && text[at] == '\n') ++at;
    for (; at < text.size(); at += body_piece) {
        const api_descriptor piece = descriptor(text.data() + at, std::min(body_piece, text.size() - at));
        if (!check(&c, "VORL_write_text", VORL_write_text(&c, &piece), false, why)) return false;
    }
    return check(&c, "VORL_enqueue_message", VORL_enqueue_message(&c), false, why);
}

}  // namespace api_submit

#endif
