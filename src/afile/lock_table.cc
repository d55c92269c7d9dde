// lock_table.cc - the per-process lock table of the locking file layer.
//
// Record locks belong to the process, not to the descriptor: closing any
// descriptor of a file drops every lock the process holds on it, and two
// descriptors of one process never conflict.  The table makes whole-file
// locks work between threads as well: one idlist record per file (device
// and inode) counts the exclusive holder and the shared holders of the
// process, threads wait on the bucket's condition variable, and the
// descriptors of handles closed while a lock is held (or being obtained)
// stay open as orphans until the last lock goes.
//
// 127 buckets, each a mutex, a condition variable and a chain of records; a
// file's bucket is (low 32 bits of the device + inode) modulo 127.  A
// blocking fcntl is never made with the bucket mutex held: the thread marks
// the record `locking`, drops the mutex, blocks in the system, retakes the
// mutex, records the result, clears `locking` and broadcasts.  While a
// blocking request is in progress no handle joins the shared lock, so an
// upgrade in place never turns a joiner's shared lock into an exclusive one.
//
// Interface: hash_lock_update (operations open, exclusive, shared, unlock,
// close, reopen, duplicate), table_knows, table_record.
// Diagnostics: failing system calls traced under debug bit 1, closes under
// bit 2; inconsistent table state is a programming error.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <new>

#include "afile/afile_internal.h"

namespace vorl::afile {

namespace {

constexpr unsigned kBuckets = 127;

struct idbucket {
    std::mutex mutex;
    std::condition_variable cond;
    idlist *chain = nullptr;
};

std::atomic<idbucket *> table{nullptr};

std::mutex &reopen_mutex() {
    static std::mutex mutex;
    return mutex;
}

idbucket *ensure_table(int bits) {
    idbucket *t = table.load(std::memory_order_acquire);
    if (t != nullptr) return t;
    std::lock_guard<std::mutex> guard(afile_mutex());
    t = table.load(std::memory_order_relaxed);
    if (t != nullptr) return t;
    t = new (std::nothrow) idbucket[kBuckets];
    if (t == nullptr) {
        errno = ENOMEM;
        AF_TRACE_FAIL(bits, "hashinit", "");
        return nullptr;
    }
    table.store(t, std::memory_order_release);
    return t;
}

idbucket &bucket_of(idbucket *t, uint64_t device, uint64_t inode) {
    uint64_t sum = static_cast<uint64_t>(static_cast<uint32_t>(device)) + inode;
    return t[sum % kBuckets];
}

// The bucket of one file, locked, with its record and whether the handle is
// on the record's list.
struct Scope {
    idbucket &b;
    std::unique_lock<std::mutex> lock;
    idlist *rec = nullptr;
    bool in_list = false;
    bool pending = false;  // a blocking fcntl is prepared ...
    int pending_type = 0;  // ... for F_WRLCK or F_RDLCK
    bool broadcast = false;

