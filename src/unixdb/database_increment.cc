// database_increment.cc - counters kept in a keyed database.
//
// Interface: os_database_increment_atomic (vorl/unixdb/database.h).  A
// counter entry has status word 0 and a 4-byte big-endian count, never
// negative.  The call holds the lock file from the probe to the write, so
// increments from many processes and threads never lose a count.
//
// The probe looks for the counter of exactly this name: the first of the
// keys name + 8 digits that exists.  Keys of longer names that begin with
// the name (a counter "ab" beside an entry "abc") are never taken for it.
// The sum is held in 64 bits and cut into 0 .. INT_MAX, so a large offset
// cannot wrap the count round; a failed write leaves the result at the old
// count (which is not the new count less the offset once the sum was cut).
//
// Diagnostics (debug on): "os_database_increment_atomic: probe of database
// %s for \"%s\"", "... reading entry in %s failed -- ...", "... updating
// entry in %s failed -- ...", "... adding entry to %s failed -- ...",
// "... opening database %s failed -- ...", and those of the common frame.

#include <string.h>

#include <climits>

#include "unixdb/database_internal.h"

namespace vorl::unixdb {

namespace {

constexpr const char *kWho = "os_database_increment_atomic";
constexpr int kCounterRecord = kStatusBytes + 4;

bool all_digits(const unsigned char *p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// Finds the first existing key name + 8 digits; true with the handle on it.
// Between name + "00000000" and name + "99999999" lie only such keys and
// keys of longer names that begin with name + digits, which are stepped
// over.
bool probe(DbCall &call, const std::string &name_key) {
    pblIsamFile_t *file = call.file();
    std::string low = name_key + "00000000", high = name_key + "99999999";
    unsigned char found[kKeyBuffer];
    int n = pbl_call(&call.codes, [&] {
        return pblIsamFind(file, PBL_ISAM_FIND_LAST_OR_GT, 0, low.data(), static_cast<int>(low.size()), found);
    });
    while (n >= 0) {
        if (pbl_memcmp(found, static_cast<size_t>(n), high.data(), high.size()) > 0) return false;
        if (n == static_cast<int>(low.size()) && all_digits(found + name_key.size(), kCounterDigits)) return true;
        n = pbl_call(&call.codes, [&] { return pblIsamGet(file, PBL_ISAM_GET_NEXT, 0, found); });
    }
    return false;
}

// Reads the count of the entry the handle is on: the stored count when the
// value is exactly 4 bytes, else 0.  False when the record cannot be read.
bool read_count(DbCall &call, long long *count) {
    pblIsamFile_t *file = call.file();
    unsigned char record[256];
    long n = pbl_call(&call.codes, [&] { return pblIsamReadData(file, record, sizeof record); });
    if (n < 0) return false;
    *count = 0;
    if (n == kCounterRecord) {
        uint32_t v = pbl_BufToLong(record + kStatusBytes);
        *count = static_cast<int32_t>(v);
    }
    return true;
}

// Writes the count over the found entry or as a new entry.
bool write_count(DbCall &call, bool found, const std::string &name_key, int count) {
    pblIsamFile_t *file = call.file();
    unsigned char record[kCounterRecord] = {};
    pbl_LongToBuf(record + kStatusBytes, static_cast<uint32_t>(count));
    if (found) {
        long rc = pbl_call(&call.codes, [&] { return pblIsamUpdateData(file, record, kCounterRecord); });
        if (rc >= 0) return true;
        db_failure(kWho, "updating entry in", call.base(), call.codes);
        return false;
    }
    std::string key = name_key + "00000000";
    char *digits = key.data() + name_key.size();
    for (long tries = 0; tries < 100'000'000L; ++tries) {
        std::string list = key_list(key);
        int rc = pbl_call(&call.codes, [&] {
            return pblIsamInsert(file, list.data(), static_cast<int>(list.size()), record, kCounterRecord);
        });
        if (rc == 0) return true;
        if (call.codes.pbl != PBL_ERROR_EXISTS) break;
        next_counter(digits);
    }
    db_failure(kWho, "adding entry to", call.base(), call.codes);
    return false;
}

int increment(os_databases database, int create, std::string_view name, int offset, int *result) {
    int ignored;
    if (result == nullptr) result = &ignored;
    if (!valid_database(database)) return -1;
    setup_once();
    os_db_list_t &slot = os_db_list[database];
    DbCall call(database, {&slot.status, &slot.file, &slot.last_open}, nullptr, kWho);
    if (!call.present(create != 0)) return -3;
    if (!call.lock()) return -5;
    if (!call.open_for_update(create != 0, openerror, true)) {
        if (slot.status == notexist) return -3;
        db_failure(kWho, "opening database", call.base(), call.codes);
        return -2;
    }
    // The key without its counter digits, cut and folded like every key.
    std::string name_key = make_key(database, name, "");
    db_debug("os_database_increment_atomic: probe of database %s for \"%s\"", call.base().c_str(),
             name_key.c_str());
    bool found = probe(call, name_key);
    long long stored = 0;
    if (found && !read_count(call, &stored)) {
        db_failure(kWho, "reading entry in", call.base(), call.codes);
        return -1;
    }
    long long sum = stored + offset;
    int count = static_cast<int>(std::clamp<long long>(sum, 0, INT_MAX));
    *result = count;
    if (offset == 0) return 1;
    if (!write_count(call, found, name_key, count)) {
        *result = static_cast<int>(std::clamp<long long>(stored, 0, INT_MAX));  // the old count
        return -1;
    }
    call.flush_after_change();
    return 1;
}

}  // namespace

}  // namespace vorl::unixdb

extern "C" int os_database_increment_atomic(os_databases database, int create, const vstring *entry, int offset,
                                            int *result) {
    return vorl::unixdb::increment(database, create, vorl::unixdb::text_of(entry), offset, result);
}
