// smtp_client_setup.cc - getting a connection ready for a message.
//
// For the destination host of a message the client first asks the host
// status cache (a host that keeps failing is skipped for a growing number
// of messages; the channel's last-resort host stands in for a skipped or
// unreachable one), then reuses the open connection to that host while it
// has served fewer than ATTEMPT_TRANSACTIONS_PER_SESSION transactions
// (resetting it with RSET), or closes it (QUIT) and opens a new one: the
// MX hosts one after another through the caller's open callback, each
// attempt written to the connection log.  A new connection is greeted
// (EHLO or LHLO, else HELO), then STARTTLS, AUTH, an initial command,
// ETRN and VERB as the channel says.  A missing EHLO reply, or a missing
// reply to HELO after a refused EHLO or to a reset, closes the connection
// and starts again on a new one greeted with HELO.
//
// A connection that the server side handed over after TURN
// (smtp_open_connection length -1, then -2) is used as it is: never
// opened, reconnected or closed here.
//
// Interface (smtp/smtp_client_session.h): connect_for_message,
// client_own_name.
// Diagnostics: with dequeue_debug, a time-stamped line per decision.
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "smtp/smtp_client_session.h"
#include "vorl/build_config.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/queue/counters.h"
#include "vorl/queue/dequeue.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr rp_replyval kUnknownHost = 216;
constexpr rp_replyval kConnectFailed = 146;
// The pause before a new connection replaces one that gave no reply.
constexpr unsigned kReconnectPause = VORL_TEST_BUILD ? 1 : 5;

smtp_context *ctx(const smtp_client_call *call) { return *call->context; }

bool same_host(const vstring &a, const vstring &b) {
    return a.length == b.length && a.length >= 0 && strncasecmp(a.body, b.body, static_cast<size_t>(a.length)) == 0;
}

bool turn_connection(const smtp_client_call *call) { return ctx(call)->smtp_open_connection.length < 0; }

// How a step of the connection ended.
enum class step { ready, next_attempt, restart };

// Step 5: the cached verdict on the host, falling back to the last
// resort host.
rp_replyval check_host(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    const mm_channel *ch = client_channel(call);
    while (true) {
        client_debug(call, "Setting up connection to \"%.*s\", initial mailbox \"%.*s\"\n", call->to_system.length,
                     call->to_system.body, call->to_mailbox.length, call->to_mailbox.body);
        if (turn_connection(call))
            client_debug(call, "TURNed connection open\n");
        else if (c->smtp_open_connection.length == 0)
            client_debug(call, "No connection currently open\n");
        else
            client_debug(call, "Connection currently open to \"%.*s\" via \"%.*s\"\n", c->smtp_open_connection.length,
                         c->smtp_open_connection.body, c->smtp_actual_connection.length,
                         c->smtp_actual_connection.body);
        if (turn_connection(call) || ch->cache == 0) return RP_OK;
        const rp_replyval r = host_cache_check(c, ch->cache, &call->to_system, &call->why, call->dequeue_debug);
        if (rp_isbad(r) && call->last_resort.length > 0 && !same_host(call->last_resort, call->to_system)) {
            copyvstring(&call->to_system, &call->last_resort);
            client_debug(call, "  Fallback to last resort system: %.*s\n", call->to_system.length,
                         call->to_system.body);
            continue;
        }
        if (rp_isgood(r)) call->why.length = 0;
        return r;
    }
}

void send_text(smtp_client_call *call, const char *word, const vstring *rest) {
    vstring &b = call->buffer;
    initstrings(&b, word);
    if (rest != nullptr) catvstring(&b, rest);
    (void)send_command(call, &b, command_flush, SMTP_COMMAND_TRANSMIT_TIME);
}

