/*
 * describe.h - message analysis: one description per MIME part, the merge
 * list of single-part levels, and the readers that take in the rest of a
 * part in one call (text lines, binary blobs or a hexadecimal dump).
 *
 * da_gmessage walks a whole message through the caller's line reader and
 * appends a da_describe record for every leaf (for every part when
 * save_flags_ is nonzero), in the order the parts begin.  A record owns
 * everything it points to; da_dispose_describe_list frees a list with all
 * of it.  The merge list (the multipart levels that held exactly one part,
 * by their da_down sequence number) travels on the list's first record.
 *
 * The whole-part readers (da_rtxt_all, da_rbin_all, da_rdump_all) consume
 * the current leaf of a walk, decode its transfer encoding and return the
 * statistics, the byte count, an optional digest and optionally the body:
 * decoded lines as chunk records (vorl/mime/chunk.h), the decoded bytes in
 * blobs (every line break stored as CR LF), or a dump by hugedump_string.
 * Encodings whose decoder produces no output (the compressed and deflate
 * forms, X-C-DATA, BINARY-8BIT) and unknown ones are read as they stand,
 * without a digest, so that a part full of data is never described as
 * empty; BINARY read from lines keeps its line breaks.
 *
 * Records come from a process-wide cache of at most 33 free records under
 * da_cache_mutex (vorl/mime/lookaside.h); bit OS_MALLOC_BYPASS_CACHES of
 * os_environment.malloc_check sends them straight to and from the heap.
 * A record is large (eleven 8 KB strings); handed-out records are not
 * cleared.
 *
 * Results are reply values: 9 success, 32 a negative limit was exceeded
 * (da_gmessage), or the first failure of the walk, of a reader or of the
 * header-chunk writer.
 */
#ifndef VORL_MIME_DESCRIBE_H
#define VORL_MIME_DESCRIBE_H

#include "vorl/header/model.h"
#include "vorl/header/options.h"
#include "vorl/md.h"
#include "vorl/mime/chunk.h"
#include "vorl/mime/walk.h"
#include "vorl/time_vector.h"
#include "vorl/util/options.h"
#include "vorl/util/types.h"

/* The set of byte values seen: byte c is in it when bit c % 32 of
 * bits[c / 32] is set; the readers write count 8 (all words in use). */
typedef charset da_chars_used;

/* Bits of digest_operation_ of da_gmessage. */
typedef int32_t da_digest_operation;
#define DA_DIGEST_LIST 1     /* append each computed digest to the digest list */
#define DA_DIGEST_REPLACE 2  /* replace Content-MD5: by the computed digest */
#define DA_DIGEST_COMPARE 4  /* digest parts with Content-MD5:, compare in header chunks */
#define DA_DIGEST_ALL 32     /* digest every part */

/* Bits of save_flags_ of da_gmessage (4, 8 and 16 form the dump format). */
#define DA_SAVE_HEADER_CHUNKS 1
#define DA_SAVE_DUMP 2
#define DA_SAVE_HEADER 32
#define DA_SAVE_DESCRIBE_ALL 256

/* Most free description records the cache keeps. */
enum { da_describe_cache_max = 33 };

/* One cell of the merge list: a multipart level that held one part. */
typedef struct da_merge {
    struct da_merge *next;
    int32_t down; /* da_down sequence number of the level (1 the first part entered) */
} da_merge;

