// Connection events: the connection log line read back by the log line
// grammar, the connection counters of the channel's node, the table of
// open connections with its operator messages, its walk and its copy, and
// counting from many processes and threads at once.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue/counters_kit.h"
#include "queue/log_kit.h"
#include "support/debug_capture.h"
#include "support/operator_catcher.h"
#include "support/posix_mutexes.h"
#include "vorl/os/tailor.h"
#include "vorl/queue/counters.h"

namespace {

using counterskit::padded;
using logkit::Settings;
using vorl::test::str;
using vorl::test::vs;

// The tests fill these fields by position, so their order matters: action letter, channel,
// direction, then the four texts. An empty text stands for a field the event does not have.
struct Event {
    char action;
    std::string channel;
    bool outbound;
    std::string transport, application, message_id, username;
};

// Sends events through log_connection_info_new and reads the results back from three places: the
// log file, the node's counters and the table of open connections.
struct ConnectionsCase : logkit::LogFileCase {
    counterskit::Sections sections;
    // Each event overwrites this with its own time stamp, so a test that needs an earlier stamp
    // must copy it before the next event.
    vstring time_stamp{};

    void SetUp() override {
        logkit::LogFileCase::SetUp();
        // A fatal failure here keeps the test body from running without its sections.
        ASSERT_TRUE(sections.ok());
    }
    // Hands the channel name over padded with blanks, the form the walk also gives back. The
    // result is that of the library call: false when the log line could not be written, although
    // the event is still counted.
    boolean event(const Event &e, bool save = true) {
        const std::string chan = padded(e.channel);
        vstring t = vs(e.transport), a = vs(e.application), m = vs(e.message_id), u = vs(e.username);
        return log_connection_info_new(e.action, chan.c_str(), e.outbound, save, &t, &a, &time_stamp, &m, &u);
    }
    // Runs the grammar script over the log file. Its error output is merged into the text, so a
    // failed parse shows its reason; the caller then gets no records.
    std::vector<logkit::Record> lines(const Settings &s) {
        Settings with = s;
        const std::string args = with.grammar_args() + " --connection";
        int status = -1;
        const std::string out = vorl::test::run_command(
            "/usr/bin/python3 " VORL_SOURCE_DIR "/tests/peers/log_line_grammar.py " + args + " '" + path + "' 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        return status == 0 ? vorl::test::grammar_records(out) : std::vector<logkit::Record>{};
    }
    // The names in the table, in the order the walk gives them.
    std::vector<std::string> table() {
        std::vector<std::string> names;
        vstring name{};
        char cname[32];
        shortvstring ts{}, ai{};
        // The state starts at 0 and is moved on by each call until the walk returns false. A held
        // lock or an absent section ends the loop in the same way, so an empty list can also mean
        // that the table was not read.
        for (int32_t state = 0; log_association_data_output(&state, &name, cname, &ts, &ai);) names.push_back(str(name));
        return names;
    }
};

TEST_F(ConnectionsCase, LinesFitTheGrammarInEachFormat) {
    const struct {
        int format;
        Event e;
        std::string after_prefix;  // the line's start after the prefix
        logkit::Record fields;
    } cases[] = {
        {1, {'o', "tcp_", false, "TCP|1.2.3.4|25", "SMTP", "", ""}, "tcp_         +            O TCP|1.2.3.4|25 SMTP",
         {{"channel", "tcp_"}, {"direction", "+"}, {"action", "O"}, {"transport", "TCP|1.2.3.4|25"},
          {"application", "SMTP"}}},
        {3, {'C', "tcp_local", true, "TCP|5.6.7.8|25", "", "<m@x>", "bob"},
         "tcp_local    -            C 14:TCP|5.6.7.8|25 0: 5:<m@x> 3:bob",
         {{"channel", "tcp_local"}, {"direction", "-"}, {"action", "C"}, {"application", ""},
          {"more1", "<m@x>"}, {"more2", "bob"}}},
        {1, {'K', "tcp_a_rather_long_nm", true, "T", "A", "", "carol"},
         "tcp_a_rather_long_nm -            K T A carol", {{"channel", "tcp_a_rather_long_nm"}, {"more1", "carol"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.after_prefix);
        // Each round needs a file of its own, because the whole text is compared with a single
        // line.
        unlink(path.c_str());
        Settings s;
        s.format = c.format;
        s.apply();
        EXPECT_TRUE(event(c.e));
        // The log is closed before it is read, and before the next round unlinks it: a file still
        // held open would go on taking lines under no name.
        log_close_log();
        const std::string written = text();
        // The substr below throws when its start lies past the end, so a line that is too short
        // must stop the test here.
        ASSERT_GE(written.size(), static_cast<size_t>(time_stamp.length));
        EXPECT_EQ(written.substr(0, static_cast<size_t>(time_stamp.length)), str(time_stamp));
        EXPECT_EQ(written.substr(static_cast<size_t>(time_stamp.length)), c.after_prefix + "\n");
        const auto records = lines(s);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].at("kind"), "connection");
        for (const auto &[k, v] : c.fields) EXPECT_EQ(records[0].count(k) ? records[0].at(k) : "<none>", v) << k;
    }
}

// The steps build on each other, so each row holds the totals so far: four inbound counters
// (accumulated, current, rejected, failed), then the same four outbound. For example, x on in1
// lowers current inbound from 1 to 0, raises failed to 1 and removes in1 from the table, while Y
// only raises rejected and Q changes nothing.
TEST_F(ConnectionsCase, LettersChangeTheCountersAndTheTable) {
    const int32_t x = sections.give("tcp_local");
    // This refers to the live counters in the section, so the loop sees the effect of every event
    // without fetching the node again.
    const log_channel_astats &a = sections.node(x).astats;
    const struct {
        Event e;
        log_channel_astats after;
        std::vector<std::string> table;
    } steps[] = {
        {{'O', "tcp_local", false, "in1", "SMTP", "", ""}, {1, 1, 0, 0, 0, 0, 0, 0}, {"in1"}},
        {{'o', "tcp_local", true, "out1", "SMTP", "", ""}, {1, 1, 0, 0, 1, 1, 0, 0}, {"in1", "out1"}},
        {{'Q', "tcp_local", true, "out1", "", "", ""}, {1, 1, 0, 0, 1, 1, 0, 0}, {"in1", "out1"}},
        {{'Y', "tcp_local", false, "in2", "", "", ""}, {1, 1, 1, 0, 1, 1, 0, 0}, {"in1", "out1"}},
        {{'x', "tcp_local", false, "in1", "", "", ""}, {1, 0, 1, 1, 1, 1, 0, 0}, {"out1"}},
        {{'C', "tcp_local", true, "out1", "", "", ""}, {1, 0, 1, 1, 1, 0, 0, 0}, {}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(1, s.e.action) + " " + s.e.transport);
        EXPECT_TRUE(event(s.e));
        // Comparing the whole struct also catches a change in a counter that the event should have
        // left alone.
        EXPECT_EQ(memcmp(&a, &s.after, sizeof a), 0)
            << a.accuminboundassocs << a.currentinboundassocs << a.rejectedinboundassocs << a.failedinboundassocs
            << " " << a.accumoutboundassocs << a.currentoutboundassocs << a.rejectedoutboundassocs
            << a.failedoutboundassocs;
        // The walk promises no order by name, so the names are sorted before they are compared.
        auto names = table();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, s.table);
    }
    // Both locks must be free again once the events are done.
    EXPECT_EQ(sections.node(x).lock, 0);
    EXPECT_EQ(sections.assocs()->lock, 0);
}

TEST_F(ConnectionsCase, AnOpenRecordsItsNodePrefixAndApplication) {
    const int32_t x = sections.give("tcp_in");
    const std::string app(50, 'a');
    EXPECT_TRUE(event({'O', "tcp_in", false, "TCP|9.9.9.9|25", app, "", ""}));
    int32_t entry = LOG_ASSOCIATION_ENTRIES;
    vstring name = vs("TCP|9.9.9.9|25");
    // The entry found counts from 1, hence the entry - 1 when the info array is indexed.
    ASSERT_EQ(sy_find(&name, sections.assocs()->name, LOG_ASSOCIATION_ENTRIES, sy_oldsym, &entry,
                      LOG_ASSOCIATION_ENTRIES),
              sy_success);
    const log_association_info &info = sections.assocs()->info[entry - 1];
    EXPECT_EQ(info.channel, x);
    EXPECT_EQ(std::string(info.tstamp.body, static_cast<size_t>(info.tstamp.length)),
              str(time_stamp).substr(0, 40));
    // The record keeps at most 40 characters, so of the 50 given here the first 40 remain.
    EXPECT_EQ(std::string(info.ainfo.body, static_cast<size_t>(info.ainfo.length)), app.substr(0, 40));
}

// Four events give three messages: the first open succeeds, the second meets a name already
// present (status 3), the close finds no entry (status 1) and the name of 65 characters is refused
// (status 5).
TEST_F(ConnectionsCase, TableFailuresReachTheOperatorAndCountingGoesOn) {
    Settings s;
    s.sndopr = true;
    s.apply();
    const int32_t x = sections.give("tcp_local");
    vorl::test::OperatorCatcher operators;
    EXPECT_TRUE(event({'O', "tcp_local", false, "dup", "", "", ""}));
    EXPECT_TRUE(event({'O', "tcp_local", false, "dup", "", "", ""}));
    EXPECT_TRUE(event({'C', "tcp_local", false, "never-opened", "", "", ""}));
    EXPECT_TRUE(event({'O', "tcp_local", false, std::string(65, 't'), "", "", ""}));
    const auto sent = operators.drain();
    ASSERT_EQ(sent.size(), 3u);
    const std::string expected[] = {
        "LOGASSOCCRE, Failed to create association entry dup (status 3)",
        "LOGASSOCDEL, Failed to find and delete association entry never-opened (status 1)",
        "LOGASSOCCRE, Failed to create association entry " + std::string(65, 't') + " (status 5)"};
    for (int i = 0; i < 3; ++i) {
        // Whatever precedes the message name is cut off; a message without that name is compared
        // whole, so that the failure shows it.
        const size_t at = sent[i].find("LOGASSOC");
        EXPECT_EQ(at == std::string::npos ? sent[i] : sent[i].substr(at), expected[i]);
    }
    // The counters do not depend on the table: three opens give 3 accumulated, and the close of an
    // unknown name still takes one off, leaving 2 current while the table holds just one entry.
    EXPECT_EQ(sections.node(x).astats.accuminboundassocs, 3);
    EXPECT_EQ(sections.node(x).astats.currentinboundassocs, 2);
    EXPECT_EQ(table(), std::vector<std::string>{"dup"});
}

TEST_F(ConnectionsCase, TheTableHolds1023OpenConnections) {
    Settings s;
    s.sndopr = true;
    s.apply();
    sections.give("tcp_local");
    // Filling the table with saving off writes no log lines. The catcher is created only
    // afterwards, so what it drains belongs to connection 1024.
    for (int i = 1; i <= 1023; ++i) ASSERT_TRUE(event({'O', "tcp_local", false, "c" + std::to_string(i), "", "", ""}, false));
    vorl::test::OperatorCatcher operators;
    EXPECT_TRUE(event({'O', "tcp_local", false, "c1024", "", "", ""}, false));
    const auto sent = operators.drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("LOGASSOCCRE, Failed to create association entry c1024 (status 2)"), std::string::npos);
    EXPECT_EQ(table().size(), 1023u);
}

