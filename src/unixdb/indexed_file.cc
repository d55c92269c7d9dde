// indexed_file.cc - the two-key fragment store over an ISAM file.
//
// A store is one ISAM file with two unique indexes; each entry's data is
// the caller's 124-byte indexed_record (layout in vorl/unixdb/indexed.h).
// The key list of an entry, as handed to pblIsamInsert, is:
//
//   filename_length (1 byte), the file name (zero-filled after its first
//   NUL), id_length + 8 (1 byte), the identifier, 8 decimal counter digits.
//
// Interface: os_open_indexed_file, os_close_indexed_file,
// os_add_indexed_file, os_search_first_index, os_search_second_index,
// os_find_nextkey_index, os_delete_indexed_file, os_get_lock, os_free_lock.
//
// Diagnostics, written to the debug output whether or not debug is on; the
// tail "(%d) %s errno=%s" holds pbl_errno, the key-file library's last
// error text and the system's error text:
//   "os_open_indexed_file: opening database NAME failed -- ..."
//   "os_add_indexed_file: can't insert record, duplicate filename"
//   "os_add_indexed_file: can't insert record, length out of range -- ..."
//   "os_add_indexed_file: adding entry failed -- ..."
//   "os_add_indexed_file: flushing database failed -- ..."
//   "os_search_first_index: finding entry failed -- ..."
//   "os_search_second_index: finding entry failed -- ..."
//   "os_find_nextkey_index: finding entry failed -- ..." (also ends a walk)
//   "os_delete_indexed_file: finding entry failed -- ..."
//   "os_delete_indexed_file: deleting entry failed -- ..."
//   "os_delete_indexed_file: flushing database failed -- ..."
//   the lock-file messages of unixdb/db_lock.h.
// Names from outside (store names, file names) are always arguments of a
// fixed format, never part of one.

#include "vorl/unixdb/indexed.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <string>
#include <string_view>

#include "unixdb/db_lock.h"
#include "vorl/os/debug.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/privileges.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

namespace {

constexpr int kIndexFileName = 0;       // index of file names
constexpr int kIndexIdentifier = 1;     // index of identifiers with counter digits
constexpr int kMaxKey = 255;            // longest key of a key file
constexpr int kMaxIdentifierKey = 247;  // identifier part of an index 1 search key
constexpr int kMaxStoreName = 251;      // translated store name
constexpr int kMaxBaseName = 247;       // store name before ".pbl"
constexpr int kFileMode = 0664;         // the store's files: no world write
constexpr char kSuffix[] = ".pbl";
constexpr size_t kSuffixLength = sizeof kSuffix - 1;

using Counter = std::array<char, INDEXED_CONTEXT_SIZE>;
constexpr Counter kFirstCounter = {'0', '0', '0', '0', '0', '0', '0', '0'};

// The text of a counted string, its length taken as 0 to limit.
std::string_view text_of(const vstring *s, int limit = VSTRING_CAPACITY) {
    if (s == nullptr) return {};
    int n = std::clamp<int>(s->length, 0, std::min(limit, VSTRING_CAPACITY));
    return {s->body, static_cast<size_t>(n)};
}

// pbl_mutex is created by start-up; a program that skipped it gets it here.
void ensure_pbl_mutex() {
    std::atomic_ref<int32_t> initialized(mutex_initialized);
    if (initialized.load(std::memory_order_acquire) != 0) return;
    os_create_mutex(&pbl_mutex);  // once-only by itself, so a race is harmless
    initialized.store(1, std::memory_order_release);
}

// Holds pbl_mutex for one library call; the call's errno survives the
// unlock.
class PblLock {
  public:
    PblLock() {
        os_lock_mutex(&pbl_mutex);
        errno = 0;
        pbl_errno = 0;
    }
    ~PblLock() {
        int saved = errno;
        os_unlock_mutex(&pbl_mutex);
        errno = saved;
    }
    PblLock(const PblLock &) = delete;
    PblLock &operator=(const PblLock &) = delete;
};

template <class F>
auto locked(F &&call) {
    PblLock lock;
    return call();
}

// Writes "WHAT -- (pbl_errno) text errno=text" and a blank line.
void report(const std::string &what) {
    std::string system_text = vorl::unixdb::lock_error_text(errno);
    os_write_message("%s -- (%d) %s errno=%s\n", what.c_str(), pbl_errno,
                     pbl_errstr != nullptr ? pbl_errstr : "", system_text.c_str());
}

// Reads the current record's data; a shorter record is zero-filled.
bool read_record(pblIsamFile_t *file, indexed_record *out) {
    indexed_record record{};
    long got = locked([&] { return pblIsamReadData(file, &record, sizeof record); });
    if (got < 0) return false;
    *out = record;
    return true;
}

// Finds key exactly in one index; the record found becomes current.
bool find_key(pblIsamFile_t *file, int index, std::string_view key) {
    unsigned char found[kMaxKey + 1];
    return locked([&] {
        return pblIsamFind(file, PBL_ISAM_FIND_EQUAL, index, key.data(), static_cast<int>(key.size()), found);
    }) >= 0;
}

// Finds key exactly in one index and reads its record.
bool find_record(pblIsamFile_t *file, int index, std::string_view key, indexed_record *out) {
    return find_key(file, index, key) && read_record(file, out);
}

bool flush(pblIsamFile_t *file) {
    return locked([&] { return pblIsamFlush(file); }) == 0;
}

// Steps the decimal counter digits; false once they have run past 99999999.
bool step_counter(Counter &counter) {
    for (size_t i = counter.size(); i-- > 0;) {
        if (counter[i] < '0' || counter[i] > '9') counter[i] = '0';
        if (counter[i] != '9') {
            ++counter[i];
            return true;
        }
        counter[i] = '0';
    }
    return false;
}

// The index 0 key of a record: filename_length bytes of the name, zero
// beyond its first NUL.
std::string file_name_key(const indexed_record &entry) {
    size_t length = static_cast<size_t>(entry.filename_length);
    std::string key(length, '\0');
    memcpy(key.data(), entry.filename, strnlen(entry.filename, length));
    return key;
}

std::string key_list(const indexed_record &entry, const Counter &counter) {
    std::string keys;
    std::string name = file_name_key(entry);
    keys += static_cast<char>(name.size());
    keys += name;
    keys += static_cast<char>(entry.id_length + INDEXED_CONTEXT_SIZE);
    keys.append(entry.id, static_cast<size_t>(entry.id_length));
    keys.append(counter.data(), counter.size());
    return keys;
}

// The store's file names: the main file and the two index files.
struct StoreNames {
    std::string main, index[2];
};

StoreNames store_names(const vstring *database_name) {
    vstring translated;
    resolve(&translated, database_name, FALSE, FALSE);
    std::string name(text_of(&translated, kMaxStoreName));
    bool has_suffix = name.size() > kSuffixLength &&
                      name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) == 0;
    if (!has_suffix) {
        name.resize(std::min(name.size(), static_cast<size_t>(kMaxBaseName)));
        name += kSuffix;
    }
    std::string base = name.substr(0, name.size() - kSuffixLength);
    return {name, {base + ".idx1", base + ".idx2"}};
}

