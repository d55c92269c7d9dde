/*
 * dequeue.h - taking message files out of a channel's queue: the dequeue
 * context, opening the next (or a named) message file and reading its
 * envelope, recipients, text and delivery attempt records, and ending it
 * (finished and deleted, requeued with an attempt record, or held).
 *
 * A channel program works through one dequeue context (qu_context) per
 * thread:
 *   qu_init ();                       the module, once
 *   quc_deinit (&context, channel);   the context for a channel's queue
 *   per message:
 *     quc_rfile (context, file, return address, envelope id)  the next
 *       queued file, opened under its exclusive lock (or quc_rinit with a
 *       known file name);
 *     quc_radr until 139 (or quc_rlist once): the recipients, each with
 *       the list characteristics in force for it (quc_radr_char);
 *     quc_rheader and/or quc_rtxt (quc_hugertxt) until 139, or quc_rptr
 *       for the whole text of a mapped file as one block;
 *     quc_rreason until 139: the attempt records behind the text;
 *     one finishing call: quc_rend (delivered: logged, success notices,
 *       deleted or kept by MESSAGE-SAVE-COPY), quc_rkill (flags 1 log as
 *       requeued, 2 requeue with an attempt record counted in the name,
 *       4 with 2 hold), or quc_wreason (requeue with a reason text);
 *   quc_deend (&context) or qu_end ().
 * Every qu_ form works on qu_context_default; the default forms of the
 * opening calls create that context on first use, the others need it.
 * The quci_ forms take the context as an untyped pointer, to serve as
 * line-reader callbacks (the header reader, mmc_wall).
 *
 * Results are reply values: 9 success, 96/97 a recipient (97 when option
 * lines changed a value), 139 the end of a list, 170 a file that cannot
 * be opened, 201 an empty or bogus file (or no channel), 202 no closing
 * boundary after the text of a mapped file, 168 a requeue whose attempt
 * record could not be written (the file is left as it was, its attempt
 * not counted).  The detailed reply of the last failure is kept in
 * qu_local_reply.
 */
#ifndef VORL_QUEUE_DEQUEUE_H
#define VORL_QUEUE_DEQUEUE_H

#include <stdio.h>

#include "vorl/base.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/model.h"
#include "vorl/os/share.h"
#include "vorl/queue/log.h"
#include "vorl/queue_cache.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

/* How the open file is read (qu_file_type). */
#define QU_FILE_MAPPED 1
#define QU_FILE_STREAM 6
#define QU_FILE_MISSING 0
#define QU_FILE_UNOPENED (-1)

/* Content encodings given by the envelope (qu_encoding). */
#define QU_ENCODING_NONE (-1)
#define QU_ENCODING_8BIT 1
#define QU_ENCODING_7BIT 2
#define QU_ENCODING_BINARY 21

/* The legacy boundary: five 0x01 bytes. */
#define QU_LEGACY_BOUNDARY_LENGTH 5

/* The queue entry of the open file as the queue cache gave it. */
typedef struct qu_message_queue_entry {
    vstring filename; /* empty: no file is open */
    vstring username;
    vstring recipient_system;
    char creation[23];
    char expiry[23];
    char deferred[23];
    char last_try[23];
    int32_t recipient_count;
    int32_t priority;
    message_information message_info;
} qu_message_queue_entry;

