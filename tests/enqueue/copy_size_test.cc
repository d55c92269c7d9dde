// copy_size_test.cc - the priority a copy is queued with, the size of its
// header as the destination writes it, and the failure of every recipient
// still in good standing, on site-a.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "enqueue/wtend_internal.h"
#include "header/header_dump.h"
#include "enqueue/saved_channels.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/notary.h"
#include "vorl/enqueue/start.h"
#include "vorl/header/writer.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

std::string padded(const std::string &name) { return name + std::string(32 - name.size(), ' '); }

class CopySize : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        ASSERT_TRUE(vorl::test::start_configuration());
        master_ = *mm_master_table;
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
        vstring ret = vs("sender@site-a.example"), envid{};
        ASSERT_EQ(mmc_winit(c_, padded("l").c_str(), &ret, &envid), RP_OK);
        state_.context = c_;
        state_.partial_maxblocks = INT32_MAX;
        state_.partial_maxlines = INT32_MAX;
        mm_master_table->block_size = 1;
        c_->mm_destination_channel = channel("tcp_local");
        c_->mm_real_channel = c_->mm_destination_channel;
    }
    void TearDown() override {
        mmc_sbend(&c_);
        channels_.restore();
        *mm_master_table = master_;
    }
    mm_channel *channel(const char *name) { return channels_.get(name); }

    vorl::test::Installation inst_;
    mm_master_record master_{};
    mm_context *c_ = nullptr;
    wtend_state state_{};
    SavedChannels channels_;
};

