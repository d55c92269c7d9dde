/*
 * context.h - the submission context and the ending of contexts.
 *
 * mm_context is one submission context of the enqueue engine.  It holds
 * the fields that routing, rewriting, header rewriting, alias expansion
 * and the directory channel read or set; the rest of the engine's fields
 * join it with the engine.  A context belongs to one caller at a time and
 * is used without locks.  Every vstring field is empty when unset.
 *
 * mmc_sbend (context) ends a submission context: it discards a partly
 * submitted message, releases everything the context holds and sets the
 * caller's pointer to null; 9 at once for a null context, else the reply
 * of discarding the message.  mm_close_log closes the name table, the log
 * files and the queue cache of the process.  mm_context_default is the
 * default submission context (may be null).
 */
#ifndef VORL_ENQUEUE_CONTEXT_H
#define VORL_ENQUEUE_CONTEXT_H

#include <stdio.h>

#include "vorl/base.h"
#include "vorl/header/model.h"
#include "vorl/queue/log.h"
#include "vorl/util/reply.h"
#include "vorl/util/symtab.h"
#include "vorl/util/types.h"

struct mm_channel;
struct mm_header_addition_record;
struct da_chunk;
struct ch_map;
struct mm_eval_context;
struct mm_expression;
struct mm_sieve;

/* Bytes, blocks and lines counted of a message or a part of it. */
typedef struct mm_size_record {
    int32_t bytes;
    int32_t blocks;
    int32_t lines;
} mm_size_record;

/* Buckets of the filter cache of a context. */
#define MM_FILTER_CACHE_BUCKETS 32

/* Entries of the identifier table (sy_ numbering: the last is the header). */
#define MM_ID_HASH_SIZE 9

/* Bit values of mm_aliases_allowed. */
#define MM_ALIASES_PERSONAL 1
#define MM_ALIASES_SYSTEM 2
#define MM_ALIASES_FILE 4
#define MM_ALIASES_NAME_TABLE 8

typedef struct mm_context {
    /* routing */
    vstring mm_right_default;       /* domain appended to local parts; empty = the local host */
    vstring mm_host;                /* host the last routed address went to */
    vstring mm_local_alias;         /* replaces the local official host name when set */
    int32_t mm_rewrite_user_error;  /* status a rule's error template set (above 100); 0 none */
    boolean mm_access_failure;      /* an identifier check failed against the system */
    /* identifiers the caller declared (entry n) and whether each is held
     * (mm_id_set[n - 1]); prepared with sy_initialize(.., MM_ID_HASH_SIZE, 0) */
    sy_tableentry mm_id_hash[MM_ID_HASH_SIZE];
    boolean mm_id_set[MM_ID_HASH_SIZE];
    vstring mm_source_rules_channel;      /* channel names the rewrite rules' */
    vstring mm_destination_rules_channel; /* channel tests compare with */
    vstring mm_destination_list_name;
    struct mm_channel *mm_source_channel;      /* may be null */
    struct mm_channel *mm_destination_channel; /* may be null */

    /* replies and debugging */
    rp_bufstruct mm_local_reply;
    int32_t mm_context_debug;

    /* character sets of header text and display names */
    vstring mm_header_charset7;
    vstring mm_header_charset8;
    vstring mm_language;
    vstring mm_dest_charset7;
    vstring mm_dest_charset8;

    /* the message */
    log_misc mm_log_misc;
    int32_t mm_expectedblocks, mm_expectedlines; /* announced size */
    int32_t mm_blocklimit, mm_linelimit;         /* lowered by alias limits */
    boolean mm_reprocessing;
    /* The message as filters read it: two header stores and message
     * temporaries, mm_readwhich (0 or 1) selecting the current one; each
     * store is 505 type lists and the woven list's head and tail. */
    int32_t mm_readwhich;
    he_line_buffer *mm_message_header[2][HE_HEADER_SLOTS];
    struct da_chunk *mm_tmpchunk_first[2]; /* the body's first chunk */
    mm_size_record mm_message_size;        /* the body as stored */
    mm_size_record mm_header_size;         /* the header as received */

    /* filters */
    struct ch_map *mm_charset_map;               /* owned; null until the first translate */
    struct mm_eval_context *mm_int_eval_context; /* null until a filter is compiled or run */
    struct mm_expression *mm_last_expression[MM_FILTER_CACHE_BUCKETS]; /* the filter cache */
    struct mm_sieve *mm_last_sieve;              /* head of the chain of filter records */
    struct mm_expression *mm_source_expression;  /* the source channel's filter */

    /* the submitter */
    vstring mm_return_address;
    vstring mm_mapped_return_address; /* envelope From after mapping */
    vstring mm_username;              /* the authenticated submitter */
    vstring mm_access_tag;

    /* aliases */
    int32_t mm_aliases_allowed; /* MM_ALIASES_ bits */
    struct mm_header_addition_record *mm_last_header_addition;
    FILE *mm_option_file; /* stream for reading header addition files */
} mm_context;

VORL_BEGIN_DECLS

VORL_API extern struct mm_context *mm_context_default;
VORL_API rp_replyval mmc_sbend(struct mm_context **context);
VORL_API void mm_close_log(void);

VORL_END_DECLS

#endif
