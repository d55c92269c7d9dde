// database_frame.cc - the common frame of every keyed-database call: name
// translation, privileges, the slot mutex and lock file, opening and
// reopening the ISAM file, the key layout and the debug messages.
//
// Interface: DbCall and the helpers of database_internal.h.
//
// Name translation: the slot's logical name (or the caller's file name) is
// translated through the environment and then the tailor file; for the
// store's user and group databases and the alias, domain and general
// databases only the tailor file is consulted once the process has
// initialised its privileges.  The result, cut to 247 characters, is the
// base of base".pbl", base".idx" and base".lck".  An empty result (the two
// spare databases, which have no logical name) names no database: such a
// database never exists and is never created.
//
// Reopening readers: besides the reopen frequency, a handle kept across
// calls is reopened when the data or index file is no longer the one it
// opened (device, inode, size or modification time differ from the stamp
// taken at open or after this process's own last change), so that blocks
// cached from the old file are never mixed with the new file's.  A stamp
// taken while the file's modification time lies within the clock's coarse
// step of the moment of stamping cannot tell a later write in the same step
// (the next call reopens without saying that the file changed); so the
// first read after this process's own change reopens once.
//
// The lock file: a call on a slot keeps the descriptor of its lock file
// open for the slot's next call (under the slot mutex, one per slot), and
// locks it again while the name still leads to that very file (the same
// device and inode); a lock file removed, replaced or renamed away is
// opened afresh, so every process still locks the one file at the name.
//
// The looks by name (the lock file's identity, the data files' stamp, a
// missing data file) are skipped while the slot's change watch
// (db_watch.h) knows the files untouched since the last look confirmed
// them.
//
// Diagnostics (debug on): "<who>: reopening PBL db %s", "<who>: closing
// database %s failed -- ...", "Need to reopen PBL db (last_open = %.*s)",
// "search_db: PBL db %s changed on disk", "search_db: opening database %s
// failed -- ...", "<who>: flushing database %s failed -- ...",
// "os_database_unlock: unable to free exclusive lock -- %s"; the lock-file
// messages of db_lock.h always.

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "unixdb/database_internal.h"
#include "unixdb/db_lock.h"
#include "unixdb/db_watch.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/privileges.h"
#include "vorl/os/tailor.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

namespace vorl::unixdb {

namespace {

// ---- stamps ----

struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtime = 0;  // nanoseconds
    bool operator==(const FileStamp &) const = default;
};

struct HandleStamp {
    FileStamp data, index;
    bool settled = false;  // the stamp can tell every later write
};

// The coarse step of the file system's clock, with room to spare.
constexpr long kClockStepNanoseconds = 20'000'000;

std::map<const pblIsamFile_t *, HandleStamp> stamps;  // under pbl_mutex

long long nanoseconds(const struct timespec &t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

FileStamp stamp_of(const std::string &path) {
    FileStamp s;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = nanoseconds(st.st_mtim);
    return s;
}

// Stamps the handle's two files; call under pbl_mutex.
void take_stamp(const pblIsamFile_t *file, const std::string &data, const std::string &index) {
    HandleStamp h{stamp_of(data), stamp_of(index), false};
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    long long newest = std::max(h.data.mtime, h.index.mtime);
    h.settled = h.data.size >= 0 && h.index.size >= 0 && nanoseconds(now) - newest > kClockStepNanoseconds;
    stamps[file] = h;
}

// The lock-file descriptor each slot keeps between its calls, with the
// identity of the file it was opened on; only touched under the slot mutex.
struct KeptLock {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
};
KeptLock kept_locks[OS_DB_LIST_SIZE];

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The databases whose names only the tailor file may translate once the
// process runs with recorded privileges.
bool tailor_only(os_databases database) {
    switch (database) {
    case mailcrib_user_database:
    case mailcrib_group_database:
    case alias_database:
    case domain_database:
    case general_database:
        return os_environment.privileges_initialized != 0;
    default:
        return false;
    }
}

}  // namespace

void forget_stamp(const pblIsamFile_t *file) { stamps.erase(file); }

// ---- the ISAM library under pbl_mutex ----

void lock_pbl() { os_lock_mutex(&pbl_mutex); }
void unlock_pbl() { os_unlock_mutex(&pbl_mutex); }

int close_isam(pblIsamFile_t *file, PblCodes *codes) {
    if (file == nullptr) return 0;
    return pbl_call(codes, [&] {
        forget_stamp(file);
        return pblIsamClose(file);
    });
}

// ---- keys ----

std::string fold_key(std::string_view key) {
    std::string folded(key);
    for (char &c : folded) c = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(c)]);
    return folded;
}

std::string make_key(os_databases database, std::string_view name, std::string_view counter) {
    std::string key(name.substr(0, kNameCut));
    key.append(counter);
    return keeps_case(database) ? key : fold_key(key);
}

