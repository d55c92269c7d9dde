/*
 * header.h - header handles: a message header held whole, line by line
 * under the interface's header-type codes.
 *
 * A handle (api_header_handle) points at an array of 505 list heads, one
 * per interface header-type code 0 to 504; a null handle is an empty
 * header.  Each list holds the lines of one type in the order added or
 * read.  A line's text is the type's label with its colon, one blank and
 * the value ("Subject: hello"); under the three catch-all codes (183 every
 * other label, 223 other labels beginning "X-", 343 other labels
 * beginning "Content-") a line holds the whole line, label included.
 * Texts have no length limit.  The array, the records and the texts are
 * the interface's, allocated on the heap; the caller reads them and
 * releases them with VORL_dispose_header only.
 *
 * The codes are stable and differ from the header model's own numbering;
 * they are listed, with the name of each type, in header_handle_types.cc.
 *
 * VORL_add_header_line (&handle, code, value): adds one line at the end of
 *   the code's list, creating the array when the handle is null.  The
 *   value's CR, LF and NUL bytes are stored as blanks, so that a value
 *   cannot become more than one header line.  VORL__HEANOTKNW (nothing
 *   changed) for a code outside 0 to 504; VORL__INVSTRDES (underscore form)
 *   for a descriptor without a pointer; VORL__INSVIRMEM when memory runs
 *   out; else VORL__OK.  The camel form takes a pointer and a length (0 or
 *   less: an empty value).
 * VORL_delete_header_line (handle, code, unused): removes every line of
 *   the code.  VORL__HEANOTKNW for a code outside 0 to 504, else VORL__OK
 *   (a null handle or an empty list: nothing done).
 * VORL_read_header (&dequeue handle, &handle): reads the header of the
 *   message open on the dequeue handle from its read position (which is
 *   then at the body) into a new handle stored in *handle (a handle held
 *   there before is not released: dispose of it first).  Lines are filed
 *   type by type in the header model's order, each with its continuation
 *   text joined.  VORL__BADCONTEXT without a dequeue handle or without an
 *   open queue context; otherwise the reader's code, and on a failure
 *   *handle is null.
 * VORL_write_header (&submission, handle): writes the handle's lines as
 *   the header of the submission (after VORL_start_message_header), folded
 *   at 80 characters with continuation lines indented by 20, in the header
 *   model's output order.  A null handle writes nothing.  VORL__BADCONTEXT
 *   without a submission; else the writer's code (lines already handed
 *   over stay there).
 * VORL_output_header (handle, routine): passes the same output lines to
 *   routine, without their line ends, one call per line; the routine
 *   returns an int whose low bit set means go on.  VORL__OK, or VORL__NO
 *   when the routine asked to stop.
 * VORL_dispose_header (&handle): releases the whole handle and nulls it.
 *
 * The camel-case names are the same calls.  A handle is used by one thread
 * at a time.
 */
#ifndef VORL_API_HEADER_H
#define VORL_API_HEADER_H

#include <stdint.h>

#include "vorl/api/dequeue.h"
#include "vorl/api/descriptor.h"
#include "vorl/base.h"

struct mm_context;

/* The number of interface header-type codes. */
#define VORL_HEADER_TYPES 505

/* One header line of a handle. */
typedef struct api_header_line {
    char *line;                   /* the NUL-terminated text */
    int length;                   /* its length without the NUL */
    struct api_header_line *next; /* the next line of the same type */
} api_header_line;

/* A header handle: null, or VORL_HEADER_TYPES list heads. */
typedef api_header_line **api_header_handle;

/* The caller's output routine of VORL_output_header. */
typedef int (*api_header_output_routine)(const char *text, int length);

VORL_BEGIN_DECLS

VORL_API int32_t VORL_add_header_line(api_header_handle *handle, int32_t header_line_type,
                                      const api_descriptor *header_line);
VORL_API int32_t VORLaddHeaderLine(api_header_handle *handle, int header_line_type, const char *header_line,
                                   int header_line_length);
VORL_API int32_t VORL_delete_header_line(api_header_handle handle, int32_t header_line_type, void *unused);
VORL_API int32_t VORLdeleteHeaderLine(api_header_handle handle, int header_line_type, void *unused);
VORL_API int32_t VORL_read_header(api_qu_context **context, api_header_handle *handle);
VORL_API int32_t VORLreadHeader(api_qu_context **context, api_header_handle *handle);
VORL_API int32_t VORL_write_header(struct mm_context **nq_context, api_header_handle handle);
VORL_API int32_t VORLwriteHeader(struct mm_context **nq_context, api_header_handle handle);
VORL_API int32_t VORL_output_header(api_header_handle handle, api_header_output_routine routine);
VORL_API int32_t VORLoutputHeader(api_header_handle handle, api_header_output_routine routine);
VORL_API int32_t VORL_dispose_header(api_header_handle *handle);
VORL_API int32_t VORLdisposeHeader(api_header_handle *handle);

VORL_END_DECLS

#endif
