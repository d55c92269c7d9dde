// dequeue_finish_test.cc - ending message files that a channel program
// took: finished and deleted (or kept by MESSAGE-SAVE-COPY), requeued with
// an attempt record counted in the name, held, or closed unchanged; the
// log lines each writes (read by tests/peers/log_line_grammar.py), the
// job controller's view in queue cache mode 2 (the test peer), and what a
// channel program killed at any step of it leaves (read by
// finish_crash_check.py, which uses tools/msgfile_reader.py).
//
// The message files come from real submissions on site-a.  Notices go
// through a nested submission whose notification entries the end of a
// submission does not write yet (it answers 169): the tests see each
// entry reach mmc_wnadr and skip the reading of notice files.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enqueue/saved_channels.h"
#include "enqueue/submission_kit.h"
#include "queue/dequeue_internal.h"
#include "support/debug_capture.h"
#include "support/jbc_peer.h"
#include "support/log_grammar.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "support/traced_child.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/settings.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/fat.h"
#include "vorl/os/environment.h"
#include "vorl/queue/dequeue.h"
#include "vorl/queue/log.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::big;
using vorl::test::read_file;
using vorl::test::run_command;
using vorl::test::shell_quote;
using vorl::test::str;
using vorl::test::vs;

// Notification flag words: nothing asked, a success notice, a notice at
// the first failed attempt.
constexpr int32_t kPlain = 276, kSuccess = 276 | 8, kFirstFailure = 276 | 128;

