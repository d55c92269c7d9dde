// notifications_test.cc - the notifications a submission writes: which
// entries form one notification, its return type, who receives it, its
// envelope, what happens around its file, and the loops it must never
// start.  Entries are recorded on the context (as recipient intake, the
// filters and the dequeue side record them) before the submission ends;
// each notification file is read by the independent reader and Python's
// email package (tests/peers/dsn_check.py).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "enqueue/notify_kit.h"
#include "vorl/queue/dequeue.h"

namespace {

using vorl::test::str;
using vorl::test::vs;
using vorl::test::Notice;
namespace fs = std::filesystem;

// A message that is itself a delivery report.
constexpr char kReport[] =
    "From: sender@site-a.example\nSubject: a report\nMIME-Version: 1.0\n"
    "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b1\"\n\n"
    "--b1\n\nSomething failed.\n--b1\nContent-Type: message/delivery-status\n\n"
    "Reporting-MTA: dns;elsewhere.example\n\nFinal-Recipient: rfc822;x@elsewhere.example\n"
    "Action: failed\nStatus: 5.1.1\n--b1--\n";

// Postmaster is left out unless a test asks for it.
class Notifications : public vorl::test::NotifyTest {
  public:
    void SetUp() override {
        NotifyTest::SetUp();
        quiet_postmaster();
    }
    void quiet_postmaster() {
        channels_.get("l")->sendpost = never_send;
        channels_.get("l")->warnpost = never_send;
    }
    // The notifications of a fresh submission whose header starts with
    // these lines and that holds one entry of the kind.
    std::vector<Notice> notices_for(mm_action_types kind, const std::string &lines) {
        clear_queue();
        begin();
        note(kind, "bad@remote.example");
        text(lines + vorl::test::kNotifyMessage);
        submit();
        return notices();
    }
};

// The envelope of a notification: "t;", "*;512", "u;", "i;", "h;" and an
// empty "m;"; each recipient "j;rfc822", "f;" and the address; the return
// type 2 of a failure by default; the log entry of each recipient.
TEST_F(Notifications, AFailureGoesToTheSenderWithTheWholeMessage) {
    begin();
    to("alice@site-a.example");
    note(mm_action_failed, "bob@remote.example");
    text(vorl::test::kNotifyMessage);
    vorl::test::debug_capture debug;
    c_->mm_context_debug = 1;
    submit();
    // Announced with the primary copy once both are named.
    const std::string trace = debug.text();
    EXPECT_NE(trace.find("  Report being sent to sender@site-a.example.\n"), std::string::npos) << trace;
    size_t announced = 0;
    for (size_t at = 0; (at = trace.find("  Creating queue cache entry.", at)) != std::string::npos; ++at) ++announced;
    EXPECT_EQ(announced, 2u) << trace;
    const std::vector<Notice> n = notices();
    ASSERT_EQ(n.size(), 1u);
    const Notice &d = n[0];
    EXPECT_EQ(d.get("errors.count"), "0") << d.dump();
    std::vector<std::string> letters;
    for (int i = 0; i < std::stoi(d.get("envelope.count")); ++i)
        letters.push_back(d.get("envelope." + std::to_string(i) + ".0"));
    EXPECT_EQ(letters, (std::vector<std::string>{"t", "*", "u", "s", "i", "h", "m"}));
    EXPECT_EQ(d.get("envelope.1.1"), "512");
    EXPECT_EQ(d.get("envelope.6.1"), "");
    EXPECT_EQ(d.get("recipients.count"), "1");
    EXPECT_EQ(d.get("recipients.0.address"), vorl::test::kSubmissionSender);
    EXPECT_EQ(d.get("recipients.0.original"), std::string("rfc822;") + vorl::test::kSubmissionSender);
    EXPECT_EQ(d.get("returned.type"), "message/rfc822");
    EXPECT_EQ(d.get("to"), vorl::test::kSubmissionSender);
    EXPECT_TRUE(vorl::test::msgfile_read({d.path}));

    // The primary copy and the notification, each logged once.
    const auto records = log_records();
    std::vector<std::string> notice_lines;
    for (const auto &r : records)
        if (r.count("dest_channel") && r.at("dest_channel") == "process") notice_lines.push_back(r.at("to"));
    EXPECT_EQ(notice_lines, std::vector<std::string>{vorl::test::kSubmissionSender}) << records.size();
    for (const auto &r : records)
        if (r.count("dest_channel") && r.at("dest_channel") == "process") {
            EXPECT_EQ(r.at("action"), "E");
            EXPECT_EQ(r.at("source_channel"), "l");
            EXPECT_EQ(r.at("filename"), d.path);
            EXPECT_EQ(r.at("from"), "<>");  // the notification's own empty sender
            EXPECT_EQ(r.at("original_to"), std::string("rfc822;") + vorl::test::kSubmissionSender);
            // The notification's own identifier, then the original's.
            EXPECT_EQ(r.at("message_id"), d.get("envelope.5.1") + ",<n1@site-a.example>");
        }
}

// RETURN_ADDRESS is the notification's envelope sender only under bit 1
// of the source channel's returnenvelope.
TEST_F(Notifications, TheEnvelopeSenderIsReturnAddressUnderReturnEnvelope) {
    channels_.get("l")->returnenvelope |= 1;
    begin();
    note(mm_action_failed, "bob@remote.example");
    text(vorl::test::kNotifyMessage);
    submit();
    const std::vector<Notice> n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].get("envelope.6.0"), "m");
    EXPECT_EQ(n[0].get("envelope.6.1"), str(mm_master_table->return_address));
    EXPECT_FALSE(str(mm_master_table->return_address).empty());
}