TEST_F(ConnectionsCase, WithSaveOffNothingIsWrittenAndAllIsCounted) {
    const int32_t x = sections.give("tcp_local");
    EXPECT_TRUE(event({'O', "tcp_local", false, "in1", "", "", ""}, false));
    EXPECT_TRUE(event({'Y', "tcp_local", true, "out1", "", "", ""}, false));
    log_close_log();
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    // The time stamp is handed back even when no line is written.
    EXPECT_GT(time_stamp.length, 0);
    EXPECT_EQ(sections.node(x).astats.currentinboundassocs, 1);
    EXPECT_EQ(sections.node(x).astats.rejectedoutboundassocs, 1);
    EXPECT_EQ(table(), std::vector<std::string>{"in1"});
}

TEST_F(ConnectionsCase, AFailedOpenIsReportedAndStillCounted) {
    const int32_t x = sections.give("tcp_local");
    // The directory named here is never created, so the log file cannot be opened. The event then
    // returns false, yet the counter and the table have both taken it.
    setenv("VORL_PRIMARY_LOG", (dir.file("missing") + "/mail.log").c_str(), 1);
    EXPECT_FALSE(event({'O', "tcp_local", false, "in1", "", "", ""}));
    EXPECT_EQ(sections.node(x).astats.accuminboundassocs, 1);
    EXPECT_EQ(table(), std::vector<std::string>{"in1"});
}

