// channel_road_test.cc - the road of a message through a channel program:
// submitted on site-a through the context calls with queue cache mode 2
// (the job controller test peer), taken by the test channel program
// (tests/e2e/channel_program.cc, a separate process naming its channel
// in VORL_CHANNEL), which delivers one recipient, returns one to the
// sender and defers one; a second run through the process channel and
// the local channel finishes the file and delivers the notification to
// the sender.
//
// The program's work is judged by independent readers only: the queue
// files by tools/msgfile_reader.py, the notification by
// tests/peers/dsn_check.py and python3's email, the log by the log line
// grammar, the peer's transcript by its lines, and the shared channel
// counters by tests/peers/counters_reader.py, which must agree with what
// the log lines count.
//
// The counter sections get their segment keys from the low bits of the
// key files' inodes, so the case takes the lock file of the other
// shared-memory cases while it runs and removes its sections at the end.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enqueue/submission_kit.h"
#include "queue/counters_kit.h"
#include "support/jbc_peer.h"
#include "support/msgfile_check.h"
#include "support/operator_catcher.h"
#include "support/testkit.h"
#include "vorl/fat.h"
#include "vorl/os/environment.h"
#include "vorl/queue/counters.h"
#include "vorl/queue/log.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::files_below;
using vorl::test::msgfile_names;
using vorl::test::read_file;
using vorl::test::run_command;
using vorl::test::shell_quote;

using Records = std::vector<std::map<std::string, std::string>>;

const std::string kAlice = "alice@site-a.example", kBob = "bob@site-a.example", kCarol = "carol@site-a.example";

const std::string kMessage =
    "From: sender@site-a.example\nTo: alice@site-a.example, bob@site-a.example, carol@site-a.example\n"
    "Subject: the road of a channel program\nDate: Tue, 29 Dec 2026 08:00:00 +0000\n"
    "Message-ID: <road-b@site-a.example>\n\nfirst body line\nsecond body line\n";

std::string base_name(const std::string &path) { return fs::path(path).filename().string(); }

