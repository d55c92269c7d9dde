// client_data_test.cc - the SMTP client's DATA step: the line writer for
// message text, the reply time-outs of the DATA phase, the reply to DATA,
// the text on its two paths and the replies to the final dot (SMTP and
// LMTP).
//
// The whole-call cases submit a message on site-a (queued for tcp_local)
// and deliver it with smtpc_dequeue over a line script: the steps before
// the transaction (greeting, EHLO, extensions, MAIL FROM reply) are the
// test's and read one scripted reply where one is owed; RCPT, DATA and
// the text are the client's own.  The failure reports are read by
// tests/peers/dsn_check.py, the message files by the independent reader
// (tests/smtp/client_outcomes_files.py), the message log by the log line
// grammar.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "enqueue/submission_kit.h"
#include "smtp/line_script.h"
#include "smtp/smtp_client_data.h"
#include "smtp/smtp_client_session.h"
#include "support/dsn_check.h"
#include "vorl/config/channel.h"
#include "vorl/queue/dequeue.h"
#include "vorl/queue/log.h"
#include "vorl/smtp/client.h"
#include "vorl/smtp/context.h"

namespace {

namespace fs = std::filesystem;
using namespace vorl::smtp;
using vorl::test::files_below;
using vorl::test::LineScript;
using vorl::test::run_command;
using vorl::test::shell_quote;
using vorl::test::str;
using vorl::test::vs;

// ---- the line writer ----

struct WriterCase {
    const char *name;
    int32_t max_line_length;
    int32_t smtp;  // the channel's protocol: 0 NOSMTP, 4 SMTP
    std::string line;
    std::vector<std::string> sent;
    int32_t bytes;
};

// One message line through smtp_wtxt in record mode, where each protocol
// line is one write.
class ClientDataLines : public ::testing::TestWithParam<WriterCase> {
  protected:
    void SetUp() override {
        saved_ = smtp_environment;
        channel_.smtp = GetParam().smtp;
        session_.c->smtp_channel = &channel_;
        session_.c->smtp_integer_option_value_table[SMTP_DATA_TRANSMIT_TIME] = 5;
        call_.context = &session_.c;
        call_.smtp_put = LineScript::write;
    }
    void TearDown() override { smtp_environment = saved_; }

    std::vector<std::string> written() const {
        std::vector<std::string> out;
        for (const auto &w : session_.script.writes) out.push_back(w.bytes);
        return out;
    }

    smtp_environment_record saved_{};
    mm_channel channel_{};
    vorl::test::LineSession session_{false};
    smtp_client_call call_{};
};

TEST_P(ClientDataLines, SendsTheLineAsProtocolLines) {
    const WriterCase &t = GetParam();
    smtp_environment.max_line_length = t.max_line_length;
    bigvstring line = vorl::test::big(t.line);
    EXPECT_EQ(smtp_wtxt(&call_, &line), RP_OK);
    EXPECT_EQ(written(), t.sent);
    EXPECT_EQ(session_.c->smtp_byte_count, t.bytes);
    EXPECT_EQ(session_.c->smtp_line_count, static_cast<int32_t>(t.sent.size()));
}

const std::string k25 = "abcdefghijklmnopqrstuvwxy";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientDataLines,
    ::testing::Values(
        WriterCase{"Wrapped", 10, 4, k25 + "\n", {"abcdefghij", "   klmnopq", "   rstuvwx", "   y"}, 27},
        WriterCase{"WrappedWithoutLineFeed", 10, 4, k25, {"abcdefghij", "   klmnopq", "   rstuvwx", "   y"}, 27},
        // Expanded first, then wrapped at the width.
        WriterCase{"TabsExpandedBeforeWrapping", -8, 4, "a\tb\n", {"a       ", "   b"}, 5},
        WriterCase{"TabAtAStopIsEightBlanks", -80, 4, "12345678\tx\n", {"12345678        x"}, 12},
        WriterCase{"TabsKeptWithPositiveWidth", 80, 4, "a\tb\n", {"a\tb"}, 5},
        WriterCase{"DotStuffed", 80, 4, ".x\n", {"..x"}, 4},
        WriterCase{"LoneDotStuffed", 80, 4, ".\n", {".."}, 3},
        WriterCase{"DotStuffedWithinTheWidth", 10, 4, ".abcdefghijkl\n", {"..abcdefgh", "   ijkl"}, 15},
        WriterCase{"DotKeptOnNosmtp", 80, 0, ".x\n", {".x"}, 4},
        WriterCase{"LoneDotKeptOnNosmtp", 80, 0, ".\n", {"."}, 3},
        WriterCase{"EmptyLineCountsTwoBytes", 80, 4, "\n", {""}, 2},
        // Below 4 the width counts as 4, so each later piece carries text.
        WriterCase{"NarrowWidthEnds", 2, 4, "abcdefg\n", {"abcd", "   e", "   f", "   g"}, 9},
        // 0 is a width the channel program never set: the protocol's 998.
        WriterCase{"UnsetWidthIsTheProtocolBound", 0, 4, std::string(998, 'a') + "bcd\n",
                   {std::string(998, 'a'), "   bcd"}, 1003},
        WriterCase{"NegativeNarrowWidthEnds", -1, 4, "abcde\n", {"abcd", "   e"}, 7}),
    [](const ::testing::TestParamInfo<WriterCase> &i) { return std::string(i.param.name); });

