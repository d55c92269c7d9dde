// database_search.cc - looking entries of a keyed database up.
//
// Interface: os_search_database, os_bigsearch_database,
// os_search_database_r and os_walk_database (vorl/unixdb/database.h).
// Exact searches find the key name + counter (search_first starts the
// caller's counter at "00000000", search_next counts it up); root searches
// find the first key in key order that begins with the folded name, and
// search_next_root goes on after the key this thread found last (in
// whatever database).
//
// A root search matches the prefix against the entry's name, never against
// its counter digits, so the prefix "c0" does not find the name "c" (key
// "c00000000").  Root searches position the index on the first key not
// below the prefix (or the next key after the saved one) instead of walking
// from the first key: the keys that begin with a prefix lie together in key
// order, so the first of them after a position is found without visiting
// the others.
//
// A walk gives what a root search and then next-root searches give, one
// after the other until one finds nothing, but reads them all in one pass
// under one lock (pbl_isam_walk.h) and hands them out once everything is
// released.
//
// Diagnostics (debug on): "search_db: finding or reading entry in %s
// failed -- ..." for a failure other than "not found", and those of the
// common frame.

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "pbl/pbl_isam_walk.h"
#include "unixdb/database_internal.h"

namespace vorl::unixdb {

namespace {

constexpr const char *kWho = "search_db";
constexpr int kRecordBuffer = kBigValue + kStatusBytes;

// One search on an open handle.
class Searcher {
  public:
    Searcher(DbCall &call) : call_(call), file_(call.file()) {}

    // Exact find of the key; the found key stays in found_.
    bool find_exact(const std::string &key) {
        int n = pbl_call(&call_.codes, [&] {
            return pblIsamFind(file_, PBL_ISAM_FIND_EQUAL, 0, key.data(), static_cast<int>(key.size()), found_);
        });
        found_len_ = n;
        return n >= 0;
    }

    // The first key at or after the position whose name (the key less its
    // counter digits) begins with the prefix.  from_key null: the first such
    // key of the index; else the first after from_key (or after the last key
    // below it, when it is gone).
    bool find_root(const std::string &prefix, const std::string *from_key) {
        if (from_key != nullptr) {
            if (!position(PBL_ISAM_FIND_FIRST_OR_LT, *from_key)) return find_root(prefix, nullptr);
            if (!step(PBL_ISAM_GET_NEXT)) return false;
            if (pbl_memcmp(found_, static_cast<size_t>(found_len_), prefix.data(), prefix.size()) >= 0)
                return scan(prefix);
        }
        bool ok = prefix.empty() ? step(PBL_ISAM_GET_FIRST) : position(PBL_ISAM_FIND_LAST_OR_GT, prefix);
        return ok && scan(prefix);
    }

    // Reads the found record: its status word and value.
    bool read(std::string *value, os_status_bits *word) {
        long n = pbl_call(&call_.codes, [&] { return pblIsamReadData(file_, record_, kRecordBuffer); });
        if (n < 0) return false;
        os_status_bits w = 0;
        memcpy(&w, record_, static_cast<size_t>(std::min<long>(n, kStatusBytes)));
        *word = w;
        value->assign(record_ + std::min<long>(n, kStatusBytes), record_ + n);
        return true;
    }

    std::string found_key() const { return std::string(reinterpret_cast<const char *>(found_), static_cast<size_t>(found_len_)); }

  private:
    bool position(int mode, const std::string &key) {
        int n = pbl_call(&call_.codes, [&] {
            return pblIsamFind(file_, mode, 0, key.data(), static_cast<int>(key.size()), found_);
        });
        found_len_ = n;
        return n >= 0;
    }
    bool step(int which) {
        int n = pbl_call(&call_.codes, [&] { return pblIsamGet(file_, which, 0, found_); });
        found_len_ = n;
        return n >= 0;
    }
    // From a key not below the prefix, steps over the keys that begin with
    // the prefix only through their counter digits (the name "c" under the
    // prefix "c0") to the first whose name begins with it.  The keys that
    // begin with the prefix lie together, so the first other key ends it.
    bool scan(const std::string &prefix) {
        while (found_len_ >= static_cast<int>(prefix.size()) &&
               memcmp(found_, prefix.data(), prefix.size()) == 0) {
            if (found_len_ - kCounterDigits >= static_cast<int>(prefix.size())) return true;
            if (!step(PBL_ISAM_GET_NEXT)) return false;
        }
        return false;
    }

