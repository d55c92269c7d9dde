// p_thread_test.cc - thread-specific data, slots and keys, the recursive
// global lock, thread identifiers, the delay and the platform plugging.
//
// Every case runs in its own process: the layer's tables, identifiers and
// the plugged routines start fresh.

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/lifecycle_internal.h"
#include "p_thread/p_thread_internal.h"
#include "vorl/os/environment.h"
#include "vorl/os/p_thread.h"
#include "vorl/status.h"
#include "vorl/wkt.h"

namespace {

// Runs body in count threads that stay alive until every one of them has
// run it, so that each holds its slot meanwhile.
void run_concurrently(int count, const std::function<void(int)> &body) {
    std::latch all_done(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            body(i);
            all_done.arrive_and_wait();
        });
    for (auto &t : threads) t.join();
}

TEST(PThreadIds, FirstThreadGetsOneAndEveryThreadItsOwn) {
    EXPECT_EQ(p_thread_self_id_np(), 1);
    EXPECT_EQ(p_thread_self_id_np(), 1);
    constexpr int kThreads = 8;
    std::mutex guard;
    std::multiset<int> ids;
    run_concurrently(kThreads, [&](int) {
        int id = p_thread_self_id_np();
        EXPECT_EQ(p_thread_self_id_np(), id);
        std::lock_guard<std::mutex> hold(guard);
        ids.insert(id);
    });
    std::multiset<int> expected;
    for (int id = 2; id <= kThreads + 1; ++id) expected.insert(id);
    EXPECT_EQ(ids, expected);
}

TEST(PThreadKeys, TableTakesLowestFreeEntryAndDoublesWhenFull) {
    std::vector<p_thread_key_t> keys;
    for (int i = 0; i < 256; ++i) {
        p_thread_key_t key = -1;
        ASSERT_EQ(p_thread_key_create(&key, nullptr), 0);
        EXPECT_EQ(key, i);
        keys.push_back(key);
    }
    EXPECT_EQ(vorl::p_thread_key_table_size(), 256);
    p_thread_key_t key = -1;
    ASSERT_EQ(p_thread_key_create(&key, nullptr), 0);  // the 257th live key
    EXPECT_EQ(key, 256);
    EXPECT_EQ(vorl::p_thread_key_table_size(), 512);

    ASSERT_EQ(p_thread_key_delete(5), 0);
    ASSERT_EQ(p_thread_key_create(&key, nullptr), 0);
    EXPECT_EQ(key, 5);
    ASSERT_EQ(p_thread_key_create(&key, nullptr), 0);
    EXPECT_EQ(key, 257);
    EXPECT_EQ(p_thread_key_create(nullptr, nullptr), EINVAL);
}

TEST(PThreadKeys, KeysOutsideTheTableAreRefused) {
    p_thread_key_t live = -1, gone = -1;
    ASSERT_EQ(p_thread_key_create(&live, nullptr), 0);
    ASSERT_EQ(p_thread_key_create(&gone, nullptr), 0);
    int value = 0;
    ASSERT_EQ(p_thread_setspecific(gone, &value), 0);
    ASSERT_EQ(p_thread_key_delete(gone), 0);
    const int size = vorl::p_thread_key_table_size();
    for (p_thread_key_t bad : {size, size + 1, -1, gone}) {
        EXPECT_EQ(p_thread_setspecific(bad, &value), EINVAL) << bad;
        EXPECT_EQ(p_thread_getspecific(bad), nullptr) << bad;
        EXPECT_EQ(p_thread_key_delete(bad), EINVAL) << bad;
    }
    // A key created in a deleted one's place starts without the old value.
    p_thread_key_t again = -1;
    ASSERT_EQ(p_thread_key_create(&again, nullptr), 0);
    EXPECT_EQ(again, gone);
    EXPECT_EQ(p_thread_getspecific(again), nullptr);

    EXPECT_EQ(p_thread_getspecific(live), nullptr);
    ASSERT_EQ(p_thread_setspecific(live, &value), 0);
    EXPECT_EQ(p_thread_getspecific(live), &value);
    void *elsewhere = &value;
    std::thread([&] { elsewhere = p_thread_getspecific(live); }).join();
    EXPECT_EQ(elsewhere, nullptr);
}

