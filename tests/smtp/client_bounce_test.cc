// client_bounce_test.cc - the SMTP client's replies that settle a whole
// message (the greeting, HELO, RSET and MAIL FROM) on real files of
// site-a: a message queued for tcp_local is opened as the client opens
// it, the replies come from a script, and what became of the message is
// read back: the file still open, requeued (its attempt record through
// quc_rreason) or returned (the report read by tests/peers/dsn_check.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "enqueue/submission_kit.h"
#include "smtp/line_script.h"
#include "smtp/smtp_client_session.h"
#include "support/dsn_check.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/queue/dequeue.h"
#include "vorl/smtp/context.h"

namespace {

namespace fs = std::filesystem;
using vorl::smtp::client_exit;
using vorl::smtp::smtp_client_call;
using vorl::test::files_below;
using vorl::test::str;
using vorl::test::vs;

constexpr char kMessage[] =
    "From: sender@site-a.example\nTo: both@remote.example\nSubject: whole message\n"
    "Date: Tue, 29 Dec 2026 10:00:00 +0000\nMessage-ID: <b1@site-a.example>\n\nthe body\n";
constexpr char kRemote[] = "dns;mx.remote.example";

// How a step ended: it returned (with its result) or left through one of
// the call's exits; the submission context's reply after it.
struct Outcome {
    std::string how;  // "returned", "smtp", "settled", "local"
    int result = 0;
    rp_replyval value = 0;
    std::string text;
};

class ClientBounce : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        saved_ = smtp_environment;
        smtp_environment.max_packet_size = HUGEVSTRING_CAPACITY;
        lay_site();
        ASSERT_NO_FATAL_FAILURE(start_site());
        ASSERT_EQ(qu_init(), RP_OK);
        smtpc_init(&ctx_, "tcp_local");
        ASSERT_NE(ctx_, nullptr);
        channel_ = mm_lookup_channel("tcp_local");
        ASSERT_NE(channel_, nullptr);
        saved_channel_ = *channel_;
        ctx_->smtp_channel = channel_;
        ctx_->smtp_scontext = &script_;
    }
    void TearDown() override {
        end_call();
        *channel_ = saved_channel_;
        smtpc_end(&ctx_);
        qu_end();
        smtp_environment = saved_;
        SubmissionTest::TearDown();
    }

    qu_context *q() const { return ctx_->smtp_quc_context; }
    std::vector<std::string> queued(const std::string &channel) const {
        return files_below(inst_.queue() + "/" + channel);
    }
    void end_call() {
        if (call_ == nullptr) return;
        vorl::smtp::dispose_recipient_lists(call_.get());
        dispose_vstringl_list(&call_->mxlist);
        (void)quc_rkill(q(), 0);
        call_.reset();
    }

    // A fresh call on a fresh message for the recipients, its first
    // recipient read as the call reads it before connecting.
    void start(const std::vector<std::string> &recipients = {"one@remote.example", "two@remote.example"}) {
        end_call();
        for (const std::string &f : files_below(inst_.queue())) fs::remove(f);
        script_ = vorl::test::LineScript{};
        ctx_->smtp_mm_running = FALSE;
        begin();
        for (const std::string &r : recipients) to(r);
        text(kMessage);
        submit();
        ASSERT_EQ(queued("tcp_local").size(), 1u);
        original_ = queued("tcp_local").front();
        call_ = std::make_unique<smtp_client_call>();
        call_->context = &ctx_;
        call_->smtp_status_get = vorl::test::LineScript::read;
        call_->smtp_put = vorl::test::LineScript::write;
        call_->read_index = 1;
        call_->try_ehlo = YNM_YES;
        vstring name = vs(original_);
        ASSERT_EQ(quc_rinit(q(), &name, &call_->from_address, &call_->envelope_id), RP_OK);
        q()->qu_remote_mta = vs(kRemote);
        const rp_replyval r = quc_radr(q(), &call_->orig_to_address, &call_->to_address);
        ASSERT_TRUE(r == RP_AOK || r == RP_HOK) << r;
        call_->more_addresses = TRUE;
    }
    void replies(const std::vector<std::string> &lines) {
        for (const std::string &l : lines) script_.reads.push_back({RP_OK, l + "\r\n"});
    }

    Outcome run(const std::function<int(smtp_client_call *)> &step) {
        mmc_wrply(ctx_->smtp_mmc_context, RP_OK, "", 0, 0, 0);
        Outcome o;
        try {
            o.result = step(call_.get());
            o.how = "returned";
        } catch (const client_exit &e) {
            o.how = e.kind == client_exit::smtp ? "smtp" : e.kind == client_exit::settled ? "settled" : "local";
        }
        const rp_bufstruct &r = ctx_->smtp_mmc_context->mm_local_reply;
        o.value = r.rp_val;
        o.text = str(r.rp_line);
        return o;
    }

    // What became of the message: "open", "returned" (a report was queued
    // and the file is gone), "requeued: <the attempt record's reason>".
    std::string fate() {
        (void)quc_rkill(q(), 0);  // releases a file still open
        const std::vector<std::string> files = queued("tcp_local");
        const bool reports = !files_below(inst_.queue() + "/process").empty();
        if (files.empty()) return reports ? "returned" : "gone";
        if (files.size() > 1) return "several files";
        const std::vector<std::string> records = attempt_records(files.front());
        if (records.empty()) return files.front() == original_ ? "open" : "renamed";
        return "requeued: " + records.back();
    }
    std::vector<std::string> attempt_records(const std::string &path) {
        vstring file = vs(path), from{}, envid{}, orig{}, address{}, when{};
        std::vector<std::string> out;
        if (quc_rinit(q(), &file, &from, &envid) != RP_OK) return {"<cannot open " + path + ">"};
        rp_replyval r;
        while ((r = quc_radr(q(), &orig, &address)) == RP_AOK || r == RP_HOK) {
        }
        bigvstring line{}, why{};
        da_flags flags = 0;
        while (quc_rtxt(q(), &line, &flags) == RP_OK) {
        }
        while (quc_rreason(q(), &when, &why) == RP_OK) out.push_back(str(why));
        (void)quc_rkill(q(), 0);
        return out;
    }
    // The report queued for the sender, as dsn_check.py reads it.
    std::map<std::string, std::string> report() {
        const std::vector<std::string> notices = files_below(inst_.queue() + "/process");
        EXPECT_EQ(notices.size(), 1u);
        if (notices.size() != 1) return {};
        return vorl::test::dsn_check_flat(notices)[notices.front()];
    }

    smtp_environment_record saved_{};
    smtp_context *ctx_ = nullptr;
    mm_channel *channel_ = nullptr;
    mm_channel saved_channel_{};
    vorl::test::LineScript script_;
    std::unique_ptr<smtp_client_call> call_;
    std::string original_;
};