    DbCall &call_;
    pblIsamFile_t *file_;
    unsigned char found_[kKeyBuffer] = {};
    int found_len_ = -1;
    char record_[kRecordBuffer];
};

// Puts the value (cut to the capacity) into the result, and a nonzero
// status word behind its text when it fits.
template <class S>
void put_value(S *result, const std::string &value, os_status_bits word, int capacity) {
    int n = static_cast<int>(std::min<size_t>(value.size(), static_cast<size_t>(capacity)));
    memcpy(result->body, value.data(), static_cast<size_t>(n));
    result->length = n;
    if (word != 0 && n + kStatusBytes <= capacity) memcpy(result->body + n, &word, kStatusBytes);
}

// The search on an open handle: 1 found, 0 not found.
template <class S>
int search_open(DbCall &call, vstring *inputdomain, S *template_, os_status_bits *status_bits,
                os_search_types next, char *context, int capacity) {
    auto searcher = std::make_unique<Searcher>(call);
    os_databases database = call.database();
    std::string name(text_of(inputdomain));
    bool root = next == search_first_root || next == search_next_root;
    bool found;
    if (!root) {
        if (next == search_first)
            memcpy(context, "00000000", kCounterDigits);
        else
            next_counter(context);
        std::string key = make_key(database, name, std::string_view(context, kCounterDigits));
        found = searcher->find_exact(key);
        if (!found && next == search_first && database == alias_database && os_environment.alias_case == 2 &&
            call.codes.pbl == PBL_ERROR_NOT_FOUND)
            found = searcher->find_exact(fold_key(key));
    } else {
        std::string prefix = make_key(database, name, "");
        std::string saved;
        bool have_saved = next == search_next_root && saved_root_key(&saved);
        found = searcher->find_root(prefix, have_saved ? &saved : nullptr);
    }
    std::string value;
    os_status_bits word = 0;
    if (found && searcher->read(&value, &word)) {
        if (status_bits != nullptr) *status_bits = word;
        if (template_ != nullptr) put_value(template_, value, word, capacity);
        if (root) {
            std::string key = searcher->found_key();
            save_root_key(key.data(), static_cast<int>(key.size()));
            size_t name_len = key.size() > kCounterDigits ? key.size() - kCounterDigits : 0;
            if (inputdomain != nullptr) initstring(inputdomain, key.data(), static_cast<int32_t>(name_len));
        }
        return 1;
    }
    if (root) forget_root_key();
    if (call.codes.pbl != PBL_ERROR_NOT_FOUND && call.codes.pbl != 0)
        db_failure(kWho, "finding or reading entry in", call.base(), call.codes);
    return 0;
}

// Runs body on the database opened for reading, in the common frame:
// -1 when the data file is missing or the lock cannot be taken, -2 when
// the open fails, else body's result.
template <class Body>
int on_open_for_read(os_databases database, const vstring *filename, DbHandle handle, Body body) {
    setup_once();
    DbCall call(database, handle, filename, kWho);
    if (!call.present(false) || !call.lock()) return -1;
    int rc = call.open_for_read();
    if (rc < 0) return rc;
    return body(call);
}

DbHandle slot_handle(os_databases database) {
    os_db_list_t &slot = os_db_list[database];
    return {&slot.status, &slot.file, &slot.last_open};
}

template <class S>
int search(os_databases database, const vstring *filename, os_database_context **db_context,
           vstring *inputdomain, S *template_, os_status_bits *status_bits, os_search_types next,
           char *context, int capacity) {
    if (!valid_database(database)) return -1;
    if ((filename == nullptr) != (db_context == nullptr)) return -3;
    if (next < search_first || next > search_next_root) return 0;
    char own_context[kCounterDigits] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    if (context == nullptr) context = own_context;
    DbHandle handle;
    if (db_context != nullptr) {
        if (*db_context == nullptr) {
            *db_context = static_cast<os_database_context *>(calloc(1, sizeof(os_database_context)));
            if (*db_context == nullptr) return -3;
        }
        os_database_context *c = *db_context;
        handle = {&c->db_status, &c->db_file, &c->last_open};
    } else {
        handle = slot_handle(database);
    }
    return on_open_for_read(database, filename, handle, [&](DbCall &call) {
        return search_open(call, inputdomain, template_, status_bits, next, context, capacity);
    });
}

// Reads every entry under the prefix into out on the open handle: 0, or
// -3 when memory ran out.  A failure part way keeps the entries before it,
// as the searches would have found them.
int walk_open(DbCall &call, const std::string &prefix, pbl::isam::WalkResult *out) {
    int rc = pbl_call(&call.codes, [&] {
        return pbl::isam::pblIsamWalkPrefix(call.file(), 0, prefix.data(), static_cast<int>(prefix.size()),
                                            static_cast<int>(prefix.size()) + kCounterDigits, kRecordBuffer, out);
    });
    if (rc < 0 && call.codes.pbl == PBL_ERROR_OUT_OF_MEMORY) return -3;
    if (rc < 0 && call.codes.pbl != PBL_ERROR_NOT_FOUND && call.codes.pbl != 0)
        db_failure(kWho, "finding or reading entry in", call.base(), call.codes);
    return 0;
}

// Hands the walked entries to the visitor as the searches deliver them.
int hand_out(const pbl::isam::WalkResult &walked, os_walk_visitor visitor, void *arg) {
    char value[kBigValue];
    const size_t n = walked.records.size();
    for (size_t k = 0; k < n; ++k) {
        const pbl::isam::WalkRecord &r = walked.records[k];
        // The values lie in record order, not in key order.
        constexpr size_t kAhead = 8;
        if (k + kAhead < n) __builtin_prefetch(walked.data.data() + walked.records[k + kAhead].dataAt);
        const char *key = walked.keys.data() + r.keyAt;
        const char *record = walked.data.data() + r.dataAt;
        const int stored = static_cast<int>(r.dataLen), word_len = std::min(stored, kStatusBytes);
        os_status_bits word = 0;
        memcpy(&word, record, static_cast<size_t>(word_len));
        const char *text = record + word_len;
        int length = std::min(stored - word_len, kBigValue);
        if (word != 0 && length + kStatusBytes <= kBigValue) {
            memcpy(value, text, static_cast<size_t>(length));
            memcpy(value + length, &word, kStatusBytes);
            text = value;
        }
        if (visitor(arg, key, static_cast<int>(r.keyLen) - kCounterDigits, text, length, word) == 0) {
            save_root_key(key, static_cast<int>(r.keyLen));
            return 1;
        }
    }
    forget_root_key();
    return walked.records.empty() ? 0 : 1;
}

}  // namespace

}  // namespace vorl::unixdb

