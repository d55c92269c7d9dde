// end_recipients_test.cc - the disk limit at the end of the recipient
// list: the arithmetic as a table (shared among the standard copies,
// the scratch area once, unknown figures and a queue area no standard
// copy uses bound nothing, values past the integer range stay unbounded),
// and the call on a site-a installation measuring its own file systems.
#include <stdio.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "enqueue/end_recipients_internal.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"

namespace vorl::test {
namespace {

constexpr int32_t kNone = INT32_MAX;

TEST(DiskLimit, TheFreeSpaceBecomesBlocksForEveryCopy) {
    struct Case {
        int32_t queue, scratch, block_size, copies;
        int32_t queue_limit, scratch_limit, limit;
    } cases[] = {
        {1000000, -1, 1024, 2, 250000, kNone, 250000},
        {1000000, 100000, 1024, 2, 250000, 50000, 50000},  // the scratch area is smaller
        {1000000, 100000, 1024, 40, 12500, 50000, 12500},  // many copies: the queue is smaller
        {-1, -1, 1024, 2, kNone, kNone, kNone},             // nothing known
        {1000000, -1, 1024, 0, kNone, kNone, kNone},        // only alternate queues
        {0, -1, 1024, 0, kNone, kNone, kNone},              // 0 / 0 never reaches the limit
        {0, 0, 1024, 1, 0, 0, 0},                           // full disks
        {3, 3, 1024, 1, 1, 1, 1},                           // 1.5 blocks cut towards zero
        {kNone, kNone, 1, 1, kNone, kNone, kNone},          // beyond the integer range
        {kNone, 1000, 1, 1, kNone, 512000, 512000},
        {4096, -1, 0, 1, 2048, kNone, 2048},                // no block size: the default 1024
    };
    for (const Case &k : cases) {
        const vorl::enqueue::disk_limits d = vorl::enqueue::mm_disk_limits(k.queue, k.scratch, k.block_size, k.copies);
        EXPECT_EQ(d.queue, k.queue_limit) << k.queue << "/" << k.scratch << "/" << k.block_size << "/" << k.copies;
        EXPECT_EQ(d.scratch, k.scratch_limit) << k.queue << "/" << k.scratch << "/" << k.block_size << "/" << k.copies;
        EXPECT_EQ(d.limit, k.limit) << k.queue << "/" << k.scratch << "/" << k.block_size << "/" << k.copies;
    }
}

TEST(DiskLimit, ANullContextDoesNothing) { EXPECT_EQ(mmc_waend(nullptr), RP_OK); }

class EndOfRecipients : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(inst_.start_site_a()); }
    void TearDown() override {
        if (c_ != nullptr) mmc_sbend(&c_);
        mm_end(TRUE);
    }
    // The disk limit after mmc_waend with copies standard copies, and the
    // free-space figures the call reported.
    int32_t end_list(int32_t copies, int32_t *queue, int32_t *scratch, std::string *debug) {
        if (c_ == nullptr) mmc_sbinit(&c_);
        c_->mm_std_copy_estimate = copies;
        c_->mm_context_debug = 2;
        c_->mm_disklimit = 17;
        debug_capture capture;
        EXPECT_EQ(mmc_waend(c_), RP_OK);
        *debug = capture.text();
        const size_t at = debug->find("  Queue area size ");
        EXPECT_NE(at, std::string::npos) << *debug;
        if (at == std::string::npos ||
            sscanf(debug->c_str() + at, "  Queue area size %d, temp area size %d", queue, scratch) != 2)
            ADD_FAILURE() << *debug;
        return c_->mm_disklimit;
    }
    Installation inst_;
    mm_context *c_ = nullptr;
};

// The limit agrees with the figures the call measured, worked out again
// in whole numbers; a queue term is announced only when it is taken.
TEST_F(EndOfRecipients, TheLimitFollowsTheMeasuredFreeSpace) {
    const int64_t block = mm_master_table->block_size;
    for (const int32_t copies : {1, 3, 0}) {
        int32_t queue = -2, scratch = -2;
        std::string debug;
        const int32_t limit = end_list(copies, &queue, &scratch, &debug);
        ASSERT_GE(queue, 0) << "the test installation's queue is measurable";
        ASSERT_GE(scratch, 0);
        const int64_t queue_term = copies > 0 ? int64_t{queue} * 512 / block / copies : INT32_MAX;
        const int64_t scratch_term = int64_t{scratch} * 512 / block;
        const int64_t want = std::min<int64_t>({queue_term, scratch_term, INT32_MAX});
        EXPECT_EQ(limit, want) << copies << "\n" << debug;
        EXPECT_NE(debug.find("mmc_waend(0x"), std::string::npos) << debug;
        EXPECT_NE(debug.find("  Copy estimate is "), std::string::npos) << debug;
        EXPECT_EQ(debug.find("effective free queue space") != std::string::npos,
                  copies > 0 && queue_term < INT32_MAX)
            << copies << "\n" << debug;
    }
}

}  // namespace
}  // namespace vorl::test
