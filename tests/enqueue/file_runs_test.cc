// file_runs_test.cc - which recipients share a message file, the sizes a
// file is announced and measured with, and the jobs a channel's new files
// ask for.
#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "enqueue/wtend_internal.h"
#include "enqueue/saved_channels.h"
#include "support/testkit.h"
#include "vorl/enqueue/start.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/strings.h"

namespace {

using vorl::enqueue::joins_run;
using vorl::test::vs;

// Records whose texts live in nodes the fixture keeps.
class Records {
  public:
    // Callers keep the returned pointer while more texts are added. That works because a deque's
    // emplace_back at the end leaves its existing elements where they are; a vector could move
    // them on growth and leave earlier records dangling.
    vstringl *text(const std::string &t) {
        nodes_.emplace_back();
        vstringl &n = nodes_.back();
        n.val = vs(t);
        return &n;
    }
    // Every call makes new nodes, so two records built alike share no pointers and can only match
    // by the contents of their texts. A host is a node, a start of 0 and a length. The receipt
    // value 276 has its two lowest bits clear and the 64 bit unset, which the receipt rows below
    // rely on.
    mm_address record(const std::string &host) {
        mm_address a{};
        vstringl *h = text(host);
        a.host = {h, 0, h->val.length};
        a.envelope_from = text("sender@Site-A.example");
        a.comments = text("a comment");
        a.delivery_receipt = 276;
        return a;
    }

