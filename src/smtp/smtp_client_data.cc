// smtp_client_data.cc - the client's DATA step: the reply to DATA, the
// message text and the replies to the final dot.
//
// The reply to DATA decides whether the text goes.  2xx or 3xx with
// accepted recipients: it goes.  Accepted while no recipient was (every
// RCPT refused behind a pipelined DATA): an empty message is ended with a
// dot and the message goes on to its end.  A refusal with recipients that
// had already failed defers the accepted ones; with only deferred ones
// the whole message is requeued; a 4xx otherwise requeues it through the
// SMTP error exit; a 5xx otherwise returns the accepted recipients
// ("SMTP data accept failure has occurred").  Where the step settles the
// message file itself it ends the call normally (the settled exit).
//
// The text.  The failure report of recipients refused at RCPT starts
// first, so that it receives the header and every line as they go.
// Fast path (accepted recipients, nothing to convert, no report running,
// lines within max_line_length, header at top, an SMTP channel): every
// stored line as it stands, cut to the channel's linelength, dot lines
// stuffed.  Otherwise the header is read into the header store (its
// Subject kept on the context for the channel program), written into a
// running report, formatted with the channel's header settings and sent
// at the top or the bottom (or left out) around the body; an 8-bit
// message for a 7-bit partner goes through the content converter, whose
// reader hands the raw lines to the report as well.  The final dot (SMTP
// channels) and the replies to it follow (smtp_client_data_end.cc).
//
// Interface (smtp/smtp_client_session.h): client_send_data,
// client_copy_text; (smtp/smtp_client_data.h): check_data_start_reply.
// Diagnostics: the steps' lines ("Write message header/body in one go",
// "Read message header", ...) with dequeue_debug.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "smtp/smtp_client_data.h"
#include "smtp/smtp_client_session.h"
#include "vorl/config/channel.h"
#include "vorl/config/conversion_match.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/text.h"
#include "vorl/header/writer.h"
#include "vorl/mime/line_convert.h"
#include "vorl/queue/dequeue.h"
#include "vorl/smtp/client.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr rp_replyval kProtocolError = 201;
constexpr rp_replyval kTemporary = 224;
constexpr rp_replyval kConverterReady = 96;  // the converter's first step: the header is final
constexpr int32_t kWrapLength = 80;
constexpr char kZeroLength[] = "Zero length SMTP status line";
constexpr char kAcceptFailure[] = "SMTP data accept failure has occurred";

smtp_context *ctx(const smtp_client_call *call) { return *call->context; }
qu_context *queue(const smtp_client_call *call) { return ctx(call)->smtp_quc_context; }
bool speaks_smtp(const smtp_client_call *call) { return client_channel(call)->smtp != 0; }

// The message file settled here: the call's result, one more message
// finished on the connection, and the call ends normally.
[[noreturn]] void settle(smtp_client_call *call, rp_replyval result) {
    call->errorcode = rp_isbad(result) ? result : RP_OK;
    ++ctx(call)->smtp_open_successes;
    settled_exit();
}

void send_dot(smtp_client_call *call) {
    initstrings(&call->buffer, ".");
    (void)send_command(call, &call->buffer, regular_flush, SMTP_DOT_TRANSMIT_TIME);
}

// The reply to DATA refused the message (4xx or 5xx).
void data_refused(smtp_client_call *call, const smtp_client_reply &reply) {
    if (call->good_addresses == nullptr && call->bad_addresses == nullptr) {
        settle(call, quc_wreason(queue(call), &call->why));
    }
    if (call->bad_addresses != nullptr) {
        good_to_ugly(call);
        return;
    }
    if (reply.last_line.body[0] == '4') {
        set_reply_text(call, kTemporary, "Temporary error from SMTP partner: ", &reply.text);
        smtp_error_exit();
    }
    if (call->ugly_addresses != nullptr) requeue_ugly_messages(call);
    return_good_messages(call, kAcceptFailure, sizeof kAcceptFailure - 1, &reply.text, &reply.status_string);
    settle(call, quc_rend(queue(call)));
}


// Each stored text line from where the dequeue context stands; a read
// failure takes the local error exit.
template <typename Each>
void each_stored_line(smtp_client_call *call, Each each) {
    bigvstring line;
    da_flags flags = 0;
    while (true) {
        const rp_replyval r = quc_rtxt(queue(call), &line, &flags);
        if (r == RP_EOF) return;
        if (rp_isbad(r)) local_error_exit(r);
        each(&line, flags);
    }
}

void send_line(smtp_client_call *call, const bigvstring *line) {
    if (rp_isbad(smtp_wtxt(call, line))) smtp_error_exit();
}

