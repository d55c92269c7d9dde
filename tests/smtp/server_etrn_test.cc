// server_etrn_test.cc - ETRN against site-a's server on a loopback
// socket, driven by python3's smtplib (docmd): the refusals, the session
// limit, the three forms of argument and the channels' ETRN keywords; the
// start as the wake-up decoder reads the datagram, or as the job
// controller peer receives it in queue cache mode 2, and the I line of
// the connection log read by the log line grammar.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "smtp/probe_client.h"
#include "smtp/server_kit.h"
#include "support/jbc_peer.h"
#include "support/log_grammar.h"
#include "support/testkit.h"
#include "support/wake_decoder.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/os/environment.h"
#include "vorl/util/options.h"
#include "vorl/os/tailor.h"
#include "vorl/smtp/context.h"

namespace {

using Lines = std::vector<std::string>;

// VORL_SOURCE_DIR has to be a string literal, since it is joined to the path by literal
// concatenation.
const std::string kGrammar = VORL_SOURCE_DIR "/tests/peers/log_line_grammar.py";

// Plain text search, not a JSON parser: it needs no blank after the colon, takes the first match
// and ends at the next quote, so an escaped quote would cut the value short. "(absent)" keeps a
// missing key apart from an empty value, which some rows expect.
std::string json_text(const std::string &json, const std::string &key) {
    const std::string open = "\"" + key + "\":\"";
    const size_t at = json.find(open);
    if (at == std::string::npos) return "(absent)";
    const size_t from = at + open.size();
    return json.substr(from, json.find('"', from) - from);
}
// The 3 skips the key's two quotes and the colon. A missing key gives -999999, which matches none
// of the values expected here, and a quoted value would read as 0.
long json_number(const std::string &json, const std::string &key) {
    const size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? -999999 : std::atol(json.c_str() + at + key.size() + 3);
}
// For a text of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
// text is erased.
std::string trimmed(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

class ServerEtrn : public vorl::test::SiteASession {
  protected:
    // Connection lines, delivery starts among them, in a log of their own.
    void change_site() override {
        std::string options = vorl::test::read_file(inst_.table() + "/option.dat");
        // The leading newline ties the match to the start of a line, so an option whose name
        // merely ends in LOG_CONNECTION is not hit.
        const size_t at = options.find("\nLOG_CONNECTION=");
        ASSERT_NE(at, std::string::npos);
        // The search for the line's end starts at + 1 because the match itself begins with a
        // newline. That newline is replaced too, so the new text brings its own.
        options.replace(at, options.find('\n', at + 1) - at, "\nLOG_CONNECTION=7\nSEPARATE_CONNECTION_LOG=1");
        inst_.write_table("option.dat", options);
    }
    void SetUp() override {
        SiteASession::SetUp();
        // Room for several ETRNs in one session; with a limit of 1 the second would get the
        // session limit reply instead of its own.
        ctx_->smtp_integer_option_value_table[SMTP_ALLOW_ETRNS_PER_SESSION] = 100;
        relay_ = mm_lookup_channel("tcp_relay");
        local_ = mm_lookup_channel("l");
        ASSERT_NE(relay_, nullptr);
        ASSERT_NE(local_, nullptr);
    }
    // The replies to "ETRN argument" for each argument, in one session.
    Lines etrn(const Lines &arguments, smtp_context **ctx = nullptr, mm_channel *channel = nullptr) {
        // Context and channel fall back separately to the fixture's own, so a caller testing
        // another port has to pass both.
        vorl::test::SmtpTestServer server(ctx != nullptr ? ctx : &ctx_, channel != nullptr ? channel : channel_);
        Lines commands;
        for (const std::string &a : arguments) commands.push_back("docmd:ETRN " + a);
        const Lines lines = vorl::test::run_probe_client(std::to_string(server.port()), commands);
        server.finish();
        Lines replies;
        for (const std::string &l : lines) {
            const size_t arrow = l.find(" -> ");
            // Only lines that echo a docmd and hold an arrow count, and the reply is what follows
            // the first " -> ". A command without such a line leaves the list short, so the
            // comparison in the test fails.
            if (l.rfind("docmd:", 0) == 0 && arrow != std::string::npos) replies.push_back(l.substr(arrow + 4));
        }
        return replies;
    }
    void point_wake_ups_at(const vorl::test::WakeDecoder &decoder) {
        inst_.set_tailor("VORL_JBC_SERVICE", decoder.service());
        // Options already read are dropped here, so that the service name just written is not
        // hidden by an earlier reading.
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
    }
    mm_channel *relay_ = nullptr, *local_ = nullptr;
};

TEST_F(ServerEtrn, RefusalsComeFirst) {
    smtp_context *submit_ctx = nullptr;
    smtpc_init(&submit_ctx, "tcp_submit");
    ASSERT_NE(submit_ctx, nullptr);
    // The same argument starts a delivery in the keyword test, so this refusal comes from the port
    // and not from the name.
    EXPECT_EQ(etrn({"relay.site-a.example"}, &submit_ctx, mm_lookup_channel("tcp_submit")),
              (Lines{"503 5.5.1 ETRN not allowed on submisssion port."}));
    smtpc_end(&submit_ctx);
    EXPECT_EQ(etrn({""}), (Lines{"550 5.5.4 System name parameter is missing."}));
    ctx_->smtp_integer_option_value_table[SMTP_ALLOW_ETRNS_PER_SESSION] = 1;  // the default
    // The first command is refused and still uses up the allowance of 1, so the second gets the
    // limit reply, not another failed lookup.
    EXPECT_EQ(etrn({"#nosuch", "#nosuch"}),
              (Lines{"459 4.5.2 Cannot resolve name to SMTP channel.", "550 5.7.1 ETRN session limit reached."}));
    // This keyword is on the channel the server runs on; the rows of the next test set it on the
    // channel being started.
    channel_->etrn = mm_disable_etrn;
    EXPECT_EQ(etrn({"relay.site-a.example"}), (Lines{"503 5.5.1 ETRN has been disabled."}));
    channel_->etrn = mm_default_etrn;
}

// The channels' keywords decide; each start is one datagram with the
// channel, its priorities and the host filter of the argument's form.
TEST_F(ServerEtrn, KeywordsDecideAndTheWakeUpCarriesTheHostFilter) {
    vorl::test::WakeDecoder decoder;
    VORL_REQUIRE_PEER(decoder.ready(), "the wake-up decoder (/usr/bin/python3)");
    point_wake_ups_at(decoder);
    os_environment.queue_cache_mode = 1;  // site-a's is the job controller's
    const std::string started = "250 2.0.0 Delivery started on channel.";
    const std::string refused = "459 4.5.2 Cannot resolve name to SMTP channel.";
    // Each row sets both channels' keywords, so none inherits a setting from the row before.
    struct Row {
        const char *what;
        int32_t relay_etrn, local_etrn;
        std::string argument, reply, channel, filter;  // channel empty: no datagram
    };
    // The argument's form fixes the filter: "#channel" gives an empty one, "host" gives "@host",
    // and "@domain" gives "@*domain".
    const Row rows[] = {
        {"a channel by name, in capitals", mm_default_etrn, mm_default_etrn, "#TCP_RELAY", started, "tcp_relay", ""},
        {"a host", mm_default_etrn, mm_default_etrn, "relay.site-a.example", started, "tcp_relay",
         "@relay.site-a.example"},
        {"a domain", mm_default_etrn, mm_default_etrn, "@relay.site-a.example", started, "tcp_relay",
         "@*relay.site-a.example"},
        {"a channel that is not SMTP", mm_default_etrn, mm_default_etrn, "#l", refused, "", ""},
        {"silentetrn lets it run", mm_default_etrn, mm_silent_etrn, "#l", started, "l", ""},
        {"blocketrn", mm_block_etrn, mm_default_etrn, "relay.site-a.example", refused, "", ""},
        {"disableetrn on the target", mm_disable_etrn, mm_default_etrn, "#tcp_relay", refused, "", ""},
        {"domainetrn without a host filter", mm_domain_etrn, mm_default_etrn, "#tcp_relay", refused, "", ""},
        {"domainetrn with one", mm_domain_etrn, mm_default_etrn, "@relay.site-a.example", started, "tcp_relay",
         "@*relay.site-a.example"},
        {"allowetrn names the channel", mm_allow_etrn, mm_default_etrn, "#tcp_relay",
         "250 2.0.0 Delivery started on channel tcp_relay.", "tcp_relay", ""},
    };
    size_t seen = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        relay_->etrn = r.relay_etrn;
        local_->etrn = r.local_etrn;
        EXPECT_EQ(etrn({r.argument}), (Lines{r.reply}));
        if (r.channel.empty()) continue;
        // The decoder's list is cumulative. Three rows start before the refused "#l", so the
        // silentetrn row waits for 4 lines and reads index 3; a stray datagram from the refused
        // row would take that place.
        const Lines got = decoder.wait_lines(seen + 1);
        ASSERT_EQ(got.size(), seen + 1);
        const std::string &d = got[seen++];
        SCOPED_TRACE(d);
        const mm_channel *ch = mm_lookup_channel(r.channel.c_str());
        EXPECT_NE(d.find("\"problems\":[]"), std::string::npos);
        EXPECT_EQ(trimmed(json_text(d, "chancode")), r.channel);
        EXPECT_EQ(json_text(d, "name_filter"), r.filter);
        EXPECT_EQ(json_text(d, "start_id"), "");
        EXPECT_EQ(json_text(d, "start_time"), std::string(23, ' '));
        EXPECT_EQ(json_number(d, "dopoll"), 1);
        // Expected numbers come from the channel's own settings. A pendingignore of 3 would give
        // 3001 here, and a queuepriority of 2 would give 2999 as max_prio.
        EXPECT_EQ(json_number(d, "numberofjobs"), ch->pendingignore * 1000 + 1);
        EXPECT_EQ(json_number(d, "min_prio"), ch->immediate + 1);
        EXPECT_EQ(json_number(d, "max_prio"), ch->queuepriority * 1000 + 999);
    }
    relay_->etrn = local_->etrn = mm_default_etrn;
    // The last row is a start, so a datagram from any refused row should be in the list by now and
    // would make it too long.
    EXPECT_EQ(decoder.lines().size(), seen);
}

// In queue cache mode 2 the job controller activates the host filter's
// entries and submits the channel's job; the start is logged as an I
// connection line carrying the argument.
TEST_F(ServerEtrn, TheJobControllerStartsItAndTheConnectionLogSaysSo) {
    vorl::test::JbcPeer peer(inst_, {"l", "tcp_local", "tcp_relay"});
    VORL_REQUIRE_PEER(peer.started(), peer.why());
    os_environment.queue_cache_mode = 2;
    ctx_->smtp_log_connection = 2 | 4;
    EXPECT_EQ(etrn({"@relay.site-a.example", "#tcp_relay"}),
              (Lines{"250 2.0.0 Delivery started on channel.", "250 2.0.0 Delivery started on channel."}));
    // Waits until both jobs have reached the peer, as the replies to the client do not show that.
    // The match is loose; the exact commands and their order are compared below.
    EXPECT_TRUE(peer.wait_for([](const Lines &lines) {
        int jobs = 0;
        for (const std::string &l : lines) jobs += l.find("J:tcp_relay:1") != std::string::npos;
        return jobs == 2;
    })) << ::testing::PrintToString(peer.transcript());
    const Lines received = peer.received();
    Lines commands;
    for (const std::string &l : received)
        if (l.rfind("a:", 0) == 0 || l.rfind("J:", 0) == 0) commands.push_back(l);
    // For each ETRN the activation comes before the job. A start by channel name has no host
    // filter and sends a single blank in its place.
    EXPECT_EQ(commands, (Lines{"a:tcp_relay:@*relay.site-a.example", "J:tcp_relay:1", "a:tcp_relay: ",
                               "J:tcp_relay:1"}));
    // The setting is global, while the peer ends with this test.
    os_environment.queue_cache_mode = 0;

    int status = -1;
    // Error output is joined to the records, so a failed run shows its reason in the assertion's
    // message.
    const std::string out = vorl::test::run_command("/usr/bin/python3 " + kGrammar + " --format 2 --connection " +
                                                        inst_.log() + "/connection.log 2>&1",
                                                    &status);
    ASSERT_EQ(status, 0) << out;
    Lines starts;
    for (const auto &r : vorl::test::grammar_records(out))
        if (r.count("action") && r.at("action") == "I")
            starts.push_back(r.at("channel") + " " + r.at("transport") + " " + r.at("more1"));
    const std::string transport = "TCP|127.0.0.1|";
    ASSERT_EQ(starts.size(), 2u) << out;
    // 10 is the length of "tcp_relay " with its blank, so 24 characters are compared and the port
    // after them, which varies, is left out.
    EXPECT_EQ(starts[0].substr(0, 10 + transport.size()), "tcp_relay " + transport);
    // The log keeps the argument as the client gave it, not the "@*" filter sent to the job
    // controller.
    EXPECT_NE(starts[0].find(" @relay.site-a.example"), std::string::npos) << starts[0];
    EXPECT_NE(starts[1].find(" #tcp_relay"), std::string::npos) << starts[1];
}

}  // namespace
