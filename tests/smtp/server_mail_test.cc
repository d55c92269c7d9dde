// server_mail_test.cc - the SMTP server's mail transaction on site-a:
// MAIL (without a greeting), RCPT and DATA from python3's smtplib over
// loopback, each queued message read back by the independent reader;
// an LMTP channel's reply per recipient; the reply tables of the
// parameters, the limits and the engine's refusals; long lines; the
// duplicate-transfer guard; a connection lost inside the text; scripted
// sessions where a test needs to steer the far end.
#include <gtest/gtest.h>

#include <stdint.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "smtp/scripted_far_end.h"
#include "smtp/server_kit.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/build_config.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/queue/log.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/smtp/server.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;
using Replies = std::vector<std::string>;

using vorl::test::Far;
using vorl::test::far_read;
using vorl::test::far_write;
using vorl::test::packets;
using vorl::test::split_replies;

using vorl::test::kGo;
using vorl::test::kImplied;
using vorl::test::kMailOk;
using vorl::test::kRoot;
using vorl::test::kRootOk;
using vorl::test::kSender;

// A row of a reply table: the command lines of one session and the
// replies they get.
struct ReplyRow {
    // Passed to SCOPED_TRACE, so a failed row is reported under this text.
    const char *name;
    std::vector<std::string> lines;
    // One entry for each reply line, not for each command: a first MAIL that is accepted gives
    // two, the "250-" line of kImplied and then the final "250 " line.
    Replies replies;
};

// Drives the server in two ways. Scripted sessions call smtpc_enqueue on the test's own thread and
// on ctx_ itself, while the loopback tests start SmtpTestServer, which works on a copy of ctx_ for
// each connection. Options, queue and guards carry over from one session to the next within a
// test.
class MailTransaction : public vorl::test::SiteASession {
  protected:
    // Returns a reference so that a test can assign to the slot. The value stays for every later
    // session of the same test, so a test that needs another value must set it again.
    int32_t &option(int slot) { return ctx_->smtp_integer_option_value_table[slot]; }

    // One session without a greeting on the test's context.
    rp_replyval run(Far &far, boolean batch = FALSE, smtp_check_name_routine check_name = nullptr) {
        // Names the same two ends as the two endpoint texts at the end of the call below; change
        // them together.
        vstring transport = vorl::test::vs("TCP|127.0.0.1|25|127.0.0.1|4711");
        // The FALSE after batch leaves the greeting out, where SmtpTestServer passes TRUE. The
        // replies of a scripted session therefore begin with the answer to the first command and
        // not with a 220 line.
        return smtpc_enqueue(&ctx_, &far, channel_, batch, FALSE, TRUE, nullptr, check_name, far_read, far_write,
                             nullptr, &transport, nullptr, "127.0.0.1:25", "127.0.0.1:4711");
    }
    // Runs one whole session and returns its reply lines. Most scripts stop without QUIT: input
    // that runs out after the last command must still end the session with RP_OK.
    Replies replies(const std::vector<std::string> &lines) {
        Far far;
        far.input = packets(lines);
        EXPECT_EQ(run(far), RP_OK);
        return split_replies(far.output);
    }
    // Each row is a session of its own, but all of them share ctx_ and the queue, so a row that
    // queues a message leaves it there for the rows after it.
    void expect_rows(const std::vector<ReplyRow> &rows) {
        for (const ReplyRow &row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(replies(row.lines), row.replies);
        }
    }

    // The queued files, summarised by the independent reader.
    std::vector<std::string> queue_summary() const {
        const std::vector<std::string> names = vorl::test::msgfile_names(inst_.queue());
        // An empty queue gives an empty summary without starting the reader, which is why callers
        // check for empty before they index the result.
        if (names.empty()) return {};
        std::string json;
        // EXPECT and not ASSERT, because an ASSERT returns without a value and does not compile in
        // a function that returns one.
        EXPECT_TRUE(vorl::test::msgfile_read(names, &json));
        vorl::test::TempDir scratch;
        const std::string data = scratch.write("files.json", json);
        int status = -1;
        const std::string out = vorl::test::run_command(
            "python3 " VORL_SOURCE_DIR "/tests/smtp/server_mail_queue.py < " + vorl::test::shell_quote(data), &status);
        EXPECT_EQ(status, 0) << out;
        Replies lines;
        // Takes only lines that end in a newline. For "F a\nB b\n" it cuts 0 to 3, then 4 to 7,
        // and stops at 8, where no further newline is found; a tail without one would be dropped.
        for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(out.substr(at, end - at));
        return lines;
    }
    // Counts message files only: the guard tests expect one queued message and one ".data-failed"
    // file side by side, each counted by its own helper.
    size_t queued_count() const { return vorl::test::msgfile_names(inst_.queue()).size(); }