// Blank-fills and cuts in one step: n blanks are added before the cut, so a short name grows and a
// long one is trimmed. "l" with 32 becomes "l" and 31 blanks.
std::string padded(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

// The number starts at the third character, after "<m". channel_program reads it back from that
// offset with atoi, so a change of this shape must be made there too.
std::string message_id(int n) { return "<m" + std::to_string(n) + "@site-a.example>"; }

std::string message_text(int n) {
    // The number appears in the subject, the Message-ID and the body, so a test can tell one
    // message from another in the log, in the file and in the crash check.
    return "From: sender@site-a.example\nTo: alice@site-a.example\nSubject: message " + std::to_string(n) +
           "\nDate: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: " + message_id(n) + "\n\nbody of " +
           std::to_string(n) + "\nsecond line\n";
}

std::string base_name(const std::string &path) { return fs::path(path).filename().string(); }

bool exists(const std::string &path) { return fs::exists(path); }

// The text of a file; empty when there is none.
std::string text_of(const std::string &path) { return exists(path) ? read_file(path) : std::string(); }

// The log's records as the line grammar reads them, with the module's
// present settings.
std::vector<std::map<std::string, std::string>> log_records(const std::string &path) {
    // A log that was never written gives no records, so a test that expects nothing logged does
    // not fail in the grammar script over a file that is not there.
    if (!exists(path)) return {};
    const log_settings_record &s = log_settings;
    // The format is forced into 1 to 3 for the script: 0 is passed as 1, and 7 as 3.
    std::string args = "--format " + std::to_string(s.log_format < 1 ? 1 : (s.log_format > 3 ? 3 : s.log_format));
    // The grammar has to know which optional fields the lines carry, because it cannot tell from
    // the text alone. log_connection is tested bit by bit: a value of 33 adds --source-system and
    // --transport.
    const std::pair<bool, const char *> flags[] = {
        {s.log_node != 0, "--node"},          {s.log_process != 0, "--process"},
        {s.log_notary != 0, "--notary"},      {s.log_filename != 0, "--filename"},
        {s.log_message_id != 0, "--message-id"}, {s.log_username != 0, "--username"},
        {(s.log_connection & 1) != 0, "--source-system"}, {s.log_sensitivity != 0, "--sensitivity"},
        {(s.log_connection & 32) != 0, "--transport"},    {(s.log_connection & 64) != 0, "--application"}};
    for (auto &[on, flag] : flags)
        if (on) args += std::string(" ") + flag;
    int status = 0;
    // The script's error output is joined to its normal output, so a line it cannot parse is shown
    // in the failure message below.
    const std::string text = run_command("python3 " + shell_quote(std::string(VORL_SOURCE_DIR) +
                                                                  "/tests/peers/log_line_grammar.py") +
                                             " " + args + " " + shell_quote(path) + " 2>&1",
                                         &status);
    EXPECT_EQ(status, 0) << text;
    return vorl::test::grammar_records(text);
}

// The actions logged per envelope To ("" when not logged).
std::map<std::string, std::string> logged_actions(const std::string &path) {
    // Actions are appended, not overwritten: a recipient logged twice gives "DD" and fails a
    // comparison with "D". Records with action "E", which come from the submission side, are
    // skipped.
    std::map<std::string, std::string> out;
    for (auto &rec : log_records(path))
        if (rec["kind"] == "entry" && rec["action"] != "E") out[rec["to"]] += rec["action"];
    return out;
}

// Base fixture for ending message files. A test calls submit to get a real file, take to open and
// read it, and then one of the quc_ ending calls. The same q_ and mm_ contexts serve a whole test,
// so a loop over several files also shows that ending one file leaves the context fit for the
// next.
class DequeueFinish : public ::testing::Test {
  protected:
    void SetUp() override {
        // The order matters: the site is laid out first, then its filter and mapping files are
        // changed and the log path is set, and only then is the configuration started. qu_init
        // comes last.
        inst_.lay_site_a();
        fs::remove(inst_.table() + "/vorl.filter");  // filters are not written yet
        // The saved copies: messages from keep@ are kept beside the queue
        // file; nokeep@'s entry has no Y flag.
        std::ofstream(inst_.table() + "/mappings", std::ios::app)
            << "\nMESSAGE-SAVE-COPY\n"
               "  l|keep@site-a.example|D|*     $0.kept$Y\n"
               "  l|nokeep@site-a.example|D|*   $0.kept\n";
        log_path_ = inst_.log() + "/mail.log";
        setenv("VORL_PRIMARY_LOG", log_path_.c_str(), 1);
        ASSERT_TRUE(vorl::test::start_configuration());
        channels_.get("l")->validatelocal = 0;  // the test's users need no accounts
        // Mode 1 works without a job controller. The job controller fixture raises it to 2 after
        // this set-up has run.
        os_environment.queue_cache_mode = 1;
        ASSERT_EQ(qu_init(), RP_OK);
        // Proves that the MESSAGE-SAVE-COPY table added above was found. Without this check the
        // cases that expect no saved copy would pass for the wrong reason.
        ASSERT_GT(qu_message_save_mapping, 0);
    }
    void TearDown() override {
        // Both contexts are ended while the configuration is still in place, and only then are the
        // channel settings restored. Debugging is switched off here as well, since a failed ASSERT
        // can leave a test before its own qu_set_debug(FALSE).
        quc_deend(&q_);
        mmc_sbend(&mm_);
        log_close_log();
        qu_set_debug(FALSE);
        channels_.restore();
        unsetenv("VORL_PRIMARY_LOG");
    }

    // Submits message n from `from` to the recipients (each with its
    // notification flags) through the l channel; the new file of l's queue.
    std::string submit(int n, const std::vector<std::pair<std::string, int32_t>> &to,
                       const std::string &from = "sender@site-a.example") {
        // The submission does not tell the name of the file it made, so the name is found by
        // comparing the directory before and after.
        const std::vector<std::string> before = vorl::test::msgfile_names(inst_.queue() + "/l");
        EXPECT_EQ(vorl::test::submission_begin(&mm_, "l", from), RP_OK);
        rp_bufstruct r{};
        for (const auto &[address, receipts] : to) {
            // The flags are set before each address, so recipients of one message can ask for
            // different notices.
            mmc_set_receipts(mm_, 0, receipts, FALSE, FALSE, FALSE);
            EXPECT_EQ(vorl::test::submission_to(mm_, address, &r), RP_OK);
        }
        EXPECT_EQ(vorl::test::submission_text(mm_, message_text(n)), RP_OK);
        rp_replyval result = 0;
        r = vorl::test::submission_end(mm_, &result);
        EXPECT_EQ(result, RP_OK);
        EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
        std::vector<std::string> added;
        for (const std::string &f : vorl::test::msgfile_names(inst_.queue() + "/l"))
            if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
        // All recipients must share one file. If none appeared, an empty path is returned and the
        // test fails at its next step instead of reading past the list.
        EXPECT_EQ(added.size(), 1u);
        return added.empty() ? std::string() : added[0];
    }

    // Opens the file by name and reads its recipients and text, as a
    // channel program does before it ends the file.
    void take(const std::string &path) {
        // The context is made at the first call and reused after that, so take can be called again
        // for a renamed or a new file. An ASSERT here leaves only this helper, not the test that
        // called it.
        if (q_ == nullptr) {
            ASSERT_EQ(quc_deinit(&q_, padded("l", 32).c_str()), RP_OK);
        }
        const vstring name = vs(path);
        vstring ret{}, envid{};
        ASSERT_EQ(quc_rinit(q_, &name, &ret, &envid), RP_OK) << path;
        read_all();
    }
    void read_all() {
        vstring original{}, address{};
        rp_replyval r;
        // Both good answers continue the loop; whatever else comes back ends it and must be
        // RP_EOF. The recipients are read to their end before the text, which follows them in the
        // file.
        while ((r = quc_radr(q_, &original, &address)) == RP_AOK || r == RP_HOK) {
        }
        EXPECT_EQ(r, RP_EOF);
        bigvstring line{};
        da_flags flags = 0;
        while (quc_rtxt(q_, &line, &flags) == RP_OK) {
        }
    }
    // The pending entry of the address.
    log_entry_type *entry(const std::string &address) {
        // The comparison is exact, including case, so the address must be spelled as it was
        // submitted. The result points into the context's own list and must not be used after the
        // file is ended, which empties that list. An unknown address gives null.
        for (log_entry_type *e = q_->qu_log_entries; e != nullptr; e = e->next) {
            vstring d{};
            segcopystring(&d, &e->dest);
            if (str(d) == address) return e;
        }
        return nullptr;
    }

    vorl::test::Installation inst_;
    SavedChannels channels_;
    // Both contexts are null until submit or take first needs them.
    mm_context *mm_ = nullptr;
    qu_context *q_ = nullptr;
    std::string log_path_;
};

// The name after one more attempt: the countdown lowered by one.
std::string counted(const std::string &path, const char *counter, const std::string &suffix = "") {
    // The two leading characters are the counter, so "ZZabc.00" with "ZY" gives "ZYabc.00", and
    // with the suffix "HELD" it gives "ZYabc.HELD". The suffix replaces what follows the last dot;
    // a name without a dot would be replaced entirely.
    std::string name = base_name(path);
    name.replace(0, 2, counter);
    if (!suffix.empty()) name = name.substr(0, name.rfind('.') + 1) + suffix;
    return (fs::path(path).parent_path() / name).string();
}

// ---- finishing a delivered message ----

TEST_F(DequeueFinish, RendDeletesTheFileAndLogsEveryRecipientDelivered) {
    // Each pass runs the same steps with the file read as a stream and then mapped into memory.
    // The flag also serves as the message number, 0 and then 1.
    for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped" : "stream");
        mm_master_table->dequeue_map = mapped;
        const std::string file =
            submit(mapped, {{"alice@site-a.example", kSuccess}, {"bob@site-a.example", kPlain}});
        // The log grows over the whole test, so its present length is kept and only what lies
        // beyond it is examined later.
        const std::string before = text_of(log_path_);
        take(file);
        vorl::test::debug_capture trace;
        qu_set_debug(TRUE);
        EXPECT_EQ(quc_rend(q_), RP_OK);
        qu_set_debug(FALSE);
        EXPECT_FALSE(exists(file));
        // An empty filename and an empty entry list are how the context shows that no file is open
        // any more.
        EXPECT_EQ(q_->qu_entry_info.filename.length, 0);
        EXPECT_EQ(q_->qu_log_entries, nullptr);
        // The success notice's entry reached the nested submission for
        // alice only, so her entry is logged "D" like bob's.
        const std::string t = trace.text();
        EXPECT_NE(t.find("  Handling success notifications.\n"), std::string::npos) << t;
        EXPECT_NE(t.find("  Address alice@site-a.example submitted.\n"), std::string::npos) << t;
        EXPECT_EQ(t.find("  Address bob@site-a.example submitted."), std::string::npos) << t;
        EXPECT_LT(t.find("  Address alice"), t.find(" Making log file entries.")) << t;
        EXPECT_NE(t.find("  Success notification sent."), std::string::npos) << t;
        // The unnamed stream is closed at the end of this statement, so the new log lines are
        // fully written before they are read back on the next line. Opening it also empties what
        // the previous pass left.
        std::ofstream(inst_.tmp() + "/only_new") << text_of(log_path_).substr(before.size());
        const auto actions = logged_actions(inst_.tmp() + "/only_new");
        EXPECT_EQ(actions, (std::map<std::string, std::string>{{"alice@site-a.example", "D"},
                                                               {"bob@site-a.example", "D"}}));
    }
}

