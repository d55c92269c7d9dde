// mutex_test.cc - the pluggable mutex layer, the layer's start-up mutexes,
// its sleeps and its atomic exchange.

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorl/os/environment.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/mutex.h"
#include "vorl/unixdb/database.h"

namespace {

// The pthread mutex lives inside the OS_MUTEX itself, so its address is tied to that object and
// nothing is allocated.
pthread_mutex_t *platform(OS_MUTEX *m) { return reinterpret_cast<pthread_mutex_t *>(m->platform); }

// Routines that record the address each call receives and keep a real
// platform mutex in the OS_MUTEX.
struct Recorder {
    // Guards the four address lists, which several threads may append to. The creation count is
    // atomic instead, and sleeps is filled by a single thread.
    std::mutex guard;
    std::vector<OS_MUTEX *> created, locked, unlocked, deleted;
    std::atomic<int> creates{0};
    std::vector<unsigned int> sleeps;

    void note(std::vector<OS_MUTEX *> &list, OS_MUTEX *m) {
        std::lock_guard<std::mutex> hold(guard);
        list.push_back(m);
    }
};
// The plugged routines are plain function pointers without a context argument, so they reach the
// current test's recorder through this global.
Recorder *rec;

void rec_create(OS_MUTEX *m) {
    // Counted before the delay, so a second thread that entered during the first creation would
    // show up in the count.
    rec->creates.fetch_add(1);
    for (int i = 0; i < 1000; ++i) sched_yield();  // widen the window a racing locker could use
    pthread_mutex_init(platform(m), nullptr);
    rec->note(rec->created, m);
}
int rec_lock(OS_MUTEX *m) {
    int rc = pthread_mutex_lock(platform(m));
    // Noted once the mutex is held, while rec_unlock notes before releasing it; both entries are
    // therefore made by the owner.
    rec->note(rec->locked, m);
    return rc;
}
int rec_unlock(OS_MUTEX *m) {
    rec->note(rec->unlocked, m);
    return pthread_mutex_unlock(platform(m));
}
void rec_delete(OS_MUTEX *m) {
    rec->note(rec->deleted, m);
    pthread_mutex_destroy(platform(m));
}
void rec_sleep(unsigned int hundredths) { rec->sleeps.push_back(hundredths); }

class MutexLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        rec = &recorder_;
        unplug();
    }
    void TearDown() override {
        // The routines come out before rec is cleared, since each of them dereferences it.
        unplug();
        rec = nullptr;
    }
    static void unplug() {
        os_environment.create_mutex = nullptr;
        os_environment.lock_mutex = nullptr;
        os_environment.unlock_mutex = nullptr;
        os_environment.delete_mutex = nullptr;
        os_environment.centi_sleep_routine = nullptr;
    }
    static void plug() {
        os_environment.create_mutex = rec_create;
        os_environment.lock_mutex = rec_lock;
        os_environment.unlock_mutex = rec_unlock;
        os_environment.delete_mutex = rec_delete;
    }
    Recorder recorder_;
};

TEST_F(MutexLayer, UnpluggedCallsDoNothingButCreateSetsInit) {
    // Value-initialised, so init starts at 0, the state of a mutex not yet created.
    OS_MUTEX m{};
    os_lock_mutex(&m);
    os_unlock_mutex(&m);
    EXPECT_EQ(m.init, 0);
    os_delete_mutex(&m);
    EXPECT_EQ(m.init, 0);
    os_create_mutex(&m);
    EXPECT_EQ(m.init, 1);
    os_delete_mutex(&m);  // no delete routine: init stays
    EXPECT_EQ(m.init, 1);
}