// Each row: what the submission holds, and the notifications it gives in
// the order they are written (the returned part's type and the
// recipients).
TEST_F(Notifications, GroupsReturnTypesAndRecipients) {
    const std::string sender = vorl::test::kSubmissionSender;
    const std::string postmaster = vorl::test::postmaster_address();
    struct Row {
        const char *what;
        std::function<void(Notifications &)> setup;
        std::string sender;
        std::vector<std::string> expected;
        std::string message = vorl::test::kNotifyMessage;
    } rows[] = {
        {"failed and delayed of one sender: the failure, then the delay",
         [](Notifications &t) {
             t.note(mm_action_delayed, "slow@remote.example");
             t.note(mm_action_failed, "bad@remote.example");
         },
         sender, {"whole to " + sender, "lines to " + sender}},
        {"two senders: one notification each",
         [](Notifications &t) {
             t.note(mm_action_failed, "bad@remote.example");
             t.note(mm_action_failed, "worse@remote.example", 0, "other@remote.example");
         },
         sender, {"whole to " + sender, "whole to other@remote.example"}},
        {"the second group's own return types",
         [](Notifications &t) {
             t.note(mm_action_delayed, "slow@remote.example");
             t.note(mm_action_failed, "bad@remote.example");
             t.note(mm_action_failed, "worse@remote.example", 0, "other@remote.example");
         },
         sender, {"whole to " + sender, "lines to " + sender, "whole to other@remote.example"}},
        {"postheadonly: the sender's report, then a header-only copy for postmaster",
         [](Notifications &t) {
             t.channels_.get("l")->sendpost = always_send;
             t.channels_.get("l")->sendhead = TRUE;
             t.note(mm_action_failed, "bad@remote.example");
         },
         sender, {"whole to " + sender, "header to " + postmaster}},
        {"sendpost: postmaster on the sender's report",
         [](Notifications &t) {
             t.channels_.get("l")->sendpost = always_send;
             t.note(mm_action_failed, "bad@remote.example");
         },
         sender, {"whole to " + sender + "," + postmaster}},
        {"postmaster failed itself gets no copy",
         [postmaster](Notifications &t) {
             t.channels_.get("l")->sendpost = always_send;
             t.note(mm_action_failed, postmaster);
         },
         sender, {"whole to " + sender}},
        {"postmaster aliased to a failing address gets no copy",
         [postmaster](Notifications &t) {
             t.channels_.get("l")->sendpost = always_send;
             t.note(mm_action_failed, "pm@remote.example", 0, "", {5, 1, 1}, "", postmaster);
         },
         sender, {"whole to " + sender}},
        {"warnpost: postmaster on the delay report",
         [](Notifications &t) {
             t.channels_.get("l")->warnpost = always_send;
             t.note(mm_action_delayed, "slow@remote.example");
         },
         sender, {"lines to " + sender + "," + postmaster}},
        {"a delivery goes to the sender",
         [](Notifications &t) { t.note(mm_action_delivered, "good@remote.example"); },
         sender, {"header to " + sender}},
        {"a security warning goes to postmaster alone",
         [](Notifications &t) { t.note(mm_action_security, "odd@remote.example"); },
         sender, {"whole to " + postmaster}},
        {"a read receipt alone selects no recipient: nothing queued",
         [](Notifications &t) { t.note(mm_action_read, "reader@remote.example"); },
         sender, {}},
        {"a report about a report: no copy to its sender",
         [](Notifications &t) { t.note(mm_action_failed, "bad@remote.example"); }, sender, {}, kReport},
        {"a report about a report: errsendpost tells postmaster",
         [](Notifications &t) {
             t.channels_.get("l")->sendpost = error_send;
             t.note(mm_action_failed, "bad@remote.example");
         },
         sender, {"whole to " + postmaster}, kReport},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        clear_queue();
        quiet_postmaster();
        begin("l", row.sender);
        row.setup(*this);
        text(row.message);
        rp_replyval result = 0;
        const rp_bufstruct r = end(&result);
        EXPECT_EQ(result, RP_OK) << str(r.rp_line);
        std::vector<std::string> got;
        for (const Notice &n : notices()) {
            got.push_back(n.summary());
            EXPECT_EQ(n.get("errors.count"), "0") << n.dump();
        }
        EXPECT_EQ(got, row.expected);
        channels_.restore();
    }
}

