/*
 * walk.h - the MIME walk: one message read from a caller's line reader and
 * presented as a tree of parts, one part at a time, never held whole.
 *
 * Calling protocol: da_init, settings; da_down enters a part and reports
 * its kind; on a leaf (da_part_monolithic) da_rtxt until it returns 139,
 * then da_up; on a container da_down again for each inner part (each left
 * with da_up) until da_down returns 139, then the container's own caller
 * leaves it with da_up; finally da_end.  A leaf's lines come in the part's
 * own transfer encoding (the caller decodes with the bottom level's
 * encoding); raw BINARY input comes base64-encoded.
 *
 * Messages of the conventions that predate MIME (RFC 1154 Encoding lists,
 * Microsoft Mail, Pegasus Mail and PATHWORKS attachments, in-body uuencode
 * and BinHex blocks, Sun attachments, AT&T Mail, Novell multiparts, tar
 * archives) are presented the same way: a container of typed parts whose
 * names have lost any directory part.  A tar archive the walk cannot
 * decode stays one APPLICATION/OCTET-STREAM leaf.
 *
 * The walk keeps a stack of levels, top (the message) to bottom (the part
 * being worked on).  Callers read the part's type, subtype, parameters,
 * disposition, encoding and header from the bottom level.
 *
 * ups_needed counts the da_up calls owed: every level whose reader saw the
 * end of the current part adds one; the end of the source sets it to 2.
 * While any is owed da_rtxt answers 139 and da_down refuses (139).
 *
 * Line cells (da_pending_lines) come from a process-wide cache of at most
 * 33 under da_cache_mutex; bit OS_MALLOC_BYPASS_CACHES of
 * os_environment.malloc_check sends them straight to and from the heap.
 * A walk also keeps a few cells of its own, so the per-line path takes no
 * lock and allocates nothing.
 *
 * With no limit from the caller (2,147,483,647), built-in ceilings of
 * DA_WALK_LEVEL_CEILING nested levels and DA_WALK_PART_CEILING parts apply:
 * past them a container is entered as a leaf and max_exceeded is set, so
 * nothing of the message is lost and the stack stays bounded.
 *
 * Failures are reply values: 9 success, 139 end of a part or of the
 * source, 201 a call out of protocol, any failure of the caller's reader.
 */
#ifndef VORL_MIME_WALK_H
#define VORL_MIME_WALK_H

#include "vorl/header/model.h"
#include "vorl/header/reader.h"
#include "vorl/time_vector.h"
#include "vorl/util/encdec.h"
#include "vorl/util/options.h"
#include "vorl/util/types.h"

/* The largest 32-bit value: an allowance that is never counted. */
#define DA_UNLIMITED 2147483647
/* Ceilings applied while the caller sets no limit of its own. */
#define DA_WALK_LEVEL_CEILING 128
#define DA_WALK_PART_CEILING 1024

/* The states of a level; "front" is before the first part of a
 * container, "middle" between parts. */
typedef enum da_structure {
    da_multipart_monolithic = 0,
    da_multipart_headerstart = 1,
    da_multipart_rfc1154_front = 2,
    da_multipart_rfc1154_middle = 3,
    da_multipart_mixed_front = 4,
    da_multipart_mixed_middle = 5,
    da_multipart_parallel_front = 6,
    da_multipart_parallel_middle = 7,
    da_multipart_alternative_front = 8,
    da_multipart_alternative_middle = 9,
    da_multipart_digest_front = 10,
    da_multipart_digest_middle = 11,
    da_multipart_undigest_front = 12,
    da_multipart_undigest_middle = 13,
    da_multipart_signed_front = 14,
    da_multipart_signed_middle = 15,
    da_multipart_encrypted_front = 16,
    da_multipart_encrypted_middle = 17,
    da_multipart_appledouble_front = 18,
    da_multipart_appledouble_middle = 19,
    da_multipart_related_front = 20,
    da_multipart_related_middle = 21,
    da_multipart_header_set_front = 22,
    da_multipart_header_set_middle = 23,
    da_multipart_report_front = 24,
    da_multipart_report_middle = 25,
    da_multipart_unknown_front = 26,
    da_multipart_unknown_middle = 27,
    da_multipart_rfc934_front = 28,
    da_multipart_rfc934_middle = 29,
    da_multipart_next_front = 30,
    da_multipart_next_middle = 31,
    da_multipart_novell_front = 32,
    da_multipart_novell_middle = 33,
    da_multipart_top_front = 34,
    da_multipart_top_middle = 35,
    da_multipart_bottom_front = 36,
    da_multipart_bottom_middle = 37,
    da_microsoft_mail_front = 38,
    da_microsoft_mail_middle1 = 39,
    da_microsoft_mail_middle2 = 40,
    da_microsoft_mail_end = 41,
    da_pathworks_mail_front = 42,
    da_pathworks_mail_middle1 = 43,
    da_pathworks_mail_middle2 = 44,
    da_pathworks_mail_end = 45,
    da_quickmail_mail_front = 46,
    da_quickmail_mail_middle1 = 47,
    da_quickmail_mail_middle2 = 48,
    da_quickmail_mail_middle3 = 49,
    da_quickmail_mail_end = 50,
    da_quicksing_mail_front = 51,
    da_quicksing_mail_middle1 = 52,
    da_quicksing_mail_middle2 = 53,
    da_quicksing_mail_middle3 = 54,
    da_quicksing_mail_end = 55,
    da_quickmacb_mail_front = 56,
    da_quickmacb_mail_middle1 = 57,
    da_quickmacb_mail_middle2 = 58,
    da_quickmacb_mail_middle3 = 59,
    da_quickmacb_mail_end = 60,
    da_multipart_sun_front = 61,
    da_multipart_sun_middle1 = 62,
    da_multipart_sun_middle2 = 63,
    da_multipart_sun_middle3 = 64,
    da_multipart_attmail_front = 65,
    da_multipart_attmail_middle = 66,
    da_multipart_message = 67,
    da_multipart_message_headers = 68,
    da_multipart_tunnel = 69,
    da_multipart_skip = 70,
    da_multipart_top_end = 71,
    da_multipart_bottom_end = 72,
    da_multipart_tunnel_skip = 73
} da_structure;

