// transition_test.cc - password changes and the password transition from
// old sources to new ones.
#include <utility>

#include "sasl/checks_fixture.h"

using namespace sasl_test;

namespace {

// Runs password changes and logins against two test sources and checks which of them were told to
// store, remove or disable a password. PASSDB offers PLAIN and CRAM-MD5, SYSTEM only PLAIN.
// Options go into opts.values before open(), and tests that vary them dispose of the old
// connection first. Recorded calls read user:password:flags, with "-" for no password, so
// "bob:pw:1" stores with the create flag and "bob:-:0" removes. The sources outlive a connection,
// so their records are reset between cases.
class SaslTransition : public CheckConn {
protected:
    void SetUp() override {
        passdb = &source("PASSDB", {"PLAIN", "CRAM-MD5"});
        system = &source("SYSTEM", {"PLAIN"});
        // PASSDB stands first here as in the registration above, and the sweep cases count on it
        // being asked before SYSTEM.
        opts.values["ENABLE"] = "PASSDB/*,SYSTEM/*";
    }
    TestSource *passdb = nullptr;
    TestSource *system = nullptr;
};

// ---- Changing passwords ------------------------------------------------------------

TEST_F(SaslTransition, SetpassSweeps) {
    // Leaves PASSDB a single enabled mechanism, so a repeated call in an expected list comes from
    // a second sweep.
    opts.values["ENABLE"] = "PASSDB/PLAIN,SYSTEM/PLAIN";
    struct Case {
        const char *what;
        const char *at_passdb;  // "": unknown there; "-": known without a password
        const char *at_system;
        const char *pass;
        unsigned flags;
        int passdb_answer;  // 0: the source's own answer
        int want;
        const char *want_passdb;
        const char *want_system;
    };
    // For an unknown user with flags 1, the first sweep calls both sources with 0, finds nobody,
    // and the second repeats with 1. A known user is served in the first sweep, so flag 1 never
    // reaches the sources, even for an entry without a password. In the last case the first sweep
    // goes on past PASSDB's no change to SYSTEM, while the second ends at PASSDB.
    const Case cases[] = {
        {"unknown user, flags 0", "", "", "new", 0, 0, SASL_NOUSER, "", ""},
        {"unknown user, flags 1: second sweep creates", "", "", "new", 1, 0, SASL_OK, "bob:new:0 bob:new:1",
         "bob:new:0 bob:new:1"},
        {"known user", "", "old", "new", 0, 0, SASL_OK, "bob:new:0", "bob:new:0"},
        {"known without password, flags 0", "", "-", "new", 0, 0, SASL_NOVERIFY, "", ""},
        {"known without password, flags 1", "", "-", "new", 1, 0, SASL_OK, "bob:new:0", "bob:new:0"},
        {"no password: entries made where missing", "", "old", nullptr, 0, 0, SASL_OK, "bob:-:1", "bob:-:1"},
        // Without a new password a no change does not end the sweep: a
        // removal must reach every source.
        {"no password, nothing missing: every source asked", "old", "old", nullptr, 0, 0, SASL_NOCHANGE,
         "bob:-:1", "bob:-:1"},
        {"unknown user without a password", "", "", nullptr, 1, 0, SASL_NOCHANGE, "", ""},
        {"an error ends the sweep", "", "old", "new", 0, SASL_FAIL, SASL_FAIL, "bob:new:0", ""},
        {"no change in both sweeps", "old", "", "new", 1, SASL_NOCHANGE, SASL_NOCHANGE, "bob:new:0 bob:new:1",
         "bob:new:0"},
    };
    open();
    for (const Case &c : cases) {
        // The pairs hold copies of the pointers, so the changes land on the fixture's own sources.
        for (auto [src, at] : {std::pair{passdb, c.at_passdb}, std::pair{system, c.at_system}}) {
            src->users.clear();
            src->setpass_calls.clear();
            src->setpass_result = SASL_OK;
            // The dash has to be tested first, or it would be stored as bob's password.
            if (std::string(at) == "-")
                src->add_user_nopass("bob");
            else if (*at)
                src->add_user("bob", at);
        }
        // Must follow the loop, which has just set both sources back to SASL_OK, the value that
        // lets a source answer for itself.
        passdb->setpass_result = c.passdb_answer;
        // One connection serves all the cases, so each call has to leave its own result in lasterr
        // and not an earlier one.
        EXPECT_EQ(sasl_setpass(conn, "bob", c.pass, 0, nullptr, 0, c.flags), c.want) << c.what;
        EXPECT_EQ(conn->lasterr, c.want) << c.what;
        EXPECT_EQ(calls(*passdb), c.want_passdb) << c.what;
        EXPECT_EQ(calls(*system), c.want_system) << c.what;
        // The source whose error ended the sweep is the one named on the connection.
        if (c.want == SASL_FAIL) {
            EXPECT_EQ(asource(), "PASSDB") << c.what;
        }
    }
}

TEST_F(SaslTransition, SetpassForAUserOfADomainAsksDomainSourcesOnly) {
    // The feature flag marks this source as one that handles domains; PASSDB and SYSTEM are
    // registered without it.
    TestSource &store = source("DROVENEX", {"PLAIN"}, SASL_FEAT_DOMAIN);
    opts.values["ENABLE"] = "PASSDB/*,SYSTEM/*,DROVENEX/*";
    store.add_user("bob", "old");
    // The same name and password at SYSTEM make the test sharp: a lookup that dropped the domain
    // would find bob here too.
    system->add_user("bob", "old");
    open();
    EXPECT_EQ(sasl_setpass(conn, "bob@example.org", "new", 0, "old", 0, 0), SASL_OK);
    // Stronger than an empty call list: SYSTEM was not even asked whether it knows the user.
    EXPECT_TRUE(system->queried.empty());
    EXPECT_EQ(calls(*system), "");
    // The source gets the bare name, with the domain split off at the @.
    EXPECT_EQ(calls(store), "bob:new:0");
    EXPECT_EQ(conn->sparams.user_realm, nullptr);  // the call's realm is not kept
}

// ---- Transition --------------------------------------------------------------------

TEST_F(SaslTransition, PlainModeAddsThenRemovesUnlessRetained) {
    struct Case {
        const char *del;
        const char *disable;
        const char *retain;  // null: no option
        const char *want_system;
    };
    // Removal needs the retain option: without it SYSTEM is left alone although the delete list
    // names it. Names in the list are compared whole and without regard to case, so "BOB" keeps
    // bob while "bobby,bo" does not. With both lists given, disabling takes the place of removal
    // and the source sees flag 2 with the password.
    const Case cases[] = {
        {"SYSTEM/*", nullptr, nullptr, ""},
        {"SYSTEM/*", nullptr, "alice, carol", "bob:-:0"},
        {"SYSTEM/*", nullptr, "alice,  BOB", ""},
        {"SYSTEM/*", nullptr, "bobby,bo", "bob:-:0"},
        {nullptr, "SYSTEM/*", "alice", "bob:pw:2"},
        {"SYSTEM/*", "SYSTEM/*", "alice", "bob:pw:2"},
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.del ? c.del : "-") + " " + (c.disable ? c.disable : "-") + " " +
                                 (c.retain ? c.retain : "(none)");
        // Assigning the whole map drops the optional settings of the previous case.
        opts.values = {{"ENABLE", "PASSDB/*,SYSTEM/*"}, {"TRANSITION_CRITERIA", "plain"},
                       {"TRANSITION_ADD", "PASSDB/PLAIN"}};
        if (c.del) opts.values["TRANSITION_DELETE"] = c.del;
        if (c.disable) opts.values["TRANSITION_DISABLE"] = c.disable;
        if (c.retain) opts.values["TRANSITION_RETAIN_USERS"] = c.retain;
        // bob must be unknown at PASSDB, or the login could succeed there and SYSTEM would have
        // nothing to hand over.
        passdb->users.clear();
        passdb->setpass_calls.clear();
        system->setpass_calls.clear();
        // A value no test expects, so it shows if the source was never told the outcome.
        system->transition_result = -1000;
        system->add_user("bob", "pw");
        sasl_dispose(&conn);
        open();
        EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "pw", 0), SASL_OK) << what;
        // The login is credited to the source that verified the password, not to the one that just
        // received it.
        EXPECT_EQ(asource(), "SYSTEM") << what;
        EXPECT_EQ(system->transition_result, 1) << what;
        EXPECT_EQ(calls(*passdb), "bob:pw:1") << what;
        EXPECT_EQ(calls(*system), c.want_system) << what;
    }
}

