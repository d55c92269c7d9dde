// server_auth_test.cc - AUTH of the SMTP server on site-a, through
// scripted sessions: its refusals (a channel that only allows SASL
// without a connection among them), and, over a SASL server connection
// that the test hands the session (the framework with a scripted source
// of its own), the reply of every result with its detail made safe,
// "*" cancelling, base64 errors with and without the full stop, "=" as
// an empty initial response, the 334 loop, what a success changes, the
// mechanisms EHLO lists and the hidden lines of the exchange.
#include <gtest/gtest.h>

#include <string.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "smtp/scripted_far_end.h"
#include "smtp/server_kit.h"
#include "smtp/smtp_seams.h"
#include "support/debug_capture.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/enqueue/context.h"
#include "vorl/sasl/saslplug.h"
#include "vorl/util/strings.h"

namespace {

using Replies = std::vector<std::string>;
using vorl::test::Far;
using vorl::test::far_read;
using vorl::test::far_write;
using vorl::test::packets;
using vorl::test::split_replies;

// Given to sasl_server_new as the server's host name, and used again as the name the TLS test
// loads its certificate for.
const std::string kHost = "mx.site-a.example";
const std::string kSaslFailed = "421 4.3.0 SASL initialization failed; server unavailable.";

// ---- a scripted mechanism "SCRIPT" of a source named PASSDB ----

// What each step of the mechanism answers, in turn: its result, server
// data, and a failure text; past the script a step fails with BADPROT.
struct Step {
    // SASL_OK is the one result that goes on to canonicalize the user and fill the properties; any
    // other result is returned as it stands.
    int result;
    // Server data for the client; an empty text is handed over as a null pointer of length 0, so a
    // step cannot script data that is present but empty.
    std::string out;
    // Set as the connection's error text before the step returns; when empty, seterror is not
    // called at all.
    std::string detail;
};
// The script, its position and the record of client data are globals because the plug-in's
// callbacks are plain functions that get no pointer to the fixture. They outlive a test, so SetUp
// clears them.
std::vector<Step> script;
// Index of the next step to play. It moves on across sessions too, so a second exchange needs
// run_script again to start from the first step.
size_t next_step = 0;
// The client data of each step (nullopt: none).
std::vector<std::optional<std::string>> seen;
// The properties a success fills when asked (empty: left without a value).
std::string forced_sender, switch_channel;
// Owns the bytes that script_step's *out points to. They must stay readable after the step
// returns, when its local Step is gone; the next step overwrites them.
std::string last_out;

// Lends the value to the entry without copying, so the global string behind it must not change
// while the exchange may still read it. An empty value leaves the entry untouched, which is how a
// test has a property go without a value.
void fill(sasl_auxprop_t &entry, const std::string &value) {
    if (value.empty()) return;
    entry.data = value.c_str();
    // The length counts the closing NUL: "boss@site-a.example" has 19 characters and gives 20.
    entry.len = static_cast<unsigned>(value.size() + 1);
}

// Keeps no context of its own, since the steps live in the globals; two exchanges running at once
// would therefore share one script.
int script_new(void *, sasl_server_params_t *, const char *, unsigned, void **context) {
    *context = nullptr;
    return SASL_OK;
}

// Plays one step: it records the client's data, takes the next scripted answer, sets the failure
// text and publishes the server data. On SASL_OK it then names the user and fills the properties.
int script_step(void *, sasl_server_params_t *sp, const char *in, unsigned inlen, const char **out,
                unsigned *outlen, sasl_out_params_t *op) {
    // Keeps "no data" apart from "empty data": a null pointer is recorded as nullopt, a non-null
    // pointer with length 0 as "". The rows for a bare AUTH SCRIPT and for AUTH SCRIPT = differ in
    // just this.
    seen.push_back(in != nullptr ? std::optional<std::string>(std::string(in, inlen)) : std::nullopt);
    // A copy, so the step stays valid whatever happens to the vector; running off the end yields a
    // failure with a telling detail instead of reading beyond the script.
    const Step step = next_step < script.size() ? script[next_step++] : Step{SASL_BADPROT, "", "off the script"};
    // The detail goes through "%s", so a percent sign in it is not taken as a format.
    if (!step.detail.empty()) sp->utils->seterror(sp->utils->conn, 0, "%s", step.detail.c_str());
    // Copied before *out is set, because *out must not point into the local step.
    last_out = step.out;
    *out = last_out.empty() ? nullptr : last_out.data();
    *outlen = static_cast<unsigned>(last_out.size());
    if (step.result != SASL_OK) return step.result;
    // User and login name are both alice. The result of this call replaces the scripted SASL_OK,
    // so a user the framework rejects makes the step fail.
    const int r = sp->canon_user(sp->utils->conn, "alice", 0, "alice", 0, 0, op);
    // The list ends at an entry whose id is 0 and may be absent altogether. Only entries already
    // in it are filled; nothing is added for a property that was not asked for.
    for (sasl_auxprop_t *p = sp->proplist; p != nullptr && p->id != 0; ++p) {
        // Property 6 is the forced sender and property 8 the channel to switch to.
        if (p->id == 6) fill(*p, forced_sender);
        if (p->id == 8) fill(*p, switch_channel);
    }
    return r;
}

// Nothing to free: script_new set the context to null and the steps allocate nothing for it.
void script_dispose(void *, const sasl_utils_t *) {}

// It serves the users of any domain, so the realm PORT_ACCESS may name
// does not keep it out.
sasl_server_plug_t script_plug = {
    "SCRIPT", 0, 0, SASL_FEAT_DOMAIN, nullptr, script_new, script_step, script_dispose, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr};

int script_init(const sasl_utils_t *, const char *, int, int *version, const sasl_server_plug_t **list, int *count) {
    *version = 1;
    *list = &script_plug;
    *count = 1;
    return SASL_OK;
}

// ---- the session's connection ----

struct Made {
    // Null arguments are stored as "(none)", so a test can tell a missing argument from an empty
    // one.
    std::string service, realm, ruleset, local, remote;
    unsigned secflags;
    int logtype;
};
// One entry for each connection made, in order. It is cleared in SetUp but not between sessions of
// one test, so its size counts connections over the whole test.
std::vector<Made> made;

// The connection's options: the scripted source enabled, nothing else.
int script_option(void *, const char *, const char *option, const char **result, unsigned *len) {
    // Failing for every other option reports it as not set, which leaves the framework to its own
    // default.
    if (strcmp(option, "ENABLE") != 0) return SASL_FAIL;
    *result = "PASSDB/*";
    if (len != nullptr) *len = 8;
    return SASL_OK;
}
const sasl_callback_t kOptions[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(script_option)), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};

