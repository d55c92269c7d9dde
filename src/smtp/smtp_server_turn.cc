// smtp_server_turn.cc - TURN: the roles reverse on the same connection,
// and the client receives what is queued for the access channel.
//
// Refused before a greeting, inside a transaction, on a channel without
// turn_in (or turn), before AUTH (whatever the channel requires: an
// unauthenticated client must never take another's mail), and before
// STARTTLS on a channel that requires TLS.  Accepted, the session becomes
// the SMTP client of its own peer: the connection is marked as a turned
// one, and the client engine delivers the channel's queued files one call
// each over it, with callbacks that neither look up nor open nor close
// anything.  The files are those queued when TURN came, each offered at
// most once; the reversal ends after the last of them, at the first
// result of 128 or more other than 136, and as soon as the connection is
// lost.  Then QUIT goes to the peer (after its greeting when no message
// was sent) and the session ends normally.
//
// Interface (smtp/smtp_server_internal.h): turn.
// Diagnostics, with the session's debugging: "TURN requested on channel
// ...", "Peer reply: ..."; with the channel's master debugging, each
// file's outcome ("TURN delivered ...", "TURN routine failure on ...",
// and the error text recorded).
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/smtp_server_internal.h"
#include "vorl/config/channel.h"
#include "vorl/os/names.h"
#include "vorl/os/search.h"
#include "vorl/queue/dequeue.h"
#include "vorl/smtp/client.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr rp_replyval kNoneLeft = RP_NOOP;      // 138: nothing queued
constexpr rp_replyval kTryAgain = RP_AGN;       // 136
constexpr rp_replyval kCannotOpen = 216;        // the file went meanwhile
constexpr int32_t kUnopened = -1;
constexpr size_t kChannelWidth = 32;

// ---- the callbacks of the turned connection ----

rp_replyval smtp_getmx_dummy(const vstring *, vstringl **mxlist, int32_t) {
    *mxlist = nullptr;
    return kNoneLeft;
}

rp_replyval smtp_open_dummy(int32_t *, int32_t *, vstring *, const vstring *, const vstring *, const vstring *,
                            int32_t, bigvstring *, vstring *transportinfo, vstring *applicationinfo, boolean, int32_t,
                            int32_t) {
    transportinfo->length = 0;
    applicationinfo->length = 0;
    return RP_OK;
}

rp_replyval smtp_close_dummy(void *) { return RP_OK; }

// ---- the peer's replies ----

// Reads one whole reply of the peer; a failed read ends it.
void check_reply_(smtp_server_session *s) {
    smtp_context *c = smtp_session_context(s);
    vstring line{};
    do {
        const rp_replyval r = smtp_read(c, &line, &s->read_buffer, &s->read_index,
                                        session_option(s, SMTP_STATUS_RECEIVE_TIME), status_data, &s->write_buffer,
                                        s->smtp_get, s->smtp_status_put);
        if (rp_isbad(r)) line.length = 0;
        while (line.length < 4) line.body[line.length++] = ' ';
        line.body[line.length] = '\0';
    } while (line.body[3] != ' ');
    session_debug(s, "Peer reply: %.*s\n", line.length, line.body);
}

// ---- the reversal ----

std::string_view channel_name(const mm_channel *channel) {
    const std::string_view name(channel->chancode, strnlen(channel->chancode, kChannelWidth));
    return name.substr(0, name.find(' '));
}

// The message files queued for the channel now, in name order.
std::vector<std::string> queued_files(const mm_channel *channel) {
    std::string dir = os_get_vorl_queue_dir_prefix_path();
    dir += channel_name(channel);
    std::vector<std::string> files;
    vstring path{};
    for (os_findfile_context_s *walk = os_findfile(nullptr, 1, dir.data(), static_cast<int32_t>(dir.size()), &path);
         walk != nullptr; walk = os_findfile(walk, 1, nullptr, 0, &path))
        if (path.length >= 3 && path.body[path.length - 3] == '.') files.emplace_back(path.body, path.length);
    std::sort(files.begin(), files.end());
    return files;
}