TEST_F(SaslTransition, PlainExchangeMovesThePasswordToo) {
    opts.values = {{"ENABLE", "PASSDB/*,SYSTEM/*"}, {"TRANSITION_CRITERIA", "PLAIN"},
                   {"TRANSITION_ADD", "PASSDB/PLAIN"}, {"TRANSITION_DELETE", "SYSTEM/*"},
                   {"TRANSITION_RETAIN_USERS", "alice"}};
    system->add_user("bob", "pw");
    open();
    // The PLAIN message separates its parts with NUL bytes, so its length must travel with it;
    // strlen would stop too early.
    const std::string msg = plain_message("", "bob", "pw");
    const char *out = nullptr;
    unsigned outlen = 0;
    // The first message already carries name and password, so the exchange completes in this one
    // call.
    EXPECT_EQ(sasl_server_start(conn, "PLAIN", msg.data(), msg.size(), &out, &outlen), SASL_OK);
    EXPECT_EQ(asource(), "SYSTEM");
    EXPECT_EQ(system->transition_result, 1);
    EXPECT_EQ(calls(*passdb), "bob:pw:1");
    EXPECT_EQ(calls(*system), "bob:-:0");
}

TEST_F(SaslTransition, FailedAdditionIsLoggedAndTheLoginStands) {
    for (const char *level : {"0", "1"}) {
        opts.values = {{"ENABLE", "PASSDB/*,SYSTEM/*"}, {"TRANSITION_CRITERIA", "PLAIN"},
                       {"TRANSITION_ADD", "PASSDB/PLAIN"}, {"TRANSITION_DELETE", "SYSTEM/*"},
                       {"TRANSITION_RETAIN_USERS", "alice"}, {"LOG_LEVEL", level}};
        opts.log.clear();
        system->add_user("bob", "pw");
        system->setpass_calls.clear();
        system->transition_result = -1000;
        passdb->setpass_result = SASL_FAIL;
        sasl_dispose(&conn);
        open();
        // The password was verified before the move was tried, so a failed move cannot turn the
        // login down.
        EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "pw", 0), SASL_OK);
        EXPECT_EQ(system->transition_result, 0);
        // Removal depends on a successful addition; otherwise bob would be left without a password
        // anywhere.
        EXPECT_EQ(calls(*system), "") << "nothing placed, nothing removed";
        const std::string line = "PASSWORD TRANSITION FAILED: user `bob' user-domain `' plug-in name `PASSDB' "
                                 "result `Internal authentication error' (-1)";
        bool at_level_1 = false;
        // Both the text and its level must match on one entry; other lines may be in the log as
        // well.
        for (const auto &l : opts.log) at_level_1 |= l.second == line && l.first == 1;
        EXPECT_EQ(at_level_1, std::string(level) == "1") << "LOG_LEVEL " << level;
    }
    // A source that does not know the user is no failure worth logging.
    opts.log.clear();
    // Still on the connection from the last round, with LOG_LEVEL 1, so a missing line is due to
    // this result and not to the level.
    passdb->setpass_result = SASL_NOUSER;
    EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "pw", 0), SASL_OK);
    EXPECT_FALSE(opts.logged("PASSWORD TRANSITION FAILED"));
}

