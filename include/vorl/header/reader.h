/*
 * reader.h - reading header text into the header model.
 *
 * Two readers.  he_read_legal_header pulls whole lines from a caller's line
 * reader until the header ends: at an empty line, at the end of input, or
 * after VORL_HEADER_MAX_LINES lines (the rest is not read).  A first line
 * "From " (any case) is dropped.  Continuation lines join the line before
 * with one blank, except inside a quoted string of a structured field,
 * where their white space is kept as it stands.
 *
 * he_push_header is pushed raw byte runs and keeps its parse state between
 * calls, so a header may arrive split anywhere; lines end at CR or LF, a
 * negative length marks the last run.  It never stops by itself: empty
 * lines and the header's end are the caller's business.  Once a parse has
 * started VORL_HEADER_MAX_LINES lines, the byte that would start another
 * and every byte after it are ignored.  The first non-blank byte of a parse
 * leaves an empty he_other line behind.
 *
 * Both file a line by its label: up to six leading digits are the numeric
 * prefix; a label of 50 characters or more with its colon, or one that is
 * not known, falls to a catch-all type.  Known lines keep the value alone,
 * catch-all lines the whole line after the digits (the byte reader puts
 * exactly one blank between their colon and their value).
 */
#ifndef VORL_HEADER_READER_H
#define VORL_HEADER_READER_H

#include "vorl/header/model.h"

/* The parse state of he_push_header (line_done values: 0 line start,
 * 1 leading white space of a continuation, 2 continuation text, -1 label,
 * -2 after a catch-all's colon, -3 after a known label's colon, -4 value).
 * The quote state of the current line lives here too, so a continuation
 * split from its line by a call boundary is joined the same way. */
typedef struct he_state {
    he_line_buffer *line_state; /* the line being built */
    he_line_buffer *line_other; /* the last line of the he_other list */
    bigvstringl *line_last;     /* the last node of the current overflow chain */
    int32_t line_done;
    void *line_temp;            /* not used by the reader */
    boolean in_quote;           /* inside a quoted string */
    boolean escaped;            /* the last byte stored was an escaping backslash */
    int32_t comment_depth;
    int32_t lines_started;      /* lines this parse has started */
    /* The last line this parse filed in each type list, where the next one
     * of the type goes (lines the caller appends behind it are skipped). */
    he_line_buffer *type_last[HE_LINE_TYPES];
} he_state;

/* The state of one incremental parse with its header. */
typedef struct he_state_and_header {
    he_state *state;
    he_line_buffer **header;
} he_state_and_header;

/* A line reader: fills line with one line (its line end included or not),
 * may set *flags; returns below 128 for a line, 139 at the end of input,
 * any other value of 128 or more for a failure. */
typedef rp_replyval (*he_read_line_routine)(void *hcontext1, bigvstring *line, da_flags *flags);

VORL_BEGIN_DECLS

/* Clears the header first_ and reads it through he_read_line_.  Returns 9
 * when the header ended, else the reader's failure (the lines read so far
 * stay in the header). */
VORL_API rp_replyval he_read_legal_header(he_line_buffer **first_, void *hcontext1_,
                                          he_read_line_routine he_read_line_);
/* Parses |length| bytes of line into header; *push_state_ null on the
 * first call (the state is then allocated with malloc; the caller frees it
 * with free).  A negative length closes the current line after the bytes;
 * a null line stands for no bytes, so (null, -1) only closes it. */
VORL_API void he_push_header(he_state **push_state_, he_line_buffer **header, const char *line,
                             int length);
/* Sets l8bit of every line of types 0 to 504 from its text and overflow
 * chain; true when any line holds such a byte. */
VORL_API boolean he_check_header_for_8bit(he_line_buffer **header);

VORL_END_DECLS

#endif