/* One dequeue context; fields in declaration order. */
typedef struct qu_context {
    vstring qu_envelope_id;
    FILE *qu_msgfile;                 /* the open file read as a stream */
    os_mmap_handle_t *qu_map_handle;  /* the mapping of a mapped file */
    boolean qu_eof_flag;              /* the text is read to its end (or the file is bogus) */
    char *qu_char_ptr;                /* the read point in the mapping */
    char *qu_file_start;
    char *qu_text_start;              /* the first text line */
    int32_t qu_file_type;             /* QU_FILE_ kinds */
    int32_t qu_position;              /* offset of the read point */
    int32_t qu_file_length;           /* bytes mapped */
    int32_t qu_text_position;
    ch_chancode qu_source_channel;
    ch_chancode qu_destination_channel;
    ch_chancode qu_log_channel;       /* whose queue holds the open file */
    ch_chancode qu_cache_channel;     /* whose queue the context reads; blanks: the program's */
    int32_t qu_encoding;              /* QU_ENCODING_ values */
    int32_t qu_content_return;        /* 0 not given, 1 H, 2 F, 3 S */
    int32_t qu_submit_type;           /* 0 MAIL, 1 SEND, 2 SAML, 3 SOML */
    vstring qu_source_system;
    vstring qu_destination_system;    /* always empty: the system of the log entries */
    vstring qu_envelope_from, qu_reply_to, qu_errors_to, qu_warnings_to, qu_comments, qu_rusername,
        qu_priority, qu_rsensitivity, qu_importance, qu_precedence, qu_deferred;
    vstring qu_source_auth;
    vstring qu_expiry, qu_list_tag, qu_bcc;
    vstring qu_return_address;
    vstring qu_message_id;
    vstring qu_remote_mta;
    vstring qu_boundary_string;       /* empty until the recipients are read */
    int32_t qu_sequence_number, qu_read_receipts, qu_delivery_receipts;
    int32_t qu_sensitivity;           /* -1 until the header is read */
    int32_t qu_block_estimate;
    int32_t qu_process_first;         /* 1 for a file never attempted, + 1 per first-failure notice asked */
    qu_message_queue_entry qu_entry_info;
    log_entry_type *qu_log_entries;
    vstringl *qu_log_vstrings;
    log_misc qu_log_misc;
    mm_size_record qu_log_size;       /* the text read so far */
    boolean qu_logging;               /* the open file's channel has logging */
    boolean qu_handle_notary;         /* success notices are sent at finishing; true from creation */
    os_queue_cache_context *qu_cache_context;
    bigvstring qu_line_buffer;        /* the stream line finder's */
    os_system_time qu_start_time;
    rp_bufstruct qu_local_reply;
    int32_t qu_delivery_flags;
    vstring qu_conversion_tag;
} qu_context;

VORL_BEGIN_DECLS

/* ---- module state ---- */

VORL_API extern boolean qu_debug;
VORL_API extern int32_t qu_message_save_mapping; /* MESSAGE-SAVE-COPY's index, -1 none */
VORL_API extern vstring qu_fax_file_pattern, qu_x40084_file_pattern, qu_x40088_file_pattern;
VORL_API extern qu_context *qu_context_default;

/* ---- the module and contexts ---- */

VORL_API rp_replyval qu_init(void);
VORL_API rp_replyval quc_deinit(qu_context **context, const char *channel);
VORL_API rp_replyval qu_deinit(const char *channel);
VORL_API rp_replyval quc_rfile(qu_context *context, vstring *filename, vstring *return_address,
                               vstring *envelope_id);
VORL_API rp_replyval qu_rfile(vstring *filename, vstring *return_address, vstring *envelope_id);
VORL_API rp_replyval quc_rinit(qu_context *context, const vstring *filename, vstring *return_address,
                               vstring *envelope_id);
VORL_API rp_replyval qu_rinit(const vstring *filename, vstring *return_address, vstring *envelope_id);
VORL_API rp_replyval quc_deend(qu_context **context);
VORL_API rp_replyval qu_deend(void);
VORL_API rp_replyval qu_end(void);
VORL_API boolean quc_set_debug(qu_context *context, boolean flag);
VORL_API boolean qu_set_debug(boolean flag);
/* 0 fax, 1 a message, 2 an X.400 84 file, 3 an X.400 88 file, by name. */
VORL_API int32_t qu_message_type(const vstring *filename);
VORL_API void quc_wrply(qu_context *context, rp_replyval value, const char *text, int32_t length, int32_t os_val1,
                        int32_t os_val2);

/* Internal steps shared by the readers and the finishing calls. */
VORL_API rp_replyval quc_deinit_one(qu_context **context);
VORL_API rp_replyval quc_deinit_two(qu_context *context);
VORL_API rp_replyval quc_next_line(qu_context *context, char **line, int32_t *length, da_flags *flags);
VORL_API boolean qu_nextchar(qu_context *context);
VORL_API boolean quc_read_line(qu_context *context, vstring *line, da_flags *flags);
VORL_API boolean quc_bigread_line(qu_context *context, bigvstring *line, da_flags *flags);
VORL_API boolean quc_hugeread_line(qu_context *context, hugevstring *line, da_flags *flags);

/* ---- recipients, text and attempt records ---- */