// The four callers as the session calls them.
int greeting(smtp_client_call *call) { return vorl::smtp::client_read_greeting(call); }
int helo(smtp_client_call *call) {
    const vstring name = vs("mta.site-a.example");
    return vorl::smtp::client_send_helo(call, &name, false);
}
int rset(smtp_client_call *call) { return vorl::smtp::client_check_rset(call, false); }
int mail_from(smtp_client_call *call) { return vorl::smtp::client_check_mail_from(call, false, false); }

const std::string kTemporary = "Temporary error returned by SMTP partner.\n";
// The fate of a message requeued for a reply (the record ends its line).
std::string requeued(const std::string &text) { return "requeued: " + kTemporary + text + "\n"; }

// Each caller with a success, a 4xx, a 5xx, a missing and an empty reply:
// how it ended, the reply it left, and what became of the message.
TEST_F(ClientBounce, EachCallerByReply) {
    struct Case {
        const char *name;
        int (*step)(smtp_client_call *);
        const char *reply;  // nullptr: the read fails
        std::string how;
        int result;
        rp_replyval value;
        std::string text;  // the reply's text, or its end after "..."
        std::string fate;
        bool quit;  // no_more_messages set
    };
    const Case cases[] = {
        {"greeting", greeting, "220 mx.remote.example ready", "returned", 1, RP_OK, "", "open", false},
        {"greeting", greeting, "421 busy", "smtp", 0, 136, kTemporary + "smtp;421 busy",
         requeued("smtp;421 busy"), false},
        {"greeting", greeting, "554 go away", "smtp", 0, 216, "Permanent error returned by SMTP partner", "returned",
         false},
        {"greeting", greeting, nullptr, "smtp", 0, 0, "...; initial status response expected", "open", false},
        {"greeting", greeting, "", "smtp", 0, 201, "Zero length SMTP status line", "open", false},
        {"HELO", helo, "250 hello", "returned", 1, RP_OK, "", "open", false},
        {"HELO", helo, "421 busy", "smtp", 0, 136, kTemporary + "smtp;421 busy",
         requeued("smtp;421 busy"), false},
        {"HELO", helo, "550 not you", "settled", 0, RP_OK, "", "returned", true},
        {"HELO", helo, nullptr, "smtp", 0, 0, "...; HELO response expected", "open", false},
        {"HELO", helo, "", "smtp", 0, 201, "Zero length SMTP status line", "open", false},
        {"RSET", rset, "250 reset", "returned", 1, RP_OK, "", "open", false},
        {"RSET", rset, "421 busy", "smtp", 0, 136, kTemporary + "smtp;421 busy",
         requeued("smtp;421 busy"), false},
        // A refused RSET is temporary: the message waits, nothing returns.
        {"RSET", rset, "554 no", "smtp", 0, 136, kTemporary + "smtp;554 no", requeued("smtp;554 no"),
         false},
        {"RSET", rset, nullptr, "smtp", 0, 0, "...; RSET response expected", "open", false},
        {"RSET", rset, "", "smtp", 0, 201, "Zero length SMTP status line", "open", false},
        {"MAIL FROM", mail_from, "250 sender ok", "returned", 1, RP_OK, "", "open", false},
        {"MAIL FROM", mail_from, "451 later", "settled", 0, RP_OK, "", requeued("smtp;451 later"),
         true},
        {"MAIL FROM", mail_from, "553 no such sender", "settled", 0, RP_OK, "", "returned", true},
        {"MAIL FROM", mail_from, nullptr, "smtp", 0, 0, "...; MAIL FROM response expected", "open", false},
        {"MAIL FROM", mail_from, "", "smtp", 0, 201, "Zero length SMTP status line", "open", false},
    };
    const std::map<std::string, std::string> kinds = {{"greeting", "Rejection greeting returned by server."},
                                                      {"HELO", "Remote server rejected HELO command."},
                                                      {"MAIL FROM", "Server rejected MAIL FROM address."}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " <- " + (c.reply != nullptr ? c.reply : "(no reply)"));
        ASSERT_NO_FATAL_FAILURE(start());
        if (c.reply != nullptr) replies({c.reply});
        const Outcome o = run(c.step);
        EXPECT_EQ(o.how, c.how);
        EXPECT_EQ(o.result, c.result);
        if (c.text.rfind("...", 0) == 0) {
            EXPECT_TRUE(rp_isbad(o.value)) << o.value;
            EXPECT_TRUE(o.text.size() > c.text.size() - 3 &&
                        o.text.compare(o.text.size() - (c.text.size() - 3), std::string::npos, c.text.substr(3)) == 0)
                << o.text;
        } else if (o.how != "returned") {
            if (o.how == "smtp") {
                EXPECT_EQ(o.value, c.value);
            }
            if (!c.text.empty()) {
                EXPECT_EQ(o.text, c.text);
            }
        }
        EXPECT_EQ(call_->no_more_messages != FALSE, c.quit);
        if (o.how == "settled") {
            EXPECT_EQ(call_->errorcode, c.fate == "returned" ? RP_OK : 136);
        }
        EXPECT_TRUE(script_.reads.empty());
        if (c.fate != "returned") {
            EXPECT_EQ(fate(), c.fate);
            continue;
        }
        EXPECT_EQ(fate(), "returned");
        const auto d = report();
        EXPECT_EQ(d.count("errors.0"), 0u) << d.at("errors.0");
        for (const char *block : {"per_recipient.0.", "per_recipient.1."}) {
            const std::string b = block;
            EXPECT_EQ(d.count(b + "final-recipient"), 1u) << b;
            if (d.count(b + "final-recipient") == 0) continue;
            EXPECT_EQ(d.at(b + "status"), "5.0.0 (" + kinds.at(c.name) + ")");
            EXPECT_EQ(d.at(b + "diagnostic-code"), std::string("smtp;") + c.reply);
            // The greeting's banner went into the remote MTA text.
            EXPECT_EQ(d.at(b + "remote-mta"), c.step == greeting ? std::string(kRemote) + " (go away)" : kRemote);
        }
        EXPECT_EQ(d.at("returned.type").substr(0, 8), "message/");
    }
    // The HELO command as sent.
    ASSERT_NO_FATAL_FAILURE(start());
    replies({"250 hello"});
    (void)run(helo);
    ASSERT_EQ(script_.writes.size(), 1u);
    EXPECT_EQ(script_.writes[0].bytes, "HELO mta.site-a.example\r\n");
}