// Step 7.3: EHLO or LHLO, else HELO.
step greet(smtp_client_call *call) {
    const mm_channel *ch = client_channel(call);
    vstring name{};
    client_own_name(&name);
    const int ehlo = call->try_ehlo == YNM_YES ? client_dialogue_steps.send_ehlo(call, &name, ch->smtp >= 5) : -2;
    if (ehlo == 1) return step::ready;
    if (ehlo == -1) {
        if (turn_connection(call)) smtp_error_exit();
        drop_and_pause(call);
        call->try_ehlo = YNM_NO;
        return step::restart;
    }
    if (client_dialogue_steps.send_helo(call, &name, ehlo == 0) == 0) {
        if (turn_connection(call)) smtp_error_exit();
        drop_and_pause(call);
        call->try_ehlo = YNM_NO;
        return step::restart;
    }
    return step::ready;
}

// Step 7.5: the initial command, ETRN and VERB.
void after_greeting(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    const mm_channel *ch = client_channel(call);
    if (c->smtp_initial_command.length > 0) {
        copyvstring(&call->buffer, &c->smtp_initial_command);
        (void)send_command(call, &call->buffer, command_flush, SMTP_COMMAND_TRANSMIT_TIME);
        check_ignore(call, nullptr);
    }
    if (ch->sendetrn.length > 0 && server_offers(call, "ETRN")) {
        vstring node{};
        initstring(&node, ch->sendetrn.body, ch->sendetrn.length);
        send_text(call, "ETRN ", &node);
        check_ignore(call, "ETRN");
    }
    if (ch->verb == -1 || ch->verb == 1) {
        const char *word = ch->verb == 1 ? "VERB ON" : "VERB OFF";
        send_text(call, word, nullptr);
        (void)check_reply(call, true, word);
    }
}

// Step 7: the session on a new (or handed-over) connection.
step start_session(smtp_client_call *call, boolean initial_status) {
    smtp_context *c = ctx(call);
    const mm_channel *ch = client_channel(call);
    call->read_buffer.length = 0;
    call->read_index = 1;
    c->smtp_enhanced_codes = FALSE;
    c->smtp_try_notary = ch->notary ? YNM_MAYBE : YNM_NO;
    c->smtp_vorl_found = FALSE;
    call->why.length = 0;
    if (turn_connection(call)) {
        c->smtp_open_connection.length = -2;
    } else {
        copyvstring(&c->smtp_open_connection, &call->to_system);
        copyvstring(&c->smtp_quc_context->qu_destination_system, &call->tmpv);
        copyvstring(&c->smtp_actual_connection, &call->tmpv);
    }
    dispose_options(&c->smtp_ehlo_options);
    c->smtp_streaming_allowed = ch->ovrfy == 0 ? ch->streaming : 0;
    if (initial_status) {
        client_debug(call, "Reading initial status line from remote server...\n");
        const int g = client_dialogue_steps.read_greeting(call);
        if (g == -1 || g == 0) {
            close_connection(call, 'X');
            client_debug(call, g == -1 ? "4xx status received; trying next MX\n"
                                       : "No status received; trying next MX\n");
            call->some_temporary = TRUE;
            return step::next_attempt;
        }
    }
    if (ch->smtp != 0) {
        client_debug(call, "Starting SMTP dialogue\n");
        call->rset_checked = TRUE;
        if (greet(call) == step::restart) return step::restart;
    }
    if (client_dialogue_steps.tls_auth_extensions(call) == 0) return step::restart;
    if (ch->smtp != 0) after_greeting(call);
    return step::ready;
}

// Step 8: RSET on a reused connection.
step reset(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    c->smtp_write_done = FALSE;
    initstrings(&call->buffer, "RSET");
    ++call->extra_replies;
    call->rset_checked = FALSE;
    const bool held = c->smtp_streaming_allowed > 2;
    const bool flushed =
        send_command(call, &call->buffer, held ? command_no_flush : command_flush, SMTP_COMMAND_TRANSMIT_TIME);
    if (held && !flushed) {
        // Still in the write buffer: its reply is read with the next ones.
        c->smtp_write_done = FALSE;
        return step::ready;
    }
    if (!read_pending_rset(call)) {
        drop_and_pause(call);
        return step::restart;
    }
    c->smtp_write_done = FALSE;
    return step::ready;
}