// The first failed write ends the line and is returned.
TEST(ClientDataLineFailure, FirstFailureEndsTheLine) {
    smtp_environment_record saved = smtp_environment;
    smtp_environment.max_line_length = 10;
    mm_channel channel{};
    channel.smtp = 4;
    vorl::test::LineSession session(false);
    session.c->smtp_channel = &channel;
    smtp_client_call call{};
    call.context = &session.c;
    call.smtp_put = LineScript::write;
    session.script.write_status = {RP_OK, 137};
    bigvstring line = vorl::test::big(k25 + "\n");
    EXPECT_EQ(smtp_wtxt(&call, &line), 137);
    EXPECT_EQ(session.script.writes.size(), 2u);
    smtp_environment = saved;
}

// ---- the time-outs ----

struct TimeoutCase {
    const char *name;
    double per_addr, per_block, per_addr_per_block;
    int32_t recipients, bytes;
    int32_t data, end;  // the DATA reply's and the final dot's time-out
};

class ClientDataTimeouts : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ClientDataTimeouts, FollowTheFormulas) {
    const TimeoutCase &t = GetParam();
    vorl::test::LineSession session;
    smtp_context *c = session.c;
    c->smtp_integer_option_value_table[SMTP_STATUS_DATA_RECEIVE_TIME] = 10;
    c->smtp_real_option_value_table[SMTP_STATUS_DATA_RECV_PER_ADDR_TIME] = t.per_addr;
    c->smtp_real_option_value_table[SMTP_STATUS_DATA_RECV_PER_BLOCK_TIME] = t.per_block;
    c->smtp_real_option_value_table[SMTP_STATUS_DATA_RECV_PER_ADDR_PER_BLK_TIME] = t.per_addr_per_block;
    EXPECT_EQ(data_reply_timeout(c, t.recipients), t.data);
    EXPECT_EQ(data_end_timeout(c, t.recipients, t.bytes), t.end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientDataTimeouts,
    ::testing::Values(
        // 200 * 0.02 + (100 / 512) * 2 + 200 * (100 / 512) * 0.01 = 4.78125
        TimeoutCase{"TwoHundredRecipientsHundredBytes", 0.02, 2, 0.01, 200, 100, 14, 15},
        TimeoutCase{"RoundsHalfUp", 0.5, 0, 0, 3, 0, 12, 12},
        TimeoutCase{"RoundsOnceOverTheSum", 0.3, 0.3, 0, 1, 512, 10, 11},
        TimeoutCase{"NothingAddedWithoutRecipients", 0.5, 0, 0, 0, 0, 10, 10},
        TimeoutCase{"HugeOptionsHeldInRange", 1e30, 1e30, 1e30, 5, 5000, 2147483647, 2147483647}),
    [](const ::testing::TestParamInfo<TimeoutCase> &i) { return std::string(i.param.name); });

// ---- whole calls ----

constexpr char kMessage[] =
    "From: sender@site-a.example\nTo: several@remote.example\nSubject: data step\n"
    "Date: Tue, 29 Dec 2026 10:00:00 +0000\nMessage-ID: <d1@site-a.example>\n\n"
    "the body\n.dotted line\n.\n\nafter an empty line\n";

using Flat = vorl::test::DsnFlat;
using vorl::test::run_flat;

const std::string kDsnCheck = "python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/dsn_check.py") +
                              " --flat";
const std::string kFiles =
    "python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/smtp/client_outcomes_files.py");