// What each caller may take back instead of settling the message: a
// missing reply where it is tolerated, the greeting's 4xx while MX hosts
// remain, a refused SOML sent alone.
TEST_F(ClientBounce, TakenBackByTheCaller) {
    const vstring name = vs("mta.site-a.example");
    struct Case {
        const char *name;
        std::function<int(smtp_client_call *)> step;
        const char *reply;
        std::string how;
        int result;
    };
    auto with_mx = [](smtp_client_call *call) {
        vstringl *node = nullptr;
        new_vstringl_cache(&node);
        node->link = node->prev = nullptr;
        node->val = vs("mx2.remote.example");
        call->mxlist = node;
        return vorl::smtp::client_read_greeting(call);
    };
    const Case cases[] = {
        {"greeting, MX hosts left", with_mx, "421 busy", "returned", -1},
        {"greeting, MX hosts left", with_mx, nullptr, "returned", 0},
        {"greeting, MX hosts left", with_mx, "220 ready", "returned", 1},
        {"HELO after a refused EHLO", [&](smtp_client_call *c) { return vorl::smtp::client_send_helo(c, &name, true); },
         nullptr, "returned", 0},
        {"RSET tolerated", [](smtp_client_call *c) { return vorl::smtp::client_check_rset(c, true); }, nullptr,
         "returned", 0},
        {"MAIL FROM tolerated", [](smtp_client_call *c) { return vorl::smtp::client_check_mail_from(c, true, false); },
         nullptr, "returned", 0},
        {"SOML", [](smtp_client_call *c) { return vorl::smtp::client_check_mail_from(c, false, true); },
         "502 SOML not here", "returned", -1},
        {"SOML tolerated", [](smtp_client_call *c) { return vorl::smtp::client_check_mail_from(c, true, true); },
         nullptr, "returned", 0},
        // Not taken back: a tolerated caller's 4xx still requeues.
        {"MAIL FROM tolerated", [](smtp_client_call *c) { return vorl::smtp::client_check_mail_from(c, true, false); },
         "452 full", "settled", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " <- " + (c.reply != nullptr ? c.reply : "(no reply)"));
        ASSERT_NO_FATAL_FAILURE(start());
        if (c.reply != nullptr) replies({c.reply});
        const Outcome o = run(c.step);
        EXPECT_EQ(o.how, c.how);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(fate(), o.how == "returned" ? "open" : requeued(std::string("smtp;") + c.reply));
    }
    // A 5xx greeting bounces even while MX hosts remain.
    ASSERT_NO_FATAL_FAILURE(start());
    replies({"554 go away"});
    const Outcome o = run(with_mx);
    EXPECT_EQ(o.how, "smtp");
    EXPECT_EQ(o.value, 216);
    EXPECT_EQ(fate(), "returned");
}