// Needed because building a std::string from a null pointer is undefined.
std::string text_or_none(const char *text) { return text != nullptr ? text : "(none)"; }

// Takes the place of the session's connection maker: it records what the session asked for, then
// makes a real framework connection from the service and realm alone. Ruleset, endpoints, security
// flags and log type are recorded but not passed on, so they have no effect on the exchange.
int test_connection(const char *service, const char *realm, unsigned, const char *ruleset, const char *local,
                    const char *remote, unsigned secflags, int logtype, sasl_conn_t **pconn) {
    made.push_back({text_or_none(service), text_or_none(realm), text_or_none(ruleset), text_or_none(local),
                    text_or_none(remote), secflags, logtype});
    // The framework keeps the realm's pointer: the text stays here.
    static std::string kept;
    // One static text serves all connections, so a new connection changes the realm text of the
    // one before. That holds as long as sessions run one after the other.
    kept = text_or_none(realm);
    // A null realm stays null here; the "(none)" in kept must not reach the framework as if it
    // were a realm's name.
    return sasl_server_new(service, kHost.c_str(), realm != nullptr ? kept.c_str() : nullptr, nullptr, nullptr,
                           kOptions, 0, pconn);
}

class AuthSession : public vorl::test::SiteASession {
  protected:
    void SetUp() override {
        SiteASession::SetUp();
        // Copied before the first change below, because tests alter the shared channel freely
        // (sasl, tls, smtp, msexchange, saslchannel, slave_debug) and TearDown undoes it all by
        // copying this back.
        saved_ = *channel_;
        // SASL is allowed but not required, the starting point for each test; the table of
        // refusals overrides it row by row.
        channel_->sasl = MM_SASL_MAY_SERVER;
        script.clear();
        seen.clear();
        made.clear();
        next_step = 0;
        forced_sender.clear();
        switch_channel.clear();
    }
    void TearDown() override {
        // The seam goes back first, so that no session can ask for a connection once the framework
        // is shut down.
        vorl::smtp::sasl_server_new_d = stand_in_;
        // Runs only if sasl_server_init succeeded, which framework_ remembers.
        if (framework_) sasl_done();
        *channel_ = saved_;
        SiteASession::TearDown();
    }

