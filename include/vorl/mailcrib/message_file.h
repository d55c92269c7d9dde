/*
 * message_file.h - the store's stored message files: reading a message of
 * a session, mapping it, returning it to its sender, dropping one
 * recipient's reference, reading the head for listings, the session's
 * message marks and the activity reporter's entry.
 *
 * A message delivered to several accounts is stored once; each account's
 * profile holds a reference to the file.  The file (integers 32-bit in the
 * host's byte order):
 *
 *   0  msg_version      0: recipient records of two items, else three
 *   4  msg_data_pos     offset of the message text (= length of the head)
 *   8  creation_date    seconds since the epoch
 *  12  recipient_count  recipient records and reference bytes
 *  16  reference_count  recipients whose reference is still live
 *  20  env_id_pos, 24 msg_id_pos, 28 env_from_pos: items, 0 none
 *  32  first_to_pos     first recipient record
 *  36  spare1..spare3
 *  48  msg_data_len     length of the message text
 *  52  channel          40 bytes, NUL-padded
 *  92  two bytes nobody reads
 *  94  one reference byte per recipient slot: 1 live, 0 dropped
 *
 * An item is a tag byte, a length byte and that many characters; a
 * recipient record is the recipient item, the original-recipient item and
 * (msg_version not 0) the domain item.  The message text has CR LF line
 * ends and dot-stuffed lines.
 *
 * Every reader checks each position, length and msg_data_pos it uses
 * against the file's size: a head that points outside the file is a bad
 * message file (12).
 *
 * Routines on a message number n (1 .. the session's message count) work
 * on reference n - 1 of the session's list and check first: null session
 * 72, no profile 76, number out of range 14, no message list 74.
 */
#ifndef VORL_MAILCRIB_MESSAGE_FILE_H
#define VORL_MAILCRIB_MESSAGE_FILE_H

#include <stddef.h>

#include "vorl/base.h"
#include "vorl/os/share.h"
#include "vorl/util/encodings.h"
#include "vorl/util/types.h"

/* Offsets and sizes of the message file's head. */
#define MAILCRIB_MSG_PREAMBLE_SIZE 92
#define MAILCRIB_MSG_REFBYTES_POS 94
#define MAILCRIB_MSG_REFCOUNT_POS 16
#define MAILCRIB_MSG_CHANNEL_SIZE 40

/* Message marks (flags of a session's references). */
#define MAILCRIB_MARK_READ 0x1
#define MAILCRIB_MARK_DELETED 0x2
#define MAILCRIB_MARK_RETURN 0x4
#define MAILCRIB_MARK_ADDED 0x8
#define MAILCRIB_MARK_READ_CHANGED 0x10

/* The buffer of the return's line reader. */
#define MAILCRIB_RTXT_BUFFER_SIZE 8192

/* The longest return reason taken. */
#define MAILCRIB_REASON_MAX 252

/* The first 92 bytes of a message file. */
typedef struct MAILCRIB_message_preamble {
    uint32_t msg_version;
    uint32_t msg_data_pos;
    uint32_t creation_date;
    uint32_t recipient_count;
    uint32_t reference_count;
    uint32_t env_id_pos;
    uint32_t msg_id_pos;
    uint32_t env_from_pos;
    uint32_t first_to_pos;
    uint32_t spare1;
    uint32_t spare2;
    uint32_t spare3;
    uint32_t msg_data_len;
    char channel[MAILCRIB_MSG_CHANNEL_SIZE];
} MAILCRIB_message_preamble;

/* A message mapped by MAILCRIB_message_begin_map; the texts point into the
 * mapping and live until MAILCRIB_message_end_map. */
typedef struct MAILCRIB_message_context {
    os_mmap_handle_t *file_handle;
    const char *file_start;
    const char *msg_data;
    uint32_t msg_data_len; /* the file size less msg_data_pos */
    const char *env_id;
    uint32_t env_id_len;
    const char *msg_id;
    uint32_t msg_id_len;
    const char *env_from;
    uint32_t env_from_len;
} MAILCRIB_message_context;

