// server_hello_test.cc - HELO, EHLO and LHLO of the SMTP server on
// site-a, through scripted sessions: their replies and refusals, the
// extension list in its order with XLOOP checked against the openssl
// command's MD4, SIZE from the block limits, the protocol word and source
// system of the Received line, the channel switch by the connection's
// own address, and a SASL set-up that fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "smtp/scripted_far_end.h"
#include "smtp/server_kit.h"
#include "smtp/smtp_seams.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/strings.h"

namespace {

using Replies = std::vector<std::string>;
using vorl::test::Far;
using vorl::test::far_read;
using vorl::test::far_write;
using vorl::test::packets;
using vorl::test::split_replies;

const std::string kHost = "mx.site-a.example";

// The name check's text for every session (empty: the check finds nothing).
std::string check_text;
std::vector<std::string> names_checked;
rp_replyval scripted_check(void *, const vstring *name, vstring *result, const mm_channel *) {
    names_checked.emplace_back(name->body, static_cast<size_t>(name->length));
    initstring(result, check_text.data(), static_cast<int32_t>(check_text.size()));
    return RP_OK;
}

// MD4 of text in upper-case hexadecimal, by the openssl command; empty
// when it has no MD4.
std::string openssl_md4(const std::string &text) {
    vorl::test::TempDir dir;
    const std::string file = dir.write("text", text);
    int status = -1;
    const std::string out = vorl::test::run_command(
        "openssl dgst -md4 -provider legacy -provider default -r '" + file + "' 2>/dev/null",
        &status);
    if (status != 0 || out.size() < 32) return "";
    std::string hex = out.substr(0, 32);
    for (char &ch : hex) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return hex;
}

class Greeting : public vorl::test::SiteASession {
  protected:
    void SetUp() override {
        SiteASession::SetUp();
        check_text.clear();
        names_checked.clear();
        saved_channel_ = *channel_;
    }
    void TearDown() override {
        *channel_ = saved_channel_;
        SiteASession::TearDown();
    }
    // One session without a banner; its replies.
    Replies replies(const std::vector<std::string> &lines, const char *remote = "127.0.0.1:4711",
                    bool transport = true) {
        Far far;
        far.input = packets(lines);
        vstring info = vorl::test::vs("TCP|127.0.0.1|25|127.0.0.1|4711");
        EXPECT_EQ(smtpc_enqueue(&ctx_, &far, channel_, FALSE, FALSE, TRUE, nullptr, scripted_check, far_read,
                                far_write, nullptr, transport ? &info : nullptr, nullptr, "127.0.0.1:25", remote),
                  RP_OK);
        return split_replies(far.output);
    }
    std::string mm_text(vstring mm_context::*field) const {
        const vstring &v = ctx_->smtp_mmc_context->*field;
        return std::string(v.body, static_cast<size_t>(v.length));
    }
    mm_channel saved_channel_;
};

TEST_F(Greeting, HeloAnswersAndRefuses) {
    const std::string ok = "250 " + kHost + " OK.";
    const std::string unnamed = "251 " + kHost + " system name not given in HELO command.";
    const std::string again = "220 2.5.0 HELO/EHLO command already issued.";
    const struct {
        const char *name;
        std::function<void(mm_channel *, smtp_context *)> change;
        const char *check;
        std::vector<std::string> lines;
        Replies replies;
    } rows[] = {
        {"named and unnamed", nullptr, "", {"HELO client.example", "RSET", "HELO", "RSET", "HELOX y"},
         {ok, "250 2.5.0 Ok.", unnamed, "250 2.5.0 Ok.", unnamed}},
        {"a second HELO resets, a third is a first", nullptr, "", {"HELO a", "HELO b", "HELO c", "HELO d"},
         {ok, again, ok, again}},
        {"the name check's text", nullptr, "joe@client.example [192.0.2.7]", {"HELO c.example", "RSET", "HELO"},
         {"250 " + kHost + " OK, joe@client.example [192.0.2.7].", "250 2.5.0 Ok.",
          "251 " + kHost + " system name not given in HELO command, joe@client.example [192.0.2.7]."}},
        {"an LMTP port", [](mm_channel *ch, smtp_context *) { ch->smtp = 8; }, "", {"HELO a", "EHLO a"},
         {"503 5.5.0 HELO illegal on LMTP port.", "503 5.5.0 EHLO illegal on LMTP port."}},
        {"an SMTP port", nullptr, "", {"LHLO a"}, {"503 5.5.0 LHLO illegal on SMTP port."}},
        {"refuseehlo", [](mm_channel *ch, smtp_context *) { ch->ehlo = -2; }, "", {"EHLO a", "HELO a"},
         {"502 5.5.0 EHLO command has been disabled.", ok}},
        // With MAX_HELO_DOMAIN_LENGTH 10 the line may have 15 characters,
        // counted after its blanks are compressed.
        {"too long",
         [](mm_channel *, smtp_context *c) { c->smtp_integer_option_value_table[SMTP_MAX_HELO_DOMAIN_LENGTH] = 10; },
         "", {"HELO 12345678901", "EHLO 12345678901", "LHLO 12345678901", "HELO    1234    56789   "},
         {"501 5.5.0 Argument to HELO is too long.", "501 5.5.0 Argument to EHLO is too long.",
          "503 5.5.0 LHLO illegal on SMTP port.", ok}},
    };
    const mm_channel original = *channel_;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        *channel_ = original;
        ctx_->smtp_integer_option_value_table[SMTP_MAX_HELO_DOMAIN_LENGTH] = 255;
        if (row.change) row.change(channel_, ctx_);
        check_text = row.check;
        EXPECT_EQ(replies(row.lines), row.replies);
    }
}