    // The framework with the scripted source, and the seam that hands
    // each session a connection of it.
    bool use_framework() {
        // False means the framework is not usable and the test should skip. The seam is changed
        // only as the last step, so after a failure the connection maker found at the start is
        // still in place.
        if (sasl_server_init(nullptr, "smtp") != SASL_OK) return false;
        // Set before the plug-in is added: if adding it fails, the framework is initialized all
        // the same and TearDown has to call sasl_done.
        framework_ = true;
        if (sasl_server_add_plugin("PASSDB", script_init) != SASL_OK) return false;
        vorl::smtp::sasl_server_new_d = test_connection;
        return true;
    }

    // Runs one whole session from its scripted input to its end and returns the server's replies,
    // the greeting banner included. Each call is a new session, so nothing of an earlier login
    // carries over except what sits in the channel or the globals.
    Replies replies(const std::vector<std::string> &lines) {
        Far far;
        far.input = packets(lines);
        vstring info = vorl::test::vs("TCP|127.0.0.1|25|127.0.0.1|4711");
        EXPECT_EQ(smtpc_enqueue(&ctx_, &far, channel_, FALSE, FALSE, TRUE, nullptr, nullptr, far_read, far_write,
                                nullptr, &info, nullptr, "127.0.0.1:25", "127.0.0.1:4711"),
                  RP_OK);
        return split_replies(far.output);
    }
    // The replies after EHLO's list.
    Replies after_ehlo(std::vector<std::string> lines) {
        // EHLO is put in front here, so callers pass only the lines that follow it.
        lines.insert(lines.begin(), "EHLO client.example");
        Replies got = replies(lines);
        // "250 SIZE" with a blank, not a hyphen, marks the last line of the multi-line EHLO reply.
        // Everything up to and including it is dropped, the banner and the mechanism list too.
        const auto size = std::find_if(got.begin(), got.end(), [](const std::string &r) { return r.rfind("250 SIZE", 0) == 0; });
        EXPECT_NE(size, got.end());
        // Without the marker all replies come back, so the caller's comparison fails with the full
        // output on show.
        return size == got.end() ? got : Replies(size + 1, got.end());
    }
    // Resets script, position and record together; a session run without this would continue where
    // the last one stopped and add to its record.
    void run_script(std::vector<Step> steps) {
        script = std::move(steps);
        next_step = 0;
        seen.clear();
    }