// The counters one channel's node should hold, as the log lines count them.
struct Counts {
    int received_messages = 0, received_recipients = 0, submitted_messages = 0, submitted_recipients = 0,
        stored_messages = 0, stored_recipients = 0, delivered_messages = 0, delivered_recipients = 0,
        failed_messages = 0, failed_recipients = 0, attempted_messages = 0, attempted_recipients = 0;
    bool operator==(const Counts &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Counts &c) {
    return o << "received " << c.received_messages << "/" << c.received_recipients << " submitted "
             << c.submitted_messages << "/" << c.submitted_recipients << " stored " << c.stored_messages << "/"
             << c.stored_recipients << " delivered " << c.delivered_messages << "/" << c.delivered_recipients
             << " failed " << c.failed_messages << "/" << c.failed_recipients << " attempted "
             << c.attempted_messages << "/" << c.attempted_recipients;
}

std::string trimmed(std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// What the log lines count per channel.  One operation writes its lines
// together and each names its file: consecutive entries with the same
// file, all submissions ("E") or all endings, are one operation, which
// counts a message once per channel and kind and every entry once.
std::map<std::string, Counts> counted_from_log(const Records &records) {
    std::map<std::string, Counts> out;
    struct Seen {
        bool received = false, submitted = false, stored_in = false, stored_out = false, delivered = false,
             failed = false, attempted = false;
    };
    std::map<std::string, Seen> op;
    std::string last_key;
    auto close_op = [&] {
        for (auto &[ch, s] : op) {
            Counts &c = out[ch];
            c.received_messages += s.received;
            c.submitted_messages += s.submitted;
            c.stored_messages += static_cast<int>(s.stored_in) - static_cast<int>(s.stored_out);
            c.delivered_messages += s.delivered;
            c.failed_messages += s.failed;
            c.attempted_messages += s.attempted;
        }
        op.clear();
    };
    for (const auto &rec : records) {
        if (rec.at("kind") != "entry") continue;
        const char action = rec.at("action")[0];
        const std::string key = rec.at("filename") + (action == 'E' ? "|E" : "|end");
        if (key != last_key) close_op();
        last_key = key;
        const std::string from = trimmed(rec.at("source_channel")), to = trimmed(rec.at("dest_channel"));
        Counts &c = out[from];
        switch (action) {
            case 'E':
                op[from].submitted = true;
                ++c.submitted_recipients;
                op[to].received = op[to].stored_in = true;
                ++out[to].received_recipients;
                ++out[to].stored_recipients;
                break;
            case 'D':
                op[from].delivered = op[from].stored_out = true;
                ++c.delivered_recipients;
                --c.stored_recipients;
                break;
            case 'R':
                op[from].failed = op[from].stored_out = true;
                ++c.failed_recipients;
                --c.stored_recipients;
                break;
            case 'Q':
                op[from].attempted = true;
                ++c.attempted_recipients;
                break;
            default: ADD_FAILURE() << "unexpected action " << action;
        }
    }
    close_op();
    return out;
}

// The counters of every channel node, by counters_reader.py.
std::map<std::string, Counts> counted_in_sections(const std::string &channel_key) {
    std::map<std::string, std::string> fields = counterskit::reader_fields(channel_key);
    EXPECT_EQ(fields["red_black"], "1");
    std::map<std::string, Counts> nodes;
    for (int i = 2; fields.count("node." + std::to_string(i) + ".name"); ++i) {
        const std::string n = "node." + std::to_string(i) + ".";
        std::string name;
        const std::string hex = fields[n + "name"];
        for (size_t k = 0; k + 1 < hex.size(); k += 2)
            name += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
        name = trimmed(name);
        if (name.empty() || name[0] == '\0') continue;
        auto get = [&](const char *f) { return std::stoi(fields[n + f]); };
        nodes[name] = Counts{get("receivedmessages"),   get("receivedrecipients"),  get("submittedmessages"),
                             get("submittedrecipients"), get("storedmessages"),      get("storedrecipients"),
                             get("deliveredmessages"),   get("deliveredrecipients"), get("failedmessages"),
                             get("failedrecipients"),    get("attemptedmessages"),   get("attemptedrecipients")};
    }
    return nodes;
}

class ChannelRoad : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        const std::string lock = std::string(VORL_BINARY_DIR) + "/share_tests.lock";
        serial_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(serial_, 0);
        ASSERT_EQ(flock(serial_, LOCK_EX), 0);
        lay_site();
        // The process channel logs like the others, so that the log shows
        // every operation the counters count; the log names the files.
        inst_.write_table("vorl.cnf", read_file(inst_.table() + "/vorl.cnf") +
                                          "\nprocess logging\nprocess-daemon.site-a.example\n");
        add_options("LOG_FILENAME=1\n");
        inst_.set_tailor("VORL_LOG_INFO_KEY", channel_key());
        inst_.set_tailor("VORL_ASSOC_INFO_KEY", inst_.locks() + "/assoc_info");
        peer_ = std::make_unique<vorl::test::JbcPeer>(inst_, std::vector<std::string>{"l", "process"});
        ASSERT_NO_FATAL_FAILURE(start_site());
        os_environment.queue_cache_mode = 2;
        int32_t err = 0;
        ASSERT_TRUE(log_init(TRUE, 32, &err)) << err;
        sections_ = true;
        fs::create_directories(sink());
    }
    void TearDown() override {
        FAT_Close();
        SubmissionTest::TearDown();
        log_close_log();
        if (sections_) {
            int32_t status = 0;
            EXPECT_TRUE(log_delete_sections(&status)) << status;
            log_channel_data = nullptr;
            log_association_data = nullptr;
        }
        if (serial_ >= 0) close(serial_);
    }

    std::string channel_key() const { return inst_.locks() + "/log_info"; }
    std::string sink() const { return inst_.tmp() + "/sink"; }