TEST_F(ConnectionsCase, TheWalkGivesEachOpenConnectionOnce) {
    const int32_t x = sections.give("tcp_local");
    EXPECT_TRUE(event({'O', "tcp_local", false, "a1", "app-a", "", ""}));
    // The next event overwrites time_stamp, so the stamp of a1 is kept here for the check inside
    // the walk.
    const std::string stamp_a = str(time_stamp);
    EXPECT_TRUE(event({'O', "tcp_local", true, "b2", "app-b", "", ""}));
    // The second record loses its node: the walk gives blanks for it.
    int32_t entry = LOG_ASSOCIATION_ENTRIES;
    vstring b = vs("b2");
    sy_find(&b, sections.assocs()->name, LOG_ASSOCIATION_ENTRIES, sy_oldsym, &entry, LOG_ASSOCIATION_ENTRIES);
    // Node numbers count from 1 and 0 means none, so the walk has no channel name to give and
    // returns 32 blanks, but still the name and application text.
    sections.assocs()->info[entry - 1].channel = 0;
    std::map<std::string, std::pair<std::string, std::string>> seen;
    vstring name{};
    char cname[32];
    shortvstring ts{}, ai{};
    int32_t state = 0;
    while (log_association_data_output(&state, &name, cname, &ts, &ai)) {
        seen[str(name)] = {std::string(cname, 32), std::string(ai.body, static_cast<size_t>(ai.length))};
        if (str(name) == "a1") {
            EXPECT_EQ(std::string(ts.body, static_cast<size_t>(ts.length)), stamp_a.substr(0, 40));
        }
        // With two records the state may not pass 2; the check also stops a walk that would
        // otherwise run on.
        ASSERT_LE(state, 2);
    }
    // The end of the walk sets the state back to 0, so the same variable can start another one.
    EXPECT_EQ(state, 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen["a1"], std::make_pair(padded("tcp_local"), std::string("app-a")));
    EXPECT_EQ(seen["b2"], std::make_pair(std::string(32, ' '), std::string("app-b")));
    (void)x;

    // A negative state restarts; a held lock gives -1; no section -2.
    state = -5;
    // The call with a negative state only resets it: it returns false and gives no record, and the
    // first record takes a further call.
    EXPECT_FALSE(log_association_data_output(&state, &name, cname, &ts, &ai));
    EXPECT_EQ(state, 0);
    log_debug_control(TRUE);
    vorl::test::debug_capture debug;
    // The test holds the lock itself, so the walk has to give up. It must be freed before the next
    // step, which is meant to fail for another reason.
    sections.assocs()->lock = 1;
    EXPECT_FALSE(log_association_data_output(&state, &name, cname, &ts, &ai));
    EXPECT_EQ(state, -1);
    EXPECT_NE(debug.text().find("Error getting lock 0x"), std::string::npos);
    EXPECT_NE(debug.text().find(" in log_association_data_output"), std::string::npos);
    sections.assocs()->lock = 0;
    // This comes last because without the section pointer the library can no longer reach the
    // table.
    log_association_data = nullptr;
    state = 0;
    EXPECT_FALSE(log_association_data_output(&state, &name, cname, &ts, &ai));
    EXPECT_EQ(state, -2);
}

