// context_internal.h - what the modules of the enqueue engine share about
// the submission context: its output blocks, the wiping of its recipient
// lists and the closing of the name table.
#ifndef VORL_SRC_ENQUEUE_CONTEXT_INTERNAL_H
#define VORL_SRC_ENQUEUE_CONTEXT_INTERNAL_H

#include <cstdarg>

#include <cstdint>
#include <string>

#include "util/crash_points.h"
#include "vorl/enqueue/context.h"

namespace vorl::enqueue {

// The block size when no configuration is loaded (BUFFER_SIZE's default).
constexpr int32_t MM_DEFAULT_BUFFER_SIZE = 8192;

// The block size of the configuration (BUFFER_SIZE), or the default.
int32_t buffer_size();

// A new, empty output block with room for size bytes; null when no memory.
mm_buffer *new_buffer(int32_t size);

// Empties every channel's recipient tree, the reprocessing list, the
// notification entries, the interned-string pools, the filter chains and
// the header additions (done by mmc_wkill and at the start of every
// message).
void wipe_addresses(mm_context *context);

// Disposes the address-line lists (with the presence sets of recipient
// intake), both reason lists, both temporaries'
// chunk lists, each header that is in place (marked not in place after)
// and the header-parser state (done by mmc_wkill and at the start of every
// message).
void dispose_message_text(mm_context *context);

// Switches on the debugging the options ask for when the running
// program's channel (name: its 32-character field) wants debugging; true
// when it did.
bool switch_channel_debugging(const struct mm_channel *channel, const char name[32]);

// Closes the name table of the configuration when one is named.
void close_name_table();

// Writes a debug line when the context's debug level is above `above`
// (the module's level for a null context).
void mm_debug(const mm_context *context, int32_t above, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The same with the arguments as a va_list.
void mm_vdebug(const mm_context *context, int32_t above, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// mmc_name_message, with the directory synchronised under FSYNC only
// when sync is set: a caller that names several files synchronises each
// directory once afterwards (sync_directory) before it announces any.
bool name_message(mm_context *context, const struct mm_channel *channel, boolean held, int32_t subdirectory,
                  int32_t *errno1, bool sync);
// Synchronises the directory that holds path; false with *err set.
bool sync_directory(const std::string &path, int *err);

// Test builds: ends the process with SIGKILL when point is the crash point
// the test armed (set_crash_point), at its count-th passage; otherwise and
// in other builds nothing.
using vorl::crash_point;
using vorl::set_crash_point;

// The missing-recipient policy in force: the source channel's, else the
// global one.
int32_t missing_recipient_policy(const mm_context *context);
// Carries out a missing-recipient policy on a header that has no To, Cc
// or Bcc: the collected To and Cc lists added (hand_over: the header takes
// the nodes behind each list's first one and the context keeps the first
// alone; otherwise they are copied), blind copies forced, an empty group
// (empty_group) or an empty Bcc added, or the message refused (the reply
// set and mm_fixup_result cleared).
void apply_missing_recipient_policy(mm_context *context, struct he_line_buffer **header, int32_t policy,
                                    const char *empty_group, bool hand_over);

}  // namespace vorl::enqueue

#endif
