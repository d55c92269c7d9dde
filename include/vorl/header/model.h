/*
 * model.h - the message header model and its line store.
 *
 * A header is an array of 507 line pointers indexed by header type: slots
 * 0 to 504 head the list of lines of each type (lnext/lprev), slots 505 and
 * 506 are the head and tail of the woven list (lwnex/lwpre), which holds
 * every line of the header once, in the order read or added.  The caller
 * owns the array; the lines belong to the header and go with it.
 *
 * A line's type is decided once from its label against the 502 known
 * labels (labels.def); every other label falls to one of three catch-alls:
 * he_xother (X-...), he_contentother (Content-...) and he_other (the rest,
 * and lines without a usable label).  A known line keeps its value alone in
 * ltext; a catch-all line keeps the whole line, label and colon included.
 * Text beyond 8192 characters continues in the overflow chain lover.
 *
 * Line buffers come from a process-wide cache of 200 buffers behind
 * he_cache_mutex, handed out 200 first, then 199 and so on, not cleared;
 * when all 200 are out a buffer comes from the heap and goes back there.
 * Bit OS_MALLOC_BYPASS_CACHES of os_environment.malloc_check sends every
 * buffer to and from the heap.
 *
 * Nothing here reports failure; a type outside 0 to 506 is the caller's
 * error.  Appending cuts silently at the capacities.
 */
#ifndef VORL_HEADER_MODEL_H
#define VORL_HEADER_MODEL_H

#include "vorl/os/mutex.h"
#include "vorl/time_vector.h"
#include "vorl/util/types.h"

/* The header types: the known labels in label-table order, the three
 * catch-alls and the two slots of the woven list. */
typedef enum he_line_types {
#define HE_LABEL(type, label, code) type,
#include "vorl/header/labels.def"
#undef HE_LABEL
    he_xother,
    he_contentother,
    he_other,
    he_weave_first,
    he_weave_last
} he_line_types;

#define HE_KNOWN_LABELS 502
#define HE_LINE_TYPES 505
#define HE_HEADER_SLOTS 507

/* How the enqueue engine rewrites and parses a line of a type; codes 0 and
 * 4 are unstructured text, every other code is a structured field. */
typedef enum he_rewrite_codes {
    no_rewriting = 0,
    rewrite_forward = 1,
    rewrite_backward = 2,
    rewrite_datetime = 3,
    rewrite_text = 4,
    rewrite_struct = 5,
    rewrite_mixer = 6,
    rewrite_refs = 7,
    rewrite_received = 8,
    rewrite_forw_env = 9,
    rewrite_back_env = 10,
    rewrite_forw_dsn = 11,
    rewrite_back_dsn = 12,
    rewrite_ct = 13,
    rewrite_cd = 14,
    rewrite_url = 15,
    rewrite_lang = 16
} he_rewrite_codes;

/* The flag byte stored and returned with every text line: 0 a complete
 * line, bit value 1 no line break follows.  Line readers may set it. */
typedef uint8_t da_flags;
#define DA_FLAG_NO_LINE_BREAK 1

/* A counted header label: at most 50 characters, colon included. */
#define HEADERVSTRING_CAPACITY 50
typedef struct headervstring {
    int32_t length;
    char body[HEADERVSTRING_CAPACITY];
} headervstring;

/* One header line. */
typedef struct he_line_buffer {
    struct he_line_buffer *lnext; /* next line of the same type */
    struct he_line_buffer *lprev; /* previous one; null for the first */
    struct he_line_buffer *lwnex; /* next line of the woven list */
    struct he_line_buffer *lwpre; /* previous line of the woven list */
    int32_t lpref;                /* numeric label prefix, -1 none */
    int32_t lvalu;                /* decoded integer value, -1 none; 1 with ltime set */
    time_vector ltime;            /* decoded date-time value */
    bigvstringl *lover;           /* text beyond 8192 characters */
    bigvstring ltext;             /* value (known type) or whole line (catch-all) */
    int32_t loffs;                /* set by the writer: where the value starts */
    int32_t lsize;                /* set by the writer: the value's first-line length */
    he_line_types ltype;
    boolean l8bit;                /* the text holds a byte with the high bit set */
    boolean ldone;                /* processing of the line is finished */
    boolean lesc;                 /* the text holds an ESC byte */
} he_line_buffer;

/* A header: 505 type lists and the woven list's head and tail. */
typedef he_line_buffer *he_header[HE_HEADER_SLOTS];

/* The process-wide store of line buffers.  free is the 1-based index of the
 * first returned buffer (0 none); a returned buffer's lvalu holds the next
 * one.  Buffers never handed out are not on that chain. */
#define HE_LINE_CACHE_SIZE 200
typedef struct he_line_cache {
    he_line_buffer cache[HE_LINE_CACHE_SIZE];
    uint8_t free;
} he_line_cache;

VORL_BEGIN_DECLS

/* ---- the tables, read-only and shared ---- */

