// lookaside.cc - the process-wide free lists of strings and list nodes.
//
// Three singly linked lists hold vstring blocks, vstringl nodes and
// bigvstringl nodes given back, so that the 8-kilobyte nodes of option
// values and long texts are reused instead of allocated.  A held block's
// first word links to the next held block.  Each list has a count and its
// own mutex, held only for one push or pop: every heap call happens with
// the mutex released.  A list keeps at most 65 blocks; a block given back
// beyond that goes to the heap.  Bit OS_MALLOC_BYPASS_CACHES of
// os_environment.malloc_check sends every take and give-back to the heap.
//
// Also here: the mutexes of the simple random seed and of the debug output,
// created by init_lookaside_caches with the lists' mutexes.
//
// Blocks are handed out as they were given back, never cleared.  A failed
// heap allocation hands out a null block.

#include "util/lookaside.h"

#include <stdlib.h>
#include <string.h>

#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

OS_MUTEX vstring_cache_mutex;
OS_MUTEX vstringl_cache_mutex;
OS_MUTEX bigvstringl_cache_mutex;
OS_MUTEX random_mutex;
OS_MUTEX debug_mutex;

namespace vorl {

lookaside_heap_routines lookaside_heap = {malloc, free};

namespace {

struct free_list {
    OS_MUTEX *mutex;
    void *head;
    int count;
};

free_list lists[] = {
    {&vstring_cache_mutex, nullptr, 0},
    {&vstringl_cache_mutex, nullptr, 0},
    {&bigvstringl_cache_mutex, nullptr, 0},
};

// The link word at the start of a held block (blocks need not be aligned
// for a pointer, so it is copied bytewise).
void *next_of(void *block) {
    void *next;
    memcpy(&next, block, sizeof next);
    return next;
}

void set_next(void *block, void *next) { memcpy(block, &next, sizeof next); }

bool bypass() { return (os_environment.malloc_check & OS_MALLOC_BYPASS_CACHES) != 0; }

// RAII holder of a list's mutex.
class list_lock {
  public:
    explicit list_lock(free_list &list) : mutex_(list.mutex) { os_lock_mutex(mutex_); }
    ~list_lock() { os_unlock_mutex(mutex_); }
    list_lock(const list_lock &) = delete;
    list_lock &operator=(const list_lock &) = delete;

  private:
    OS_MUTEX *mutex_;
};

void *pop(free_list &list) {
    list_lock hold(list);
    void *block = list.head;
    if (block != nullptr) {
        list.head = next_of(block);
        --list.count;
    }
    return block;
}

// Pushes the block when the list has room; false when it is full.
bool push(free_list &list, void *block) {
    list_lock hold(list);
    if (list.count >= lookaside_limit) return false;
    set_next(block, list.head);
    list.head = block;
    ++list.count;
    return true;
}

template <class T>
void take(lookaside_list which, T **p) {
    if (p == nullptr) return;
    void *block = bypass() ? nullptr : pop(lists[which]);
    if (block == nullptr) block = lookaside_heap.allocate(sizeof(T));
    *p = static_cast<T *>(block);
}

template <class T>
void give_back(lookaside_list which, T **p) {
    if (p == nullptr || *p == nullptr) return;
    void *block = *p;
    *p = nullptr;
    if (bypass() || !push(lists[which], block)) lookaside_heap.release(block);
}

// Gives back every node of a chain along link, first to last.
template <class T>
void give_back_chain(lookaside_list which, T **head) {
    if (head == nullptr) return;
    T *node = *head;
    *head = nullptr;
    while (node != nullptr) {
        T *next = node->link;  // read before the link word is reused
        give_back(which, &node);
        node = next;
    }
}

void flush(free_list &list) {
    void *chain;
    {
        list_lock hold(list);
        chain = list.head;
        list.head = nullptr;
        list.count = 0;
    }
    while (chain != nullptr) {
        void *next = next_of(chain);
        lookaside_heap.release(chain);
        chain = next;
    }
}

}  // namespace

int lookaside_count(int which) {
    if (which < lookaside_vstring || which > lookaside_bigvstringl) return 0;
    list_lock hold(lists[which]);
    return lists[which].count;
}

}  // namespace vorl

using namespace vorl;

void new_vstring_cache(vstring **p) { take(lookaside_vstring, p); }
void new_vstringl_cache(vstringl **p) { take(lookaside_vstringl, p); }
void new_bigvstringl_cache(bigvstringl **p) { take(lookaside_bigvstringl, p); }

void dispose_vstring_cache(vstring **p) { give_back(lookaside_vstring, p); }
void dispose_vstringl_cache(vstringl **p) { give_back(lookaside_vstringl, p); }
void dispose_bigvstringl_cache(bigvstringl **p) { give_back(lookaside_bigvstringl, p); }

void dispose_vstringl_list(vstringl **head) { give_back_chain(lookaside_vstringl, head); }
void dispose_bigvstringl_list(bigvstringl **head) { give_back_chain(lookaside_bigvstringl, head); }

void init_lookaside_caches(void) {
    os_create_mutex(&random_mutex);
    os_create_mutex(&debug_mutex);
    os_create_mutex(&bigvstringl_cache_mutex);
    os_create_mutex(&vstringl_cache_mutex);
    os_create_mutex(&vstring_cache_mutex);
}

void flush_lookaside_caches(void) {
    flush(lists[lookaside_vstring]);
    flush(lists[lookaside_vstringl]);
    flush(lists[lookaside_bigvstringl]);
}

void lock_debug_mutex(void) { os_lock_mutex(&debug_mutex); }
void unlock_debug_mutex(void) { os_unlock_mutex(&debug_mutex); }