/* The return's reader of the message text. */
typedef struct rtxt_state {
    int fd;
    int32_t stat; /* 0 while reading; 1 once the text has ended */
    int32_t bufpos;
    int32_t buflen;
    char buffer[MAILCRIB_RTXT_BUFFER_SIZE];
} rtxt_state;

/* The record of a message-opened (8) or message-deleted (9) event; a null
 * text or a length below 1 is absent. */
typedef struct MAILCRIB_message_log {
    const char *user;
    int32_t user_len;
    const char *uidl;
    int32_t uidl_len;
    const char *env_id;
    int32_t env_id_len;
    const char *msg_id;
    int32_t msg_id_len;
} MAILCRIB_message_log;

struct mm_context;

/* A session (the profile's owner builds the record). */
typedef struct MAILCRIB_user_context MAILCRIB_user_context;

/* The reader of a returned message's text: the next line into line (its
 * line feed kept); 0 after a line feed, nonzero at the end of the text. */
typedef int32_t (*MAILCRIB_rtxt_proc_t)(void *state, bigvstring *line, da_flags *flags);

VORL_BEGIN_DECLS

/* Set 0x2; clear 0x2; set 0x1 and 0x10; clear 0x1 and set 0x10. */
VORL_API int32_t MAILCRIB_message_mark_delete(MAILCRIB_user_context *ctx, int32_t id);
VORL_API int32_t MAILCRIB_message_mark_nodelete(MAILCRIB_user_context *ctx, int32_t id);
VORL_API int32_t MAILCRIB_message_mark_read(MAILCRIB_user_context *ctx, int32_t id);
VORL_API int32_t MAILCRIB_message_mark_noread(MAILCRIB_user_context *ctx, int32_t id);

/* Opens message id for reading: *fd at the message text; each item asked
 * for (buffer given, capacity *len of 2 or more) copied, at most capacity
 * - 1 characters and a NUL, its length into *len (an absent item is
 * empty).  30 for a reference marked deleted; 12 for a missing or bad file
 * (the reference is then marked deleted); 46 or 88 from the open. */
VORL_API int32_t MAILCRIB_message_begin2(MAILCRIB_user_context *ctx, int32_t id, int *fd, char *env_id,
                                         int32_t *env_id_len, char *msg_id, int32_t *msg_id_len, char *env_from,
                                         int32_t *env_from_len);
VORL_API int32_t MAILCRIB_message_begin(MAILCRIB_user_context *ctx, int32_t id, int *fd, char *env_id,
                                        int32_t *env_id_len, char *msg_id, int32_t *msg_id_len);

/* Maps message id into msg_ctx (72 for a null one); items copied for
 * capacities of 1 or more.  102 when the mapping fails; 12 for a file of
 * 92 bytes or less, one not longer than 92 + msg_data_len, or a head
 * pointing outside the file.  References are not marked on failure. */
VORL_API int32_t MAILCRIB_message_begin_map(MAILCRIB_user_context *usr_ctx, int32_t id,
                                            MAILCRIB_message_context *msg_ctx, char *env_id, int32_t *env_id_len,
                                            char *msg_id, int32_t *msg_id_len, char *env_from,
                                            int32_t *env_from_len);

/* Reads up to buflen bytes: 0 when buflen were read, 38 when fewer (the
 * end), 84 on a read error (*bytes_read 0). */
VORL_API int32_t MAILCRIB_message_read(int fd, char *buffer, int32_t buflen, int32_t *bytes_read);
/* Closes: the close status.  Unmaps: 0. */
VORL_API int32_t MAILCRIB_message_end(int fd);
VORL_API int32_t MAILCRIB_message_end_map(MAILCRIB_message_context *msg_ctx);