    // Finds the guards by their suffix anywhere below the queue. The error_code forms do not
    // throw, so a directory that cannot be opened gives an empty list and not an exception.
    std::vector<std::string> guard_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(inst_.queue(), ec); !ec && it != fs::end(it);
             it.increment(ec))
            if (it->path().string().ends_with(".data-failed")) out.push_back(it->path().string());
        return out;
    }
};

// ---- real clients over loopback ----

std::string run_client(const std::vector<std::string> &args, int *status) {
    // The client's error output is joined to its normal output, so a Python traceback shows up in
    // the text that the test compares and prints.
    std::string command = vorl::test::find_program("python3") + " " VORL_SOURCE_DIR "/tests/smtp/server_mail_client.py";
    for (const std::string &a : args) command += " " + vorl::test::shell_quote(a);
    return vorl::test::run_command(command + " 2>&1", status);
}

std::string hex(const std::string &bytes) {
    // Lower case, because the result is compared as text with the hex in the reader's summary.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: where char is signed, a byte such as 0xe9 would be negative and
    // index before the table. As unsigned it gives 0xe9 >> 4 = 14, "e", and 0xe9 & 15 = 9, "9".
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

TEST_F(MailTransaction, SmtplibWithoutAGreetingQueuesWhatItSent) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("python3").empty(), "python3");
    // 8-bit text, a line that begins with a dot, an empty line.
    const std::string body = "Caf\xe9 au lait.\r\n.starts with a dot\r\n\r\nlast line\r\n";
    const std::string message = "From: sender@site-a.example\r\nTo: root@site-a.example\r\nSubject: smtplib\r\n\r\n" + body;
    vorl::test::TempDir scratch;
    const std::string file = scratch.write("message", message);
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    // The port stays 0 when the listener could not be set up; no accept thread runs then.
    ASSERT_GT(server.port(), 0);
    int status = -1;
    const std::string out = run_client({"smtp", std::to_string(server.port()), file}, &status);
    // Must come before results and the queue are looked at: it joins the accept thread, which
    // appends to results, and the session threads, which fill in their slots.
    server.finish();
    EXPECT_EQ(status, 0) << out;
    // The client prints one line for each step and joins the lines of a multi-line reply with "|".
    // The refusal of alice does not stop the transaction; DATA still succeeds for root.
    EXPECT_EQ(out,
              "connect 220 mx.site-a.example -- Server ESMTP (VORL " VORL_VERSION_TEXT ")\n"
              "mail 250 2.5.0 No HELO/EHLO seen; continuing anyway.|2.5.0 Address and options OK.\n"
              "rcpt1 250 2.1.5 root@site-a.example and options OK.\n"
              "rcpt2 550 5.1.1 unknown or illegal user: alice@site-a.example\n"
              "data 250 2.5.0 Ok.\n"
              "rset 250 2.5.0 Ok.\n"
              "quit 221 2.3.0 Bye received. Goodbye.\n");
    EXPECT_EQ(server.results, std::vector<rp_replyval>{RP_OK});
    const Replies summary = queue_summary();
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(summary[0], "F sender@site-a.example envid=env+1 ret=1 enc=8bit auth=(none)");
    EXPECT_NE(std::find(summary.begin(), summary.end(),
                        "R root@site-a.example notify=268 orcpt=rfc822;boss@site-a.example"),
              summary.end())
        << ::testing::PrintToString(summary);
    // The body must come back byte for byte. The line that begins with a dot travels with that dot
    // doubled, so a match here also shows that the server took the extra one off.
    EXPECT_NE(std::find(summary.begin(), summary.end(), "B " + hex(body)), summary.end())
        << ::testing::PrintToString(summary);
}

