// smtp_client_replies.cc - the client's reading and classifying of the
// server's replies: one complete reply (read_reply) and the three readers
// of the session's commands (check_reply, check_ignore, check_address).
//
// A reply is read line by line as status lines.  A line shorter than four
// characters is padded with blanks; the first line whose fourth character
// is a blank ends the reply.  With enhanced status codes in use every
// line's runs of blanks become one blank and its ends are trimmed; the
// word after the first line's reply code is the enhanced status code.
// The text is the whole first line, then for each later line one blank
// and the line after its code (and after its enhanced status code); a
// first line shorter than the text's start of five characters does not
// make the next line count as the first.
//
// Before the first read anything still in the write buffer goes out, so
// that a reply is never awaited for a command the server has not seen.
// A failed read (time-out, lost connection) marks the connection lost:
// every later read of the call fails at once without touching it, so the
// rest of the transaction is settled without the server.  A reply of
// more than kMaxReplyLines lines is a protocol error (201) and marks the
// connection lost as well.
//
// check_address moves the oldest unchecked recipient by the reply to its
// RCPT (or VRFY): 2xx/3xx good, 5xx bad, anything else deferred (ugly);
// an RCPT reply of 552 counts as 452.  A read failure when recipients
// have already failed counts as "453 4.3.2 Remote system disconnected
// prematurely", so that the failures are reported and the rest deferred;
// without failures, or after a reply past the bound on its lines, the
// message is requeued whole.
//
// Interface (smtp/smtp_client_internal.h): read_reply, client_option,
// client_debug, append_reply_text, set_reply_text, check_reply,
// check_ignore, check_address.
// Diagnostics: "Got status : ..." (the last line), "Ignoring   : ..."
// (each line check_ignore reads), "Enhanced status code string: ...", on
// the debug output when dequeue_debug is on.  Failures leave their text
// in the submission context's detailed reply.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "smtp/smtp_client_internal.h"
#include "smtp/smtp_lines_internal.h"
#include "vorl/config/pool.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/debug.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr rp_replyval kProtocolError = 201;
constexpr rp_replyval kPermanent = 210;
constexpr rp_replyval kTemporary = 224;
constexpr char kZeroLength[] = "Zero length SMTP status line";
constexpr char kTooLong[] = "SMTP reply of more than 1000 lines";
constexpr char kDisconnected[] = "453 4.3.2 Remote system disconnected prematurely";
constexpr char kRejected[] = "Remote SMTP server has rejected address ";

smtp_context *ctx(const smtp_client_call *call) { return *call->context; }

std::string_view view(const vstring &v) { return {v.body, static_cast<size_t>(std::max<int32_t>(v.length, 0))}; }

// "; response to <what> command expected", when a command is named.
void append_expected(smtp_client_call *call, const char *what) {
    if (what == nullptr || *what == '\0') return;
    char text[VSTRING_CAPACITY + 1];
    snprintf(text, sizeof text, "; response to %s command expected", what);
    append_reply_text(call, text);
}

// Sends what the write buffer holds (packet mode keeps lines back).
rp_replyval flush_pending(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    hugevstring &b = c->smtp_write_buffer;
    const int32_t start = std::max<int32_t>(c->smtp_buffer_start, 0);
    if (c->smtp_max_local_packet_size <= 0 || b.length <= start) return RP_OK;
    const int32_t n = std::min<int32_t>(b.length, HUGEVSTRING_CAPACITY);
    const rp_replyval r = call->smtp_put != nullptr
                              ? call->smtp_put(c->smtp_scontext, b.body, n, TRUE,
                                               c->smtp_integer_option_value_table[SMTP_COMMAND_TRANSMIT_TIME])
                              : kProtocolError;
    b.length = start;
    c->smtp_write_done = TRUE;
    if (rp_isbad(r)) record_failure(c, kProtocolError, "Error writing SMTP packet");
    return r;
}

// Blank runs to one blank, ends trimmed.
void collapse_blanks(vstring *line) {
    int32_t out = 0;
    for (int32_t i = 0; i < line->length; ++i) {
        const char ch = line->body[i];
        if (ch == ' ' && (out == 0 || line->body[out - 1] == ' ')) continue;
        line->body[out++] = ch;
    }
    while (out > 0 && line->body[out - 1] == ' ') --out;
    line->length = out;
    line->body[out] = '\0';
}

// The word of line from the fifth character up to the next blank.
std::string_view code_word(const vstring &line) {
    std::string_view v = view(line);
    if (v.size() <= 4) return {};
    v.remove_prefix(4);
    return v.substr(0, v.find(' '));
}