TEST_F(MutexLayer, PluggedRoutinesReceiveTheMutexAddress) {
    plug();
    OS_MUTEX m{};
    os_delete_mutex(&m);  // never created: nothing is called
    EXPECT_TRUE(recorder_.deleted.empty());

    // The first lock creates the mutex on demand, which is why init is 1 without an explicit
    // create.
    os_lock_mutex(&m);
    EXPECT_EQ(m.init, 1);
    os_unlock_mutex(&m);
    os_lock_mutex(&m);  // created once only
    os_unlock_mutex(&m);
    // init is already 1, so this adds no second entry to created.
    os_create_mutex(&m);
    os_delete_mutex(&m);
    EXPECT_EQ(m.init, 0);
    // The delete above set init back to 0, so this one must not reach the plugged routine; deleted
    // stays at one entry.
    os_delete_mutex(&m);

    using list = std::vector<OS_MUTEX *>;
    EXPECT_EQ(recorder_.created, list{&m});
    EXPECT_EQ(recorder_.locked, (list{&m, &m}));
    EXPECT_EQ(recorder_.unlocked, (list{&m, &m}));
    EXPECT_EQ(recorder_.deleted, list{&m});
}

TEST_F(MutexLayer, LockWithoutCreateRoutineStillMarksCreated) {
    os_environment.lock_mutex = rec_lock;
    os_environment.unlock_mutex = rec_unlock;
    OS_MUTEX m{};  // zero-filled: a valid unlocked platform mutex
    os_lock_mutex(&m);
    EXPECT_EQ(m.init, 1);
    os_unlock_mutex(&m);
    EXPECT_EQ(recorder_.creates.load(), 0);
    EXPECT_EQ(recorder_.locked.size(), 1u);
}

TEST_F(MutexLayer, ZeroFilledStorageIsAnUnlockedPlatformMutex) {
    // A mutex created before routines are plugged keeps zero storage and is
    // then used as it is, so zero must be the platform's static initialiser.
    pthread_mutex_t initial = PTHREAD_MUTEX_INITIALIZER;
    static const unsigned char zeros[sizeof(pthread_mutex_t)] = {};
    EXPECT_EQ(memcmp(&initial, zeros, sizeof initial), 0);

    OS_MUTEX m{};
    // Runs with nothing plugged: init becomes 1, but no platform initialisation takes place.
    os_create_mutex(&m);
    plug();
    os_lock_mutex(&m);
    int busy = -1;
    // Tries the lock from a second thread. EBUSY shows that os_lock_mutex really locked the
    // zero-filled storage; the join makes busy readable here.
    std::thread([&] { busy = pthread_mutex_trylock(platform(&m)); }).join();
    EXPECT_EQ(busy, EBUSY);
    os_unlock_mutex(&m);
    EXPECT_EQ(recorder_.creates.load(), 0);
}

TEST_F(MutexLayer, LazyCreationRunsCreateOnceUnderContention) {
    plug();
    constexpr int kThreads = 16, kRounds = 200;
    OS_MUTEX m{};
    // Deliberately not atomic: only the mutex under test protects it, so failed exclusion can show
    // as a total below 16 * 200 = 3200.
    long counter = 0;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // Releases all threads together, so that many of them meet the mutex while init is
            // still 0.
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                os_lock_mutex(&m);
                ++counter;
                os_unlock_mutex(&m);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(recorder_.creates.load(), 1);
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(m.init, 1);
}

TEST_F(MutexLayer, StartupCreatesEveryMutexOnceInOrder) {
    plug();
    std::vector<OS_MUTEX *> expected = {&os_uid_mutex, &os_excl_lock_mutex, &os_time_mutex,
                                        &os_timezone_mutex, &os_get_tailor_c_mutex};
    // The database mutexes are created from index 3 on, between the first five and the remaining
    // global ones. The loop further down checks that entries 0 to 2 stay uncreated.
    for (int db = 3; db < OS_DB_LIST_SIZE; ++db) expected.push_back(&os_db_list[db].mutex);
    for (OS_MUTEX *m : {&pbl_mutex, &os_wake_deliver_mutex, &os_file_mutex, &os_catuniquestring_mutex,
                        &os_queue_cache_mm_mutex, &os_caterrormessage_mutex, &os_sndopr_mutex,
                        &os_insure_open_cache_mutex, &os_get_sequence_number_mutex, &os_new_mutex,
                        &os_get_tailor_mutex})
        expected.push_back(m);

    // Needs a process in which the start-up has not run yet; otherwise the mutexes would exist
    // already and created would stay short.
    EXPECT_EQ(mutex_initialized, 0);
    os_init_lookaside_caches();
    EXPECT_EQ(recorder_.created, expected);
    EXPECT_EQ(mutex_initialized, 1);
    for (int db = 0; db < 3; ++db) EXPECT_EQ(os_db_list[db].mutex.init, 0) << db;

    os_init_lookaside_caches();  // everything exists already
    EXPECT_EQ(recorder_.created.size(), expected.size());
}

