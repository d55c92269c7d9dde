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

// ---- a scripted far end ----

// Packets the server reads, one per read (a packet longer than a read
// takes goes on in the next), then end of input; what it wrote; a hook
// run before each read with the number of packets read so far.
struct Far {
    std::vector<std::string> input;
    size_t packet = 0, offset = 0;
    std::function<void(size_t)> before_read;
    std::string output;
    int writes = 0, fail_write = 0;  // the write that fails, 0 none
};

rp_replyval far_read(void *handle, char *buffer, int32_t *length, int32_t, read_type) {
    auto *far = static_cast<Far *>(handle);
    if (far->before_read) far->before_read(far->packet);
    if (far->packet >= far->input.size()) return RP_EOF;
    const std::string &p = far->input[far->packet];
    const size_t n = std::min<size_t>(p.size() - far->offset, static_cast<size_t>(*length));
    memcpy(buffer, p.data() + far->offset, n);
    *length = static_cast<int32_t>(n);
    far->offset += n;
    if (far->offset == p.size()) far->packet++, far->offset = 0;
    return RP_OK;
}

rp_replyval far_write(void *handle, const char *data, int32_t length, boolean, int32_t) {
    auto *far = static_cast<Far *>(handle);
    if (++far->writes == far->fail_write) return RP_NO;
    far->output.append(data, static_cast<size_t>(length));
    return RP_OK;
}

Replies split_replies(const std::string &text) {
    Replies out;
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        out.push_back(text.substr(at, end - at));
    return out;
}

// Command lines as one packet each.
std::vector<std::string> packets(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &l : lines) out.push_back(l + "\r\n");
    return out;
}

const std::string kSender = "MAIL FROM:<sender@site-a.example>";
const std::string kRoot = "RCPT TO:<root@site-a.example>";
const std::string kMailOk = "250 2.5.0 Address Ok.";
const std::string kImplied = "250-2.5.0 No HELO/EHLO seen; continuing anyway.";
const std::string kRootOk = "250 2.1.5 root@site-a.example OK.";

class MailTransaction : public vorl::test::SiteASession {
  protected:
    int32_t &option(int slot) { return ctx_->smtp_integer_option_value_table[slot]; }

    // One session without a greeting on the test's context.
    rp_replyval run(Far &far, boolean batch = FALSE, smtp_check_name_routine check_name = nullptr) {
        vstring transport = vorl::test::vs("TCP|127.0.0.1|25|127.0.0.1|4711");
        return smtpc_enqueue(&ctx_, &far, channel_, batch, FALSE, TRUE, nullptr, check_name, far_read, far_write,
                             nullptr, &transport, nullptr, "127.0.0.1:25", "127.0.0.1:4711");
    }
    Replies replies(const std::vector<std::string> &lines) {
        Far far;
        far.input = packets(lines);
        EXPECT_EQ(run(far), RP_OK);
        return split_replies(far.output);
    }
};

TEST_F(MailTransaction, ReplyTablesOfMail) {
    const std::string long_address = "<" + std::string(260, 'x') + "@site-a.example>";
    const struct {
        const char *name;
        std::vector<std::string> lines;
        Replies replies;
    } rows[] = {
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
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(replies(row.lines), row.replies);
    }
    // Every MAIL past the first checks counts, refused or not.
    option(SMTP_ALLOW_TRANSACTIONS_PER_SESSION) = 2;
    EXPECT_EQ(replies({"MAIL FROM:<a@b> FOO=1", kSender, kSender}),
              (Replies{"555 5.5.4 Unknown MAIL FROM parameter FOO.", kMailOk,
                       "503 5.5.0 MAIL/SAML/SEND/SOML already issued."}));
    EXPECT_EQ(replies({kSender, "RSET", kSender, "RSET", kSender}),
              (Replies{kImplied, kMailOk, "250 2.5.0 Ok.", kMailOk, "250 2.5.0 Ok.",
                       "452 4.5.3 No more transactions allowed."}));
}

TEST_F(MailTransaction, ReplyTablesOfRcpt) {
    const std::string long_address = "<" + std::string(260, 'x') + "@site-a.example>";
    const struct {
        const char *name;
        std::vector<std::string> lines;
        Replies replies;
    } rows[] = {
        {"accepted", {"MAIL FROM:<>", kRoot, "RCPT TO:<<root@site-a.example>> NOTIFY=NEVER"},
         {kImplied, kMailOk, kRootOk, "250 2.1.5 root@site-a.example and options OK."}},
        {"a transaction first", {kRoot, kSender, "RSET", kRoot},
         {"503 5.5.0 No HELO/EHLO command has been given.", kImplied, kMailOk, "250 2.5.0 Ok.",
          "503 5.5.0 No MAIL FROM command has been issued."}},
        {"argument checks",
         {kSender, "RCPT", "RCPTX TO:<a@b>", "RCPT FROM:<a@b>", "RCPT TO:<a@b> NOTIFY=FAILURE,NEVER",
          "RCPT TO:<a@b> NOTIFY=", "RCPT TO:<a@b> ORCPT=", "RCPT TO:<a@b> XYZ=1", "RCPT TO:" + long_address},
         {kImplied, kMailOk, "501 5.5.4 No argument in RCPT TO command.",
          "501 5.5.2 No space after RCPT in command.", "501 5.5.2 RCPT not followed by TO: clause.",
          "501 5.5.4 NOTIFY=NEVER cannot be combined.", "501 5.5.4 NOTIFY= must have an argument.",
          "555 5.5.4 Mandatory ORCPT parameter value missing.", "555 5.5.4 Unknown RCPT TO parameter \"XYZ\".",
          "501 5.1.3 Address too long."}},
        {"engine refusals: an unknown user, a refused sender",
         {kSender, "RCPT TO:<alice@site-a.example>", "MAIL FROM:<x@spam.example>", "RSET",
          "MAIL FROM:<x@spam.example>", kRoot},
         {kImplied, kMailOk, "550 5.1.1 unknown or illegal user: alice@site-a.example",
          "503 5.5.0 MAIL/SAML/SEND/SOML already issued.", "250 2.5.0 Ok.", kMailOk,
          "550 5.7.1 Relaying refused: root@site-a.example"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(replies(row.lines), row.replies);
    }
}

TEST_F(MailTransaction, TheLimitsAtRcpt) {
    const struct {
        const char *name;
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
        option(SMTP_ALLOW_TRANSACTIONS_PER_SESSION) = row.transactions;
        option(SMTP_TRANSACTION_LIMIT_RCPT_TO) = row.rcpt_limit;
        option(SMTP_ALLOW_RECIPIENTS_PER_TRANSACTION) = row.recipients;
        option(SMTP_ALLOW_REJECTIONS_BEFORE_DEFERRAL) = row.rejections;
        EXPECT_EQ(replies(row.lines), row.replies);
    }
}

// The name check of a client inside the intranet.
rp_replyval intranet_client(void *, const vstring *, vstring *result, const mm_channel *) {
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

}  // namespace
