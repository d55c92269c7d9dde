// client_outcomes_test.cc - what the SMTP client makes of a message's
// recipients on real files of site-a: a message queued for tcp_local
// (with one earlier delivery attempt) is opened as the client opens it,
// its RCPT replies come from a script, and the end of the message runs
// as the session runs it once the text has gone (the text itself is the
// session's and is copied in one piece here).  The failure report is
// read by tests/peers/dsn_check.py, the message files by the independent
// reader (tests/smtp/client_outcomes_files.py), the message log by the
// log line grammar.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "enqueue/submission_kit.h"
#include "smtp/line_script.h"
#include "smtp/smtp_client_internal.h"
#include "support/dsn_check.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/text.h"
#include "vorl/queue/dequeue.h"
#include "vorl/queue/log.h"
#include "vorl/smtp/context.h"

namespace {

namespace fs = std::filesystem;
using vorl::smtp::client_exit;
using vorl::smtp::smtp_client_call;
using vorl::test::files_below;
using vorl::test::run_command;
using vorl::test::shell_quote;
using vorl::test::str;
using vorl::test::vs;

constexpr char kMessage[] =
    "From: sender@site-a.example\nTo: several@remote.example\nSubject: four recipients\n"
    "Date: Tue, 29 Dec 2026 10:00:00 +0000\nMessage-ID: <o1@site-a.example>\n\nthe body\n";
constexpr char kFirstAttempt[] = "Connection refused by mx.remote.example";

using Flat = vorl::test::DsnFlat;
using vorl::test::run_flat;

class ClientOutcomes : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        saved_ = smtp_environment;
        smtp_environment.max_packet_size = HUGEVSTRING_CAPACITY;
        lay_site();
        add_options("LOG_FILENAME=1\n");
        ASSERT_NO_FATAL_FAILURE(start_site());
        ASSERT_EQ(qu_init(), RP_OK);
        smtpc_init(&ctx_, "tcp_local");
        ASSERT_NE(ctx_, nullptr);
        ctx_->smtp_channel = mm_lookup_channel("tcp_local");
        ctx_->smtp_scontext = &script_;
        ctx_->smtp_enhanced_codes = TRUE;
        call_->context = &ctx_;
        call_->smtp_status_get = vorl::test::LineScript::read;
        call_->smtp_put = vorl::test::LineScript::write;
        call_->read_index = 1;
    }
    void TearDown() override {
        vorl::smtp::dispose_recipient_lists(call_.get());
        smtpc_end(&ctx_);
        qu_end();
        smtp_environment = saved_;
        SubmissionTest::TearDown();
    }

    qu_context *q() const { return ctx_->smtp_quc_context; }
    std::vector<std::string> queued(const std::string &channel) const {
        return files_below(inst_.queue() + "/" + channel);
    }

    // The message queued for tcp_local to the recipients, tried once
    // already, and opened again as the client opens it.
    void open_message(const std::vector<std::string> &recipients) {
        begin();
        for (const std::string &r : recipients) to(r);
        text(kMessage);
        submit();
        ASSERT_EQ(queued("tcp_local").size(), 1u) << ::testing::PrintToString(queue_files(true));
        ASSERT_NO_FATAL_FAILURE(open(queued("tcp_local").front()));
        bigvstring why = vorl::test::big(kFirstAttempt);
        ASSERT_EQ(quc_wreason(q(), &why), RP_OK);
        ASSERT_EQ(queued("tcp_local").size(), 1u);
        original_ = queued("tcp_local").front();
        ASSERT_NO_FATAL_FAILURE(open(original_));
        q()->qu_remote_mta = vs("dns;mx.remote.example");
    }
    void open(const std::string &path) {
        vstring name = vs(path);
        ASSERT_EQ(quc_rinit(q(), &name, &call_->from_address, &call_->envelope_id), RP_OK);
    }

    // Every recipient of the file sent with RCPT and answered by the
    // script with the reply given for its address.
    void rcpt_phase(const std::map<std::string, std::string> &replies) {
        for (size_t i = 0; i < replies.size(); ++i) {
            const rp_replyval r = quc_radr(q(), &call_->orig_to_address, &call_->to_address);
            ASSERT_TRUE(r == RP_AOK || r == RP_HOK) << r;
            ASSERT_EQ(replies.count(str(call_->to_address)), 1u) << str(call_->to_address);
            script_.reads.push_back({RP_OK, replies.at(str(call_->to_address)) + "\r\n"});
            vorl::smtp::start_unchecked_address(call_.get());
            vorl::smtp::check_address(call_.get(), true, false);
        }
    }

    // The end of a message as the session ends it once the text is sent:
    // the failure report (the text copied into it in one piece), the
    // deferred recipients split off, the file finished; or, with every
    // recipient deferred, the whole file requeued with why.  An error
    // exit gives -1.
    rp_replyval end_of_message() {
        smtp_client_call *call = call_.get();
        try {
            vorl::smtp::report_bad_addresses(call);
            if (ctx_->smtp_mm_running && rp_isbad(mmc_wall(ctx_->smtp_mmc_context, q(), quci_rtxt))) return -1;
            if (call->good_addresses == nullptr && !ctx_->smtp_mm_running) {
                const rp_replyval r = quc_wreason(q(), &call->why);
                return rp_isgood(r) ? RP_OK : r;
            }
            vorl::smtp::finish_up_mm(call);
            if (call->ugly_addresses != nullptr) vorl::smtp::requeue_ugly_messages(call);
            return quc_rend(q());
        } catch (const client_exit &) {
            return -1;
        }
    }

    // Envelope To -> the action letters the message log gives it when
    // the file (known by its unique part: the name may count attempts) is
    // dequeued, in order.
    std::map<std::string, std::string> logged(const std::string &file) {
        (void)log_close_log();
        const auto unique = [](const std::string &name) { return fs::path(name).stem().string().substr(2); };
        std::map<std::string, std::string> out;
        for (const std::string &path : files_below(inst_.log()))
            for (auto &r : vorl::test::log_records(path))
                if (r["kind"] == "entry" && r["action"] != "E" && unique(r["filename"]) == unique(file))
                    out[r["to"]] += r["action"];
        return out;
    }

    smtp_environment_record saved_{};
    smtp_context *ctx_ = nullptr;
    vorl::test::LineScript script_;
    std::unique_ptr<smtp_client_call> call_ = std::make_unique<smtp_client_call>();
    std::string original_;
};

