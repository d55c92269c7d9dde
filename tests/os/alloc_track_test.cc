// alloc_track_test.cc - checked allocation and the tracked-block list: the
// list's order under threads (with the platform mutexes plugged), and the
// dump, whose lines are checked against glibc's own formatting.

#include <stdio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/fatal_exit.h"
#include "vorl/os/alloc_track.h"
#include "vorl/os/environment.h"
#include "vorl/os/p_thread.h"
#include "vorl/status.h"

namespace {

// Follows the forward links and checks at each block that the back link names the one just left.
// The tail must be the last block seen, or null for an empty list, so a half-done insertion or
// removal shows in either direction.
std::vector<os_track_memory *> walk() {
    std::vector<os_track_memory *> out;
    const os_track_memory *back = nullptr;
    for (os_track_memory *h = os_new_head; h != nullptr; h = h->forw) {
        EXPECT_EQ(h->back, back);
        back = h;
        out.push_back(h);
    }
    EXPECT_EQ(os_new_tail, back);
    return out;
}

// Points the shared output file at a temporary one for the length of the dump, then sets it to
// null before reading the text back.
std::string dump() {
    FILE *f = tmpfile();
    os_environment.output_file = f;
    os_dump_track();
    os_environment.output_file = nullptr;
    std::string text;
    rewind(f);
    // c is an int so that EOF stays distinct from a byte of value 255.
    for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
    fclose(f);
    return text;
}

TEST(AllocTrack, ListAndDumpInAllocationOrder) {
    const std::string long_file = std::string(300, 'f');
    void *a = os_new_track(10, "alpha.cc", 11);
    // A size of zero still has to give a block of its own, which is listed like the others.
    void *b = os_new_track(0, "beta_of_a_rather_long_source_file_name_here.cc", 22);
    void *c = os_new_track(300, long_file.c_str(), 33);
    void *d = os_new_track(1, nullptr, 44);
    ASSERT_TRUE(a && b && c && d);
    for (void *p : {a, b, c, d}) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    memset(c, 0x33, 300);  // the caller's part is whole
    std::vector<os_track_memory *> list = walk();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[2]->lfil.length, VSTRING_CAPACITY);
    EXPECT_EQ(list[0]->osiz, 10);
    // b sits between two others, so its removal has to join a and c. The null call after it must
    // leave the list alone.
    os_dispose_track(b);
    os_dispose_track(nullptr);
    list = walk();
    ASSERT_EQ(list.size(), 3u);

    std::string want = "Dump of allocated memory: \n";
    const char *files[] = {"alpha.cc", long_file.c_str(), ""};
    const int lines[] = {11, 33, 44}, sizes[] = {10, 300, 1};
    for (size_t i = 0; i < 3; ++i) {
        char line[200];
        // The name is padded or cut to exactly 40 characters: "alpha.cc" gets 32 blanks before it,
        // and the long name loses 260 of its 300 letters. The address is that of the list entry,
        // not the pointer handed to the caller.
        snprintf(line, sizeof line, "%40.40s%10d%10d0x%.8lx\n", files[i], lines[i], sizes[i],
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(list[i])));
        want += line;
    }
    EXPECT_EQ(dump(), want);
    for (void *p : {a, c, d}) os_dispose_track(p);
    EXPECT_EQ(os_new_head, nullptr);
    EXPECT_EQ(os_new_tail, nullptr);
    // A negative size is refused with null, and the dump that follows shows that no entry was left
    // behind.
    EXPECT_EQ(os_new_track(-1, "x", 1), nullptr);
    EXPECT_EQ(dump(), "Dump of allocated memory: \n");
}

TEST(AllocTrack, ListStaysWholeUnderThreads) {
    // Must come before the threads start, since they all change the same list.
    ASSERT_EQ(p_thread_set_mutex(), VORL__OK);
    std::vector<std::thread> threads;
    // Sized up front, so each thread appends only to its own inner vector and the test needs no
    // lock for it.
    std::vector<std::vector<void *>> kept(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &kept] {
            for (int i = 0; i < 2000; ++i) {
                void *p = os_new_track(8, "thread", t);
                // Keeps every third block, 667 of each thread's 2000, so insertions and removals
                // mix and 2668 blocks remain in all.
                if (i % 3 == 0)
                    kept[static_cast<size_t>(t)].push_back(p);
                else
                    os_dispose_track(p);
            }
        });
    for (std::thread &th : threads) th.join();
    size_t total = 0;
    for (const auto &k : kept) total += k.size();
    EXPECT_EQ(walk().size(), total);
    for (const auto &k : kept)
        for (void *p : k) os_dispose_track(p);
    EXPECT_TRUE(walk().empty());
}

TEST(AllocTrack, CheckedBlocksFillAndLengthWords) {
    // The setting is shared by the whole program, so the old value is put back at the end.
    const int32_t saved = os_environment.malloc_check;
    os_environment.malloc_check = OS_MALLOC_FILL;
    auto *p = static_cast<unsigned char *>(os_malloc(37));
    for (int i = 0; i < 37; ++i) ASSERT_EQ(p[i], 0xA5) << i;
    os_free(p);

    os_environment.malloc_check = OS_MALLOC_FILL | OS_MALLOC_LENGTH_WORDS;
    for (size_t size : {0, 1, 37, 4096}) {
        auto *q = static_cast<unsigned char *>(os_malloc(size));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 16, 0u);
        uint32_t word;
        // The length is a 32-bit word in the four bytes just before the caller's block. A request
        // for zero bytes is recorded, and filled, as one byte.
        memcpy(&word, q - 4, 4);
        EXPECT_EQ(word, size == 0 ? 1u : size);
        for (size_t i = 0; i < word; ++i) ASSERT_EQ(q[i], 0xA5);
        memset(q, 0, word);
        os_free(q);
    }
    os_free(nullptr);
    os_environment.malloc_check = saved;
}

TEST(AllocTrack, FailedAllocationTakesTheFatalExit) {
    const int32_t saved = os_environment.malloc_check;
    os_environment.malloc_check = OS_MALLOC_LENGTH_WORDS;  // a size its word cannot hold
    int code = 0;
    // The recovery point turns the fatal exit into a return value of 1 and stores the exit code,
    // so the test program survives it.
    EXPECT_EQ(vorl::os::with_recovery_point([] { os_malloc(SIZE_MAX); }, &code), 1);
    EXPECT_EQ(code, -2);
    // The largest 32-bit value is refused as well, not only sizes beyond it.
    EXPECT_EQ(vorl::os::with_recovery_point([] { os_malloc(static_cast<size_t>(UINT32_MAX)); }, &code), 1);
    os_environment.malloc_check = saved;
}

}  // namespace