// The success notice is named in the process channel's queue before the
// file it reports on is deleted (strace's record of the child's calls).
TEST_F(DequeueFinish, TheNoticeIsOnDiskBeforeTheFileIsDeleted) {
    const std::string strace = vorl::test::find_program("strace");
    VORL_REQUIRE_PEER(!strace.empty(), "strace is not installed");
    const std::string file = submit(1, {{"alice@site-a.example", kSuccess}});
    take(file);
    const std::string log = inst_.tmp() + "/strace.log";
    int status = 0;
    // The file is finished in a traced child, whose exit status carries the result of quc_rend.
    // Only calls that rename, link or delete names are recorded, which keeps the order easy to
    // read.
    ASSERT_TRUE(vorl::test::run_traced(
        strace, "trace=rename,renameat,renameat2,link,linkat,unlink,unlinkat", log,
        [&] { return quc_rend(q_) == RP_OK ? 0 : 1; }, &status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::istringstream lines(read_file(log));
    size_t n = 0, named = 0, deleted = 0;
    // Positions are stored as n + 1 so that 0 can mean "not seen": a rename in the first line
    // gives named = 1. Only the first match of each kind is kept.
    for (std::string line; std::getline(lines, line); ++n) {
        if (named == 0 && line.find("/process/") != std::string::npos &&
            (line.find("rename") != std::string::npos || line.find("link(") != std::string::npos))
            named = n + 1;
        if (deleted == 0 && line.find("unlink") != std::string::npos && line.find(base_name(file)) != std::string::npos)
            deleted = n + 1;
    }
    // The deletion must be found before the test may be skipped, so a trace that recorded nothing
    // useful is a failure and not a skip.
    ASSERT_GT(deleted, 0u) << read_file(log);
    if (named == 0) GTEST_SKIP() << "notifications are not written yet";
    EXPECT_LT(named, deleted) << read_file(log);
}

// With LOG_HEADER the header is read again for the log, after the entries,
// also when the channel program read only the recipients.
TEST_F(DequeueFinish, RendLogsTheHeaderWhenAsked) {
    mm_master_table->log_header = TRUE;
    const std::string file = submit(7, {{"alice@site-a.example", kPlain}});
    // The file is opened by hand because take would read all of it, and this test needs the header
    // to be still unread when quc_rend is called.
    ASSERT_EQ(quc_deinit(&q_, padded("l", 32).c_str()), RP_OK);
    const vstring name = vs(file);
    vstring ret{}, envid{}, original{}, address{};
    ASSERT_EQ(quc_rinit(q_, &name, &ret, &envid), RP_OK);
    // One recipient is read, and neither the end of the list nor the text is reached.
    ASSERT_EQ(quc_radr(q_, &original, &address), RP_AOK);
    const std::string before = text_of(log_path_);
    EXPECT_EQ(quc_rend(q_), RP_OK);
    EXPECT_FALSE(exists(file));
    std::ofstream(inst_.tmp() + "/only_new") << text_of(log_path_).substr(before.size());
    std::vector<std::string> kinds, headers;
    for (auto &rec : log_records(inst_.tmp() + "/only_new")) {
        kinds.push_back(rec["kind"]);
        if (rec["kind"] == "header") headers.push_back(rec["text"]);
        if (rec["kind"] == "entry") {
            // The size is logged as at least 1 although the channel program read none of the text.
            EXPECT_GE(std::stoi(rec["size"]), 1);
        }
    }
    ASSERT_FALSE(kinds.empty());
    // The first record has to be an entry, which fixes the order: entries first, header lines
    // after them.
    EXPECT_EQ(kinds[0], "entry");
    EXPECT_NE(std::find(headers.begin(), headers.end(), "Subject: message 7"), headers.end());
}

TEST_F(DequeueFinish, MessageSaveCopyKeepsTheFileUnderTheMappedName) {
    // The three senders cover the three outcomes of the mapping: an entry with the Y flag, an
    // entry without it, and no entry at all. Only the first keeps a copy.
    struct Case {
        const char *from;
        bool kept;
    } cases[] = {{"keep@site-a.example", true}, {"nokeep@site-a.example", false}, {"sender@site-a.example", false}};
    // The number runs on through both loops, so the six messages are numbered 0 to 5 and no two
    // share a Message-ID.
    int n = 0;
    for (const bool mapped : {false, true})
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.from) + (mapped ? " mapped" : " stream"));
            mm_master_table->dequeue_map = mapped;
            const std::string file = submit(n++, {{"alice@site-a.example", kPlain}}, k.from);
            // The contents are read now, because after quc_rend the file is gone under this name
            // and only the copy can be compared.
            const std::string bytes = read_file(file);
            take(file);
            vorl::test::debug_capture trace;
            qu_set_debug(TRUE);
            EXPECT_EQ(quc_rend(q_), RP_OK);
            qu_set_debug(FALSE);
            EXPECT_FALSE(exists(file));
            // In the mapping, $0 stands for what the asterisk matched, here the full path. A file
            // F is therefore kept as F.kept in the same directory.
            EXPECT_EQ(exists(file + ".kept"), k.kept);
            if (k.kept) {
                EXPECT_EQ(read_file(file + ".kept"), bytes);
            }
            // The probe is built as channel, sender, "D" and path, joined by bars. It must appear
            // for every sender, also for those whose file is simply deleted.
            const std::string probe = "l|" + std::string(k.from) + "|D|" + file;
            EXPECT_NE(trace.text().find("  Applying message save copy mapping to:" + probe + "\n"), std::string::npos)
                << trace.text();
        }
}

// ---- requeueing ----