const std::string kDsnCheck = "python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/dsn_check.py") +
                              " --flat";
const std::string kFiles =
    "python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/smtp/client_outcomes_files.py");

// Two accepted, one refused, one deferred recipient: one failure report
// with the refusal, a new file for the deferred recipient carrying the
// old file's attempt record, the old file finished with the letters R
// and Z in the log.
TEST_F(ClientOutcomes, EachRecipientGetsItsOutcome) {
    ASSERT_NO_FATAL_FAILURE(open_message(
        {"good1@remote.example", "good2@remote.example", "bad@remote.example", "ugly@remote.example"}));
    ASSERT_NO_FATAL_FAILURE(rcpt_phase({{"good1@remote.example", "250 2.1.5 Ok"},
                                        {"good2@remote.example", "250 2.1.5 Ok"},
                                        {"bad@remote.example", "550  5.1.1   No  such user"},
                                        {"ugly@remote.example", "451 4.3.0 Try again later"}}));
    EXPECT_EQ(call_->good_address_count, 2);
    EXPECT_EQ(end_of_message(), RP_OK) << str(ctx_->smtp_mmc_context->mm_local_reply.rp_line);
    EXPECT_FALSE(ctx_->smtp_mm_running);
    EXPECT_FALSE(fs::exists(original_));

    // The failure report: one recipient block.
    const std::vector<std::string> notices = files_below(inst_.queue() + "/process");
    ASSERT_EQ(notices.size(), 1u);
    Flat dsn = run_flat(kDsnCheck, notices);
    const auto &d = dsn[notices.front()];
    EXPECT_EQ(d.count("errors.0"), 0u) << d.at("errors.0");
    EXPECT_EQ(d.at("per_recipient.0.final-recipient"), "rfc822;bad@remote.example");
    EXPECT_EQ(d.at("per_recipient.0.action"), "failed");
    // The reason goes along as the status's comment.
    EXPECT_EQ(d.at("per_recipient.0.status"), "5.1.1 (Remote SMTP server has rejected address )");
    EXPECT_EQ(d.at("per_recipient.0.diagnostic-code"), "smtp;550 5.1.1 No such user");
    EXPECT_EQ(d.at("per_recipient.0.remote-mta"), "dns;mx.remote.example");
    EXPECT_EQ(d.count("per_recipient.1.final-recipient"), 0u);

    // The deferred recipient's new file, with the old attempt record.
    const std::vector<std::string> again = queued("tcp_local");
    ASSERT_EQ(again.size(), 1u);
    Flat files = run_flat(kFiles, again);
    const auto &f = files[again.front()];
    EXPECT_EQ(f.at("recipient.0"), "ugly@remote.example");
    EXPECT_EQ(f.count("recipient.1"), 0u);
    EXPECT_EQ(f.at("records"), "1");
    EXPECT_EQ(f.at("record.0"), std::string(kFirstAttempt) + "\\n");

    const std::map<std::string, std::string> letters = logged(original_);
    EXPECT_EQ(letters.at("bad@remote.example"), "R");
    EXPECT_EQ(letters.at("ugly@remote.example"), "Z");
    EXPECT_EQ(letters.at("good1@remote.example"), "D");
    EXPECT_EQ(letters.at("good2@remote.example"), "D");
}