// An empty message line.
const bigvstring kEmptyLine = {1, "\n", {}};

void send_empty_line(smtp_client_call *call) { send_line(call, &kEmptyLine); }

bool fast_path_allowed(const smtp_client_call *call) {
    const mm_channel *ch = client_channel(call);
    return call->good_addresses != nullptr && call->downgrade != YNM_YES && !ctx(call)->smtp_mm_running &&
           client_line_width() > ch->linelength && ch->headerinc == attop && speaks_smtp(call);
}

// The stored message as it stands, dot lines through the line writer.
void send_in_one_go(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    const int32_t cut = client_channel(call)->linelength;
    client_debug(call, "Write message header/body in one go\n");
    c->smtp_byte_count = 0;
    each_stored_line(call, [&](bigvstring *line, da_flags) {
        if (line->length > 0 && line->body[0] == '.') {
            send_line(call, line);
            return;
        }
        int32_t n = line->length;
        if (n > 0 && line->body[n - 1] == '\n') --n;
        if (cut > 0) n = std::min(n, cut);
        c->smtp_byte_count += n + 2;
        ++c->smtp_line_count;
        const rp_replyval r = big_smtp_write(c, line->body, n, no_flush, call->dequeue_debug, &c->smtp_write_buffer,
                                             client_option(call, SMTP_DATA_TRANSMIT_TIME), call->smtp_put, nullptr);
        if (rp_isbad(r)) smtp_error_exit();
    });
}

// The header store formatted with the channel's settings, line by line.
void send_header(smtp_client_call *call) {
    const mm_channel *ch = client_channel(call);
    client_debug(call, "Write message header\n");
    bigvstringl *first = nullptr, *last = nullptr;
    const rp_replyval r = he_write_trimmed_header(call->header, ch->headerlinelength, ch->headerlineincrement,
                                                  ch->headerlabelalignment, nullptr, &first, &last);
    bool sent = rp_isgood(r);
    if (!sent) set_reply_text(call, kProtocolError, "Cannot format the message header", nullptr);
    for (const bigvstringl *l = first; l != nullptr && sent; l = l->link) sent = rp_isgood(smtp_wtxt(call, &l->val));
    dispose_bigvstringl_list(&first);
    if (!sent) smtp_error_exit();
}

// The header read into the store; its Subject kept for the channel
// program; a copy into the running failure report.
void read_header(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    const mm_channel *ch = client_channel(call);
    client_debug(call, "Read message header\n");
    const rp_replyval r = quc_rheader(queue(call), call->header);
    if (rp_isbad(r)) local_error_exit(r);
    if (const he_line_buffer *subject = call->header[he_subject])
        initstring(&c->smtp_subject, subject->ltext.body, std::min<int32_t>(subject->ltext.length, VSTRING_CAPACITY));
    if (!c->smtp_mm_running) return;
    if (rp_isbad(he_write_aligned_header(call->header, ch->headerlinelength, ch->headerlineincrement,
                                         ch->headerlabelalignment, nullptr, c->smtp_mmc_context, mmci_bigwtxt)) ||
        rp_isbad(mmc_bigwtxt(c->smtp_mmc_context, &kEmptyLine, 0)))
        smtp_error_exit();
}

// The converter's reader: the stored lines, also into a running report.
rp_replyval converter_reader(void *context, bigvstring *line, da_flags *flags) {
    return smtpc_rtxt(static_cast<smtp_context **>(context), line, flags);
}

// A conversion to 7 bits over the stored message, ended however the
// call leaves.
struct downgrade_conversion {
    std::unique_ptr<da_line_context> line = std::make_unique<da_line_context>();
    bool started = false;
    ~downgrade_conversion() {
        if (started) da_line_end(line.get());
    }
};

// Starts the conversion over the header store and lets it settle the
// top-level header; that first step's line is not sent.
void start_downgrade(smtp_client_call *call, downgrade_conversion *d) {
    const mm_master_record *m = mm_master_table;
    static const vstring kNoCharset{};
    const rp_replyval r =
        da_line_init(d->line.get(), queue(call), quci_rbtxt, quci_rtxt, da_null_rewrite_header, mm_pumpvstring,
                     mm_find_and_apply_mapping, call->header, nullptr, nullptr, m != nullptr ? m->max_mime_levels : 0,
                     m != nullptr ? m->max_mime_parts : 0, 0, kWrapLength, seven_only, &kNoCharset, 0, FALSE, 0, 0, 0,
                     1, m != nullptr ? m->suppress_cdisp : 0, da_format_mime, 0, 0, 0);
    d->started = true;
    if (rp_isbad(r)) local_error_exit(r);
    bigvstring line;
    da_flags flags = 0;
    const rp_replyval first = da_line_convert(d->line.get(), queue(call), quci_rtxt, da_null_rewrite_header,
                                              mm_pumpvstring, &line, &flags);
    if (rp_isbad(first) && first != RP_EOF) local_error_exit(first);
}