/* The kind of part da_down reports. */
typedef enum da_part {
    da_part_monolithic = 0,
    da_part_message = 1,
    da_part_mixed = 2,
    da_part_parallel = 3,
    da_part_alternative = 4,
    da_part_digest = 5,
    da_part_signed = 6,
    da_part_encrypted = 7,
    da_part_appledouble = 8,
    da_part_header_set = 9,
    da_part_unknown = 10,
    da_part_message_headers = 11,
    da_part_report = 12,
    da_part_tunnel = 13
} da_part;

typedef enum da_message_handling {
    da_message_keep = 0,
    da_message_delete = 1,
    da_message_top = 2,
    da_message_bottom = 3,
    da_message_merge = 4
} da_message_handling;

typedef enum da_multipart_handling {
    da_multipart_keep = 0,
    da_multipart_flatten = 1
} da_multipart_handling;

/* One line cell: a line pushed back, generated or looked ahead, or a raw
 * byte buffer (index: the 1-based position of its next byte). */
typedef struct da_pending_lines {
    struct da_pending_lines *next;
    struct da_pending_lines *prev;
    int32_t ups_needed; /* restored when the cell is delivered with a failure */
    rp_replyval status; /* 9, or the failure delivered with the line */
    int32_t index;
    bigvstring line;
    da_flags flags;
} da_pending_lines;

/* A header carried between levels by the message-handling modes. */
typedef struct da_pending_headers {
    struct da_pending_headers *next;
    struct da_pending_headers *prev;
    he_line_buffer **headers;
} da_pending_headers;

/* Part records of the older conventions (singly linked, heap). */
typedef struct da_rfc1154_part {
    struct da_rfc1154_part *next;
    int32_t part_line_count;
    int32_t part_char_count;
    vstring keyword;
    vstring options;
    vstring filename;
    time_vector creation_date;
    boolean valid;
} da_rfc1154_part;

typedef struct da_microsoft_mail_part {
    struct da_microsoft_mail_part *next;
    vstring filename;
    time_vector creation_date;
    boolean valid;
} da_microsoft_mail_part;

typedef struct da_dmw_part {
    struct da_dmw_part *next;
    bigvstring description;
    vstring filename;
} da_dmw_part;

/* ptype of da_any_part_ptr. */
#define DA_PTYPE_NONE 0
#define DA_PTYPE_RFC1154 1
#define DA_PTYPE_MICROSOFT_MAIL 2
#define DA_PTYPE_DMW 3

typedef struct da_any_part_ptr {
    uint8_t ptype;
    void *first;
} da_any_part_ptr;

/* One level of the stack. */
typedef struct da_level {
    struct da_level *prev;
    struct da_level *next;
    he_line_buffer **headers;
    da_pending_lines *pending_blank_line;
    da_pending_lines *pending; /* read before any new line of this level */
    int32_t ups_saved;         /* owed da_up calls parked while decoded lines drain */
    int32_t count;
    int32_t size;
    da_any_part_ptr partlist;
    vstring boundary1;
    vstring boundary2;
    vstring ctype;
    vstring csubtype;
    vstring cdisposition;
    option *cparameters;
    option *cdparameters;
    encdec_type encdec_data_decode;
    encdec_type encdec_data_encode;
    da_structure structure;
    content_encodings encoding; /* -1 unknown */
    boolean message;
    boolean initial;
    boolean pending_blank;
    boolean extra_up;
    boolean dealloc_headers;
    boolean labelled;
    /* The walk's own: the last cell of pending, and the decoder's input
     * line of a transfer-encoded container (allocated with its decoder). */
    da_pending_lines *pending_last;
    bigvstring *decode_input;
    boolean decode_done; /* the decoder has had its last input */
    bigvstring *raw_piece; /* a raw piece being encoded, and its next byte */
    int32_t raw_offset;
    boolean end_seen;          /* an attachment's end line was delivered */
    struct da_tar_state *tar;  /* the archive reader of a tar container */
    boolean mid_line;          /* the last line read at this level had no break after it */
    vstring piece_carry;       /* decoder input a piece of a long line left for the next */
    int32_t written_longest;   /* the longest line of the part as written (before decoding),
                                  as the last whole-part reader measured it */
} da_level;

