// p_thread.cc - thread-specific data, the recursive global lock, thread
// identifiers, the timed delay, and the plugging of the platform mutexes.
//
// Tables, set up once per process:
//   key table      key_struct pointers, 256 entries at first, doubled when
//                  full; a key is an index, a free entry is null.  Under
//                  key_db_mutex, with the list of all keys (newest first).
//   slot table     key_thread_inuse, one flag per thread slot, 32 at first,
//                  doubled when full.  Under key_inuse_mutex, taken alone.
// A key holds one value per slot in an array that grows (under the key's
// data_mutex) when a thread with a higher slot stores its first value.  A
// thread keeps its slot plus one in a platform key whose destructor runs
// when the thread ends: it hands every non-null value of the slot to its
// key's destructor, with no mutex of the layer held, and frees the slot.
//
// Lock order: key_db_mutex before a key's data_mutex.  A set or get holds
// key_db_mutex throughout, so that a key deleted meanwhile is never used.
// Failures are returned as error numbers (EINVAL, ENOMEM, or the error of a
// failed platform set-up); nothing here ends the program.

#include "vorl/os/p_thread.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <climits>

#include "p_thread/p_thread_internal.h"
#include "vorl/api/lifecycle.h"
#include "vorl/wkt.h"

namespace vorl {

namespace {

constexpr int kFirstSlots = 32;
constexpr int kFirstKeys = 256;
constexpr long kNanosPerSecond = 1'000'000'000L;

struct key_struct {
    p_thread_destructor_t destructor;
    int num_threads;
    pthread_mutex_t data_mutex;
    void **data;
    key_struct *next;
    key_struct *prev;
};

pthread_once_t init_once = PTHREAD_ONCE_INIT;
int init_error;

pthread_mutex_t key_inuse_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t key_db_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t p_thread_thread_id_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t p_thread_global_mutex = PTHREAD_MUTEX_INITIALIZER;

unsigned char *key_thread_inuse;
std::atomic<int> slot_table_size;  // changed under key_inuse_mutex
key_struct **key_table;
int key_table_size;
key_struct *key_list;

pthread_key_t slot_key;
int thread_id_counter;

thread_local int p_thread_thread_id;
thread_local int p_thread_global_lock_count;

// Holds a platform mutex for one scope.
class held {
  public:
    explicit held(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~held() { pthread_mutex_unlock(&m_); }
    held(const held &) = delete;
    held &operator=(const held &) = delete;

  private:
    pthread_mutex_t &m_;
};

void key_destructor(void *slot_plus_one);

void set_up() {
    key_thread_inuse = static_cast<unsigned char *>(calloc(kFirstSlots, 1));
    key_table = static_cast<key_struct **>(calloc(kFirstKeys, sizeof(key_struct *)));
    if (key_thread_inuse == nullptr || key_table == nullptr) {
        init_error = ENOMEM;
        return;
    }
    init_error = pthread_key_create(&slot_key, key_destructor);
    if (init_error != 0) return;
    slot_table_size.store(kFirstSlots);
    key_table_size = kFirstKeys;
}

// Sets the layer up and gives the thread its identifier; 0 or the set-up error.
int ensure_init() {
    pthread_once(&init_once, set_up);
    if (p_thread_thread_id == 0) {
        held guard(p_thread_thread_id_mutex);
        p_thread_thread_id = ++thread_id_counter;
    }
    return init_error;
}

// Grows a zero-filled array of count elements to new_count; false when the
// memory cannot be had (the array is then unchanged).
template <typename T>
bool grow(T *&array, int count, int new_count) {
    void *bigger = realloc(array, static_cast<size_t>(new_count) * sizeof(T));
    if (bigger == nullptr) return false;
    array = static_cast<T *>(bigger);
    memset(array + count, 0, static_cast<size_t>(new_count - count) * sizeof(T));
    return true;
}

// The lowest free slot, taken; the table doubles when none is free.  -1
// when it cannot grow.
int take_free_slot() {
    held guard(key_inuse_mutex);
    int size = slot_table_size.load();
    for (int slot = 0; slot < size; ++slot) {
        if (key_thread_inuse[slot] == 0) {
            key_thread_inuse[slot] = 1;
            return slot;
        }
    }
    if (size > INT_MAX / 2 || !grow(key_thread_inuse, size, 2 * size)) return -1;
    key_thread_inuse[size] = 1;
    slot_table_size.store(2 * size);
    return size;
}

void free_slot(int slot) {
    held guard(key_inuse_mutex);
    key_thread_inuse[slot] = 0;
}

// The calling thread's slot, taken on first use; -1 when none can be had.
int thread_slot() {
    intptr_t stored = reinterpret_cast<intptr_t>(pthread_getspecific(slot_key));
    if (stored > 0) return static_cast<int>(stored - 1);
    int slot = take_free_slot();
    if (slot < 0) return -1;
    if (pthread_setspecific(slot_key, reinterpret_cast<void *>(static_cast<intptr_t>(slot) + 1)) != 0) {
        free_slot(slot);
        return -1;
    }
    return slot;
}

// The record of key, or null; under key_db_mutex.
key_struct *find_key(p_thread_key_t key) {
    if (key < 0 || key >= key_table_size) return nullptr;
    return key_table[key];
}

// The lowest free entry of the key table, doubling it when full; -1 when it
// cannot grow.  Under key_db_mutex.
int free_key_entry() {
    for (int i = 0; i < key_table_size; ++i)
        if (key_table[i] == nullptr) return i;
    if (key_table_size > INT_MAX / 2 || !grow(key_table, key_table_size, 2 * key_table_size)) return -1;
    int first_new = key_table_size;
    key_table_size *= 2;
    return first_new;
}

void free_key(key_struct *k) {
    pthread_mutex_destroy(&k->data_mutex);
    free(k->data);
    free(k);
}

// Takes the value of slot out of the first key, from k on, that holds one;
// null when none does.  Under key_db_mutex; *owner is that key.
void *take_next_value(key_struct *k, int slot, key_struct **owner) {
    for (; k != nullptr; k = k->next) {
        held guard(k->data_mutex);
        if (slot < k->num_threads && k->data[slot] != nullptr) {
            void *value = k->data[slot];
            k->data[slot] = nullptr;
            *owner = k;
            return value;
        }
    }
    return nullptr;
}

// Thread end: every non-null value of the slot goes to its key's
// destructor, called with no mutex held.  After each call the walk starts
// again at the newest key, since the key list may have changed meanwhile.
void key_destructor(void *slot_plus_one) {
    int slot = static_cast<int>(reinterpret_cast<intptr_t>(slot_plus_one) - 1);
    pthread_mutex_lock(&key_db_mutex);
    key_struct *from = key_list;
    key_struct *owner = nullptr;
    while (void *value = take_next_value(from, slot, &owner)) {
        p_thread_destructor_t destructor = owner->destructor;
        if (destructor == nullptr) {
            from = owner->next;
            continue;
        }
        pthread_mutex_unlock(&key_db_mutex);
        destructor(value);
        pthread_mutex_lock(&key_db_mutex);
        from = key_list;
    }
    pthread_mutex_unlock(&key_db_mutex);
    free_slot(slot);
}

// A new key record with a zeroed value array of count entries; null when
// the memory cannot be had.
key_struct *new_key(p_thread_destructor_t destructor, int count) {
    auto *k = static_cast<key_struct *>(calloc(1, sizeof(key_struct)));
    if (k == nullptr) return nullptr;
    k->data = static_cast<void **>(calloc(static_cast<size_t>(count), sizeof(void *)));
    if (k->data == nullptr) {
        free(k);
        return nullptr;
    }
    pthread_mutex_init(&k->data_mutex, nullptr);
    k->destructor = destructor;
    k->num_threads = count;
    return k;
}

// Gives the thread's slot in k room, growing the value array to the slot
// table's size; false when it cannot grow.  Under k's data_mutex.
bool make_room(key_struct *k, int slot) {
    if (slot < k->num_threads) return true;
    int count = slot_table_size.load();
    if (count <= slot) count = slot + 1;
    if (!grow(k->data, k->num_threads, count)) return false;
    k->num_threads = count;
    return true;
}

// Delay: a private mutex and a condition nothing signals, on the
// monotonic clock.
pthread_once_t delay_once = PTHREAD_ONCE_INIT;
int delay_error;
pthread_mutex_t delay_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t delay_cond;

void set_up_delay() {
    pthread_condattr_t attr;
    delay_error = pthread_condattr_init(&attr);
    if (delay_error != 0) return;
    delay_error = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (delay_error == 0) delay_error = pthread_cond_init(&delay_cond, &attr);
    pthread_condattr_destroy(&attr);
}

pthread_mutex_t *platform_of(OS_MUTEX *mutex) { return reinterpret_cast<pthread_mutex_t *>(mutex->platform); }

void platform_create(OS_MUTEX *mutex) { pthread_mutex_init(platform_of(mutex), nullptr); }
int platform_lock(OS_MUTEX *mutex) { return pthread_mutex_lock(platform_of(mutex)); }
int platform_unlock(OS_MUTEX *mutex) { return pthread_mutex_unlock(platform_of(mutex)); }
void platform_delete(OS_MUTEX *mutex) { pthread_mutex_destroy(platform_of(mutex)); }

}  // namespace

int p_thread_key_table_size() {
    if (ensure_init() != 0) return 0;
    held guard(key_db_mutex);
    return key_table_size;
}

int p_thread_slot_table_size() {
    if (ensure_init() != 0) return 0;
    held guard(key_inuse_mutex);
    return slot_table_size.load();
}

int p_thread_value_count(p_thread_key_t key) {
    if (ensure_init() != 0) return -1;
    held guard(key_db_mutex);
    key_struct *k = find_key(key);
    if (k == nullptr) return -1;
    held data(k->data_mutex);
    return k->num_threads;
}

struct timespec p_thread_delay_deadline(struct timespec now, int seconds, int nanoseconds) {
    struct timespec deadline = now;
    deadline.tv_sec += seconds;
    deadline.tv_nsec += nanoseconds;
    if (deadline.tv_nsec >= kNanosPerSecond) {
        deadline.tv_nsec -= kNanosPerSecond;
        deadline.tv_sec += 1;
    }
    return deadline;
}

pthread_mutex_t *p_thread_global_mutex_of() { return &p_thread_global_mutex; }

}  // namespace vorl

using namespace vorl;

int p_thread_init(void) { return ensure_init(); }

int p_thread_key_create(p_thread_key_t *key, p_thread_destructor_t destructor) {
    if (int rc = ensure_init()) return rc;
    if (key == nullptr) return EINVAL;
    if (thread_slot() < 0) return ENOMEM;
    held guard(key_db_mutex);
    key_struct *k = new_key(destructor, slot_table_size.load());
    if (k == nullptr) return ENOMEM;
    int index = free_key_entry();
    if (index < 0) {
        free_key(k);
        return ENOMEM;
    }
    k->next = key_list;
    if (key_list != nullptr) key_list->prev = k;
    key_list = k;
    key_table[index] = k;
    *key = index;
    return 0;
}

int p_thread_key_delete(p_thread_key_t key) {
    if (int rc = ensure_init()) return rc;
    key_struct *k;
    {
        held guard(key_db_mutex);
        k = find_key(key);
        if (k == nullptr) return EINVAL;
        if (k->prev != nullptr) k->prev->next = k->next;
        if (k->next != nullptr) k->next->prev = k->prev;
        if (key_list == k) key_list = k->next;
        key_table[key] = nullptr;
    }
    free_key(k);
    return 0;
}

int p_thread_setspecific(p_thread_key_t key, const void *value) {
    if (int rc = ensure_init()) return rc;
    int slot = thread_slot();
    held guard(key_db_mutex);
    key_struct *k = find_key(key);
    if (k == nullptr) return EINVAL;
    if (slot < 0) return ENOMEM;
    held data(k->data_mutex);
    if (!make_room(k, slot)) return ENOMEM;
    k->data[slot] = const_cast<void *>(value);
    return 0;
}

void *p_thread_getspecific(p_thread_key_t key) {
    if (ensure_init() != 0) return nullptr;
    int slot = thread_slot();
    if (slot < 0) return nullptr;
    held guard(key_db_mutex);
    key_struct *k = find_key(key);
    if (k == nullptr) return nullptr;
    held data(k->data_mutex);
    return slot < k->num_threads ? k->data[slot] : nullptr;
}

void p_thread_lock_global_np(void) {
    ensure_init();
    if (p_thread_global_lock_count == 0) pthread_mutex_lock(&p_thread_global_mutex);
    ++p_thread_global_lock_count;
}

void p_thread_unlock_global_np(void) {
    if (p_thread_global_lock_count == 0) return;  // not held by this thread
    if (--p_thread_global_lock_count == 0) pthread_mutex_unlock(&p_thread_global_mutex);
}

int p_thread_self_id_np(void) {
    ensure_init();
    return p_thread_thread_id;
}

int p_thread_delay_np(int seconds, int nanoseconds) {
    ensure_init();
    if (nanoseconds < 0 || nanoseconds >= kNanosPerSecond) return EINVAL;
    pthread_once(&delay_once, set_up_delay);
    if (delay_error != 0) return delay_error;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec deadline = p_thread_delay_deadline(now, seconds, nanoseconds);
    held guard(delay_mutex);
    int rc;
    do {
        rc = pthread_cond_timedwait(&delay_cond, &delay_mutex, &deadline);
    } while (rc == 0);  // nothing signals the condition: a wake-up is spurious
    return rc == ETIMEDOUT ? 0 : rc;
}

void p_thread_null_dest_np(void *) {}

int32_t p_thread_set_mutex(void) {
    p_thread_init();
    return VORLsetMutex(platform_create, platform_lock, platform_unlock, platform_delete, wkt_sleep);
}
