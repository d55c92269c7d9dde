/*
 * debug.h - long texts, debug dumps, debug lines and build identification.
 *
 * Long texts: a bigvstring (up to 8,192 characters) followed by an
 * overflow chain of bigvstringl nodes taken from the free list, each
 * holding up to 8,192 more.  append_vstring and append_bigvstring add a
 * piece with a list separator (", " with comma, else one blank unless the
 * text already ends with a blank or a tab); the piece fills the room left
 * in the last piece and the rest goes into a new node at the end of the
 * chain.  A node the heap cannot give ends the text there.
 *
 * Dumps: one line per 16 bytes of a text handed to the caller's line
 * writer, which returns a reply value; the first failure reply (128 or
 * more) stops the dump and is returned, else RP_OK.
 *   count < 0   no header, indentation -count - 1 blanks
 *   count >= 0  indentation count / 65536 blanks; a header line
 *               "Block number B (0000000b), L (000l) bytes" and an empty
 *               line, B = count % 65536, L the length
 * Each line: the indentation, the numeric part chosen by flags % 4, a
 * blank, the 16 bytes as characters (32..126 as themselves, others ".",
 * past the end blanks), two blanks, and the offset as 4 hexadecimal digits.
 * The numeric part takes the line as four groups of four bytes from its
 * end towards its start, each read right to left:
 *   0  per group the four bytes in hexadecimal (past the end "  "), a blank
 *   1  per group the little-endian word in octal, 11 digits (a word that
 *      runs past the end: one blank), then a blank
 *   2  per group the word in decimal right-aligned in 11 (or one blank)
 *   3  nothing
 * A negative length dumps nothing but the header.
 *
 * Debug lines: debug_write_line writes the time stamp and a line formatted
 * by the system's printf (the caller ends fmt with a line feed) to the
 * debug output stream and flushes it; it takes no lock - callers that keep
 * several lines together hold lock_debug_mutex around them.
 */
#ifndef VORL_UTIL_DEBUG_H
#define VORL_UTIL_DEBUG_H

#include "vorl/base.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* ---- long texts ---- */

VORL_API void append_vstring(const vstring *line_buffer, bigvstring *ltext, bigvstringl **lover,
                             boolean comma);
VORL_API void append_bigvstring(const bigvstring *line_buffer, bigvstring *ltext,
                                bigvstringl **lover, boolean comma);

/* Makes *dst a new chain holding a copy of every node of src in order
 * (index copied, text folded to lower case with lower) and returns the
 * number of characters copied; a null src gives a null *dst and 0.  The
 * chain *dst held before is not freed. */
VORL_API int32_t copy_over(bigvstringl **dst, const bigvstringl *src, boolean lower);

/* ---- dumps ---- */

typedef rp_replyval (*dump_line_routine)(void *context, const bigvstring *line);

VORL_API rp_replyval bigdump_string(const bigvstring *st, int32_t count, int32_t flags,
                                    void *context1, dump_line_routine output_line);
VORL_API rp_replyval hugedump_string(const hugevstring *st, int32_t count, int32_t flags,
                                     void *context1, dump_line_routine output_line);
VORL_API rp_replyval segdump_string(const char *st_ptr, int32_t st_length, int32_t count,
                                    int32_t flags, void *context1, dump_line_routine output_line);

/* ---- debug lines ---- */

VORL_API void debug_write_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The text of bst and a line feed, after the time stamp when dodate; the
 * stream is not flushed. */
VORL_API void debug_write_bigvstring(const bigvstring *bst, boolean dodate);

/* ---- build identification ---- */

/* image_ident: the library's release identifier; image_date: the build
 * time and date as "hh:mm:ss, Mmm dd yyyy".  Each is cut at 39 characters
 * and NUL-terminated in its body. */
VORL_API void image_info(shortvstring *image_ident, shortvstring *image_date);

/* Time stamp and "VORL shared library version IDENT linked DATE" on the
 * debug output stream. */
VORL_API void debug_output_image_info(void);

VORL_END_DECLS

#endif