  private:
    std::deque<vstringl> nodes_;
};

// The other fields stay zero, so notaryseparate is off until a row turns it on.
mm_channel channel_with(int32_t multiplicity, int32_t addrsperfile) {
    mm_channel ch{};
    ch.multiplicity = multiplicity;
    ch.addrsperfile = addrsperfile;
    return ch;
}

TEST(FileRuns, WhoSharesAFile) {
    Records r;
    // Only a non-null value that differs from the null header_addition of the first record. No
    // such record lies behind it, so it must not be read through.
    mm_header_addition_record *other_addition = reinterpret_cast<mm_header_addition_record *>(&r);
    struct Case {
        const char *what;
        // Takes the second recipient, the real channel and the destination, in that order. The
        // first recipient is never changed, so each row describes one difference between the two.
        std::function<void(mm_address &, mm_channel &, mm_channel &)> change;
        bool joins;
        bool joins_broadcast = false;  // a broadcast run compares no hosts and no hold flags
    } cases[] = {
        {"like recipients", [](mm_address &, mm_channel &, mm_channel &) {}, true},
        {"the sender's domain in another case",
         [&](mm_address &b, mm_channel &, mm_channel &) { b.envelope_from = r.text("sender@site-a.EXAMPLE"); }, true},
        {"the sender's local part in another case",
         [&](mm_address &b, mm_channel &, mm_channel &) { b.envelope_from = r.text("Sender@site-a.example"); }, false},
        {"comments in another case",
         [&](mm_address &b, mm_channel &, mm_channel &) { b.comments = r.text("A Comment"); }, true},
        {"other comments", [&](mm_address &b, mm_channel &, mm_channel &) { b.comments = r.text("another"); }, false},
        {"an empty comment",
         [&](mm_address &b, mm_channel &, mm_channel &) { b.comments = r.text(""); }, false},
        {"an errors-to of its own",
         [&](mm_address &b, mm_channel &, mm_channel &) { b.errors_to = r.text("errors@site-a.example"); }, false},
        {"a list tag", [&](mm_address &b, mm_channel &, mm_channel &) { b.list_tag = r.text("[list]"); }, false},
        {"other header additions",
         [&](mm_address &b, mm_channel &, mm_channel &) { b.header_addition = other_addition; }, false},
        {"a full bcc", [](mm_address &b, mm_channel &, mm_channel &) { b.full_bcc = TRUE; }, false},
        {"receipt bits above the two lowest",
         [](mm_address &b, mm_channel &, mm_channel &) { b.delivery_receipt = 276 + 64; }, true},
        {"the same bits when the destination keeps notifications apart",
         [](mm_address &b, mm_channel &, mm_channel &dest) {
             // 276 and 340 agree in their two lowest bits, which is enough in the row before; with
             // notaryseparate set, the same pair must part.
             b.delivery_receipt = 276 + 64;
             dest.notaryseparate = TRUE;
         },
         false},
        {"the lowest receipt bits", [](mm_address &b, mm_channel &, mm_channel &) { b.delivery_receipt = 277; }, false},
        {"another sequence number", [](mm_address &b, mm_channel &, mm_channel &) { b.sequence_number = 5; }, false},
        {"a held file", [](mm_address &b, mm_channel &, mm_channel &) { b.logreceived = 4; }, false, true},
        {"naming in Received does not part them",
         [](mm_address &b, mm_channel &, mm_channel &) { b.logreceived = 1; }, true},
        {"single multiplicity", [](mm_address &, mm_channel &real, mm_channel &) { real.multiplicity = single_; },
         false},
        {"the file is full", [](mm_address &, mm_channel &real, mm_channel &) { real.addrsperfile = 2; }, false},
        {"single_system at another host",
         [&](mm_address &b, mm_channel &real, mm_channel &) {
             real.multiplicity = single_system;
             // The length is written by hand and has to fit the text: 13 for other.example, and 15
             // for PARTNER.example in the next row.
             b.host = {r.text("other.example"), 0, 13};
         },
         false, true},
        {"single_system at the host in another case",
         [&](mm_address &b, mm_channel &real, mm_channel &) {
             real.multiplicity = single_system;
             b.host = {r.text("PARTNER.example"), 0, 15};
         },
         true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Records and channels are built anew for each row, so no change carries over to the next.
        mm_address a = r.record("partner.example"), b = r.record("partner.example");
        mm_channel real = channel_with(multiple, 10), dest = channel_with(multiple, 10);
        k.change(b, real, dest);
        // The 2 is the number of recipients already in the file. It is below the usual limit of 10
        // and equal to the limit set by the row for a full file, which therefore refuses a third.
        EXPECT_EQ(joins_run(&a, &b, &real, &dest, 2), k.joins);
        // With false as the last argument the run is a broadcast one. Whatever joins an ordinary
        // run must join here too, so joins_broadcast is set only where the answer turns from no to
        // yes.
        EXPECT_EQ(joins_run(&a, &b, &real, &dest, 2, false), k.joins || k.joins_broadcast);
    }
}

TEST(FileRuns, SevenLikeRecipientsInFilesOfThree) {
    Records r;
    std::vector<mm_address> list;
    for (int i = 0; i < 7; ++i) list.push_back(r.record("partner.example"));
    mm_channel real = channel_with(multiple, 3);
    std::vector<int> files;
    int in_file = 1;
    // Neighbours are compared, with the count of the current file. The count reaches 3 at i = 3
    // and again at i = 6; both times the join is refused, the file is recorded and the count
    // restarts at 1.
    for (size_t i = 1; i < list.size(); ++i) {
        if (joins_run(&list[i - 1], &list[i], &real, &real, in_file)) {
            ++in_file;
        } else {
            files.push_back(in_file);
            in_file = 1;
        }
    }
    // No refusal follows the last recipient, so the file still open is recorded here; without this
    // the final 1 would be missing.
    files.push_back(in_file);
    EXPECT_EQ(files, (std::vector<int>{3, 3, 1}));
}

TEST(FileRuns, JobsForTheWakeUp) {
    struct Case {
        // Jobs are rounded up: 51 recipients at 10 a job want 6, and 5 files at 2 a job want 3.
        // With both limits set the larger result counts: 5 recipients give 1 job, 9 files give 5,
        // so 5. A maxjobs of 4 cuts 10 jobs to 4, while zero or a negative maxjobs still leaves
        // one. In the last row pendingignore is 2 and 3 jobs become 2003, well above the maxjobs
        // of 100.
        int32_t addrsperjob, filesperjob, maxjobs, pendingignore, recipients, files, want;
    } cases[] = {
        {0, 0, 100, 0, 50, 5, 1},     {10, 0, 100, 0, 50, 5, 5},   {10, 0, 100, 0, 51, 5, 6},
        {0, 2, 100, 0, 50, 5, 3},     {10, 2, 100, 0, 5, 9, 5},    {10, 0, 4, 0, 100, 1, 4},
        {10, 0, 0, 0, 100, 1, 1},     {10, 0, -3, 0, 100, 1, 1},   {1, 0, 100, 2, 3, 1, 2003},
    };
    for (const Case &k : cases) {
        mm_channel ch{};
        ch.addrsperjob = k.addrsperjob;
        ch.filesperjob = k.filesperjob;
        ch.maxjobs = k.maxjobs;
        ch.pendingignore = k.pendingignore;
        EXPECT_EQ(vorl::enqueue::wake_jobs(&ch, k.recipients, k.files), k.want)
            << k.addrsperjob << " " << k.filesperjob << " " << k.maxjobs << " " << k.recipients << " " << k.files;
    }
}

class FileSizes : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        ASSERT_TRUE(vorl::test::start_configuration());
        // The tests change the block size in the global master table, so the configured value is
        // kept here for TearDown to put back.
        saved_ = mm_master_table->block_size;
    }
    void TearDown() override { mm_master_table->block_size = saved_; }
    vorl::test::Installation inst_;
    int32_t saved_ = 0;
};

