/*
 * enqueue.h - submitting a message through the interface.
 *
 * A message is submitted in a fixed order of calls on one submission
 * context: start the envelope with the sender, add the recipients, start
 * the header and write its lines, start the body and write it, then
 * enqueue the message (or abort it).  The caller keeps a pointer to the
 * context and passes its address to every call; no other thread may use
 * the context meanwhile.  Every call returns a status code; a call that
 * needs a context and gets none (a null address or a null pointer)
 * returns VORL__BADCONTEXT.  An input string that does not fit its field
 * fails the call with VORL__STRTRUERR before anything is done.
 *
 * VORL_start_message_envelope (context, channel, from): creates a new
 *   context into *nq_context (the pointer is nulled first) and starts a
 *   message from the source channel (at most 32 characters) with the
 *   envelope sender from (at most 252).  A blank channel is the program's
 *   own channel for a channel program that has one, else the local
 *   channel "l".  When a step after the creation fails, *nq_context holds
 *   the context and the caller ends it with VORL_abort_message.
 * VORL_add_recipient (context, address, orig_address): adds one envelope
 *   recipient (each at most 252 characters; orig_address may be absent)
 *   and returns the engine's verdict on that address: VORL__OK when it was
 *   accepted, else VORL__USER, VORL__HOST, VORL__PARSE and so on, whose
 *   text VORL_get_error_text gives.
 * VORL_start_message_header: ends the recipient list.
 * VORL_write_date: writes "Date: " and the current date and time.
 * VORL_write_from (from, at most 252 characters) and VORL_write_subject
 *   (any length): write "From: " or "Subject: " and the value as one
 *   header line, the value's CR, LF and NUL bytes written as blanks.
 * VORL_start_message_body: writes the empty line that ends the header.
 * VORL_write_text: writes text, which may hold several lines and need not
 *   end one, in pieces of at most 8192 characters; an empty text writes
 *   nothing.  The underscore form takes at most 65535 characters a call.
 *   VORL_write_line writes the text and then a line feed, so a line that
 *   already ends in one gives an additional empty line.
 * VORL_enqueue_message: ends the submission and queues the message.  On
 *   success and on VORL__NOOP (no recipient was left) the context is
 *   destroyed and *nq_context nulled; after any other failure the context
 *   stays open for VORL_abort_message.  A message that cannot be taken
 *   (VORL__NDEL, a size limit for one) is reported as VORL__NO.
 * VORL_abort_message: abandons the message, destroys the context and
 *   nulls *nq_context.
 * For a program that is not a channel program both of the last two close
 * the message and connection logs afterwards.
 *
 * Setters, between the start of the envelope and the enqueue:
 *   VORL_set_limits: maximum blocks and lines (0 or less: unlimited) and
 *     the recipient expansion limit (negative: unlimited).
 *   VORL_set_recipient_type: how the recipients enter the To, Cc and Bcc
 *     fields and the envelope addition switch (the camel form passes each
 *     as 0 or 1).
 *   VORL_set_receipt_addresses: where read and delivery receipts go.
 *   VORL_receipt_control: the read-receipt request, and a delivery-status
 *     word by delivery_receipts: 1 gives 21, 2 gives 284, -1 gives 278,
 *     any other value 276; the three controls (camel form: 0 or 1).
 *   VORL_set_notary: stores the delivery-status word unchanged.
 *   VORL_set_recipient_flags: the delivery-status word from the
 *     interface's recipient flags: 256, plus 1 when bit value 1 is set or
 *     else 2 when bit value 2 is, plus 64 when bit value 64 is set or else
 *     each of 4, 8, 16 and 32 that is.
 *   VORL_alias_no_expansion: no alias expansion for the rest of the
 *     submission, and the recipients keep their given order.
 *   VORL_set_envelope_id: the original envelope identifier (at most 252).
 *   VORL_enqueue_initialize: does nothing.
 * A message's delivery-status word is 20 until a setter changes it.
 */
#ifndef VORL_API_ENQUEUE_H
#define VORL_API_ENQUEUE_H

#include "vorl/api/descriptor.h"
#include "vorl/base.h"

struct mm_context;

VORL_BEGIN_DECLS

VORL_API int32_t VORL_start_message_envelope(struct mm_context **nq_context, const api_descriptor *channel,
                                             const api_descriptor *from);
VORL_API int32_t VORLstartMessageEnvelope(struct mm_context **nq_context, const char *channel, int channel_length,
                                          const char *from, int from_length);