// The "<>" and the empty sender, by the source channel's sendpost value:
// never a copy to the sender; postmaster by the value.
TEST_F(Notifications, TheNullSendersByTheirSendpostValue) {
    const std::string postmaster = vorl::test::postmaster_address();
    struct Row {
        int32_t sendpost;
        bool angle;  // "<>", else the empty sender
        bool to_postmaster;
    } rows[] = {
        {always_send, true, true},    {error_send, true, false},  {copy_send, true, false},
        {controlled_send, true, false}, {never_send, true, false}, {error_send, false, true},
        {always_send, false, true},   {copy_send, false, false},  {never_send, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.sendpost) + (row.angle ? " <>" : " empty"));
        clear_queue();
        quiet_postmaster();
        channels_.get("l")->sendpost = row.sendpost;
        begin("l", "sender@site-a.example");
        note(mm_action_failed, "bad@remote.example");
        vstring null_sender = vs(row.angle ? "<>" : "");
        copyvstring(&c_->mm_return_address, &null_sender);
        text(vorl::test::kNotifyMessage);
        rp_replyval result = 0;
        (void)end(&result);
        std::vector<std::string> got;
        for (const Notice &n : notices()) got.push_back(n.summary());
        EXPECT_EQ(got, row.to_postmaster ? std::vector<std::string>{"whole to " + postmaster}
                                         : std::vector<std::string>{});
        channels_.restore();
    }
}

// USE_ERRORS_TO: one Errors-to line of the original header receives the
// failure report; two lines, or one longer than 252 characters, leave it
// to the sender.  USE_WARNINGS_TO the same for a delay and Warnings-to.
TEST_F(Notifications, ErrorsToWithUseErrorsTo) {
    mm_master_table->use_errors_to = TRUE;
    mm_master_table->use_warnings_to = TRUE;
    const std::string sender = vorl::test::kSubmissionSender;
    const std::string long_address = std::string(250, 'e') + "@remote.example";
    struct Row {
        std::string lines;
        mm_action_types kind;
        std::string expected;
    } rows[] = {
        {"Errors-to: errors@remote.example\n", mm_action_failed, "whole to errors@remote.example"},
        {"Errors-to: one@remote.example\nErrors-to: two@remote.example\n", mm_action_failed, "whole to " + sender},
        {"Errors-to: " + long_address + "\n", mm_action_failed, "whole to " + sender},
        {"Warnings-to: warn@remote.example\nErrors-to: errors@remote.example\n", mm_action_delayed,
         "lines to warn@remote.example"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lines);
        std::vector<std::string> got;
        for (const Notice &n : notices_for(row.kind, row.lines)) got.push_back(n.summary());
        EXPECT_EQ(got, std::vector<std::string>{row.expected});
    }
}