TEST_F(FileSizes, EstimateAndCopySize) {
    mm_context c{};
    c.mm_message_size = {5000, 0, 100};
    c.mm_header_size = {1000, 0, 20};
    mm_master_table->block_size = 1;
    // The expected size is two bytes more than message and header together: 5000 + 1000 + 2 =
    // 6002. The estimate divides by 512 and adds one, giving 11 + 1 = 12; the third number of each
    // size does not enter into it.
    EXPECT_EQ(vorl::enqueue::block_estimate(&c), 6002 / 512 + 1);
    EXPECT_EQ(vorl::enqueue::copy_size(c.mm_message_size, c.mm_header_size), 6002);

    // Counted in blocks of 1024: the whole blocks, and the bytes left over.
    mm_master_table->block_size = 1024;
    c.mm_message_size = {100, 7, 100};
    c.mm_header_size = {30, 1, 20};
    // Eight whole blocks of 1024 count as 16 units of 512. The 100 + 30 + 2 leftover bytes add
    // about 0.26 and the fixed one makes 17.26, cut to 17.
    EXPECT_EQ(vorl::enqueue::block_estimate(&c), static_cast<int32_t>(8 * 2.0 + 132 / 512.0 + 1));
    EXPECT_EQ(vorl::enqueue::copy_size(c.mm_message_size, c.mm_header_size), 7 + 1 + 1);
    // The leftovers now come to 1023 + 30 + 2 = 1055 bytes, more than one block of 1024, so they
    // round up to two blocks instead of one and the copy size is 10.
    c.mm_message_size = {1023, 7, 100};
    EXPECT_EQ(vorl::enqueue::copy_size(c.mm_message_size, c.mm_header_size), 7 + 1 + 2);
}

TEST_F(FileSizes, DestinationSetUp) {
    SavedChannels channels;
    mm_channel *dest = channels.get("tcp_local");
    mm_context *c = nullptr;
    ASSERT_EQ(mmc_sbinit(&c), RP_OK);
    wtend_state st{};
    st.context = c;
    mm_master_table->block_size = 1;
    c->mm_message_size = {1000, 0, 10};
    c->mm_header_size = {24, 0, 2};
    // The partial limits are the smaller of the channel's own and the context's: 100 against 50
    // gives 50 blocks, 2000 against 30 gives 30 lines. INT32_MAX stands for a context that does
    // not restrict. The row with rules comes first, so the second also shows that the channel name
    // left in the shared context is emptied again.
    struct Case {
        boolean rules;
        int32_t own_blocks, own_lines, context_blocks, context_lines;
        const char *rules_channel;
        int32_t blocks, lines;
    } cases[] = {
        {TRUE, 100, 2000, 50, INT32_MAX, "tcp_local", 50, 2000},
        {FALSE, 100, 2000, INT32_MAX, 30, "", 100, 30},
    };
    for (const Case &k : cases) {
        dest->rules = k.rules;
        dest->maxblocks = k.own_blocks;
        dest->maxlines = k.own_lines;
        dest->headerset7.name = dest->headerset8.name = 0;
        c->mm_maxblocks = k.context_blocks;
        c->mm_maxlines = k.context_lines;
        // The set-up returns the block estimate: 1000 + 24 + 2 = 1026 bytes, so 2 + 1 = 3.
        EXPECT_EQ(vorl::enqueue::destination_setup(&st, dest), 1026 / 512 + 1);
        EXPECT_EQ(vorl::test::str(c->mm_destination_rules_channel), k.rules_channel);
        EXPECT_EQ(st.partial_maxblocks, k.blocks);
        EXPECT_EQ(st.partial_maxlines, k.lines);
        EXPECT_EQ(c->mm_dest_charset7.length, 0);
    }
    // Both rows work on the one context, so it is ended only after the loop.
    mmc_sbend(&c);
}

}  // namespace