    // Read when the fixture is constructed, before a test can replace the seam.
    decltype(vorl::smtp::sasl_server_new_d) stand_in_ = vorl::smtp::sasl_server_new_d;
    mm_channel saved_;
    bool framework_ = false;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and the test would run on.
#define REQUIRE_FRAMEWORK()                                                                        \
    if (!use_framework()) GTEST_SKIP() << "the SASL server framework (sasl_server_init, sasl_server_add_plugin) " \
                                          "does not make server connections yet"

// A connection that cannot be made.
int no_connection(const char *, const char *, unsigned, const char *, const char *, const char *, unsigned, int,
                  sasl_conn_t **pconn) {
    *pconn = nullptr;
    // The failure comes with a null connection, so a session that ignored the result would have
    // nothing to run an exchange on.
    return SASL_UNAVAIL;
}

// Needs no framework, as each case is settled before a mechanism could run.
TEST_F(AuthSession, IsRefusedWhereItCannotRun) {
    vorl::smtp::sasl_server_new_d = no_connection;
    const struct {
        const char *name;
        uint8_t sasl, tls;
        std::vector<std::string> lines;
        std::string reply;
    } rows[] = {
        {"no SASL server", 0, 0, {"AUTH PLAIN"}, "533 5.7.1 AUTH command is not enabled."},
        {"TLS required", MM_SASL_MAY_SERVER, MM_TLS_MAY_SERVER | MM_TLS_MUST_SERVER, {"AUTH PLAIN"},
         "530 5.7.0 No STARTTLS command has been given."},
        {"inside a transaction", MM_SASL_MAY_SERVER, 0, {"HELO a", "MAIL FROM:<sender@site-a.example>", "AUTH PLAIN"},
         "503 5.7.1 Mail transaction already in progress."},
        // The channel only allows SASL: the greeting went on without a
        // connection, and AUTH must not run an exchange on none.
        {"no connection", MM_SASL_MAY_SERVER, 0, {"EHLO a", "AUTH PLAIN AGFsaWNlAHNlY3JldA=="}, kSaslFailed},
        {"no connection, no greeting", MM_SASL_MAY_SERVER, 0, {"AUTH PLAIN"}, kSaslFailed},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        channel_->sasl = row.sasl;
        channel_->tls = row.tls;
        // Only the last reply counts; the lines before AUTH just bring the session into the state
        // under test.
        EXPECT_EQ(replies(row.lines).back(), row.reply);
    }
}

TEST_F(AuthSession, TheConnectionIsMadeForTheServiceWithTheSessionsEndpoints) {
    REQUIRE_FRAMEWORK();
    // The second EHLO must not make a second connection. No script is set, so the AUTH fails with
    // SASL_BADPROT; its reply does not matter here, and neither do the others.
    replies({"EHLO a", "EHLO b", "AUTH SCRIPT"});
    ASSERT_EQ(made.size(), 1u);  // once per session
    EXPECT_EQ(made[0].service, "smtp");
    EXPECT_EQ(made[0].local, "127.0.0.1:25");
    EXPECT_EQ(made[0].remote, "127.0.0.1:4711");
    EXPECT_EQ(made[0].secflags, 4u);
    EXPECT_EQ(made[0].logtype, 2);
    // With this value the session takes LHLO and asks for the service lmtp. The new session adds
    // the second entry to made.
    channel_->smtp = 8;
    replies({"LHLO a"});
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1].service, "lmtp");
}

TEST_F(AuthSession, EhloListsTheMechanisms) {
    REQUIRE_FRAMEWORK();
    Replies got = replies({"EHLO a"});
    EXPECT_NE(std::find(got.begin(), got.end(), "250-AUTH SCRIPT"), got.end()) << ::testing::PrintToString(got);
    // Adds the "AUTH=" spelling of the same list, expected directly after the regular line.
    channel_->msexchange = TRUE;
    got = replies({"EHLO a"});
    const auto at = std::find(got.begin(), got.end(), "250-AUTH SCRIPT");
    ASSERT_NE(at, got.end());
    EXPECT_EQ(*(at + 1), "250-AUTH=SCRIPT");
}