// The recipients of a notification file as a channel program reads them
// (quc_radr to its end), each as "address, user NAME", and how the
// reading ended.
std::vector<std::string> dequeued_recipients(const std::string &path, rp_replyval *end) {
    std::vector<std::string> out;
    qu_context *q = nullptr;
    if (qu_init() != RP_OK || quc_deinit(&q, "process") != RP_OK) return out;
    vstring name = vs(path), from{}, envid{};
    *end = quc_rinit(q, &name, &from, &envid);
    if (*end == RP_OK) {
        vstring original{}, address{};
        while ((*end = quc_radr(q, &original, &address)) == 96 || *end == 97) {
            vstring sender{}, user{};
            int32_t sequence = 0, read = 0, delivery = 0, flags = 0;
            quc_radr_char(q, &sender, nullptr, nullptr, nullptr, nullptr, nullptr, &user, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, &sequence, &read, &delivery, &flags);
            out.push_back(str(address) + ", user " + str(user));
        }
    }
    quc_deend(&q);
    qu_end();
    return out;
}

// The Errors-to or Warnings-to text is reduced to its one mailbox before
// it becomes the notification's recipient line; a text that is not one
// mailbox leaves the report to the sender.  Read back by the channel
// program's reader and by the independent reader: one recipient, the
// expected address, and the submission's own user name (never one an
// address line smuggled in as an option line).
TEST_F(Notifications, ErrorsToIsReducedToOneMailbox) {
    mm_master_table->use_errors_to = TRUE;
    mm_master_table->use_warnings_to = TRUE;
    const std::string sender = vorl::test::kSubmissionSender;
    struct Row {
        std::string lines;
        std::string expected;
        mm_action_types kind = mm_action_failed;
    } rows[] = {
        {"Errors-to: errors@remote.example\n", "errors@remote.example"},
        {"Errors-to: Joe <joe@remote.example>\n", "joe@remote.example"},
        {"Errors-to: joe@remote.example (Joe Bloggs)\n", "joe@remote.example"},
        {"Errors-to: U;mallory\n", sender},  // an option line: no recipient, another user
        {"Errors-to: Bounces: errs@remote.example;\n", "errs@remote.example"},
        {"Errors-to: Bounces: one@remote.example, two@remote.example;\n", sender},
        {"Errors-to: <<<@@ ((garbage\n", sender},
        {"Errors-to:\n", sender},
        {"Errors-to: one@remote.example, two@remote.example\n", sender},
        {"Warnings-to: Warn <warn@remote.example>\n", "warn@remote.example", mm_action_delayed},
        {"Warnings-to: j;x\n", sender, mm_action_delayed},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lines);
        const std::vector<Notice> n = notices_for(row.kind, row.lines);
        const std::string user = str(c_->mm_username);
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].get("recipients.count"), "1") << n[0].dump();
        EXPECT_EQ(n[0].get("recipients.0.address"), row.expected) << n[0].dump();
        EXPECT_EQ(n[0].get("to"), row.expected);
        EXPECT_TRUE(vorl::test::msgfile_read({n[0].path}));
        rp_replyval end = 0;
        EXPECT_EQ(dequeued_recipients(n[0].path, &end), std::vector<std::string>{row.expected + ", user " + user});
        EXPECT_EQ(end, 139);
    }
}

// A value of the checker's flat output as it was (newlines and
// backslashes escaped there).
std::string unflatten(const std::string &flat) {
    std::string out;
    for (size_t i = 0; i < flat.size(); ++i) {
        if (flat[i] == '\\' && i + 1 < flat.size()) {
            out += flat[++i] == 'n' ? '\n' : flat[i];
            continue;
        }
        out += flat[i];
    }
    return out;
}