TEST(PThreadSlots, ThirtyThirdThreadDoublesSlotsAndGrowsValueArrays) {
    p_thread_key_t key = -1;
    ASSERT_EQ(p_thread_key_create(&key, nullptr), 0);  // this thread takes slot 0
    EXPECT_EQ(vorl::p_thread_value_count(key), 32);

    std::atomic<int> mismatches{0};
    std::vector<int> values(33);
    std::latch stored(31), release(1);
    std::vector<std::thread> threads;
    auto store_and_hold = [&](int i) {
        if (p_thread_setspecific(key, &values[i]) != 0) ++mismatches;
        stored.count_down();
        release.wait();
        if (p_thread_getspecific(key) != &values[i]) ++mismatches;
    };
    for (int i = 0; i < 31; ++i) threads.emplace_back([&, i] { store_and_hold(i); });
    stored.wait();  // slots 0 to 31 are held
    EXPECT_EQ(vorl::p_thread_slot_table_size(), 32);
    EXPECT_EQ(vorl::p_thread_value_count(key), 32);

    std::latch last_stored(1);
    std::thread last([&] {  // the 33rd thread
        if (p_thread_setspecific(key, &values[32]) != 0) ++mismatches;
        last_stored.count_down();
        release.wait();
        if (p_thread_getspecific(key) != &values[32]) ++mismatches;
    });
    last_stored.wait();
    EXPECT_EQ(vorl::p_thread_slot_table_size(), 64);
    EXPECT_EQ(vorl::p_thread_value_count(key), 64);
    release.count_down();
    last.join();
    for (auto &t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

std::mutex destructed_guard;
std::multiset<void *> destructed;
void record_destructor(void *value) {
    std::lock_guard<std::mutex> hold(destructed_guard);
    destructed.insert(value);
}

TEST(PThreadSlots, ThreadEndPassesValuesToDestructorsAndFreesTheSlot) {
    p_thread_key_t with = -1, without = -1, unset = -1, deleted = -1, null_dest = -1;
    ASSERT_EQ(p_thread_key_create(&with, record_destructor), 0);
    ASSERT_EQ(p_thread_key_create(&without, nullptr), 0);
    ASSERT_EQ(p_thread_key_create(&unset, record_destructor), 0);
    ASSERT_EQ(p_thread_key_create(&deleted, record_destructor), 0);
    ASSERT_EQ(p_thread_key_create(&null_dest, p_thread_null_dest_np), 0);
    int a = 0, b = 0, d = 0, n = 0;
    std::thread([&] {
        p_thread_setspecific(with, &a);
        p_thread_setspecific(without, &b);
        p_thread_setspecific(deleted, &d);
        p_thread_setspecific(null_dest, &n);
        p_thread_key_delete(deleted);  // its value is not passed on
    }).join();
    EXPECT_EQ(destructed, std::multiset<void *>{&a});

    // Many short-lived threads in turn reuse the freed slots, which start empty.
    std::atomic<int> leftovers{0};
    for (int i = 0; i < 40; ++i)
        std::thread([&] {
            if (p_thread_getspecific(with) != nullptr || p_thread_getspecific(without) != nullptr) ++leftovers;
            p_thread_setspecific(without, &b);
        }).join();
    EXPECT_EQ(leftovers.load(), 0);
    EXPECT_EQ(vorl::p_thread_slot_table_size(), 32);
}

// A destructor that stores again under its key, as a thread-end helper may.
p_thread_key_t restore_key;
std::atomic<int> restore_calls{0};
void restoring_destructor(void *value) {
    if (restore_calls.fetch_add(1) == 0) p_thread_setspecific(restore_key, value);
}

TEST(PThreadSlots, DestructorMayUseTheLayerAgain) {
    ASSERT_EQ(p_thread_key_create(&restore_key, restoring_destructor), 0);
    int v = 0;
    std::thread([&] { p_thread_setspecific(restore_key, &v); }).join();
    EXPECT_EQ(restore_calls.load(), 2);  // the stored-again value ends with the thread too
    EXPECT_EQ(vorl::p_thread_slot_table_size(), 32);
}

TEST(PThreadGlobalLock, NestedLocksNeedAsManyUnlocks) {
    pthread_mutex_t *mutex = vorl::p_thread_global_mutex_of();
    auto free_for_others = [&] {
        int rc = -1;
        std::thread([&] {
            rc = pthread_mutex_trylock(mutex);
            if (rc == 0) pthread_mutex_unlock(mutex);
        }).join();
        return rc == 0;
    };
    for (int i = 0; i < 3; ++i) p_thread_lock_global_np();
    EXPECT_FALSE(free_for_others());
    p_thread_unlock_global_np();
    p_thread_unlock_global_np();
    EXPECT_FALSE(free_for_others());
    p_thread_unlock_global_np();
    EXPECT_TRUE(free_for_others());
    p_thread_unlock_global_np();  // not held: nothing happens
    EXPECT_TRUE(free_for_others());

    // Another thread waiting in the lock gets it after the last unlock.
    p_thread_lock_global_np();
    p_thread_lock_global_np();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        p_thread_lock_global_np();
        got = true;
        p_thread_unlock_global_np();
    });
    p_thread_unlock_global_np();
    EXPECT_FALSE(got.load());
    p_thread_unlock_global_np();
    waiter.join();
    EXPECT_TRUE(got.load());
}

