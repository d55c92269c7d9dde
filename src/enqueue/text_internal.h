// text_internal.h - what the end of a submission and the modules of text
// intake share beyond vorl/enqueue/text.h: finishing the text, the sticky
// intake failure, and the body store under the line classifier.
#ifndef VORL_SRC_ENQUEUE_TEXT_INTERNAL_H
#define VORL_SRC_ENQUEUE_TEXT_INTERNAL_H

#include <cstdint>

#include "vorl/enqueue/context.h"
#include "vorl/util/reply.h"

namespace vorl::enqueue {

// The intake states of a temporary (mm_in_place).
constexpr int32_t MM_TEXT_HEADER_NONE = 0;     // nothing received yet
constexpr int32_t MM_TEXT_HEADER = 1;          // in the header
constexpr int32_t MM_TEXT_HEADER_PIECE = 2;    // in the header, the last piece had no line break
constexpr int32_t MM_TEXT_BODY_MEMORY = 3;     // body lines go to the chunk list
constexpr int32_t MM_TEXT_BODY_SCRATCH = 4;    // body lines go to the scratch file

// The states of a temporary's scratch file (mm_tmpfile_open).
constexpr int32_t MM_SCRATCH_NONE = 0;      // no file
constexpr int32_t MM_SCRATCH_EARLIER = 1;   // open, holds lines of an earlier message
constexpr int32_t MM_SCRATCH_CURRENT = 2;   // open, holds lines of this message

// True when the text of the current message is incomplete: a write to the
// scratch file failed, the chunk store refused a record (or no memory was
// had for a reason pair), or the scratch file could not be opened.  The flag survives every later reset of
// mm_output_error and is cleared only by the start of the next message;
// the end of a submission answers 169 before writing anything when it is
// set.  Final only after finish_text, which pushes out what the scratch
// file still holds in memory.
bool mm_intake_failure(const mm_context *context);

// What the end of a submission does to the text before it reads it back:
// completes a pending partial line (a line feed through mmc_wtxt), ends a
// header that is still open (the fix-ups, the body state, the body flags
// cleared), and writes out the scratch file's pending block, so that any
// write failure has set the intake failure by the time it returns.  The
// result of completing the line, or 9.
rp_replyval finish_text(mm_context *context);

// Ends the header of the temporary being written: the fix-ups on the
// header of the temporary being read (not during the conversion pass,
// whose header comes converted), the body state, mm_8bit and mm_esc
// cleared, and the header parser's state released (it points into the
// header just ended).
void end_header(mm_context *context);

// Stores one body line or piece (a final line feed is dropped) of the
// temporary being written in its chunk list or scratch file, with the
// counts, the spill and the body limits; the classifier's result.
rp_replyval store_body_line(mm_context *context, const char *bytes, int32_t length, da_flags flags);

// Writes out what the scratch file of the temporary still holds in memory.
void flush_scratch(mm_context *context, int32_t which);

// Takes the unnamed scratch file of an ending context: emptied and kept
// for the next context of the process that spills (one file; a second is
// closed).
void give_back_scratch(int fd);

// The size a header or body limit is compared with: blocks when
// BLOCK_SIZE is above 1, else bytes.
int32_t size_for_limits(const mm_size_record &size);

// The context's address as the debug lines show it.
inline unsigned long context_address(const mm_context *context) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(context));
}

// Carries bytes into blocks by BLOCK_SIZE; true when any were carried.
bool carry_blocks(mm_size_record *size);

// The configuration's BLOCK_SIZE, MAX_INTERNAL_BLOCKS and HEADER_LIMIT
// (their defaults when no configuration is loaded).
int32_t text_block_size();
int32_t text_max_internal_blocks();
int32_t text_header_limit();

}  // namespace vorl::enqueue

#endif