// In batch mode nothing is read and every caller goes on.
TEST_F(ClientBounce, BatchModeReadsNothing) {
    for (auto step : {greeting, helo, rset, mail_from}) {
        ASSERT_NO_FATAL_FAILURE(start());
        call_->batch_mode = 1;
        EXPECT_EQ(run(step).result, 1);
        EXPECT_EQ(script_.read_calls, 0);
    }
}

// The greeting's first line that fits joins the remote MTA text, with
// brackets for parentheses and slashes for backslashes, when the session
// logs banners.
TEST_F(ClientBounce, GreetingBannerJoinsTheRemoteMta) {
    const std::string long_line = "220-" + std::string(160, 'x');
    struct Case {
        const char *name;
        bool log_banner;
        std::string remote;
        std::vector<std::string> lines;
        bool by_helo;
        std::string expect;
    };
    const Case cases[] = {
        {"one line", true, kRemote, {"220 mx (Mail\\Server) ready\ttoday"}, false,
         std::string(kRemote) + " (mx [Mail/Server] ready today)"},
        {"first line too long", true, kRemote, {long_line, "220-", "220 second line"}, false,
         std::string(kRemote) + " (second line)"},
        {"nothing fits", true, kRemote, {long_line, "220 "}, false, kRemote},
        {"banners not logged", false, kRemote, {"220 mx ready"}, false, kRemote},
        {"no remote MTA text", true, "", {"220 mx ready"}, false, ""},
        {"HELO's reply", true, kRemote, {"250 mx hello"}, true, kRemote},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start());
        ctx_->smtp_log_banner = c.log_banner ? TRUE : FALSE;
        q()->qu_remote_mta = vs(c.remote);
        replies(c.lines);
        EXPECT_EQ(run(c.by_helo ? helo : greeting).result, 1);
        EXPECT_EQ(str(q()->qu_remote_mta), c.expect);
    }
}