bool looks_like_code(std::string_view word) {
    vstring w{};
    initstring(&w, word.data(), static_cast<int32_t>(word.size()));
    mm_status_value s{};
    return !word.empty() && mm_status_string_to_value(&s, &w);
}

// One line of a reply into its text.
void accumulate(smtp_client_reply *reply, vstring *line, bool enhanced) {
    bigvstring &text = reply->text;
    std::string_view v = view(*line);
    if (enhanced) {
        collapse_blanks(line);
        v = view(*line);
        if (reply->line_count == 1) {
            const std::string_view code = code_word(*line);
            initstring(&reply->status_string, code.data(), static_cast<int32_t>(code.size()));
        }
    }
    if (reply->line_count == 1) {
        for (char ch : v) bigcatchar(&text, ch);
        return;
    }
    while (text.length > 0 && text.body[text.length - 1] == ' ') --text.length;
    bigcatchar(&text, ' ');
    std::string_view rest = v.size() > 4 ? v.substr(4) : std::string_view();
    if (enhanced) {
        const std::string_view word = rest.substr(0, rest.find(' '));
        if (looks_like_code(word)) rest.remove_prefix(std::min(rest.size(), word.size() + 1));
    }
    for (char ch : rest) bigcatchar(&text, ch);
}

void debug_status(const smtp_client_call *call, const char *label, const vstring &line) {
    client_debug(call, "%s: \"%.*s\"\n", label, static_cast<int>(line.length), line.body);
}

// The reply code's class digit of the last line.
char reply_class(const smtp_client_reply &r) { return r.last_line.body[0]; }

bool positive(const smtp_client_reply &r) { return reply_class(r) == '2' || reply_class(r) == '3'; }

// A reader's read with the time-out of an option slot.
rp_replyval read_for(smtp_client_call *call, int slot, bool smtp_text, bool enhanced, smtp_client_reply *reply) {
    return read_reply(call, client_option(call, slot), smtp_text, enhanced, reply);
}

}  // namespace

int32_t client_option(const smtp_client_call *call, int slot) {
    return ctx(call)->smtp_integer_option_value_table[slot];
}

void append_reply_text(smtp_client_call *call, const char *suffix) {
    mm_context *m = ctx(call)->smtp_mmc_context;
    rp_bufstruct r{};
    mmc_rrply(m, &r);
    catvstrings(&r.rp_line, suffix);
    mmc_wrply(m, r.rp_val, r.rp_line.body, r.rp_line.length, r.os_val1, r.os_val2);
}

void set_reply_text(smtp_client_call *call, rp_replyval value, const char *prefix, const bigvstring *text) {
    vstring t{};
    initstrings(&t, prefix);
    if (text != nullptr) catnchar(&t, text->body, text->length);
    mmc_wrply(ctx(call)->smtp_mmc_context, value, t.body, t.length, 0, 0);
}

void client_debug(const smtp_client_call *call, const char *fmt, ...) {
    if (call == nullptr || !call->dequeue_debug) return;
    char text[BIGVSTRING_CAPACITY + 1];
    va_list va;
    va_start(va, fmt);
    vsnprintf(text, sizeof text, fmt, va);
    va_end(va);
    bigvstring line{};
    biginitstrings(&line, text);
    if (line.length > 0 && line.body[line.length - 1] == '\n') line.body[--line.length] = '\0';
    debug_write_bigvstring(&line, TRUE);
}

rp_replyval read_reply(smtp_client_call *call, int32_t timeout, bool smtp_text, bool enhanced,
                       smtp_client_reply *reply) {
    smtp_context *c = ctx(call);
    const bool codes = enhanced && c->smtp_enhanced_codes;
    reply->text.length = 0;
    if (smtp_text) biginitstrings(&reply->text, "smtp;");
    reply->status_string.length = 0;
    reply->last_line.length = 0;
    reply->line_count = 0;
    reply->empty = FALSE;
    if (call->connection_lost) {
        // The failure that lost it may have been replaced in the meantime.
        rp_bufstruct r{};
        mmc_rrply(c->smtp_mmc_context, &r);
        if (rp_isgood(r.rp_val)) record_failure(c, RP_EOF, "Error reading SMTP packet");
        return reply->read_status = rp_isbad(r.rp_val) ? r.rp_val : RP_EOF;
    }
    rp_replyval status = flush_pending(call);
    while (rp_isgood(status)) {
        vstring line{};
        status = smtp_read(c, &line, &call->read_buffer, &call->read_index, timeout, status_data,
                           &c->smtp_write_buffer, call->smtp_status_get, call->smtp_put);
        if (rp_isbad(status)) break;
        if (++reply->line_count > kMaxReplyLines) {
            record_failure(c, kProtocolError, kTooLong);
            status = kProtocolError;
            break;
        }
        reply->empty = line.length == 0 ? TRUE : FALSE;
        while (line.length < 4) catchar(&line, ' ');
        reply->last_line = line;
        if (reply->each_line != nullptr) reply->each_line(reply, &line, reply->each_line_data);
        if (reply->ignoring) debug_status(call, "Ignoring   ", line);
        const bool last = line.body[3] == ' ';
        accumulate(reply, &line, codes);
        if (last) break;
    }
    reply->read_status = status;
    if (rp_isbad(status)) {
        call->connection_lost = TRUE;
        return status;
    }
    if (!reply->ignoring) debug_status(call, "Got status ", reply->last_line);
    if (codes && reply->status_string.length > 0)
        client_debug(call, "Enhanced status code string: \"%.*s\"\n", static_cast<int>(reply->status_string.length),
                     reply->status_string.body);
    return status;
}

