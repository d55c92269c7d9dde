// fuzz_reply_script.h - the far end of the SMTP client's fuzz targets: a
// stream of reply bytes handed out in packets of a fixed size by a
// scripted read callback, with read failures at chosen offsets (each
// failure is one read that fails before the bytes behind it come), a
// write callback that takes anything within bounds, the submission
// context every run's session shares, and a client call over the script.
#ifndef VORL_FUZZ_FUZZ_REPLY_SCRIPT_H
#define VORL_FUZZ_FUZZ_REPLY_SCRIPT_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "fuzz_pieces.h"
#include "smtp/smtp_client_internal.h"
#include "vorl/enqueue/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/reply.h"

namespace vorl::fuzz {

struct reply_script {
    std::string stream;
    size_t at = 0;
    std::deque<std::pair<size_t, rp_replyval>> failures;  // offset, the failed read's value
    size_t packet = 1;
    int calls = 0;

    // The callback calls that can still bring something.
    size_t left() const { return (stream.size() - at + packet - 1) / packet + 2 * failures.size(); }

    // The read callback; the handle is the script.
    static rp_replyval read(void *handle, char *buffer, int32_t *length, int32_t, read_type) {
        auto *s = static_cast<reply_script *>(handle);
        ++s->calls;
        check(*length >= 1 && *length <= HUGEVSTRING_CAPACITY);
        if (!s->failures.empty() && s->failures.front().first <= s->at) {
            const rp_replyval failure = s->failures.front().second;
            s->failures.pop_front();
            *length = 0;
            return failure;
        }
        if (s->at >= s->stream.size()) return RP_EOF;
        size_t n = std::min({s->packet, s->stream.size() - s->at, static_cast<size_t>(*length)});
        if (!s->failures.empty()) n = std::min(n, s->failures.front().first - s->at);
        memcpy(buffer, s->stream.data() + s->at, n);
        s->at += n;
        *length = static_cast<int32_t>(n);
        return RP_OK;
    }
    static rp_replyval write(void *, const char *, int32_t length, boolean, int32_t) {
        check(length >= 0 && length <= HUGEVSTRING_CAPACITY);
        return RP_OK;
    }
};

// The submission context of every run (made once per process).
inline mm_context *reply_script_submission() {
    static mm_context *mm = nullptr;
    if (mm == nullptr) mmc_sbinit(&mm);
    return mm;
}

// A client call on the session *context (made zeroed by the caller) over
// script: packet mode, both line-end switches, no socket, the shared
// submission context.
inline void start_scripted_call(smtp_context **context, vorl::smtp::smtp_client_call *call, reply_script *script) {
    smtp_context *c = *context;
    c->smtp_lf_enough = c->smtp_cr_enough = TRUE;
    c->smtp_packet_size_limit = HUGEVSTRING_CAPACITY;
    c->smtp_max_local_packet_size = HUGEVSTRING_CAPACITY;
    c->smtp_sd = -1;
    c->smtp_mmc_context = reply_script_submission();
    c->smtp_scontext = script;
    call->context = context;
    call->smtp_status_get = reply_script::read;
    call->smtp_put = reply_script::write;
    call->read_index = 1;
}

}  // namespace vorl::fuzz

#endif
