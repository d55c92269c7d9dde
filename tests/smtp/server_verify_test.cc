// server_verify_test.cc - VRFY and EXPN against site-a's server on a
// loopback socket, driven by python3's smtplib (verify, expn, docmd):
// the address argument's checks, the verification results with and
// without hiding, the expansion of site-a's lists in reverse order and
// the reasons of an empty expansion, and EXPN on the submission channel
// before AUTH.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "smtp/probe_client.h"
#include "smtp/server_kit.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/smtp/context.h"

namespace {

using Lines = std::vector<std::string>;

// Runs the client against a server for channel on ctx.
Lines talk(smtp_context *const *ctx, mm_channel *channel, const Lines &commands) {
    vorl::test::SmtpTestServer server(ctx, channel);
    Lines lines = vorl::test::run_probe_client(std::to_string(server.port()), commands);
    server.finish();
    return lines;
}

class ServerProbes : public vorl::test::SiteASession {
  protected:
    // site-a's aliases without the wildcard of the local host, so that a
    // name no alias has reaches the local user check; a list of three, one
    // list whose expansion needs more lookups than allowed, one with a
    // block limit, and a list of three.
    void change_site() override {
        std::string aliases = vorl::test::read_file(inst_.table() + "/aliases");
        const size_t wild = aliases.find("\n*@site-a.example:");
        ASSERT_NE(wild, std::string::npos);
        aliases.erase(wild, aliases.find('\n', wild + 1) - wild);
        aliases += "capped: <" + inst_.table() + "/list_news, [blocklimit] 2\n";
        for (int level = 0; level < 6; ++level) {
            aliases += "bud" + std::to_string(level) + ":";
            for (int k = 0; k < 20; ++k) aliases += std::string(k ? "," : "") + " bud" + std::to_string(level + 1);
            aliases += "\n";
        }
        aliases += "bud6: leaf\n";
        aliases += "trio: one@partner.example, two@partner.example, three@partner.example\n";
        inst_.write_table("aliases", aliases);
    }
    void SetUp() override {
        SiteASession::SetUp();
        saved_channel_ = *channel_;
    }
    void TearDown() override {
        *channel_ = saved_channel_;
        SiteASession::TearDown();
    }
    Lines talk(const Lines &commands) { return ::talk(&ctx_, channel_, commands); }
    mm_channel saved_channel_;
};

// The argument's checks, each answered before anything is looked up.
TEST_F(ServerProbes, TheAddressArgumentIsChecked) {
    const struct {
        std::string argument, problem;
    } rows[] = {
        {"", "No parameter found"},
        {"<", "No parameter found"},
        {"a..b", "Doubled dot"},
        {".ab", "Leading dot"},
        {"ab.", "Trailing dot"},
        {"a,b", "Unquoted special character \",\""},
        {"a(b", "Unquoted special character \"(\""},
        {"\"ab", "Open literal/quote"},
        {"ab\\", "Open literal/quote"},
    };
    Lines commands;
    for (const auto &r : rows) {
        commands.push_back("docmd:VRFY " + r.argument);
        commands.push_back("docmd:EXPN " + r.argument);
    }
    ctx_->smtp_disable_expand = FALSE;
    const Lines got = talk(commands);
    ASSERT_EQ(got.size(), commands.size() + 1);
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto &r = rows[i / 2];
        const std::string word = i % 2 == 0 ? "VRFY" : "EXPN";
        EXPECT_EQ(got[i], commands[i] + " -> 501 5.1.3 " + r.problem + " in " + word);
    }
    // Quotes and backslashes let those characters through, and an address
    // with "@" is taken as it stands.
    const Lines fine = talk({"docmd:VRFY \"a..b\"", "docmd:VRFY a\\,b", "docmd:VRFY <x..y@nowhere.example>"});
    for (const std::string &l : fine) EXPECT_EQ(l.find(" 501 "), std::string::npos) << l;
}