int check_reply(smtp_client_call *call, bool outonexit, const char *what) {
    if (call->batch_mode != 0) return 0;
    smtp_client_reply reply{};
    if (rp_isbad(read_for(call, SMTP_STATUS_RECEIVE_TIME, false, false, &reply))) {
        append_expected(call, what);
        if (outonexit) smtp_error_exit();
        return -1;
    }
    if (reply.empty) {
        set_reply_text(call, kProtocolError, kZeroLength, nullptr);
    } else if (positive(reply)) {
        return 1;
    } else if (reply_class(reply) == '5') {
        set_reply_text(call, kPermanent, "Permanent error from SMTP partner: ", &reply.text);
    } else {
        set_reply_text(call, kTemporary, "Temporary error from SMTP partner: ", &reply.text);
    }
    if (outonexit) smtp_error_exit();
    return 0;
}

void check_ignore(smtp_client_call *call, const char *what) {
    if (call->batch_mode != 0) return;
    smtp_client_reply reply{};
    reply.ignoring = TRUE;
    if (rp_isbad(read_for(call, SMTP_STATUS_RECEIVE_TIME, false, false, &reply))) {
        append_expected(call, what);
        smtp_error_exit();
    }
    if (reply.empty) {
        set_reply_text(call, kProtocolError, kZeroLength, nullptr);
        smtp_error_exit();
    }
}

int check_address(smtp_client_call *call, bool good, bool notary_retry) {
    if (call->batch_mode != 0) {
        if (good) {
            const bigvstring none{};
            unchecked_to_good(call, &none);
        }
        return 1;
    }
    smtp_client_reply reply{};
    if (rp_isbad(read_for(call, SMTP_STATUS_RCPT_RECEIVE_TIME, true, true, &reply))) {
        // A reply past the bound is the server's fault, not a lost line:
        // the message waits for another attempt.
        if (call->bad_addresses == nullptr || reply.line_count > kMaxReplyLines) {
            append_reply_text(call, "; response to RCPT TO command expected");
            smtp_error_exit();
        }
        biginitstrings(&reply.text, "smtp;");
        bigcatvstrings(&reply.text, kDisconnected);
        initstrings(&reply.last_line, kDisconnected);
        initstrings(&reply.status_string, "4.3.2");
        reply.empty = FALSE;
    }
    if (reply.empty) {
        set_reply_text(call, kProtocolError, kZeroLength, nullptr);
        smtp_error_exit();
    }
    vstring &line = reply.last_line;
    if (good && view(line).substr(0, 3) == "552") {
        line.body[0] = '4';  // too many recipients: the rest go in a later message
    }
    const char kind = reply_class(reply);
    if (kind == '2' || kind == '3') {
        if (good) unchecked_to_good(call, &reply.text);
        return 1;
    }
    if (kind == '5') {
        if (notary_retry && line.body[1] == '0') return 0;
        unchecked_to_bad(call, kRejected, static_cast<int32_t>(strlen(kRejected)), &reply.text,
                         &reply.status_string);
        return good ? 1 : 0;
    }
    if (call->unchecked_addresses != nullptr) {
        catbigvstring(&call->why, &call->unchecked_addresses->val);
        bigcatvstrings(&call->why, ": ");
        bigcatvstring(&call->why, &reply.text);
        bigcatchar(&call->why, '\n');
    }
    unchecked_to_ugly(call, &reply.text);
    return good ? 1 : 0;
}

}  // namespace vorl::smtp
