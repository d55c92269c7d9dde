// smtp_client_transaction.cc - one mail transaction of the client.
//
// On a connection made ready for the message: TICK when the channel asks
// for it, MAIL FROM (or SEND, SAML, SOML) with the ESMTP parameters the
// server offers, one RCPT TO per recipient (after a VRFY when the channel
// verifies outgoing addresses), and DATA when any recipient is accepted
// or still unchecked.  Commands are pipelined by the connection's level
// (smtp_streaming_allowed): RCPT from level 1, MAIL FROM from 2, RSET
// from 3 (smtp_client_setup.cc), and at level 4 (PIPELINING offered) the
// last RCPT too; at most 15 RCPT commands are held before one is flushed
// and the replies owed so far are read.
//
// Parameter bounds: MAIL FROM is built in a long buffer, each parameter
// added only when the command with it stays within that parameter's
// bound (ENVID 8183, AUTH= and RELAY 8184, RET 8185, SIZE 8175); the xtext
// values of ENVID and AUTH= hold at most 100 characters.  RCPT is built in
// a long buffer too, so that a long address is sent whole; NOTIFY and
// ORCPT are added only while the command stays at most 249 characters.
// AUTH= passes on the envelope's source authentication only.
//
// Once a reply could not be read the connection is lost: nothing more is
// sent on it, the recipients still owed a reply are deferred, no DATA
// goes out, the accepted recipients are deferred too and the connection
// is closed.
//
// Interface (smtp/smtp_client_session.h): run_transaction,
// server_offers, take_rest_as_good.
// Diagnostics: with dequeue_debug, the DSN, RELAY and extra-address lines
// (time-stamped); the line layer writes the commands.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "smtp/smtp_client_session.h"
#include "vorl/address/parse.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/queue/dequeue.h"
#include "vorl/util/options.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"
#include "vorl/util/xtext.h"

