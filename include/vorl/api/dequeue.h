/*
 * dequeue.h - taking queued messages through the interface: the dequeue
 * handle, reading a message's envelope, recipients and text, recording an
 * outcome per recipient and ending the message.
 *
 * A channel program opens a handle for its channel, fetches one message
 * at a time, reads its recipients with their flags and its text, records
 * an outcome for each recipient and ends the message, and at last ends
 * the handle:
 *
 *   VORL_dequeue_initialize (&handle)
 *   while VORL_get_message (&handle, file, from) succeeds:
 *     VORL_get_recipient until VORL__EOF, VORLgetRecipientFlags for each;
 *     VORL_read_line / VORL_read_text until VORL__EOF;
 *     VORL_recipient_disposition per recipient;
 *     VORL_dequeue_message_end (&handle, 0, reason)
 *   VORL_dequeue_end (&handle)
 *
 * VORL_dequeue_initialize with a null address sets up the reader's
 * default context instead; VORL_get_message then makes the handle itself
 * on every call (a handle it made before is freed first; a pointer it did
 * not make is only overwritten).  Such handles share the default context:
 * VORL_dequeue_end frees the handle and leaves the context to VORL_done.
 * A handle is used by one thread at a time.  Every call returns a status
 * code; one that needs a handle and gets none returns VORL__BADCONTEXT.
 * A call that delivers two strings delivers both and reports the worse
 * code (VORL__STRTRU for a cut one).
 *
 * Recipient flags (VORLgetRecipientFlags): bit values 4 failure notices,
 * 8 success notices, 64 never notify (and 1, 2, 16, 32 of the stored
 * word); 4 is added when neither 4 nor 64 is set.  Taking them (or the
 * notary word) makes the program answer for success notices: the reader
 * sends none of its own for that recipient.
 *
 * Outcomes (VORL_recipient_disposition2), by action:
 *   1 deferred, try again (defer list);
 *   2 delivered (a success notice with flag 8);
 *   3 failed (a failure notice unless flags hold 64 without 4);
 *   4 no change;
 *   5 relayed to a system that cannot confirm delivery (notice with 8);
 *   6 returned by the postmaster, 7 timed out (as 3).
 * Any other action is VORL__BAD.  Addresses and original addresses hold
 * at most 252 characters (VORL__STRTRUERR, nothing recorded); a reason is
 * cut at 252 (VORL__STRTRU, recorded); an empty reason is the action's
 * default text.  Status numbers are kept modulo 1000 each (0 to 999).  A
 * failure (3, 6, 7) shows in the message log as failed ("R"), not as
 * delivered.
 *
 * VORL_dequeue_message_end (handle, defer, reason): with defer nonzero,
 * or when every outcome was a deferral, the whole message is requeued
 * (VORL_defer_message with increment 1); when nothing was deferred it is
 * finished (VORL_dequeue_message); otherwise the deferred recipients are
 * enqueued as a new message with the same return address and envelope
 * identifier, unexpanded, the log shows them requeued ("Q"), and the
 * original is finished.  When that new message cannot be enqueued the
 * original stays open with both lists and the failing step's code is
 * returned.  A deferral or failure that was asked for but could not be
 * recorded requeues the whole message, so no recipient is lost.
 *
 * VORL_defer_message (handle, increment, reason): requeues the whole
 * message; no notifications are sent.  With a reason (or, without one,
 * the newest deferral's) an attempt record holding it is written; without
 * any, increment 1 counts an attempt and reschedules the file, 2 (or
 * more) holds it, 0 (or less) only closes it (the camel form: any nonzero
 * increment is 1).
 *
 * VORL_dequeue_message: sends the notifications of the recorded outcomes
 * and finishes the message in the queue.  When the notifications cannot
 * be queued the message is requeued whole instead, so that its sender is
 * told on a later attempt, and the failure's code is returned.
 * VORL_return: sends them now; when they cannot be queued it returns the
 * failure's code, and the message end then requeues the whole message.
 *
 * Programs that manage queue files themselves: VORLgetMessageFile names
 * the next file of the channel's queue without opening it (VORL__EOF
 * after the last, and a new pass after that);
 * VORLgetMessageAccess opens a named file in the handle;
 * VORLmessageDelete finishes a named file as delivered and returns the
 * finishing step's code.  A name that does not lie, its symbolic links
 * followed, in a channel's queue directory is refused with VORL__FOPN
 * before anything opens it.
 * VORLcreateBoundary writes a MIME boundary "Boundary_(ID_...)" of 36
 * characters made from the buffer's seed text, cut to length
 * (VORL__STRTRU); the buffer holds length + 1 bytes.
 *
 * VORLcopyMessage / VORL_copy_message copy the rest of the dequeued text
 * (header and body) into a submission context.
 */
#ifndef VORL_API_DEQUEUE_H
#define VORL_API_DEQUEUE_H

#include "vorl/api/descriptor.h"
#include "vorl/base.h"
#include "vorl/util/types.h"

struct qu_context;
struct mm_context;
struct mm_action_list;

/* The recorded outcomes of one list: four chains whose n-th nodes belong
 * together, the newest first.  adr's index word holds the status numbers
 * as s1 * 1000000 + s2 * 1000 + s3; actions exists on the return list only
 * and holds the notification kind. */
typedef struct VORL_return_data {
    vstringl *orig_adr;
    vstringl *adr;
    vstringl *why;
    struct mm_action_list *actions;
} VORL_return_data;