TEST_F(Greeting, NamesAreCompressedAndTheReceivedLineIsPrepared) {
    check_text = "joe@client.example [192.0.2.7]";
    EXPECT_EQ(replies({"HELO    my    own  name   "}).front(),
              "250 " + kHost + " OK, joe@client.example [192.0.2.7].");
    EXPECT_EQ(names_checked, std::vector<std::string>{"my own name"});
    EXPECT_EQ(mm_text(&mm_context::mm_source_protocol), "SMTP");
    EXPECT_EQ(mm_text(&mm_context::mm_source_system), "my own name (joe@client.example [192.0.2.7])");
    // tcp_local has remotehost: the client's host is the default domain.
    EXPECT_EQ(mm_text(&mm_context::mm_right_default), "client.example");

    // A name's control characters do not reach the Received line.
    check_text.clear();
    replies({std::string("HELO bad\x01na\x1bme")});
    EXPECT_EQ(mm_text(&mm_context::mm_source_system), "bad na me");

    // Without a name the check's host stands for it; the user never does.
    check_text = "a@b@host.example [192.0.2.7]";
    replies({"EHLO"});
    EXPECT_EQ(mm_text(&mm_context::mm_source_protocol), "ESMTP");
    EXPECT_EQ(mm_text(&mm_context::mm_source_system), "host.example (a@b@host.example [192.0.2.7])");
    EXPECT_EQ(mm_text(&mm_context::mm_right_default), "host.example");

    channel_->smtp = 8;
    check_text.clear();
    replies({"LHLO lmtp.example"});
    EXPECT_EQ(mm_text(&mm_context::mm_source_protocol), "LMTP");
    EXPECT_EQ(mm_text(&mm_context::mm_source_system), "lmtp.example");
    EXPECT_EQ(mm_text(&mm_context::mm_right_default), "");
}

TEST_F(Greeting, EhloListsTheExtensionsInOrder) {
    initstrings(&ctx_->smtp_ehlo_addition, "X-ONE||X-TWO 2");
    ASSERT_NE(mm_master_table, nullptr);
    const std::string loop = openssl_md4(kHost + std::to_string(mm_master_table->pool_hash));
    VORL_REQUIRE_PEER(!loop.empty(), "openssl with MD4 (its legacy provider)");
    const Replies head = {"250-" + kHost, "250-8BITMIME", "250-PIPELINING", "250-DSN", "250-ENHANCEDSTATUSCODES",
                          "250-EXPN", "250-HELP", "250-SAML", "250-SEND", "250-SOML", "250-TURN", "250-XADR",
                          "250-XSTA", "250-XCIR", "250-XGEN", "250-XLOOP " + loop, "250-X-ONE", "250-",
                          "250-X-TWO 2"};
    Replies full = head;
    full.insert(full.end(), {"250-ETRN", "250-RELAY", "250 SIZE 0"});
    // A repeated EHLO repeats the list.
    Replies twice = full;
    twice.insert(twice.end(), full.begin(), full.end());
    EXPECT_EQ(replies({"EHLO client.example", "EHLO again"}), twice);

    // No transport: neither PIPELINING nor ETRN nor RELAY.
    Replies bare = head;
    bare.erase(bare.begin() + 2);
    bare.push_back("250 SIZE 0");
    EXPECT_EQ(replies({"EHLO client.example"}, "127.0.0.1:4711", false), bare);

    // A submit channel, disableetrn, a used-up ETRN allowance: no ETRN.
    Replies no_etrn = head;
    no_etrn.push_back("250 SIZE 0");
    const std::function<void()> changes[] = {
        [this] { channel_->opertype = 1; },
        [this] { channel_->etrn = mm_disable_etrn; },
        [this] { ctx_->smtp_integer_option_value_table[SMTP_ALLOW_ETRNS_PER_SESSION] = -1; },
    };
    const mm_channel original = *channel_;
    for (const auto &change : changes) {
        *channel_ = original;
        ctx_->smtp_integer_option_value_table[SMTP_ALLOW_ETRNS_PER_SESSION] = 1;
        change();
        EXPECT_EQ(replies({"EHLO client.example"}), no_etrn);
    }
}