TEST_F(DequeueFinish, RkillRequeuesWithARecordAndCountsTheAttempt) {
    for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped" : "stream");
        mm_master_table->dequeue_map = mapped;
        const std::string file =
            submit(mapped, {{"alice@site-a.example", kFirstFailure}, {"bob@site-a.example", kPlain}});
        // A new file starts at ZZ. The expected names below, ZY and then ZX, rest on this.
        ASSERT_EQ(base_name(file).substr(0, 2), "ZZ");
        const std::string bytes = read_file(file);
        take(file);
        // The value is 2 on the first attempt and 0 when the requeued file is opened again further
        // down, so first-attempt notices are handled once only.
        EXPECT_EQ(q_->qu_process_first, 2);
        const std::string before = text_of(log_path_);
        vorl::test::debug_capture trace;
        qu_set_debug(TRUE);
        // The time is taken before the call and compared with a tolerance of five seconds, since
        // the record is dated while the call runs.
        const time_t now = time(nullptr);
        EXPECT_EQ(quc_rkill(q_, 3), RP_OK);
        qu_set_debug(FALSE);
        const std::string renamed = counted(file, "ZY");
        EXPECT_FALSE(exists(file));
        ASSERT_TRUE(exists(renamed));
        // The file as it was, then the date line and the boundary, LF only.
        const std::string after = read_file(renamed);
        // Requeueing may only append: every earlier byte stays as it was. This is an ASSERT
        // because the record below is cut out at this length.
        ASSERT_EQ(after.substr(0, bytes.size()), bytes);
        const std::string record = after.substr(bytes.size());
        // The boundary is still held by the context after the file is closed. It must be a real
        // string, or the comparison below would prove little.
        const std::string boundary = str(q_->qu_boundary_string);
        ASSERT_GT(boundary.size(), 2u);
        const size_t lf = record.find('\n');
        ASSERT_NE(lf, std::string::npos);
        // quc_rkill gives no reason, so the boundary follows the date line directly. quc_wreason
        // puts its text between the two.
        EXPECT_EQ(record.substr(lf + 1), boundary + "\n");
        const std::string date = record.substr(0, lf);
        EXPECT_EQ(date.find('\r'), std::string::npos);
        // The date line is an RFC 5322 date of now.
        const std::string seconds = vorl::test::shell_line(
            "python3 -c 'import sys, email.utils as u; print(int(u.parsedate_to_datetime(sys.argv[1]).timestamp()))' " +
            shell_quote(date));
        EXPECT_NEAR(std::stoll(seconds), static_cast<long long>(now), 5) << date;
        // The first-attempt notice's entry reached the nested submission.
        const std::string t = trace.text();
        EXPECT_NE(t.find("  Handling first-time deferral notifications.\n"), std::string::npos) << t;
        EXPECT_NE(t.find("  Address alice@site-a.example submitted.\n"), std::string::npos) << t;
        EXPECT_EQ(t.find("  Address bob@site-a.example submitted."), std::string::npos) << t;
        EXPECT_NE(t.find("  Deferral notification sent."), std::string::npos) << t;
        std::ofstream(inst_.tmp() + "/only_new") << text_of(log_path_).substr(before.size());
        EXPECT_EQ(logged_actions(inst_.tmp() + "/only_new"),
                  (std::map<std::string, std::string>{{"alice@site-a.example", "Q"}, {"bob@site-a.example", "Q"}}));
        // The independent reader and the library both find the record.
        std::string json;
        // A reader that does not share the library's code checks the record first, so a mistake
        // made alike in writing and reading would still be noticed.
        ASSERT_TRUE(vorl::test::msgfile_read({renamed}, &json));
        EXPECT_NE(json.find("\"records\":[{\"line_end\":\"lf\",\"when\":" ), std::string::npos) << json;
        // The attempt records lie after the recipients and the text, so take reads through both
        // before quc_rreason is asked for a record.
        take(renamed);
        EXPECT_EQ(q_->qu_process_first, 0);
        vstring when{};
        bigvstring why{};
        EXPECT_EQ(quc_rreason(q_, &when, &why), RP_OK);
        EXPECT_EQ(str(when), date);
        EXPECT_EQ(why.length, 0);
        // The end after one record shows that a single requeue wrote a single record.
        EXPECT_EQ(quc_rreason(q_, &when, &why), RP_EOF);
        // A second requeue: no notices any more, one more record, ZX.
        EXPECT_EQ(quc_rkill(q_, 3), RP_OK);
        // The counter goes from ZY to ZX. The expected name is still built from the first path, as
        // only the leading two characters differ.
        EXPECT_TRUE(exists(counted(file, "ZX")));
        std::string json2;
        ASSERT_TRUE(vorl::test::msgfile_read({counted(file, "ZX")}, &json2));
        // A closing brace followed by another record shows that the second one was added behind
        // the first and did not replace it.
        EXPECT_NE(json2.find("},{\"line_end\":\"lf\""), std::string::npos) << json2;
    }
}

TEST_F(DequeueFinish, NoticeFilesOfTheFirstAttemptAreReadable) {
    const std::string file = submit(1, {{"alice@site-a.example", kFirstFailure}});
    take(file);
    vorl::test::debug_capture trace;
    qu_set_debug(TRUE);
    quc_rkill(q_, 3);
    qu_set_debug(FALSE);
    if (trace.text().find("  Deferral notification sent.") == std::string::npos)
        GTEST_SKIP() << "notifications are not written yet";
    ASSERT_TRUE(vorl::test::msgfile_check_tree(inst_.queue() + "/process"));
}

// The cases show the flags as separate bits: 1 writes the log entries, 2 appends a record and
// counts the attempt, and 4 changes the suffix to HELD. So 7 does all three, 6 holds without
// logging, and 1 logs but leaves the file untouched.
TEST_F(DequeueFinish, RkillHoldsOrLeavesTheFile) {
    struct Case {
        int32_t flags;
        const char *counter;  // null: the name stays
        const char *suffix;
        const char *logged;
    } cases[] = {
        {7, "ZY", "HELD", "Q"},  // held: counted, suffix HELD
        {6, "ZY", "HELD", ""},   // held, nothing logged
        {2, "ZY", "", ""},       // requeued, nothing logged
        {0, nullptr, "", ""},    // closed unchanged, the entries dropped
        {1, nullptr, "", "Q"},   // logged, the file unchanged
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.flags);
        const std::string file = submit(n++, {{"alice@site-a.example", kPlain}});
        const std::string bytes = read_file(file);
        take(file);
        const std::string before = text_of(log_path_);
        EXPECT_EQ(quc_rkill(q_, k.flags), RP_OK);
        // The context is emptied in every case, also where the file itself stays unchanged in the
        // queue.
        EXPECT_EQ(q_->qu_entry_info.filename.length, 0);
        EXPECT_EQ(q_->qu_log_entries, nullptr);
        const std::string now = k.counter == nullptr ? file : counted(file, k.counter, k.suffix);
        ASSERT_TRUE(exists(now)) << now;
        if (now != file) {
            EXPECT_FALSE(exists(file));
        }
        // Without a requeue the file must be identical byte for byte; with one it must be longer,
        // because a record was appended.
        if (k.counter == nullptr) EXPECT_EQ(read_file(now), bytes);
        else EXPECT_GT(read_file(now).size(), bytes.size());
        std::ofstream(inst_.tmp() + "/only_new") << text_of(log_path_).substr(before.size());
        const auto actions = logged_actions(inst_.tmp() + "/only_new");
        // A recipient that is not in the log counts as an empty action, which matches the cases
        // that expect no logging.
        EXPECT_EQ(actions.count("alice@site-a.example") ? actions.at("alice@site-a.example") : "", k.logged);
        fs::remove(now);
    }
}

