/*
 * lines.h - the SMTP line layer and the ready-made socket callbacks.
 *
 * The engines never touch the network: the channel program hands them
 * read, write, close and MX callbacks and a connection handle
 * (smtp_scontext).  The line layer turns what those callbacks carry into
 * protocol lines.
 *
 * Packet mode (smtp_max_local_packet_size > 0): the connection is a byte
 * stream.  Written lines end in CR LF and are gathered into packets of at
 * most smtp_max_local_packet_size bytes; read bytes are cut into lines
 * under the context's line-end switches (smtp_cr_enough, smtp_lf_enough).
 * Record mode (0 or less): every write call carries one line without its
 * terminator and every read call returns one; command lines longer than
 * smtp_cont_position are split with smtp_cont_out_char and joined again
 * on input by the characters of smtp_cont_in_charset.
 *
 * The caller keeps the input buffer and its 1-based index for the whole
 * connection (start: empty buffer, index 1); smtp_discard_input empties
 * them when the transport changes under the session (TLS starts).
 *
 * Message data (dotstuffed_data) loses the first dot of each line; its end
 * is exactly CR LF "." CR LF, so a dot line ended any other way is text.
 * The end is reported as a result length of -1.  A data line longer than
 * the line bound comes in pieces, each but the last flagged 1; nothing is
 * dropped.  A command line longer than the bound is cut and flagged.
 *
 * Every call returns an rp_replyval: a success (low byte below 128) or a
 * failure, which is also recorded in the detailed reply of the session's
 * submission context.  A time-out (137) while reading commands or data
 * first sends "421 4.4.2 Timeout while waiting for command.".
 *
 * Diagnostics: with debug_write / debug_read, "Sending    :" and
 * "Received   :" lines on the debug output; the socket callbacks' lines
 * and dumps under TCP debugging.  While smtp_auth_exchange is set, the
 * lines of the exchange show as eight asterisks.
 */
#ifndef VORL_SMTP_LINES_H
#define VORL_SMTP_LINES_H

#include "vorl/smtp/context.h"
#include "vorl/util/encodings.h"

VORL_BEGIN_DECLS

typedef enum smtp_flush_type {
    no_flush = 0,
    regular_flush = 1,
    status_flush = 2,
    command_flush = 3,
    command_no_flush = 4
} smtp_flush_type;

typedef enum read_type { regular_data = 0, command_data = 1, status_data = 2, dotstuffed_data = 3 } read_type;

/* The channel program's callbacks; timeouts are in minutes. */
typedef rp_replyval (*smtp_read_routine)(void *scontext, char *buffer, int32_t *length, int32_t timeout,
                                         read_type what);
typedef rp_replyval (*smtp_write_routine)(void *scontext, const char *data, int32_t length, boolean flush,
                                          int32_t timeout);
typedef rp_replyval (*smtp_close_routine)(void *scontext);
typedef rp_replyval (*smtp_getmx_routine)(const vstring *system, vstringl **mxlist, int32_t domain_mx);

/* Writes the line in result (changed in packet mode: cut to 250 and
 * terminated). */
VORL_API rp_replyval smtp_write(smtp_context *context, vstring *result, smtp_flush_type flush, boolean debug_write,
                                hugevstring *write_buffer, int32_t timeout, smtp_write_routine write_routine,
                                boolean *write_done);
/* The same for a line of up to 8190 bytes; the body has room for two
 * more. */
VORL_API rp_replyval big_smtp_write(smtp_context *context, char *result_body, int32_t result_length,
                                    smtp_flush_type flush, boolean debug_write, hugevstring *write_buffer,
                                    int32_t timeout, smtp_write_routine write_routine, boolean *write_done);

/* Reads one reply line (at most 252 characters). */
VORL_API rp_replyval smtp_read(smtp_context *context, vstring *result, hugevstring *read_buffer,
                               int32_t *buffer_index, int32_t timeout, read_type what, hugevstring *write_buffer,
                               smtp_read_routine read_routine, smtp_write_routine write_routine);
/* Reads one command line or one line (piece) of message data; *daflags
 * is 1 when the line was cut. */
VORL_API rp_replyval big_smtp_read(smtp_context *context, bigvstring *result, boolean debug_read,
                                   int32_t long_line_mode, da_flags *daflags, hugevstring *read_buffer,
                                   int32_t *buffer_index, int32_t timeout, read_type what,
                                   hugevstring *write_buffer, smtp_read_routine read_routine,
                                   smtp_write_routine write_routine);

/* Empties the input buffer and sets its index to 1; true when unread
 * bytes were waiting in it.  Called when TLS starts, so that nothing
 * read before the switch is taken as read after it. */
VORL_API boolean smtp_discard_input(smtp_context *context, hugevstring *read_buffer, int32_t *buffer_index);

/* Appends "/TLS-<bits>-<cipher>" of smtp_sd to smtp_applicationinfo. */
VORL_API void smtp_add_cipher(smtp_context *context);

/* Line callbacks for listings ("%.*s\n") and for dumps ("> %.*s\n"); 9. */
VORL_API rp_replyval smtp_debug_write_line(void *context, const vstring *line);
VORL_API rp_replyval smtp_debug_output_line(void *context, const bigvstring *line);

/* ---- ready-made callbacks over the socket layer; the handle is the
 * descriptor, (void *)(intptr_t)sd ---- */

VORL_API rp_replyval smtp_wkt_getmx(const vstring *system, vstringl **mxlist, int32_t domain_mx);
VORL_API rp_replyval smtp_wkt_write(void *scontext, const char *line_ptr, int32_t line_length, boolean flush,
                                    int32_t timeout);
VORL_API rp_replyval smtp_wkt_read(void *scontext, char *line_ptr, int32_t *line_length, int32_t timeout,
                                   read_type what);
VORL_API rp_replyval smtp_wkt_close(void *scontext);

VORL_END_DECLS

#endif
