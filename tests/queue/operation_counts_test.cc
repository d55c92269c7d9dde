// Counting an operation through log_make_entries: each operation counts a
// message once per channel and every recipient once, takes stored counts
// down with queue-time and size bins for deliveries, failures and final
// attempts, and leaves the job counters alone; one more process counts
// into the same section.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/counters_kit.h"
#include "queue/log_kit.h"
#include "support/debug_capture.h"

namespace {

using Stats = log_channel_cstats;
// The counters are compared as a plain array of 32-bit words, which holds only while the structure
// consists of such words without padding.
constexpr int stats_words = sizeof(Stats) / sizeof(int32_t);

// The names must follow the order of the structure's members, one per word. A word added to the
// structure without a name here would leave a null pointer, from which is_time_word would build a
// string.
const char *const field_names[stats_words] = {
    "receivedmessages", "submittedmessages", "storedmessages", "deliveredmessages", "rejectedmessages",
    "failedmessages", "attemptedmessages", "receivedvolume", "submittedvolume", "storedvolume", "deliveredvolume",
    "rejectedvolume", "failedvolume", "attemptedvolume", "receivedrecipients", "submittedrecipients",
    "storedrecipients", "deliveredrecipients", "rejectedrecipients", "failedrecipients", "attemptedrecipients",
    "deliveredfirstmessages", "deliveredqueuecount", "deliveredqueuetime", "deliveredfirstqueuecount",
    "deliveredfirstqueuetime", "jobmessages", "jobcount", "deliveredvolumebins[0]", "deliveredvolumebins[1]",
    "deliveredvolumebins[2]", "deliveredvolumebins[3]", "deliveredvolumebins[4]", "firstqueuecountbins[0]",
    "firstqueuecountbins[1]", "firstqueuecountbins[2]", "firstqueuecountbins[3]", "firstqueuecountbins[4]",
    "firstqueuetimebins[0]", "firstqueuetimebins[1]", "firstqueuetimebins[2]", "firstqueuetimebins[3]",
    "firstqueuetimebins[4]", "queuecountbins[0]", "queuecountbins[1]", "queuecountbins[2]", "queuecountbins[3]",
    "queuecountbins[4]", "queuetimebins[0]", "queuetimebins[1]", "queuetimebins[2]", "queuetimebins[3]",
    "queuetimebins[4]"};

// The queue-time words: the clock may tick once between the case's start
// and the counting.
bool is_time_word(int i) {
    const std::string n = field_names[i];
    // Finds the totals as well as the bins of seconds. The names with "queuecount" do not match,
    // so counts are compared exactly.
    return n.find("queuetime") != std::string::npos;
}

void expect_stats(const Stats &actual, const Stats &expected) {
    const auto *a = reinterpret_cast<const int32_t *>(&actual);
    const auto *e = reinterpret_cast<const int32_t *>(&expected);
    for (int i = 0; i < stats_words; ++i) {
        // An expected 100 accepts 100 or 101. An expected zero gets no such leeway: a queue time
        // that should not be counted must not show up as 1.
        if (is_time_word(i) && e[i] != 0 && a[i] >= e[i] && a[i] <= e[i] + 1) continue;
        EXPECT_EQ(a[i], e[i]) << field_names[i];
    }
}

// ch1 is the source channel and ch2 the destination; the deliveries below leave the destination
// empty.
struct Entry {
    const char *ch1, *ch2;
    char action;
};

struct Case {
    const char *name;
    std::vector<Entry> entries;
    int32_t size;
    const char *filename;
    int32_t queued_for; // seconds the message has been queued; -1 unknown
    // A null function means that nothing may be counted on that channel: its counters are expected
    // to be all zero.
    std::function<void(Stats &)> in, l; // the expected counters of tcp_in and l
};

void taken_out(Stats &s, int32_t size, int32_t recipients) {
    // The counters are cleared before each case, so taking a message down from zero shows as
    // negative numbers: one message, its size once, and each recipient.
    s.storedmessages = -1;
    s.storedvolume = -size;
    s.storedrecipients = -recipients;
}

// Queue time 100 s: bin 2 of the delays; size 7: bin 2 of the sizes.
void queued_100(Stats &s, bool first) {
    s.deliveredqueuecount = 1;
    s.deliveredqueuetime = 100;
    // Index 1 is the second bin. The count bins hold the number of messages and the time bins the
    // sum of their seconds, hence 1 here and 100 below.
    s.deliveredqueuecountbins[1] = 1;
    s.deliveredqueuetimebins[1] = 100;
    if (first) {
        s.deliveredfirstqueuecount = 1;
        s.deliveredfirstqueuetime = 100;
        s.deliveredfirstqueuecountbins[1] = 1;
        s.deliveredfirstqueuetimebins[1] = 100;
    }
}

// A delivery of a message of size 7 queued for 100 s.
void delivered(Stats &s, int32_t recipients, bool first) {
    s.deliveredmessages = 1;
    s.deliveredfirstmessages = first ? 1 : 0;
    s.deliveredvolume = 7;
    s.deliveredrecipients = recipients;
    // The message leaves the store once however many recipients it had; only the recipients are
    // taken down one by one.
    taken_out(s, 7, recipients);
    queued_100(s, first);
    s.deliveredvolumebins[1] = 1;
}

// The process and lock cases further down pick entries 0 and 1 by position and rely on their 5 and
// 2 recipients, so new cases belong at the end.
const Case cases[] = {
    {"five recipients enqueued count one message",
     {{"tcp_in", "l", 'E'}, {"tcp_in", "l", 'E'}, {"tcp_in", "l", 'E'}, {"tcp_in", "l", 'E'}, {"tcp_in", "l", 'E'}},
     3, "/q/l/ZZ01.00", -1,
     [](Stats &s) {
         // Enqueuing counts on both sides: as submitted on the source channel, as received and
         // stored on the destination. Size 3 is added once, not five times.
         s.submittedmessages = 1;
         s.submittedvolume = 3;
         s.submittedrecipients = 5;
     },
     [](Stats &s) {
         s.receivedmessages = s.storedmessages = 1;
         s.receivedvolume = s.storedvolume = 3;
         s.receivedrecipients = s.storedrecipients = 5;
     }},
    {"a first delivery counts its queue time, first and size bins",
     {{"l", "", 'D'}, {"l", "", 'd'}}, 7, "/q/l/ZZ01.00", 100, nullptr,
     [](Stats &s) { delivered(s, 2, true); }},
    {"a later failure counts the queue time but not as first; a size on a threshold takes its bin",
     {{"l", "", 'R'}}, 10, "/q/l/zy01.00", 100, nullptr,
     [](Stats &s) {
         // The file name does not begin with "zz", so the first-attempt counters stay at zero.
         // Size 10 falls in the same bin as 7, which puts the threshold itself inside the bin.
         s.failedmessages = 1;
         s.failedvolume = 10;
         s.failedrecipients = 1;
         taken_out(s, 10, 1);
         queued_100(s, false);
         s.deliveredvolumebins[1] = 1;
     }},
    {"a final attempt of an unknown age above the sizes counts no bin",
     {{"l", "", 'Z'}}, 600, "zz", -1, nullptr,
     [](Stats &s) {
         // A final attempt still empties the store. With no start time there is no queue time to
         // count, and 600 is above the last size bin.
         s.attemptedmessages = 1;
         s.attemptedvolume = 600;
         s.attemptedrecipients = 1;
         taken_out(s, 600, 1);
     }},
    {"zz in capitals is a first attempt, after the last slash",
     {{"l", "", 'D'}}, 7, "/q/zz/x/Zz", 100, nullptr,
     [](Stats &s) { delivered(s, 1, true); }},
    {"a one-letter name is no first attempt",
     {{"l", "", 'D'}}, 7, "/q/zz/z", 100, nullptr,
     [](Stats &s) { delivered(s, 1, false); }},
    {"q counts as Q and leaves the stored counts",
     {{"l", "", 'q'}, {"l", "", 'Q'}}, 2, "/q/l/ZY01.00", 100, nullptr,
     [](Stats &s) {
         // Both spellings fall together into one message with two recipients. The message stays
         // queued, so the stored counters do not move.
         s.attemptedmessages = 1;
         s.attemptedvolume = 2;
         s.attemptedrecipients = 2;
     }},
    {"rejections and other letters",
     {{"tcp_in", "l", 'J'}, {"tcp_in", "l", 'J'}, {"tcp_in", "l", 'V'}}, 4, "", -1,
     [](Stats &s) {
         // The two "J" entries make one message with two recipients. The "V" entry adds nothing,
         // not even a recipient.
         s.rejectedmessages = 1;
         s.rejectedvolume = 4;
         s.rejectedrecipients = 2;
     },
     nullptr},
    {"one operation enqueues and delivers on the same channel",
     {{"tcp_in", "l", 'E'}, {"l", "", 'D'}}, 7, "/q/l/ZZ01.00", 100,
     [](Stats &s) {
         s.submittedmessages = 1;
         s.submittedvolume = 7;
         s.submittedrecipients = 1;
     },
     [](Stats &s) {
         // Must come first: it sets the stored counters to -1, -7 and -1, and the zeros below
         // replace them.
         delivered(s, 1, true);
         // The enqueued recipient puts back what the delivery took out.
         s.receivedmessages = 1;
         s.receivedvolume = 7;
         s.receivedrecipients = 1;
         s.storedmessages = s.storedvolume = s.storedrecipients = 0;
     }},
};

struct OperationCountsCase : logkit::LogFileCase {
    counterskit::Sections sections;
    int32_t in = 0, l = 0;
    void SetUp() override {
        // The log's own setup runs before any channel is given a node, and the counts are then
        // made through that log.
        logkit::LogFileCase::SetUp();
        ASSERT_TRUE(sections.ok());
        in = sections.give("tcp_in");
        l = sections.give("l");
    }
    void run(const Case &c, bool save) {
        logkit::Ops ops;
        for (const Entry &e : c.entries) ops.add(e.ch1, e.ch2, e.action, "a@x", "b@y", "", save);
        logkit::Call call;
        call.size = c.size;
        call.filename = c.filename;
        call.save = save;
        // The age is turned into a start time relative to now; a start time of 0 stands for an
        // unknown age.
        call.misc.message_start_time = c.queued_for < 0 ? 0 : static_cast<int32_t>(time(nullptr) - c.queued_for);
        EXPECT_TRUE(call.make(ops));
    }
    void clear() {
        // Clears the counters alone and leaves the rest of the node, its lock included, so that a
        // lock left behind by one case is still seen.
        for (int32_t x : {in, l}) memset(&sections.node(x).info.cstats, 0, sizeof(Stats));
    }
};

TEST_F(OperationCountsCase, EachCaseCountsAsDefined) {
    // Counting must not depend on writing, so each case runs once with its lines saved and once
    // without.
    for (bool save : {true, false})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (save ? "" : " (not written)"));
            clear();
            run(c, save);
            Stats in_expected{}, l_expected{};
            // Calling an empty std::function would throw, hence the test before each call.
            if (c.in) c.in(in_expected);
            if (c.l) c.l(l_expected);
            expect_stats(sections.node(in).info.cstats, in_expected);
            expect_stats(sections.node(l).info.cstats, l_expected);
            // A lock left set would make later operations drop this channel's counts, so each case
            // checks that both were released.
            EXPECT_EQ(sections.node(in).lock, 0);
            EXPECT_EQ(sections.node(l).lock, 0);
        }
}