TEST_F(ConnectionsCase, TheDumpCopiesTheTable) {
    sections.give("tcp_local");
    EXPECT_TRUE(event({'O', "tcp_local", false, "TCP|1.1.1.1|25", "SMTP", "", ""}));
    EXPECT_TRUE(event({'O', "tcp_local", false, "TCP|2.2.2.2|25", "LMTP", "", ""}));
    VORL_channel_associations_s *list = nullptr;
    int32_t count = -1;
    ASSERT_EQ(log_association_data_dump(&list, &count), 1);
    EXPECT_EQ(count, 2);
    std::vector<std::string> names;
    int32_t index = 0;
    // The index runs from 1 in list order, and the channel name comes without its padding: 9
    // characters for tcp_local.
    for (auto *r = list; r != nullptr; r = r->next) {
        EXPECT_EQ(r->index, ++index);
        EXPECT_EQ(r->cindex, -1);
        EXPECT_STREQ(r->channel_name, "tcp_local");
        EXPECT_EQ(r->channel_name_len, 9);
        EXPECT_EQ(r->association_info_len, static_cast<int32_t>(strlen(r->association_info)));
        EXPECT_EQ(r->time_stamp_len, static_cast<int32_t>(strlen(r->time_stamp)));
        EXPECT_GT(r->time_stamp_len, 0);
        names.push_back(std::string(r->association_info) + "/" + r->application_info);
    }
    // The names were copied into strings above, since the list may not be read once it is disposed
    // of.
    log_assoc_data_dump_dispose(list);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"TCP|1.1.1.1|25/SMTP", "TCP|2.2.2.2|25/LMTP"}));

    EXPECT_EQ(log_association_data_dump(nullptr, &count), -4);
    sections.assocs()->lock = 1;
    // The list starts as a non-null pointer that is never followed, so the checks below prove that
    // a failed dump clears both the list and the count.
    list = reinterpret_cast<VORL_channel_associations_s *>(&count);
    EXPECT_EQ(log_association_data_dump(&list, &count), -2);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    sections.assocs()->lock = 0;
    log_association_data = nullptr;
    // The codes differ from those of the walk: here a held lock gives -2 and an absent section -1,
    // the other way round there. The count may be null in this call.
    EXPECT_EQ(log_association_data_dump(&list, nullptr), -1);
}