/* Labels with their colons for types 0 to 501, empty for 502 to 504. */
VORL_API extern const headervstring he_text_labels[HE_LINE_TYPES];
/* Label-table entry to type (the identity). */
VORL_API extern const he_line_types he_invord[HE_LINE_TYPES];
/* The order in which writers emit the types. */
VORL_API extern const he_line_types he_output_order[HE_LINE_TYPES];
/* The rewrite code of every type and slot. */
VORL_API extern const he_rewrite_codes he_rewrite_flags[HE_HEADER_SLOTS];

/* Guards the line cache's creation and free chain. */
VORL_API extern OS_MUTEX he_cache_mutex;

/* ---- line store ---- */

/* Creates he_cache_mutex; called once at library start-up. */
VORL_API void he_init_lookaside_caches(void);
/* A line buffer, not cleared. */
VORL_API void he_new_line_cache(he_line_buffer **he_line_pointer);
/* Gives one buffer back (to the cache when it came from there). */
VORL_API void he_dispose_line_cache(he_line_buffer *he_line_pointer);
/* Sets all 507 slots to null. */
VORL_API void he_init_header(he_line_buffer **header);
/* Frees the first line of a list (overflow chain, then buffer) and moves
 * *he_line_pointer to the next; the woven list is not touched. */
VORL_API void he_dispose_line(he_line_buffer **he_line_pointer);
/* The same for every line of the list; *he_line_pointer ends null. */
VORL_API void he_dispose_lines(he_line_buffer **he_line_pointer);
/* Unlinks every line of one type from the woven list and frees it. */
VORL_API void he_unweave_header(he_line_types he_line, he_line_buffer **header);
/* Frees every line of types 0 to 504; slots 505 and 506 end null. */
VORL_API void he_dispose_header(he_line_buffer **header);

/* ---- woven list ---- */

/* Links one line into the woven list, at the front when first, else at the
 * end; a null line is ignored. */
VORL_API void he_weave_line(he_line_buffer *he_line_pointer, he_line_buffer **header, boolean first);
/* The same for each line of a type list (following lnext). */
VORL_API void he_weave_lines(he_line_buffer *he_line_pointer, he_line_buffer **header, boolean first);
/* Unlinks one line from the woven list; it stays in its type list and keeps
 * its own lwnex/lwpre. */
VORL_API void he_unweave_line(he_line_buffer *he_line_pointer, he_line_buffer **header);
/* The same for each line of a type list. */
VORL_API void he_unweave_lines(he_line_buffer *he_line_pointer, he_line_buffer **header);

/* ---- adding lines ---- */

/* Bits of the flags of he_add_vstring_header. */
#define HE_ADD_SPLIT 1  /* split the text into lines at CR and LF */
#define HE_ADD_APPEND 2 /* at the end of the type list and the woven list */

/* Adds a line holding data: of type regular_item, or resent_item when the
 * header already has a regular_item line. */
VORL_API void he_add_vstring_header(const vstring *data, he_line_types regular_item,
                                    he_line_types resent_item, int flags, he_line_buffer **header);
/* The same for a long text, always at the front; with multiple_ the text is
 * split at CR and LF and extra is ignored, else the line takes over extra
 * as its overflow chain. */
VORL_API void he_add_bigvstring_header(const bigvstring *data, he_line_types regular_item,
                                       he_line_types resent_item, boolean multiple_,
                                       bigvstringl *extra, he_line_buffer **header);
/* A line of he_item with empty text and lvalu = data, at the front. */
VORL_API he_line_buffer *he_add_integer_header(int data, he_line_types he_item, he_line_buffer **header);
/* A line of he_item with ltime = *idata and lvalu = 1, at the front. */
VORL_API he_line_buffer *he_add_time_header(const time_vector *idata, he_line_types he_item,
                                            he_line_buffer **header);
/* Appends data (after ", " with comma, else a blank) to the first line of
 * he_item, or adds a line when there is none; then "(comment)" with its
 * parentheses escaped, when the comment is not empty. */
VORL_API void he_append_vstring_header(const vstring *data, const vstring *comment, boolean comma,
                                       he_line_types he_item, he_line_buffer **header);
VORL_API void he_append_bigvstring_header(const bigvstring *data, const vstring *comment,
                                          boolean comma, he_line_types he_item,
                                          he_line_buffer **header);

/* ---- labels ---- */

/* The type of a bare header name, with or without its colon. */
VORL_API he_line_types he_find_label(const bigvstring *header_line);
/* header_line := the label of a type with its colon (empty for 502 to 504). */
VORL_API void he_get_label(bigvstring *header_line, he_line_types he_line);
/* Appends a label, cutting at 8192 characters. */
VORL_API void he_catbigvstring(bigvstring *bst, const headervstring *suffix);
/* The rewrite code of a type. */
VORL_API he_rewrite_codes he_get_rewrite_flags(he_line_types item);

VORL_END_DECLS

#endif
