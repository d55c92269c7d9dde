// database_make.cc - adding and replacing entries of a keyed database.
//
// Interface: os_make_database_entry (values of up to 252 bytes) and
// os_bigmake_database_entry (up to 8192 bytes), vorl/unixdb/database.h.
// Both open the database afresh for update (creating it when asked), write
// the record {status word, value} under the key name + "00000000" and
// flush.  An existing name is replaced (bit 0 of replace), given the next
// free duplicate counter (directory and domain databases) or refused (-2).
//
// Diagnostics (debug on): "make_db_entry: opening/creating database %s
// failed -- ...", "make_db_entry: adding or updating entry to %s failed --
// ...", "make_db_entry: adding entry to %s failed -- ...", "make_db_entry:
// error: duplicates not allowed", and those of the common frame.

#include <string.h>

#include "unixdb/database_internal.h"

namespace vorl::unixdb {

namespace {

constexpr const char *kWho = "make_db_entry";

// Replaces the data of the entry with exactly this key.
int replace_entry(DbCall &call, const std::string &key, const std::string &record) {
    unsigned char found[kKeyBuffer];
    pblIsamFile_t *file = call.file();
    long rc = pbl_call(&call.codes, [&] {
        int n = pblIsamFind(file, PBL_ISAM_FIND_EQUAL, 0, key.data(), static_cast<int>(key.size()), found);
        if (n < 0) return -1L;
        return pblIsamUpdateData(file, record.data(), static_cast<long>(record.size()));
    });
    if (rc >= 0) return 1;
    db_failure(kWho, "adding or updating entry to", call.base(), call.codes);
    return -3;
}

// Inserts under the next free duplicate counter of the key.
int insert_duplicate(DbCall &call, std::string key, const std::string &record) {
    pblIsamFile_t *file = call.file();
    char *digits = key.data() + key.size() - kCounterDigits;
    // One round over every counter value is the most there can be.
    for (long tries = 0; tries < 100'000'000L; ++tries) {
        next_counter(digits);
        std::string list = key_list(key);
        int rc = pbl_call(&call.codes, [&] {
            return pblIsamInsert(file, list.data(), static_cast<int>(list.size()), record.data(),
                                 static_cast<long>(record.size()));
        });
        if (rc == 0) return 1;
        if (call.codes.pbl != PBL_ERROR_EXISTS) break;
    }
    db_failure(kWho, "adding entry to", call.base(), call.codes);
    return -3;
}

int make_entry(os_databases database, std::string_view name, std::string_view value, boolean create,
               int replace, boolean setbits, os_status_bits bits) {
    if (!valid_database(database)) return -1;
    setup_once();
    os_db_list_t &slot = os_db_list[database];
    DbCall call(database, {&slot.status, &slot.file, &slot.last_open}, nullptr, kWho);
    if (!call.present(create != 0) || !call.lock()) return -1;
    if (!call.open_for_update(create != 0, notexist, true)) {
        db_failure(kWho, "opening/creating database", call.base(), call.codes);
        return -1;
    }
    os_status_bits word = setbits ? bits : 0;
    std::string record(reinterpret_cast<const char *>(&word), kStatusBytes);
    record.append(value);
    std::string key = make_key(database, name, "00000000");
    std::string list = key_list(key);
    pblIsamFile_t *file = call.file();
    int rc = pbl_call(&call.codes, [&] {
        return pblIsamInsert(file, list.data(), static_cast<int>(list.size()), record.data(),
                             static_cast<long>(record.size()));
    });
    int result = 1;
    if (rc != 0 && call.codes.pbl == PBL_ERROR_EXISTS) {
        if (replace & 1)
            result = replace_entry(call, key, record);
        else if (database == directory_database || database == domain_database)
            result = insert_duplicate(call, key, record);
        else {
            db_debug("make_db_entry: error: duplicates not allowed");
            result = -2;
        }
    } else if (rc != 0) {
        db_failure(kWho, "adding entry to", call.base(), call.codes);
        result = -3;
    }
    if (result == 1) call.flush_after_change();
    return result;
}

template <class S>
std::string_view value_of(const S *value, int capacity) {
    std::string_view v = text_of(value);
    return v.substr(0, static_cast<size_t>(capacity));
}

}  // namespace

}  // namespace vorl::unixdb

extern "C" {

int os_make_database_entry(os_databases database, const vstring *entry_name, const vstring *entry_value,
                           boolean create, int replace, boolean setbits, os_status_bits bits) {
    using namespace vorl::unixdb;
    return make_entry(database, text_of(entry_name), value_of(entry_value, kSmallValue), create, replace,
                      setbits, bits);
}

int os_bigmake_database_entry(os_databases database, const vstring *entry_name, const bigvstring *entry_value,
                              boolean create, int replace, boolean setbits, os_status_bits bits) {
    using namespace vorl::unixdb;
    return make_entry(database, text_of(entry_name), value_of(entry_value, kBigValue), create, replace,
                      setbits, bits);
}

}  // extern "C"