/* The dequeue handle. */
typedef struct api_qu_context {
    int perm;                         /* a recipient got a final outcome */
    int temp;                         /* a recipient was deferred */
    struct qu_context *vorl_dq_context;
    VORL_return_data *return_list;
    VORL_return_data *defer_list;
    int lost;                         /* an outcome could not be recorded */
} api_qu_context;

VORL_BEGIN_DECLS

VORL_API int32_t VORL_dequeue_initialize(api_qu_context **handle);
VORL_API int32_t VORLdequeueInitialize(api_qu_context **handle);
VORL_API int32_t VORL_get_message(api_qu_context **handle, api_descriptor *file, os_uword *file_length,
                                  api_descriptor *from, os_uword *from_length);
VORL_API int32_t VORLgetMessage(api_qu_context **handle, char *file, int *file_length, char *from, int *from_length);
VORL_API int32_t VORL_get_recipient(api_qu_context **handle, api_descriptor *address, os_uword *address_length,
                                    api_descriptor *orig_address, os_uword *orig_address_length);
VORL_API int32_t VORLgetRecipient(api_qu_context **handle, char *address, int *address_length, char *orig_address,
                                  int *orig_address_length);
VORL_API int32_t VORL_get_recipient_flags(api_qu_context **handle, int32_t *flags);
VORL_API int32_t VORLgetRecipientFlags(api_qu_context **handle, int *flags);
VORL_API int32_t VORL_get_notary(api_qu_context **handle, int32_t *notary);
VORL_API int32_t VORLgetNotary(api_qu_context **handle, int *notary);
VORL_API int32_t VORLgetDeliveryFlags(api_qu_context **handle, int *flags);
VORL_API int32_t VORL_read_line(api_qu_context **handle, api_descriptor *line, os_uword *line_length);
VORL_API int32_t VORLreadLine(api_qu_context **handle, char *line, int *line_length);
VORL_API int32_t VORL_read_text(api_qu_context **handle, api_descriptor *line, os_uword *line_length);
VORL_API int32_t VORLreadText(api_qu_context **handle, char *line, int *line_length);
VORL_API int32_t VORL_rewind_message(api_qu_context **handle);
VORL_API int32_t VORLrewindMessage(api_qu_context **handle);
VORL_API int32_t VORL_get_envelope_id(api_qu_context **handle, api_descriptor *id, os_uword *id_length);
VORL_API int32_t VORLgetEnvelopeId(api_qu_context **handle, char *id, int *id_length);
VORL_API int32_t VORL_get_message_id(api_qu_context **handle, api_descriptor *id, os_uword *id_length);
VORL_API int32_t VORLgetMessageId(api_qu_context **handle, char *id, int *id_length);
VORL_API char *VORLgetMessageHandle(api_qu_context **handle, int *length);
VORL_API int32_t VORLgetMessageFile(api_qu_context **handle, char *file, int *file_length, int *size);
VORL_API int32_t VORLgetMessageAccess(api_qu_context **handle, const char *file, int file_length, char *from,
                                      int *from_length);
VORL_API int32_t VORLmessageDelete(const char *file, int file_length);
VORL_API int32_t VORLcreateBoundary(char *buffer, int length);
VORL_API int32_t VORL_dequeue_end(api_qu_context **handle);
VORL_API int32_t VORLdequeueEnd(api_qu_context **handle);

VORL_API int32_t VORL_recipient_disposition2(api_qu_context **handle, int32_t flags, int32_t action,
                                             const api_descriptor *adrstr, const api_descriptor *orig_adrstr,
                                             const api_descriptor *whystr, int32_t s1, int32_t s2, int32_t s3);
VORL_API int32_t VORLrecipientDisposition2(api_qu_context **handle, int flags, int action, const char *adr,
                                           int adr_length, const char *orig_adr, int orig_adr_length,
                                           const char *why, int why_length, int s1, int s2, int s3);
VORL_API int32_t VORL_recipient_disposition(api_qu_context **handle, int32_t flags, int32_t action,
                                            const api_descriptor *adrstr, const api_descriptor *orig_adrstr,
                                            const api_descriptor *whystr);
VORL_API int32_t VORLrecipientDisposition(api_qu_context **handle, int flags, int action, const char *adr,
                                          int adr_length, const char *orig_adr, int orig_adr_length,
                                          const char *why, int why_length);
VORL_API int32_t VORL_dequeue_message_end(api_qu_context **handle, int32_t defer, const api_descriptor *reason);
VORL_API int32_t VORLdequeueMessageEnd(api_qu_context **handle, int defer, const char *reason, int reason_length);
VORL_API int32_t VORL_defer_message(api_qu_context **handle, int32_t increment, const api_descriptor *reason);
VORL_API int32_t VORLdeferMessage(api_qu_context **handle, int increment, const char *reason, int reason_length);
VORL_API int32_t VORL_dequeue_message(api_qu_context **handle);
VORL_API int32_t VORLdequeueMessage(api_qu_context **handle);
VORL_API int32_t VORL_return(api_qu_context **handle);
VORL_API int32_t VORLreturn(api_qu_context **handle);

VORL_API int32_t VORL_copy_message(api_qu_context **handle, struct mm_context **nq_context);
VORL_API int32_t VORLcopyMessage(api_qu_context **handle, struct mm_context **nq_context);

VORL_END_DECLS

#endif
