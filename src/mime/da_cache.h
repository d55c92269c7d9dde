// da_cache.h - the MIME module's process-wide caches of free records
// (chunks, descriptions): a list threaded through each record's next field
// with a count, changed only under da_cache_mutex, and the heap-check bit
// that sends every record straight to the heap.
#ifndef VORL_SRC_MIME_DA_CACHE_H
#define VORL_SRC_MIME_DA_CACHE_H

#include <cstdint>
#include <cstdlib>

#include "vorl/mime/lookaside.h"
#include "vorl/os/environment.h"
#include "vorl/os/mutex.h"

namespace vorl::mime {

// True when bit OS_MALLOC_BYPASS_CACHES asks that no record be cached.
inline bool cache_bypassed() { return (os_environment.malloc_check & OS_MALLOC_BYPASS_CACHES) != 0; }

class cache_lock {
  public:
    cache_lock() { os_lock_mutex(&da_cache_mutex); }
    ~cache_lock() { os_unlock_mutex(&da_cache_mutex); }
    cache_lock(const cache_lock &) = delete;
    cache_lock &operator=(const cache_lock &) = delete;
};

// The first cached record, taken off the list; null when none is held.
template <class Record>
Record *cache_pop(Record *&head, int32_t &use) {
    cache_lock hold;
    Record *r = head;
    if (r != nullptr) {
        head = r->next;
        --use;
    }
    return r;
}

// Puts the record on the list; false when max are held already.
template <class Record>
bool cache_push(Record *&head, int32_t &use, int32_t max, Record *r) {
    cache_lock hold;
    if (use >= max) return false;
    r->next = head;
    head = r;
    ++use;
    return true;
}

// Empties the list and gives every record on it back to the heap.
template <class Record>
void cache_flush(Record *&head, int32_t &use) {
    Record *chain;
    {
        cache_lock hold;
        chain = head;
        head = nullptr;
        use = 0;
    }
    while (chain != nullptr) {
        Record *next = chain->next;
        std::free(chain);
        chain = next;
    }
}

}  // namespace vorl::mime

#endif