TEST(PThreadDelay, DeadlineAddsSecondsAndNanosecondsToNow) {
    using namespace std::chrono;
    struct Case {
        time_t now_s;
        long now_ns;
        int seconds, nanoseconds;
    } cases[] = {
        {100, 0, 0, 0},           {100, 700'000'000, 0, 500'000'000}, {100, 999'999'999, 0, 1},
        {100, 999'999'999, 3, 999'999'999}, {5, 250, -2, 0},          {0, 0, 2'000'000'000, 0},
    };
    for (const auto &c : cases) {
        struct timespec now = {c.now_s, c.now_ns};
        struct timespec got = vorl::p_thread_delay_deadline(now, c.seconds, c.nanoseconds);
        auto expected = seconds(c.now_s) + nanoseconds(c.now_ns) + seconds(c.seconds) + nanoseconds(c.nanoseconds);
        EXPECT_EQ(seconds(got.tv_sec) + nanoseconds(got.tv_nsec), expected) << c.now_s << " " << c.now_ns;
        EXPECT_GE(got.tv_nsec, 0);
        EXPECT_LT(got.tv_nsec, 1'000'000'000);
    }
}

TEST(PThreadDelay, ResultsOfShortAndInvalidDelays) {
    EXPECT_EQ(p_thread_delay_np(0, -1), EINVAL);
    EXPECT_EQ(p_thread_delay_np(0, 1'000'000'000), EINVAL);
    EXPECT_EQ(p_thread_delay_np(0, 0), 0);
    EXPECT_EQ(p_thread_delay_np(-5, 0), 0);
    EXPECT_EQ(p_thread_delay_np(0, 1000), 0);
}

TEST(PThreadSetMutex, PlugsPlatformMutexesAndTheSocketSleep) {
    ASSERT_EQ(p_thread_set_mutex(), VORL__OK);
    EXPECT_EQ(os_environment.centi_sleep_routine, wkt_sleep);
    ASSERT_NE(os_environment.lock_mutex, nullptr);

    OS_MUTEX m{};
    auto *platform = reinterpret_cast<pthread_mutex_t *>(m.platform);
    auto try_elsewhere = [&] {
        int rc = -1;
        std::thread([&] {
            rc = pthread_mutex_trylock(platform);
            if (rc == 0) pthread_mutex_unlock(platform);
        }).join();
        return rc;
    };
    os_lock_mutex(&m);
    EXPECT_EQ(m.init, 1);
    EXPECT_EQ(try_elsewhere(), EBUSY);
    os_unlock_mutex(&m);
    EXPECT_EQ(try_elsewhere(), 0);
    os_delete_mutex(&m);
    EXPECT_EQ(m.init, 0);

    vorl::add_state(vorl::mm);  // once the configuration is loaded the plugging is refused
    EXPECT_EQ(p_thread_set_mutex(), VORL__NO);
}

}  // namespace