/* The analysis of one part. */
typedef struct da_describe {
    struct da_describe *prev;
    struct da_describe *next;
    struct da_describe *dprev; /* a nested list a caller hangs here is disposed with the record */
    struct da_describe *dnext;
    int32_t level_count;          /* nesting depth, 0 the message */
    int32_t part_count;           /* 1-based number among the parts of its level */
    int32_t low_char_count;       /* text: bytes 0-31 and 127; binary, dump: byte count */
    int32_t printable_char_count; /* text: bytes 32-126 */
    int32_t high_char_count;      /* text: bytes 128-255 */
    int32_t line_count;           /* text: lines that end with a line break */
    int32_t max_line_length;      /* text: the longest line */
    da_chars_used chars_used;
    da_chunk *first_chunk_ptr; /* header chunks, then text or dump lines */
    da_chunk *last_chunk_ptr;
    da_blob *first_blob_ptr; /* decoded binary body */
    da_blob *last_blob_ptr;
    he_line_buffer **headers; /* the part's own header when kept, else null; an
                                 he_header array from malloc, freed with the record */
    vstringl *cservices;      /* Content-service: values, chained through link */
    vstring ctype;
    vstring csubtype;
    vstring cdisposition;
    vstring digest; /* MD5 of the decoded body in Base64; empty when none */
    option *cparameters;
    option *cdparameters;
    option *cmparameters; /* reserved */
    bigvstring csubject;
    bigvstring cdescription;
    bigvstring clanguage;
    bigvstring ca1_format;
    bigvstring ca1_type;
    bigvstring ca1_function;
    da_merge *merge; /* first record only: the merge list */
    /* Relabelling targets ("unchanged" as the analysis leaves them). */
    vstring new_charset_name; /* empty */
    int32_t new_charset_index; /* -1 */
    vstring new_ctype;         /* empty */
    vstring new_csubtype;      /* empty */
    vstring new_cdisposition;  /* length -1 */
    vstring magic_ctype;       /* length -1 */
    vstring magic_csubtype;    /* length -1 */
    option *new_cparameters;   /* null */
    option *new_cdparameters;
    option *magic_cparameters;
    vstringl *new_service_names;
    vstringl *new_service_commands;
    bigvstring new_ca1_format; /* length -1 unchanged, 0 remove, else replace */
    bigvstring new_ca1_function;
    bigvstring new_ca1_type;
    bigvstring new_cdescription;
    bigvstring new_clanguage;
    da_part is_structured;    /* the kind da_down gave */
    os_lboolean is_message;   /* the walk's message mark of the part's level */
    os_lboolean display_skip; /* false as made */
    time_vector ccreation_time;
    int32_t line_offset; /* read_count of the walk just after the part's header */
    content_encodings new_encoding; /* -1 */
    /* The library's own: the longest line of the part as written, before
     * its transfer encoding is removed (for the converter's choice of
     * encodings); 0 when the part was not read. */
    int32_t written_line_length;
} da_describe;

/* Callbacks da_gmessage accepts and does not use. */
typedef void (*da_unused_routine)(void);

VORL_BEGIN_DECLS

VORL_API extern da_describe *da_describe_cache;
VORL_API extern int32_t da_describe_cache_use;

/* ---- whole-part readers ---- */

/* Reads the rest of the current text part: counts (statistics only when
 * compute_statistics), the byte set, a digest (digest_algorithm mdnone for
 * none, else written in digest_encoding), the decoded lines appended to
 * the chunk list with read_into_chunks (rotated by rotate, escaped with
 * filter).  char_limit above 0 stops after that many characters (a line
 * break counting 2).  9 at the end or at the limit, else the failure of
 * the walk or the caller's reader. */
VORL_API rp_replyval da_rtxt_all(da_context **context, boolean read_into_chunks, boolean compute_statistics,
                                 int32_t char_limit, int32_t rotate, int32_t filter,
                                 md_algorithms digest_algorithm, content_encodings digest_encoding,
                                 int32_t *line_count, int32_t *max_line_length, int32_t *low_char_count,
                                 int32_t *printable_char_count, int32_t *high_char_count,
                                 da_chars_used *chars_used, da_chunk **first_chunk_ptr,
                                 da_chunk **last_chunk_ptr, vstring *digest_string,
                                 vstring *encoding_filename, void *rcontext1, he_read_line_routine read_line);

/* Reads the rest of the current part decoded into bytes: byte_count (line
 * breaks as 2), a digest, with read_into_blobs the bytes appended to the
 * blob list.  Results as da_rtxt_all. */