// Step 6.3.5 and 6.3.6: the connection log entry of an attempt.
void log_attempt(smtp_client_call *call, bool opened) {
    smtp_context *c = ctx(call);
    const mm_channel *ch = client_channel(call);
    auto application_default = [&] {
        if (c->smtp_applicationinfo.length > 0) return;
        initstrings(&c->smtp_applicationinfo, "SMTP/");
        catvstring(&c->smtp_applicationinfo, &call->to_system);
        catvstrings(&c->smtp_applicationinfo, "/");
        catvstring(&c->smtp_applicationinfo, &call->tmpv);
    };
    const bool save = (c->smtp_log_connection & 2) != 0;
    if (opened) {
        initstrings(&c->smtp_quc_context->qu_remote_mta, "dns;");
        catvstring(&c->smtp_quc_context->qu_remote_mta, &call->tmpv);
        if (c->smtp_transportinfo.length <= 0) return;
        if (c->smtp_log_transportinfo) {
            vstring &remote = c->smtp_quc_context->qu_remote_mta;
            catvstrings(&remote, " (");
            for (int32_t i = 0; i < c->smtp_transportinfo.length; ++i) {
                const char ch0 = c->smtp_transportinfo.body[i];
                catchar(&remote, ch0 == '(' ? '[' : ch0 == ')' ? ']' : ch0 == '\\' ? '/' : ch0);
            }
            catvstrings(&remote, ")");
        }
        application_default();
        if (!log_connection_info_new('O', ch->chancode, TRUE, save, &c->smtp_transportinfo, &c->smtp_applicationinfo,
                                     nullptr, nullptr, nullptr))
            client_debug(call, "Cannot make open connection log entry\n");
        return;
    }
    client_debug(call, "Preparing log entry\n");
    c->smtp_applicationinfo.length = 0;
    application_default();
    client_debug(call, "Calling log_connection_info\n");
    if (!log_connection_info_new('Y', ch->chancode, TRUE, save, &c->smtp_transportinfo, &c->smtp_applicationinfo,
                                 nullptr, nullptr, nullptr))
        client_debug(call, "Cannot make failed connection log entry\n");
    client_debug(call, "log_connection_info returned\n");
    c->smtp_transportinfo.length = 0;
    c->smtp_quc_context->qu_remote_mta.length = 0;
}

// The outcome of the attempt loop.
struct attempt_result {
    rp_replyval result;
    step how;  // ready: connected; restart: start again at step 6; next_attempt: step 5 again (last resort)
};

// Step 6.3: the MX hosts one after another.
attempt_result attempt_hosts(smtp_client_call *call, boolean initial_status, smtp_getmx_routine getmx,
                             smtp_open_routine open) {
    smtp_context *c = ctx(call);
    const mm_channel *ch = client_channel(call);
    while (true) {
        if (turn_connection(call)) {
            const step s = start_session(call, initial_status);
            return {RP_OK, s == step::restart ? step::restart : step::ready};
        }
        rp_replyval r = next_mx_host(c, ch->mx, getmx, &call->to_system, &call->mxlist, &call->tmpv, &call->why,
                                     call->dequeue_debug);
        if (rp_isgood(r) || r == RP_NOOP) {
            int32_t handle = -1, sd = -1;
            r = open != nullptr ? open(&handle, &sd, &call->tmpv, &call->to_mailbox, &call->from_address,
                                       &smtp_environment.interface_address,
                                       client_option(call, SMTP_OPEN_CONNECTION_TIME), &call->why,
                                       &c->smtp_transportinfo, &c->smtp_applicationinfo, ch->defaultdomain,
                                       c->smtp_port, c->smtp_max_a_records)
                                : kConnectFailed;
            if (call->scontext != nullptr) *call->scontext = handle;
            c->smtp_scontext = reinterpret_cast<void *>(static_cast<intptr_t>(handle));
            c->smtp_sd = sd;
            client_debug(call, "smtp_open to %.*s returned %d\n", call->tmpv.length, call->tmpv.body, r);
            log_attempt(call, r == RP_OK);
            if (r == RP_OK) {
                const step s = start_session(call, initial_status);
                if (s == step::ready) return {RP_OK, step::ready};
                if (s == step::restart) return {RP_OK, step::restart};
                r = kConnectFailed;  // the greeting failed; the next MX host
            }
        }
        if (call->mxlist != nullptr) {
            if (r != kUnknownHost) call->some_temporary = TRUE;
            client_debug(call, "Attempt to open connection failed; trying next MX\n");
            continue;
        }
        if (r == kUnknownHost && !call->some_temporary) return {r, step::ready};
        client_debug(call, "Recording temporary connection failure in local cache\n");
        host_cache_failure(c, ch->cache, &call->to_system, kConnectFailed, &call->why);
        if (call->last_resort.length > 0 && !same_host(call->last_resort, call->to_system)) {
            copyvstring(&call->to_system, &call->last_resort);
            client_debug(call, "  Fallback to last resort system: %.*s\n", call->to_system.length,
                         call->to_system.body);
            return {RP_OK, step::next_attempt};
        }
        return {r, step::ready};
    }
}

}  // namespace