/* One walk. */
typedef struct da_context {
    da_level *level_top;
    da_level *level_bottom;
    da_pending_lines *unpack_buffers;
    da_pending_headers *pending_headers_first;
    da_pending_headers *pending_headers_last;
    int32_t debug;
    int32_t ups_needed;
    int32_t read_count;
    boolean do_security;
    int32_t binary_input; /* 0 lines, 1 raw bytes split into lines, 2 raw pieces */
    int32_t brindle;
    int32_t max_levels;
    int32_t max_parts;
    int32_t max_exceeded; /* 1 parts, 2 levels */
    int32_t suppress_cdisp;
    da_message_handling message_handling;
    da_multipart_handling multipart_handling;
    vstring multipart_subtype;
    option *multipart_parameters;
    boolean remove;
    boolean eof_source;
    boolean level_last;
    boolean do_double;
    boolean lf_enough;
    boolean cr_enough;
    boolean do_message_headers;
    boolean blank_removed;
    int32_t interpret_encoding; /* 1 Encoding:, 2 multipart keeps, 4 message keeps */
    /* The walk's own: levels on the stack, parts entered (for the built-in
     * ceilings), cells kept for this walk alone, raw-part state. */
    int32_t level_count;
    int32_t parts_entered;
    da_pending_lines *free_cells;
    int32_t free_cell_count;
    boolean raw_part_start; /* the raw piece being read begins the part */
    int32_t last_line_end;  /* line end of the last raw line: -1 none read, 0 end of data,
                               1 LF, 2 CR LF, 3 CR */
} da_context;

/* A line writer for the text between parts (preambles): a result of 128
 * or more ends da_down_preamble with that value. */
typedef rp_replyval (*da_write_line_routine)(void *wcontext1, const bigvstring *line, da_flags flags);

VORL_BEGIN_DECLS

VORL_API extern da_pending_lines *da_pending_lines_cache;
VORL_API extern int32_t da_pending_lines_cache_use;

/* Line cells: from the cache (under da_cache_mutex) or the heap; a cell
 * given back is kept while at most 32 are held.  Giving back nulls the
 * pointer; a null pointer is ignored. */
VORL_API void da_new_pending_lines_cache(da_pending_lines **cell);
VORL_API void da_dispose_pending_lines_cache(da_pending_lines **cell);

/* A new walk in *context; header, when not null, is a message header the
 * caller has read already: the walk takes it over (freed at disposal
 * unless the caller clears dealloc_headers of the first level).  9. */
VORL_API rp_replyval da_init(da_context **context, he_line_buffer **header, boolean remove,
                             int32_t debug);
/* Disposes of the walk and nulls *context; a null context is accepted.  9. */
VORL_API rp_replyval da_end(da_context **context);
/* Switches a new walk to raw-byte input. */
VORL_API void da_binary_input(da_context *context);
/* Appends a level at the bottom (internal, exported for the readers of
 * later modules). */
VORL_API da_level *da_new_level(da_context *context, boolean message, boolean allocate_header);
/* Pops the bottom level. */
VORL_API void da_dispose_level(da_context *context);
/* Removes the first record of a level's part list, or all of them. */
VORL_API void da_dispose_part(da_context *context, da_level *level, boolean all);
/* The header and message flag of a level: offset 1 or more counts from the
 * bottom (1 the bottom), 0 or less from the top (0 and -1 the top).  201
 * when there is no such level, else 9. */
VORL_API rp_replyval da_gheader(da_context *context, int32_t offset, he_line_buffer ***header,
                                boolean *message);

/* Enters the next part: 9 with its kind, 139 when the container has no
 * further part (no level made), 201 on a leaf, or a reader failure. */
VORL_API rp_replyval da_down(da_context *context, void *rcontext1, he_read_line_routine read_line,
                             da_part *structured);
/* The same, handing every line read before the part to write_line. */
VORL_API rp_replyval da_down_preamble(da_context *context, void *rcontext1,
                                      he_read_line_routine read_line, void *wcontext1,
                                      da_write_line_routine write_line, da_part *structured);
/* A line writer appending a copy of each line to the list (*first, *last)
 * as a cell with status 9; the context is a da_pending_lines *[2]. */
VORL_API rp_replyval da_down_line_to_pending(void *pending_list, const bigvstring *line, da_flags flags);

/* The next line of the current leaf (a line feed appended to a complete
 * line): 9, 139 at the part's end, 201 without a level, or a failure. */
VORL_API rp_replyval da_rtxt(da_context *context, bigvstring *line, da_flags *flags, void *rcontext1,
                             he_read_line_routine read_line);
/* Leaves the current part: 9, 201 when nothing is left to end, or a
 * reader failure. */
VORL_API rp_replyval da_up(da_context *context, void *rcontext1, he_read_line_routine read_line);

VORL_END_DECLS

#endif