// The table as any process reads it: the independent reader of the
// section finds the same open connections, each with its node, time
// stamp and application text, as the copy the library makes.
TEST_F(ConnectionsCase, TheReaderFindsTheSameOpenConnections) {
    const int32_t node = sections.give("tcp_local");
    EXPECT_TRUE(event({'O', "tcp_local", false, "TCP|1.1.1.1|25", "SMTP", "", ""}));
    EXPECT_TRUE(event({'O', "tcp_local", true, "TCP|2.2.2.2|25", "LMTP", "", ""}));
    EXPECT_TRUE(event({'O', "tcp_local", false, "TCP|3.3.3.3|25", "ESMTP", "", ""}));
    // Closing the first connection shows that the reader skips an entry that has been removed.
    EXPECT_TRUE(event({'C', "tcp_local", false, "TCP|1.1.1.1|25", "SMTP", "", ""}));
    VORL_channel_associations_s *list = nullptr;
    int32_t count = 0;
    ASSERT_EQ(log_association_data_dump(&list, &count), 1);
    std::vector<std::string> ours;
    // Hex leaves no blanks inside a text, so the reader's lines can be split at blanks; SMTP
    // becomes 534d5450. The loop takes unsigned characters because a negative one would index
    // outside the digits.
    auto hex = [](const std::string &t) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char ch : t) out += std::string{digits[ch >> 4], digits[ch & 15]};
        return out;
    };
    for (auto *r = list; r != nullptr; r = r->next)
        ours.push_back(hex(r->association_info) + " " + hex(r->time_stamp) + " " + hex(r->application_info));
    log_assoc_data_dump_dispose(list);
    vstring channel_key{}, assoc_key{};
    // The reader is a separate process, so it is given the keys of both sections on its command
    // line.
    os_get_tailors("VORL_LOG_INFO_KEY", &channel_key);
    os_get_tailors("VORL_ASSOC_INFO_KEY", &assoc_key);
    int status = -1;
    const std::string out = vorl::test::run_command("/usr/bin/python3 " VORL_SOURCE_DIR
                                                    "/tests/peers/counters_reader.py '" + str(channel_key) +
                                                        "' '" + str(assoc_key) + "' 2>&1",
                                                    &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> theirs;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Other lines of the report are passed over. The prefix is 12 characters long, which is
        // the offset used below.
        if (line.rfind("assoc.entry.", 0) != 0) continue;
        std::istringstream fields(line.substr(12));
        std::string name, entry, node_text, tstamp, ainfo;
        fields >> name >> entry >> node_text >> tstamp >> ainfo;
        // The node is checked here and left out of the compared text, because the library's copy
        // gives -1 as its cindex.
        EXPECT_EQ(node_text, std::to_string(node)) << line;
        theirs.push_back(name + " " + tstamp + " " + ainfo);
    }
    EXPECT_NE(out.find("assoc.count 2\n"), std::string::npos) << out;
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(theirs, ours);
    EXPECT_EQ(ours.size(), 2u);
}