bool connection_turned(const smtp_server_session *s) {
    return smtp_session_context(s)->smtp_open_connection.length < 0;
}

void report(const smtp_server_session *s, const vstring &file, rp_replyval r) {
    if (!s->access_channel->master_debug || r == kNoneLeft) return;
    if (rp_isbad(r)) {
        debug_write_line("TURN routine failure on %.*s (%d)\n", file.length, file.body, r);
        const qu_context *q = smtp_session_context(s)->smtp_quc_context;
        if (q != nullptr && q->qu_local_reply.rp_line.length > 0)
            debug_write_line("  %.*s\n", q->qu_local_reply.rp_line.length, q->qu_local_reply.rp_line.body);
    } else {
        debug_write_line("TURN delivered %.*s\n", file.length, file.body);
    }
}

// Delivers the channel's queued files to the peer.
void deliver_queue(smtp_server_session *s) {
    smtp_context *c = smtp_session_context(s);
    qu_context *saved = c->smtp_quc_context;
    c->smtp_quc_context = nullptr;
    if (rp_isbad(quc_deinit(&c->smtp_quc_context, s->access_channel->chancode)) || c->smtp_quc_context == nullptr) {
        c->smtp_quc_context = saved;
        return;
    }
    int32_t handle = -1;
    for (const std::string &name : queued_files(s->access_channel)) {
        vstring file{};
        initstring(&file, name.data(), static_cast<int32_t>(std::min<size_t>(name.size(), VSTRING_CAPACITY)));
        const rp_replyval r =
            smtpc_dequeue(s->context, &handle, &s->access_channel, &file, FALSE, 0, TRUE, TRUE, smtp_getmx_dummy,
                          smtp_open_dummy, smtp_close_dummy, s->smtp_get, s->smtp_status_put);
        report(s, file, r);
        if (!connection_turned(s)) break;
        if (rp_isbad(r) && r != kTryAgain && r != kCannotOpen) break;
    }
    (void)quc_deend(&c->smtp_quc_context);
    c->smtp_quc_context = saved;
}

const char *refusal(const smtp_server_session *s) {
    const mm_channel *channel = s->access_channel;
    if (s->state < initreset) return "503 5.5.0 No HELO/EHLO command has been given.";
    if (s->state == submitting) return "503 5.5.0 Transaction already active.";
    if (channel->turn != turn_in && channel->turn != turn_both) return "502 5.7.1 TURN unauthorized from here.";
    if (!authenticated(s)) return "530 5.7.0 AUTH not done prior to TURN.";
    if (!tls_on(s) && requires_tls_server(channel)) return "530 5.7.0 STARTTLS not done prior to TURN.";
    return nullptr;
}

}  // namespace

void turn(smtp_server_session *s) {
    if (s->verbosity == verb_none) return;
    const std::string_view name = channel_name(s->access_channel);
    session_debug(s, "TURN requested on channel %.*s\n", static_cast<int>(name.size()), name.data());
    if (const char *text = refusal(s)) return smtp_reply(s, text, s->status_flush_type);
    // The peer speaks only when it has this reply.
    smtp_reply(s, "250 2.3.0 TURN accepted; waiting for greeting.", status_flush);
    smtp_context *c = smtp_session_context(s);
    c->smtp_open_connection.length = kUnopened;
    c->smtp_actual_connection.length = kUnopened;
    deliver_queue(s);
    // Still unopened: nothing was sent, the greeting is still to be read;
    // 0 or more: the client engine gave the connection up.
    const int32_t state = c->smtp_open_connection.length;
    if (state == kUnopened) check_reply_(s);
    if (state < 0) {
        vstring quit{};
        initstrings(&quit, "QUIT");
        const rp_replyval r = smtp_write(c, &quit, command_flush, s->enqueue_debug, &s->write_buffer,
                                         session_option(s, SMTP_COMMAND_TRANSMIT_TIME), s->smtp_status_put, nullptr);
        if (rp_isgood(r)) check_reply_(s);
    }
    c->smtp_open_connection.length = 0;
    c->smtp_actual_connection.length = 0;
    smtp_normal_exit(s);
}

}  // namespace vorl::smtp