void set_mode(const std::string &path) {
    vstring name;
    initstring(&name, path.data(), static_cast<int32_t>(path.size()));
    (void)os_set_file_protection(&name, kFileMode);
}

// The walk position of os_find_nextkey_index, shared by every thread and
// handle; read and written under pbl_mutex.
struct WalkPosition {
    bool saved = false;
    int length = 0;
    unsigned char key[kMaxKey + 1] = {};
};
WalkPosition walk_position;

WalkPosition load_position() {
    PblLock lock;
    return walk_position;
}

void store_position(const WalkPosition &position) {
    PblLock lock;
    walk_position = position;
}

bool has_handle(pblIsamFile_t **database_file_) {
    return database_file_ != nullptr && *database_file_ != nullptr;
}

}  // namespace

void os_open_indexed_file(pblIsamFile_t **database_file_, const vstring *database_name) {
    if (database_file_ == nullptr) return;
    *database_file_ = nullptr;
    if (database_name == nullptr) return;
    ensure_pbl_mutex();
    StoreNames names = store_names(database_name);
    const char *index_names[2] = {names.index[0].c_str(), names.index[1].c_str()};
    const int duplicates[2] = {0, 0};
    (void)os_enable_privileges(FALSE);
    pblIsamFile_t *file =
        locked([&] { return pblIsamOpen(names.main.c_str(), 1, nullptr, 2, index_names, duplicates); });
    if (file != nullptr) {
        set_mode(names.main);
        set_mode(names.index[0]);
        set_mode(names.index[1]);
    }
    (void)os_disable_privileges();
    if (file == nullptr) {
        report("os_open_indexed_file: opening database " + names.main + " failed");
        return;
    }
    *database_file_ = file;
}

void os_close_indexed_file(pblIsamFile_t **database_file_) {
    if (!has_handle(database_file_)) return;
    pblIsamFile_t *file = *database_file_;
    locked([&] {
        pblIsamFlush(file);
        return pblIsamClose(file);  // frees the handle whatever the result
    });
    *database_file_ = nullptr;
}