TEST_F(MutexLayer, FileMutexOnlyWhileSwitchedOn) {
    plug();
    // With the switch at 0 both calls must return without reaching the plugged routines.
    os_use_file_mutex = 0;
    os_lock_file_mutex();
    os_unlock_file_mutex();
    EXPECT_TRUE(recorder_.locked.empty());
    EXPECT_TRUE(recorder_.unlocked.empty());
    os_use_file_mutex = 1;
    os_lock_file_mutex();
    os_unlock_file_mutex();
    // The switch is process-wide, so it goes back to 0 before other tests run.
    os_use_file_mutex = 0;
    EXPECT_EQ(recorder_.locked, std::vector<OS_MUTEX *>{&os_file_mutex});
    EXPECT_EQ(recorder_.unlocked, std::vector<OS_MUTEX *>{&os_file_mutex});
}

TEST_F(MutexLayer, SleepsGoThroughThePluggedRoutine) {
    os_environment.centi_sleep_routine = rec_sleep;
    os_sleep(3);
    os_centi_sleep(7);
    os_sleep(0);
    // Seconds are turned into hundredths, 3 into 300, while os_centi_sleep passes its 7 through. A
    // sleep of 0 still calls the routine.
    EXPECT_EQ(recorder_.sleeps, (std::vector<unsigned int>{300, 7, 0}));

    // Seconds whose hundredths do not fit the routine's argument arrive in parts.
    recorder_.sleeps.clear();
    // UINT_MAX / 10 is 429496729 seconds, or 42949672900 hundredths, about ten times what an
    // unsigned int holds. The parts are summed in 64 bits so that the total cannot wrap.
    const unsigned int seconds = UINT_MAX / 10;
    os_sleep(seconds);
    uint64_t total = 0;
    for (unsigned int h : recorder_.sleeps) total += h;
    EXPECT_EQ(total, uint64_t{seconds} * 100);
    EXPECT_GT(recorder_.sleeps.size(), 1u);

    // Nothing plugged: short system sleeps return.
    os_environment.centi_sleep_routine = nullptr;
    os_centi_sleep(0);
    csleep(1);
    os_sleep(0);
}

TEST(OsSwap, ExchangesAndReturnsThePreviousWord) {
    struct Case {
        int32_t before, value;
    } cases[] = {{0, 1}, {1, 0}, {1, 1}, {INT32_MIN, INT32_MAX}, {-1, 7}};
    for (const auto &c : cases) {
        int32_t word = c.before;
        EXPECT_EQ(os_swap(&word, c.value), c.before);
        EXPECT_EQ(word, c.value);
    }
    EXPECT_EQ(os_swap(nullptr, 1), 1);  // a null word never reads as a free lock
}

TEST(OsSwap, ServesAsASpinLockUnderContention) {
    constexpr int kThreads = 8, kRounds = 20000;
    // 0 means free and 1 taken. A thread owns the lock when its swap returns 0, and swapping 0
    // back in releases it.
    alignas(4) int32_t lock = 0;
    long counter = 0;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                while (os_swap(&lock, 1) != 0) sched_yield();
                ++counter;
                os_swap(&lock, 0);
            }
        });
    for (auto &t : threads) t.join();
    // 8 * 20000 = 160000 increments of a plain long; a lost one would mean two threads were inside
    // at once.
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(lock, 0);
}

TEST(OsPointer, KeepsAllBitsOfThePointer) {
    int here = 0;
    // 0x7f12345678ab needs 47 bits, so a conversion through a 32-bit integer would leave
    // 0x345678ab and fail.
    for (const void *p : {static_cast<const void *>(&here), reinterpret_cast<const void *>(uintptr_t{0x7f12345678ab}),
                          static_cast<const void *>(nullptr)})
        EXPECT_EQ(reinterpret_cast<const void *>(os_pointer_to_integer(p)), p);
}

}  // namespace
