// enqueue_submit.h - one whole submission through the context calls, as
// the enqueue benchmark makes it in its threads and its submission program
// makes it once per process: the settings both take after start-up, and
// the message from a sender to recipients handed over from channel l.
//
// Interface: settle() after mm_init (queue cache mode 1, the directory
// scan; FSYNC on; checking that l takes any local part, as no system
// account stands behind the benchmark's recipients); submit() from
// mmc_winit to mmc_wtend
// on a context of the caller's; message() the benchmarks' sample message.
//
// Diagnostics: settle() names what is missing (an error text, empty when
// ready); submit() is false with *why holding the reply that refused the
// message or one of its recipients.
#ifndef VORL_BENCH_ENQUEUE_SUBMIT_H
#define VORL_BENCH_ENQUEUE_SUBMIT_H

#include <cstdio>
#include <string>
#include <vector>

#include "bench_messages.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace enqueue_submit {

inline std::string settle() {
    const mm_channel *l = mm_lookup_channel("l");
    if (l == nullptr) return "the configuration has no channel l";
    // A channel of the image is read-only: the configuration itself must
    // give l validatelocalnone.
    if (l->validatelocal != 0) return "channel l validates local parts (validatelocalnone missing)";
    os_environment.queue_cache_mode = 1;
    os_environment.mm_fsync = TRUE;
    return {};
}

inline std::string reply_text(const mm_context *c) {
    rp_bufstruct reply{};
    mmc_rrply(c, &reply);
    return std::to_string(reply.rp_val) + " " +
           std::string(reply.rp_line.body, static_cast<size_t>(reply.rp_line.length));
}

// True when the last call's detailed reply is want (96: the recipient was
// taken as good; 32: the message was queued).
inline bool replied(const mm_context *c, rp_replyval want) {
    rp_bufstruct reply{};
    mmc_rrply(c, &reply);
    return reply.rp_val == want;
}

// A header of five fields and about body bytes of body
// (bench_messages::sample_message), LF line ends, as a local submission
// reads it.
inline std::string message(size_t body) {
    const std::string &crlf = bench_messages::sample_message(
        "From: bench-sender@site-a.example\r\nTo: rcpt0@site-a.example\r\n"
        "Subject: a message for the benchmark\r\nDate: Mon, 28 Dec 2026 10:00:00 +0000\r\n"
        "Message-ID: <bench@site-a.example>\r\n\r\n",
        body);
    std::string lf;
    lf.reserve(crlf.size());
    for (char ch : crlf)
        if (ch != '\r') lf += ch;
    return lf;
}

inline bool submit(mm_context *c, const std::string &sender, const std::vector<std::string> &recipients,
                   const std::string &text, std::string *why) {
    char channel[33];
    snprintf(channel, sizeof channel, "%-32s", "l");
    vstring ret{}, envelope_id{};
    initstrings(&ret, sender.c_str());
    if (mmc_winit(c, channel, &ret, &envelope_id) != RP_OK) {
        *why = "mmc_winit: " + reply_text(c);
        return false;
    }
    for (const std::string &r : recipients) {
        vstring address{}, none{};
        initstrings(&address, r.c_str());
        mmc_wadr(c, &none, &address);
        if (!replied(c, RP_AOK)) {
            *why = "mmc_wadr " + r + ": " + reply_text(c);
            mmc_wkill(c);
            return false;
        }
    }
    bench_messages::feed_text(c, text);
    if (mmc_wtend(c) != RP_OK || !replied(c, RP_MOK)) {
        *why = "mmc_wtend: " + reply_text(c);
        return false;
    }
    return true;
}

}  // namespace enqueue_submit

#endif