// Each row is a session of its own. In "two challenges" the server data chal1 leaves as 334
// Y2hhbDE=, the client's b25l reaches the mechanism as "one", and the third step's SASL_OK ends
// the loop with 235.
TEST_F(AuthSession, TheExchangeRunsThroughThe334Loop) {
    REQUIRE_FRAMEWORK();
    const std::string ok = "235 2.7.0 SCRIPT authentication successful.";
    const std::string cancelled = "501 5.7.0 AUTH operation aborted by client.";
    const struct {
        const char *name;
        std::vector<Step> steps;
        std::vector<std::string> lines;
        Replies replies;
        // What the mechanism got, which shows how far the exchange came: an undecodable initial
        // response leaves it empty, while a cancelled challenge leaves only the nullopt of the
        // first step.
        std::vector<std::optional<std::string>> seen;
    } rows[] = {
        {"an initial response", {{SASL_OK, "", ""}}, {"AUTH SCRIPT dGVzdA=="}, {ok}, {"test"}},
        // Everything after the mechanism's blanks is the response.
        {"a blank inside the response", {{SASL_OK, "", ""}}, {"AUTH  SCRIPT   dGVz dA=="},
         {"501 5.7.0 Cannot decode BASE64."}, {}},
        {"\"=\" is an empty response", {{SASL_OK, "", ""}}, {"AUTH SCRIPT ="}, {ok}, {""}},
        {"no initial response", {{SASL_OK, "", ""}}, {"AUTH SCRIPT"}, {ok}, {std::nullopt}},
        {"a response that is not base64", {{SASL_OK, "", ""}}, {"AUTH SCRIPT !!!!", "NOOP"},
         {"501 5.7.0 Cannot decode BASE64.", "250 2.0.0 OK."}, {}},
        {"two challenges",
         {{SASL_CONTINUE, "chal1", ""}, {SASL_CONTINUE, "chal2", ""}, {SASL_OK, "", ""}},
         {"AUTH SCRIPT", "b25l", "dHdv"}, {"334 Y2hhbDE=", "334 Y2hhbDI=", ok}, {std::nullopt, "one", "two"}},
        {"an empty answer", {{SASL_CONTINUE, "c", ""}, {SASL_OK, "", ""}}, {"AUTH SCRIPT", ""}, {"334 Yw==", ok},
         {std::nullopt, ""}},
        {"cancelled", {{SASL_CONTINUE, "c", "never shown"}}, {"AUTH SCRIPT", "*", "NOOP"},
         {"334 Yw==", cancelled, "250 2.0.0 OK."}, {std::nullopt}},
        {"an answer that is not base64", {{SASL_CONTINUE, "c", ""}}, {"AUTH SCRIPT", "!!!!", "NOOP"},
         {"334 Yw==", "501 5.7.0 Cannot decode BASE64", "250 2.0.0 OK."}, {std::nullopt}},
        {"data with the success, answered empty", {{SASL_OK, "last", ""}}, {"AUTH SCRIPT", ""}, {"334 bGFzdA==", ok},
         {std::nullopt}},
        {"authenticated already", {{SASL_OK, "", ""}}, {"AUTH SCRIPT", "AUTH SCRIPT"},
         {ok, "503 5.7.0 AUTH command already issued."}, {std::nullopt}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        run_script(row.steps);
        EXPECT_EQ(after_ehlo(row.lines), row.replies);
        EXPECT_EQ(seen, row.seen);
    }
    // Data with a success answered with more data: the client broke the
    // protocol.
    run_script({{SASL_OK, "last", ""}});
    // The data "last" goes out as a 334 even though the mechanism is done, and only an empty
    // answer may follow. This one carries data, so the success is withdrawn.
    const Replies got = after_ehlo({"AUTH SCRIPT", "eA=="});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].rfind("501 5.5.0 Invalid input", 0), 0u) << got[1];
}

