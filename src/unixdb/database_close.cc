// database_close.cc - closing a keyed database's slot or a caller's handle.
//
// Interface: os_close_database and os_close_database_r
// (vorl/unixdb/database.h).  Under the database's slot mutex, an open
// handle is flushed and closed with privileges raised; a slot goes back to
// closed, a caller's context is freed and the caller's pointer cleared.
//
// Diagnostics (debug on): "os_close_database: flushing database %s failed
// -- ..." and "os_close_database: closing database %s failed -- ...",
// naming the logical name (the empty text for a caller's context).

#include <stdlib.h>
#include <unistd.h>

#include "unixdb/database_internal.h"
#include "vorl/os/environment.h"
#include "vorl/os/privileges.h"

namespace vorl::unixdb {

namespace {

constexpr const char *kWho = "os_close_database";

void close_handle(os_databases database, DbHandle handle, const char *name) {
    os_db_list_t &slot = os_db_list[database];
    os_lock_mutex(&slot.mutex);
    if (*handle.status == opened || *handle.status == openedwrite) {
        bool have_euid = os_environment.privileges_initialized != 0;
        uid_t euid = have_euid ? geteuid() : 0;
        (void)os_enable_privileges(FALSE);
        PblCodes codes;
        pblIsamFile_t *file = *handle.file;
        if (pbl_call(&codes, [&] { return pblIsamFlush(file); }) < 0)
            db_failure(kWho, "flushing database", name, codes);
        if (close_isam(file, &codes) < 0) db_failure(kWho, "closing database", name, codes);
        *handle.file = nullptr;
        (void)os_disable_privileges();
        if (have_euid && geteuid() != euid) (void)os_seteuid(euid, "keyed database", nullptr);
    }
    if (handle.status == &slot.status) slot.status = closed;
    os_unlock_mutex(&slot.mutex);
}

}  // namespace

}  // namespace vorl::unixdb

extern "C" {

void os_close_database_r(os_databases database, os_database_context **db_context) {
    using namespace vorl::unixdb;
    if (!valid_database(database)) return;
    if (db_context != nullptr && *db_context != nullptr) {
        os_database_context *c = *db_context;
        close_handle(database, {&c->db_status, &c->db_file, &c->last_open}, "");
        free(c);
        *db_context = nullptr;
        return;
    }
    os_db_list_t &slot = os_db_list[database];
    close_handle(database, {&slot.status, &slot.file, &slot.last_open}, slot.name);
}

void os_close_database(os_databases database) { os_close_database_r(database, nullptr); }

}  // extern "C"
