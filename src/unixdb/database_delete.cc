// database_delete.cc - deleting an entry of a keyed database.
//
// Interface: os_delete_database_entry (vorl/unixdb/database.h).  Opens the
// database afresh for update, finds the key name + "00000000" exactly,
// deletes that record and flushes; further duplicates of the name stay.
// File modes are left as they are.
//
// Diagnostics (debug on): "os_delete_database_entry: opening database %s
// failed -- ...", "... finding entry in %s failed -- ...", "... deleting
// entry in %s failed -- ...", and those of the common frame.

#include "unixdb/database_internal.h"

namespace vorl::unixdb {

namespace {

constexpr const char *kWho = "os_delete_database_entry";

int delete_entry(os_databases database, std::string_view name) {
    if (!valid_database(database)) return -1;
    setup_once();
    os_db_list_t &slot = os_db_list[database];
    DbCall call(database, {&slot.status, &slot.file, &slot.last_open}, nullptr, kWho);
    if (!call.present(false) || !call.lock()) return -1;
    if (!call.open_for_update(false, openerror, false)) {
        if (slot.status == notexist) return -1;
        db_failure(kWho, "opening database", call.base(), call.codes);
        return -2;
    }
    std::string key = make_key(database, name, "00000000");
    pblIsamFile_t *file = call.file();
    unsigned char found[kKeyBuffer];
    int n = pbl_call(&call.codes, [&] {
        return pblIsamFind(file, PBL_ISAM_FIND_EQUAL, 0, key.data(), static_cast<int>(key.size()), found);
    });
    if (n < 0) {
        db_failure(kWho, "finding entry in", call.base(), call.codes);
        return -2;
    }
    if (pbl_call(&call.codes, [&] { return pblIsamDelete(file); }) != 0) {
        db_failure(kWho, "deleting entry in", call.base(), call.codes);
        return -2;
    }
    call.flush_after_change();
    return 1;
}

}  // namespace

}  // namespace vorl::unixdb

extern "C" int os_delete_database_entry(os_databases database, const vstring *entry_name) {
    return vorl::unixdb::delete_entry(database, vorl::unixdb::text_of(entry_name));
}
