/*
 * context.h - the submission context, the recipient record and the life
 * cycle of contexts.
 *
 * mm_context is one submission context of the enqueue engine: everything
 * that belongs to one message while it is submitted (envelope, routed
 * recipients per destination channel, header, body temporaries, limits,
 * logging state, the detailed reply of the last call).  A context belongs
 * to one caller at a time and is used without locks.  Every vstring field
 * is empty when unset.  mm_address is one routed recipient, also the node
 * of its destination channel's recipient tree.
 *
 * Life cycle:
 *   mmc_sbinit (&context): creates the context when *context is null; 9.
 *   mmc_wkill (context): discards the message in progress and keeps the
 *     context; 9 (also for a null context).
 *   mmc_sbend (&context): discards the message, frees everything and sets
 *     *context to null; the result of mmc_wkill, 9 when already null.
 *   mm_close_log (): closes the name table, the logs and the queue cache.
 * Detailed reply:
 *   mmc_rrply (context, reply): copies the context's reply (mm_global_reply
 *     for a null context); 9.  mm_rrply: the same on mm_context_default.
 *   mmc_wrply (context, value, text, length, os_val1, os_val2): stores a
 *     reply (into mm_global_reply for a null context); mm_wrply on the
 *     default context.
 * Each mm_ form works on mm_context_default, the process-wide default
 * context (null until mm_sbinit).
 */
#ifndef VORL_ENQUEUE_CONTEXT_H
#define VORL_ENQUEUE_CONTEXT_H

#include <stdio.h>

#include "vorl/address/alias.h"
#include "vorl/base.h"
#include "vorl/header/model.h"
#include "vorl/header/reader.h"
#include "vorl/queue/log.h"
#include "vorl/util/reply.h"
#include "vorl/util/symtab.h"
#include "vorl/util/types.h"

struct mm_channel;
struct da_chunk;
struct ch_map;
struct he_state;
struct he_header_options;
struct mm_eval_context;
struct mm_expression;
struct mm_sieve;
struct mm_notary;
struct mm_disposition;
struct dir_context;
struct mm_header_presence;

/* Bytes, blocks and lines counted of a message or a part of it. */
typedef struct mm_size_record {
    int32_t bytes;
    int32_t blocks;
    int32_t lines;
} mm_size_record;

/* One output block of the message file writer: length bytes held of a
 * body of capacity bytes (BUFFER_SIZE when it was made; allocated with the
 * record). */
typedef struct mm_buffer {
    int32_t length;
    int32_t position; /* not used by the writer */
    int32_t capacity;
    char body[1];
} mm_buffer;

/* The three output blocks of a context; MM_FILE_BUFFER is the message file. */
#define MM_BUFFERS 3
#define MM_FILE_BUFFER 2

/* Buckets of the filter cache of a context. */
#define MM_FILTER_CACHE_BUCKETS 32

/* Entries of the identifier table (sy_ numbering: the last is the header). */
#define MM_ID_HASH_SIZE 9

/* Per-channel copy estimates kept. */
#define MM_CHANNEL_COPY_ESTIMATES 8192

/* "No limit" of the size and line limits. */
#define MM_NO_LIMIT_VALUE 2147483647

/* Bit values of mm_aliases_allowed. */
#define MM_ALIASES_PERSONAL 1
#define MM_ALIASES_SYSTEM 2
#define MM_ALIASES_FILE 4
#define MM_ALIASES_NAME_TABLE 8

/* Submit types (mm_submit_type; the letter of the return-address line). */
typedef enum mm_submit_types { mm_submit_mail = 0, mm_submit_send = 1, mm_submit_saml = 2, mm_submit_soml = 3 } mm_submit_types;

/* The delivery-receipt word of a recipient that asked for nothing. */
#define MM_RECEIPT_DEFAULT 276

/* Notification kinds asked for (bit n: kind n) and how much of a message a
 * returned copy carries (0 not given, 1 header, 2 whole, 3 header and the
 * first body lines, 4 header only for postmaster). */
typedef int32_t mm_action_set;
typedef int32_t mm_return_types;