class ClientData : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        saved_ = smtp_environment;
        smtp_environment.max_packet_size = HUGEVSTRING_CAPACITY;
        smtp_environment.max_line_length = 1000;
        lay_site();
        add_options("LOG_FILENAME=1\n");
        ASSERT_NO_FATAL_FAILURE(start_site());
        ASSERT_EQ(qu_init(), RP_OK);
        channel_ = channels_.get("tcp_local");
        ASSERT_NE(channel_, nullptr);
        channel_->cache = 0;
        channel_->mx = mxno;
        channel_->notary = FALSE;
        channel_->streaming = 0;
        channel_->ovrfy = 0;
        channel_->tick = -1;
        channel_->verb = 0;
        channel_->sendetrn.length = 0;
        channel_->opertype = 0;
        channel_->sasl &= ~4;
        channel_->linelength = 998;
        channel_->headerinc = attop;
        smtpc_init(&ctx_, "tcp_local");
        ASSERT_NE(ctx_, nullptr);
        self_ = this;
        saved_steps_ = client_dialogue_steps;
        client_dialogue_steps.read_greeting = [](smtp_client_call *) { return 1; };
        client_dialogue_steps.send_ehlo = [](smtp_client_call *, const vstring *, bool) { return 1; };
        client_dialogue_steps.tls_auth_extensions = [](smtp_client_call *call) {
            (*call->context)->smtp_enhanced_codes = TRUE;
            (*call->context)->smtp_streaming_allowed = self_->streaming_;
            return 1;
        };
        client_dialogue_steps.check_mail_from = [](smtp_client_call *call, bool, bool) {
            check_ignore(call, "MAIL FROM");
            return 1;
        };
    }
    void TearDown() override {
        client_dialogue_steps = saved_steps_;
        smtpc_end(&ctx_);
        qu_end();
        smtp_environment = saved_;
        SubmissionTest::TearDown();
    }

    static rp_replyval open(int32_t *scontext, int32_t *sd, vstring *, const vstring *, const vstring *,
                            const vstring *, int32_t, bigvstring *, vstring *, vstring *, boolean, int32_t, int32_t) {
        *scontext = 1;
        *sd = -1;
        return RP_OK;
    }
    static rp_replyval read(void *, char *buffer, int32_t *length, int32_t timeout, read_type what) {
        return LineScript::read(&self_->script_, buffer, length, timeout, what);
    }
    static rp_replyval write(void *, const char *data, int32_t length, boolean flush, int32_t timeout) {
        return LineScript::write(&self_->script_, data, length, flush, timeout);
    }
    static rp_replyval close(void *) {
        ++self_->closed_;
        return RP_OK;
    }

    std::vector<std::string> queued(const std::string &channel) const {
        return files_below(inst_.queue() + "/" + channel);
    }
    std::vector<std::string> reports() const { return files_below(inst_.queue() + "/process"); }

    // The message queued for tcp_local to the recipients.
    void queue_message(const std::vector<std::string> &recipients, const std::string &message = kMessage) {
        begin();
        for (const std::string &r : recipients) to(r);
        text(message);
        submit();
        ASSERT_EQ(queued("tcp_local").size(), 1u) << ::testing::PrintToString(queue_files(true));
        original_ = queued("tcp_local").front();
    }

    // One call for the queued message; each scripted reply a packet of
    // its own, after the reply to MAIL FROM.  Returns the call's result.
    rp_replyval deliver(const std::vector<std::string> &replies) {
        script_ = LineScript{};
        script_.reads.push_back({RP_OK, "250 2.1.0 Ok\r\n"});
        for (const std::string &r : replies) script_.reads.push_back({RP_OK, r + "\r\n"});
        vstring file = vs(original_);
        int32_t handle = -1;
        mm_channel *channel = channel_;
        return smtpc_dequeue(&ctx_, &handle, &channel, &file, TRUE, 0, FALSE, TRUE, nullptr, open, close, read,
                             write);
    }

    // Every protocol line written.
    std::vector<std::string> lines() const {
        std::string all;
        for (const auto &w : script_.writes) all += w.bytes;
        std::vector<std::string> out;
        for (size_t at = 0; at < all.size();) {
            const size_t end = all.find("\r\n", at);
            out.push_back(all.substr(at, end - at));
            at = end == std::string::npos ? all.size() : end + 2;
        }
        return out;
    }
    // The lines after DATA up to the final dot (without it); "(no DATA)"
    // or "(no dot)" when there was none.
    std::vector<std::string> text_sent() const {
        const std::vector<std::string> all = lines();
        size_t at = 0;
        while (at < all.size() && all[at] != "DATA") ++at;
        if (at == all.size()) return {"(no DATA)"};
        std::vector<std::string> out;
        for (++at; at < all.size() && all[at] != "."; ++at) out.push_back(all[at]);
        if (at == all.size()) return {"(no dot)"};
        return out;
    }
    // The replies of the map (address -> reply) in the order of the
    // message file's recipients, which the client follows.
    std::vector<std::string> in_file_order(const std::map<std::string, std::string> &replies) const {
        Flat files = run_flat(kFiles, {original_});
        std::vector<std::string> out;
        for (int i = 0;; ++i) {
            const auto r = files[original_].find("recipient." + std::to_string(i));
            if (r == files[original_].end()) break;
            if (replies.count(r->second) != 0) out.push_back(replies.at(r->second));
        }
        EXPECT_EQ(out.size(), replies.size());
        return out;
    }
    // The RCPT replies by address, then the others in order.
    rp_replyval deliver(const std::map<std::string, std::string> &rcpt, const std::vector<std::string> &then) {
        std::vector<std::string> replies = in_file_order(rcpt);
        replies.insert(replies.end(), then.begin(), then.end());
        return deliver(replies);
    }
    std::string queued_text() const {
        std::string all;
        for (const std::string &f : queued("tcp_local")) all += vorl::test::read_file(f);
        return all;
    }

    // Envelope To -> the action letters the message log gives it for
    // the original file, in order.
    std::map<std::string, std::string> logged() {
        (void)log_close_log();
        const auto unique = [](const std::string &name) { return fs::path(name).stem().string().substr(2); };
        std::map<std::string, std::string> out;
        for (const std::string &path : files_below(inst_.log()))
            for (auto &r : vorl::test::log_records(path))
                if (r["kind"] == "entry" && r["action"] != "E" && unique(r["filename"]) == unique(original_))
                    out[r["to"]] += r["action"];
        return out;
    }

    static ClientData *self_;
    client_dialogue saved_steps_{};
    smtp_environment_record saved_{};
    mm_channel *channel_ = nullptr;
    smtp_context *ctx_ = nullptr;
    LineScript script_;
    std::string original_;
    int32_t streaming_ = 0;
    int closed_ = 0;
};

