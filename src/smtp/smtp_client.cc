// smtp_client.cc - one call of the SMTP client: one message delivered.
//
// A call takes one message file from the session's dequeue context (the
// named one, or the next of the channel), routes its first routable
// recipient to a host, gets a connection ready for it (reused or opened,
// smtp_client_setup.cc), runs the transaction (smtp_client_transaction.cc)
// and ends the message: bad recipients reported, deferred ones queued
// again in a new file, the file finished; a message whose every
// recipient was deferred is requeued whole.  The connection stays open
// for the next call unless no_more_messages is set.
//
// The nested steps leave through two exits (client_exit): the local exit
// (a queue, submission or header routine failed: the message file is
// released without an attempt record) and the SMTP exit (the dialogue
// failed: the file is requeued with the submission context's reply text,
// the host entered in the status cache, the connection closed with "X").
// Both end the call without QUIT.  A step that settles the message
// itself (a bounce of every recipient, a refused DATA) leaves through
// the settled exit, which ends the call normally.
//
// Interface (vorl/smtp/client.h): smtpc_dequeue, smtp_dequeue, smtpc_rtxt;
// (smtp/smtp_client_session.h): client_dialogue_steps, send_command,
// send_big_command, send_quit, close_connection.
// Diagnostics: with the channel's master debugging, a time-stamped line
// per step on the debug output.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "smtp/smtp_client_session.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/text.h"
#include "vorl/os/channel_debug.h"
#include "vorl/queue/counters.h"
#include "vorl/queue/dequeue.h"
#include "vorl/queue_cache.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr rp_replyval kNoneLeft = RP_NOOP;  // 138
constexpr rp_replyval kCannotOpen = 216;
constexpr rp_replyval kRouted = 96;
constexpr rp_replyval kUnknownHost = 216;
constexpr int32_t kUnknownHostStatus = 5004004;  // 5.4.4

smtp_context *ctx(const smtp_client_call *call) { return *call->context; }
qu_context *queue(const smtp_client_call *call) { return ctx(call)->smtp_quc_context; }

void empty(vstring &v) {
    v.length = 0;
    v.body[0] = '\0';
}

bool connection_open(const smtp_client_call *call) { return ctx(call)->smtp_open_connection.length > 0; }

// Step 1: the call's state for this message.
void start_call(smtp_client_call *call, mm_channel *channel, int32_t batch_mode, boolean no_more_messages) {
    smtp_context *c = ctx(call);
    c->smtp_channel = channel;
    call->batch_mode = batch_mode;
    call->dequeue_debug = channel->master_debug || os_channel_debug(channel->chancode, 1) ? TRUE : FALSE;
    c->smtp_cr_enough = channel->smtp == 2 || channel->smtp == 4 || channel->smtp == 6 || channel->smtp == 8;
    c->smtp_lf_enough = channel->smtp == 0 || channel->smtp == 3 || channel->smtp == 4 || channel->smtp == 7 ||
                        channel->smtp == 8;
    empty(call->last_resort);
    if (channel->lastresort > 0) mm_get_pool_string(&call->last_resort, channel->lastresort);
    call->read_index = 1;
    c->smtp_write_buffer.length = c->smtp_buffer_start;
    he_init_header(call->header);
    c->smtp_mm_running = FALSE;
    call->no_more_messages = no_more_messages;
    call->errorcode = RP_OK;
    if (c->smtp_tls_done < 0) c->smtp_tls_done = 0;
}

// Step 2: opens the message file; false with the result in errorcode
// when there is none.
bool choose_message(smtp_client_call *call, vstring *filename) {
    smtp_context *c = ctx(call);
    qu_context *q = queue(call);
    if (filename->length < 0) {
        client_debug(call, "Shutting down message dequeue and any open connections\n");
        call->errorcode = kCannotOpen;
        return false;
    }
    if (filename->length == 0) {
        client_debug(call, "No file name supplied. Obtaining one from quc_rfile\n");
        if (c->smtp_open_connection.length >= 0 && q->qu_cache_context != nullptr)
            copyvstring(&q->qu_cache_context->cache_system_rank, &c->smtp_open_connection);
        if (rp_isbad(quc_rfile(q, filename, &call->from_address, &call->envelope_id))) {
            client_debug(call, "No more message files -- processing done\n");
            call->no_more_messages = TRUE;
            call->errorcode = kNoneLeft;
            return false;
        }
        client_debug(call, "Processing the file \"%.*s\"\n", filename->length, filename->body);
        return true;
    }
    client_debug(call, "Initializing message dequeue via quc_rinit, file \"%.*s\"\n", filename->length,
                 filename->body);
    if (rp_isbad(quc_rinit(q, filename, &call->from_address, &call->envelope_id))) {
        client_debug(call, "Cannot open the message file -- aborting dequeue\n");
        call->errorcode = kCannotOpen;
        return false;
    }
    return true;
}