/* One routed recipient and tree node.  The characteristics are interned
 * strings of the context's pools: two recipients share one exactly when
 * the pointers are equal; null means none. */
typedef struct mm_address {
    struct mm_address *left, *right; /* tree children; mm_zero_address marks none */
    struct mm_address *link;         /* next in list order */
    segstring val;                   /* the routed address */
    segstring host;                  /* its routing host */
    vstringl *envelope_from, *reply_to, *errors_to, *warnings_to, *comments, *bcc, *original_address,
        *username, *priority, *sensitivity, *importance, *precedence, *expiry, *list_tag, *deferred;
    vstringl *conversion_tag;
    struct mm_header_addition_record *header_addition;
    shortalfa original_address_type; /* blank padded */
    int32_t delivery_receipt;        /* notification flag word; 276 nothing asked */
    int32_t read_receipt;
    int32_t sequence_number;
    boolean full_bcc;                /* the Bcc characteristic is complete */
    boolean red;                     /* tree colour */
    uint8_t processed;               /* nonzero: handled, skip it */
    uint8_t logreceived;             /* 1 name in Received, 2 name the source system, 4 held file */
    struct mm_sieve *sieve;          /* filters of this recipient */
    int32_t delivery_flags;
} mm_address;

typedef struct mm_context {
    /* line buffers and the current line */
    bigvstring mm_body_line;
    bigvstring mm_line_buffer; /* envelope and recipient lines are built here */
    bigvstring mm_envelope_to_text;
    bigvstringl *mm_envelope_to_over;
    da_flags mm_body_line_flags, mm_line_buffer_flags; /* 1: no line break follows */
    int32_t mm_current_line_length, mm_maximum_line_length;
    int32_t mm_send_line_count; /* complete lines mm_send_line appended to mm_body_line */

    /* identification and times */
    vstring mm_session_unique_id;
    vstring mm_deliver_unique_id;
    vstring mm_original_envelope_id;
    vstring mm_new_envelope_id;
    vstring mm_message_id;
    char mm_deliver_start_time[23];
    char mm_header_deferred_delivery[23]; /* 23 blanks when none */
    shortalfa mm_orig_adr_type;
    log_misc mm_log_misc;

    /* envelope sender and list characteristics */
    vstring mm_return_address;
    vstring mm_mapped_return_address; /* written into message files */
    vstring mm_forced_sender;
    vstring mm_username;              /* login name of the submitting user */
    vstring mm_envelope_from, mm_reply_to, mm_errors_to, mm_warnings_to, mm_comments, mm_bcc, mm_list_tag;
    mm_alias_arguments mm_arguments;
    int32_t mm_sequence_number;
    vstring mm_source_system, mm_source_protocol, mm_source_auth;
    vstring mm_read_receipt_address, mm_delivery_receipt_address;
    int32_t mm_read_receipts, mm_delivery_receipts;
    boolean mm_read_comment_control, mm_delivery_comment_control, mm_suppress_receipts;
    vstring mm_access_tag;
    vstring mm_diagnostic;

    /* channels and rewriting */
    struct mm_channel *mm_source_channel;      /* may be null */
    struct mm_channel *mm_destination_channel; /* may be null */
    struct mm_channel *mm_real_channel;        /* whose queue receives the file */
    int16_t mm_real_channel_index;
    struct mm_channel *mm_original_channel;
    int32_t mm_original_flags;
    int32_t mm_expand_channel_index;
    vstring mm_right_default;       /* domain appended to local parts; empty = the local host */
    vstring mm_source_rules_channel;      /* channel names the rewrite rules' */
    vstring mm_destination_rules_channel; /* channel tests compare with */
    vstring mm_local_alias;         /* replaces the local official host name when set */
    vstring mm_host;                /* host the last routed address went to */
    vstring mm_destination_list_name;
    vstring mm_header_charset7;
    vstring mm_header_charset8;
    vstring mm_dest_charset7;
    vstring mm_dest_charset8;
    vstring mm_language;
    struct ch_map *mm_charset_map;  /* owned; null until the first translate */
    int32_t mm_rewrite_user_error;  /* status a rule's error template set; 0 none */

    /* recipients and notifications */
    mm_address **mm_channel_addresses; /* one tree head per configured channel */
    int32_t mm_channel_addresses_count; /* entries: channels + 1 (index 0 unused) */
    mm_address mm_zero_address_value;
    mm_address *mm_zero_address;       /* the shared leaf sentinel */
    mm_address *mm_wadr_deferred;      /* addresses left for reprocessing */
    int32_t mm_wadr_in_count, mm_wadr_out_count;
    int32_t mm_wadr_picky;
    boolean mm_keep_order;
    int32_t mm_aliases_allowed;        /* MM_ALIASES_ bits */
    boolean mm_reprocessing;
    int32_t mm_holdit, mm_handling;
    boolean mm_force_bitbucket;
    struct mm_header_addition_record *mm_header_addition;
    struct mm_header_addition_record *mm_last_header_addition;
    struct mm_notary *mm_notary_recipients;
    void *mm_notary_index;             /* the entries in list order, for insertion; null: made from the list */
    he_line_buffer **mm_notary_header;
    struct mm_disposition *mm_disposition_recipients;
    /* pools of interned characteristic strings, one chain each */
    vstringl *mm_last_main, *mm_last_val, *mm_last_envelope_from, *mm_last_reply_to, *mm_last_errors_to,
        *mm_last_warnings_to, *mm_last_comments, *mm_last_bcc, *mm_last_original_address, *mm_last_username,
        *mm_last_priority, *mm_last_sensitivity, *mm_last_importance, *mm_last_precedence, *mm_last_expiry,
        *mm_last_list_tag, *mm_last_deferred, *mm_last_conversion_tag;
    /* the same for the texts of notification entries */
    vstringl *mm_last_status_comment, *mm_last_remote_mta, *mm_last_diagnostic_code, *mm_last_subject;
    mm_action_set mm_notary_actions;
    mm_return_types mm_content_return;

    /* header, body and temporaries.  Each header store is 505 type lists
     * and the woven list's head and tail; mm_readwhich (0 or 1) selects the
     * current one. */
    he_line_buffer *mm_message_header[2][HE_HEADER_SLOTS];
    int32_t mm_in_place[2];
    struct he_state *mm_push_state;
    he_state_and_header mm_state_and_header; /* a header being rebuilt from written lines */
    int32_t mm_readwhich, mm_writewhich;
    struct da_chunk *mm_tmpchunk_first[2];
    struct da_chunk *mm_tmpchunk_last[2];
    struct da_chunk *mm_tmpchunk_middle[2];
    int32_t mm_tmpchunk_position[2];
    int32_t mm_tmpfile[2];
    vstring mm_tmpfile_names[2];
    int32_t mm_tmpfile_open[2];
    bigvstringl *mm_to_line_first, *mm_to_line_last, *mm_cc_line_first, *mm_cc_line_last, *mm_bcc_line_first,
        *mm_bcc_line_last, *mm_local_line_first, *mm_local_line_last, *mm_specials_first, *mm_specials_last;
    vstringl *mm_reason_when_first, *mm_reason_when_last;
    bigvstringl *mm_reason_why_first, *mm_reason_why_last;
    int32_t mm_replace_to, mm_replace_cc, mm_replace_bcc;
    boolean mm_delete_to, mm_delete_cc, mm_delete_bcc;
    int32_t mm_add_envelope, mm_add_to, mm_add_cc, mm_add_bcc, mm_add_local;
    struct he_header_options *mm_send_header_options, *mm_return_header_options;
    boolean mm_fixup_result;
    int32_t mm_report_type;
    int32_t mm_daysqueued, mm_lastnotice; /* for delay notices: days (or hours) queued, and until the last notice */
    boolean mm_partial_message;

    /* limits and sizes */
    int32_t mm_maxblocks, mm_maxlines;           /* caller limits; MM_NO_LIMIT_VALUE none */
    int32_t mm_blocklimit, mm_linelimit, mm_disklimit;
    int32_t mm_expandlimit, mm_holdlimit;
    int32_t mm_sensitivitylimit, mm_sensitivityused;
    int32_t mm_expectedblocks, mm_expectedlines; /* announced size */
    boolean mm_pastlimit, mm_held;
    mm_size_record mm_message_size;              /* the body as stored */
    mm_size_record mm_header_size;               /* the header as received */
    mm_size_record mm_part_size;
    boolean mm_8bit, mm_esc, mm_8bitok;
    int32_t mm_copy_estimate, mm_std_copy_estimate;
    int32_t mm_chan_copy_estimate[MM_CHANNEL_COPY_ESTIMATES];

    /* submission settings, files, logging and filters */
    int32_t mm_submit_type;      /* mm_submit_types */
    int32_t mm_operation_type;   /* 0: the source channel's */
    int32_t mm_delivery_flags;
    int32_t mm_miscellaneous_level;
    int32_t mm_protocol_delay;   /* hundredths of a second */
    vstring mm_filename;         /* the message file being written, as made */
    vstring mm_temporary_name;   /* where the message file is written until named */
    int32_t mm_filename_attempt; /* the attempt that made mm_filename (0 to 25) */
    int32_t mm_fd;               /* its descriptor; -1 none */
    mm_buffer *mm_block_buffer[MM_BUFFERS];
    boolean mm_output_error;     /* a write or close failed since the open */
    FILE *mm_option_file;        /* stream for reading header option and addition files */
    log_entry_type *mm_log_entries;
    vstringl *mm_log_vstrings;
    boolean mm_logging_needed;
    struct mm_sieve *mm_master_sieve, *mm_source_sieve;
    struct mm_sieve *mm_last_sieve;              /* head of the chain of filter records */
    struct mm_expression *mm_master_expression;
    struct mm_expression *mm_source_expression;  /* the source channel's filter */
    struct mm_expression *mm_last_expression[MM_FILTER_CACHE_BUCKETS]; /* the filter cache */
    struct mm_eval_context *mm_int_eval_context; /* null until a filter is compiled or run */
    /* identifiers the caller declared (entry n) and whether each is held
     * (mm_id_set[n - 1]); prepared with sy_initialize(.., MM_ID_HASH_SIZE, 0) */
    sy_tableentry mm_id_hash[MM_ID_HASH_SIZE];
    boolean mm_id_set[MM_ID_HASH_SIZE];
    struct dir_context *mm_dir_context;
    int32_t mm_context_debug;
    rp_bufstruct mm_local_reply;
    boolean mm_access_failure;   /* an identifier check failed against the system */
    /* the entries appended to the To, Cc and Bcc lists (recipient intake's);
     * freed with the lists */
    struct mm_header_presence *mm_header_presence;
    /* the text of this message is incomplete: a scratch write failed, a
     * chunk record (or a reason pair) found no memory or the scratch file
     * never opened; kept until the next message starts, whatever later
     * calls reset */
    boolean mm_intake_failed;
    /* encoded words of the copy's header (and of enclosed headers) are
     * converted by the "charset-conversion" mapping */
    boolean mm_convert_charset;
} mm_context;

VORL_BEGIN_DECLS

VORL_API extern struct mm_context *mm_context_default;

VORL_API rp_replyval mmc_sbinit(struct mm_context **context);
VORL_API rp_replyval mm_sbinit(void);
VORL_API rp_replyval mmc_wkill(struct mm_context *context);
VORL_API rp_replyval mm_wkill(void);
VORL_API rp_replyval mmc_sbend(struct mm_context **context);
VORL_API rp_replyval mm_sbend(void);
VORL_API void mm_close_log(void);

VORL_API rp_replyval mmc_rrply(const struct mm_context *context, rp_bufstruct *reply);
VORL_API rp_replyval mm_rrply(rp_bufstruct *reply);
VORL_API void mmc_wrply(struct mm_context *context, rp_replyval value, const char *text, int32_t length,
                        int32_t os_val1, int32_t os_val2);
VORL_API void mm_wrply(rp_replyval value, const char *text, int32_t length, int32_t os_val1, int32_t os_val2);

VORL_END_DECLS

#endif