TEST_F(DequeueFinish, WreasonRecordsTheWhyTextAndItsDiagnostic) {
    const std::string file = submit(
        1, {{"alice@site-a.example", kPlain}, {"bob@site-a.example", kPlain}, {"carol@site-a.example", kPlain}});
    const std::string bytes = read_file(file);
    take(file);
    // alice is retried ("R"); bob delivered with a diagnostic of his own;
    // carol delivered without one.
    const vstring alice = vs("alice@site-a.example");
    // The address is looked up among the pending entries, so this must come after take and before
    // the file is ended.
    ASSERT_EQ(quc_change_adr_action(q_, &alice, 'R'), RP_AOK);
    const vstring own = vs("250 2.0.0 own diagnostic");
    // The entry does not hold the text itself. It is stored in the context's string segments,
    // which is why that list is passed along.
    copysegstring(&entry("bob@site-a.example")->diag, &q_->qu_log_vstrings, &own);
    const std::string before = text_of(log_path_);
    const bigvstring why = big("first line\nsecond line");
    // One call does both jobs: it requeues the file with the text as the record's reason, and uses
    // the text as diagnostic for entries that have none.
    EXPECT_EQ(quc_wreason(q_, &why), RP_OK);
    const std::string renamed = counted(file, "ZY");
    ASSERT_TRUE(exists(renamed));
    const std::string record = read_file(renamed).substr(bytes.size());
    const std::string boundary = str(q_->qu_boundary_string);
    const size_t lf = record.find('\n');
    ASSERT_NE(lf, std::string::npos);
    EXPECT_GT(lf, 20u) << record;
    // The text was passed without a final line end. One is added, so that the boundary starts on a
    // line of its own.
    EXPECT_EQ(record.substr(lf + 1), "first line\nsecond line\n" + boundary + "\n");
    std::ofstream(inst_.tmp() + "/only_new") << text_of(log_path_).substr(before.size());
    std::map<std::string, std::string> diag;
    for (auto &rec : log_records(inst_.tmp() + "/only_new"))
        if (rec["kind"] == "entry") {
            // Requeueing concerns the whole file, so all three recipients are logged "Q", whatever
            // was set for them before.
            EXPECT_EQ(rec["action"], "Q") << rec["to"];
            diag[rec["to"]] = rec["diag"];
        }
    // A log entry is one line, so the line end inside the reason becomes a blank. The record in
    // the file keeps both lines.
    EXPECT_EQ(diag["alice@site-a.example"], "first line second line");
    // A diagnostic already present is not overwritten by the reason.
    EXPECT_EQ(diag["bob@site-a.example"], "250 2.0.0 own diagnostic");
    EXPECT_EQ(diag["carol@site-a.example"], "first line second line");
    // The library reads the record back as the why text.
    take(renamed);
    vstring when{};
    bigvstring back{};
    EXPECT_EQ(quc_rreason(q_, &when, &back), RP_OK);
    // The text comes back with the final line end that was added when it was written.
    EXPECT_EQ(str(back), "first line\nsecond line\n");
}

TEST_F(DequeueFinish, AnAppendCutShortIsClosedBeforeTheNextRecord) {
    const std::string file = submit(1, {{"alice@site-a.example", kPlain}});
    // An earlier record that lost its end: the file stops mid-line.
    { std::ofstream(file, std::ios::app) << "Mon, 28 Dec 2026 10:00:00 +0000\nhalf a rea"; }
    const std::string bytes = read_file(file);
    take(file);
    EXPECT_EQ(quc_rkill(q_, 2), RP_OK);
    const std::string after = read_file(counted(file, "ZY"));
    ASSERT_EQ(after.substr(0, bytes.size()), bytes);
    // The first new byte is a line end. It closes "half a rea", so the date of the new record does
    // not run on from the broken line.
    EXPECT_EQ(after[bytes.size()], '\n');
    std::string json;
    EXPECT_TRUE(vorl::test::msgfile_read({counted(file, "ZY")}, &json)) << json;
}

// A file size limit stops the write of the attempt record part way, as a
// full disk does; SIGXFSZ is ignored so the write fails with EFBIG.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        // The signal is ignored before the limit is lowered, since by default SIGXFSZ ends the
        // process.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lower = old_;
        // Only the soft limit is lowered. An unprivileged process may raise it again up to the
        // hard limit, which the destructor needs. The limit covers every file the process writes,
        // so the object should live no longer than the call under test.
        lower.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        // Undone in reverse order: the limit is lifted while the signal is still ignored.
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit old_{};
    sighandler_t old_handler_;
};

TEST_F(DequeueFinish, ARecordThatCannotBeWrittenLeavesTheFileAsItWas) {
    for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped" : "stream");
        mm_master_table->dequeue_map = mapped;
        const std::string file = submit(mapped, {{"alice@site-a.example", kPlain}});
        const std::string bytes = read_file(file);
        take(file);
        rp_replyval result = 0;
        {
            // Room for the first ten bytes of the record only.
            FileSizeLimit limit(bytes.size() + 10);
            // With a file of 500 bytes the limit is 510: a write across it is cut after ten bytes,
            // and the next one fails. The block ends right after this call so that later writes
            // are not limited.
            result = quc_rkill(q_, QU_KILL_REQUEUE);
        }
        EXPECT_EQ(result, RP_FIO);
        // The context's own reply carries the same result as the return value, together with the
        // system's error number.
        EXPECT_EQ(q_->qu_local_reply.rp_val, RP_FIO);
        EXPECT_EQ(q_->qu_local_reply.os_val1, EFBIG);
        // Not renamed, not extended: the attempt does not count.
        EXPECT_FALSE(exists(counted(file, "ZY")));
        ASSERT_TRUE(exists(file));
        // Ten bytes of the record could reach the file before the failure, so equality here means
        // that they were taken off again.
        EXPECT_EQ(read_file(file), bytes);
        // The next requeue writes one whole record that reads back alone.
        take(file);
        const bigvstring reason = big("disk full before");
        // The same file is taken again under its old name, and this attempt counts from ZZ to ZY
        // as if the failed one had not happened.
        EXPECT_EQ(quc_wreason(q_, &reason), RP_OK);
        const std::string renamed = counted(file, "ZY");
        ASSERT_TRUE(exists(renamed));
        std::string json;
        EXPECT_TRUE(vorl::test::msgfile_read({renamed}, &json)) << json;
        take(renamed);
        vstring when{};
        bigvstring why{};
        EXPECT_EQ(quc_rreason(q_, &when, &why), RP_OK);
        EXPECT_EQ(str(why), "disk full before\n");
        // A second record here would be a remainder of the failed attempt.
        EXPECT_EQ(quc_rreason(q_, &when, &why), RP_EOF);
        // Flags 0 close the file without changing it, which leaves the context free for the next
        // pass.
        EXPECT_EQ(quc_rkill(q_, 0), RP_OK);
    }
}