VORL_API rp_replyval da_rbin_all(da_context **context, boolean read_into_blobs, md_algorithms digest_algorithm,
                                 content_encodings digest_encoding, int32_t *byte_count,
                                 da_blob **first_blob_ptr, da_blob **last_blob_ptr, vstring *digest_string,
                                 vstring *encoding_filename, void *rcontext1, he_read_line_routine read_line);

/* Reads the rest of the current part as a hexadecimal dump in blocks of
 * 10,240 bytes (flags: the dump format), the type the file-magic rules
 * give its first decoded line going to magic_* (left alone on no match).
 * Results as da_rtxt_all. */
VORL_API rp_replyval da_rdump_all(da_context **context, int32_t flags, boolean read_into_chunks, int32_t rotate,
                                  md_algorithms digest_algorithm, content_encodings digest_encoding,
                                  int32_t *byte_count, da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr,
                                  vstring *digest_string, vstring *encoding_filename, vstring *magic_ctype,
                                  vstring *magic_csubtype, option **magic_cparameters, void *rcontext1,
                                  he_read_line_routine read_line);

/* ---- analysis ---- */

/* Analyses one message (see the top of this file).  The list and the
 * digest list belong to the caller whatever the result. */
VORL_API rp_replyval da_gmessage(da_describe **first_describe_ptr_, da_describe **last_describe_ptr_,
                                 vstringl **first_digest_ptr_, boolean read_into_chunks_, int32_t save_flags_,
                                 boolean compute_statistics_, da_digest_operation digest_operation_,
                                 int32_t line_length_, he_header_options *header_options_,
                                 const vstring *bold_on_, const vstring *bold_off_, const vstring *underline_on_,
                                 const vstring *underline_off_, const vstring *reverse_on_,
                                 const vstring *reverse_off_, const vstring *charset_name_1_,
                                 const vstring *charset_name_2_, da_message_handling message_handling,
                                 da_multipart_handling multipart_handling, int32_t max_mime_levels,
                                 int32_t max_mime_parts, int32_t brindle, int32_t rotate_, int32_t filter_,
                                 int32_t interpret_encoding, int32_t suppress_cdisp, void *rcontext1_,
                                 he_read_line_routine read_line_, he_line_buffer **initial_header,
                                 da_unused_routine find_display_service, da_unused_routine pumpvstring,
                                 int32_t debug);

/* Rebuilds the header chunks of every record from first_describe_ptr to
 * the end of its list from the record's kept header.  9, or the first
 * failure (that record then has no header chunks). */
VORL_API rp_replyval da_redo_header_chunk(da_describe *first_describe_ptr, da_describe *last_describe_ptr,
                                          int line_length, he_header_options *header_options,
                                          boolean compare_digest, const vstring *bold_on,
                                          const vstring *bold_off, const vstring *underline_on,
                                          const vstring *underline_off, const vstring *reverse_on,
                                          const vstring *reverse_off, const vstring *charset_name_1,
                                          const vstring *charset_name_2);

/* ---- records ---- */

/* A record from the cache or the heap, contents not cleared; null when the
 * heap has none. */
VORL_API void da_new_describe_cache(da_describe **describe_ptr);
/* Gives one record back (cache or heap) and nulls the pointer; null is
 * ignored.  Nothing the record points to is freed. */
VORL_API void da_dispose_describe_cache(da_describe **describe_ptr);
/* Frees a whole list with everything its records own (nested lists on
 * dnext included) and nulls the head; a null head is ignored. */
VORL_API void da_dispose_describe_list(da_describe **describe_ptr);
/* Frees every merge cell and nulls the head (library-internal). */
void da_dispose_merge_list(da_merge **merge_list);
/* Sets the relabelling targets of a record to their unchanged values
 * (library-internal; the analysis and the part copy share it). */
void da_reset_describe_targets(da_describe *describe);

VORL_END_DECLS

#endif