std::string key_list(const std::string &key) {
    std::string list(1, static_cast<char>(key.size()));
    list += key;
    return list;
}

void next_counter(char *digits) {
    for (int i = kCounterDigits - 1; i >= 0; --i) {
        if (digits[i] >= '0' && digits[i] < '9') {
            ++digits[i];
            return;
        }
        digits[i] = '0';  // 9 (or anything else) carries into the next digit
    }
}

// ---- messages ----

void db_debug(const char *format, ...) {
    if (!os_environment.debug) return;
    char text[1024];
    va_list va;
    va_start(va, format);
    int n = vsnprintf(text, sizeof text, format, va);
    va_end(va);
    if (n < 0) return;
    size_t len = strnlen(text, sizeof text);
    if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
    os_write_message("%s", text);
}

void db_failure(const char *who, const char *what, const std::string &name, PblCodes codes) {
    db_debug("%s: %s %s failed -- (%d) %s errno=%s", who, what, name.c_str(), codes.pbl,
             pbl_strerror(codes.pbl), lock_error_text(codes.sys).c_str());
}

// ---- the frame ----

// The file names of a call, kept per thread and database from the call
// before: most calls translate to the same names again, and then make none.
static DbNames &names_for(os_databases database, const vstring *filename) {
    thread_local DbNames slot_names[OS_DB_LIST_SIZE], file_names[OS_DB_LIST_SIZE];
    DbNames &names = (filename != nullptr ? file_names : slot_names)[database];
    vstring name, translated;
    if (filename != nullptr)
        copyvstring(&name, filename);
    else
        initstrings(&name, os_db_list[database].name);
    std::string_view base;
    if (vorl::text_length(name) > 0) {
        resolve(&translated, &name, tailor_only(database), FALSE);
        base = std::string_view(translated.body, static_cast<size_t>(std::min(vorl::text_length(translated), kNameCut)));
    }
    if (base != names.base) {
        names.base.assign(base);
        names.data = names.index = names.lock = {};
        if (!base.empty()) {
            names.data = names.base + ".pbl";
            names.index = names.base + ".idx";
            names.lock = names.base + ".lck";
        }
    }
    return names;
}

DbCall::DbCall(os_databases database, DbHandle handle, const vstring *filename, const char *who)
    : database_(database), handle_(handle), who_(who), keep_lock_(filename == nullptr),
      names_(names_for(database, filename)), base_(names_.base), data_(names_.data), index_(names_.index),
      lock_name_(names_.lock) {}

DbCall::~DbCall() {
    if (lock_kept_)
        unlock_descriptor(lock_fd_, "os_database_unlock: ", os_environment.debug != 0);
    else
        release_lock_file(lock_fd_, "os_database_unlock: ", os_environment.debug != 0);
    lock_fd_ = -1;
    if (mutex_held_) os_unlock_mutex(&os_db_list[database_].mutex);
    if (privileged_) (void)os_disable_privileges();
    if (have_euid_ && geteuid() != euid_) (void)os_seteuid(euid_, "keyed database", nullptr);
}

bool DbCall::present(bool may_create) {
    // Under the slot mutex, so that a missing file never marks notexist a
    // handle that another thread has just opened.
    OS_MUTEX *mutex = &os_db_list[database_].mutex;
    os_lock_mutex(mutex);
    bool open = *handle_.status == opened || *handle_.status == openedwrite;
    bool ok = open || (!base_.empty() && (may_create || there()));
    if (!ok) *handle_.status = notexist;
    os_unlock_mutex(mutex);
    return ok;
}

// Whether the data file exists; a slot's file found missing is watched,
// and while nothing appears at its name no later call looks again.
bool DbCall::there() const {
    if (!watched()) return exists(data_);
    if (watched_unchanged(database_, WatchedPart::absence)) return false;
    arm_watch(database_, WatchedPart::absence, data_, {});
    if (!exists(data_)) return false;
    disarm_watch(database_, WatchedPart::absence);
    return true;
}

bool DbCall::lock() {
    if (os_environment.privileges_initialized) {
        euid_ = geteuid();
        have_euid_ = true;
    }
    (void)os_enable_privileges(FALSE);
    privileged_ = true;
    os_lock_mutex(&os_db_list[database_].mutex);
    mutex_held_ = true;
    lock_fd_ = keep_lock_ ? take_kept_lock() : take_lock_file(lock_name_);
    if (lock_fd_ >= 0) return true;
    os_unlock_mutex(&os_db_list[database_].mutex);
    mutex_held_ = false;
    return false;
}