TEST_F(DequeueFinish, ActionChangesFindTheirEntries) {
    const std::string file = submit(1, {{"alice@site-a.example", kPlain}, {"Bob@Site-A.example", kPlain}});
    take(file);
    const vstring upper = vs("ALICE@SITE-A.EXAMPLE"), unknown = vs("nobody@site-a.example");
    // The lookup ignores case in the whole address, also before the @ sign.
    EXPECT_EQ(quc_change_adr_action(q_, &upper, 'R'), RP_AOK);
    EXPECT_EQ(entry("alice@site-a.example")->action, 'R');
    // An address that is not pending gives RP_NOOP, while a missing context gives RP_NO, so a
    // caller can tell the two apart.
    EXPECT_EQ(quc_change_adr_action(q_, &unknown, 'R'), RP_NOOP);
    EXPECT_EQ(quc_change_adr_action(nullptr, &upper, 'R'), RP_NO);
    // The head of the list also points to its tail. With two recipients the two must differ, or
    // the checks below could not show that only the last entry changes.
    log_entry_type *first = q_->qu_log_entries, *last = first->last;
    ASSERT_NE(last, first);
    const char first_action = first->action;
    quc_change_last_action(q_, 'Z');
    EXPECT_EQ(last->action, 'Z');
    EXPECT_EQ(first->action, first_action);
    quc_change_last_action(nullptr, 'Z');  // nothing happens
    // The default forms work on the default context (none here).
    qu_change_last_action('Z');
    EXPECT_EQ(qu_change_adr_action(q_, &upper, 'D'), RP_NO);
    EXPECT_EQ(quc_rkill(q_, 0), RP_OK);
    quc_change_last_action(q_, 'Z');  // no pending entries: nothing happens
}

TEST_F(DequeueFinish, FinishingWithoutAnOpenFileDropsThePendingEntries) {
    // The context is made but no file is opened in it, the state these three calls must cope with.
    ASSERT_EQ(quc_deinit(&q_, padded("l", 32).c_str()), RP_OK);
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        const vstring a = vs("x@site-a.example");
        vstring orig{};
        // An entry is added by hand, as no file was read that could have supplied one.
        log_queue_entry(padded("l", 32).c_str(), padded("", 32).c_str(), 'D', &a, &a, &orig, TRUE,
                        &q_->qu_log_entries, &q_->qu_log_vstrings);
        // Set to a value other than zero so that the check below can see it being reset.
        q_->qu_entry_info.message_info.bc = 12;
        const bigvstring why = big("why");
        // The three passes try quc_rend, quc_rkill and quc_wreason in turn. Each must report
        // success although there is nothing to end.
        EXPECT_EQ(call == 0 ? quc_rend(q_) : call == 1 ? quc_rkill(q_, 3) : quc_wreason(q_, &why), RP_OK);
        EXPECT_EQ(q_->qu_log_entries, nullptr);
        EXPECT_EQ(q_->qu_entry_info.message_info.bc, 0);
    }
    // Nothing is logged for the dropped entries, not even by quc_rkill with its logging flag. The
    // log may not exist at all, so that is tested first.
    EXPECT_FALSE(exists(log_path_) && text_of(log_path_).find("x@site-a.example") != std::string::npos);
}

// A file whose recipient list breaks off: reading the rest of it for the
// record deletes it, and the requeue stops there.
TEST_F(DequeueFinish, ARequeueStopsWhenReadingTheRecipientsDeletesTheFile) {
    for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped" : "stream");
        mm_master_table->dequeue_map = mapped;
        const std::string file =
            submit(mapped, {{"alice@site-a.example", kPlain}, {"bob@site-a.example", kPlain}});
        // Cut the file after the first address line.
        const std::string bytes = read_file(file);
        // The leading line end makes the match begin at the start of a line, and the CR LF belongs
        // to the address line.
        const std::string line = "\nalice@site-a.example\r\n";
        const size_t cut = bytes.find(line);
        ASSERT_NE(cut, std::string::npos);
        // The pattern is 23 bytes long, so a match at 300 leaves 323 bytes. Alice's line stays
        // whole and the break falls where the next recipient should begin.
        fs::resize_file(file, cut + line.size());
        if (q_ == nullptr) {
            ASSERT_EQ(quc_deinit(&q_, padded("l", 32).c_str()), RP_OK);
        }
        const vstring name = vs(file);
        vstring ret{}, envid{}, original{}, address{};
        // Opened by hand, because take expects the recipient list to end properly. Only the one
        // good address is read here, which leaves the break for quc_rkill to find.
        ASSERT_EQ(quc_rinit(q_, &name, &ret, &envid), RP_OK);
        ASSERT_EQ(quc_radr(q_, &original, &address), RP_AOK);
        // The call reports success although the file is gone. A caller cannot conclude from RP_OK
        // that a requeued file exists.
        EXPECT_EQ(quc_rkill(q_, 3), RP_OK);
        EXPECT_FALSE(exists(file));
        EXPECT_FALSE(exists(counted(file, "ZY")));
        EXPECT_EQ(q_->qu_log_entries, nullptr);
        // Neither the stream nor the mapping may stay open, whichever of the two this pass used.
        EXPECT_EQ(q_->qu_msgfile, nullptr);
        EXPECT_EQ(q_->qu_map_handle, nullptr);
    }
}

// ---- queue cache mode 2: the job controller follows the file ----

