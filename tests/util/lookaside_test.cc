// lookaside_test.cc - the free lists of vstring, vstringl and bigvstringl blocks.
//
// A counting wrapper around malloc and free is plugged in as the lists'
// heap, so each case sees exactly which takes and give-backs reached the
// heap; the list counts come from the internal accessor.  The threaded case
// plugs POSIX mutexes into the mutex layer and checks that no block is ever
// handed to two owners and none is lost.

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/posix_mutexes.h"
#include "util/lookaside.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

std::atomic<long> allocations{0};
std::atomic<long> releases{0};

void *counting_allocate(size_t size) {
    ++allocations;
    return malloc(size);
}
void counting_release(void *block) {
    ++releases;
    free(block);
}

// The operations of one list, so that every case runs over all three.
struct ListOps {
    const char *name;
    int which;
    size_t size;
    void *(*take)();
    void (*give)(void **);  // sets the pointer to null
};

template <class T, void (*New)(T **), void (*Dispose)(T **)>
ListOps ops(const char *name, int which) {
    return {name, which, sizeof(T),
            [] {
                T *p = nullptr;
                New(&p);
                return static_cast<void *>(p);
            },
            [](void **p) {
                T *block = static_cast<T *>(*p);
                Dispose(&block);
                *p = block;
            }};
}

const ListOps kLists[] = {
    ops<vstring, new_vstring_cache, dispose_vstring_cache>("vstring", vorl::lookaside_vstring),
    ops<vstringl, new_vstringl_cache, dispose_vstringl_cache>("vstringl", vorl::lookaside_vstringl),
    ops<bigvstringl, new_bigvstringl_cache, dispose_bigvstringl_cache>("bigvstringl",
                                                                        vorl::lookaside_bigvstringl),
};

class LookasideLists : public ::testing::Test {
  protected:
    void SetUp() override {
        flush_lookaside_caches();
        saved_heap_ = vorl::lookaside_heap;
        vorl::lookaside_heap = {counting_allocate, counting_release};
        allocations = 0;
        releases = 0;
    }
    void TearDown() override {
        os_environment.malloc_check = 0;
        flush_lookaside_caches();
        EXPECT_EQ(allocations, releases) << "blocks lost";
        vorl::lookaside_heap = saved_heap_;
    }

    vorl::lookaside_heap_routines saved_heap_{};
};

TEST_F(LookasideLists, KeepAtMost65AndFreeTheRest) {
    for (const ListOps &list : kLists) {
        SCOPED_TRACE(list.name);
        allocations = releases = 0;
        std::vector<void *> blocks;
        for (int i = 0; i < 70; ++i) blocks.push_back(list.take());
        EXPECT_EQ(allocations, 70);
        for (void *&block : blocks) {
            list.give(&block);
            EXPECT_EQ(block, nullptr);
        }
        EXPECT_EQ(vorl::lookaside_count(list.which), 65);
        EXPECT_EQ(releases, 5);

        // Taking back comes from the list, not the heap, until it is empty.
        for (int i = 0; i < 65; ++i) blocks[static_cast<size_t>(i)] = list.take();
        EXPECT_EQ(allocations, 70);
        EXPECT_EQ(vorl::lookaside_count(list.which), 0);
        void *fresh = list.take();
        EXPECT_EQ(allocations, 71);
        list.give(&fresh);
        for (int i = 0; i < 65; ++i) list.give(&blocks[static_cast<size_t>(i)]);
        flush_lookaside_caches();
        EXPECT_EQ(vorl::lookaside_count(list.which), 0);
        EXPECT_EQ(allocations, releases);
    }
}

TEST_F(LookasideLists, LastGivenIsFirstTaken) {
    for (const ListOps &list : kLists) {
        SCOPED_TRACE(list.name);
        void *a = list.take(), *b = list.take();
        void *a_seen = a, *b_seen = b;
        list.give(&a);
        list.give(&b);
        EXPECT_EQ(list.take(), b_seen);
        EXPECT_EQ(list.take(), a_seen);
        a = a_seen;
        b = b_seen;
        list.give(&a);
        list.give(&b);
    }
}

TEST_F(LookasideLists, NullGiveBackIsIgnored) {
    for (const ListOps &list : kLists) {
        void *none = nullptr;
        list.give(&none);
        EXPECT_EQ(vorl::lookaside_count(list.which), 0) << list.name;
    }
    dispose_vstring_cache(nullptr);
    dispose_vstringl_list(nullptr);
    vstringl *empty = nullptr;
    dispose_vstringl_list(&empty);
    new_vstring_cache(nullptr);
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(releases, 0);
}

TEST_F(LookasideLists, BypassBitGoesStraightToTheHeap) {
    for (const ListOps &list : kLists) {
        SCOPED_TRACE(list.name);
        void *held = list.take();
        list.give(&held);  // one block on the list
        os_environment.malloc_check = OS_MALLOC_BYPASS_CACHES | OS_MALLOC_FILL;
        long allocated = allocations, released = releases;
        std::vector<void *> blocks;
        for (int i = 0; i < 3; ++i) blocks.push_back(list.take());
        EXPECT_EQ(allocations - allocated, 3);
        for (void *&block : blocks) list.give(&block);
        EXPECT_EQ(releases - released, 3);
        EXPECT_EQ(blocks[0], nullptr);
        EXPECT_EQ(vorl::lookaside_count(list.which), 1);
        os_environment.malloc_check = 0;
    }
}