extern "C" {

int os_search_database(os_databases database, vstring *inputdomain, vstring *template_,
                       os_status_bits *status_bits, os_search_types next, os_search_context context) {
    using namespace vorl::unixdb;
    return search(database, nullptr, nullptr, inputdomain, template_, status_bits, next, context, kSmallValue);
}

int os_bigsearch_database(os_databases database, vstring *inputdomain, bigvstring *template_,
                          os_status_bits *status_bits, os_search_types next, os_search_context context) {
    using namespace vorl::unixdb;
    return search(database, nullptr, nullptr, inputdomain, template_, status_bits, next, context, kBigValue);
}

int os_search_database_r(os_databases database, const vstring *filename, os_database_context **db_context,
                         vstring *inputdomain, vstring *template_, os_status_bits *status_bits,
                         os_search_types next, os_search_context context) {
    using namespace vorl::unixdb;
    return search(database, filename, db_context, inputdomain, template_, status_bits, next, context,
                  kSmallValue);
}

int os_walk_database(os_databases database, const vstring *root, os_walk_visitor visitor, void *arg) {
    using namespace vorl::unixdb;
    if (!valid_database(database) || visitor == nullptr) return -1;
    try {
        vorl::pbl::isam::WalkResult walked;
        const std::string prefix = make_key(database, text_of(root), "");
        int rc = on_open_for_read(database, nullptr, slot_handle(database),
                                  [&](DbCall &call) { return walk_open(call, prefix, &walked); });
        return rc < 0 ? rc : hand_out(walked, visitor, arg);
    } catch (const std::bad_alloc &) {
        return -3;
    }
}

}  // extern "C"