// Outside text in every field of a recipient block (the address, an
// original recipient as decoded from ORCPT, a remote server's reply as
// reason and diagnostic code, its name) and an encoded word of the
// original Subject that decodes to CR LF: each stays on its own line of
// the text part, blanked, and the file still reads as one message and
// one report.
TEST_F(Notifications, OutsideTextStaysOnItsLineOfTheText) {
    constexpr char kDiagnostic[] = "smtp;550\0 5.1.1\rx";
    begin();
    note(mm_action_failed, "bad\r\nInjected: a@remote.example", 0, "", {5, 1, 1}, "550 first\r\n550 second\r\n",
         "rfc822;orig\r\n\x01\x01@remote.example", "dns;mx.remote.example\n\x01\x01" "Boundary_(ID_forged)",
         std::string(kDiagnostic, sizeof kDiagnostic - 1));
    text("Subject: =?us-ascii?Q?split=0D=0AInjected:_yes?=\n" + std::string(vorl::test::kNotifyMessage));
    submit();
    const std::vector<Notice> n = notices();
    ASSERT_EQ(n.size(), 1u);
    const Notice &d = n[0];
    EXPECT_EQ(d.get("errors.count"), "0") << d.dump();
    EXPECT_TRUE(vorl::test::msgfile_read({d.path}));
    EXPECT_EQ(d.get("parts.count"), "3");
    EXPECT_EQ(d.get("parts.1"), "message/delivery-status");
    EXPECT_EQ(d.get("per_recipient.count"), "1");
    EXPECT_EQ(d.get("returned.type"), "message/rfc822");
    const std::string text = unflatten(d.get("text_part.text"));
    EXPECT_EQ(text.find_first_of(std::string("\r\0", 2)), std::string::npos) << text;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::vector<std::string> blanked = {
        "  Recipient address: bad  Injected: a@remote.example", "  Original address: orig  \x01\x01@remote.example",
        "  Reason: 550 first  550 second  ", "  Diagnostic code: smtp;550  5.1.1 x",
        "  Remote system: dns;mx.remote.example \x01\x01" "Boundary_(ID_forged)"};
    for (const std::string &expected : blanked)
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << text;
    for (const std::string &line : lines) {
        EXPECT_NE(line.rfind("Injected", 0), 0u) << text;
        EXPECT_NE(line.rfind("550 second", 0), 0u) << text;
        EXPECT_NE(line.rfind("\x01", 0), 0u) << text;
    }
}

// DISABLE_DELIVERY_RECEIPT drops the delivered entries: with nothing
// else, nothing is written.
TEST_F(Notifications, DisabledDeliveryReceiptsWriteNothing) {
    mm_master_table->disable_delivery_receipt = 1;
    begin();
    to("alice@site-a.example");
    note(mm_action_delivered, "good@remote.example");
    vorl::test::debug_capture debug;
    c_->mm_context_debug = 1;
    text(vorl::test::kNotifyMessage);
    submit();
    EXPECT_TRUE(vorl::test::files_below(process_queue()).empty());
    EXPECT_NE(debug.text().find("  Writing notifications."), std::string::npos);
    EXPECT_EQ(debug.text().find("/process/"), std::string::npos) << debug.text();
}

// A notification without recipients (a read receipt alone) is created
// and deleted: nothing stays, nothing is logged.
TEST_F(Notifications, ANotificationWithoutRecipientsIsDeleted) {
    begin();
    to("alice@site-a.example");
    note(mm_action_read, "reader@remote.example");
    vorl::test::debug_capture debug;
    c_->mm_context_debug = 1;
    text(vorl::test::kNotifyMessage);
    submit();
    EXPECT_NE(debug.text().find("Message file"), std::string::npos) << debug.text();
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(vorl::test::files_below(process_queue()).empty());
    for (const auto &r : log_records()) EXPECT_NE(r.at("dest_channel"), "process");
}

// Past BOUNCE_BLOCK_LIMIT a failure returns the header only; a monitor
// copy keeps the whole message.
TEST_F(Notifications, TheBounceLimitKeepsMonitorCopies) {
    mm_master_table->bounce_global_blocklimit = 0;
    begin();
    note(mm_action_failed, "bad@remote.example");
    note(mm_action_monitor, "watched@remote.example", 2);
    text(vorl::test::kNotifyMessage);
    submit();
    std::vector<std::string> got;
    for (const Notice &n : notices()) got.push_back(n.summary());
    const std::string sender = vorl::test::kSubmissionSender;
    EXPECT_EQ(got, (std::vector<std::string>{"header to " + sender, "whole to " + sender}));
}