TEST_F(MailTransaction, LmtpAnswersDataOncePerAcceptedRecipient) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("python3").empty(), "python3");
    // Set before the server starts, since each session thread reads the channel through the same
    // pointer.
    channel_->smtp = 8;  // the channel speaks LMTP
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    ASSERT_GT(server.port(), 0);
    int status = -1;
    const std::string out = run_client({"lmtp", std::to_string(server.port())}, &status);
    server.finish();
    EXPECT_EQ(status, 0) << out;
    // Four RCPT commands, three of them accepted, give exactly three replies to DATA; the refused
    // recipient gets none.
    EXPECT_EQ(out,
              "connect 220 mx.site-a.example -- Server LMTP (VORL " VORL_VERSION_TEXT ")\n"
              "mail 250 2.5.0 No HELO/EHLO seen; continuing anyway.|2.5.0 Address Ok.\n"
              "rcpt1 250 2.1.5 root@site-a.example OK.\n"
              "rcpt2 550 5.1.1 unknown or illegal user: alice@site-a.example\n"
              "rcpt3 250 2.1.5 postmaster@site-a.example OK.\n"
              "rcpt4 250 2.1.5 root@localhost OK.\n"
              "data1 250 2.5.0 Ok.\n"
              "data2 250 2.5.0 Ok.\n"
              "data3 250 2.5.0 Ok.\n"
              "quit 221 2.3.0 Bye received. Goodbye.\n");
}

// ---- scripted sessions ----

TEST_F(MailTransaction, ReplyTablesOfMail) {
    // 275 characters between the angle brackets: 260 for the user and 15 for "@site-a.example". It
    // lies past the limit, not on it, so the exact bound is not tested here.
    const std::string long_address = "<" + std::string(260, 'x') + "@site-a.example>";
    // In the row of argument checks no refused command opens a transaction; otherwise the commands
    // after it would be answered with 503 "already issued" and not with their own errors.
    expect_rows({
        {"null sender with options", {"MAIL FROM:<> BODYX=7BIT"}, {kImplied, "250 2.5.0 Address and options OK."}},
        {"mail argument checks",
         {"MAIL", "MAILX FROM:<a@b>", "SEND TO:<a@b>", "SOML FROM:<a@b> SIZE=-1", "SAML FROM:<a@b> FOO=1",
          "MAIL FROM:" + long_address, "MAIL FROM:<a@b> BODY=9BIT"},
         {"501 5.5.4 No argument in MAIL FROM command.", "501 5.5.4 No space after MAIL in command.",
          "501 5.5.4 No FROM: in MAIL/SAML/SEND/SOML.", "501 5.5.4 Negative SIZE is illegal.",
          "555 5.5.4 Unknown MAIL FROM parameter FOO.", "501 5.1.7 Address too long.",
          "555 5.5.4 Unrecognized BODY parameter value \"9BIT\"."}},
        {"one transaction at a time", {kSender, kSender},
         {kImplied, kMailOk, "503 5.5.0 MAIL/SAML/SEND/SOML already issued."}},
    });
    // Every MAIL past the first checks counts, refused or not.
    option(SMTP_ALLOW_TRANSACTIONS_PER_SESSION) = 2;
    // The refused first MAIL already uses up the notice about the missing HELO, so the second is
    // answered by kMailOk alone. The third gets 503 and not 452: an open transaction is checked
    // before the limit.
    EXPECT_EQ(replies({"MAIL FROM:<a@b> FOO=1", kSender, kSender}),
              (Replies{"555 5.5.4 Unknown MAIL FROM parameter FOO.", kMailOk,
                       "503 5.5.0 MAIL/SAML/SEND/SOML already issued."}));
    // The count starts again with the session, and RSET does not give a transaction back: two
    // MAILs pass and the third is refused.
    EXPECT_EQ(replies({kSender, "RSET", kSender, "RSET", kSender}),
              (Replies{kImplied, kMailOk, "250 2.5.0 Ok.", kMailOk, "250 2.5.0 Ok.",
                       "452 4.5.3 No more transactions allowed."}));
}