TEST_F(Greeting, SizeIsTheSmallerBlockLimitInBytes) {
    ASSERT_NE(mm_master_table, nullptr);
    const struct {
        int32_t global, source, block;
        const char *size;
    } rows[] = {
        {MM_NO_LIMIT, MM_NO_LIMIT, 1024, "0"},
        {MM_NO_LIMIT, 10, 1024, "10240"},
        {5, 10, 1024, "5120"},
        {7, MM_NO_LIMIT, 100, "700"},
        // 2097152 blocks of 1024 bytes pass 2147483647: no limit.
        {2097152, 3, 1024, "3072"},
        {2097151, MM_NO_LIMIT, 1024, "2147482624"},
        {2097152, 2097152, 1024, "0"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.global) + " " + std::to_string(row.source) + " " + std::to_string(row.block));
        mm_master_table->global_blocklimit = row.global;
        mm_master_table->block_size = row.block;
        channel_->sourceblocklimit = row.source;
        EXPECT_EQ(replies({"EHLO client.example"}).back(), std::string("250 SIZE ") + row.size);
    }
}

TEST_F(Greeting, EhloInsideATransactionEndsIt) {
    EXPECT_EQ(replies({"EHLO a", "MAIL FROM:<sender@site-a.example>", "EHLO b", "RCPT TO:<root@site-a.example>"})
                  .back(),
              "503 5.5.0 No MAIL FROM command has been issued.");
    const Replies after_helo = replies({"HELO a", "MAIL FROM:<sender@site-a.example>", "HELO b", "RCPT TO:<root@site-a.example>"});
    EXPECT_EQ(after_helo.back(), "503 5.5.0 No MAIL FROM command has been issued.");
}

TEST_F(Greeting, TheChannelSwitchGoesByTheConnectionsOwnAddress) {
    // On site-a [10.20.*.*] routes to tcp_relay, the intranet's names to
    // tcp_intranet, anything else to tcp_local.
    const struct {
        const char *name;
        const char *check;
        const char *remote;
        const char *channel;
    } rows[] = {
        {"a client at a routed address", "host.example [10.20.1.2]", "10.20.1.2:4711", "tcp_relay"},
        // The address in the check's text is not the connection's: an
        // identification user or a name cannot choose the channel.
        {"an identification user", "[10.20.1.2]@host.example [192.0.2.7]", "192.0.2.7:4711", "tcp_local"},
        {"another address", "host.example [10.20.1.2]", "192.0.2.7:4711", "tcp_local"},
        {"a name that routes", "x.intranet.site-a.example [192.0.2.7]", "192.0.2.7:4711", "tcp_intranet"},
        // A caller without endpoint texts: the address after the host.
        {"no endpoints, a routed address", "host.example [10.20.1.2]", nullptr, "tcp_relay"},
        {"no endpoints, a user", "[10.20.1.2]@host.example [192.0.2.7]", nullptr, "tcp_local"},
    };
    channel_->switch_ = 2;
    channel_->slave_debug = 1;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        check_text = row.check;
        vorl::test::debug_capture debug;
        replies({"HELO me"}, row.remote);
        EXPECT_NE(debug.text().find(std::string("switched to channel: ") + row.channel + "\n"), std::string::npos)
            << debug.text();
    }
    // Without switchchannel nothing moves; tcp_intranet would refuse MAIL
    // in clear.
    channel_->switch_ = 1;
    check_text = "x.intranet.site-a.example [192.0.2.7]";
    EXPECT_EQ(replies({"EHLO me", "MAIL FROM:<sender@site-a.example>"}, "192.0.2.7:4711").back(),
              "250 2.5.0 Address Ok.");
    channel_->switch_ = 2;
    EXPECT_EQ(replies({"EHLO me", "MAIL FROM:<sender@site-a.example>"}, "192.0.2.7:4711").back(),
              "530 5.7.0 No STARTTLS command has been given.");
}

// A SASL server connection that cannot be made; the attempts counted.
int attempts = 0;
int no_connection(const char *, const char *, unsigned, const char *, const char *, const char *, unsigned, int,
                  sasl_conn_t **pconn) {
    ++attempts;
    *pconn = nullptr;
    return SASL_UNAVAIL;
}

TEST_F(Greeting, AFailedSaslSetUpRefusesTheGreetingAndLetsTheClientTryAgain) {
    // A channel that requires SASL refuses the greeting, and each new
    // greeting tries the set-up again; one that only allows SASL greets.
    const auto stand_in = vorl::smtp::sasl_server_new_d;
    vorl::smtp::sasl_server_new_d = no_connection;
    attempts = 0;
    channel_->sasl = MM_SASL_MAY_SERVER | MM_SASL_MUST_SERVER;
    const std::string refused = "421 SASL initialization failed; server unavailable";
    EXPECT_EQ(replies({"HELO a", "EHLO a", "LHLO a", "MAIL FROM:<sender@site-a.example>"}),
              (Replies{refused, refused, "503 5.5.0 LHLO illegal on SMTP port.",
                       "530 5.7.0 No AUTH command has been given."}));
    EXPECT_EQ(attempts, 2);
    channel_->sasl = MM_SASL_MAY_SERVER;
    attempts = 0;
    EXPECT_EQ(replies({"HELO a", "EHLO b"}).front(), "250 " + kHost + " OK.");
    EXPECT_EQ(attempts, 1);
    vorl::smtp::sasl_server_new_d = stand_in;
}

}  // namespace
