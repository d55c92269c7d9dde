/*
 * mode_format.h - the paragraph formatter's entry points inside the
 * content-mode engine (the paragraph conversion, RECORD to TEXT).
 *
 * The engine owns the records: it allocates one mode_group and one
 * mode_text_info (format_create does both), sets the group's right margin
 * when its caller asks for another width, and feeds every byte of input
 * stream 0 through format_block.  Output goes into the engine's output
 * buffer; a block is handed to the writer (stream 0, never last) before a
 * character is added to a buffer already holding 8192 bytes, and after
 * every line feed, so each output line (ending in CR LF) is one block.
 * A failure of the writer (128 or more) ends format_block with that value; the
 * pending line is left as it was at that point.
 */
#ifndef VORL_SRC_MIME_MODE_FORMAT_H
#define VORL_SRC_MIME_MODE_FORMAT_H

#include "vorl/mime/mode_text.h"

namespace vorl::mime {

// Receives one finished output block; 128 and above is failure.
typedef rp_replyval (*format_writer)(void *context, const bigvstring *block);

// Set-up values of the group (linked to nothing) and of the line state.
void format_setup(mode_group *group, mode_text_info *info);

// Allocates one group and the line state with set-up values and stores
// them in *group_first, *group_last and *text_info; 220 when no memory can
// be had (nothing is stored then), else 9.  Whatever the pointers held
// before is released first (format_release).
rp_replyval format_create(mode_group **group_first, mode_group **group_last, mode_text_info **text_info);

// Places len bytes of data (len 0 allowed); with last set, a pending line
// that is not empty is then written whole.  out is the engine's output
// buffer; blocks go to writer(context, out).  Does nothing and returns 9
// when group or info is null.  Result 9 or the writer's failure.
rp_replyval format_block(mode_group *group, mode_text_info *info, bigvstring *out, const char *data,
                         int32_t len, bool last, format_writer writer, void *context);

// Frees every group from *group_first on and the line state, and sets the
// three pointers to null; null pointers are passed over.
void format_release(mode_group **group_first, mode_group **group_last, mode_text_info **text_info);

// The pieces, for tests: the cost of leaving d columns unused on a line of
// width rmmlm (rmmlm > 0).
int32_t format_penalty(int32_t d, int32_t rmmlm);

}  // namespace vorl::mime

#endif
