// set_mutex_test.cc - plugging a program's mutex routines, the interface
// mutex and the interface's state bits.

#include <vector>

#include <gtest/gtest.h>

#include "api/lifecycle_internal.h"
#include "vorl/api/lifecycle.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

namespace {

// Two sets of routines, A and B, that record which set was called with
// which address; they keep no platform mutex (the tests run one thread).
struct Call {
    char set, what;
    OS_MUTEX *mutex;
    bool operator==(const Call &) const = default;
};
std::vector<Call> calls;

template <char Set>
struct Routines {
    static void create(OS_MUTEX *m) { calls.push_back({Set, 'c', m}); }
    static int lock(OS_MUTEX *m) { return calls.push_back({Set, 'l', m}), 0; }
    static int unlock(OS_MUTEX *m) { return calls.push_back({Set, 'u', m}), 0; }
    static void destroy(OS_MUTEX *m) { calls.push_back({Set, 'd', m}); }
    static void sleep(unsigned int) {}
};
using A = Routines<'A'>;
using B = Routines<'B'>;

// What a call may change: the process record's routines and the
// interface's own.
struct Plugged {
    os_create_mutex_routine create;
    os_lock_mutex_routine lock;
    os_unlock_mutex_routine unlock;
    os_delete_mutex_routine destroy;
    os_centi_sleep_routine sleep;
    os_create_mutex_routine api_create;
    os_lock_mutex_routine api_lock;
    os_unlock_mutex_routine api_unlock;
    os_delete_mutex_routine api_destroy;
    bool operator==(const Plugged &) const = default;
};
Plugged plugged() {
    const auto &e = os_environment;
    const auto &a = vorl::api_mutex;
    return {e.create_mutex,      e.lock_mutex,      e.unlock_mutex,      e.delete_mutex, e.centi_sleep_routine,
            a.create_mutex_addr, a.lock_mutex_addr, a.unlock_mutex_addr, a.delete_mutex_addr};
}
const Plugged kA = {A::create, A::lock, A::unlock, A::destroy, A::sleep,
                    A::create, A::lock, A::unlock, A::destroy};

TEST(ApiSetMutex, NullMutexRoutineIsRefusedAndChangesNothing) {
    ASSERT_EQ(VORL_set_mutex(A::create, A::lock, A::unlock, A::destroy, A::sleep), VORL__OK);
    struct Case {
        os_create_mutex_routine create;
        os_lock_mutex_routine lock;
        os_unlock_mutex_routine unlock;
        os_delete_mutex_routine destroy;
    } cases[] = {
        {nullptr, B::lock, B::unlock, B::destroy},
        {B::create, nullptr, B::unlock, B::destroy},
        {B::create, B::lock, nullptr, B::destroy},
        {B::create, B::lock, B::unlock, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    vorl::mutex_create();
    calls.clear();
    for (const auto &c : cases) {
        EXPECT_EQ(VORL_set_mutex(c.create, c.lock, c.unlock, c.destroy, B::sleep), VORL__BAD);
        EXPECT_EQ(VORLsetMutex(c.create, c.lock, c.unlock, c.destroy, B::sleep), VORL__BAD);
        EXPECT_EQ(plugged(), kA);
    }
    EXPECT_TRUE(calls.empty());  // the interface mutex was left alone
    EXPECT_EQ(vorl::api_mutex.mutex.init, 1);
}

TEST(ApiSetMutex, RefusedOnceTheConfigurationIsLoaded) {
    ASSERT_EQ(VORL_set_mutex(A::create, A::lock, A::unlock, A::destroy, A::sleep), VORL__OK);
    vorl::add_state(vorl::mm | vorl::qu);
    EXPECT_TRUE(vorl::has_state(vorl::mm));
    EXPECT_EQ(VORL_set_mutex(B::create, B::lock, B::unlock, B::destroy, B::sleep), VORL__NO);
    EXPECT_EQ(VORLsetMutex(B::create, B::lock, B::unlock, B::destroy, B::sleep), VORL__NO);
    EXPECT_EQ(plugged(), kA);

    vorl::remove_state(vorl::mm);
    EXPECT_FALSE(vorl::has_state(vorl::mm));
    EXPECT_TRUE(vorl::has_state(vorl::qu));
    EXPECT_EQ(VORLsetMutex(B::create, B::lock, B::unlock, B::destroy, B::sleep), VORL__OK);
}

TEST(ApiSetMutex, PlugsTheRoutinesAndTheSleepOnlyWhenGiven) {
    EXPECT_EQ(VORL_set_mutex(A::create, A::lock, A::unlock, A::destroy, A::sleep), VORL__OK);
    EXPECT_EQ(plugged(), kA);
    EXPECT_EQ(VORLsetMutex(B::create, B::lock, B::unlock, B::destroy, nullptr), VORL__OK);
    const Plugged expected = {B::create, B::lock, B::unlock, B::destroy, A::sleep,
                              B::create, B::lock, B::unlock, B::destroy};
    EXPECT_EQ(plugged(), expected);
}

TEST(ApiSetMutex, ReplugDeletesTheInterfaceMutexWithTheOldRoutines) {
    OS_MUTEX *m = &vorl::api_mutex.mutex;
    ASSERT_EQ(VORL_set_mutex(A::create, A::lock, A::unlock, A::destroy, nullptr), VORL__OK);
    vorl::add_state(vorl::opt_log);  // creates and takes the interface mutex
    ASSERT_EQ(VORL_set_mutex(B::create, B::lock, B::unlock, B::destroy, nullptr), VORL__OK);
    EXPECT_EQ(m->init, 0);
    vorl::remove_state(vorl::opt_log);
    const std::vector<Call> expected = {
        {'A', 'c', m}, {'A', 'l', m}, {'A', 'u', m},  // add_state
        {'A', 'l', m}, {'A', 'u', m},                 // reading the mm bit
        {'A', 'd', m},                                // deleting before replugging
        {'B', 'c', m}, {'B', 'l', m}, {'B', 'u', m},  // remove_state
    };
    EXPECT_EQ(calls, expected);
}

TEST(ApiSetMutex, InterfaceMutexWithoutRoutinesUsesTheLayer) {
    OS_MUTEX *m = &vorl::api_mutex.mutex;
    vorl::mutex_delete();  // never created: nothing to do
    EXPECT_EQ(m->init, 0);
    vorl::mutex_create();
    EXPECT_EQ(m->init, 1);
    vorl::add_state(vorl::log_);  // locking does nothing yet
    EXPECT_TRUE(vorl::has_state(vorl::log_));
    vorl::mutex_delete();
    EXPECT_EQ(m->init, 0);
    // Plugging afterwards creates it anew with the plugged routine.
    ASSERT_EQ(VORL_set_mutex(A::create, A::lock, A::unlock, A::destroy, nullptr), VORL__OK);
    calls.clear();
    vorl::mutex_lock();
    vorl::mutex_unlock();
    EXPECT_EQ(calls, (std::vector<Call>{{'A', 'c', m}, {'A', 'l', m}, {'A', 'u', m}}));
}

}  // namespace
