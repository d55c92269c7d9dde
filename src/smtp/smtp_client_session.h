// smtp_client_session.h - what the client's session files share beside
// the per-call state: the host status cache, the MX hosts of a
// destination and the TICK identifiers.
//
// Host status cache: one per session context, made on first use, 100
// symbol-table entries keyed by host name (case kept), so at most 99
// hosts; a host that finds no room is simply not cached.  cache is the
// channel's setting: 0 no cache, bit value 1 successes recorded, bit
// value 2 failures recorded.  Every routine locks the cache's mutex
// around its own work.
//
// MX hosts: next_mx_host takes the next host to try for host into tmpv,
// looking the MX list up the first time (unless host is an address
// literal or mx_setting suppresses lookups: 138, tmpv the host itself).
//
// TICK identifiers: reserved in blocks of 10 from the sequence file
// "VORL_TABLE:smtp-tick.sequence"; four decimal digits.
#ifndef VORL_SRC_SMTP_SMTP_CLIENT_SESSION_H
#define VORL_SRC_SMTP_SMTP_CLIENT_SESSION_H

#include <stdint.h>

#include "smtp/smtp_client_internal.h"
#include "vorl/smtp/client.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/types.h"

namespace vorl::smtp {

// The host's cached verdict: 9 when it is to be tried (not cached, cached
// as a success, or skipped often enough), else the cached failure, with
// the reason in why.  A failure verdict counts one more skip.
rp_replyval host_cache_check(smtp_context *c, int32_t cache, const vstring *host, bigvstring *why,
                             boolean debug);
// Records a failure of host: a new entry gets status, limit 1, skip 0 and
// why as its text; an existing one status, its limit tripled, skip 0, and
// why as its text only when it has none.  An empty why leaves a new
// entry without text.  Nothing without bit value 2 of cache.
void host_cache_failure(smtp_context *c, int32_t cache, const vstring *host, rp_replyval status,
                        const bigvstring *why);
// A delivery to host succeeded: its entry, when it has one, gets limit 1
// and skip 0.  Nothing without bit value 1 of cache.
void host_cache_success(smtp_context *c, int32_t cache, const vstring *host);
// Removes host's entry; true when there was one.  Nothing (false)
// without bit value 1 of cache.
bool host_cache_remove(smtp_context *c, int32_t cache, const vstring *host);

// The MX step of a connection attempt; see above.  *mxlist holds the
// hosts still to try (the caller disposes it).  Results: 9 or 138 with
// tmpv set, or the lookup's failure (136, 216, 201) with why set.
rp_replyval next_mx_host(smtp_context *c, int32_t mx_setting, smtp_getmx_routine getmx, const vstring *host,
                         vstringl **mxlist, vstring *tmpv, bigvstring *why, boolean debug);

// The status (class * 1,000,000 + subject * 1,000 + detail) and reason
// with which a recipient that smtpc_address_to_host could not route
// (result 202, 194 or 216) fails.
void routing_failure(rp_replyval result, const vstring *address, int32_t *status, vstring *reason);

// The next TICK identifier of the session.
void next_tick_id(smtp_context *c, vstring *id);

// ---- the session's steps (smtp_client.cc, smtp_client_setup.cc,
// smtp_client_transaction.cc) ----

// The channel of the call's session.
inline mm_channel *client_channel(const smtp_client_call *call) { return (*call->context)->smtp_channel; }

// Writes the command in buffer with the flush kind and the time-out of
// option slot; a failed write takes the SMTP error exit.  Returns whether
// the line layer handed anything to the write callback.
bool send_command(smtp_client_call *call, vstring *buffer, smtp_flush_type flush, int slot);
bool send_big_command(smtp_client_call *call, bigvstring *command, smtp_flush_type flush, int slot);
// Sends QUIT and reads its reply (never fatal); false when the write
// failed.
void send_quit(smtp_client_call *call);
// Ends the open connection with a connection-log action ("C" or "X").
void close_connection(smtp_client_call *call, char action);
// Closes a connection that did not answer ("X") and pauses before a new
// one is opened.
void drop_and_pause(smtp_client_call *call);

// Gets a connection ready for the destination in to_system: the host
// status cache (unless again), the connection decision, opening, the
// session start or the reset.  again: start at the connection decision,
// after a transaction found its connection gone.  A success leaves the
// connection ready for a transaction; a failure is the result with which
// the message is returned (216) or requeued.
rp_replyval connect_for_message(smtp_client_call *call, boolean initial_status, smtp_getmx_routine getmx,
                                smtp_open_routine open, bool again = false);

// How a transaction ended.  ended: the message is settled (SEND or SAML
// refused; the result in errorcode); no_data and data_sent: the message
// is to be ended, its text sent or not; reconnect: an owed reply was
// missing where that is tolerated, so the transaction starts again on a
// new connection.
enum class transaction_end { ended, no_data, data_sent, reconnect };

// The transaction: TICK, MAIL FROM, the recipients and DATA.
transaction_end run_transaction(smtp_client_call *call);
// Reads the owed reply to a pipelined RSET, if any: false when it was
// missing where that is tolerated (the connection must be replaced);
// other failures take the SMTP error exit.
bool read_pending_rset(smtp_client_call *call);
// The current recipient and every further one of the message file
// become good (a whole-message refusal then returns them all).
void take_rest_as_good(smtp_client_call *call);
// Whether the server's EHLO reply offered keyword (held as an option of
// that name in smtp_ehlo_options); false without EHLO keywords.
bool server_offers(const smtp_client_call *call, const char *keyword);

// ---- the dialogue steps built beside the session: the greeting, HELO,
// RSET and MAIL FROM replies, DATA and the text, EHLO, STARTTLS and AUTH.
// Each takes the SMTP error exit on a failure it does not hand back. ----
struct client_dialogue {
    // The greeting: 1 accepted, 0 none while MX hosts remain, -1 a 4xx
    // while MX hosts remain.
    int (*read_greeting)(smtp_client_call *call);
    // EHLO or LHLO with own_name: 1 accepted, 0 refused with 5xx, -1 no
    // reply.
    int (*send_ehlo)(smtp_client_call *call, const vstring *own_name, bool lhlo);
    // HELO with own_name: 1 accepted, 0 a tolerated read failure.
    int (*send_helo)(smtp_client_call *call, const vstring *own_name, bool tolerate);
    // STARTTLS and AUTH as the channel and server call for, then the
    // extension flags (PIPELINING, ENHANCEDSTATUSCODES, DSN): 1 go on, 0
    // the connection was closed (after a failed STARTTLS) and a new one
    // is to be opened.
    int (*tls_auth_extensions)(smtp_client_call *call);
    // The RSET reply: 1 accepted, 0 a tolerated read failure.
    int (*check_rset)(smtp_client_call *call, bool tolerate);
    // The MAIL FROM reply: 1 accepted, 0 a tolerated read failure, -1 a
    // 5xx refusal of SOML (only with soml).
    int (*check_mail_from)(smtp_client_call *call, bool tolerate, bool soml);
    // The DATA reply, the message text and the end-of-data replies.
    void (*send_data)(smtp_client_call *call);
    // The message text copied into the running nested submission when
    // nothing was sent.
    void (*copy_text)(smtp_client_call *call);
};
// The steps in use (the routines below); tests may put others in.
extern client_dialogue client_dialogue_steps;

// ---- EHLO/LHLO, the loop check, STARTTLS and the extension flags
// (smtp_client_ehlo.cc) ----
int client_send_ehlo(smtp_client_call *call, const vstring *own_name, bool lhlo);
int client_tls_auth_extensions(smtp_client_call *call);
// The name the client greets with (smtp_client_setup.cc): the site's
// local alias, else the local channel's official host name.
void client_own_name(vstring *name);

// ---- AUTH (smtp_client_auth.cc) ----
// Authenticates as the channel and the server's AUTH keyword call for,
// then enforces the channel's SASL requirement (a failure takes the SMTP
// error exit after QUIT).
void client_authenticate(smtp_client_call *call);
// Disposes the connection's SASL client state (smtp_sasl_client_context);
// close_connection calls it.
void client_sasl_end(smtp_client_call *call);

// ---- the whole-message replies: greeting, HELO, RSET, MAIL FROM
// (smtp_client_bounce.cc) ----
// The flag word of check_may_bounce.
enum bounce_flags : int32_t {
    bounce_no_reply_returns = 1,     // a failed read returns 0
    bounce_refusal_returns = 2,      // a 5xx returns 0
    bounce_ends_normally = 4,        // after a bounce: QUIT and close
    bounce_product_names = 8,        // a success is searched for product names
    bounce_banner = 32,              // the first line joins the remote MTA text
    bounce_temporary_returns = 64,   // a reply neither 2xx/3xx nor a bounce returns -1
    bounce_permanent_is_temporary = 128,  // a 5xx defers instead of bouncing
    bounce_deferral_ends_normally = 256,  // after a deferral: QUIT and close
};
// Reads a reply that may settle the whole message: 1 for 2xx/3xx (and in
// batch mode, where nothing is read), 0 or -1 as retry allows.  A 5xx
// returns every recipient with kind and the reply's text; any other
// reply requeues the message with "Temporary error returned by SMTP
// partner."; neither returns.  command names the command in the reason
// of a missing reply.
int check_may_bounce(smtp_client_call *call, const char *kind, int32_t kind_length, int32_t retry,
                     const char *command);
// The whole message returns to its sender: a running nested submission is
// finished, the owed replies of pipelined commands and of unchecked
// recipients are read and dropped (each unchecked one made good with
// detail), every further recipient is made good, recipients that had
// already failed are reported, and every good one is returned with kind,
// detail and status_text; the message file is finished (its result in
// errorcode).
void return_whole_message(smtp_client_call *call, const char *kind, int32_t kind_length, const bigvstring *detail,
                          const vstring *status_text);
int client_read_greeting(smtp_client_call *call);
int client_send_helo(smtp_client_call *call, const vstring *own_name, bool tolerate);
int client_check_rset(smtp_client_call *call, bool tolerate);
int client_check_mail_from(smtp_client_call *call, bool tolerate, bool soml);

// ---- DATA, the message text and the end-of-data replies
// (smtp_client_data.cc) ----
void client_send_data(smtp_client_call *call);
void client_copy_text(smtp_client_call *call);

}  // namespace vorl::smtp

#endif