TEST_F(SaslTransition, NothingMovesWithoutAMode) {
    // An absent option and an unknown word both mean no mode. CLIENT is a real mode, but no
    // exchange has left a target on this connection.
    for (const char *criteria : {"", "CLIENT", "SOMETIMES"}) {
        opts.values = {{"ENABLE", "PASSDB/*,SYSTEM/*"}, {"TRANSITION_ADD", "PASSDB/*"},
                       {"TRANSITION_DELETE", "SYSTEM/*"}, {"TRANSITION_RETAIN_USERS", "alice"}};
        if (*criteria) opts.values["TRANSITION_CRITERIA"] = criteria;
        system->add_user("bob", "pw");
        system->transition_result = -1000;
        sasl_dispose(&conn);
        open();
        EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "pw", 0), SASL_OK) << criteria;
        // The source is still told, with 0 for nothing placed, rather than left uninformed.
        EXPECT_EQ(system->transition_result, 0) << criteria;
        EXPECT_EQ(calls(*passdb) + calls(*system), "") << criteria;
    }
}

// Client mode: the exchange that found PASSDB/CRAM-MD5 without the user's
// secret left it as the target; the plain login at the transition source
// then serves it.
TEST_F(SaslTransition, ClientModePlacesThePasswordForTheTarget) {
    struct Case {
        const char *what;
        const char *add;
        const char *pending_user;
        int target_answer;
        int want_placed;
        const char *want_passdb;
        const char *want_system;
    };
    // An add target for another mechanism does not replace the pending one, so PASSDB is called
    // twice, once for PLAIN and once for CRAM-MD5. When the add target is the pending descriptor
    // itself, one call is enough. With carol pending, no addition is tried for bob and none fails,
    // so the removal goes ahead; a refusal by the target holds it back.
    const Case cases[] = {
        {"no add targets: the target itself", nullptr, "bob", 0, 1, "bob:pw:1", "bob:-:0"},
        {"an add target of another mechanism", "PASSDB/PLAIN", "bob", 0, 1, "bob:pw:1 bob:pw:1", "bob:-:0"},
        {"an add target that serves the target", "PASSDB/CRAM-MD5", "bob", 0, 1, "bob:pw:1", "bob:-:0"},
        {"pending for someone else", nullptr, "carol", 0, 0, "", "bob:-:0"},
        {"the target refuses: the user stays", nullptr, "bob", SASL_FAIL, 0, "bob:pw:1", ""},
    };
    for (const Case &c : cases) {
        // SYSTEM is missing from ENABLE on purpose of the case: it is reachable only as a
        // transition source.
        opts.values = {{"ENABLE", "PASSDB/*"}, {"TRANSITION_CRITERIA", "Client"}, {"TRANSITION_FROM", "SYSTEM/*"},
                       {"TRANSITION_DELETE", "SYSTEM/*"}, {"TRANSITION_RETAIN_USERS", "alice"}};
        if (c.add) opts.values["TRANSITION_ADD"] = c.add;
        passdb->users.clear();
        passdb->setpass_calls.clear();
        passdb->setpass_result = c.target_answer;
        system->transition_result = -1000;
        system->setpass_calls.clear();
        system->add_user("bob", "pw");
        sasl_dispose(&conn);
        open();
        // Without a pending target the transition source is not consulted, so bob is unknown
        // although SYSTEM holds his password.
        EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "pw", 0), SASL_NOUSER) << c.what << ": no target yet";
        conn->trans_desc = descriptor("PASSDB", "CRAM-MD5");
        ASSERT_NE(conn->trans_desc, nullptr);
        // Taken from the connection's own allocator, since the field belongs to the connection and
        // the test does not free it.
        conn->trans_user = static_cast<char *>(conn->utils.malloc(16));
        strcpy(conn->trans_user, c.pending_user);
        EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "pw", 0), SASL_OK) << c.what;
        EXPECT_EQ(asource(), "SYSTEM") << c.what;
        EXPECT_EQ(system->transition_result, c.want_placed) << c.what;
        EXPECT_EQ(calls(*passdb), c.want_passdb) << c.what;
        EXPECT_EQ(calls(*system), c.want_system) << c.what;
    }
}