/* Returns message id to its sender with reason (reason_len; none: the
 * message's age).  0 when returned or when the recipient's reference is
 * already gone (the reference is then marked deleted); a failure keeps the
 * reference unmarked and gives its status. */
VORL_API int32_t MAILCRIB_message_return(MAILCRIB_user_context *ctx, int32_t id, const char *reason,
                                         int32_t reason_len);

/* The same on a message file by path (NUL-ended), for recipient slot:
 * 0 with *gone 0 when returned, 0 with *gone 1 when the file does not
 * exist or the slot's reference is already dropped; else the failure. */
VORL_API int32_t MAILCRIB_message_return_file(const char *fspec, int32_t slot, const char *reason,
                                              int32_t reason_len, int32_t *gone);

/* Drops the reference of slot index in the message file fspec (NUL-ended):
 * clears its byte and lowers reference_count, removing the file when it
 * reaches 0.  *deleted 1 when this call cleared the byte.  0 also when the
 * file is gone or the byte already 0; 12 for a slot not below
 * recipient_count or a short head (nothing written); 84 / 86 / 94 read,
 * seek, write failures; the open's or lock's status. */
VORL_API int32_t MAILCRIB_message_ref_decrement(const char *fspec, int32_t index, int32_t *deleted);

/* Reads the whole head of a message file (msg_data_pos bytes) into a new
 * buffer *info (the caller frees it with free) and leaves *fd open at the
 * message text.  6 null fspec, 10 length 0 or less, 46 / 88 open, 86 / 84
 * seek / read, 92 no memory, 12 a head whose positions lie outside the
 * file or the head; on failure *fd -1 and *info null. */
VORL_API int32_t MAILCRIB_message_dump(const char *fspec, int32_t fspec_len, char **info, int *fd);

/* Records the return of one recipient of a message to its sender in a
 * submission: *nq_context null on the first call,
 * which creates it; it stays open while last is 0, so that one returned
 * message carries several failed recipients.  The call with last set
 * copies the message text in through rtxt_proc (nonzero: the end) and
 * submits one failure notification (5.0.0, the reason with CR, LF and
 * NUL made blanks).  channel is the stored 40-byte channel name.  0, or 1
 * after a failure; *nq_context is null again after a failure or the last
 * call. */
VORL_API int32_t MAILCRIB_message_bounce(struct mm_context **nq_context, int32_t last, const char *channel,
                                         const char *env_from, int32_t env_from_len, const char *env_id,
                                         int32_t env_id_len, const char *orig_env_to, int32_t orig_env_to_len,
                                         const char *env_to, int32_t env_to_len, const char *msg_id,
                                         int32_t msg_id_len, const char *reason, int32_t reason_len,
                                         MAILCRIB_rtxt_proc_t rtxt_proc, void *state);

/* The return's line reader over an rtxt_state (fd set at the text, the
 * rest zero): the next line with its line feed, carriage returns dropped,
 * the second of two leading dots dropped, at most 8,192 characters; 0
 * after a line feed, 1 at the end (a NUL, the file's end, an error). */
VORL_API int32_t MAILCRIB_rtxt(void *state, bigvstring *line, da_flags *flags);

/* The default return reason for a message stored at creation_date, as
 * seen at now: "Unable to deliver: recipient has not downloaded this
 * message after " and the age rounded to days, hours, minutes or seconds,
 * into reason (room for 253 bytes); its length. */
VORL_API int32_t MAILCRIB_return_reason(uint32_t creation_date, int64_t now, char *reason);

/* Reports one activity event under mailcrib_log_mutex, handing the
 * session its sub-id first when *log_subid is 0 (the last one handed out
 * plus one, 1 after 0xFFFFFFFF).  For the store's own modules: it is not
 * exported from the shared library. */
void log_activity(uint32_t *log_subid, int32_t log_type, const void *data, int32_t data_size);

VORL_END_DECLS

#endif