ClientData *ClientData::self_ = nullptr;

// The stored text as the server must see it: every line, dot lines
// stuffed.
const std::vector<std::string> kPlainText = {
    "the body", "..dotted line", "..", "", "after an empty line"};

bool ends_with(const std::vector<std::string> &all, const std::vector<std::string> &tail) {
    return all.size() >= tail.size() && std::equal(tail.begin(), tail.end(), all.end() - tail.size());
}

// Accepted: the text goes, the recipients are delivered, the file is
// finished.  Both text paths send the same bytes for a plain message.
TEST_F(ClientData, AcceptedTextGoesOnBothPaths) {
    std::vector<std::string> sent[2];
    for (int slow = 0; slow < 2; ++slow) {
        SCOPED_TRACE(slow ? "line by line" : "in one go");
        ASSERT_NO_FATAL_FAILURE(queue_message({"one@remote.example", "two@remote.example"}));
        // The slow path is taken when the site's lines are no longer
        // than the channel's.
        smtp_environment.max_line_length = slow ? channel_->linelength : 1000;
        EXPECT_EQ(deliver({"250 2.1.5 Ok", "250 2.1.5 Ok", "354 Go ahead", "250 2.0.0 Queued"}), RP_OK)
            << str(ctx_->smtp_mmc_context->mm_local_reply.rp_line);
        sent[slow] = text_sent();
        EXPECT_TRUE(ends_with(sent[slow], kPlainText)) << ::testing::PrintToString(sent[slow]);
        EXPECT_TRUE(queued("tcp_local").empty());
        EXPECT_TRUE(reports().empty());
        const auto letters = logged();
        EXPECT_EQ(letters.at("one@remote.example"), "D");
        EXPECT_EQ(letters.at("two@remote.example"), "D");
        EXPECT_EQ(lines().back(), "QUIT");
    }
    // The two submissions' Received dates may lie a second apart.
    for (std::vector<std::string> &lines : sent)
        for (std::string &l : lines)
            if (l.rfind(" id <", 0) == 0 && l.find("; ") != std::string::npos) l.erase(l.find("; "));
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_NE(std::find(sent[0].begin(), sent[0].end(), "Subject: data step"), sent[0].end());
}