// Step 3.
void eight_bit_handling(smtp_client_call *call) {
    const mm_channel *ch = client_channel(call);
    if (quc_get_encoding(queue(call)) != 1)
        call->downgrade = YNM_NO;
    else if (ch->eightbit == seven_only)
        call->downgrade = YNM_YES;
    else if (ch->eightbit == eight_always)
        call->downgrade = YNM_NO;
    else
        call->downgrade = YNM_MAYBE;
    call->submit_type = static_cast<mm_submit_types>(quc_get_submit_type(queue(call)));
}

// Reads the next recipient into the call; false when there is none.
bool read_recipient(smtp_client_call *call) {
    const rp_replyval r = quc_radr(queue(call), &call->orig_to_address, &call->to_address);
    if (r == RP_EOF) return false;
    if (rp_isbad(r)) local_error_exit(r);
    return true;
}

// Step 4: routes recipients until one gives a host; false when none did
// (every recipient failed).
bool find_destination(smtp_client_call *call) {
    client_debug(call, "Reading first To: address\n");
    if (!read_recipient(call)) return false;
    while (true) {
        mm_channel *channel = client_channel(call);
        const rp_replyval r = smtpc_address_to_host(call->context, &channel, &call->to_address, &call->to_mailbox,
                                                    &call->to_system, call->dequeue_debug);
        if (r == kRouted) break;
        int32_t status = 0;
        vstring reason{};
        routing_failure(r, &call->to_address, &status, &reason);
        call->why.length = 0;
        start_bad_address(call, &call->why, status, "%.*s", reason.length, reason.body);
        if (!read_recipient(call)) return false;
    }
    call->more_addresses = TRUE;
    return true;
}

// Step 10.1: every remaining recipient fails; the host does not exist.
void fail_unknown_host(smtp_client_call *call) {
    client_debug(call, "Unknown destination host; returning the message as undeliverable\n");
    do {
        start_bad_address(call, &call->why, kUnknownHostStatus, "Illegal host/domain name found");
    } while (read_recipient(call));
    call->more_addresses = FALSE;
}

// Step 10.2: the message is requeued with the connection failure.
void requeue_unconnected(smtp_client_call *call) {
    client_debug(call, "Unable to connect to host, cannot dequeue\n");
    static constexpr char kText[] = "Fatal error from smtp_open";
    mmc_wrply(ctx(call)->smtp_mmc_context, 201, kText, sizeof kText - 1, 0, 0);
    (void)quc_wreason(queue(call), &call->why);
    if (ctx(call)->smtp_mm_running) {
        (void)mmc_wkill(ctx(call)->smtp_mmc_context);
        ctx(call)->smtp_mm_running = FALSE;
    }
}

// Step 11.  Bad recipients found before the text went out are reported
// now; the report gets the text in one piece when none was sent.
void end_message(smtp_client_call *call, bool text_sent) {
    smtp_context *c = ctx(call);
    // Once the text went, its step has reported the failures and settled
    // the accepted recipients by the replies to it.
    if (!text_sent) report_bad_addresses(call);
    const bool nothing_delivered = !text_sent && call->good_addresses == nullptr && !c->smtp_mm_running;
    if (c->smtp_mm_running && !text_sent) client_dialogue_steps.copy_text(call);
    finish_up_mm(call);
    he_dispose_header(call->header);
    if (call->ugly_addresses != nullptr && !nothing_delivered) requeue_ugly_messages(call);
    if (nothing_delivered && call->bad_addresses == nullptr) {
        (void)quc_wreason(queue(call), &call->why);
        call->errorcode = RP_OK;
    } else {
        call->errorcode = quc_rend(queue(call));
    }
    ++c->smtp_open_successes;
}