    // Runs the channel program for a channel, which must end every file
    // it takes; its output.
    std::string run_channel(const std::string &channel, const std::string &args) {
        int status = -1;
        const std::string out = run_command("VORL_CHANNEL=" + channel + " " + shell_quote(VORL_E2E_CHANNEL) +
                                                " --tailor " + shell_quote(inst_.tailor_file()) + " --sink " +
                                                shell_quote(sink()) + " --syslog " + shell_quote(operator_.path()) +
                                                " --mode 2 " + args + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << channel << " " << args << ": " << out;
        return out;
    }
    // Submits kMessage to the recipients from the sender through l: the
    // one file written, announced to the job controller.
    std::string submit_message(const std::vector<std::string> &recipients) {
        begin();
        for (const std::string &r : recipients) to(r);
        text(kMessage);
        submit();
        const std::vector<std::string> files = msgfile_names(inst_.queue() + "/l");
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1) return "";
        std::string json;
        EXPECT_TRUE(vorl::test::msgfile_read(files, &json));
        for (const std::string &r : recipients) EXPECT_NE(json.find("\"" + r + "\""), std::string::npos) << r;
        EXPECT_EQ(base_name(files[0]).substr(0, 2), "ZZ");
        EXPECT_TRUE(peer_->wait_for([&](const vorl::test::JbcPeer::Lines &) { return peer_has('A', files[0]); }));
        return files[0];
    }
    // The file's name after one more attempt: the countdown ZY.
    static std::string requeued_name(const std::string &file) {
        std::string out = file;
        out.replace(out.size() - base_name(file).size(), 2, "ZY");
        return out;
    }
    // The one R line since the mark, which must move old to new.
    std::string requeue_line(const std::string &old_file, const std::string &new_file) const {
        EXPECT_TRUE(peer_->wait_for([&](const vorl::test::JbcPeer::Lines &) { return !peer_lines('R').empty(); }));
        const std::vector<std::string> lines = peer_lines('R');
        EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        if (lines.empty()) return "";
        EXPECT_NE(lines[0].find(":" + base_name(old_file) + ":" + base_name(new_file) + ":"), std::string::npos)
            << lines[0];
        return lines[0];
    }
    // Moves the peer's clock past the due time an R line gave.
    void pass_due(const std::string &r_line) {
        const std::string before_expiry = r_line.substr(0, r_line.rfind(':'));
        const long long due = std::stoll(before_expiry.substr(before_expiry.rfind(':') + 1));
        ASSERT_TRUE(peer_->control("clock " + std::to_string(due + 1)));
    }
    // The notification files of the process channel's queue.
    std::vector<std::string> notices() const { return msgfile_names(inst_.queue() + "/process"); }
    // What tests/peers/dsn_check.py reads in a notification file, one
    // "path=value" line each.
    static std::string notice_fields(const std::string &file) {
        int status = -1;
        std::string out = run_command("/usr/bin/python3 " +
                                          shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/dsn_check.py") +
                                          " --flat " + shell_quote(file) + " 2>&1",
                                      &status);
        EXPECT_EQ(status, 0) << out;
        std::string fields;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(file + "\t", 0) == 0) fields += line.substr(file.size() + 1) + "\n";
        return fields;
    }
    // A notification that fails carol with 5.1.1, to the sender.
    static void expect_carol_failed(const std::string &notice) {
        ASSERT_TRUE(vorl::test::msgfile_read({notice}));
        const std::string fields = notice_fields(notice);
        const std::vector<std::string> wanted = {"content_type=multipart/report",
                                                 "report_type=delivery-status",
                                                 "per_recipient.count=1",
                                                 "per_recipient.0.final-recipient=rfc822;" + kCarol,
                                                 "per_recipient.0.action=failed",
                                                 "per_recipient.0.status=5.1.1 (no such user)",
                                                 "recipients.0.address=" + std::string(vorl::test::kSubmissionSender),
                                                 "errors.count=0"};
        for (const std::string &want : wanted)
            EXPECT_NE(fields.find("\n" + want + "\n"), std::string::npos) << want << "\n" << fields;
    }
    // The message text of a queue file as tools/msgfile_reader.py reads
    // it: header, empty line, body, each line ending in LF.
    static std::string queued_text(const std::string &file) {
        int status = -1;
        const std::string out = run_command(
            "/usr/bin/python3 -c " +
                shell_quote("import sys\n"
                            "sys.path.insert(0, sys.argv[1])\n"
                            "import msgfile_reader\n"
                            "t = msgfile_reader.read_file(open(sys.argv[2], 'rb').read())['text']\n"
                            "sys.stdout.write('\\n'.join(t['header_lines'] + [''] + t['body_lines']) + '\\n')\n") +
                " " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tools") + " " + shell_quote(file) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    // The files delivered to a recipient.
    std::vector<std::string> delivered(const std::string &address) const {
        return files_below(sink() + "/" + address);
    }
    // The peer's lines of a kind ("A", "D", "R") since the mark.
    std::vector<std::string> peer_lines(char kind) const {
        std::vector<std::string> out;
        for (const std::string &l : peer_->received())
            if (l.size() > 1 && l[0] == kind && l[1] == ':') out.push_back(l);
        return out;
    }
    bool peer_has(char kind, const std::string &file) const {
        for (const std::string &l : peer_lines(kind))
            if (l.find(":" + base_name(file)) != std::string::npos) return true;
        return false;
    }
    // The log's entries for the envelope To, in order: their actions.
    std::string actions_for(const Records &records, const std::string &address, const std::string &from_channel) {
        std::string out;
        for (const auto &rec : records)
            if (rec.at("kind") == "entry" && rec.at("to") == address &&
                trimmed(rec.at("source_channel")) == from_channel)
                out += rec.at("action");
        return out;
    }

    std::unique_ptr<vorl::test::JbcPeer> peer_;
    vorl::test::OperatorCatcher operator_;
    int serial_ = -1;
    bool sections_ = false;
};

TEST_F(ChannelRoad, DeliveredDeferredAndReturnedRecipientsReachTheirEnds) {
    VORL_REQUIRE_PEER(peer_->started(), peer_->why());
    VORL_REQUIRE_PEER(run_command("/usr/bin/python3 -c 'import sysv_ipc' 2>&1").empty(), "python3-sysv-ipc is missing");
    const std::string original = submit_message({kAlice, kBob, kCarol});
    ASSERT_FALSE(original.empty());

    // ---- first run: alice delivered, carol returned, bob deferred ----
    peer_->clear_mark();
    std::string out = run_channel("l", "--defer " + kBob + " --fail " + kCarol);
    EXPECT_NE(out.find(kAlice + "=D " + kBob + "=Q " + kCarol + "=R -> requeued"), std::string::npos) << out;
    ASSERT_EQ(delivered(kAlice).size(), 1u);
    EXPECT_TRUE(delivered(kBob).empty());
    EXPECT_TRUE(delivered(kCarol).empty());

    // The file stays for bob: one attempt record with the reason, the
    // countdown ZY, the job controller told of the new name.
    const std::string requeued = requeued_name(original);
    EXPECT_FALSE(fs::exists(original));
    ASSERT_TRUE(fs::exists(requeued)) << ::testing::PrintToString(files_below(inst_.queue()));
    std::string json;
    ASSERT_TRUE(vorl::test::msgfile_read({requeued}, &json));
    EXPECT_NE(json.find("\"records\":[{\"line_end\":\"lf\",\"when\":"), std::string::npos) << json;
    EXPECT_NE(json.find("421 4.2.1 deferred by the test channel"), std::string::npos) << json;
    const std::string r_line = requeue_line(original, requeued);
    // alice's copy is the queued text as the independent reader finds it.
    EXPECT_EQ(read_file(delivered(kAlice)[0]), queued_text(requeued));

    // carol's return: a notification in the process channel's queue,
    // announced to the job controller.
    ASSERT_EQ(notices().size(), 1u);
    const std::string notice = notices()[0];
    expect_carol_failed(notice);
    EXPECT_TRUE(peer_has('A', notice));

    // ---- second run: the process channel sends the notice on to l; l
    // delivers it and leaves bob's file, which is not due before the
    // retry time the requeue gave the job controller; once the peer's
    // clock has passed it, l delivers bob and finishes the file ----
    peer_->clear_mark();
    out = run_channel("process", "--resubmit");
    EXPECT_NE(out.find(base_name(notice) + ": resubmitted 2 -> finished"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(notice));
    out = run_channel("l", "");
    EXPECT_EQ(out.find(base_name(requeued)), std::string::npos) << out;
    EXPECT_NE(out.find(vorl::test::kSubmissionSender + std::string("=D -> finished")), std::string::npos) << out;
    EXPECT_EQ(msgfile_names(inst_.queue()), std::vector<std::string>{requeued});
    ASSERT_NO_FATAL_FAILURE(pass_due(r_line));
    out = run_channel("l", "");
    EXPECT_NE(out.find(base_name(requeued) + ": " + kAlice + "=S " + kBob + "=D " + kCarol + "=S -> finished"),
              std::string::npos)
        << out;
    EXPECT_TRUE(msgfile_names(inst_.queue()).empty()) << ::testing::PrintToString(files_below(inst_.queue()));
    EXPECT_EQ(delivered(kAlice).size(), 1u);  // not again
    EXPECT_EQ(delivered(kBob).size(), 1u);
    EXPECT_TRUE(delivered(kCarol).empty());
    EXPECT_TRUE(peer_->wait_for([&](const vorl::test::JbcPeer::Lines &) { return peer_has('D', requeued); }));

    // The sender's copy of the notice, read by python3's email.
    const std::vector<std::string> to_sender = delivered(vorl::test::kSubmissionSender);
    ASSERT_EQ(to_sender.size(), 1u);
    int status = -1;
    out = run_command("/usr/bin/python3 -c " +
                          shell_quote("import email, email.policy, sys\n"
                                      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'),\n"
                                      "                                   policy=email.policy.default)\n"
                                      "print(m.get_content_type(), m.get_param('report-type'))\n"
                                      "for part in m.walk():\n"
                                      "    if part.get_content_type() == 'message/delivery-status':\n"
                                      "        for block in part.get_payload()[1:]:\n"
                                      "            print(block['Final-Recipient'], block['Action'],\n"
                                      "                  block['Status'])\n") +
                          " " + shell_quote(to_sender[0]) + " 2>&1",
                      &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "multipart/report delivery-status\nrfc822;" + kCarol + " failed 5.1.1 (no such user)\n");

    // ---- the log: requeued once, then each recipient's end ----
    const Records records = vorl::test::log_records(inst_.log() + "/mail.log");
    EXPECT_EQ(actions_for(records, kAlice, "l"), "EQD");
    EXPECT_EQ(actions_for(records, kBob, "l"), "EQD");
    EXPECT_EQ(actions_for(records, kCarol, "l"), "EQR");
    // The notice: from l into process, from process into l, delivered.
    EXPECT_EQ(actions_for(records, vorl::test::kSubmissionSender, "l"), "ED");
    EXPECT_EQ(actions_for(records, vorl::test::kSubmissionSender, "process"), "ED");

    // ---- the shared counters agree with the log ----
    const std::map<std::string, Counts> from_log = counted_from_log(records);
    const std::map<std::string, Counts> in_sections = counted_in_sections(channel_key());
    for (const char *ch : {"l", "process"}) {
        SCOPED_TRACE(ch);
        ASSERT_TRUE(from_log.count(ch) && in_sections.count(ch));
        EXPECT_EQ(in_sections.at(ch), from_log.at(ch));
        EXPECT_EQ(in_sections.at(ch).stored_recipients, 0);
        EXPECT_EQ(in_sections.at(ch).stored_messages, 0);
    }
    // alice, bob, and the notice's copies for the sender and postmaster.
    EXPECT_EQ(in_sections.at("l").delivered_recipients, 4);
    EXPECT_EQ(in_sections.at("l").failed_recipients, 1);
}

// A return that cannot be written is reported as a failure: the recipient
// is not settled, the operator is told, and the file waits for the next
// attempt, which returns it.  The process channel's queue directory is a
// plain file meanwhile, so no notification can be created there.
TEST_F(ChannelRoad, AReturnThatCannotBeWrittenWaitsForTheNextAttempt) {
    VORL_REQUIRE_PEER(peer_->started(), peer_->why());
    const std::string original = submit_message({kAlice, kCarol});
    ASSERT_FALSE(original.empty());
    const std::string blocked = inst_.queue() + "/process";
    fs::remove_all(blocked);
    ASSERT_TRUE(std::ofstream(blocked) << "not a directory\n");

    peer_->clear_mark();
    std::string out = run_channel("l", "--fail " + kCarol);
    EXPECT_NE(out.find(kAlice + "=D " + kCarol + "=Q -> requeued"), std::string::npos) << out;
    const std::string requeued = requeued_name(original);
    ASSERT_TRUE(fs::exists(requeued)) << ::testing::PrintToString(files_below(inst_.queue()));
    const std::string r_line = requeue_line(original, requeued);
    EXPECT_EQ(delivered(kAlice).size(), 1u);
    const std::vector<std::string> told = operator_.drain();
    ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
    EXPECT_NE(told[0].find("RETURNFAIL, Undeliverable message from <sender@site-a.example>"), std::string::npos)
        << told[0];

    fs::remove(blocked);
    ASSERT_NO_FATAL_FAILURE(pass_due(r_line));
    peer_->clear_mark();
    out = run_channel("l", "--fail " + kCarol);
    EXPECT_NE(out.find(base_name(requeued) + ": " + kAlice + "=S " + kCarol + "=R -> finished"), std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(requeued));
    ASSERT_EQ(notices().size(), 1u);
    expect_carol_failed(notices()[0]);
    EXPECT_EQ(delivered(kAlice).size(), 1u);  // not again
    const Records records = vorl::test::log_records(inst_.log() + "/mail.log");
    EXPECT_EQ(actions_for(records, kAlice, "l"), "EQD");
    EXPECT_EQ(actions_for(records, kCarol, "l"), "EQR");
}

}  // namespace