// The text goes in one go only when nothing is to be converted, no
// report runs, the header is at the top and the site's lines are wider
// than the channel's: that path cuts a line at the channel's linelength,
// the other wraps it at max_line_length.
TEST_F(ClientData, OneGoOnlyWhenItsConditionsHold) {
    struct Case {
        const char *name;
        int32_t headerinc, max_line_length;
        bool report;  // a recipient refused at RCPT
        std::vector<std::string> tail;
    } cases[] = {
        {"InOneGo", attop, 1000, false, {"", "after an emp"}},
        {"HeaderAtBottom", atbottom, 1000, false, {"", "after an empty line", ""}},
        {"ReportRunning", attop, 1000, true, {"", "after an empty line"}},
        {"SiteLinesNotWider", attop, 12, false, {"", "after an emp", "   ty line"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        channel_->linelength = 12;
        channel_->headerinc = c.headerinc;
        smtp_environment.max_line_length = c.max_line_length;
        std::vector<std::string> rcpts = {"one@remote.example"};
        if (c.report) rcpts.push_back("bad@remote.example");
        ASSERT_NO_FATAL_FAILURE(queue_message(rcpts));
        std::map<std::string, std::string> rcpt = {{"one@remote.example", "250 2.1.5 Ok"}};
        if (c.report) rcpt["bad@remote.example"] = "550 5.1.1 No such user";
        EXPECT_EQ(deliver(rcpt, {"354 Go ahead", "250 2.0.0 Queued"}), RP_OK);
        const std::vector<std::string> t = text_sent();
        const auto at = std::find(t.begin(), t.end(), c.tail[1]);
        ASSERT_NE(at, t.end()) << ::testing::PrintToString(t);
        EXPECT_EQ(std::vector<std::string>(at - 1, std::min(t.end(), at - 1 + static_cast<long>(c.tail.size()))),
                  c.tail)
            << ::testing::PrintToString(t);
        for (const std::string &f : reports()) fs::remove(f);
    }
}

// The Subject is the session's, read on the line-by-line path: another
// session's message does not change it, a message without one empties
// it, and the process-wide settings stay as the channel program set them.
TEST_F(ClientData, SubjectIsKeptPerSession) {
    initstrings(&smtp_environment.subject, "set by the program");
    smtp_environment.max_line_length = channel_->linelength;
    ASSERT_NO_FATAL_FAILURE(queue_message({"one@remote.example"}));
    EXPECT_EQ(deliver({"250 2.1.5 Ok", "354 Go ahead", "250 2.0.0 Queued"}), RP_OK);
    EXPECT_EQ(str(ctx_->smtp_subject), "data step");

    smtp_context *first = ctx_;
    ctx_ = nullptr;
    smtpc_copy(&ctx_, &first);
    ASSERT_NE(ctx_, nullptr);
    std::string other = kMessage;
    other.replace(other.find("data step"), 9, "other session");
    ASSERT_NO_FATAL_FAILURE(queue_message({"two@remote.example"}, other));
    EXPECT_EQ(deliver({"250 2.1.5 Ok", "354 Go ahead", "250 2.0.0 Queued"}), RP_OK);
    EXPECT_EQ(str(ctx_->smtp_subject), "other session");
    EXPECT_EQ(str(first->smtp_subject), "data step");
    smtpc_end(&ctx_);
    ctx_ = first;

    std::string none = kMessage;
    none.erase(none.find("Subject:"), std::string("Subject: data step\n").size());
    ASSERT_NO_FATAL_FAILURE(queue_message({"three@remote.example"}, none));
    EXPECT_EQ(deliver({"250 2.1.5 Ok", "354 Go ahead", "250 2.0.0 Queued"}), RP_OK);
    EXPECT_EQ(ctx_->smtp_subject.length, 0);
    EXPECT_EQ(str(smtp_environment.subject), "set by the program");
}

// Every RCPT refused behind a pipelined DATA that the server accepts:
// an empty message ended with a dot, the failure reported with the text.
TEST_F(ClientData, AcceptedWithoutRecipientsEndsWithADot) {
    streaming_ = 4;
    ASSERT_NO_FATAL_FAILURE(queue_message({"bad@remote.example"}));
    EXPECT_EQ(deliver({"550 5.1.1 No such user", "354 Go ahead", "250 2.0.0 Ok"}), RP_OK);
    EXPECT_EQ(text_sent(), std::vector<std::string>{});
    EXPECT_EQ(lines().back(), "QUIT");
    ASSERT_EQ(reports().size(), 1u);
    Flat dsn = run_flat(kDsnCheck, reports());
    const auto &d = dsn[reports().front()];
    EXPECT_EQ(d.at("per_recipient.0.final-recipient"), "rfc822;bad@remote.example");
    EXPECT_EQ(d.at("returned.type").substr(0, 8), "message/");
    EXPECT_TRUE(queued("tcp_local").empty());
}

// DATA refused while every recipient was deferred: the whole file is
// requeued with each recipient's reply, the connection kept.
TEST_F(ClientData, RefusedWithOnlyDeferredRequeuesTheWholeFile) {
    streaming_ = 4;
    for (const char *data : {"451 4.3.0 Busy", "554 5.0.0 No"}) {
        SCOPED_TRACE(data);
        ASSERT_NO_FATAL_FAILURE(queue_message({"one@remote.example", "two@remote.example"}));
        EXPECT_EQ(deliver({{"one@remote.example", "451 4.3.0 Later"}, {"two@remote.example", "452 4.2.2 Full"}}, {data}), RP_OK);
        EXPECT_EQ(text_sent(), std::vector<std::string>{"(no dot)"});
        EXPECT_EQ(lines().back(), "QUIT");
        EXPECT_TRUE(reports().empty());
        const std::vector<std::string> again = queued("tcp_local");
        ASSERT_EQ(again.size(), 1u);
        Flat files = run_flat(kFiles, again);
        const auto &f = files[again.front()];
        EXPECT_EQ(f.at("recipient.1"), "two@remote.example");
        EXPECT_EQ(f.at("record.0"),
                  "one@remote.example: smtp;451 4.3.0 Later\\ntwo@remote.example: smtp;452 4.2.2 Full\\n");
        fs::remove(again.front());
    }
}

// DATA refused (either class) after a recipient failed at RCPT: the
// accepted one is deferred into a new file, the failed one reported, the
// message file finished.
TEST_F(ClientData, RefusedAfterAFailureDefersTheAccepted) {
    for (const char *data : {"451 4.3.0 Busy", "554 5.0.0 No"}) {
        SCOPED_TRACE(data);
        ASSERT_NO_FATAL_FAILURE(queue_message({"one@remote.example", "bad@remote.example"}));
        EXPECT_EQ(deliver({{"one@remote.example", "250 2.1.5 Ok"}, {"bad@remote.example", "550 5.1.1 No such user"}}, {data}), RP_OK);
        EXPECT_FALSE(fs::exists(original_));
        const std::vector<std::string> again = queued("tcp_local");
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(run_flat(kFiles, again)[again.front()].at("recipient.0"), "one@remote.example");
        ASSERT_EQ(reports().size(), 1u);
        EXPECT_EQ(run_flat(kDsnCheck, reports())[reports().front()].at("per_recipient.0.final-recipient"),
                  "rfc822;bad@remote.example");
        const auto letters = logged();
        EXPECT_EQ(letters.at("one@remote.example"), "Z");
        EXPECT_EQ(letters.at("bad@remote.example"), "R");
        fs::remove(again.front());
        fs::remove(reports().front());
    }
}

// DATA refused with 5xx: the accepted recipients return with the reply,
// a deferred one goes into a new file.
TEST_F(ClientData, RefusedPermanentlyReturnsTheAccepted) {
    ASSERT_NO_FATAL_FAILURE(queue_message({"one@remote.example", "two@remote.example", "later@remote.example"}));
    EXPECT_EQ(deliver({{"one@remote.example", "250 2.1.5 Ok"},
                       {"two@remote.example", "250 2.1.5 Ok"},
                       {"later@remote.example", "451 4.3.0 Later"}},
                      {"554 5.6.0 Content rejected"}), RP_OK);
    EXPECT_EQ(lines().back(), "QUIT");
    ASSERT_EQ(reports().size(), 1u);
    Flat dsn = run_flat(kDsnCheck, reports());
    const auto &d = dsn[reports().front()];
    EXPECT_EQ(d.count("errors.0"), 0u) << d.at("errors.0");
    for (const char *block : {"per_recipient.0.", "per_recipient.1."}) {
        EXPECT_EQ(d.at(std::string(block) + "status"), "5.6.0 (SMTP data accept failure has occurred)");
        EXPECT_EQ(d.at(std::string(block) + "diagnostic-code"), "smtp;554 5.6.0 Content rejected");
    }
    const std::vector<std::string> again = queued("tcp_local");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(run_flat(kFiles, again)[again.front()].at("recipient.0"), "later@remote.example");
    const auto letters = logged();
    EXPECT_EQ(letters.at("one@remote.example"), "R");
    EXPECT_EQ(letters.at("later@remote.example"), "Z");
}

// A temporary or unknown reply to DATA, or none, requeues the whole
// message through the error exit with the reason.
TEST_F(ClientData, DataNotTakenRequeuesTheWholeMessage) {
    struct Case {
        std::vector<std::string> replies;
        rp_replyval result;
        const char *reason;
    } cases[] = {
        {{"250 2.1.5 Ok", "451 4.3.0 Busy"}, 224, "Temporary error from SMTP partner: smtp;451 4.3.0 Busy"},
        {{"250 2.1.5 Ok", "199 odd"}, 224, "Temporary error from SMTP partner: smtp;199 odd"},
        {{"250 2.1.5 Ok"}, RP_EOF, "; response to DATA command expected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        ASSERT_NO_FATAL_FAILURE(queue_message({"one@remote.example"}));
        EXPECT_EQ(deliver(c.replies), c.result);
        EXPECT_NE(queued_text().find(c.reason), std::string::npos) << queued_text();
        EXPECT_NE(lines().back(), "QUIT");
        EXPECT_TRUE(reports().empty());
        fs::remove(queued("tcp_local").front());
    }
}

// No reply to DATA after a recipient failed: the failure is reported,
// the accepted one deferred, and the connection closed, never reused.
TEST_F(ClientData, DataReplyMissingAfterAFailure) {
    ASSERT_NO_FATAL_FAILURE(queue_message({"one@remote.example", "bad@remote.example"}));
    EXPECT_EQ(deliver({{"one@remote.example", "250 2.1.5 Ok"}, {"bad@remote.example", "550 5.1.1 No such user"}}, {}), RP_OK);
    EXPECT_EQ(closed_, 1);
    EXPECT_NE(lines().back(), "QUIT");
    EXPECT_EQ(ctx_->smtp_open_connection.length, 0);
    EXPECT_EQ(reports().size(), 1u);
    const std::vector<std::string> again = queued("tcp_local");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(run_flat(kFiles, again)[again.front()].at("recipient.0"), "one@remote.example");
}

// The failure report of the RCPT phase runs while the text goes (line by
// line): it carries the header and the body.
TEST_F(ClientData, FailureReportTakesTheTextAsItGoes) {
    ASSERT_NO_FATAL_FAILURE(queue_message({"one@remote.example", "bad@remote.example"}));
    EXPECT_EQ(deliver({{"one@remote.example", "250 2.1.5 Ok"}, {"bad@remote.example", "550 5.1.1 No such user"}},
                      {"354 Go ahead", "250 2.0.0 Queued"}), RP_OK);
    EXPECT_TRUE(ends_with(text_sent(), kPlainText)) << ::testing::PrintToString(text_sent());
    ASSERT_EQ(reports().size(), 1u);
    const std::string report = vorl::test::read_file(reports().front());
    EXPECT_NE(report.find("Subject: data step"), std::string::npos);
    EXPECT_NE(report.find("after an empty line"), std::string::npos);
    EXPECT_TRUE(queued("tcp_local").empty());
    EXPECT_EQ(logged().at("one@remote.example"), "D");
}

// The reply to the final dot on SMTP.
TEST_F(ClientData, EndOfDataReplies) {
    struct Case {
        const char *reply;  // null: none comes
        rp_replyval result;
        const char *requeued;  // the reason of a whole requeue, or null
        const char *returned;  // the status of a return, or null
    } cases[] = {
        {"250 2.0.0 Queued", RP_OK, nullptr, nullptr},
        {"451 4.3.0 Later", 224, "Temporary error from SMTP partner: smtp;451 4.3.0 Later", nullptr},
        {"554 5.7.1 Spam", RP_OK, nullptr, "5.7.1 (SMTP transmission failure has occurred)"},
        {nullptr, RP_EOF, "; response to dot-stuffed message expected", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply != nullptr ? c.reply : "(none)");
        ASSERT_NO_FATAL_FAILURE(queue_message({"one@remote.example"}));
        std::vector<std::string> replies = {"250 2.1.5 Ok", "354 Go ahead"};
        if (c.reply != nullptr) replies.push_back(c.reply);
        EXPECT_EQ(deliver(replies), c.result);
        EXPECT_TRUE(ends_with(text_sent(), kPlainText));
        if (c.requeued != nullptr) {
            EXPECT_NE(queued_text().find(c.requeued), std::string::npos) << queued_text();
            fs::remove(queued("tcp_local").front());
        } else {
            EXPECT_TRUE(queued("tcp_local").empty());
        }
        if (c.returned != nullptr) {
            ASSERT_EQ(reports().size(), 1u);
            Flat dsn = run_flat(kDsnCheck, reports());
            EXPECT_EQ(dsn[reports().front()].at("per_recipient.0.status"), c.returned);
            EXPECT_EQ(dsn[reports().front()].at("per_recipient.0.diagnostic-code"), std::string("smtp;") + c.reply);
            fs::remove(reports().front());
        } else {
            EXPECT_TRUE(reports().empty());
        }
    }
}

// LMTP: one reply per accepted recipient after the dot.
TEST_F(ClientData, LmtpRepliesSettleEachRecipient) {
    channel_->smtp = 8;
    ASSERT_NO_FATAL_FAILURE(queue_message({"one@remote.example", "two@remote.example", "three@remote.example"}));
    std::vector<std::string> then = {"354 Go ahead"};
    for (const std::string &r : in_file_order({{"one@remote.example", "250 2.0.0 Delivered"},
                                               {"two@remote.example", "452 4.2.2 Mailbox full"},
                                               {"three@remote.example", "550 5.1.1 Gone"}}))
        then.push_back(r);
    EXPECT_EQ(deliver({{"one@remote.example", "250 2.1.5 Ok"},
                       {"two@remote.example", "250 2.1.5 Ok"},
                       {"three@remote.example", "250 2.1.5 Ok"}},
                      then),
              RP_OK);
    EXPECT_EQ(lines().back(), "QUIT");
    EXPECT_FALSE(fs::exists(original_));
    const std::vector<std::string> again = queued("tcp_local");
    ASSERT_EQ(again.size(), 1u);
    Flat files = run_flat(kFiles, again);
    EXPECT_EQ(files[again.front()].at("recipient.0"), "two@remote.example");
    EXPECT_EQ(files[again.front()].count("recipient.1"), 0u);
    ASSERT_EQ(reports().size(), 1u);
    Flat dsn = run_flat(kDsnCheck, reports());
    const auto &d = dsn[reports().front()];
    EXPECT_EQ(d.count("errors.0"), 0u) << d.at("errors.0");
    EXPECT_EQ(d.at("per_recipient.0.final-recipient"), "rfc822;three@remote.example");
    EXPECT_EQ(d.at("per_recipient.0.status"), "5.1.1 (LMTP transmission failure has occurred)");
    EXPECT_EQ(d.at("per_recipient.0.diagnostic-code"), "smtp;550 5.1.1 Gone");
    EXPECT_EQ(d.count("per_recipient.1.final-recipient"), 0u);
    EXPECT_EQ(d.at("returned.type").substr(0, 8), "message/");
    const auto letters = logged();
    EXPECT_EQ(letters.at("one@remote.example"), "D");
    EXPECT_EQ(letters.at("two@remote.example"), "Z");
    EXPECT_EQ(letters.at("three@remote.example"), "R");
}

// LMTP with every recipient deferred and none failed: the whole message
// is requeued with the last reply.
TEST_F(ClientData, LmtpAllDeferredRequeuesTheWholeMessage) {
    channel_->smtp = 8;
    ASSERT_NO_FATAL_FAILURE(queue_message({"one@remote.example", "two@remote.example"}));
    EXPECT_EQ(deliver({"250 2.1.5 Ok", "250 2.1.5 Ok", "354 Go ahead", "451 4.3.0 Later", "452 4.2.2 Full"}), 224);
    ASSERT_EQ(queued("tcp_local").size(), 1u);
    EXPECT_NE(queued_text().find("Temporary error from LMTP partner: smtp;452 4.2.2 Full"), std::string::npos)
        << queued_text();
    EXPECT_TRUE(reports().empty());
}

// NOSMTP: the text alone, dot lines as they stand, then the reply.
TEST_F(ClientData, NosmtpSendsTheTextUnstuffed) {
    channel_->smtp = 0;
    ASSERT_NO_FATAL_FAILURE(queue_message({"one@remote.example"}));
    script_ = LineScript{};
    script_.reads.push_back({RP_OK, "250 2.0.0 Ok\r\n"});
    vstring file = vs(original_);
    int32_t handle = -1;
    mm_channel *channel = channel_;
    EXPECT_EQ(smtpc_dequeue(&ctx_, &handle, &channel, &file, TRUE, 0, FALSE, TRUE, nullptr, open, close, read,
                            write),
              RP_OK);
    const std::vector<std::string> all = lines();
    EXPECT_TRUE(ends_with(all, {"the body", ".dotted line", ".", "", "after an empty line"}))
        << ::testing::PrintToString(all);
    EXPECT_TRUE(queued("tcp_local").empty());
}

// An 8-bit message for a 7-bit channel goes through the converter: what
// the server gets is 7-bit, and a MIME reader decodes it to the original
// text.  The failure report gets the raw lines.
TEST_F(ClientData, EightBitMessageIsDowngraded) {
    const std::string body = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\nzweite Zeile mit \xe2\x82\xac\n";
    const std::string message =
        "From: sender@site-a.example\nTo: several@remote.example\nSubject: eight\nMIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" + body;
    channel_->eightbit = seven_only;
    ASSERT_NO_FATAL_FAILURE(queue_message({"one@remote.example", "bad@remote.example"}, message));
    EXPECT_EQ(deliver({{"one@remote.example", "250 2.1.5 Ok"}, {"bad@remote.example", "550 5.1.1 No such user"}},
                      {"354 Go ahead", "250 2.0.0 Queued"}),
              RP_OK);
    std::string sent;
    for (const std::string &l : text_sent()) sent += l + "\n";
    for (const unsigned char ch : sent) ASSERT_LT(ch, 0x80) << sent;
    const std::string file = inst_.log() + "/sent.eml";
    std::ofstream(file, std::ios::binary) << sent;
    int status = -1;
    const std::string decoded = run_command(
        "/usr/bin/python3 -c 'import email,sys; m=email.message_from_bytes(open(sys.argv[1],\"rb\").read()); "
        "sys.stdout.write(m.get_payload(decode=True).decode(m.get_content_charset()))' " +
            shell_quote(file),
        &status);
    EXPECT_EQ(status, 0) << decoded;
    EXPECT_EQ(decoded, body) << sent;
    ASSERT_EQ(reports().size(), 1u);
    // (the report's own submission encodes it for its channel)
    EXPECT_NE(vorl::test::read_file(reports().front()).find("zweite Zeile mit"), std::string::npos)
        << vorl::test::read_file(reports().front());
}

// The header goes at the top, at the bottom after an empty line, or not
// at all, as the channel says.
TEST_F(ClientData, HeaderWhereTheChannelPutsIt) {
    std::vector<std::string> body = {""};
    body.insert(body.end(), kPlainText.begin(), kPlainText.end());
    for (const int32_t place : {attop, atbottom, nowhere}) {
        SCOPED_TRACE(place);
        channel_->headerinc = place;
        ASSERT_NO_FATAL_FAILURE(queue_message({"one@remote.example"}));
        EXPECT_EQ(deliver({"250 2.1.5 Ok", "354 Go ahead", "250 2.0.0 Queued"}), RP_OK);
        const std::vector<std::string> t = text_sent();
        const size_t subject = std::find(t.begin(), t.end(), "Subject: data step") - t.begin();
        if (place == attop) {
            EXPECT_TRUE(ends_with(t, body));
            EXPECT_LT(subject, t.size() - body.size());
        } else if (place == atbottom) {
            ASSERT_GT(t.size(), body.size());
            EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + static_cast<long>(body.size())), body);
            EXPECT_EQ(t[body.size()], "");
            EXPECT_GT(subject, body.size());
            EXPECT_LT(subject, t.size());
        } else {
            EXPECT_EQ(t, body);
        }
    }
}

}  // namespace
