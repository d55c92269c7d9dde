/*
 * server.h - the SMTP and LMTP server: one session with one client.
 *
 * The server owns no socket.  Its caller (a server thread with an
 * accepted connection, or a channel program reading batch SMTP from a
 * file) hands it a context (vorl/smtp/context.h) and callbacks that read
 * input and write replies through the line layer (vorl/smtp/lines.h).
 * One call of smtpc_enqueue runs one whole session: greeting, command
 * loop, end; every message is submitted through the session's
 * submission context.
 *
 *   smtpc_enqueue (&ctx, scontext, channel, batch, greet, turn, reset,
 *                  check_name, get, put, set_remote_name, transportinfo,
 *                  applicationinfo, iplocalport, ipremoteport)
 *   smtp_enqueue (channel, batch, greet, reset, check_name, get, put,
 *                 transportinfo, applicationinfo)
 *                 the same on smtp_context_default, for channel programs
 *
 * Both return 9 after a normal end (QUIT, end of input, the end of TURN,
 * a failed TLS handshake), else the bad reply value that ended the
 * session.  In batch mode no reply is written, and any refused step ends
 * the session.
 *
 * smtp_server_session is the state of one session, shared by all its
 * command procedures; the C++ section at the end declares what those
 * procedures use inside the library: the reply writer (every reply goes
 * out through it, with CR, LF and NUL in its text made blanks so that no
 * text can add a reply line), try_something_ (a bad reply value leaves
 * the session through its failure exit), smtp_normal_exit and smtp_log.
 *
 * Diagnostics: with the channel's slave debugging, the session's
 * progress, every command read ("Received   : ", an AUTH line as its
 * mechanism and eight asterisks) and every reply sent on the debug
 * output.
 */
#ifndef VORL_SMTP_SERVER_H
#define VORL_SMTP_SERVER_H

#include <stdio.h>

#include "vorl/md.h"
#include "vorl/queue/log.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"

struct mm_channel;

VORL_BEGIN_DECLS

typedef enum smtp_enqueue_states {
    startup = 0,     /* new session; XREM allowed */
    startsbinit = 1, /* VRFY or EXPN used the submission context before any HELO */
    initreset = 2,   /* greeted before, but reset */
    initialized = 3, /* HELO, EHLO or LHLO done (or implied by MAIL) */
    submitting = 4   /* a MAIL transaction is open */
} smtp_enqueue_states;

typedef enum smtp_enqueue_verbosity {
    verb_none = 0,     /* no replies */
    verb_statuses = 1, /* replies */
    verb_commands = 2  /* replies, every command line echoed first */
} smtp_enqueue_verbosity;

/* The caller's name check: looks the client up and fills result with
 * "[user@]host[ [address]]" (empty when nothing was found); name is what
 * the client gave (empty for none), channel the channel whose keywords
 * apply. */
typedef rp_replyval (*smtp_check_name_routine)(void *scontext, const vstring *name, vstring *result,
                                               const struct mm_channel *channel);
/* XREM: the real client is address (NUL-terminated) and port.  Fills the
 * new transport info (at most 252 characters, *transportinfo_length
 * receives its length) and the new endpoint texts (at most 31 characters
 * and a NUL each). */
typedef void (*smtp_set_remote_name_routine)(smtp_context *context, void *scontext, const char *address,
                                             uint16_t port, char *transportinfo, int32_t *transportinfo_length,
                                             char localport[32], char remoteport[32]);
/* Accepted and never called. */
typedef rp_replyval (*smtp_reset_routine)(void *scontext);

typedef struct smtp_server_session {
    smtp_context **context;
    void *scontext; /* (void *)-1: none */
    boolean batch_mode;
    smtp_check_name_routine smtp_check_name;
    smtp_read_routine smtp_get;
    smtp_write_routine smtp_status_put;
    smtp_set_remote_name_routine set_remote_name; /* null: no XREM */
    /* The two recovery points (the normal end and the failure exit) are
     * the handlers of smtpc_enqueue, not data. */
    rp_replyval errorcode;
    log_entry_type *smtp_log_entries;
    vstringl *smtp_log_vstrings;
    vstring orig_to_address;
    vstring from_address;
    vstring actual_system;
    vstring md_filename;
    vstring iplocalport, ipremoteport;
    int32_t delivery_receipt;
    int32_t read_index; /* 1-based */
    int32_t lines_read;
    int32_t data_start;
    int32_t recipient_count;
    int32_t errno1, errno2;
    bigvstring line;
    boolean enqueue_debug;
    boolean write_done;
    hugevstring read_buffer, write_buffer;
    struct mm_channel *access_channel;
    smtp_enqueue_verbosity verbosity;
    smtp_flush_type status_flush_type;
    md_type md;
    boolean do_md;
    boolean ehlo_used;
    boolean auth_checked;
    smtp_enqueue_states state;
    FILE *filecreate;
    boolean xrem_reject;
    boolean readbuf_empty;
} smtp_server_session;

/* Runs one session; see above.  context points to the caller's context
 * pointer (a context is made for the channel when it is null);
 * transportinfo and applicationinfo may be null (empty), the endpoint
 * texts are NUL-terminated or null. */
VORL_API rp_replyval smtpc_enqueue(smtp_context **context, void *scontext, struct mm_channel *smtp_channel,
                                   boolean batch_mode, boolean initial_status, boolean turn_allowed,
                                   smtp_reset_routine smtp_reset, smtp_check_name_routine smtp_check_name,
                                   smtp_read_routine smtp_get, smtp_write_routine smtp_status_put,
                                   smtp_set_remote_name_routine set_remote_name, const vstring *transportinfo,
                                   const vstring *applicationinfo, const char *iplocalport,
                                   const char *ipremoteport);
VORL_API rp_replyval smtp_enqueue(struct mm_channel *smtp_channel, boolean batch_mode, boolean initial_status,
                                  smtp_reset_routine smtp_reset, smtp_check_name_routine smtp_check_name,
                                  smtp_read_routine smtp_get, smtp_write_routine smtp_status_put,
                                  const vstring *transportinfo, const vstring *applicationinfo);

VORL_END_DECLS

#ifdef __cplusplus
#include <string_view>

/* ---- for the command procedures, inside the library; never exported ----
 * The exits unwind to smtpc_enqueue, which catches them: nothing crosses
 * its C boundary. */

/* The session's context. */
inline smtp_context *smtp_session_context(const smtp_server_session *session) { return *session->context; }

/* Returns when value is below 128; otherwise stores it as the session's
 * result, logs and discards an open transaction (state initreset) and
 * leaves the session through the failure exit. */
void try_something_(rp_replyval value, smtp_server_session *session);

/* Leaves the session through the normal exit: result 9. */
[[noreturn]] void smtp_normal_exit(smtp_server_session *session);

/* Writes the pending message-log entries of the session, if any. */
void smtp_log(smtp_server_session *session);

/* Writes one reply line (cut at 8190 characters; CR, LF and NUL become
 * blanks) with STATUS_TRANSMIT_TIME; skipped when verbosity is verb_none.
 * A failed write leaves the session through try_something_. */
void smtp_reply(smtp_server_session *session, std::string_view text, smtp_flush_type flush);
/* The same, written in batch mode too (the 220 of STARTTLS, the 334 of
 * AUTH). */
void smtp_reply_always(smtp_server_session *session, std::string_view text, smtp_flush_type flush);

/* Ends an open transaction: its pending log entries written, the
 * submission discarded, no recipients; state becomes next. */
void smtp_discard_transaction(smtp_server_session *session, smtp_enqueue_states next);
#endif

#endif