TEST_F(CopySize, PriorityFollowsTheSizeLimits) {
    mm_channel *ch = channel("tcp_local");
    struct Case {
        const char *what;
        bool limits;
        int32_t priority, size, want;
    } cases[] = {
        {"a missing priority is normal", false, -1, 10, 3},
        {"without priority limits the size does not count", false, 4, 1000000, 4},
        {"within every limit", true, 3, 10, 3},
        {"past the channel's normal limit only", true, 3, 250, 2},
        {"past the channel's non-urgent limit", true, 3, 450, 1},
        {"past the global second-class limit", true, 4, 5000, 0},
        {"past the global urgent limit, urgent", true, 4, 120, 3},
        {"a global limit above the priority's class does not lower it", true, 2, 120, 2},
        {"a channel limit raises a lower priority to its class", true, 0, 250, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        mm_master_table->priority_limits = k.limits;
        mm_master_table->urgent_global_blocklimit = 100;
        mm_master_table->normal_global_blocklimit = 1000;
        mm_master_table->non_urgent_global_blocklimit = 2000;
        mm_master_table->second_class_global_blocklimit = 3000;
        ch->urgent_blocklimit = INT32_MAX;
        ch->normal_blocklimit = 200;
        ch->non_urgent_blocklimit = 400;
        ch->second_class_blocklimit = INT32_MAX;
        state_.priority = k.priority;
        state_.rough_size = k.size;
        vorl::enqueue::fix_priority(ch, &state_);
        EXPECT_EQ(state_.priority, k.want);
    }
}

// A header of short lines is written as it was read: its size counts every
// line with a two-byte line end, and the empty line after it.
TEST_F(CopySize, HeaderSizeCountsTheWrittenLines) {
    const std::vector<std::string> lines = {"From: a@site-a.example", "To: b@site-a.example", "Subject: sizes",
                                            "Date: Mon, 28 Dec 2026 12:00:00 +0000"};
    std::string text;
    int32_t bytes = 2, count = 1;
    for (const std::string &l : lines) {
        text += l + "\n";
        bytes += static_cast<int32_t>(l.size()) + 2;
        ++count;
    }
    TestHeader h;
    push_pieces(h.h, text + "\n");
    mm_size_record size{7, 7, 7};
    vorl::enqueue::compute_header_size(h.h, true, false, &size, &state_);
    EXPECT_EQ(size.bytes, bytes);
    EXPECT_EQ(size.blocks, 0);
    EXPECT_EQ(size.lines, count);

    // Without init the counts add up; with blocks of 16 bytes the bytes
    // past a block are carried into blocks.
    vorl::enqueue::compute_header_size(h.h, false, false, &size, &state_);
    EXPECT_EQ(size.bytes, 2 * bytes);
    EXPECT_EQ(size.lines, 2 * count);
    mm_master_table->block_size = 16;
    vorl::enqueue::compute_header_size(h.h, true, false, &size, &state_);
    EXPECT_EQ(size.blocks * 16 + size.bytes, bytes);
    EXPECT_GE(size.bytes, 0);
    EXPECT_LE(size.bytes, 16);
}

TEST_F(CopySize, TrimmingCapsTheHeaderShareOfTheSplitLimits) {
    TestHeader h;
    std::string text;
    for (int i = 0; i < 20; ++i) text += "X-Line-" + std::to_string(i) + ": some text\n";
    push_pieces(h.h, text + "\n");
    mm_master_table->max_header_block_use = 0.5;
    mm_master_table->max_header_line_use = 0.25;
    state_.partial_maxblocks = 100;  // bytes, with blocks of one byte
    state_.partial_maxlines = 40;
    mm_size_record size{};
    vorl::enqueue::compute_header_size(h.h, true, true, &size, &state_);
    EXPECT_EQ(size.bytes, 50);
    EXPECT_EQ(size.lines, 10);

    mm_master_table->block_size = 10;
    state_.partial_maxblocks = 8;  // blocks: at most 4 for the header
    vorl::enqueue::compute_header_size(h.h, true, true, &size, &state_);
    EXPECT_EQ(size.blocks, 4);
    EXPECT_EQ(size.bytes, 0);

    state_.partial_maxblocks = INT32_MAX;
    state_.partial_maxlines = INT32_MAX;
    vorl::enqueue::compute_header_size(h.h, true, true, &size, &state_);
    EXPECT_EQ(size.lines, 21);
}

// A header written out line by line and pushed back in through the line
// writer is the header it was: the same lines of each type (the writer's
// output order is the new woven order), and a folded line comes back whole.
TEST_F(CopySize, WrittenLinesPushedBackRebuildTheHeader) {
    TestHeader original, rebuilt;
    push_pieces(original.h, "From: a@site-a.example\nTo: b@site-a.example, c@site-a.example\nSubject: " +
                                std::string(120, 'w') + " end\nX-Custom: one\n\n");
    c_->mm_state_and_header.header = rebuilt.h;
    c_->mm_state_and_header.state = nullptr;
    ASSERT_EQ(he_write_aligned_header(original.h, 80, 20, 0, nullptr, c_, mm_push_line), RP_OK);
    he_push_header(&c_->mm_state_and_header.state, rebuilt.h, "\n", 1);  // the empty line ends the last field
    free(c_->mm_state_and_header.state);
    c_->mm_state_and_header = {};
    for (int t = 0; t < HE_LINE_TYPES; ++t)
        EXPECT_EQ(dump_type(rebuilt.h, static_cast<he_line_types>(t)),
                  dump_type(original.h, static_cast<he_line_types>(t)))
            << t;
    EXPECT_NE(dump_type(rebuilt.h, he_subject).find(std::string(120, 'w') + " end"), std::string::npos);
    EXPECT_EQ(check_links(rebuilt.h), "");
}

TEST_F(CopySize, BytesOrBlocks) {
    vstring t = vs("12");
    vorl::enqueue::bbw(&t);
    EXPECT_EQ(str(t), "12 bytes");
    mm_master_table->block_size = 512;
    t = vs("3");
    vorl::enqueue::bbw(&t);
    EXPECT_EQ(str(t), "3 blocks");
}

TEST_F(CopySize, GoodToBadFailsEveryRecipientInGoodStanding) {
    for (const char *a : {"one@partner.example", "two@partner.example"}) {
        vstring address = vs(a), orig{};
        ASSERT_EQ(mmc_wadr(c_, &orig, &address), RP_OK);
    }
    c_->mm_local_reply.rp_line = vs("message too sensitive");
    EXPECT_EQ(vorl::enqueue::good_to_bad(7, 1, &state_), RP_OK);
    std::vector<std::string> failed;
    for (mm_notary *n = c_->mm_notary_recipients; n != nullptr; n = n->link) {
        EXPECT_EQ(n->action, mm_action_failed);
        EXPECT_EQ(n->status_value.class_ * 100 + n->status_value.subject * 10 + n->status_value.detail, 571);
        ASSERT_NE(n->status_comment, nullptr);
        EXPECT_EQ(str(n->status_comment->val), "message too sensitive");
        failed.push_back(str(n->val));
    }
    EXPECT_EQ(failed.size(), 2u);
    // Nothing is left in good standing: a second call records nothing.
    EXPECT_EQ(vorl::enqueue::good_to_bad(7, 1, &state_), 138);
}

}  // namespace
