// database_internal.h - the pieces shared by the keyed-database modules.
//
// DbHandle: the open state of one database as a set of pointers, either
// into a slot of os_db_list or into a caller's os_database_context, so that
// every call runs the same frame on both.
//
// DbCall: the common frame of one call (make, search, delete, increment):
// it translates the name into the three file names, remembers the effective
// user id, raises privileges, takes the slot mutex and the lock file, opens
// or reopens the ISAM file as the caller asks, and releases all of it in
// the reverse order when it goes, on every path.
//
// The rest: the one-time set-up, the key layout and case rule, the calls
// into the ISAM library under pbl_mutex, the debug messages, and the stamps
// (device, inode, size, modification time of the two data files) by which
// a reader that keeps its handle notices that another process rewrote the
// files under it.
#ifndef VORL_UNIXDB_DATABASE_INTERNAL_H
#define VORL_UNIXDB_DATABASE_INTERNAL_H

#include <errno.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "util/vstring_impl.h"
#include "vorl/pbl_isam.h"
#include "vorl/unixdb/database.h"

namespace vorl::unixdb {

// Key layout: the name, cut, then the duplicate counter.
inline constexpr int kNameCut = 247;
inline constexpr int kCounterDigits = 8;
inline constexpr int kKeyBuffer = 256;  // found keys: 255 bytes and a NUL
// Values through the vstring and the bigvstring calls, and the status word.
inline constexpr int kSmallValue = 252;
inline constexpr int kBigValue = 8192;
inline constexpr int kStatusBytes = 4;

// Mode the readable databases are set to, and the databases that hold
// secrets (kept as the key-file layer creates them, 0600, never widened).
inline constexpr mode_t kPublicMode = 0644;
bool holds_secrets(os_databases database);

// ---- one-time set-up and process-wide settings (database_slots.cc) ----

// The once-only set-up of the first make, search, delete or increment.
void setup_once();
// The reopen frequency in minutes (PBL_REOPEN_FREQUENCY, read once).
int reopen_frequency();
// Whether keys of the database keep the caller's case.
bool keeps_case(os_databases database);
// This thread's saved root-search key: false when there is none;
// save_root_key allocates its block on first use, forget_root_key frees it.
bool saved_root_key(std::string *key);
void save_root_key(const char *key, int length);
void forget_root_key();
// True for a database number inside the table.
inline bool valid_database(int database) { return database >= 0 && database < OS_DB_LIST_SIZE; }

// ---- keys ----

// The entry name cut to kNameCut, with an 8-digit counter appended, folded
// to lower case unless the database keeps case.
std::string make_key(os_databases database, std::string_view name, std::string_view counter);
std::string fold_key(std::string_view key);
// Counts 8 decimal digits up by one; 99999999 wraps to 00000000.
void next_counter(char *digits);

// The ISAM key list of the one index: a length byte and the key.
std::string key_list(const std::string &key);
// The text of a counted string (empty for null), cut to its capacity.
template <class S>
std::string_view text_of(const S *s) {
    if (s == nullptr) return {};
    return {s->body, static_cast<size_t>(vorl::text_length(*s))};
}

// ---- messages ----

// A debug line (only with os_environment.debug).  Formats are constants of
// this module; names and values always travel as arguments.  One trailing
// line feed of the text is dropped (the debug line ends with its own).
void db_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "<who>: <what> %s failed -- (%d) %s errno=%s" with the name, the codes
// saved by the last library call and their texts (only with debug).
struct PblCodes {
    int pbl = 0;
    int sys = 0;
};
void db_failure(const char *who, const char *what, const std::string &name, PblCodes codes);

// ---- the ISAM library under pbl_mutex ----

// Runs one library call under pbl_mutex with errno and pbl_errno cleared
// first; codes receives both as the call left them.
void lock_pbl();
void unlock_pbl();

template <class F>
auto pbl_call(PblCodes *codes, F &&call) -> decltype(call()) {
    lock_pbl();
    errno = 0;
    pbl_errno = 0;
    auto result = call();
    codes->pbl = pbl_errno;
    codes->sys = errno;
    unlock_pbl();
    return result;
}

// ---- open handles ----

struct DbHandle {
    os_database_states *status;
    pblIsamFile_t **file;
    time_t *last_open;
};

// The data files against the stamp of an open handle: the same files, not
// the same, or a stamp that cannot tell.
enum class FileState { same, changed, unsure };

// The translated base name of a database and its three file names.
struct DbNames {
    std::string base, data, index, lock;
};

class DbCall {
  public:
    // filename: the caller's own database file name (os_search_database_r),
    // or null for the slot's logical name.  who: the routine's name in the
    // messages ("make_db_entry", "search_db", ...).
    DbCall(os_databases database, DbHandle handle, const vstring *filename, const char *who);
    ~DbCall();
    DbCall(const DbCall &) = delete;
    DbCall &operator=(const DbCall &) = delete;

    // Step 1: true when the handle is open or the data file exists (or the
    // call may create it); otherwise sets notexist.
    bool present(bool may_create);
    // Step 2: privileges, slot mutex, lock file; false when the lock fails
    // (everything already released again).
    bool lock();
    // Step 3 (writers): closes an open handle and opens for update when the
    // data file exists or may_create; true when the handle is openedwrite.
    bool open_for_update(bool may_create, os_database_states failed_state, bool set_modes);
    // Step 4 (readers): reopens by the reopen rule or a change of the files
    // and opens for reading when closed; 1 open, -1 no data file, -2 the
    // open failed.
    int open_for_read();
    // After a successful change: flushes (failure only reported) and takes
    // the new stamp, so the writer's own change is not taken for another's.
    void flush_after_change();

    pblIsamFile_t *file() const { return *handle_.file; }
    const std::string &base() const { return base_; }
    os_databases database() const { return database_; }
    PblCodes codes;  // codes of the last library call

  private:
    void close_handle();
    bool open_isam(bool update);
    FileState file_state() const;
    void set_modes();
    int take_kept_lock();
    bool there() const;
    // A slot's files under an absolute name: the change watch can serve.
    bool watched() const { return keep_lock_ && !base_.empty() && base_[0] == '/'; }

    os_databases database_;
    DbHandle handle_;
    const char *who_;
    bool keep_lock_ = false;  // a slot call: the lock file's descriptor is kept
    const DbNames &names_;
    const std::string &base_, &data_, &index_, &lock_name_;
    bool have_euid_ = false, privileged_ = false, mutex_held_ = false;
    bool lock_kept_ = false;  // lock_fd_ is the slot's kept descriptor
    bool events_read_ = false;  // the change events were read after the lock was taken
    uid_t euid_ = 0;
    int lock_fd_ = -1;
};

// Stamps of open handles (database_frame.cc): taken at open and after each
// own change, dropped at close.  Only touched under pbl_mutex.
void forget_stamp(const pblIsamFile_t *file);

// Closes an open ISAM handle under pbl_mutex and forgets its stamp; 0 or
// -1 with the codes.
int close_isam(pblIsamFile_t *file, PblCodes *codes);

}  // namespace vorl::unixdb

#endif