// A changed password moves with the transition only for the user the
// connection authenticated, never under that user's name for another.
TEST_F(SaslTransition, SetpassTransitionIsForTheAuthenticatedUserOnly) {
    opts.values = {{"ENABLE", "PASSDB/PLAIN,SYSTEM/*"}, {"TRANSITION_CRITERIA", "PLAIN"},
                   {"TRANSITION_ADD", "PASSDB/PLAIN"}};
    system->add_user("bob", "pw");
    open();
    ASSERT_EQ(sasl_checkpass(conn, "bob", 0, "pw", 0), SASL_OK);
    // Drops the call that the login's own transition made, so the lists below show sasl_setpass
    // alone.
    passdb->setpass_calls.clear();
    EXPECT_EQ(sasl_setpass(conn, "carol", "new", 0, nullptr, 0, SASL_SET_CREATE), SASL_OK);
    // Just the two sweeps for carol, ordinary then creating. A transition would have added a
    // further call.
    EXPECT_EQ(calls(*passdb), "carol:new:0 carol:new:1");
    passdb->setpass_calls.clear();
    EXPECT_EQ(sasl_setpass(conn, "bob", "new2", 0, "pw", 0, 0), SASL_OK);
    // The caller passed flags 0, so the call with 1 can only be the transition's; it comes before
    // the ordinary change.
    EXPECT_EQ(calls(*passdb), "bob:new2:1 bob:new2:0");
}

}  // namespace
