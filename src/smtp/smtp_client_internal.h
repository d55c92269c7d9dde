// smtp_client_internal.h - what the client's files share: the state of
// one call of smtpc_dequeue, the two error exits of a call, the reply
// readers and the recipient lists with their transitions.
//
// A call keeps its whole state in one smtp_client_call; the nested steps
// (reading replies, settling recipients, the nested submissions) take it
// by pointer.  The error exits leave a step by throwing client_exit,
// which only smtpc_dequeue catches: it then requeues or releases the
// message file as the exit's kind says, closes the connection and ends
// the call.
#ifndef VORL_SRC_SMTP_SMTP_CLIENT_INTERNAL_H
#define VORL_SRC_SMTP_SMTP_CLIENT_INTERNAL_H

#include <stdint.h>

#include "vorl/enqueue/context.h"
#include "vorl/header/model.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/types.h"

namespace vorl::smtp {

// The state of one call (one message).  The recipient lists hold
// vstringl nodes; each address list and its _orig_ twin move together.
// index of an address node: the recipient's log entry (log_entry_type *);
// of an _orig_ node: its notify flags (qu_delivery_receipts, as an
// integer); of a bad_addresses node: the status class * 1,000,000 +
// subject * 1,000 + detail; of a bad_reasons node: the length of the
// reason part of its text (the diagnostic follows).
struct smtp_client_call {
    smtp_context **context;
    int32_t *scontext;  // the caller's connection handle, set by the open callback
    int32_t batch_mode;  // nonzero: no live partner, replies are not read

    smtp_close_routine smtp_close;
    smtp_read_routine smtp_status_get;
    smtp_write_routine smtp_put;

    int32_t good_address_count;
    int32_t read_index;  // 1-based
    hugevstring read_buffer;
    int32_t extra_replies;  // pipelined RSET and MAIL FROM replies unread

    vstring orig_to_address, to_address;
    vstring from_address, envelope_id;
    vstring buffer;  // the command being built, at most 252 characters
    vstring tmpv;    // the host being connected to
    bigvstring why;  // the reason text of a deferral or failure
    boolean more_addresses;
    boolean dequeue_debug;
    yesnomaybe try_ehlo;

    // Arrival order (appended at the tail): unchecked and good.  Newest
    // first: ugly and bad.
    vstringl *unchecked_addresses, *unchecked_orig_addresses;
    vstringl *good_addresses, *good_orig_addresses;
    vstringl *ugly_addresses, *ugly_orig_addresses;
    vstringl *bad_addresses, *bad_orig_addresses, *bad_reasons;

    int32_t smtp_open_index;
    rp_replyval errorcode;
    boolean no_more_messages;
    vstring to_system, to_mailbox;
    vstring last_resort;
    vstringl *mxlist;
    yesnomaybe downgrade;
    mm_submit_types submit_type;
    boolean rset_checked, mail_from_checked;
    int32_t notary_position1, notary_position2;
    boolean some_temporary;
    he_header header;

    // A reply read failed (time-out, lost connection): nothing more is
    // read or sent on this connection, and it is never reused.
    boolean connection_lost;