VORL_API int32_t VORL_add_recipient(struct mm_context **nq_context, const api_descriptor *address,
                                    const api_descriptor *orig_address);
VORL_API int32_t VORLaddRecipient(struct mm_context **nq_context, const char *address, int address_length,
                                  const char *orig_address, int orig_address_length);
VORL_API int32_t VORL_start_message_header(struct mm_context **nq_context);
VORL_API int32_t VORLstartMessageHeader(struct mm_context **nq_context);
VORL_API int32_t VORL_write_date(struct mm_context **nq_context);
VORL_API int32_t VORLwriteDate(struct mm_context **nq_context);
VORL_API int32_t VORL_write_from(struct mm_context **nq_context, const api_descriptor *from);
VORL_API int32_t VORLwriteFrom(struct mm_context **nq_context, const char *from, int from_length);
VORL_API int32_t VORL_write_subject(struct mm_context **nq_context, const api_descriptor *subject);
VORL_API int32_t VORLwriteSubject(struct mm_context **nq_context, const char *subject, int subject_length);
VORL_API int32_t VORL_start_message_body(struct mm_context **nq_context);
VORL_API int32_t VORLstartMessageBody(struct mm_context **nq_context);
VORL_API int32_t VORL_write_text(struct mm_context **nq_context, const api_descriptor *text);
VORL_API int32_t VORLwriteText(struct mm_context **nq_context, const char *text, int text_length);
VORL_API int32_t VORL_write_line(struct mm_context **nq_context, const api_descriptor *line);
VORL_API int32_t VORLwriteLine(struct mm_context **nq_context, const char *line, int line_length);
VORL_API int32_t VORL_enqueue_message(struct mm_context **nq_context);
VORL_API int32_t VORLenqueueMessage(struct mm_context **nq_context);
VORL_API int32_t VORL_abort_message(struct mm_context **nq_context);
VORL_API int32_t VORLabortMessage(struct mm_context **nq_context);

VORL_API int32_t VORL_set_limits(struct mm_context **nq_context, int32_t max_blocks, int32_t max_lines,
                                 int32_t max_to);
VORL_API int32_t VORLsetLimits(struct mm_context **nq_context, int max_blocks, int max_lines, int max_to);
VORL_API int32_t VORL_set_recipient_type(struct mm_context **nq_context, int32_t to_add, int32_t cc_add,
                                         int32_t bcc_add, int32_t env_add);
VORL_API int32_t VORLsetRecipientType(struct mm_context **nq_context, int to_add, int cc_add, int bcc_add,
                                      int env_add);
VORL_API int32_t VORL_set_receipt_addresses(struct mm_context **nq_context, const api_descriptor *read_address,
                                            const api_descriptor *delivery_address);
VORL_API int32_t VORLsetReceiptAddresses(struct mm_context **nq_context, const char *read_address,
                                         int read_address_length, const char *delivery_address,
                                         int delivery_address_length);
VORL_API int32_t VORL_receipt_control(struct mm_context **nq_context, int32_t read_receipts,
                                      int32_t delivery_receipts, int32_t read_comment_control,
                                      int32_t delivery_comment_control, int32_t suppress_receipts);
VORL_API int32_t VORLreceiptControl(struct mm_context **nq_context, int read_receipts, int delivery_receipts,
                                    int read_comment_control, int delivery_comment_control, int suppress_receipts);
VORL_API int32_t VORL_set_notary(struct mm_context **nq_context, int32_t delivery_receipts);
VORL_API int32_t VORLsetNotary(struct mm_context **nq_context, int delivery_receipts);
VORL_API int32_t VORL_set_recipient_flags(struct mm_context **nq_context, int32_t flags);
VORL_API int32_t VORLsetRecipientFlags(struct mm_context **nq_context, int flags);
VORL_API int32_t VORL_alias_no_expansion(struct mm_context **nq_context);
VORL_API int32_t VORLaliasNoExpansion(struct mm_context **nq_context);
VORL_API int32_t VORL_set_envelope_id(struct mm_context **nq_context, const api_descriptor *envelope_id);
VORL_API int32_t VORLsetEnvelopeId(struct mm_context **nq_context, const char *envelope_id, int envelope_id_length);
VORL_API int32_t VORL_enqueue_initialize(void);
VORL_API int32_t VORLenqueueInitialize(void);

VORL_END_DECLS

#endif