// The greeting names the server's software: ESMTP (any case) lets a
// channel that may greet with EHLO do so; without it two servers are
// known to want HELO; the system's own name is noted.  Only channels
// whose ehlo is 0 or 2 look, and LMTP channels never.
TEST_F(ClientBounce, GreetingProductNames) {
    struct Case {
        int ehlo;
        int smtp;
        const char *greeting;
        yesnomaybe before, after;
        bool vorl;
    };
    const Case cases[] = {
        {2, 1, "220 mx esmtp ready", YNM_MAYBE, YNM_YES, false},
        {2, 1, "220 mx ready", YNM_MAYBE, YNM_MAYBE, false},
        {2, 1, "220 mx Fire Away", YNM_MAYBE, YNM_NO, false},
        {0, 1, "220 mx murkworks mail", YNM_YES, YNM_NO, false},
        {0, 1, "220 mx ESMTP MurkWorks; fire away", YNM_YES, YNM_YES, false},
        {2, 1, "220 mx ESMTP Vorl", YNM_MAYBE, YNM_YES, true},
        {1, 1, "220 mx fire away VORL", YNM_YES, YNM_YES, false},
        {2, 6, "220 mx ESMTP VORL", YNM_MAYBE, YNM_MAYBE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.greeting);
        ASSERT_NO_FATAL_FAILURE(start());
        channel_->ehlo = c.ehlo;
        channel_->smtp = c.smtp;
        ctx_->smtp_vorl_found = FALSE;
        call_->try_ehlo = c.before;
        replies({c.greeting});
        EXPECT_EQ(run(greeting).result, 1);
        EXPECT_EQ(call_->try_ehlo, c.after);
        EXPECT_EQ(ctx_->smtp_vorl_found != FALSE, c.vorl);
    }
}

