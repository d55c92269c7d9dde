// chunk_cache_test.cc - the process-wide cache of free chunks: at most 65
// kept, the heap path of the heap-check bit, the flush, and disposing of
// chunk and blob lists.  Every case runs in a process of its own, so the
// cache starts empty.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "mime/chunk_kit.h"
#include "support/posix_mutexes.h"
#include "vorl/mime/lookaside.h"
#include "vorl/os/environment.h"

namespace {

using namespace chunk_test;

std::set<da_chunk *> cached() {
    std::set<da_chunk *> s;
    for (da_chunk *c = da_chunk_cache; c != nullptr; c = c->next) s.insert(c);
    return s;
}

std::vector<da_chunk *> take(int n) {
    std::vector<da_chunk *> out;
    for (int i = 0; i < n; ++i) {
        da_chunk *c = reinterpret_cast<da_chunk *>(1);
        da_new_chunk_cache(&c);
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(c->prev, nullptr);
        EXPECT_EQ(c->next, nullptr);
        out.push_back(c);
    }
    return out;
}

void give_back(std::vector<da_chunk *> &chunks) {
    for (auto &c : chunks) {
        da_dispose_chunk_cache(&c);
        EXPECT_EQ(c, nullptr);
    }
}

TEST(ChunkCache, KeepsAtMost65) {
    da_init_lookaside_caches();
    ASSERT_EQ(da_chunk_cache_use, 0);
    auto chunks = take(66);
    da_chunk *sixty_sixth = chunks.back();
    give_back(chunks);
    EXPECT_EQ(da_chunk_cache_use, 65);
    auto held = cached();
    EXPECT_EQ(held.size(), 65u);
    EXPECT_EQ(held.count(sixty_sixth), 0u);
    // They go out again, and then the heap serves.
    chunks = take(65);
    EXPECT_EQ(da_chunk_cache_use, 0);
    EXPECT_EQ(std::set<da_chunk *>(chunks.begin(), chunks.end()), held);
    auto more = take(1);
    EXPECT_EQ(da_chunk_cache_use, 0);
    give_back(more);
    give_back(chunks);
    EXPECT_EQ(da_chunk_cache_use, 65);
    da_chunk *none = nullptr;
    da_dispose_chunk_cache(&none);
    da_dispose_chunk_cache(nullptr);
    EXPECT_EQ(da_chunk_cache_use, 65);
    da_flush_lookaside_caches();
    EXPECT_EQ(da_chunk_cache_use, 0);
    EXPECT_EQ(da_chunk_cache, nullptr);
}

// With bit value 2 of malloc_check the cache is neither popped nor pushed.
TEST(ChunkCache, HeapPathUnderTheHeapCheckBit) {
    da_init_lookaside_caches();
    auto three = take(3);
    give_back(three);
    ASSERT_EQ(da_chunk_cache_use, 3);
    int32_t saved = os_environment.malloc_check;
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    auto chunks = take(2);
    EXPECT_EQ(da_chunk_cache_use, 3);
    for (auto *c : chunks) EXPECT_EQ(cached().count(c), 0u);
    give_back(chunks);
    EXPECT_EQ(da_chunk_cache_use, 3);
    os_environment.malloc_check = saved;
    da_flush_lookaside_caches();
    EXPECT_EQ(da_chunk_cache_use, 0);
}

// Disposal follows next alone: prev links need not be intact.
TEST(ChunkCache, DisposingAListFollowsNext) {
    da_init_lookaside_caches();
    chunk_list list;
    write_lines(writer::line, list, pattern_lines(8192, 10));
    size_t n = list.chunks().size();
    ASSERT_EQ(n, 4u);
    for (da_chunk *c = list.first; c != nullptr; c = c->next) c->prev = nullptr;
    da_dispose_chunk_list(&list.first);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(da_chunk_cache_use, static_cast<int32_t>(n));
    da_dispose_chunk_list(&list.first);
    EXPECT_EQ(da_chunk_cache_use, static_cast<int32_t>(n));
}

TEST(ChunkCache, BlobListFreed) {
    da_blob *head = nullptr;
    for (int i = 0; i < 3; ++i) {
        auto *b = static_cast<da_blob *>(std::malloc(offsetof(da_blob, data) + 100));
        b->prev = nullptr;
        b->next = head;
        b->size = 100;
        b->length = 0;
        if (head != nullptr) head->prev = b;
        head = b;
    }
    da_dispose_blob_list(&head);  // the sanitizer build finds any left
    EXPECT_EQ(head, nullptr);
    da_dispose_blob_list(&head);
}

namespace pm = vorl::test::posix_mutexes;

// Start-up creates both mutexes; threads taking and giving back chunks at
// once never hold one chunk together, and the cache stays consistent.
TEST(ChunkCache, ThreadsShareItUnderTheMutex) {
    pm::plug();
    da_init_lookaside_caches();
    EXPECT_EQ(pm::created, (std::vector<OS_MUTEX *>{&da_service_mutex, &da_cache_mutex}));
    constexpr int kThreads = 8, kRounds = 2000, kHeld = 12;
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &clashes] {
            for (int round = 0; round < kRounds; ++round) {
                da_chunk *held[kHeld];
                for (auto &c : held) {
                    da_new_chunk_cache(&c);
                    c->length = t;
                }
                for (auto &c : held) {
                    if (c->length != t) ++clashes;
                    da_dispose_chunk_cache(&c);
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(clashes, 0);
    EXPECT_LE(da_chunk_cache_use, 65);
    EXPECT_EQ(cached().size(), static_cast<size_t>(da_chunk_cache_use));
    da_flush_lookaside_caches();
    pm::unplug();
}

}  // namespace