namespace vorl::smtp {

namespace {

constexpr int32_t kEnvidBound = 8183;
constexpr int32_t kRetBound = 8185;
constexpr int32_t kAuthBound = 8184;
constexpr int32_t kSizeBound = 8175;
constexpr int32_t kRelayBound = 8184;
constexpr int32_t kRcptParameterBound = 249;
constexpr int32_t kParameterXtext = 100;
constexpr int32_t kOrcptXtext = 250;
constexpr int32_t kHeldRcpts = 15;
constexpr int32_t kVrfyCutAfter = 6;
constexpr int32_t kSaslPassAuth = 4;
constexpr int32_t kRelayOpertype = 2;
constexpr int32_t kNotifyFailure = 4, kNotifySuccess = 8, kNotifyDelay = 16;

smtp_context *ctx(const smtp_client_call *call) { return *call->context; }
qu_context *queue(const smtp_client_call *call) { return ctx(call)->smtp_quc_context; }
std::string_view view(const vstring &v) { return {v.body, static_cast<size_t>(v.length > 0 ? v.length : 0)}; }

// Appends a parameter when the command with it stays within bound.
void add_parameter(bigvstring *command, std::string_view parameter, int32_t bound) {
    if (command->length + static_cast<int32_t>(parameter.size()) > bound) return;
    memcpy(command->body + command->length, parameter.data(), parameter.size());
    command->length += static_cast<int32_t>(parameter.size());
    command->body[command->length] = '\0';
}

// "<address>", unless it is already bracketed; "<>" for none.
void add_path(bigvstring *command, const vstring &address) {
    const std::string_view a = view(address);
    if (!a.empty() && a.front() == '<' && a.back() == '>') {
        catbigvstring(command, &address);
        return;
    }
    bigcatvstrings(command, "<");
    catbigvstring(command, &address);
    bigcatvstrings(command, ">");
}

// The xtext of value as " NAME=xtext", empty when it does not fit limit.
std::string xtext_parameter(const char *name, const vstring &value, int32_t limit) {
    vstring x{};
    if (!encode_xtext(&x, &value, limit, 0)) return {};
    return std::string(" ") + name + "=" + std::string(view(x));
}

// Reads the owed reply to a pipelined MAIL FROM, if any: false when it
// was missing where that is tolerated.
bool read_pending_mail_from(smtp_client_call *call, bool tolerate) {
    if (call->mail_from_checked) return true;
    --call->extra_replies;
    call->mail_from_checked = TRUE;
    return client_dialogue_steps.check_mail_from(call, tolerate, false) != 0;
}

// Both owed replies, with no read failure tolerated.
void read_owed_replies(smtp_client_call *call) {
    if (!read_pending_rset(call)) smtp_error_exit();
    if (!read_pending_mail_from(call, false)) smtp_error_exit();
}

}  // namespace

void take_rest_as_good(smtp_client_call *call) {
    while (call->more_addresses) {
        start_good_address(call);
        const rp_replyval r = quc_radr(queue(call), &call->orig_to_address, &call->to_address);
        if (r == RP_EOF) break;
        if (rp_isbad(r)) local_error_exit(r);
    }
    call->more_addresses = FALSE;
}

namespace {

// SEND or SAML that the server does not offer: the message returns to
// its sender (recipients that had already failed reported too).
void refuse_unoffered(smtp_client_call *call, const char *word) {
    char kind[64];
    const int n = snprintf(kind, sizeof kind, "Message rejected; %s not supported", word);
    static const bigvstring kEmpty{};
    static const vstring kNoStatus{};
    return_whole_message(call, kind, n, &kEmpty, &kNoStatus);
}

const char *const kSubmitWords[] = {"MAIL", "SEND", "SAML", "SOML"};

// The MAIL FROM command with its parameters; false when the message was
// refused for an unoffered SEND or SAML.
bool build_mail_from(smtp_client_call *call, bigvstring *command) {
    smtp_context *c = ctx(call);
    qu_context *q = queue(call);
    const mm_channel *ch = client_channel(call);
    int type = call->submit_type >= 0 && call->submit_type <= 3 ? call->submit_type : 0;
    if (type != 0 && c->smtp_ehlo_options != nullptr && !server_offers(call, kSubmitWords[type])) {
        if (type == 3) {
            type = 0;
            call->submit_type = mm_submit_mail;
        } else {
            refuse_unoffered(call, kSubmitWords[type]);
            return false;
        }
    }
    biginitstrings(command, kSubmitWords[type]);
    bigcatvstrings(command, " FROM:");
    add_path(command, call->from_address);
    if (call->downgrade == YNM_MAYBE) {
        if (server_offers(call, "8BITMIME"))
            add_parameter(command, " BODY=8BITMIME", BIGVSTRING_CAPACITY);
        else
            call->downgrade = YNM_YES;
    }
    if (c->smtp_try_notary == YNM_YES) {
        client_debug(call, "DSN originator notifications can be passed along\n");
        q->qu_handle_notary = FALSE;
        if (call->envelope_id.length > 0)
            add_parameter(command, xtext_parameter("ENVID", call->envelope_id, kParameterXtext), kEnvidBound);
        if (q->qu_content_return == 1 || q->qu_content_return == 3)
            add_parameter(command, " RET=HDRS", kRetBound);
        else if (q->qu_content_return == 2)
            add_parameter(command, " RET=FULL", kRetBound);
    }
    if ((ch->sasl & kSaslPassAuth) != 0 && q->qu_source_auth.length > 0 && server_offers(call, "AUTH"))
        add_parameter(command, xtext_parameter("AUTH", q->qu_source_auth, kParameterXtext), kAuthBound);
    int32_t blocks = 0, lines = 0;
    if (server_offers(call, "SIZE") && rp_isgood(quc_get_sizes(q, &blocks, &lines)) && blocks > 0) {
        const int64_t block_size = mm_master_table != nullptr ? mm_master_table->block_size : 1;
        add_parameter(command, " SIZE=" + std::to_string(static_cast<int64_t>(blocks) * block_size), kSizeBound);
    }
    if (ch->opertype == kRelayOpertype && server_offers(call, "RELAY")) {
        client_debug(call, "RELAY extension found; relay marking used\n");
        add_parameter(command, " RELAY", kRelayBound);
    }
    return true;
}

// Step 9.4: MAIL FROM sent and, unless held, its reply read.
transaction_end mail_from(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    bigvstring command;
    while (true) {
        if (!build_mail_from(call, &command)) return transaction_end::ended;
        const bool tolerate = c->smtp_open_successes > 1;
        if (c->smtp_streaming_allowed > 1 && (call->submit_type == mm_submit_mail || c->smtp_ehlo_options != nullptr)) {
            ++call->extra_replies;
            call->mail_from_checked = FALSE;
            if (send_big_command(call, &command, command_no_flush, SMTP_MAIL_TRANSMIT_TIME)) {
                if (!read_pending_rset(call) || !read_pending_mail_from(call, tolerate))
                    return transaction_end::reconnect;
            }
            break;
        }
        (void)send_big_command(call, &command, command_flush, SMTP_MAIL_TRANSMIT_TIME);
        if (!read_pending_rset(call)) return transaction_end::reconnect;
        call->mail_from_checked = TRUE;
        const bool soml = call->submit_type == mm_submit_soml;
        const int r = client_dialogue_steps.check_mail_from(call, tolerate, soml);
        if (r == 0) return transaction_end::reconnect;
        if (r < 0 && soml) {
            call->submit_type = mm_submit_mail;
            continue;
        }
        break;
    }
    c->smtp_write_done = FALSE;
    return transaction_end::no_data;
}

// The address VRFY asks about: with ovrfy 1 the local part alone, when
// the first at sign outside quotes stands after the sixth character.
void vrfy_address(const smtp_client_call *call, bigvstring *command) {
    biginitstrings(command, "VRFY ");
    const vstring &a = call->to_address;
    int32_t length = a.length;
    if (client_channel(call)->ovrfy == 1) {
        bool quoted = false;
        for (int32_t i = 0; i < a.length; ++i) {
            if (a.body[i] == '\\' && i + 1 < a.length) {
                ++i;
            } else if (a.body[i] == '"') {
                quoted = !quoted;
            } else if (a.body[i] == '@' && !quoted) {
                if (i >= kVrfyCutAfter) length = i;
                break;
            }
        }
    }
    const int32_t n = command->length;
    memcpy(command->body + n, a.body, static_cast<size_t>(length));
    command->length = n + length;
    command->body[command->length] = '\0';
}

// The ORCPT parameter of the current recipient, empty when none goes.
std::string orcpt_parameter(const smtp_client_call *call) {
    const smtp_context *c = ctx(call);
    const std::string_view orig = view(call->orig_to_address);
    const size_t semi = orig.find(';');
    if (orig.size() < 2 || semi == std::string_view::npos || semi >= orig.size() - 1) return {};
    if (semi != 6 || strncasecmp(orig.data(), "rfc822", 6) != 0)
        return xtext_parameter("ORCPT", call->orig_to_address, kOrcptXtext);
    bigvstring rest;
    biginitstring(&rest, orig.data() + 7, static_cast<int32_t>(orig.size() - 7));
    ap_address_list *list = ap_parse(&rest, nullptr);
    const ap_mailbox *mbox = list != nullptr ? ap_addr_list_ref_to_mbox_ref(list) : nullptr;
    std::string out;
    if (mbox != nullptr) {
        vstring rendered{};
        ap_mailbox_ref_to_vstring(&rendered, mbox, FALSE, AP_PART_LOCAL | AP_PART_DOMAIN);
        const bool same = rendered.length == call->to_address.length &&
                          strncasecmp(rendered.body, call->to_address.body, static_cast<size_t>(rendered.length)) == 0;
        if (!(c->smtp_streaming_allowed > 0 && !c->smtp_vorl_found && same)) {
            vstring typed;
            initstrings(&typed, "rfc822;");
            catvstring(&typed, &rendered);
            out = xtext_parameter("ORCPT", typed, kOrcptXtext);
        }
    }
    ap_dispose_address_list(list);
    return out;
}

// RCPT TO for the current recipient, with NOTIFY and ORCPT under DSN.
void build_rcpt(smtp_client_call *call, bigvstring *command) {
    const smtp_context *c = ctx(call);
    biginitstrings(command, "RCPT TO:");
    add_path(command, call->to_address);
    if (c->smtp_try_notary != YNM_YES) {
        call->notary_position1 = call->notary_position2 = command->length;
        return;
    }
    client_debug(call, "DSN recipient notifications can be passed along\n");
    const int32_t flags = queue(call)->qu_delivery_receipts;
    std::string notify;
    if ((flags & kNotifyFailure) != 0) notify += "FAILURE,";
    if ((flags & kNotifySuccess) != 0) notify += "SUCCESS,";
    if ((flags & kNotifyDelay) != 0) notify += "DELAY,";
    if (notify.empty())
        notify = "NEVER";
    else
        notify.pop_back();
    add_parameter(command, " NOTIFY=" + notify, kRcptParameterBound);
    call->notary_position1 = command->length;
    add_parameter(command, orcpt_parameter(call), kRcptParameterBound);
    call->notary_position2 = c->smtp_streaming_allowed <= 0 ? command->length : call->notary_position1;
}

// The replies owed for everything sent so far.
void read_rcpt_replies(smtp_client_call *call, bigvstring *last_command) {
    read_owed_replies(call);
    const bool retry = call->notary_position1 != call->notary_position2;
    while (call->unchecked_addresses != nullptr) {
        if (check_address(call, true, retry) != 0 || !retry) continue;
        // A 50x to a command with ORCPT: once more without it.
        last_command->length = call->notary_position1;
        last_command->body[last_command->length] = '\0';
        (void)send_big_command(call, last_command, command_flush, SMTP_RCPT_TRANSMIT_TIME);
        (void)check_address(call, true, false);
    }
    ctx(call)->smtp_write_done = FALSE;
}

// Step 9.5: every recipient of the message file.
void recipients(smtp_client_call *call) {
    const smtp_context *c = ctx(call);
    const mm_channel *ch = client_channel(call);
    int32_t held = 0;
    bigvstring command;
    while (call->more_addresses) {
        start_unchecked_address(call);
        bool refused = false;
        if (ch->ovrfy == -1 || ch->ovrfy == 1) {
            vrfy_address(call, &command);
            (void)send_big_command(call, &command, command_flush, SMTP_RCPT_TRANSMIT_TIME);
            refused = check_address(call, false, false) == 0;
        }
        if (!refused) {
            ++held;
            build_rcpt(call, &command);
        }
        const rp_replyval r = quc_radr(queue(call), &call->orig_to_address, &call->to_address);
        if (rp_isbad(r) && r != RP_EOF) local_error_exit(r);
        call->more_addresses = r != RP_EOF ? TRUE : FALSE;
        if (refused) continue;
        const bool pipelined = c->smtp_streaming_allowed > 0 && held <= kHeldRcpts && ch->ovrfy == 0 &&
                               (c->smtp_streaming_allowed > 3 || call->more_addresses);
        const bool flushed =
            send_big_command(call, &command, pipelined ? command_no_flush : command_flush, SMTP_RCPT_TRANSMIT_TIME);
        if (flushed || !pipelined) {
            held = 0;
            read_rcpt_replies(call, &command);
        }
    }
}

// The DATA step (on NOSMTP channels the text alone): whether the text
// went is the step's to say.
transaction_end data_step(smtp_client_call *call) {
    client_dialogue_steps.send_data(call);
    return call->text_sent ? transaction_end::data_sent : transaction_end::no_data;
}

}  // namespace

bool server_offers(const smtp_client_call *call, const char *keyword) {
    option *options = ctx(call)->smtp_ehlo_options;
    if (options == nullptr) return false;
    vstring name, value{};
    initstrings(&name, keyword);
    return get_option_string(&options, &name, &value) != FALSE;
}

transaction_end run_transaction(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    qu_context *q = queue(call);
    const mm_channel *ch = client_channel(call);
    if (ch->smtp == 0) {
        start_good_address(call);
        while (rp_isgood(quc_radr(q, &call->orig_to_address, &call->to_address)))
            client_debug(call, "Ignoring extra address: \"%.*s\"\n", call->to_address.length, call->to_address.body);
        call->more_addresses = FALSE;
        return data_step(call);
    }
    if (ch->tick > 0 || (ch->tick == 0 && call->batch_mode == 1)) {
        if (!read_pending_rset(call)) return transaction_end::reconnect;
        vstring id{};
        next_tick_id(c, &id);
        initstrings(&call->buffer, "TICK ");
        catvstring(&call->buffer, &id);
        (void)send_command(call, &call->buffer, command_flush, SMTP_COMMAND_TRANSMIT_TIME);
        (void)check_reply(call, true, "TICK");
    }
    ++c->smtp_transaction_count;
    copyvstring(&q->qu_log_misc.transportinfo, &c->smtp_transportinfo);
    copyvstring(&q->qu_log_misc.applicationinfo, &c->smtp_applicationinfo);
    q->qu_log_misc.tls_used = c->smtp_tls_done > 0 ? TRUE : FALSE;
    q->qu_log_misc.sasl_used = c->smtp_sasl_client_done ? TRUE : FALSE;

    const transaction_end m = mail_from(call);
    if (m != transaction_end::no_data) return m;
    recipients(call);
    if (call->connection_lost) {
        // Nothing more goes to this server: the accepted recipients wait
        // for another connection too.
        good_to_ugly(call);
        close_connection(call, 'X');
        return transaction_end::no_data;
    }
    if (call->good_addresses == nullptr && call->unchecked_addresses == nullptr) return transaction_end::no_data;
    initstrings(&call->buffer, "DATA");
    (void)send_command(call, &call->buffer, command_flush, SMTP_COMMAND_TRANSMIT_TIME);
    read_owed_replies(call);
    while (call->unchecked_addresses != nullptr) (void)check_address(call, true, false);
    return data_step(call);
}

}  // namespace vorl::smtp