// Chains are given back first to last, so the last node is taken first.
TEST_F(LookasideLists, ChainsAreGivenBackNodeByNode) {
    vstringl *nodes[3];
    for (vstringl *&node : nodes) new_vstringl_cache(&node);
    nodes[0]->link = nodes[1];
    nodes[1]->link = nodes[2];
    nodes[2]->link = nullptr;
    vstringl *head = nodes[0];
    dispose_vstringl_list(&head);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(vorl::lookaside_count(vorl::lookaside_vstringl), 3);
    vstringl *back[3];
    for (vstringl *&node : back) new_vstringl_cache(&node);
    EXPECT_EQ(back[0], nodes[2]);
    EXPECT_EQ(back[1], nodes[1]);
    EXPECT_EQ(back[2], nodes[0]);
    for (vstringl *&node : back) dispose_vstringl_cache(&node);

    bigvstringl *big[2];
    for (bigvstringl *&node : big) new_bigvstringl_cache(&node);
    big[0]->link = big[1];
    big[1]->link = nullptr;
    bigvstringl *big_head = big[0];
    dispose_bigvstringl_list(&big_head);
    EXPECT_EQ(big_head, nullptr);
    EXPECT_EQ(vorl::lookaside_count(vorl::lookaside_bigvstringl), 2);
}

namespace pm = vorl::test::posix_mutexes;

class PluggedMutexes {
  public:
    PluggedMutexes() {
        pm::plug();
        init_lookaside_caches();
    }
    ~PluggedMutexes() {
        for (OS_MUTEX *m : {&random_mutex, &debug_mutex, &bigvstringl_cache_mutex,
                            &vstringl_cache_mutex, &vstring_cache_mutex})
            os_delete_mutex(m);
        pm::unplug();
    }
};

TEST_F(LookasideLists, StartUpCreatesTheMutexesInOrder) {
    PluggedMutexes plugged;
    std::vector<OS_MUTEX *> want = {&random_mutex, &debug_mutex, &bigvstringl_cache_mutex,
                                    &vstringl_cache_mutex, &vstring_cache_mutex};
    EXPECT_EQ(pm::created, want);
    // The debug mutex is really held between lock and unlock.
    lock_debug_mutex();
    EXPECT_EQ(pthread_mutex_trylock(pm::platform(&debug_mutex)), EBUSY);
    unlock_debug_mutex();
    EXPECT_EQ(pthread_mutex_trylock(pm::platform(&debug_mutex)), 0);
    pthread_mutex_unlock(pm::platform(&debug_mutex));
}

// Every heap call of a take or give-back runs with the list's mutex free.
std::atomic<int> heap_calls_under_lock{0};
void note_if_locked() {
    for (OS_MUTEX *m : {&vstring_cache_mutex, &vstringl_cache_mutex, &bigvstringl_cache_mutex}) {
        if (pthread_mutex_trylock(pm::platform(m)) != 0)
            ++heap_calls_under_lock;
        else
            pthread_mutex_unlock(pm::platform(m));
    }
}
void *checking_allocate(size_t size) {
    note_if_locked();
    return counting_allocate(size);
}
void checking_release(void *block) {
    note_if_locked();
    counting_release(block);
}

TEST_F(LookasideLists, HeapCallsRunWithoutTheListLocked) {
    PluggedMutexes plugged;
    vorl::lookaside_heap = {checking_allocate, checking_release};
    heap_calls_under_lock = 0;
    for (const ListOps &list : kLists) {
        std::vector<void *> blocks;
        for (int i = 0; i < 70; ++i) blocks.push_back(list.take());
        for (void *&block : blocks) list.give(&block);
    }
    flush_lookaside_caches();
    EXPECT_EQ(releases, 3 * 70);
    EXPECT_EQ(heap_calls_under_lock, 0);
}

// Threads take and give back blocks of all three kinds.  Each block carries
// its owner's tag while it is held; a block handed to two owners at once
// would show a foreign tag.  At the end every block taken from the heap has
// gone back to it or sits on a list.
TEST_F(LookasideLists, ThreadsNeverShareABlock) {
    PluggedMutexes plugged;
    constexpr int kThreads = 8, kRounds = 4000;
    std::atomic<int> shared_blocks{0};
    auto worker = [&](int id) {
        std::mt19937 random(static_cast<unsigned>(id) * 7919u);
        std::vector<std::pair<int, void *>> held;
        for (int round = 0; round < kRounds; ++round) {
            if (held.size() < 40 && (held.empty() || random() % 2)) {
                const ListOps &list = kLists[random() % 3];
                void *block = list.take();
                memset(block, id, list.size);
                held.push_back({list.which, block});
            } else {
                size_t i = random() % held.size();
                auto [which, block] = held[i];
                const unsigned char *bytes = static_cast<const unsigned char *>(block);
                for (size_t b = 0; b < kLists[which].size; b += 61)
                    if (bytes[b] != id) ++shared_blocks;
                kLists[which].give(&block);
                held[i] = held.back();
                held.pop_back();
            }
        }
        for (auto [which, block] : held) kLists[which].give(&block);
    };
    std::vector<std::thread> threads;
    for (int id = 1; id <= kThreads; ++id) threads.emplace_back(worker, id);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(shared_blocks, 0);
    long held = 0;
    for (const ListOps &list : kLists) {
        int count = vorl::lookaside_count(list.which);
        EXPECT_LE(count, 65) << list.name;
        held += count;
    }
    EXPECT_EQ(allocations - releases, held);
}

}  // namespace
