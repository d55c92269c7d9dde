/*
 * client.h - the SMTP and LMTP client: delivers the queued messages of
 * one channel to remote servers.
 *
 * A channel program calls smtpc_dequeue once per message (or with an
 * empty file name to let it fetch the next message of the channel).  The
 * call routes the message's first recipient to a host, reuses the
 * connection it holds to that host or opens one through the caller's
 * callbacks (MX lookup, open, read, write, close; vorl/smtp/lines.h),
 * runs the dialogue and settles each recipient: delivered, failed (a
 * failure report is submitted) or deferred (queued again in a new
 * message file).  The connection stays open for the next call unless
 * no_more_messages is set.
 *
 *   smtpc_dequeue (&ctx, &handle, &channel, filename, no_more, batch,
 *                  initial_status, turn_allowed, getmx, open, close,
 *                  get, put)
 *   smtp_dequeue (...)  the same on smtp_context_default
 *
 * Results: 9 the message was finished or requeued; 138 no message was
 * left; 216 the message file could not be opened, or the call only shut
 * the session down (filename length negative); otherwise the failure
 * that ended the call, after the message was requeued with its reason.
 *
 * Diagnostics: with the channel's master debugging, one time-stamped
 * line per step on the debug output.
 */
#ifndef VORL_SMTP_CLIENT_H
#define VORL_SMTP_CLIENT_H

#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/encodings.h"

struct mm_channel;

VORL_BEGIN_DECLS

/* The caller's connection opener: 9 when connected, with its handle in
 * *scontext and the descriptor in *sd; 216 when host does not exist; any
 * other failure is temporary.  why receives the reason of a failure,
 * transportinfo and applicationinfo the connection's texts.  host may be
 * changed (lowered) in place.  wkt_smtp_open (vorl/wkt.h) is one, whose
 * handle is the descriptor that the smtp_wkt_ callbacks take. */
typedef rp_replyval (*smtp_open_routine)(int32_t *scontext, int32_t *sd, vstring *host, const vstring *mailbox,
                                         const vstring *from, const vstring *interface_address, int32_t timeout,
                                         bigvstring *why, vstring *transportinfo, vstring *applicationinfo,
                                         boolean defaultdomain, int32_t port, int32_t max_a_records);

/* Delivers one message; see above.  context: the caller's context
 * pointer (made for the channel when null); scontext: the caller's
 * connection handle, set by the open callback and handed to the read,
 * write and close callbacks as (void *)(intptr_t) *scontext; smtp_channel: the
 * channel, made the session's channel on every call.  filename: a name
 * opens that message file, length 0 fetches the next one (its name comes
 * back), a negative length only ends the session's connection (when
 * no_more_messages is set).  batch_mode: nonzero when nobody answers;
 * bit value 1 makes the default ehlo setting HELO, the value 1 makes the
 * default tick setting send TICK.  initial_status: read a greeting after
 * opening.  turn_allowed is not consulted. */
VORL_API rp_replyval smtpc_dequeue(smtp_context **context, int32_t *scontext, struct mm_channel **smtp_channel,
                                   vstring *filename, boolean no_more_messages, int32_t batch_mode,
                                   boolean initial_status, boolean turn_allowed, smtp_getmx_routine smtp_getmx,
                                   smtp_open_routine smtp_open, smtp_close_routine smtp_close,
                                   smtp_read_routine smtp_status_get, smtp_write_routine smtp_put);
/* The same on smtp_context_default (made by smtp_init when missing), with
 * a connection handle of its own that starts as -1. */
VORL_API rp_replyval smtp_dequeue(struct mm_channel **smtp_channel, vstring *filename, boolean no_more_messages,
                                  int32_t batch_mode, boolean initial_status, smtp_getmx_routine smtp_getmx,
                                  smtp_open_routine smtp_open, smtp_close_routine smtp_close,
                                  smtp_read_routine smtp_status_get, smtp_write_routine smtp_put);

/* The host that to_address goes to and its local part: 96, or 216 when
 * the address does not parse, 194 when it holds several addresses, 202
 * when the rewrite rules give it no channel.  The session's
 * smtp_routing_system decides: positive forces that host, negative
 * routes through the rewrite rules, empty takes the address's domain. */
VORL_API rp_replyval smtpc_address_to_host(smtp_context **context, struct mm_channel **smtp_channel,
                                           const vstring *to_address, vstring *to_mailbox, vstring *to_system,
                                           boolean dequeue_debug);

/* Reads the next line of the message text from the session's dequeue
 * context; while a nested submission runs, the line also goes into it
 * (a failure of that is kept in smtp_mm_error).  Returns the read's
 * status. */
VORL_API rp_replyval smtpc_rtxt(smtp_context **context, bigvstring *line, da_flags *flags);

VORL_END_DECLS

#endif