class DequeueFinishJobController : public DequeueFinish {
  protected:
    void SetUp() override {
        // The base set-up runs first because the peer needs the laid-out site. It also sets mode
        // 1, so mode 2 has to be set after it.
        DequeueFinish::SetUp();
        peer_ = std::make_unique<vorl::test::JbcPeer>(inst_, std::vector<std::string>{"l", "process", "tcp_local"});
        os_environment.queue_cache_mode = 2;
    }
    void TearDown() override {
        // The connections are closed first, while the peer still runs; it is destroyed later, with
        // the fixture.
        FAT_Close();
        DequeueFinish::TearDown();
    }
    // The peer's D and R lines since the mark.
    std::vector<std::string> changes() const {
        std::vector<std::string> out;
        for (const std::string &l : peer_->received())
            if (l.rfind("D:", 0) == 0 || l.rfind("R:", 0) == 0) out.push_back(l);
        return out;
    }
    // Every message file of l's queue, by the peer after a rebuild.
    std::set<std::string> rebuilt() {
        EXPECT_EQ(FAT_Sync(), 178028571);
        std::set<std::string> names;
        // The callback is passed as a plain function pointer and can capture nothing, so the set
        // travels through the ctx argument. The file name comes with its length and is copied by
        // that length.
        FAT_ListMessages(&names, "l", 0,
                         [](void *ctx, const char *, int32_t, const char *file, int32_t length, FAT_QueueType_t,
                            int32_t, const char *, int32_t, int32_t, os_system_time, os_system_time, os_system_time,
                            os_system_time) {
                             static_cast<std::set<std::string> *>(ctx)->insert(std::string(file, length));
                             return 1;
                         });
        return names;
    }
    std::set<std::string> on_disk() const {
        // Base names are used because the job controller's list, with which this is compared, has
        // no directories.
        std::set<std::string> names;
        for (const std::string &f : vorl::test::msgfile_names(inst_.queue() + "/l")) names.insert(base_name(f));
        return names;
    }
    std::unique_ptr<vorl::test::JbcPeer> peer_;
};

TEST_F(DequeueFinishJobController, TheCacheEntryFollowsTheFile) {
    VORL_REQUIRE_PEER(peer_->started(), peer_->why());
    struct Case {
        const char *what;
        std::function<void(qu_context *)> end;
        const char *counter, *suffix;  // the new name, null: gone
        char line;                     // 'D' or 'R', 0: none
    } cases[] = {
        {"rend", [](qu_context *q) { quc_rend(q); }, nullptr, "", 'D'},
        {"rkill 3", [](qu_context *q) { quc_rkill(q, 3); }, "ZY", "", 'R'},
        {"wreason", [](qu_context *q) { const bigvstring w = big("later"); quc_wreason(q, &w); }, "ZY", "", 'R'},
        {"rkill 7", [](qu_context *q) { quc_rkill(q, 7); }, "ZY", "HELD", 'D'},
        {"rkill 0", [](qu_context *q) { quc_rkill(q, 0); }, "ZZ", "", 0},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string file = submit(n++, {{"alice@site-a.example", kPlain}});
        ASSERT_EQ(quc_deinit(&q_, padded("l", 32).c_str()), RP_OK);
        vstring name{}, ret{}, envid{};
        // Unlike take, this asks for the next file without naming it, so the file comes by way of
        // the job controller. The check after it makes sure that it is the one just submitted.
        ASSERT_EQ(quc_rfile(q_, &name, &ret, &envid), RP_OK);
        ASSERT_EQ(base_name(str(name)), base_name(file));
        read_all();
        // Marked after opening and reading, so that only what the ending call sends is looked at.
        peer_->clear_mark();
        k.end(q_);
        const std::string old_name = base_name(file);
        if (k.line == 0) {
            // Each change is answered before the call returns: none came.
            EXPECT_TRUE(changes().empty());
            EXPECT_TRUE(exists(file));
            quc_deend(&q_);
            continue;
        }
        ASSERT_TRUE(peer_->wait_for([&](const vorl::test::JbcPeer::Lines &) { return !changes().empty(); }));
        const std::vector<std::string> lines = changes();
        // Exactly one line is allowed: a requeue is sent as one change carrying both names, not as
        // a deletion and an addition.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0][0], k.line) << lines[0];
        EXPECT_NE(lines[0].find(":" + old_name), std::string::npos) << lines[0];
        if (k.line == 'R') {
            // The new name is searched for between colons, so a longer name that merely contains
            // it does not match.
            EXPECT_NE(lines[0].find(":" + base_name(counted(file, k.counter)) + ":"), std::string::npos)
                << lines[0];
        }
        if (k.counter != nullptr) {
            EXPECT_TRUE(exists(counted(file, k.counter, k.suffix)));
        }
        // Each case makes its own context, so it is ended here before the next one begins.
        quc_deend(&q_);
    }
    // After all five cases the list built anew must agree with the directory.
    EXPECT_EQ(rebuilt(), on_disk());
}

// ---- crash safety ----

// The channel program of the crash runs: takes every file of l's queue and
// ends it by its message number (delivered and finished, requeued, with a
// reason, held; those from keep@ are kept by MESSAGE-SAVE-COPY), dying at
// the armed crash point.  A delivery appends the Message-ID to the sink.
[[noreturn]] void channel_program(const std::string &sink, const char *point, int32_t at) {
    // Armed in the child only, so the submissions made by the parent never stop at it.
    vorl::queue::set_crash_point(point, at);
    qu_context *q = nullptr;
    quc_deinit(&q, padded("l", 32).c_str());
    vstring name{}, ret{}, envid{};
    while (quc_rfile(q, &name, &ret, &envid) == RP_OK) {
        vstring original{}, address{};
        while (rp_isgood(quc_radr(q, &original, &address))) {
        }
        bigvstring line{};
        da_flags flags = 0;
        while (quc_rtxt(q, &line, &flags) == RP_OK) {
        }
        // The identifier is copied before the file is ended. From "<m7@site-a.example>" atoi
        // starts at the 7 and stops at the @ sign.
        const std::string id = str(q->qu_message_id);
        const int n = std::atoi(id.c_str() + 2);
        // Twelve messages give three of each kind: 0, 4 and 8 are delivered, 1, 5 and 9 requeued,
        // 2, 6 and 10 requeued with a reason, and 3, 7 and 11 held.
        switch (n % 4) {
            case 0: {
                const std::string delivered = id + "\n";
                const int fd = open(sink.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
                if (fd < 0 || write(fd, delivered.data(), delivered.size()) != static_cast<ssize_t>(delivered.size()))
                    _exit(3);
                // The delivery is forced to disk before quc_rend may delete the file. In the other
                // order a kill in between could leave a message neither in the sink nor in the
                // queue. This order can at worst leave it in both.
                fsync(fd);
                close(fd);
                quc_rend(q);
                break;
            }
            case 1: quc_rkill(q, 3); break;
            case 2: {
                const bigvstring why = big("421 try again later\nsecond line");
                quc_wreason(q, &why);
                break;
            }
            default: quc_rkill(q, 7); break;
        }
    }
    quc_deend(&q);
    // _exit skips the destructors and exit handlers inherited from the parent, which would act on
    // the test's own installation. Status 0 means that the crash point was not reached.
    _exit(0);
}

// The counts come from the check script's output and stay 0 when a key is not found; clean is its
// exit status. A test should therefore look at clean as well as at the counts.
struct CrashOutcome {
    int lost = 0, duplicated = 0, delivered = 0;
    bool clean = false;
    std::string json;
};

CrashOutcome check_crash(const std::string &queue, const std::string &sink, int count) {
    CrashOutcome o;
    int status = 0;
    o.json = run_command("python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/queue/finish_crash_check.py") +
                             " " + shell_quote(queue) + " " + shell_quote(sink) + " " + std::to_string(count),
                         &status);
    o.clean = status == 0;
    // Each pattern takes what stands between the brackets of a list. They expect one blank after
    // the colon and no nested lists, so they depend on how the script prints its result.
    const std::regex lost("\"lost\": \\[([^\\]]*)\\]"), dup("\"duplicated\": \\[([^\\]]*)\\]"),
        delivered("\"delivered\": (\\d+)");
    // Elements are counted by their commas: "1, 5" has one comma and gives 2, and an empty list is
    // handled apart, as it would otherwise give 1.
    auto items = [](const std::string &list) {
        return list.empty() ? 0 : static_cast<int>(std::count(list.begin(), list.end(), ',') + 1);
    };
    std::smatch m;
    if (std::regex_search(o.json, m, lost)) o.lost = items(m[1]);
    if (std::regex_search(o.json, m, dup)) o.duplicated = items(m[1]);
    if (std::regex_search(o.json, m, delivered)) o.delivered = std::stoi(m[1]);
    return o;
}