// The detail stands in parentheses between the reply's text and its full stop. SASL_NOUSER,
// SASL_TOOWEAK and SASL_BADAUTH share one text, and a result without a text of its own shows its
// number, as -23 for SASL_BADVERS.
TEST_F(AuthSession, EachResultHasItsReplyAndItsDetailMadeSafe) {
    REQUIRE_FRAMEWORK();
    const struct {
        int result;
        std::string reply;
    } rows[] = {
        {SASL_UNAVAIL, "454 4.7.0 Authentication server unavailable"},
        {SASL_NOUSER, "535 5.7.8 Bad username or password"},
        {SASL_TOOWEAK, "535 5.7.8 Bad username or password"},
        {SASL_BADAUTH, "535 5.7.8 Bad username or password"},
        {SASL_DISABLED, "525 5.7.13 Account disabled"},
        {SASL_EXPIRED, "524 5.7.11 Password expired, has to be reset"},
        {SASL_TRANS, "422 4.7.12 Try changing your password"},
        {SASL_ENCRYPT, "523 5.7.10 Encryption needed to use mechanism"},
        {SASL_NOAUTHZ, "535 5.7.8 Authorization failure"},
        {SASL_TRYAGAIN, "454 4.7.0 Try again later"},
        {SASL_BADPROT, "501 5.5.0 Invalid input"},
        {SASL_NOMECH, "504 5.5.4 Unrecognized authentication type"},
        {SASL_BADVERS, "500 5.7.0 Unknown AUTH error -23"},
        {SASL_FAIL, "500 5.7.0 Unknown AUTH error -1"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.result);
        run_script({{row.result, "", "the detail"}});
        EXPECT_EQ(after_ehlo({"AUTH SCRIPT"}), Replies{row.reply + " (the detail)."});
    }
    // A detail may quote a peer: its control characters become blanks,
    // so it adds no reply line of its own.
    run_script({{SASL_BADAUTH, "", "-ERR no\tsuch\x01user\r\n250 2.7.0 accepted\nmore"}});
    // Each control character becomes one blank, so the CR LF pair leaves two before 250 while the
    // tab, the \x01 and the lone LF leave one each. The NOOP reply coming second proves that no
    // extra reply line slipped in.
    EXPECT_EQ(after_ehlo({"AUTH SCRIPT", "NOOP"}),
              (Replies{"535 5.7.8 Bad username or password (-ERR no such user  250 2.7.0 accepted more).",
                       "250 2.0.0 OK."}));
    // A mechanism nobody offers.
    const Replies none = after_ehlo({"AUTH NOSUCH"});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].rfind("504 5.5.4 Unrecognized authentication type", 0), 0u) << none[0];
}

// A forced sender longer than the 252 characters kept is not cut into
// another address: the session forces none.
TEST_F(AuthSession, AForcedSenderTooLongToKeepIsNotForced) {
    REQUIRE_FRAMEWORK();
    forced_sender = std::string(238, 'a') + "@site-a.example";
    // 238 letters and the 15 characters of "@site-a.example" make 253, one more than fits; the
    // check keeps the case on that boundary.
    ASSERT_EQ(forced_sender.size(), 253u);
    run_script({{SASL_OK, "", ""}});
    EXPECT_EQ(after_ehlo({"AUTH SCRIPT"}), Replies{"235 2.7.0 SCRIPT authentication successful."});
    // The login itself still succeeds; only the sender is dropped, which length 0 shows.
    EXPECT_EQ(ctx_->smtp_mmc_context->mm_forced_sender.length, 0);
}

TEST_F(AuthSession, ASuccessAuthenticatesTheSessionAndMaySwitchItsChannel) {
    REQUIRE_FRAMEWORK();
    forced_sender = "boss@site-a.example";
    run_script({{SASL_OK, "", ""}});
    EXPECT_EQ(after_ehlo({"AUTH SCRIPT"}), Replies{"235 2.7.0 SCRIPT authentication successful."});
    const mm_context *mm = ctx_->smtp_mmc_context;
    // These strings carry a length, so they are read by it and not up to a NUL.
    EXPECT_EQ(std::string(mm->mm_source_protocol.body, mm->mm_source_protocol.length), "ESMTPA");
    EXPECT_EQ(std::string(mm->mm_forced_sender.body, mm->mm_forced_sender.length), forced_sender);
    EXPECT_TRUE(mm->mm_log_misc.sasl_used);

    // saslswitchchannel: the channel property 8 names, else the keyword's
    // own; tcp_intranet requires TLS, which MAIL then shows.
    memset(channel_->saslchannel, ' ', sizeof channel_->saslchannel);
    // The 9 characters of the name go in without a NUL, over a field just filled with blanks.
    memcpy(channel_->saslchannel, "tcp_relay", 9);
    // Turns on the session's debug output, which the rows below search for the switch.
    channel_->slave_debug = 1;
    const struct {
        const char *property;
        const char *debug;
        const char *mail;
    } rows[] = {
        {"tcp_intranet", "Attempting channel switch to: tcp_intranet", "530 5.7.0 No STARTTLS command has been given."},
        {"", "Attempting channel switch to: tcp_relay", "250 2.5.0 Address Ok."},
        {"nosuchchannel", "Attempting channel switch to: nosuchchannel", "250 2.5.0 Address Ok."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.property);
        // The property wins over saslchannel; the empty one in the second row leaves tcp_relay to
        // apply. All three rows expect the switch to be reported as successful, and only
        // tcp_intranet makes MAIL ask for TLS.
        switch_channel = row.property;
        run_script({{SASL_OK, "", ""}});
        vorl::test::debug_capture debug;
        const Replies got = after_ehlo({"AUTH SCRIPT", "MAIL FROM:<sender@site-a.example>"});
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], row.mail);
        EXPECT_NE(debug.text().find(row.debug), std::string::npos) << debug.text();
        EXPECT_NE(debug.text().find("Channel switch successful"), std::string::npos) << debug.text();
    }
}

