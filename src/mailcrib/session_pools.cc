// session_pools.cc - the fixed pools from which sessions take their
// records: 256 session records, 256 profile heads, 256 message lists of up
// to 50 references and 4 user-database records, each pool with its free
// list of slot numbers (1-based, 0 empty, loaded from the highest slot
// down) under its own mutex (mailcrib_alloc1_mutex to
// mailcrib_alloc4_mutex).  An empty pool, and a list longer than 50
// references, fall back to the heap; what does not lie in a pool goes back
// to the heap.
//
// Interface (mailcrib/session_internal.h): take_context, give_context,
// take_profile, give_profile, take_list, give_list, take_userdb,
// give_userdb, refs_in_file.  Diagnostics: none.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "mailcrib/session_internal.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/os/mutex.h"

namespace vorl::mailcrib {

namespace {

constexpr uint32_t kListRefs = 50;

struct ListSlot {
    MAILCRIB_message_ref refs[kListRefs];
};

template <typename Slot, uint32_t N>
class Pool {
  public:
    explicit Pool(OS_MUTEX *mutex) : mutex_(mutex) {}

    void *take(size_t heap_size) {
        os_lock_mutex(mutex_);
        load();
        uint32_t slot = head_;
        if (slot != 0) head_ = next_[slot];
        os_unlock_mutex(mutex_);
        return slot != 0 ? static_cast<void *>(&slots_[slot - 1]) : malloc(heap_size);
    }
    void give(void *p) {
        if (p == nullptr) return;
        // Ordered comparison of unrelated pointers through std::less.
        std::less<const void *> before;
        if (before(p, static_cast<const void *>(slots_)) || !before(p, static_cast<const void *>(slots_ + N))) {
            free(p);
            return;
        }
        const auto slot = static_cast<uint32_t>(static_cast<Slot *>(p) - slots_) + 1;
        os_lock_mutex(mutex_);
        load();
        next_[slot] = head_;
        head_ = slot;
        os_unlock_mutex(mutex_);
    }

  private:
    void load() {
        if (loaded_) return;
        for (uint32_t slot = 1; slot <= N; ++slot) next_[slot] = slot - 1;
        head_ = N;
        loaded_ = true;
    }

    OS_MUTEX *mutex_;
    bool loaded_ = false;
    uint32_t head_ = 0;
    uint32_t next_[N + 1] = {};
    Slot slots_[N];
};

Pool<MAILCRIB_user_context, 256> usr_ctx_cache(&mailcrib_alloc1_mutex);
Pool<MAILCRIB_user_data, 256> usr_prof_cache(&mailcrib_alloc2_mutex);
Pool<ListSlot, 256> msg_ref_cache(&mailcrib_alloc3_mutex);
Pool<MAILCRIB_userdb_data, 4> usr_db_cache(&mailcrib_alloc4_mutex);

}  // namespace

MAILCRIB_user_context *take_context() {
    return static_cast<MAILCRIB_user_context *>(usr_ctx_cache.take(sizeof(MAILCRIB_user_context)));
}
void give_context(MAILCRIB_user_context *ctx) { usr_ctx_cache.give(ctx); }

MAILCRIB_user_data *take_profile() {
    return static_cast<MAILCRIB_user_data *>(usr_prof_cache.take(sizeof(MAILCRIB_user_data)));
}
void give_profile(MAILCRIB_user_data *profile) { usr_prof_cache.give(profile); }

MAILCRIB_message_ref *take_list(uint32_t count) {
    if (count == 0) return nullptr;
    if (count > kListRefs) return static_cast<MAILCRIB_message_ref *>(malloc(size_t{count} * sizeof(MAILCRIB_message_ref)));
    return static_cast<MAILCRIB_message_ref *>(msg_ref_cache.take(sizeof(ListSlot)));
}
void give_list(MAILCRIB_message_ref *list) { msg_ref_cache.give(list); }

MAILCRIB_userdb_data *take_userdb() {
    return static_cast<MAILCRIB_userdb_data *>(usr_db_cache.take(sizeof(MAILCRIB_userdb_data)));
}
void give_userdb(MAILCRIB_userdb_data *userdb) { usr_db_cache.give(userdb); }

uint32_t refs_in_file(int fd, uint32_t count) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= MAILCRIB_PROFILE_HEAD_SIZE) return 0;
    const uint64_t whole = static_cast<uint64_t>(st.st_size - MAILCRIB_PROFILE_HEAD_SIZE) / MAILCRIB_MESSAGE_REF_SIZE;
    return whole < count ? static_cast<uint32_t>(whole) : count;
}

}  // namespace vorl::mailcrib