// With nothing else written, the first notification keeps the context's
// envelope id; each later one gets a new one.
TEST_F(Notifications, EachLaterNotificationHasANewEnvelopeId) {
    begin();
    const std::string first_id = str(c_->mm_new_envelope_id);
    note(mm_action_failed, "bad@remote.example");
    note(mm_action_failed, "worse@remote.example", 0, "other@remote.example");
    note(mm_action_failed, "worst@remote.example", 0, "third@remote.example");
    text(vorl::test::kNotifyMessage);
    submit();
    const std::vector<Notice> n = notices();
    ASSERT_EQ(n.size(), 3u);
    std::vector<std::string> ids;
    for (const Notice &d : n) ids.push_back(d.get("envelope.4.1"));
    EXPECT_EQ(ids[0], first_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << ::testing::PrintToString(ids);
}

// Failures per recipient (here unnegotiated 8-bit text with picky bit
// 2): every recipient fails with the header returned, and the sender is
// told in one notification.
TEST_F(Notifications, RecipientsFailedPerRecipientAreReported) {
    channels_.get("l")->eightbit = eight_strict;
    begin();
    c_->mm_8bitok = FALSE;
    c_->mm_wadr_picky = 2;
    to("alice@site-a.example");
    to("someone@remote.example");
    text("From: sender@site-a.example\nSubject: eight\n\ncaf\xc3\xa9\n");
    submit();
    const std::vector<Notice> n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].summary(), std::string("header to ") + vorl::test::kSubmissionSender);
    EXPECT_EQ(n[0].get("per_recipient.count"), "2");
    for (const char *i : {"0", "1"}) {
        EXPECT_EQ(n[0].get(std::string("per_recipient.") + i + ".action"), "failed");
        EXPECT_EQ(n[0].get(std::string("per_recipient.") + i + ".status").rfind("5.6.0 (", 0), 0u);
    }
    // Only the notification is queued.
    EXPECT_EQ(vorl::test::files_below(inst_.queue()).size(), 1u);
}

// The process queue cannot take a file (its directory is a plain file):
// 169 with "error creating notification queue entry", and nothing is
// queued, the primary copy included.
TEST_F(Notifications, AFileThatCannotBeCreatedFailsTheSubmission) {
    fs::remove_all(process_queue());
    fs::create_directories(inst_.queue());
    { std::ofstream(process_queue()) << "not a directory\n"; }
    begin();
    to("alice@site-a.example");
    note(mm_action_failed, "bad@remote.example");
    text(vorl::test::kNotifyMessage);
    rp_replyval result = 0;
    const rp_bufstruct r = end(&result);
    EXPECT_EQ(result, RP_FCRT);
    EXPECT_EQ(r.rp_val, RP_FCRT);
    EXPECT_EQ(str(r.rp_line).rfind("error creating notification queue entry ", 0), 0u) << str(r.rp_line);
    std::vector<std::string> left = queue_files();
    std::erase(left, process_queue());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_TRUE(log_records().empty());
}

// A notification that cannot be written whole (a file size limit below
// its size: a thousand failed recipients) is never named, announced or
// logged: 169 and nothing queued.
TEST_F(Notifications, AWriteErrorQueuesNothing) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        if (try_begin() != RP_OK) _exit(10);
        for (int i = 0; i < 1000; ++i)
            note(mm_action_failed, "failed-recipient-" + std::to_string(i) + "@remote.example", 0, "", {5, 1, 1},
                 "no such user");
        if (try_text(vorl::test::kNotifyMessage) != RP_OK) _exit(12);
        const struct rlimit l = {20000, 20000};
        setrlimit(RLIMIT_FSIZE, &l);
        rp_replyval result = 0;
        const rp_bufstruct r = end(&result);
        if (result != RP_FCRT || r.rp_val != RP_FCRT) _exit(1);
        if (str(r.rp_line).rfind("error creating notification queue entry ", 0) != 0) {
            fprintf(stderr, "reply: %s\n", str(r.rp_line).c_str());
            _exit(2);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(queue_files().empty()) << ::testing::PrintToString(queue_files());
    EXPECT_TRUE(log_records().empty());
}

}  // namespace
