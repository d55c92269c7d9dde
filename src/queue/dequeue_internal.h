// dequeue_internal.h - what the dequeue modules share beyond
// vorl/queue/dequeue.h: the state of the open message file, closing and
// deleting it, the bad-file handling, reading the recipients still unread,
// the pending log entries, trace lines and the crash points of test builds.
//
// A context has a message file open while qu_entry_info.filename is not
// empty.  close_message_file releases the stream or the mapping (and with
// it the exclusive lock) and leaves the context unable to read: the kind
// becomes QU_FILE_UNOPENED and the mapping pointers null, so no reader can
// touch a released mapping; the file name stays until forget_message_file,
// so that a caller can still name the file to the queue cache.
//
// Every caller that reads the remaining recipients (read_remaining_recipients)
// must check file_open afterwards: an end of file inside the recipient list
// deletes the file and leaves the context without one.
#ifndef VORL_QUEUE_DEQUEUE_INTERNAL_H
#define VORL_QUEUE_DEQUEUE_INTERNAL_H

#include <cstdint>

#include "util/crash_points.h"
#include "vorl/queue/dequeue.h"

namespace vorl::queue {

// The legacy boundary string: five 0x01 bytes.
inline constexpr char kLegacyBoundary[QU_LEGACY_BOUNDARY_LENGTH] = {1, 1, 1, 1, 1};

// The configuration values the module reads (off, block size 1, without a
// configuration).
struct Settings {
    bool dequeue_debug = false;
    bool os_debug = false;
    bool dequeue_map = false;
    int32_t block_size = 1;
    int32_t sndopr_priority = 0;
    int32_t cache_magic = 0;
};
Settings settings();

// A trace line on the debug output (stamped, LF added) when qu_debug is set.
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

// True while the context has a message file open.
bool file_open(const qu_context *context);

// Closes the stream or unmaps the mapping, deleting the file when
// delete_file is set; the file name stays.  Nothing happens without a
// stream or mapping.
void close_message_file(qu_context *context, bool delete_file);

// Empties qu_entry_info.filename: the context has no file open.
void forget_message_file(qu_context *context);

// The end of an empty or bogus file: qu_eof_flag set, the operator message
// (deleting, or retaining when retaining is not null and qu_debug is set)
// followed by the file name, the file closed and deleted (or only closed),
// its queue cache entry deleted, the file name emptied and the detailed
// reply 201 with reply_text.  Returns 201.
rp_replyval discard_message_file(qu_context *context, const char *deleting, const char *retaining,
                                 const char *reply_text);

// Reads the recipients not read yet (each through quc_radr, so each queues
// its pending log entry) while the boundary is unknown: 139 when the
// boundary is known (or was already), 201 when the file proved empty and
// was deleted (file_open is then false), or quc_radr's other failure.
rp_replyval read_remaining_recipients(qu_context *context);

// One envelope or recipient line, read whole in both kinds of file (at
// most 8192 characters kept, one CR at its end dropped); false at the end
// of file.
bool read_whole_line(qu_context *context, bigvstring *line);

// Frees the pending log entries and their strings without writing them.
void free_pending_entries(qu_context *context);

// The text size counters grow by one line or piece of the given length
// (a line, flags 0, also by its CR LF and one line).
void count_text_line(qu_context *context, int32_t length, da_flags flags);

// Test builds: ends the process with SIGKILL when point is the armed crash
// point at its count-th passage; otherwise, and in other builds, nothing.
using vorl::crash_point;
using vorl::set_crash_point;

}  // namespace vorl::queue

#endif