TEST_F(MailTransaction, ReplyTablesOfRcpt) {
    const std::string long_address = "<" + std::string(260, 'x') + "@site-a.example>";
    // A refused RCPT leaves the transaction open, so one MAIL serves a whole row of bad arguments.
    // In the last row the refused sender is still accepted at MAIL and turned away only at RCPT;
    // the RSET is needed because a second MAIL inside a transaction gets 503.
    expect_rows({
        {"accepted", {"MAIL FROM:<>", kRoot, "RCPT TO:<<root@site-a.example>> NOTIFY=NEVER"},
         {kImplied, kMailOk, kRootOk, "250 2.1.5 root@site-a.example and options OK."}},
        {"a transaction first", {kRoot, kSender, "RSET", kRoot},
         {"503 5.5.0 No HELO/EHLO command has been given.", kImplied, kMailOk, "250 2.5.0 Ok.",
          "503 5.5.0 No MAIL FROM command has been issued."}},
        {"argument checks",
         {kSender, "RCPT", "RCPTX TO:<a@b>", "RCPT FROM:<a@b>", "RCPT TO:<a@b> NOTIFY=FAILURE,NEVER",
          "RCPT TO:<a@b> NOTIFY=", "RCPT TO:<a@b> ORCPT=", "RCPT TO:<a@b> XYZ=1", "RCPT TO:" + long_address,
          // one RCPT is one mailbox, never a list the engine would split
          "RCPT TO:<b@site- x>", "RCPT TO:<a@site-a.example,root@site-a.example>"},
         {kImplied, kMailOk, "501 5.5.4 No argument in RCPT TO command.",
          "501 5.5.2 No space after RCPT in command.", "501 5.5.2 RCPT not followed by TO: clause.",
          "501 5.5.4 NOTIFY=NEVER cannot be combined.", "501 5.5.4 NOTIFY= must have an argument.",
          "555 5.5.4 Mandatory ORCPT parameter value missing.", "555 5.5.4 Unknown RCPT TO parameter \"XYZ\".",
          "501 5.1.3 Address too long.", "501 5.1.3 Bad recipient address syntax.",
          "501 5.1.3 Bad recipient address syntax."}},
        {"engine refusals: an unknown user, a refused sender",
         {kSender, "RCPT TO:<alice@site-a.example>", "MAIL FROM:<x@spam.example>", "RSET",
          "MAIL FROM:<x@spam.example>", kRoot},
         {kImplied, kMailOk, "550 5.1.1 unknown or illegal user: alice@site-a.example",
          "503 5.5.0 MAIL/SAML/SEND/SOML already issued.", "250 2.5.0 Ok.", kMailOk,
          "550 5.7.1 Relaying refused: root@site-a.example"}},
    });
}