    Scope(idbucket *t, const AFILE *af)
        : b(bucket_of(t, af->st.st_dev, af->st.st_ino)), lock(b.mutex) {
        for (rec = b.chain; rec != nullptr; rec = rec->next)
            if (rec->inode == af->st.st_ino && rec->device == af->st.st_dev) break;
        if (rec == nullptr) return;
        for (AFILE *h = rec->list; h != nullptr; h = h->next)
            if (h == af) in_list = true;
    }
};

void grant_exclusive(idlist *rec, AFILE *af) {
    rec->exlock += 1;
    rec->shlock = 0;
    af->flags = (af->flags | AF_EXLOCK) & ~AF_SHLOCK;
}

void join_shared(idlist *rec, AFILE *af) {
    rec->shlock += 1;
    rec->exlock = 0;
    af->flags = (af->flags | AF_SHLOCK) & ~AF_EXLOCK;
}

void close_orphans(idlist *rec, int bits, const char *name) {
    for (int i = 0; i < rec->orphan_count; ++i) {
        int fd = i < kOrphansInPlace ? rec->orphan[i] : rec->more_orphan[i - kOrphansInPlace];
        close_traced(fd, bits, "hash orphan close", name);
    }
    rec->orphan_count = 0;
}

// Keeps a descriptor open as an orphan; false when no room can be made.
bool add_orphan(idlist *rec, int fd) {
    int n = rec->orphan_count;
    if (n < kOrphansInPlace) {
        rec->orphan[n] = fd;
    } else {
        int extra = n - kOrphansInPlace;
        if (extra % kOrphanStep == 0) {
            void *grown = realloc(rec->more_orphan, sizeof(int) * (extra + kOrphanStep));
            if (grown == nullptr) return false;
            rec->more_orphan = static_cast<int *>(grown);
        }
        rec->more_orphan[extra] = fd;
    }
    rec->orphan_count = n + 1;
    return true;
}

void unlink_handle(idlist *rec, AFILE *af) {
    for (AFILE **p = &rec->list; *p != nullptr; p = &(*p)->next) {
        if (*p == af) {
            *p = af->next;
            af->next = nullptr;
            return;
        }
    }
}

int exclusive(Scope &s, AFILE *af, bool nowait) {
    idlist *rec = s.rec;
    if (!s.in_list || (af->flags & AF_EXLOCK)) return errno = EINVAL, -1;
    int our_lock = (af->flags & AF_SHLOCK) ? 1 : 0;
    if (nowait) {
        if (rec->locking || rec->exlock || rec->shlock != our_lock) return errno = EINVAL, -1;
        if (set_record_lock(af->fd, F_WRLCK, F_SETLK) < 0) {
            AF_TRACE_FAIL(debug_of(af), "fcntl F_SETLK", af->fname);
            return -1;
        }
        grant_exclusive(rec, af);
        return 0;
    }
    s.b.cond.wait(s.lock, [&] { return !rec->locking && !rec->exlock && rec->shlock == our_lock; });
    rec->locking = 1;
    s.pending = true;
    s.pending_type = F_WRLCK;
    return 0;
}

int shared(Scope &s, AFILE *af, bool nowait) {
    idlist *rec = s.rec;
    if (!s.in_list || (af->flags & AF_SHLOCK)) return errno = EINVAL, -1;
    if (rec->shlock > 0 && !rec->locking) return join_shared(rec, af), 0;
    int our_lock = (af->flags & AF_EXLOCK) ? rec->exlock : 0;
    if (nowait) {
        if (rec->locking || rec->exlock != our_lock) return errno = EINVAL, -1;
        if (set_record_lock(af->fd, F_RDLCK, F_SETLK) < 0) {
            AF_TRACE_FAIL(debug_of(af), "fcntl F_SETLK", af->fname);
            return -1;
        }
        return join_shared(rec, af), 0;
    }
    s.b.cond.wait(s.lock, [&] { return !rec->locking && rec->exlock == our_lock; });
    if (rec->shlock > 0) return join_shared(rec, af), 0;
    rec->locking = 1;
    s.pending = true;
    s.pending_type = F_RDLCK;
    return 0;
}

// Releases the process lock held through af.  force: the lock state is
// cleared even when the unlock call fails (the descriptor is closed next).
int release(Scope &s, AFILE *af, bool force) {
    idlist *rec = s.rec;
    s.broadcast = true;
    if ((af->flags & AF_SHLOCK) && rec->shlock > 1) {
        rec->shlock -= 1;
        af->flags &= ~AF_SHLOCK;
        return 0;
    }
    if (rec->locking || rec->shlock > 1) programming_error("unlock during a lock request", af->fname);
    int rc = set_record_lock(af->fd, F_UNLCK, F_SETLKW);
    if (rc < 0) {
        AF_TRACE_FAIL(debug_of(af), "fcntl F_SETLKW", af->fname);
        if (!force) return -1;
    }
    af->flags &= ~kLockBits;
    rec->exlock = 0;
    rec->shlock = 0;
    close_orphans(rec, debug_of(af), af->fname);
    return rc;
}

int unlock(Scope &s, AFILE *af) {
    if (!s.in_list || (af->flags & kLockBits) == 0) return errno = EINVAL, -1;
    return release(s, af, false);
}

void free_record(Scope &s) {
    for (idlist **p = &s.b.chain; *p != nullptr; p = &(*p)->next) {
        if (*p == s.rec) {
            *p = s.rec->next;
            break;
        }
    }
    release_record(s.rec);
    s.rec = nullptr;
}

// Takes af off the table.  Its descriptor is closed unless the process
// still holds (or is obtaining) a lock on the file, which closing would
// drop; then it is kept as an orphan.
int close_side(Scope &s, AFILE *af) {
    int bits = debug_of(af);
    s.broadcast = true;
    if (!s.in_list) {
        close_traced(af->fd, bits, "hash nofind close", af->fname);
        af->fd = -1;
        return errno = EBADF, -1;
    }
    idlist *rec = s.rec;
    int rc = 0;
    if (rec->list == af && af->next == nullptr) {
        rc = close_traced(af->fd, bits, "hash close", af->fname);
        close_orphans(rec, bits, af->fname);
        free_record(s);
    } else {
        if (af->flags & kLockBits) release(s, af, true);
        if (rec->exlock > 0 || rec->shlock > 0 || rec->locking) {
            trace_open(bits, "hash orphan close", af->fname);
            if (!add_orphan(rec, af->fd)) {
                // Closing would drop the lock of another handle: the
                // descriptor is given up instead.
                AF_TRACE_FAIL(bits, "newchunk allocation", af->fname);
                rc = -1;
                errno = ENOMEM;
            }
        } else {
            rc = close_traced(af->fd, bits, "hash unlock close", af->fname);
        }
        unlink_handle(rec, af);
    }
    af->fd = -1;
    af->flags &= ~kLockBits;
    return rc;
}

int enter(Scope &s, AFILE *af, bool nowait, bool *created) {
    if (s.in_list) programming_error("handle already in the lock table", af->fname);
    if (s.rec == nullptr) {
        s.rec = take_record();
        if (s.rec == nullptr) {
            close_traced(af->fd, debug_of(af), "open/dup2 close", af->fname);
            af->fd = -1;
            errno = ENOMEM;
            AF_TRACE_FAIL(debug_of(af), "newchunk allocation", af->fname);
            return -1;
        }
        s.rec->inode = af->st.st_ino;
        s.rec->device = af->st.st_dev;
        s.rec->next = s.b.chain;
        s.b.chain = s.rec;
    }
    af->next = s.rec->list;
    s.rec->list = af;
    s.in_list = true;
    *created = true;
    if (af->flags & AF_EXLOCK) {
        af->flags &= ~kLockBits;
        return exclusive(s, af, nowait);
    }
    if (af->flags & AF_SHLOCK) {
        af->flags &= ~AF_SHLOCK;
        return shared(s, af, nowait);
    }
    return 0;
}

// The blocking fcntl prepared by exclusive or shared, made without the
// bucket mutex; the result is recorded under it.
int finish_pending(Scope &s, AFILE *af) {
    int type = s.pending_type;
    s.lock.unlock();
    int rc = set_record_lock(af->fd, type, F_SETLKW);
    int saved = errno;
    s.lock.lock();
    if (rc == 0) {
        if (type == F_WRLCK)
            grant_exclusive(s.rec, af);
        else
            join_shared(s.rec, af);
    } else {
        AF_TRACE_FAIL(debug_of(af), "fcntl F_SETLKW", af->fname);
    }
    s.rec->locking = 0;
    s.lock.unlock();
    s.b.cond.notify_all();
    errno = saved;
    return rc;
}

int refresh_status(AFILE *af, int op) {
    if (af->stat_valid) return 0;
    if (fstat(af->fd, &af->st) < 0) {
        AF_TRACE_FAIL(debug_of(af), "fstat", af->fname);
        if (op == kOpen) {
            int saved = errno;
            close_traced(af->fd, debug_of(af), "hash/fstat close", af->fname);
            af->fd = -1;
            errno = saved;
        }
        return -1;
    }
    af->stat_valid = 1;
    return 0;
}

// Moves af to the file its name refers to now: a copy of the handle opens
// the name (taking the same lock kind), the old side is closed as by a
// close, and af takes the copy's place on the new file's list.
int reopen(idbucket *t, AFILE *af) {
    AFILE copy;
    memcpy(&copy, af, sizeof copy);
    copy.fd = -1;
    copy.next = nullptr;
    copy.mapaddr = nullptr;
    copy.maplen = 0;
    copy.stat_valid = 0;
    if (hash_lock_update(&copy, kOpen, false) < 0) return -1;
    std::lock_guard<std::mutex> serial(reopen_mutex());
    Scope old_side(t, af);
    if (!old_side.in_list) programming_error("reopen of a handle not in the lock table", af->fname);
    close_side(old_side, af);
    idbucket &nb = bucket_of(t, copy.st.st_dev, copy.st.st_ino);
    std::unique_lock<std::mutex> second;
    if (&nb != &old_side.b) second = std::unique_lock<std::mutex>(nb.mutex);
    idlist *rec = nb.chain;
    while (rec != nullptr && !(rec->inode == copy.st.st_ino && rec->device == copy.st.st_dev)) rec = rec->next;
    AFILE **slot = nullptr;
    if (rec != nullptr)
        for (slot = &rec->list; *slot != nullptr && *slot != &copy; slot = &(*slot)->next) {
        }
    if (slot == nullptr || *slot == nullptr) programming_error("reopened handle missing from the lock table", af->fname);
    af->fd = copy.fd;
    af->flags = copy.flags;
    af->st = copy.st;
    af->stat_valid = 1;
    af->next = copy.next;
    *slot = af;
    if (second.owns_lock()) second.unlock();
    old_side.lock.unlock();
    old_side.b.cond.notify_all();
    if (&nb != &old_side.b) nb.cond.notify_all();
    return 0;
}

int dispatch(Scope &s, AFILE *af, int op, bool nowait, bool *created) {
    switch (op) {
    case kOpen:
    case kDuplicate: return enter(s, af, nowait, created);
    case kExclusive: return exclusive(s, af, nowait);
    case kShared: return shared(s, af, nowait);
    case kUnlock: return unlock(s, af);
    case kClose: return close_side(s, af);
    default: return errno = EINVAL, -1;
    }
}

}  // namespace

int hash_lock_update(AFILE *af, int op, bool nowait) {
    idbucket *t = ensure_table(debug_of(af));
    if (t == nullptr) return -1;
    if (op < kOpen || op > kDuplicate) return errno = EINVAL, -1;
    if (op == kOpen) {
        if (open_system(af) < 0) return -1;
        af->stat_valid = 0;
    }
    if (refresh_status(af, op) < 0) return -1;
    if (op == kReopen) return reopen(t, af);
    nowait = nowait || (af->flags & AF_NOWAIT);
    bool created = false;
    int rc;
    {
        Scope s(t, af);
        errno = EINVAL;
        rc = dispatch(s, af, op, nowait, &created);
        if (rc == 0 && s.pending) {
            rc = finish_pending(s, af);
        } else {
            int saved = errno;
            s.lock.unlock();
            if (s.broadcast) s.b.cond.notify_all();
            errno = saved;
        }
    }
    if (rc < 0 && created && af->fd != -1) {
        int saved = errno;
        hash_lock_update(af, kClose, false);
        errno = saved;
    }
    return rc;
}

bool table_knows(dev_t device, ino_t inode) {
    return table_record(device, inode).found;
}

RecordView table_record(dev_t device, ino_t inode) {
    RecordView view;
    idbucket *t = table.load(std::memory_order_acquire);
    if (t == nullptr) return view;
    idbucket &b = bucket_of(t, device, inode);
    std::lock_guard<std::mutex> guard(b.mutex);
    for (idlist *rec = b.chain; rec != nullptr; rec = rec->next) {
        if (rec->inode != inode || rec->device != device) continue;
        view.found = true;
        view.exlock = rec->exlock;
        view.shlock = rec->shlock;
        view.locking = rec->locking;
        view.orphan_count = rec->orphan_count;
        for (AFILE *h = rec->list; h != nullptr; h = h->next) ++view.handles;
    }
    return view;
}

}  // namespace vorl::afile