void client_own_name(vstring *name) {
    if (smtp_environment.local_alias.length > 0)
        copyvstring(name, &smtp_environment.local_alias);
    else if (mm_local_channel != nullptr)
        copyvstring(name, &mm_local_channel->official_hostname);
    else
        name->length = 0;
}

void drop_and_pause(smtp_client_call *call) {
    close_connection(call, 'X');
    sleep(kReconnectPause);
}

bool read_pending_rset(smtp_client_call *call) {
    if (call->rset_checked) return true;
    --call->extra_replies;
    call->rset_checked = TRUE;
    const bool tolerate = ctx(call)->smtp_open_successes > 1;
    if (client_dialogue_steps.check_rset(call, tolerate) != 0) return true;
    if (turn_connection(call)) smtp_error_exit();
    return false;
}

rp_replyval connect_for_message(smtp_client_call *call, boolean initial_status, smtp_getmx_routine getmx,
                                smtp_open_routine open, bool again) {
    smtp_context *c = ctx(call);
    const mm_channel *ch = client_channel(call);
    rp_replyval result = RP_OK;
    if (!again) {
        result = check_host(call);
        call->extra_replies = 0;
        call->try_ehlo = ch->ehlo < 0                ? YNM_NO
                         : ch->ehlo == 0             ? ((call->batch_mode & 1) != 0 ? YNM_NO : YNM_YES)
                         : ch->ehlo == 1             ? YNM_YES
                                                     : YNM_MAYBE;
    }
    while (true) {
        dispose_vstringl_list(&call->mxlist);
        if (rp_isbad(result)) return result;
        const int32_t attempts = c->smtp_integer_option_value_table[SMTP_ATTEMPT_TRANSACTIONS_PER_SESSION];
        if (c->smtp_open_connection.length == -2 ||
            (c->smtp_open_connection.length > 0 && c->smtp_transaction_count < attempts &&
             same_host(c->smtp_open_connection, call->to_system) && !call->connection_lost)) {
            client_debug(call, "Same system name, resetting for transaction #%d\n", c->smtp_transaction_count + 1);
            if (reset(call) == step::restart) continue;
            return RP_OK;
        }
        client_debug(call, "Opening new connection for %.*s\n", call->to_system.length, call->to_system.body);
        c->smtp_transaction_count = 0;
        if (c->smtp_open_connection.length > 0) {
            client_debug(call, "Close old connection first\n");
            if (ch->smtp != 0) send_quit(call);
            if (host_cache_remove(c, ch->cache, &c->smtp_open_connection))
                client_debug(call, "Removing previous suspect failure from error cache\n");
            close_connection(call, 'C');
        }
        call->some_temporary = FALSE;
        const attempt_result a = attempt_hosts(call, initial_status, getmx, open);
        if (a.how == step::restart) continue;
        if (a.how == step::next_attempt) {
            result = check_host(call);
            continue;
        }
        return a.result;
    }
}

}  // namespace vorl::smtp