TEST_F(MailTransaction, TheLimitsAtRcpt) {
    const struct {
        const char *name;
        // The rows fill these by position, so their order must match the numbers in each row.
        int transactions, rcpt_limit, recipients, rejections;
        std::vector<std::string> lines;
        Replies replies;
    } rows[] = {
        {"transactions", 2, 1, SMTP_UNLIMITED, SMTP_UNLIMITED, {kSender, "RSET", kSender, "RSET", kSender, kRoot},
         {kImplied, kMailOk, "250 2.5.0 Ok.", kMailOk, "250 2.5.0 Ok.", kMailOk,
          "452 4.5.3 No more transactions allowed."}},
        {"recipients", SMTP_UNLIMITED, 0, 1, SMTP_UNLIMITED, {kSender, kRoot, kRoot},
         {kImplied, kMailOk, kRootOk, "452 4.5.3 Too many recipients specified."}},
        {"rejections, syntax errors included", SMTP_UNLIMITED, 0, SMTP_UNLIMITED, 2,
         {kSender, "RCPT TO:<alice@site-a.example>", "RCPTX TO:<a@b>", kRoot},
         {kImplied, kMailOk, "550 5.1.1 unknown or illegal user: alice@site-a.example",
          "501 5.5.2 No space after RCPT in command.", "452 4.5.3 Too many rejections; try again later."}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // All four limits are set for each row, even the unlimited ones, because ctx_ is shared
        // and a limit from the row before would otherwise still apply. In the first row rcpt_limit
        // 1 moves the refusal: the third MAIL is accepted and the 452 comes at RCPT, whereas in
        // ReplyTablesOfMail it comes at MAIL.
        option(SMTP_ALLOW_TRANSACTIONS_PER_SESSION) = row.transactions;
        option(SMTP_TRANSACTION_LIMIT_RCPT_TO) = row.rcpt_limit;
        option(SMTP_ALLOW_RECIPIENTS_PER_TRANSACTION) = row.recipients;
        option(SMTP_ALLOW_REJECTIONS_BEFORE_DEFERRAL) = row.rejections;
        EXPECT_EQ(replies(row.lines), row.replies);
    }
}

TEST_F(MailTransaction, ReplyTablesOfData) {
    // DATA refused with 554 or 501 keeps the transaction, so the RCPT after it is accepted. A
    // completed DATA closes it, even with an empty text, and the last RCPT is told that MAIL is
    // missing.
    expect_rows({
        {"a transaction first", {"DATA", kSender, "RSET", "DATA"},
         {"503 5.5.0 No HELO/EHLO command has been given.", kImplied, kMailOk, "250 2.5.0 Ok.",
          "503 5.5.0 No MAIL FROM command has been issued."}},
        {"without recipients the transaction stays open",
         {kSender, "DATA", "DATA now", kRoot, "DATA", ".", kRoot},
         {kImplied, kMailOk, "554 5.5.0 No recipients have been specified.",
          "501 5.5.4 DATA does not accept parameters", kRootOk, kGo, "250 2.5.0 Ok.",
          "503 5.5.0 No MAIL FROM command has been issued."}},
    });
}

TEST_F(MailTransaction, LongLinesAreRefusedOrKeptWhole) {
    const std::string line(9000, 'w');
    // The RCPT after the text checks that the server is back at commands: the refused text must be
    // read up to its final dot, or its rest would be taken for command lines.
    const std::vector<std::string> session = {kSender, kRoot, "DATA", "Subject: long\r\n\r\n" + line + "\r\n.",
                                              kRoot};
    option(SMTP_LONG_LINE_MODE) = 1;
    // The line has 9000 characters against the 8192 named in the reply. The refusal comes only
    // after the whole text and ends the transaction as an accepted message would.
    EXPECT_EQ(replies(session), (Replies{kImplied, kMailOk, kRootOk, kGo, "555 5.0.0 Text line is too long (>8192).",
                                         "503 5.5.0 No MAIL FROM command has been issued."}));
    EXPECT_EQ(queued_count(), 0u);
    // A command line refused as too long says nothing of the text.
    EXPECT_EQ(replies({kSender, kRoot, "RCPT TO:<" + line + ">", "DATA", "Subject: short\r\n\r\nx\r\n."}),
              (Replies{kImplied, kMailOk, kRootOk, "500 5.5.2 Line too long.", kGo, "250 2.5.0 Ok."}));
    // The short message just accepted has to go, because the summary below is read by fixed index
    // and must cover a single file.
    for (const std::string &f : vorl::test::msgfile_names(inst_.queue())) fs::remove(f);
    option(SMTP_LONG_LINE_MODE) = 3;
    EXPECT_EQ(replies(session), (Replies{kImplied, kMailOk, kRootOk, kGo, "250 2.5.0 Ok.",
                                         "503 5.5.0 No MAIL FROM command has been issued."}));
    const Replies summary = queue_summary();
    ASSERT_EQ(summary.size(), 4u);
    // The line comes back as one piece of 9000 characters, neither cut nor folded.
    EXPECT_EQ(summary[3], "P " + hex(line));
}

// The transaction of the guard tests: MAIL, RCPT and DATA in one packet,
// then the text.
std::vector<std::string> guarded_transaction() {
    // Two packets on purpose: the tests pick their moment by the number of the read, so splitting
    // this differently would move the point at which their hooks act.
    return {kSender + "\r\n" + kRoot + "\r\nDATA\r\n", "Subject: guard\r\n\r\nonce only\r\n.\r\n"};
}

TEST_F(MailTransaction, TheGuardTakesAResentTransactionOnce) {
    // The session ends right after the DATA reply, over 30 seconds after
    // MAIL: the client may not have seen the 250.
    Far first;
    first.input = guarded_transaction();
    first.before_read = [this](size_t read) {
        // Moves the start of the transaction 31 seconds into the past instead of waiting, just
        // over the 30 seconds the guard needs. It takes effect because run() hands ctx_ itself to
        // the session and not a copy.
        if (read == 2) ctx_->smtp_transaction_start -= 31;
    };
    EXPECT_EQ(run(first), RP_OK);
    EXPECT_EQ(split_replies(first.output), (Replies{kImplied, kMailOk, kRootOk, kGo, "250 2.5.0 Ok."}));
    EXPECT_EQ(queued_count(), 1u);
    const std::vector<std::string> guards = guard_files();
    // ASSERT, since guards[0] is read next.
    ASSERT_EQ(guards.size(), 1u);
    EXPECT_EQ(fs::path(guards[0]).parent_path(), fs::path(inst_.queue()) / "tcp_local" / "spool");

    // The same transaction again is taken as done, and the guard goes.
    Far again;
    again.input = guarded_transaction();
    // With QUIT the session ends in order, and its clock is not shifted, so it gives no cause for
    // a new guard.
    again.input.push_back("QUIT\r\n");
    EXPECT_EQ(run(again), RP_OK);
    EXPECT_EQ(split_replies(again.output), (Replies{kImplied, kMailOk, kRootOk, kGo,
                                                    "250 2.5.0 Prior aborted transfer used",
                                                    "221 2.3.0 Bye received. Goodbye."}));
    // Still one message: the resent text was read and answered with 250 but not queued a second
    // time.
    EXPECT_EQ(queued_count(), 1u);
    EXPECT_TRUE(guard_files().empty());

    // A third copy is a new message.
    Far third;
    third.input = guarded_transaction();
    EXPECT_EQ(run(third), RP_OK);
    EXPECT_EQ(split_replies(third.output).back(), "250 2.5.0 Ok.");
    // The guard was used up by the second session, so the same bytes now count as new mail.
    EXPECT_EQ(queued_count(), 2u);
}

TEST_F(MailTransaction, AFailedDataReplyLeavesAGuardOnlyForAQueuedMessage) {
    // The write of "250 2.5.0 Ok." fails: the message is queued and
    // guarded.
    Far queued;
    queued.input = guarded_transaction();
    queued.fail_write = 4;  // greeting line and MAIL, RCPT, 354, 250
    // A failed write ends the session with RP_NO, unlike input that merely runs out, which gives
    // RP_OK.
    EXPECT_EQ(run(queued), RP_NO);
    EXPECT_EQ(queued_count(), 1u);
    EXPECT_EQ(guard_files().size(), 1u);
    // Clears the guard of the first part, so that the check at the end sees only what the refused
    // sessions leave. The queued message stays and is the one counted there.
    for (const std::string &g : guard_files()) fs::remove(g);

    // A refused message leaves no guard, whether its reply fails or the
    // session ends late after it: the resent copy is judged again.
    option(SMTP_LONG_LINE_MODE) = 1;
    const std::vector<std::string> refused = {kSender + "\r\n" + kRoot + "\r\nDATA\r\n",
                                              std::string(9000, 'r') + "\r\n.\r\n"};
    Far failed;
    failed.input = refused;
    failed.fail_write = 4;
    EXPECT_EQ(run(failed), RP_NO);
    Far late;
    late.input = refused;
    // The same shift that produces a guard after an accepted message; here it must not, because
    // nothing was queued.
    late.before_read = [this](size_t read) {
        if (read == 2) ctx_->smtp_transaction_start -= 31;
    };
    EXPECT_EQ(run(late), RP_OK);
    EXPECT_EQ(split_replies(late.output).back(), "555 5.0.0 Text line is too long (>8192).");
    EXPECT_TRUE(guard_files().empty());
    EXPECT_EQ(queued_count(), 1u);
}

TEST_F(MailTransaction, AConnectionLostInsideTheTextQueuesNothing) {
    Far lost;
    lost.input = {kSender + "\r\n" + kRoot + "\r\nDATA\r\n", "Subject: cut\r\n\r\nthe first half\r\n"};
    // A connection lost inside the text is not an error of the session: it ends with RP_OK, but
    // without a reply after the 354.
    EXPECT_EQ(run(lost), RP_OK);
    EXPECT_EQ(split_replies(lost.output), (Replies{kImplied, kMailOk, kRootOk, kGo}));
    EXPECT_EQ(queued_count(), 0u);

    // A batch file ends where its text ends, its last line too.
    Far batch;
    // The same input without a final dot, now as a batch: there the end of the input completes the
    // message instead of discarding it.
    batch.input = lost.input;
    batch.input.back() += "no line end";
    EXPECT_EQ(run(batch, TRUE), RP_OK);
    // A batch session writes no replies at all, not even for MAIL and RCPT.
    EXPECT_EQ(batch.output, "");
    const Replies summary = queue_summary();
    ASSERT_EQ(summary.size(), 4u);
    // The server ends the unfinished last line itself, hence the CRLF after "no line end", which
    // the input does not have.
    EXPECT_EQ(summary[2], "B " + hex("the first half\r\nno line end\r\n"));
}

// The name check of a client inside the intranet.
rp_replyval intranet_client(void *, const vstring *, vstring *result, const mm_channel *) {
    // Gives the same name for any peer; the socket argument is not used, so the check also works
    // with a scripted far end.
    initstrings(result, "client.intranet.site-a.example");
    return RP_OK;
}

TEST_F(MailTransaction, TheSwitchedChannelsRequirementsHoldAtMail) {
    // The name check moves the session to tcp_intranet, which requires
    // TLS: the mail is not taken in clear.
    ctx_->smtp_check_source = 1;
    channel_->switch_ = 2;  // switchchannel
    Far far;
    far.input = packets({kSender, kRoot});
    EXPECT_EQ(run(far, FALSE, intranet_client), RP_OK);
    // The missing TLS is noticed before the missing HELO is excused, so this MAIL does not stand
    // in for a greeting and the RCPT is told that HELO is missing. A MAIL refused for an unknown
    // parameter, in ReplyTablesOfMail, does stand in for it.
    EXPECT_EQ(split_replies(far.output), (Replies{"530 5.7.0 No STARTTLS command has been given.",
                                                  "503 5.5.0 No HELO/EHLO command has been given."}));

    // Without the switch the name only joins the first reply line.
    channel_->switch_ = 1;
    Far plain;
    plain.input = packets({kSender});
    EXPECT_EQ(run(plain, FALSE, intranet_client), RP_OK);
    EXPECT_EQ(split_replies(plain.output),
              (Replies{"250-2.5.0 No HELO/EHLO seen; continuing anyway, client.intranet.site-a.example.", kMailOk}));
}

// AUTH= from a client that did not authenticate names nobody.
TEST_F(MailTransaction, AuthWithoutAuthenticationIsNotStored) {
    // "+40" is the encoded "@" of the parameter's value. The parameter is accepted, as the reply
    // shows, and only its value is dropped.
    EXPECT_EQ(replies({"MAIL FROM:<sender@site-a.example> AUTH=boss+40site-a.example", kRoot, "DATA",
                       "Subject: auth\r\n\r\nx\r\n."}),
              (Replies{kImplied, "250 2.5.0 Address and options OK.", kRootOk, kGo, "250 2.5.0 Ok."}));
    const Replies summary = queue_summary();
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(summary[0], "F sender@site-a.example envid= ret=0 enc=None auth=(none)");
}

TEST_F(MailTransaction, RefusedRecipientsLeaveJEntriesUpToTheLimit) {
    // Three refusals against a limit of two: the third is still answered to the client but leaves
    // no entry.
    ctx_->smtp_max_j = 2;
    const std::string refused = "RCPT TO:<alice@site-a.example>";
    EXPECT_EQ(replies({kSender, refused, refused, refused, kRoot, "DATA", "Subject: j\r\n\r\nx\r\n."}).back(),
              "250 2.5.0 Ok.");
    // The log is closed first so that the entries are counted in a finished file.
    log_close_log();
    const std::string log = vorl::test::read_file(inst_.log() + "/mail.log");
    size_t entries = 0;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = log.substr(at, end - at);
        // Both marks must stand on the same line, so entries of other kinds, such as those for the
        // message that was queued, are not counted.
        if (line.find(" J ") != std::string::npos &&
            line.find("550 5.1.1 unknown or illegal user: alice@site-a.example") != std::string::npos)
            ++entries;
    }
    EXPECT_EQ(entries, 2u) << log;
}

// The site refuses relaying from outside back out: the engine's refusal
// reaches the client, a local recipient is taken.
TEST_F(MailTransaction, AnOutsideClientCannotSendOutsideAgain) {
    // The refusal concerns the one recipient only; the transaction stays open and root is accepted
    // after it.
    EXPECT_EQ(replies({kSender, "RCPT TO:<someone@example.org>", kRoot}),
              (Replies{kImplied, kMailOk, "550 5.7.1 Relaying not allowed: someone@example.org", kRootOk}));
}

}  // namespace
