// handle_pool.cc - the handle supply and the process-wide settings of the
// locking file layer.
//
// Handles and lock-table records come from chunks of 16 each, allocated on
// demand and never freed; free ones sit on two free lists.  Chunks, free
// lists, the debug setting and the writev vector limit are guarded by
// afile_mutex.  afnothread makes every later handle private; afsetdebug
// sets the debug bits that each new handle copies.
//
// Interface: afnothread, afsetdebug (exported); take_handle,
// release_handle, take_record, release_record, the traces and
// programming_error (afile_internal.h).
// Diagnostics: trace lines on the debug output stream under the debug bits;
// programming errors write one line to standard error and abort.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "afile/afile_internal.h"
#include "vorl/util/debug.h"

namespace vorl::afile {

namespace {

struct idchunk {
    AFILE handles[kChunkSize];
    idlist records[kChunkSize];
};

AFILE *free_handles = nullptr;
idlist *free_records = nullptr;
std::atomic<int> debug_bits{0};
std::atomic<bool> no_threads{false};
std::atomic<int> iov_limit{8192};

// Adds a zeroed chunk to both free lists; false when memory is exhausted.
// Called with afile_mutex held.
bool add_chunk() {
    auto *chunk = static_cast<idchunk *>(calloc(1, sizeof(idchunk)));
    if (chunk == nullptr) return false;
    for (int i = 0; i < kChunkSize; ++i) {
        chunk->handles[i].fd = -1;
        chunk->handles[i].next = free_handles;
        free_handles = &chunk->handles[i];
        chunk->records[i].next = free_records;
        free_records = &chunk->records[i];
    }
    return true;
}

}  // namespace

std::mutex &afile_mutex() {
    static std::mutex mutex;
    return mutex;
}

int debug_setting() { return debug_bits.load(std::memory_order_relaxed); }
bool private_mode() { return no_threads.load(std::memory_order_relaxed); }
int writev_limit() { return iov_limit.load(std::memory_order_relaxed); }

int halve_writev_limit(int seen) {
    std::lock_guard<std::mutex> guard(afile_mutex());
    int now = iov_limit.load(std::memory_order_relaxed);
    if (now == seen) {
        if (now / 2 <= 0) programming_error("writev vector limit reached 0", "");
        iov_limit.store(now / 2, std::memory_order_relaxed);
        return now / 2;
    }
    return now;
}

AFILE *take_handle() {
    std::lock_guard<std::mutex> guard(afile_mutex());
    if (free_handles == nullptr && !add_chunk()) return nullptr;
    AFILE *af = free_handles;
    free_handles = af->next;
    af->next = nullptr;
    return af;
}

void release_handle(AFILE *af) {
    std::lock_guard<std::mutex> guard(afile_mutex());
    af->fd = -1;
    af->flags = 0;
    af->next = free_handles;
    free_handles = af;
}

idlist *take_record() {
    std::lock_guard<std::mutex> guard(afile_mutex());
    if (free_records == nullptr && !add_chunk()) return nullptr;
    idlist *rec = free_records;
    free_records = rec->next;
    memset(rec, 0, sizeof *rec);
    return rec;
}

void release_record(idlist *rec) {
    std::lock_guard<std::mutex> guard(afile_mutex());
    free(rec->more_orphan);
    memset(rec, 0, sizeof *rec);
    rec->next = free_records;
    free_records = rec;
}

void trace_failure(int bits, const char *file, int line, const char *op, const char *name) {
    if ((bits & kDebugFail) == 0) return;
    int saved = errno;
    const char *base = strrchr(file, '/');
    debug_write_line("%s(%d): %s %s failed, %s\n", base ? base + 1 : file, line, op,
                     name ? name : "", strerror(saved));
    errno = saved;
}

void trace_open(int bits, const char *what, const char *name) {
    if ((bits & kDebugOpen) == 0) return;
    int saved = errno;
    debug_write_line("%s '%s'\n", what, name ? name : "");
    errno = saved;
}

void trace_reopen(int bits, const char *name) {
    if ((bits & kDebugOpen) == 0) return;
    int saved = errno;
    debug_write_line("reopen: %s\n", name ? name : "");
    errno = saved;
}

void trace_map(int bits, const char *what, const void *addr, unsigned long len, const char *name) {
    if ((bits & kDebugMap) == 0) return;
    int saved = errno;
    debug_write_line("%s %08lx %08lx '%s'\n", what, reinterpret_cast<unsigned long>(addr), len,
                     name ? name : "");
    errno = saved;
}

void programming_error(const char *what, const char *name) {
    char line[1200];
    int n = snprintf(line, sizeof line, "afile: programming error: %s '%s'\n", what, name ? name : "");
    if (n > 0) {
        ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
        (void)ignored;
    }
    abort();
}

}  // namespace vorl::afile

extern "C" {

VORL_API void afnothread(void) { vorl::afile::no_threads.store(true); }

VORL_API int afsetdebug(int bits) {
    std::lock_guard<std::mutex> guard(vorl::afile::afile_mutex());
    return vorl::afile::debug_bits.exchange(bits);
}

}  // extern "C"
