// afile_internal.h - what the modules of the locking file layer share.
//
// The handle supply (chunks of 16 handles and 16 lock-table records, two
// free lists, afile_mutex), the process-wide settings (debug bits, private
// mode, the writev vector limit), the trace lines, the stop on programming
// errors, the system open of a handle and the lock table operation.
//
// Lock order: reopen_mutex, then at most two bucket mutexes (the old
// file's before the new file's), then afile_mutex.  afile_mutex is never
// held while a bucket mutex is requested.
#ifndef VORL_SRC_AFILE_AFILE_INTERNAL_H
#define VORL_SRC_AFILE_AFILE_INTERNAL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>

#include "vorl/os/afile.h"

namespace vorl::afile {

// Debug bits of a handle (low bits of intern_flags) and the lock kind held
// before an update (bits 0x80/0x100, the values of AF_EXLOCK/AF_SHLOCK).
constexpr int kDebugFail = 1;
constexpr int kDebugOpen = 2;
constexpr int kDebugMap = 4;
constexpr int kDebugMask = 7;
constexpr int kLockBits = AF_EXLOCK | AF_SHLOCK;
constexpr int kRememberedMask = AF_EXLOCK | AF_SHLOCK;

// Flags that act on the first open of a handle only.
constexpr int kFirstOpenOnly = AF_CREATE | AF_EXCL_CREATE | AF_TRUNCATE | AF_MKPATH;

constexpr int kOrphansInPlace = 8;
constexpr int kOrphanStep = 16;
constexpr int kChunkSize = 16;

// One file (device and inode) that the process has open through the table.
struct idlist {
    idlist *next;         // bucket chain, or free list
    uint64_t inode;
    uint64_t device;
    int locking;          // 1 while a thread blocks in fcntl for this file
    int exlock;           // exclusive holders in the process: 0 or 1
    int shlock;           // handles sharing the shared lock
    AFILE *list;          // handles open on the file
    int orphan_count;
    int orphan[kOrphansInPlace];
    int *more_orphan;     // orphans beyond 8, room grown by 16
};

// ---- process-wide state (handle_pool.cc) ----

std::mutex &afile_mutex();
int debug_setting();
bool private_mode();
// The writev vector limit; halve_writev_limit halves it under afile_mutex
// only when it still holds seen, and returns the limit now in force.
int writev_limit();
int halve_writev_limit(int seen);

// Handles and records from the chunks; null when no memory is left.
AFILE *take_handle();
void release_handle(AFILE *af);
idlist *take_record();
void release_record(idlist *rec);

// ---- traces and stops (handle_pool.cc) ----

// "FILE(LINE): OP NAME failed, TEXT" when bit 1 is set in bits; errno is
// kept.
void trace_failure(int bits, const char *file, int line, const char *op, const char *name);
#define AF_TRACE_FAIL(bits, op, name) ::vorl::afile::trace_failure((bits), __FILE__, __LINE__, (op), (name))
// "WHAT 'NAME'" when bit 2 is set.
void trace_open(int bits, const char *what, const char *name);
// "reopen: NAME" when bit 2 is set.
void trace_reopen(int bits, const char *name);
// "WHAT ADDR LEN 'NAME'" when bit 4 is set.
void trace_map(int bits, const char *what, const void *addr, unsigned long len, const char *name);

// Writes "afile: programming error: WHAT 'NAME'" to standard error and
// aborts the process.
[[noreturn]] void programming_error(const char *what, const char *name);

inline int debug_of(const AFILE *af) { return af->intern_flags & kDebugMask; }

// ---- opening (afile_open.cc) ----

// Opens a descriptor for name with the handle flags (creation mode 0600 plus
// the permission bits); AF_MKPATH creates missing parents.  The update copy
// and every exclusive creation are made with O_EXCL and O_NOFOLLOW, after a
// stale update copy has been removed.  -1 with errno on failure.
int open_descriptor(const char *name, int flags, int bits);

// Opens af->fname into af->fd (EINVAL when af is open) and drops the
// first-open flags from af->flags.
int open_system(AFILE *af);

// Closes a descriptor, retrying nothing (a close is never retried), with
// the open trace what and a failure trace.
int close_traced(int fd, int bits, const char *what, const char *name);

// Whole-file record lock on a descriptor (type F_WRLCK, F_RDLCK or
// F_UNLCK; cmd F_SETLK or F_SETLKW); interrupts retried.
int set_record_lock(int fd, int type, int cmd);

// Flushes the directory that holds name (up to its last slash, "." without
// one), so that a rename into it survives a crash of the machine; a
// directory whose file system cannot flush one counts as flushed.  0, or
// -1 with errno (the failure traced under bits).
int sync_directory(const char *name, int bits);

// Removes what stands at the update-copy path unless a live update holds it
// (EEXIST then): an update copy that no handle of this process has open and
// no other process has locked is left over from a crashed writer.
int remove_stale_update_copy(const char *path, int bits);

// ---- the lock table (lock_table.cc) ----

enum TableOp { kOpen = 0, kExclusive = 1, kShared = 2, kUnlock = 3, kClose = 4, kReopen = 5, kDuplicate = 6 };

// Runs one table operation on af; nowait makes lock requests fail instead
// of waiting (the handle's AF_NOWAIT counts too).
int hash_lock_update(AFILE *af, int op, bool nowait);

// True when a handle of this process has the file open through the table.
bool table_knows(dev_t device, ino_t inode);

// What the table holds for one file, for tests and diagnostics.
struct RecordView {
    bool found = false;
    int exlock = 0, shlock = 0, locking = 0;
    int handles = 0;
    int orphan_count = 0;
};
RecordView table_record(dev_t device, ino_t inode);

}  // namespace vorl::afile

#endif