VORL_API rp_replyval quc_radr(qu_context *context, vstring *original_address, vstring *address);
VORL_API rp_replyval qu_radr(vstring *original_address, vstring *address);
VORL_API rp_replyval quc_rlist(qu_context *context, vstringl **original_addresses, vstringl **addresses,
                               char action, int32_t receipts_mask);
VORL_API rp_replyval qu_rlist(vstringl **original_addresses, vstringl **addresses, char action,
                              int32_t receipts_mask);
VORL_API rp_replyval quc_rtxt(qu_context *context, bigvstring *line, da_flags *flags);
VORL_API rp_replyval qu_rtxt(bigvstring *line, da_flags *flags);
VORL_API rp_replyval quci_rtxt(void *context, bigvstring *line, da_flags *flags);
VORL_API rp_replyval quc_hugertxt(qu_context *context, hugevstring *line, da_flags *flags);
VORL_API rp_replyval qu_hugertxt(hugevstring *line, da_flags *flags);
VORL_API rp_replyval quc_rptr(qu_context *context, char **text, int32_t *length);
VORL_API rp_replyval quc_rreason(qu_context *context, vstring *when, bigvstring *why);
VORL_API rp_replyval qu_rreason(vstring *when, bigvstring *why);
VORL_API rp_replyval quc_rheader(qu_context *context, he_line_buffer **header);
VORL_API rp_replyval qu_rheader(he_line_buffer **header);
VORL_API rp_replyval quc_rbtxt(qu_context *context);
VORL_API rp_replyval qu_rbtxt(void);
VORL_API rp_replyval quci_rbtxt(void *context);
VORL_API rp_replyval quc_sender_char(qu_context *context, char *source_channel, vstring *source_system,
                                     vstring *username);
VORL_API rp_replyval qu_sender_char(char *source_channel, vstring *source_system, vstring *username);
VORL_API rp_replyval quc_destination_char(qu_context *context, char *destination_channel);
VORL_API rp_replyval qu_destination_char(char *destination_channel);
VORL_API rp_replyval quc_radr_char(qu_context *context, vstring *envelope_from, vstring *reply_to, vstring *errors_to,
                                   vstring *warnings_to, vstring *comments, vstring *bcc, vstring *username,
                                   vstring *priority, vstring *sensitivity, vstring *importance, vstring *precedence,
                                   vstring *deferred, vstring *expiry, vstring *list_tag, int32_t *sequence_number,
                                   int32_t *read_receipts, int32_t *delivery_receipts, int32_t *delivery_flags);
VORL_API rp_replyval qu_radr_char(vstring *envelope_from, vstring *reply_to, vstring *errors_to,
                                  vstring *warnings_to, vstring *comments, vstring *bcc, vstring *username,
                                  vstring *priority, vstring *sensitivity, vstring *importance, vstring *precedence,
                                  vstring *deferred, vstring *expiry, vstring *list_tag, int32_t *sequence_number,
                                  int32_t *read_receipts, int32_t *delivery_receipts, int32_t *delivery_flags);
VORL_API int32_t quc_get_encoding(qu_context *context);
VORL_API int32_t qu_get_encoding(void);
VORL_API int32_t quc_get_submit_type(qu_context *context);
VORL_API int32_t qu_get_submit_type(void);
VORL_API rp_replyval quc_get_sizes(qu_context *context, int32_t *blocks, int32_t *lines);
VORL_API rp_replyval qu_get_sizes(int32_t *blocks, int32_t *lines);

/* ---- finishing ---- */

/* Bits of quc_rkill's flags. */
#define QU_KILL_LOG 1
#define QU_KILL_REQUEUE 2
#define QU_KILL_HOLD 4

VORL_API rp_replyval quc_rend(qu_context *context);
VORL_API rp_replyval qu_rend(void);
VORL_API rp_replyval quc_rkill(qu_context *context, int32_t increment);
VORL_API rp_replyval qu_rkill(int32_t increment);
VORL_API rp_replyval quc_wreason(qu_context *context, const bigvstring *why);
VORL_API rp_replyval qu_wreason(const bigvstring *why);
VORL_API void quc_change_last_action(qu_context *context, char action);
VORL_API void qu_change_last_action(char action);
VORL_API rp_replyval quc_change_adr_action(qu_context *context, const vstring *address, char action);
VORL_API rp_replyval qu_change_adr_action(qu_context *context, const vstring *address, char action);

VORL_END_DECLS

#endif
