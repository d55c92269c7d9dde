// db_mutexes.cc - the mutexes of the keyed databases and their start-up.
//
// Each keyed database has a slot mutex (the mutex field of its os_db_list
// slot) that serialises the threads of the process on it; pbl_mutex is held
// around every single call into the key-file library.
// os_init_lookaside_caches_db creates the slot mutexes of databases 3 to 25
// and, once per process (mutex_initialized), pbl_mutex; the slot mutexes of
// databases 0 to 2 are created by their first lock.  Nothing here fails or
// reports.

#include <atomic>

#include "vorl/os/lookaside.h"
#include "vorl/unixdb/database.h"

OS_MUTEX pbl_mutex;
int32_t mutex_initialized;

namespace {

// The first database whose slot mutex is created at start-up.
constexpr int kFirstStartupDatabase = 3;

}  // namespace

void os_init_lookaside_caches_db(void) {
    for (int db = kFirstStartupDatabase; db < OS_DB_LIST_SIZE; ++db) os_create_mutex(&os_db_list[db].mutex);
    std::atomic_ref<int32_t> initialized(mutex_initialized);
    if (initialized.load(std::memory_order_acquire) != 0) return;
    // os_create_mutex is itself once-only, so two callers racing here still
    // create pbl_mutex once.
    os_create_mutex(&pbl_mutex);
    initialized.store(1, std::memory_order_release);
}