    // The DATA step sent the message text (and settled the recipients
    // by the replies to it).
    boolean text_sent;
};

// ---- error exits ----

// How a call ends early.  local: a queue, submission or header routine
// failed; the message file is released without an attempt record and
// result (unless 138) becomes the call's result.  smtp: the dialogue
// failed; the result and the requeue reason are the submission context's
// detailed reply.  settled: a step has already finished or requeued the
// message file (errorcode holds the call's result); the call ends
// normally: QUIT and close when no_more_messages is set, else the
// connection stays open for the next call.
struct client_exit {
    enum kind_type { local, smtp, settled } kind;
    rp_replyval result;
};

[[noreturn]] inline void local_error_exit(rp_replyval result) { throw client_exit{client_exit::local, result}; }
[[noreturn]] inline void smtp_error_exit() { throw client_exit{client_exit::smtp, 0}; }
[[noreturn]] inline void settled_exit() { throw client_exit{client_exit::settled, 0}; }

// ---- reading replies (smtp_client_replies.cc) ----

// One complete reply as read.  text: for RCPT, VRFY, DATA and end-of-data
// replies it starts as "smtp;", else empty; the lines are joined by one
// blank.  status_string: the enhanced status code of the first line when
// enhanced codes are in use.  read_status: the line layer's result of
// the last read (a failure: the reply is missing); empty: the last line
// was of length 0 (last_line holds it padded to four blanks).  ignoring
// is the caller's: each line is shown as ignored on the debug output.
struct smtp_client_reply {
    vstring last_line;
    bigvstring text;
    vstring status_string;
    rp_replyval read_status;
    int32_t line_count;
    boolean empty;
    boolean ignoring;
    // The caller's, when set: sees each line as read (padded to four
    // characters), before it joins the text.
    void (*each_line)(smtp_client_reply *reply, const vstring *line, void *data);
    void *each_line_data;
};

// The most lines one reply may have; a longer one is a protocol error.
constexpr int32_t kMaxReplyLines = 1000;

// Reads one reply waiting timeout minutes; its text starts as "smtp;"
// when smtp_text, and enhanced status codes are taken when enhanced and
// the partner uses them.  The write buffer is flushed first.  Returns the
// read status; a failure is in the submission context's detailed reply
// (201 for a reply of more than kMaxReplyLines lines) and marks the
// connection lost, after which nothing more is read.
rp_replyval read_reply(smtp_client_call *call, int32_t timeout, bool smtp_text, bool enhanced,
                       smtp_client_reply *reply);
// The time-out of option slot (SMTP_... of vorl/smtp/context.h).
int32_t client_option(const smtp_client_call *call, int slot);

// The submission context's detailed reply: its text with suffix
// appended (the value stays); or value with prefix and text (the reply's
// text, null for none) as its text.
void append_reply_text(smtp_client_call *call, const char *suffix);
void set_reply_text(smtp_client_call *call, rp_replyval value, const char *prefix, const bigvstring *text);

// Debug output of the call, when dequeue_debug is on: printf form, each
// line after the date and time; the caller ends fmt with a line feed.
void client_debug(const smtp_client_call *call, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// QUIT, TICK, VERB: 1 for 2xx/3xx, else 0 (-1 after a read failure);
// with outonexit anything but 2xx/3xx takes the SMTP error exit.
int check_reply(smtp_client_call *call, bool outonexit, const char *what);
// Reads and drops one reply; a failed read takes the SMTP error exit.
void check_ignore(smtp_client_call *call, const char *what);
// The reply to RCPT (good) or VRFY for the oldest unchecked recipient:
// 0 asks for the command again without ORCPT (notary_retry and a 50x);
// otherwise good (1 for RCPT, 0 for VRFY) or 1 for an accepted VRFY.
int check_address(smtp_client_call *call, bool good, bool notary_retry);

// ---- recipient lists (smtp_client_recipients.cc) ----

void start_unchecked_address(smtp_client_call *call);
void start_good_address(smtp_client_call *call);
// The current recipient fails; the reason is format's text (empty
// without one), the log's diagnostic the reason and why.
void start_bad_address(smtp_client_call *call, const bigvstring *why, int32_t status, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void unchecked_to_good(smtp_client_call *call, const bigvstring *text);
void unchecked_to_bad(smtp_client_call *call, const char *reason, int32_t reason_length, const bigvstring *text,
                      const vstring *status_text);
void unchecked_to_ugly(smtp_client_call *call, const bigvstring *text);
void good_to_ugly(smtp_client_call *call);
// Frees every recipient list of the call.
void dispose_recipient_lists(smtp_client_call *call);
// The log diagnostic of a reply: the remote MTA text, a blank, text.
vstring remote_diagnostic(const smtp_client_call *call, const bigvstring *text);
// class * 1,000,000 + subject * 1,000 + detail of an enhanced status
// code (each number modulo 1,000); 5.0.0 when it does not parse.
int32_t status_integer(const vstring *status_text);

// ---- the nested submissions (smtp_client_reports.cc) ----

// Starts the failure report of the bad recipients (when there are any)
// and leaves it running for the message text.
void report_bad_addresses(smtp_client_call *call);
// Every good recipient fails with one reason, the message text attached.
void return_good_messages(smtp_client_call *call, const char *kind, int32_t kind_length, const bigvstring *detail,
                          const vstring *status_text);
// Queues every deferred recipient in one new message file.
void requeue_ugly_messages(smtp_client_call *call);
// Finishes a running nested submission.
void finish_up_mm(smtp_client_call *call);
// The oldest good recipient fails into the running nested submission
// (started first when none runs) and leaves the good lists.
void return_first_good(smtp_client_call *call, const char *kind, int32_t kind_length, const bigvstring *detail,
                       const vstring *status_text);
// Ends the running nested submission's recipient list, attaches the
// whole message text and finishes it.
void submit_returned_text(smtp_client_call *call);

// ---- the message text (smtp_client_data_lines.cc) ----

// Sends one message line (ending in a line feed, which is not sent) as
// one or more protocol lines; the first failed write's status, else 9.
rp_replyval smtp_wtxt(smtp_client_call *call, const bigvstring *line);

}  // namespace vorl::smtp

#endif