// Processes of threads counting at once: every event is counted once.
class CountingAcrossProcesses : public ConnectionsCase, public ::testing::WithParamInterface<int> {};

// Each of the 8 processes runs 4 threads of 25000 rounds, 800,000 in all. A round opens a
// connection, logs one message operation and closes the connection, so a lost or doubled update
// shows in the totals.
TEST_P(CountingAcrossProcesses, TotalsAreExact) {
    constexpr int processes = 8, threads = 4, events = 25000;  // 100,000 per process
    const int channels = GetParam();
    std::vector<int32_t> nodes;
    for (int c = 0; c < channels; ++c) nodes.push_back(sections.give("tcp_" + std::to_string(c)));
    // The threads of a process share the module's mutexes.
    vorl::test::posix_mutexes::plug();
    int32_t init_status = 0;
    log_init(FALSE, 0, &init_status);
    // Set after log_init and before the fork, so that every child inherits pointers to the
    // fixture's sections and the parent can read what the children counted.
    log_channel_data = sections.channels();
    log_association_data = sections.assocs();
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        // The fork comes before any worker thread is started; each child then creates its own.
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([p, t, channels] {
                    for (int i = 0; i < events; ++i) {
                        // Spreads the rounds over the channels: with 8 channels, p = 1, t = 2 and
                        // i = 6 give 9 % 8, so tcp_1.
                        const std::string chan = padded("tcp_" + std::to_string((p + t + i) % channels));
                        // Process, thread and round make the name unique, so no open meets a
                        // duplicate. At most 32 connections are open at once, far below the
                        // table's 1023.
                        const std::string id = std::to_string(p) + "." + std::to_string(t) + "." + std::to_string(i);
                        vstring tinfo = vs("TCP|" + id), empty{};
                        log_connection_info_new('O', chan.c_str(), FALSE, FALSE, &tinfo, &empty, nullptr, &empty,
                                                &empty);
                        logkit::Ops ops;
                        ops.add(chan, "l", 'Q', "a@x", "b@y", "", false);
                        logkit::Call call;
                        call.save = false;
                        call.make(ops);
                        log_connection_info_new('C', chan.c_str(), FALSE, FALSE, &tinfo, &empty, nullptr, &empty,
                                                &empty);
                    }
                });
            for (auto &w : workers) w.join();
            // Leaves without running the fixture's teardown or the exit handlers, which belong to
            // the parent.
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child that finishes its work exits with 0, so a failure here means that it ended
        // early, for example by a signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    vorl::test::posix_mutexes::unplug();
    int64_t accum = 0, attempted = 0;
    for (int32_t x : nodes) {
        const log_channel_node &n = sections.node(x);
        EXPECT_EQ(n.astats.currentinboundassocs, 0);
        EXPECT_EQ(n.lock, 0);
        accum += n.astats.accuminboundassocs;
        attempted += n.info.cstats.attemptedrecipients;
        // Each operation has one recipient, so recipients and messages must agree on every node.
        EXPECT_EQ(n.info.cstats.attemptedrecipients, n.info.cstats.attemptedmessages);
    }
    // The sum over all nodes is compared, which holds for any number of channels.
    EXPECT_EQ(accum, processes * threads * events);
    EXPECT_EQ(attempted, processes * threads * events);
    EXPECT_TRUE(table().empty());
    EXPECT_EQ(sections.assocs()->lock, 0);
}

// With 1 channel all 32 threads compete for a single node; with 8 the load is spread, while the
// table of connections is still shared by all.
INSTANTIATE_TEST_SUITE_P(Channels, CountingAcrossProcesses, ::testing::Values(1, 8));

}  // namespace