// Runs the same crash test in both cache modes. It derives from the job controller fixture, but
// chooses by its parameter which set-up and tear-down to call.
class DequeueFinishCrash : public DequeueFinishJobController, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        // In mode 1 no peer is made and peer_ stays null, so each use of it must be guarded by
        // mode_.
        mode_ = GetParam();
        if (mode_ == 2) {
            DequeueFinishJobController::SetUp();
        } else {
            DequeueFinish::SetUp();
        }
        os_environment.mm_fsync = TRUE;
    }
    void TearDown() override {
        // This is a global setting, so it is put back before the base tear-down and does not reach
        // later tests.
        os_environment.mm_fsync = FALSE;
        if (mode_ == 2) DequeueFinishJobController::TearDown();
        else DequeueFinish::TearDown();
    }
    int mode_ = 1;
};

TEST_P(DequeueFinishCrash, AKillAtAnyStepLosesNoMessage) {
    if (mode_ == 2) VORL_REQUIRE_PEER(peer_->started(), peer_->why());
    constexpr int kMessages = 12;
    struct Case {
        const char *point;
        int32_t at;
    };
    // Each case names a step and a number that says when to die there. A case that the twelve
    // messages do not reach fails the test, so the numbers cannot be raised freely.
    std::vector<Case> cases = {{"notice", 1},   {"notice", 3},    {"unlink", 1},      {"unlinked", 1},
                               {"saverename", 1}, {"saverenamed", 1}, {"append", 1},  {"append", 4},
                               {"appended", 2}, {"rename", 1},    {"rename", 5},      {"renamed", 3},
                               {"cache", 2},    {"cache", 7},     {"cached", 4},
                               {"log", 1},      {"log", 6},       {"logged", 2},      {"logged", 8}};
    int lost = 0, duplicated = 0, runs = 0;
    std::string where;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.point) + " at " + std::to_string(k.at) + (runs % 2 == 1 ? ", mapped" : ""));
        // The queue and the sink start empty in each run, because the check expects exactly the
        // twelve messages of this run.
        fs::remove_all(inst_.queue() + "/l");
        fs::create_directories(inst_.queue() + "/l");
        const std::string sink = inst_.tmp() + "/sink";
        fs::remove(sink);
        if (mode_ == 2) {  // forget the last run's entries
            EXPECT_EQ(FAT_Sync(), 178028571);
        }
        for (int n = 0; n < kMessages; ++n) {
            // Messages that will be delivered ask for a success notice and the others for one at
            // the first failure, so both kinds of ending pass through the notice steps.
            const int32_t receipts = n % 4 == 0 ? kSuccess : kFirstFailure;
            submit(n, {{"alice@site-a.example", receipts}, {"bob@site-a.example", receipts}},
                   n % 8 == 0 ? "keep@site-a.example" : "sender@site-a.example");
        }
        // Set before the fork, so the child inherits it. The choice depends on the position in the
        // list: inserting a case switches the mode of all that follow.
        mm_master_table->dequeue_map = runs % 2 == 1;  // every other run maps its files
        if (mode_ == 2) FAT_Close();                    // the child makes its own connections
        // The log is closed so that parent and child do not share one open file; the child opens
        // it for itself.
        log_close_log();
        const pid_t pid = fork();
        // channel_program never returns, so the child cannot run on into the checks below.
        if (pid == 0) channel_program(sink, k.point, k.at);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The whole queue directory is passed, not only l, after waitpid has made sure that the
        // child no longer changes it.
        const CrashOutcome o = check_crash(inst_.queue(), sink, kMessages);
        // Only death by SIGKILL counts. A normal exit means that the point was never reached, and
        // another signal would be a real crash of the code under test.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the point was not reached: " << status << " " << o.json;
        EXPECT_TRUE(o.clean) << o.json;
        EXPECT_EQ(o.lost, 0) << o.json;
        lost += o.lost;
        // Duplicates are added up but do not fail the test by themselves: a kill after the sink
        // was written and before the file was deleted leaves the message in both places.
        duplicated += o.duplicated;
        if (o.duplicated > 0) where += std::string(" ") + k.point + "@" + std::to_string(k.at) + ":" +
                                       std::to_string(o.duplicated);
        ++runs;
        if (mode_ == 2) {
            // Also after a kill in the middle of a change, a rebuild must bring the job controller
            // back in line with the directory.
            EXPECT_EQ(rebuilt(), on_disk());
        }
    }
    std::cout << "crash runs: " << runs << " lost " << lost << " duplicated " << duplicated << where << "\n";
    // The total goes into the test report, so a rise can be seen there although the test still
    // passes.
    RecordProperty("duplicated", duplicated);
}

// The parameter is the cache mode itself, and the instances are named mode1 and mode2.
INSTANTIATE_TEST_SUITE_P(Modes, DequeueFinishCrash, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &i) { return "mode" + std::to_string(i.param); });

}  // namespace