TEST_F(AuthSession, TheLinesOfTheExchangeAreHiddenFromTheDebugOutput) {
    REQUIRE_FRAMEWORK();
    channel_->slave_debug = 1;
    // Two steps, so that one response travels on the AUTH line and the other on a line of its own;
    // the two are hidden in different ways.
    run_script({{SASL_CONTINUE, "chal", ""}, {SASL_OK, "", ""}});
    vorl::test::debug_capture debug;
    after_ehlo({"AUTH SCRIPT c2VjcmV0MQ==", "c2VjcmV0Mg==", "NOOP"});
    const std::string text = debug.text();
    // Both responses begin with c2VjcmV0, so one search covers them.
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
    // The command and the mechanism stay readable; only the response is masked.
    EXPECT_NE(text.find("Received   : \"AUTH SCRIPT ********\""), std::string::npos) << text;
    EXPECT_NE(text.find("Received   : \"********\""), std::string::npos) << text;
    // Hiding ends with the exchange: the next command appears in full.
    EXPECT_NE(text.find("Received   : \"NOOP\""), std::string::npos) << text;
}

TEST_F(AuthSession, AfterTlsAndAuthTheReceivedLineSaysEsmtpsa) {
    REQUIRE_FRAMEWORK();
    const std::string python = "/usr/bin/python3";
    VORL_REQUIRE_PEER(access(python.c_str(), X_OK) == 0, "python3");
    vorl::test::TempDir dir;
    ASSERT_TRUE(vorl::test::load_tls_certificate(dir, kHost));
    ctx_->smtp_tls_context = 0;
    // One step only: a second run of the mechanism would get SASL_BADPROT, and seen would have
    // more than the single "test" checked below.
    run_script({{SASL_OK, "", ""}});
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    int status = -1;
    const std::string out = vorl::test::run_command(python + " " VORL_SOURCE_DIR
                                                    "/tests/smtp/server_starttls_client.py " +
                                                        std::to_string(server.port()) + " auth 2>&1",
                                                    &status);
    // The server is finished before its record and the queue are examined.
    server.finish();
    EXPECT_EQ(status, 0) << out;
    // Compared as a whole, with the client's error output mixed in by 2>&1, so a stray warning
    // fails the test as well.
    EXPECT_EQ(out,
              "auth in clear True\n"
              "auth under tls SCRIPT\n"
              "auth 235 2.7.0 SCRIPT authentication successful.\n"
              "quit 221 2.3.0 Bye received. Goodbye.\n");
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"test"}));
    std::string queued;
    // All queued files are joined, so the checks depend on neither a file's name nor the number of
    // files.
    for (const std::string &name : vorl::test::msgfile_names(inst_.queue())) queued += vorl::test::read_file(name);
    EXPECT_NE(queued.find("Subject: under tls and auth"), std::string::npos) << queued;
    EXPECT_NE(queued.find(" with ESMTPSA"), std::string::npos) << queued;
}

}  // namespace