TEST_F(OperationCountsCase, AnotherProcessCountsIntoTheSameNodes) {
    const pid_t pid = fork();
    if (pid == 0) {
        run(cases[0], false);
        // Failed expectations in the child are recorded only in its own memory. The exit status is
        // what carries them to the parent.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent delivers what the child enqueued: one message stored and one taken out leave 0,
    // and 5 recipients less 2 leave 3. Separate copies of the counters would show -1 and -2.
    run(cases[1], false);
    EXPECT_EQ(sections.node(l).info.cstats.storedmessages, 0);
    EXPECT_EQ(sections.node(l).info.cstats.storedrecipients, 3);
    EXPECT_EQ(sections.node(l).info.cstats.receivedrecipients, 5);
    EXPECT_EQ(sections.node(l).info.cstats.deliveredrecipients, 2);
    EXPECT_EQ(sections.node(in).info.cstats.submittedmessages, 1);
}

TEST_F(OperationCountsCase, AHeldNodeLockDropsTheChannelsCountsOnly) {
    log_debug_control(TRUE);
    vorl::test::debug_capture debug;
    // Set by hand, as if another process were in the middle of counting on this channel.
    sections.node(l).lock = 1;
    run(cases[0], true);
    sections.node(l).lock = 0;
    Stats in_expected{};
    cases[0].in(in_expected);
    expect_stats(sections.node(in).info.cstats, in_expected);
    // The channel whose lock was held gets none of its counts, not a part of them, while the
    // source channel above is counted in full.
    expect_stats(sections.node(l).info.cstats, Stats{});
    EXPECT_NE(debug.text().find("Error channel lock 0x"), std::string::npos);
    EXPECT_NE(debug.text().find(" in log_make_entries"), std::string::npos);
    // The lost counts do not touch the log: all five entries are still written.
    EXPECT_EQ(logkit::grammar(path, logkit::Settings{}).size(), 5u);
}

// A channel this process has counted into before is counted without the
// section lock, so a section lock held elsewhere delays only a channel
// whose node is still to be found.
TEST_F(OperationCountsCase, AHeldSectionLockDropsOnlyChannelsNotFoundBefore) {
    // Makes this process find both nodes while the section lock is free; the next run depends on
    // that.
    run(cases[0], false);
    log_channel_data->misc.lock = 1;
    // Both channels are known by now, so this run is counted in full although the section lock is
    // held.
    run(cases[0], false);
    logkit::Ops ops;
    ops.add("tcp_in", "tcp_new", 'E', "a@x", "b@y", "", false);
    logkit::Call call;
    call.size = 3;
    call.filename = "/q/tcp_new/ZZ01.00";
    call.save = false;
    EXPECT_TRUE(call.make(ops));
    log_channel_data->misc.lock = 0;
    // Two runs and the single entry to "tcp_new" make 3 messages, with 5 + 5 + 1 = 11 recipients
    // below. The known source channel is counted even though the new destination is not.
    EXPECT_EQ(sections.node(in).info.cstats.submittedmessages, 3);
    EXPECT_EQ(sections.node(in).info.cstats.submittedrecipients, 11);
    EXPECT_EQ(sections.node(l).info.cstats.storedrecipients, 10);
    // The result 0 shows that no node was made for the channel while the lock was held. The lock
    // is released first, or the lookup itself would run into it.
    EXPECT_EQ(log_channel_data_insert("tcp_new", FALSE), 0);
}

TEST_F(OperationCountsCase, WithoutTheSectionEntriesAreOnlyWritten) {
    log_channel_data = nullptr;
    run(cases[0], true);
    // Put back before the checks, so that the fixture ends with the section it started with.
    log_channel_data = sections.channels();
    expect_stats(sections.node(l).info.cstats, Stats{});
    EXPECT_EQ(logkit::grammar(path, logkit::Settings{}).size(), 5u);
}

}  // namespace
