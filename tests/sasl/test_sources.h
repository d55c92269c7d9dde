// test_sources.h - scripted password sources and an option set for the
// SASL cases.
//
// A TestSource is a password source registered under any name with a
// chosen set of mechanisms over a map of users.  It meets the source
// contract of saslplug.h:
//   PLAIN      client data "authzid NUL user NUL password" (an empty first
//              message is answered with empty server data); success hands
//              the password to transition.
//   CRAM-MD5   without client data sends a challenge made with
//              utils->mkchal (unless mech_new was handed the kept one); the
//              response "user hexdigest" is checked with HMAC-MD5 keyed by
//              the password over that challenge.
//   APOP       response "user hexdigest", MD5 of the challenge given to
//              mech_new followed by the password (no challenge: BADPROT).
//   ANONYMOUS  the client data is the trace text (kept in last_trace); the
//              login name is "anonymous".
//   any other  name: only scripted answers, else SASL_BADPROT.
// Like a real source, every mechanism but ANONYMOUS canonicalises the names
// through the parameters' canon_user before it looks the user up (login
// name: the PLAIN authzid, else the user; authentication identity: the
// user), so the results name the user whatever the answer; ANONYMOUS names
// "anonymous" on success.  A user absent from the map gives SASL_NOUSER,
// one without a password SASL_NOVERIFY, a wrong response SASL_BADAUTH
// (each with a seterror text).
// force() scripts the answer of a step for a user and mechanism (user "*"
// for anyone); a forced 0 accepts without checking the secret.
//
// Register with add(); the source must outlive every connection that may
// still hold one of its mechanism states, and sasl_done (which reads its
// table).  Each ctest case runs in its
// own process, so sources and counters start fresh per case.
#ifndef VORL_TESTS_SASL_TEST_SOURCES_H
#define VORL_TESTS_SASL_TEST_SOURCES_H

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorl/sasl/saslplug.h"

namespace sasl_test {

// One recorded call of a source's setpass.
struct SetpassCall {
    std::string user;
    std::optional<std::string> pass; // nullopt: no password given
    unsigned flags;
};

struct TestSource;

// One mechanism of a source: the glob_context of its table entry.
struct MechEntry {
    TestSource *src;
    std::string mech;
};

struct TestSource {
    explicit TestSource(std::string name, std::vector<std::string> mechs = {"PLAIN"});
    TestSource(const TestSource &) = delete;
    TestSource &operator=(const TestSource &) = delete;

    // ---- Set before add() ----
    std::string name;
    std::vector<std::string> mechs;
    unsigned features = 0;                          // e.g. SASL_FEAT_DOMAIN
    std::map<std::string, unsigned> security_flags; // by mechanism; unset: 1 for CRAM-MD5,
                                                    // DIGEST-MD5 and APOP, else 0
    bool has_setpass = false;
    bool has_user_query = true;
    int init_result = 0;  // returned by the init routine when not 0
    int init_version = 1; // handed out by the init routine

    // ---- May change at any time ----
    int mech_new_result = 0; // a failure makes mech_new refuse
    int setpass_result = 0;  // a failure is setpass's answer (still recorded)
    std::map<std::string, std::optional<std::string>> users; // nullopt: no password
    std::map<std::pair<std::string, std::string>, int> forced;

    void add_user(const std::string &user, const std::string &pass) { users[user] = pass; }
    void add_user_nopass(const std::string &user) { users[user] = std::nullopt; }
    void force(const std::string &user, const std::string &mech, int result) { forced[{user, mech}] = result; }

    // Registers the source under its name; the result of sasl_server_add_plugin.
    int add();

    // ---- Observations ----
    int mech_new_calls = 0;
    int mech_dispose_calls = 0;
    int step_calls = 0;
    std::vector<std::optional<std::string>> challenges_given; // per mech_new; nullopt: none
    std::vector<std::string> challenges_sent;                 // CRAM-MD5 challenges made here
    std::vector<std::string> step_users;                      // user named by each deciding step
    std::string last_trace;                                   // ANONYMOUS trace text
    int transition_result = -1000;                            // transition's answer, last PLAIN success
    std::vector<SetpassCall> setpass_calls;
    std::vector<std::string> queried; // users asked by user_query

    // The mechanism table handed to the framework (built by add()).
    std::vector<MechEntry> entries;
    std::vector<sasl_server_plug_t> table;
};

// Mechanism states of all test sources created and not yet disposed.
int live_states();

// What a client sends.
std::string plain_message(const std::string &authzid, const std::string &user, const std::string &pass);
std::string cram_response(const std::string &user, const std::string &pass, const std::string &challenge);
std::string apop_response(const std::string &user, const std::string &pass, const std::string &challenge);

// Options through a SASL_CB_GETOPT callback (looked up by option name
// whatever the plug-in name) and log lines through SASL_CB_LOG.  With
// proxy set, SASL_CB_PROXY_POLICY is offered too and answers proxy_result,
// recording each request as "authid@arealm>user@urealm".
struct Options {
    std::map<std::string, std::string> values;
    // Every answer of the option getter, in one buffer as the security
    // option file's getter keeps it: a value is good until the next call.
    char answer[4096] = {};
    std::vector<std::pair<int, std::string>> log; // (level, message)
    bool proxy = false;
    int proxy_result = 0;
    std::vector<std::string> proxy_asked;

    // The callback list (valid while this object lives).
    const sasl_callback_t *callbacks();
    // True when some log line contains text.
    bool logged(const std::string &text) const;

  private:
    sasl_callback_t list_[4]{};
};

} // namespace sasl_test

#endif