void send_converted_body(smtp_client_call *call, downgrade_conversion *d) {
    smtp_context *c = ctx(call);
    c->smtp_mm_error = RP_OK;
    bigvstring line;
    da_flags flags = 0;
    while (true) {
        const rp_replyval r = da_line_convert(d->line.get(), call->context, converter_reader,
                                              da_null_rewrite_header, mm_pumpvstring, &line, &flags);
        if (r == RP_EOF) break;
        if (r == kConverterReady) continue;
        if (rp_isbad(r)) local_error_exit(r);
        send_line(call, &line);
    }
    if (rp_isbad(c->smtp_mm_error)) local_error_exit(c->smtp_mm_error);
}

void send_stored_body(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    each_stored_line(call, [&](bigvstring *line, da_flags flags) {
        if (c->smtp_mm_running) {
            const rp_replyval w = mmc_bigwtxt(c->smtp_mmc_context, line, flags);
            if (rp_isbad(w)) local_error_exit(w);
        }
        send_line(call, line);
    });
}

// Header and body around each other as the channel places the header.
void send_by_lines(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    const int32_t place = client_channel(call)->headerinc;
    read_header(call);
    downgrade_conversion conversion;
    if (call->downgrade == YNM_YES) start_downgrade(call, &conversion);
    c->smtp_byte_count = 0;
    if (place == attop) send_header(call);
    send_empty_line(call);
    client_debug(call, "Write message body\n");
    if (call->downgrade == YNM_YES)
        send_converted_body(call, &conversion);
    else
        send_stored_body(call);
    if (place == atbottom) {
        send_empty_line(call);
        send_header(call);
    }
}

// The text, the final dot and the replies to it.
void send_text(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    c->smtp_line_count = 0;
    const bool in_one_go = fast_path_allowed(call);
    if (in_one_go)
        send_in_one_go(call);
    else
        send_by_lines(call);
    if (c->smtp_line_count > 0)
        client_debug(call, "... Message header/body, %d lines ...\n", static_cast<int>(c->smtp_line_count));
    if (speaks_smtp(call)) send_dot(call);
    check_data_end_reply(call);
    finish_up_mm(call);
    he_dispose_header(call->header);
}

}  // namespace

bool check_data_start_reply(smtp_client_call *call) {
    smtp_client_reply reply{};
    const int32_t timeout = data_reply_timeout(ctx(call), call->good_address_count);
    if (rp_isbad(read_reply(call, timeout, true, true, &reply))) {
        client_debug(call, "Attempt to read DATA status failed.\n");
        if (call->bad_addresses == nullptr) {
            append_reply_text(call, "; response to DATA command expected");
            smtp_error_exit();
        }
        // The failures are reported; the others wait for a connection
        // that answers.
        good_to_ugly(call);
        close_connection(call, 'X');
        return false;
    }
    if (reply.empty) {
        set_reply_text(call, kProtocolError, kZeroLength, nullptr);
        smtp_error_exit();
    }
    const char kind = reply.last_line.body[0];
    if (kind == '2' || kind == '3') {
        if (call->good_addresses != nullptr) return true;
        client_debug(call, "DATA accepted w/o recips; end bogus message with a dot\n");
        send_dot(call);
        check_ignore(call, "DATA");
        return false;
    }
    if (kind == '4' || kind == '5') {
        data_refused(call, reply);
        return false;
    }
    set_reply_text(call, kTemporary, "Temporary error from SMTP partner: ", &reply.text);
    smtp_error_exit();
}

void client_send_data(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    c->smtp_subject.length = 0;
    c->smtp_subject.body[0] = '\0';
    if (speaks_smtp(call) && call->batch_mode == 0 && !check_data_start_reply(call)) return;
    if (call->good_addresses == nullptr) return;
    report_bad_addresses(call);
    call->text_sent = TRUE;
    send_text(call);
}

void client_copy_text(smtp_client_call *call) {
    const rp_replyval r = mmc_wall(ctx(call)->smtp_mmc_context, queue(call), quci_rtxt);
    if (rp_isbad(r)) local_error_exit(r);
}

}  // namespace vorl::smtp