// Locks the slot's kept descriptor while the lock file at the name is still
// the file it was opened on; otherwise opens and locks the file afresh and
// keeps that descriptor.  Called under the slot mutex.
int DbCall::take_kept_lock() {
    KeptLock &kept = kept_locks[database_];
    if (kept.fd >= 0 && kept.name == lock_name_) {
        // The usual case, a free lock, is locked first and the change events
        // read after: every change a writer made before it let the lock go
        // is then known to this call's checks.
        const bool locked = try_lock_descriptor(kept.fd);
        bool same = watched() && watched_unchanged(database_, WatchedPart::lock_file);
        if (!same) {
            if (watched()) arm_watch(database_, WatchedPart::lock_file, lock_name_, {});
            struct stat st;
            same = stat(lock_name_.c_str(), &st) == 0 && st.st_dev == kept.dev && st.st_ino == kept.ino;
        }
        if (same) {
            if (!locked && !lock_descriptor(kept.fd, lock_name_))
                return -1;  // held by another process: the descriptor stays kept
            events_read_ = locked && watched();
            lock_kept_ = true;
            return kept.fd;
        }
    }
    if (kept.fd >= 0) {
        disarm_watch(database_, WatchedPart::lock_file);
        (void)close(kept.fd);  // and with it any lock this process had on it
        kept.fd = -1;
    }
    int fd = take_lock_file(lock_name_);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        kept = {fd, st.st_dev, st.st_ino, lock_name_};
        lock_kept_ = true;
    }
    return fd;
}

void DbCall::close_handle() {
    if (close_isam(*handle_.file, &codes) < 0)
        db_failure(who_, "closing database", base_, codes);
    *handle_.file = nullptr;
    *handle_.status = closed;
}

bool DbCall::open_isam(bool update) {
    const char *index = index_.c_str();
    const int no_duplicates = 0;
    pblIsamFile_t *file = pbl_call(&codes, [&] {
        pblIsamFile_t *f = pblIsamOpen(data_.c_str(), update ? 1 : 0, nullptr, 1, &index, &no_duplicates);
        if (f != nullptr) take_stamp(f, data_, index_);
        return f;
    });
    *handle_.file = file;
    if (watched()) disarm_watch(database_, WatchedPart::data_files);
    if (file == nullptr) return false;
    *handle_.last_open = time(nullptr);
    return true;
}

void DbCall::set_modes() {
    if (holds_secrets(database_)) return;  // created 0600 and never widened
    (void)chmod(data_.c_str(), kPublicMode);
    (void)chmod(index_.c_str(), kPublicMode);
}

FileState DbCall::file_state() const {
    FileStamp data = stamp_of(data_), index = stamp_of(index_);
    lock_pbl();
    auto it = stamps.find(*handle_.file);
    FileState state = FileState::unsure;
    if (it != stamps.end() && it->second.settled)
        state = it->second.data == data && it->second.index == index ? FileState::same : FileState::changed;
    unlock_pbl();
    return state;
}

bool DbCall::open_for_update(bool may_create, os_database_states failed_state, bool change_modes) {
    if (*handle_.status == opened || *handle_.status == openedwrite) {
        db_debug("%s: reopening PBL db %s", who_, base_.c_str());
        close_handle();
    }
    if (base_.empty() || (!may_create && !exists(data_))) {
        *handle_.status = notexist;
        return false;
    }
    if (!open_isam(true)) {
        *handle_.status = failed_state;
        return false;
    }
    *handle_.status = openedwrite;
    if (change_modes) set_modes();
    return true;
}

int DbCall::open_for_read() {
    if (*handle_.status == opened || *handle_.status == openedwrite) {
        bool reopen = false;
        int minutes = reopen_frequency();
        if (minutes != 0 && static_cast<long long>(*handle_.last_open) + 60LL * minutes < time(nullptr)) {
            char when[32] = {};
            (void)os_asctim(when, static_cast<os_system_time>(*handle_.last_open));
            db_debug("Need to reopen PBL db (last_open = %.*s)", 23, when);
            reopen = true;
        } else if (!watched() || !watched_unchanged(database_, WatchedPart::data_files, !events_read_)) {
            // Armed before the look by name, so that no change after the
            // look goes unseen.
            if (watched()) arm_watch(database_, WatchedPart::data_files, data_, index_);
            if (FileState state = file_state(); state != FileState::same) {
                if (state == FileState::changed) db_debug("%s: PBL db %s changed on disk", who_, base_.c_str());
                reopen = true;
            }
        }
        if (!reopen) return 1;
        db_debug("%s: reopening PBL db %s", who_, base_.c_str());
        close_handle();
    }
    if (base_.empty() || !exists(data_)) {
        *handle_.status = notexist;
        return -1;
    }
    if (!open_isam(false)) {
        *handle_.status = openerror;
        db_failure(who_, "opening database", base_, codes);
        return -2;
    }
    *handle_.status = opened;
    set_modes();
    return 1;
}

void DbCall::flush_after_change() {
    int rc = pbl_call(&codes, [&] {
        int r = pblIsamFlush(*handle_.file);
        take_stamp(*handle_.file, data_, index_);
        return r;
    });
    if (rc < 0) db_failure(who_, "flushing database", base_, codes);
}

}  // namespace vorl::unixdb