// Steps 12.1 to 12.3.
void error_exit(smtp_client_call *call, const client_exit &e, bool message_open) {
    smtp_context *c = ctx(call);
    if (e.kind == client_exit::local) {
        if (e.result != kNoneLeft) call->errorcode = e.result;
        if (message_open) (void)quc_rkill(queue(call), 0);
    } else {
        rp_bufstruct reply{};
        mmc_rrply(c->smtp_mmc_context, &reply);
        call->errorcode = reply.rp_val;
        bigvstring why{};
        biginitstring(&why, reply.rp_line.body, reply.rp_line.length);
        if (message_open) (void)quc_wreason(queue(call), &why);
    }
    if (c->smtp_mm_running) {
        (void)mmc_wkill(c->smtp_mmc_context);
        c->smtp_mm_running = FALSE;
    }
    if (connection_open(call)) {
        host_cache_failure(c, client_channel(call)->cache, &c->smtp_open_connection, call->errorcode, &call->why);
        close_connection(call, 'X');
    }
}

// Step 13.
void end_call(smtp_client_call *call, bool quit) {
    if (quit && connection_open(call) && call->no_more_messages) {
        if (client_channel(call)->smtp != 0) {
            client_debug(call, "Shut down SMTP with QUIT command\n");
            send_quit(call);
        }
        client_debug(call, "Closing SMTP channel\n");
        close_connection(call, 'C');
    }
    dispose_recipient_lists(call);
    dispose_vstringl_list(&call->mxlist);
    he_dispose_header(call->header);
}

// The message's part of a call, steps 3 to 11.
void deliver(smtp_client_call *call, boolean initial_status, smtp_getmx_routine getmx, smtp_open_routine open) {
    eight_bit_handling(call);
    transaction_end how = transaction_end::no_data;
    if (find_destination(call)) {
        bool again = false;
        do {
            const rp_replyval r = connect_for_message(call, initial_status, getmx, open, again);
            if (rp_isbad(r)) {
                client_debug(call, "Status code = %d\n", r);
                if (r != kUnknownHost) {
                    requeue_unconnected(call);
                    call->errorcode = r;
                    return;
                }
                fail_unknown_host(call);
                break;
            }
            how = run_transaction(call);
            if (how == transaction_end::reconnect) drop_and_pause(call);
            again = true;
        } while (how == transaction_end::reconnect);
        if (how == transaction_end::ended) return;
    }
    end_message(call, how == transaction_end::data_sent);
}

}  // namespace

client_dialogue client_dialogue_steps = {client_read_greeting,   client_send_ehlo,       client_send_helo,
                                         client_tls_auth_extensions, client_check_rset, client_check_mail_from,
                                         client_send_data,       client_copy_text};

bool send_command(smtp_client_call *call, vstring *buffer, smtp_flush_type flush, int slot) {
    if (call->connection_lost) return true;  // the owed replies fail at once
    smtp_context *c = ctx(call);
    boolean done = FALSE;
    const rp_replyval r = smtp_write(c, buffer, flush, call->dequeue_debug, &c->smtp_write_buffer,
                                     client_option(call, slot), call->smtp_put, &done);
    if (rp_isbad(r)) smtp_error_exit();
    return done != FALSE;
}

bool send_big_command(smtp_client_call *call, bigvstring *command, smtp_flush_type flush, int slot) {
    if (call->connection_lost) return true;
    smtp_context *c = ctx(call);
    boolean done = FALSE;
    const rp_replyval r = big_smtp_write(c, command->body, command->length, flush, call->dequeue_debug,
                                         &c->smtp_write_buffer, client_option(call, slot), call->smtp_put, &done);
    if (rp_isbad(r)) smtp_error_exit();
    return done != FALSE;
}

void send_quit(smtp_client_call *call) {
    if (call->connection_lost) return;
    smtp_context *c = ctx(call);
    vstring quit;
    initstrings(&quit, "QUIT");
    const rp_replyval r = smtp_write(c, &quit, command_flush, call->dequeue_debug, &c->smtp_write_buffer,
                                     client_option(call, SMTP_COMMAND_TRANSMIT_TIME), call->smtp_put, nullptr);
    if (rp_isgood(r)) (void)check_reply(call, false, "QUIT");
}