boolean os_add_indexed_file(pblIsamFile_t **database_file_, const indexed_record *entry) {
    if (!has_handle(database_file_) || entry == nullptr) return FALSE;
    // Lengths beyond their fields would read past the record.
    if (entry->filename_length < 0 || entry->filename_length > INDEXED_FILENAME_SIZE ||
        entry->id_length < 0 || entry->id_length > INDEXED_ID_SIZE) {
        os_write_message("os_add_indexed_file: can't insert record, length out of range -- filename %d id %d\n",
                         entry->filename_length, entry->id_length);
        return FALSE;
    }
    pblIsamFile_t *file = *database_file_;
    const std::string name = file_name_key(*entry);
    Counter counter = kFirstCounter;
    for (;;) {
        std::string keys = key_list(*entry, counter);
        int rc = locked([&] {
            return pblIsamInsert(file, keys.data(), static_cast<int>(keys.size()), entry, sizeof *entry);
        });
        if (rc == 0) break;
        if (pbl_errno != PBL_ERROR_EXISTS) {
            report("os_add_indexed_file: adding entry failed");
            return FALSE;
        }
        if (find_key(file, kIndexFileName, name)) {
            os_write_message("os_add_indexed_file: can't insert record, duplicate filename\n");
            return FALSE;
        }
        if (pbl_errno != PBL_ERROR_NOT_FOUND) {
            report("os_add_indexed_file: adding entry failed");
            return FALSE;
        }
        // The identifier key is taken: try the next counter.
        if (!step_counter(counter)) {
            pbl_errno = PBL_ERROR_EXISTS;
            report("os_add_indexed_file: adding entry failed");
            return FALSE;
        }
    }
    if (!flush(file)) report("os_add_indexed_file: flushing database failed");
    return TRUE;
}

boolean os_search_first_index(pblIsamFile_t **database_file_, const vstring *index_key, indexed_record *entry) {
    if (!has_handle(database_file_) || entry == nullptr) return FALSE;
    if (find_record(*database_file_, kIndexFileName, text_of(index_key, kMaxKey), entry)) return TRUE;
    report("os_search_first_index: finding entry failed");
    return FALSE;
}

boolean os_search_second_index(pblIsamFile_t **database_file_, const vstring *index_key, indexed_record *entry,
                               const char context[INDEXED_CONTEXT_SIZE]) {
    if (!has_handle(database_file_) || entry == nullptr || context == nullptr) return FALSE;
    std::string key(text_of(index_key, kMaxIdentifierKey));
    key.append(context, INDEXED_CONTEXT_SIZE);
    if (find_record(*database_file_, kIndexIdentifier, key, entry)) return TRUE;
    report("os_search_second_index: finding entry failed");
    return FALSE;
}

boolean os_find_nextkey_index(pblIsamFile_t **database_file_, indexed_record *entry, vstring *index_key,
                              int32_t index, boolean first) {
    if (!has_handle(database_file_) || entry == nullptr || index_key == nullptr) return FALSE;
    if (index != kIndexFileName && index != kIndexIdentifier) {
        pbl_errno = PBL_ERROR_PARAM_INDEX;
        return FALSE;
    }
    pblIsamFile_t *file = *database_file_;
    WalkPosition position;
    if (!first) position = load_position();
    // On from the saved key: find it again (or the key before it, when it
    // was deleted since) and step to the next one.
    unsigned char near[kMaxKey + 1];
    bool positioned = position.saved && locked([&] {
        return pblIsamFind(file, PBL_ISAM_FIND_FIRST_OR_LT, index, position.key, position.length, near);
    }) >= 0;
    if (!positioned) store_position(WalkPosition{});
    WalkPosition found;
    found.length = locked([&] {
        return pblIsamGet(file, positioned ? PBL_ISAM_GET_NEXT : PBL_ISAM_GET_FIRST, index, found.key);
    });
    indexed_record record;
    if (found.length < 0 || found.length > kMaxKey || !read_record(file, &record)) {
        report("os_find_nextkey_index: finding entry failed");
        return FALSE;
    }
    found.saved = true;
    store_position(found);
    *entry = record;
    initstring(index_key, reinterpret_cast<const char *>(found.key), found.length);
    return TRUE;
}

boolean os_delete_indexed_file(pblIsamFile_t **database_file_, const vstring *index_key) {
    if (!has_handle(database_file_)) return FALSE;
    pblIsamFile_t *file = *database_file_;
    std::string_view key = text_of(index_key, kMaxKey);
    boolean deleted = FALSE;
    if (!find_key(file, kIndexFileName, key))
        report("os_delete_indexed_file: finding entry failed");
    else if (locked([&] { return pblIsamDelete(file); }) != 0)
        report("os_delete_indexed_file: deleting entry failed");
    else
        deleted = TRUE;
    if (!flush(file)) report("os_delete_indexed_file: flushing database failed");
    return deleted;
}

boolean os_get_lock(const vstring *base_name, os_indexed_lock **lck) {
    if (lck == nullptr) return FALSE;
    *lck = nullptr;
    if (base_name == nullptr) return FALSE;
    std::string name(text_of(base_name));
    int fd = vorl::unixdb::take_lock_file(name + ".lck");
    if (fd < 0) return FALSE;
    auto *handle = new (std::nothrow) os_indexed_lock{fd};
    if (handle == nullptr) {
        vorl::unixdb::release_lock_file(fd, "", true);
        return FALSE;
    }
    *lck = handle;
    return TRUE;
}

void os_free_lock(os_indexed_lock **lck) {
    if (lck == nullptr || *lck == nullptr) return;
    vorl::unixdb::release_lock_file((*lck)->descriptor, "", true);
    delete *lck;
    *lck = nullptr;
}