// A bounce reads what is still owed first: the replies of pipelined
// commands and those of the unchecked recipients, which are returned
// with the rest.  After the greeting's bounce the error exit's requeue
// finds the file finished and leaves nothing behind.
TEST_F(ClientBounce, BounceReadsOwedReplies) {
    ASSERT_NO_FATAL_FAILURE(start());
    call_->extra_replies = 2;
    replies({"554 go away", "250 owed one", "250 owed two"});
    Outcome o = run(greeting);
    EXPECT_EQ(o.how, "smtp");
    EXPECT_EQ(o.value, 216);
    EXPECT_TRUE(script_.reads.empty());
    EXPECT_EQ(script_.read_calls, 3);
    EXPECT_EQ(call_->extra_replies, 0);
    bigvstring why = vorl::test::big("the error exit's requeue");
    EXPECT_EQ(quc_wreason(q(), &why), RP_OK);
    EXPECT_EQ(fate(), "returned");

    // MAIL FROM's refusal read after two RCPTs went out pipelined.
    ASSERT_NO_FATAL_FAILURE(start({"one@remote.example", "two@remote.example", "three@remote.example"}));
    for (int i = 0; i < 2; ++i) {
        vorl::smtp::start_unchecked_address(call_.get());
        ASSERT_TRUE(rp_isgood(quc_radr(q(), &call_->orig_to_address, &call_->to_address)));
    }
    replies({"553 5.1.8 bad sender", "250 rcpt one", "250 rcpt two"});
    o = run(mail_from);
    EXPECT_EQ(o.how, "settled");
    EXPECT_TRUE(script_.reads.empty());
    EXPECT_EQ(call_->unchecked_addresses, nullptr);
    EXPECT_EQ(fate(), "returned");
    const auto d = report();
    for (const char *who : {"one", "two", "three"}) {
        bool found = false;
        for (int i = 0; i < 3; ++i) {
            const std::string b = "per_recipient." + std::to_string(i) + ".";
            if (d.count(b + "final-recipient") == 0 || d.at(b + "final-recipient") != std::string("rfc822;") + who +
                                                                                          "@remote.example")
                continue;
            found = true;
            EXPECT_EQ(d.at(b + "diagnostic-code"), "smtp;553 5.1.8 bad sender");
        }
        EXPECT_TRUE(found) << who;
    }
}

// A refused MAIL FROM while a failure report runs: the report goes out
// before the return.  A deferred one abandons it, and the whole message
// (the failed recipient too) waits for the next attempt.
TEST_F(ClientBounce, MailFromWithAFailureReportRunning) {
    const auto start_with_failure = [&] {
        ASSERT_NO_FATAL_FAILURE(start());
        // The first recipient failed in routing; the second is current.
        call_->why.length = 0;
        vorl::smtp::start_bad_address(call_.get(), &call_->why, 5001002, "Cannot match address to channel");
        ASSERT_TRUE(rp_isgood(quc_radr(q(), &call_->orig_to_address, &call_->to_address)));
    };

    ASSERT_NO_FATAL_FAILURE(start_with_failure());
    vorl::smtp::report_bad_addresses(call_.get());
    ASSERT_TRUE(ctx_->smtp_mm_running);
    replies({"451 4.3.0 later"});
    const Outcome o = run(mail_from);
    EXPECT_EQ(o.how, "settled");
    EXPECT_FALSE(ctx_->smtp_mm_running);
    EXPECT_TRUE(call_->no_more_messages);
    EXPECT_EQ(call_->errorcode, 136);
    EXPECT_EQ(fate(), requeued("smtp;451 4.3.0 later"));
    EXPECT_TRUE(files_below(inst_.queue() + "/process").empty());  // the report was dropped

    // A recipient that failed before the bounce gets its own report.
    ASSERT_NO_FATAL_FAILURE(start_with_failure());
    replies({"550 5.7.1 go away"});
    EXPECT_EQ(run(mail_from).how, "settled");
    EXPECT_FALSE(ctx_->smtp_mm_running);
    EXPECT_TRUE(queued("tcp_local").empty());
    const std::vector<std::string> notices = files_below(inst_.queue() + "/process");
    ASSERT_EQ(notices.size(), 2u);
    std::map<std::string, std::string> status;  // recipient -> status
    for (auto &[file, d] : vorl::test::dsn_check_flat(notices)) {
        EXPECT_EQ(d.count("errors.0"), 0u) << file;
        status[d["per_recipient.0.final-recipient"]] = d["per_recipient.0.status"];
        EXPECT_EQ(d.count("per_recipient.1.final-recipient"), 0u) << file;
    }
    EXPECT_EQ(status["rfc822;one@remote.example"], "5.1.2 (Cannot match address to channel)");
    EXPECT_EQ(status["rfc822;two@remote.example"], "5.0.0 (Server rejected MAIL FROM address.)");
}

}  // namespace