// Every recipient deferred: no new file, the whole message requeued with
// why (each recipient and its reply) as a second attempt record.
TEST_F(ClientOutcomes, AllDeferredRequeuesTheWholeFile) {
    ASSERT_NO_FATAL_FAILURE(open_message({"one@remote.example", "two@remote.example"}));
    ASSERT_NO_FATAL_FAILURE(rcpt_phase({{"one@remote.example", "451 4.3.0 Busy"}, {"two@remote.example", "452 4.2.2 Mailbox full"}}));
    EXPECT_EQ(end_of_message(), RP_OK);
    EXPECT_TRUE(files_below(inst_.queue() + "/process").empty());
    const std::vector<std::string> again = queued("tcp_local");
    ASSERT_EQ(again.size(), 1u);
    Flat files = run_flat(kFiles, again);
    const auto &f = files[again.front()];
    EXPECT_EQ(f.at("recipient.0"), "one@remote.example");
    EXPECT_EQ(f.at("recipient.1"), "two@remote.example");
    EXPECT_EQ(f.at("records"), "2");
    EXPECT_EQ(f.at("record.1"),
              "one@remote.example: smtp;451 4.3.0 Busy\\ntwo@remote.example: smtp;452 4.2.2 Mailbox full\\n");
}

// A whole-message bounce after the RCPT phase: both accepted recipients
// fail in one report with the reply's text, the message attached, and
// leave the good list.
TEST_F(ClientOutcomes, AcceptedRecipientsReturnTogether) {
    ASSERT_NO_FATAL_FAILURE(open_message({"one@remote.example", "two@remote.example"}));
    ASSERT_NO_FATAL_FAILURE(rcpt_phase({{"one@remote.example", "250 2.1.5 Ok"}, {"two@remote.example", "250 2.1.5 Ok"}}));
    const bigvstring detail = vorl::test::big("smtp;554 5.6.0 Content rejected");
    const vstring status = vs("5.6.0");
    const char kind[] = "SMTP data accept failure has occurred";
    try {
        vorl::smtp::return_good_messages(call_.get(), kind, sizeof kind - 1, &detail, &status);
    } catch (const client_exit &) {
        FAIL() << str(ctx_->smtp_mmc_context->mm_local_reply.rp_line);
    }
    EXPECT_EQ(call_->good_addresses, nullptr);
    EXPECT_EQ(call_->good_address_count, 0);
    EXPECT_FALSE(ctx_->smtp_mm_running);
    EXPECT_EQ(quc_rend(q()), RP_OK);
    const std::vector<std::string> notices = files_below(inst_.queue() + "/process");
    ASSERT_EQ(notices.size(), 1u);
    Flat dsn = run_flat(kDsnCheck, notices);
    const auto &d = dsn[notices.front()];
    EXPECT_EQ(d.count("errors.0"), 0u) << d.at("errors.0");
    for (const char *block : {"per_recipient.0.", "per_recipient.1."}) {
        EXPECT_EQ(d.at(std::string(block) + "status"), std::string("5.6.0 (") + kind + ")");
        EXPECT_EQ(d.at(std::string(block) + "diagnostic-code"), "smtp;554 5.6.0 Content rejected");
    }
    EXPECT_EQ(d.at("returned.type").substr(0, 8), "message/");
    const std::map<std::string, std::string> letters = logged(original_);
    EXPECT_EQ(letters.at("one@remote.example"), "R");
    EXPECT_EQ(letters.at("two@remote.example"), "R");
}

}  // namespace
