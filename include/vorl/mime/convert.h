/*
 * convert.h - rewriting a message part by part: every container written
 * out again as a MIME container with a fresh boundary, every leaf handed
 * to a caller's callback; and a line reader that applies an edit list of
 * inserted and deleted lines to another line reader.
 *
 * da_convert walks the message read through read_line and writes it
 * through write_line.  Lines go to the writer with their trailing line
 * feed; an empty line is a single line feed.  For each container it
 * writes the enclosing boundary (through the enclosing marker routine),
 * the container's header with a new "Content-type:" line (a boundary
 * "Boundary_(ID_...)" for the multipart kinds), an empty line, the text
 * before each inner part, every inner part, and for a multipart an empty
 * line and the closing boundary line.  In a digest an empty line follows
 * the boundary line in front of a leaf whose header does not name its
 * type (a message by the digest's default, its header the enclosed
 * message's).  Text the walk finds after the last part follows the
 * closing boundary line.  Each leaf goes to process_part,
 * which writes the boundary in front of the part by calling outer_marker,
 * then the part (reading its body with da_rtxt), and clears *no_changes
 * when it changed the part.  A callback that answers 136 asks the driver
 * to copy the part's header, an empty line and the body unchanged after
 * what the callback wrote.
 *
 * message_number: element 0 the leaves handed to the callback so far,
 * element 1 the depth of the current leaf, elements 2 to depth + 1 the
 * part numbers along the path (element 2 is 1, the message itself),
 * zeros after them.  The depth stops at 50.
 *
 * Results: 9 when some callback changed a part, 138 when none did; a
 * failure of the walk's set-up or of entering the message as it came,
 * reason untouched; a callback's failure with the reason it set; any
 * other failure with one of the texts "Error writing outer marker",
 * "Error writing header to digest routines", "Error writing header to
 * output routines", "Error writing line to output routines", "Unexpected
 * error when moving up a level", "Unexpected error when moving down a
 * level", "Error copying message body to output" in reason.
 *
 * da_weave_convert reads through get_line and applies the edit list of a
 * da_weave_context: cells (vstringl) in ascending order of index, the
 * 0-based number of an input line; a cell with text inserts that text
 * before the numbered line, a cell whose val.length is negative deletes
 * the line.  Cells are used once; with line_wipe each goes back to the
 * string free list as it is used, else the caller keeps the cells (the
 * list head moves past them).
 */
#ifndef VORL_MIME_CONVERT_H
#define VORL_MIME_CONVERT_H

#include "vorl/header/model.h"
#include "vorl/header/reader.h"
#include "vorl/mime/walk.h"
#include "vorl/util/types.h"

/* The path of the current leaf (see above). */
#define DA_MESSAGE_NUMBER_SIZE 52
#define DA_CONVERT_MAX_DEPTH 50
typedef int32_t da_message_number[DA_MESSAGE_NUMBER_SIZE];

/* The boundary state of one container: whether it has a boundary, whether
 * an extra empty line follows each boundary line (digests), the boundary
 * text without its leading "--". */
typedef struct da_do_marker_context {
    boolean marker;
    boolean preblank;
    vstring boundary_marker_raw;
} da_do_marker_context;

/* Writes what stands in front of a part of the container mcontext1. */
typedef rp_replyval (*da_do_marker_routine)(void *mcontext1, void *wcontext1, da_write_line_routine write_line);

/* The per-leaf callback, arguments in this order: the walk, the leaf's
 * header, the header of the nearest enclosing message, the message's own
 * header, the subject and A1 values handed down, the caller's reader and
 * writer, the enclosing container's marker context and routine, whether
 * the part needs a whole message header (the message itself, or a part
 * directly inside a container without a boundary), message_number, the
 * reason text, the "no changes" flag and the debug switch. */
typedef rp_replyval (*da_process_part_routine)(
    da_context *context, he_line_buffer **part_header, he_line_buffer **message_header,
    he_line_buffer **top_header, bigvstring *csubject, bigvstring *ca1_format, bigvstring *ca1_function,
    bigvstring *ca1_type, void *rcontext1, he_read_line_routine read_line, void *wcontext1,
    da_write_line_routine write_line, void *mcontext1, da_do_marker_routine outer_marker,
    boolean outer_header_needed, int32_t *message_number, vstring *reason, boolean *no_changes,
    boolean debug);

/* The state of one edit reader. */
typedef struct da_weave_context {
    int32_t line_count;  /* input lines read so far */
    vstringl *line_list; /* the edit cells not used yet */
    boolean line_wipe;   /* give each cell back once used */
} da_weave_context;

VORL_BEGIN_DECLS

/* Rewrites the message (see above).  Nonzero limits bound the walk by
 * their absolute values. */
VORL_API rp_replyval da_convert(int32_t max_mime_levels, int32_t max_mime_parts, void *rcontext1_,
                                he_read_line_routine read_line_, void *wcontext1_,
                                da_write_line_routine write_line_, da_process_part_routine process_part_,
                                vstring *reason_, boolean debug_);

/* The marker routine of the message itself: writes nothing.  9. */
VORL_API rp_replyval da_null_do_marker(void *mcontext1, void *wcontext1, da_write_line_routine write_line);
/* With a boundary: an empty line, "--" and the boundary, and with
 * preblank one more empty line.  9 or the writer's failure. */
VORL_API rp_replyval da_boundary_do_marker(void *mcontext1, void *wcontext1, da_write_line_routine write_line);

/* Starts an edit reader over edit_list. */
VORL_API void da_weave_init(da_weave_context *context, vstringl *edit_list, boolean wipe_list);
/* The next line after the edits: 9 with a line (*flags from the
 * underlying reader, 0 for an inserted line), or get_line's failure. */
VORL_API rp_replyval da_weave_convert(da_weave_context *context, bigvstring *line, da_flags *flags,
                                      void *wcontext1, he_read_line_routine get_line);

VORL_END_DECLS

#endif