void close_connection(smtp_client_call *call, char action) {
    smtp_context *c = ctx(call);
    const mm_channel *ch = client_channel(call);
    if (call->smtp_close != nullptr) (void)call->smtp_close(c->smtp_scontext);
    c->smtp_sd = -1;
    if (c->smtp_transportinfo.length > 0) {
        if (!log_connection_info_new(action, ch->chancode, TRUE, (c->smtp_log_connection & 2) != 0,
                                     &c->smtp_transportinfo, &c->smtp_applicationinfo, nullptr, nullptr, nullptr))
            client_debug(call, "Cannot make close connection log entry\n");
        empty(c->smtp_transportinfo);
        empty(c->smtp_applicationinfo);
    }
    if ((ch->sasl & 1) != 0 && c->smtp_sasl_client_done) client_debug(call, "Shutting down SASL client context\n");
    client_sasl_end(call);
    c->smtp_sasl_client_done = FALSE;
    queue(call)->qu_log_misc.sasl_used = FALSE;
    queue(call)->qu_log_misc.tls_used = FALSE;
    // A failed STARTTLS (-1) holds for the rest of the call: the next
    // connection goes without it.
    if (c->smtp_tls_done > 0) c->smtp_tls_done = 0;
    c->smtp_max_local_packet_size = c->smtp_packet_size_limit < smtp_environment.max_packet_size
                                        ? c->smtp_packet_size_limit
                                        : smtp_environment.max_packet_size;
    empty(c->smtp_open_connection);
    empty(c->smtp_actual_connection);
    c->smtp_open_successes = 0;
    dispose_options(&c->smtp_ehlo_options);
    call->connection_lost = FALSE;
    call->read_buffer.length = 0;
    call->read_index = 1;
}

}  // namespace vorl::smtp

using namespace vorl::smtp;

rp_replyval smtpc_dequeue(smtp_context **context, int32_t *scontext, struct mm_channel **smtp_channel,
                          vstring *filename, boolean no_more_messages, int32_t batch_mode, boolean initial_status,
                          boolean turn_allowed, smtp_getmx_routine smtp_getmx, smtp_open_routine smtp_open,
                          smtp_close_routine smtp_close, smtp_read_routine smtp_status_get,
                          smtp_write_routine smtp_put) {
    (void)turn_allowed;
    if (context == nullptr || smtp_channel == nullptr || *smtp_channel == nullptr || filename == nullptr)
        return kCannotOpen;
    if (*context == nullptr) smtpc_init(context, (*smtp_channel)->chancode);
    if (*context == nullptr) return kCannotOpen;
    auto call = std::make_unique<smtp_client_call>();
    call->context = context;
    call->scontext = scontext;
    call->smtp_close = smtp_close;
    call->smtp_status_get = smtp_status_get;
    call->smtp_put = smtp_put;
    start_call(call.get(), *smtp_channel, batch_mode, no_more_messages);
    bool message_open = false;
    bool quit = true;
    try {
        if (choose_message(call.get(), filename)) {
            message_open = true;
            deliver(call.get(), initial_status, smtp_getmx, smtp_open);
        }
    } catch (const client_exit &e) {
        if (e.kind != client_exit::settled) {
            error_exit(call.get(), e, message_open);
            quit = false;
        }
    }
    end_call(call.get(), quit);
    return call->errorcode;
}

rp_replyval smtp_dequeue(struct mm_channel **smtp_channel, vstring *filename, boolean no_more_messages,
                         int32_t batch_mode, boolean initial_status, smtp_getmx_routine smtp_getmx,
                         smtp_open_routine smtp_open, smtp_close_routine smtp_close,
                         smtp_read_routine smtp_status_get, smtp_write_routine smtp_put) {
    if (smtp_channel == nullptr || *smtp_channel == nullptr) return kCannotOpen;
    if (smtp_context_default == nullptr) smtp_init((*smtp_channel)->chancode);
    static thread_local int32_t handle = -1;
    return smtpc_dequeue(&smtp_context_default, &handle, smtp_channel, filename, no_more_messages, batch_mode,
                         initial_status, TRUE, smtp_getmx, smtp_open, smtp_close, smtp_status_get, smtp_put);
}

rp_replyval smtpc_rtxt(smtp_context **context, bigvstring *line, da_flags *flags) {
    smtp_context *c = *context;
    const rp_replyval r = quc_rtxt(c->smtp_quc_context, line, flags);
    if (rp_isgood(r) && c->smtp_mm_running) {
        const rp_replyval w = mmc_bigwtxt(c->smtp_mmc_context, line, *flags);
        if (rp_isbad(w)) c->smtp_mm_error = w;
    }
    return r;
}