// Each verification result has its reply; hiding turns every result that
// is not negative into a possible local address.
TEST_F(ServerProbes, VerificationResultsAndHiding) {
    const std::string host = "@" + host_ + ">";
    const Lines commands = {"verify:staff", "verify:root", "verify:-file", "verify:xyzzy-unknown", "verify:bud0"};
    const Lines plain = {
        "verify:staff -> 251 2.5.0 Local alias matched by <staff" + host,
        "verify:root -> 250 2.5.0 Local user <root" + host,
        "verify:-file -> 250 2.5.0 Local file <-file" + host,
        "verify:xyzzy-unknown -> 550 5.1.1 String does not match anything.",
        "verify:bud0 -> 252 2.5.0 Possible remote address not checked.",
    };
    const Lines hidden = {
        "verify:staff -> 252 2.5.0 Possible local address <staff" + host,
        "verify:root -> 252 2.5.0 Possible local address <root" + host,
        "verify:-file -> 252 2.5.0 Possible local address <-file" + host,
        "verify:xyzzy-unknown -> 252 2.5.0 Possible local address <xyzzy-unknown" + host,
        "verify:bud0 -> 252 2.5.0 Possible remote address not checked.",
    };
    Lines got = talk(commands);
    got.pop_back();  // quit
    EXPECT_EQ(got, plain);

    ctx_->smtp_hide_verify = TRUE;  // HIDE_VERIFY with vrfydefault
    got = talk(commands);
    got.pop_back();
    EXPECT_EQ(got, hidden);
    channel_->ivrfy = 1;  // vrfyallow: HIDE_VERIFY does not apply
    // The rest without the costly expansion.
    const Lines cheap(commands.begin(), commands.end() - 1);
    got = talk(cheap);
    got.pop_back();
    EXPECT_EQ(got, Lines(plain.begin(), plain.end() - 1));
    ctx_->smtp_hide_verify = FALSE;
    channel_->ivrfy = -1;  // vrfyhide
    got = talk(cheap);
    got.pop_back();
    EXPECT_EQ(got, Lines(hidden.begin(), hidden.end() - 1));
}

// Too many rejected recipients block VRFY.
TEST_F(ServerProbes, VerificationIsBlockedAfterTooManyRejections) {
    ctx_->smtp_integer_option_value_table[SMTP_ALLOW_REJECTIONS_BEFORE_DEFERRAL] = 0;
    const Lines got = talk({"verify:staff"});
    EXPECT_EQ(got.at(0), "verify:staff -> 452 4.5.3 Verification blocked; too many rejections.");
}

// EXPN answers the expansion last address first, one line each; an empty
// expansion answers its reason.
TEST_F(ServerProbes, ExpansionOfSiteAListsAndItsFailures) {
    ctx_->smtp_disable_expand = TRUE;
    EXPECT_EQ(talk({"expn:staff"}).at(0), "expn:staff -> 550 5.7.2 EXPN command has been disabled.");
    ctx_->smtp_disable_expand = FALSE;
    const Lines got = talk({"expn:chain1", "expn:news", "expn:closed", "expn:noexpand",
                            "expn:xyzzy-unknown", "ehlo:client.example", "docmd:MAIL FROM:<a@site-a.example> SIZE=9000",
                            "expn:capped"});
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(got[0], "expn:chain1 -> 250 2.5.0 <chain-end@partner.example>");
    EXPECT_EQ(got[1], "expn:news -> 250 2.5.0 <carol@partner.example>|2.5.0 <bob@partner.example>|"
                      "2.5.0 <alice@site-a.example>");
    EXPECT_EQ(got[2], "expn:closed -> 450 4.2.4 List locked and inaccessible.");
    EXPECT_EQ(got[3], "expn:noexpand -> 550 5.7.2 Access to list denied.");
    EXPECT_EQ(got[4], "expn:xyzzy-unknown -> 550 5.1.1 String does not match anything.");
    // Inside a transaction the open submission, with the size MAIL gave,
    // meets the list's block limit.
    EXPECT_EQ(got[6].substr(0, 51), "docmd:MAIL FROM:<a@site-a.example> SIZE=9000 -> 250");
    EXPECT_EQ(got[7], "expn:capped -> 552 5.2.3 Local size limit exceeded.");
}

TEST_F(ServerProbes, ThreeMembersComeInReverseOrder) {
    ctx_->smtp_disable_expand = FALSE;
    // smtplib reads one reply of three lines (250-, 250-, 250) and joins
    // their texts.
    const Lines got = talk({"expn:trio"});
    EXPECT_EQ(got.at(0), "expn:trio -> 250 2.5.0 <three@partner.example>|2.5.0 <two@partner.example>|"
                         "2.5.0 <one@partner.example>");
}

// On the submission channel EXPN waits for AUTH.
TEST_F(ServerProbes, ExpansionOnTheSubmissionChannelWantsAuth) {
    mm_channel *submit = mm_lookup_channel("tcp_submit");
    ASSERT_NE(submit, nullptr);
    smtp_context *ctx = nullptr;
    smtpc_init(&ctx, "tcp_submit");
    ASSERT_NE(ctx, nullptr);
    ctx->smtp_disable_expand = FALSE;
    const Lines got = ::talk(&ctx, submit, {"expn:staff", "verify:staff"});
    smtpc_end(&ctx);
    EXPECT_EQ(got.at(0), "expn:staff -> 530 5.7.0 No AUTH command has been given.");
    EXPECT_EQ(got.at(1), "verify:staff -> 251 2.5.0 Local alias matched by <staff@" + host_ + ">");
}

}  // namespace
