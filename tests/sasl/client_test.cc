// The client side of the SASL framework: its state and registry, the
// choice of a mechanism, the answering of prompts, and the debug lines.
#include <string>
#include <vector>

#include "client_fixture.h"
#include "sasl/sasl_client_mechs.h"

namespace sasl_client_test {
namespace {

using SaslClientState = ClientSide;
using SaslClientChoice = ClientSide;
using SaslClientPrompts = ClientSide;

// Names come in registry order. Without a client state the list is empty, as the loop tests
// sasl_client before it reads the count.
std::vector<std::string> registered() {
    std::vector<std::string> names;
    for (int i = 0; sasl_client && i < sasl_client->cplug_count; ++i)
        names.emplace_back(sasl_client->cpluglist[i].name);
    return names;
}

int version2_init(const sasl_utils_t *, const char *, int, int *out_version, const sasl_client_plug_t **pluglist,
                  int *plugcount) {
    // The caller receives a pointer to this entry, so it must outlive the call, hence static. The
    // entry has a name and a step of its own, which leaves the version as the thing to refuse.
    static const sasl_client_plug_t plug{"X-TWO",
                                         0,
                                         0,
                                         0,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         [](void *, sasl_client_params_t *, const char *, unsigned, sasl_interact_t **,
                                            const char **, unsigned *, sasl_out_params_t *) { return SASL_OK; },
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};
    *out_version = 2;
    *pluglist = &plug;
    *plugcount = 1;
    // Success is reported on purpose: the SASL_BADVERS expected below has to come from the
    // framework's look at out_version.
    return SASL_OK;
}

// Its SASL_NOMEM also works as a marker. Where a test passes this routine and expects another
// code, the refusal didn't come from the routine.
int failing_init(const sasl_utils_t *, const char *, int, int *, const sasl_client_plug_t **, int *) {
    return SASL_NOMEM;
}

TEST_F(SaslClientState, RegistersItsFiveMechanismsAndEndsWithSaslDone) {
    // A pointer that is neither null nor valid shows that sasl_client_new() clears the result even
    // when it fails. Nothing may dereference it.
    sasl_conn_t *early = reinterpret_cast<sasl_conn_t *>(1);
    EXPECT_EQ(sasl_client_new("smtp", "mx", nullptr, 0, &early), SASL_NOTINIT);
    EXPECT_EQ(early, nullptr);
    // This has to run before the first connect(), which creates the client state; the sasl_done()
    // in each TearDown keeps earlier tests from leaving one behind.
    EXPECT_EQ(sasl_client_add_plugin("X", failing_init), SASL_NOTINIT);

    ASSERT_EQ(connect(), SASL_OK);
    // This is the order of registration, not of preference: by default PLAIN is chosen before
    // LOGIN, as the table in FollowsMechanismsAndTheServersWords shows.
    const std::vector<std::string> five{"EXTERNAL", "DIGEST-MD5", "CRAM-MD5", "LOGIN", "PLAIN"};
    EXPECT_EQ(registered(), five);
    EXPECT_EQ(sasl_client->mech_count, 5);
    // A mechanism state alive at disposal, then the end of the client side.
    cb.user = "jo";
    // Without clientout the start takes no step, yet it creates the mechanism's state, which the
    // disposal then has to release.
    ASSERT_EQ(sasl_client_start(conn, "CRAM-MD5", nullptr, nullptr, nullptr, nullptr), SASL_OK);
    ASSERT_NE(conn->context, nullptr);
    // The connection goes before the client side it was made from, the same order as in TearDown.
    sasl_dispose(&conn);
    sasl_done();
    EXPECT_EQ(sasl_client, nullptr);
    ASSERT_EQ(connect(), SASL_OK);
    // A second initialisation must give the same five names, with none missing or doubled.
    EXPECT_EQ(registered(), five);
}

TEST_F(SaslClientState, RegistrationRefusesWhatTheRegistryCannotTake) {
    ASSERT_EQ(sasl_client_init(nullptr), SASL_OK);
    // A name of 32 characters is too long. The result is SASL_BUFOVER and not the routine's
    // SASL_NOMEM, so the length decides first.
    EXPECT_EQ(sasl_client_add_plugin(std::string(32, 'N').c_str(), failing_init), SASL_BUFOVER);
    EXPECT_EQ(sasl_client_add_plugin("FAILS", failing_init), SASL_NOMEM);
    EXPECT_EQ(sasl_client_add_plugin("TWO", version2_init), SASL_BADVERS);
    // None of the three refusals may leave a partial entry behind, or the fill below would hit the
    // limit too early.
    EXPECT_EQ(sasl_client->cplug_count, 5);
    // Five entries exist, so counting from 5 up to SASL_MAX_PLUGINS fills the registry exactly.
    // The same PLAIN routine is accepted again under each new plugin name.
    for (int i = 5; i < SASL_MAX_PLUGINS; ++i)
        ASSERT_EQ(sasl_client_add_plugin(("P" + std::to_string(i)).c_str(), plain_client_init), SASL_OK);
    EXPECT_EQ(sasl_client_add_plugin("ONE-TOO-MANY", plain_client_init), SASL_BUFOVER);
    EXPECT_EQ(sasl_client->mech_count, SASL_MAX_PLUGINS);
    // A mechanism refuses a framework offering no version it speaks.
    int version = 0, count = 0;
    const sasl_client_plug_t *list = nullptr;
    // The third argument is the highest version the framework offers; 0 is below any that PLAIN
    // can use.
    EXPECT_EQ(plain_client_init(&sasl_client->utils, "PLAIN", 0, &version, &list, &count), SASL_NOMECH);
}

// Plugged mechanisms: one asking for interaction without prompts, one
// refusing itself at its first step, one whose mech_new fails.
int plugged_step(void *, sasl_client_params_t *cparams, const char *, unsigned, sasl_interact_t **, const char **,
                 unsigned *, sasl_out_params_t *) {
    // The server name selects the failure: a connection to "wrongmech" makes the step refuse its
    // mechanism, any other asks for interaction but fills in no prompts.
    return cparams->serverFQDN && std::string(cparams->serverFQDN) == "wrongmech" ? SASL_WRONGMECH : SASL_INTERACT;
}
// glob is the context from the plug's entry. X-NEWFAILS carries a pointer there and fails, X-ASKS
// carries null and succeeds.
int plugged_new(void *glob, sasl_client_params_t *, void **) { return glob ? SASL_NOMEM : SASL_OK; }

int plugged_init(const sasl_utils_t *, const char *, int, int *out_version, const sasl_client_plug_t **pluglist,
                 int *plugcount) {
    // Only the address matters, as a context that isn't null; the value is never read.
    static int failing = 1;
    static const sasl_client_plug_t plugs[] = {
        {"X-ASKS", 0, 0, 0, nullptr, nullptr, plugged_new, plugged_step, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"X-NEWFAILS", 0, 0, 0, nullptr, &failing, plugged_new, plugged_step, nullptr, nullptr, nullptr, nullptr,
         nullptr},
    };
    *out_version = 1;
    *pluglist = plugs;
    *plugcount = 2;
    return SASL_OK;
}

TEST_F(SaslClientState, APluggedMechanismsFailuresAreReturnedOrPassedOver) {
    ASSERT_EQ(sasl_client_init(nullptr), SASL_OK);
    ASSERT_EQ(sasl_client_add_plugin("PLUGGED", plugged_init), SASL_OK);
    cb.user = "jo";
    cb.pass = "pw";
    // The option is set before connect() because the order is taken when the connection is made.
    // It puts both plugged mechanisms ahead of PLAIN.
    cb.options["MECHANISMS"] = "X-ASKS X-NEWFAILS PLAIN";
    ASSERT_EQ(connect(), SASL_OK);
    sasl_interact_t *prompts = nullptr;
    const char *out = nullptr, *mech = nullptr;
    unsigned len = 0;
    // An interaction without prompts would leave the caller nothing to answer, so it comes back as
    // SASL_FAIL. The start doesn't fall through to PLAIN, although the server offers it.
    EXPECT_EQ(sasl_client_start(conn, "X-ASKS PLAIN", &prompts, &out, &len, &mech), SASL_FAIL);
    EXPECT_EQ(conn->lasterr, SASL_FAIL);
    // A failing mech_new is also final for this call: its own code is returned and PLAIN isn't
    // tried.
    EXPECT_EQ(sasl_client_start(conn, "X-NEWFAILS PLAIN", &prompts, &out, &len, &mech), SASL_NOMEM);
    // A first step refusing its mechanism moves the start on.
    sasl_dispose(&conn);
    // connect() has a fixed host, so the connection is made directly here to give plugged_step()
    // the name it looks for.
    ASSERT_EQ(sasl_client_new("smtp", "wrongmech", cb.list(), 0, &conn), SASL_OK);
    ASSERT_EQ(sasl_client_start(conn, "X-ASKS PLAIN", &prompts, &out, &len, &mech), SASL_OK);
    EXPECT_STREQ(mech, "PLAIN");
    // The six bytes are an empty authorisation identity, NUL, "jo", NUL and "pw": PLAIN's step ran
    // within the same call.
    EXPECT_EQ(std::string(out, len), std::string("\0jo\0pw", 6));
}

TEST_F(SaslClientState, AMalformedMechanismsOptionRefusesTheConnection) {
    cb.options["MECHANISMS"] = "PLAIN,,=LOGIN";
    // The option is checked while the connection is created, so a bad list shows up here and not
    // at the first start.
    EXPECT_EQ(connect(), SASL_BADPARAM);
    EXPECT_EQ(conn, nullptr);
}

// The choice from the server's list, by the MECHANISMS order.  Without
// clientout a start only chooses.
TEST_F(SaslClientChoice, FollowsMechanismsAndTheServersWords) {
    // The rows cover how the server's words are read: in any case, with an "AUTH=" prefix, parted
    // by spaces or commas, and matched whole, so "PLAINX" isn't PLAIN. The server's own order
    // doesn't count: "LOGIN PLAIN CRAM-MD5" under MECHANISMS "PLAIN LOGIN" gives PLAIN.
    struct Case {
        const char *mechanisms; // null: the default order
        const char *server;
        unsigned flags; // security flags demanded
        int result;
        const char *chosen;
    } cases[] = {
        {"PLAIN LOGIN", "LOGIN PLAIN CRAM-MD5", 0, SASL_OK, "PLAIN"},
        {nullptr, "cram-md5 x-unknown", 0, SASL_OK, "CRAM-MD5"},
        {nullptr, "AUTH=PLAIN", 0, SASL_OK, "PLAIN"},
        {nullptr, "LOGIN PLAIN", 0, SASL_OK, "PLAIN"},
        {nullptr, "DIGEST-MD5,CRAM-MD5", 0, SASL_OK, "DIGEST-MD5"},
        {"LOGIN", "PLAIN", 0, SASL_OK, "PLAIN"}, // unlisted mechanisms are still tried
        {nullptr, "PLAINX XPLAIN CRAM", 0, SASL_NOMECH, nullptr},
        {nullptr, "", 0, SASL_NOMECH, nullptr},
        // Demanding that no password goes in the clear leaves CRAM-MD5,
        // DIGEST-MD5 and EXTERNAL, whatever MECHANISMS orders.
        {"PLAIN LOGIN CRAM-MD5", "PLAIN LOGIN", SASL_SEC_NOPLAINTEXT, SASL_NOMECH, nullptr},
        {"PLAIN LOGIN CRAM-MD5", "PLAIN LOGIN CRAM-MD5", SASL_SEC_NOPLAINTEXT, SASL_OK, "CRAM-MD5"},
        {"PLAIN", "PLAIN EXTERNAL", SASL_SEC_NOPLAINTEXT, SASL_OK, "EXTERNAL"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.mechanisms ? k.mechanisms : "(default)") + " against " + k.server);
        // The option is removed first so that a row with null really runs with the default order,
        // not with that of the row before.
        cb.options.erase("MECHANISMS");
        if (k.mechanisms) cb.options["MECHANISMS"] = k.mechanisms;
        ASSERT_EQ(connect(), SASL_OK);
        // The flags belong to the connection, so they can be set only after connect() has made a
        // new one.
        if (k.flags) demand(k.flags);
        // A value that isn't null shows that a start without a match writes null to mech instead
        // of leaving it alone.
        const char *mech = "unset";
        EXPECT_EQ(sasl_client_start(conn, k.server, nullptr, nullptr, nullptr, &mech), k.result);
        if (k.chosen)
            EXPECT_STREQ(mech, k.chosen);
        else
            EXPECT_EQ(mech, nullptr);
    }
    ASSERT_EQ(connect(), SASL_OK);
    // A null server list is handled like one without a match.
    EXPECT_EQ(sasl_client_start(conn, nullptr, nullptr, nullptr, nullptr, nullptr), SASL_NOMECH);
}

TEST_F(SaslClientChoice, AMinimumStrengthPassesOverMechanismsWithoutOne) {
    ASSERT_EQ(connect(), SASL_OK);
    sasl_security_properties_t props{};
    // demand() leaves min_ssf at 0, so the properties are set by hand. CRAM-MD5 and PLAIN bring no
    // security layer and can't reach 56 by themselves.
    props.min_ssf = 56;
    props.max_ssf = 256;
    ASSERT_EQ(sasl_setprop(conn, SASL_SEC_PROPS, &props), SASL_OK);
    EXPECT_EQ(sasl_client_start(conn, "CRAM-MD5 PLAIN", nullptr, nullptr, nullptr, nullptr), SASL_NOMECH);
    // The strength of an outer layer counts towards the minimum: 256 covers the 56 asked for, and
    // the list that failed above now succeeds on the same connection.
    const sasl_ssf_t tls = 256;
    ASSERT_EQ(sasl_setprop(conn, SASL_SSF_EXTERNAL, &tls), SASL_OK);
    const char *mech = nullptr;
    EXPECT_EQ(sasl_client_start(conn, "CRAM-MD5 PLAIN", nullptr, nullptr, nullptr, &mech), SASL_OK);
    EXPECT_STREQ(mech, "CRAM-MD5");
}

TEST_F(SaslClientChoice, ALaterStartMovesOnAndStartsOverWhenExhausted) {
    cb.user = "jo";
    cb.pass = "pw";
    ASSERT_EQ(connect(), SASL_OK);
    std::vector<std::string> seen;
    // The connection is kept over all turns because it holds the position in the list. Three
    // mechanisms match, so turn 4 finds none left and turn 5 begins again.
    for (int i = 0; i < 5; ++i) {
        const char *mech = nullptr;
        const char *out = nullptr;
        unsigned len = 0;
        const int r = sasl_client_start(conn, "PLAIN CRAM-MD5 DIGEST-MD5", nullptr, &out, &len, &mech);
        // mech is read only after a success, since a start without a match sets it to null.
        seen.push_back(r == SASL_OK ? mech : "result " + std::to_string(r));
    }
    // -4 is SASL_NOMECH.
    EXPECT_EQ(seen, (std::vector<std::string>{"DIGEST-MD5", "CRAM-MD5", "PLAIN", "result -4", "DIGEST-MD5"}));
}

// A challenge offering only integrity protection: the step refuses the
// mechanism and the next start takes the next one.
TEST_F(SaslClientChoice, ADigestChallengeWithoutAuthMovesToTheNextMechanism) {
    cb.user = "jo";
    cb.pass = "pw";
    ASSERT_EQ(connect(), SASL_OK);
    const char *mech = nullptr, *out = nullptr;
    unsigned len = 0;
    ASSERT_EQ(sasl_client_start(conn, "DIGEST-MD5 CRAM-MD5", nullptr, &out, &len, &mech), SASL_OK);
    ASSERT_STREQ(mech, "DIGEST-MD5");
    const std::string chal =
        "realm=\"example.org\",nonce=\"OA6MG9tEQGm2hh\",qop="
        "\"auth-int\",algorithm=md5-sess";
    EXPECT_EQ(sasl_client_step(conn, chal.data(), static_cast<unsigned>(chal.size()), nullptr, &out, &len),
              SASL_WRONGMECH);
    EXPECT_EQ(len, 0u);
    // The server's list is unchanged; the connection itself remembers that DIGEST-MD5 has had its
    // turn.
    ASSERT_EQ(sasl_client_start(conn, "DIGEST-MD5 CRAM-MD5", nullptr, &out, &len, &mech), SASL_OK);
    EXPECT_STREQ(mech, "CRAM-MD5");
}

// PLAIN asks for USER, PASS and AUTHNAME; the callbacks answer what they
// can.
TEST_F(SaslClientPrompts, ACallbackWithoutRoutineHandsThePromptsToTheCaller) {
    cb.user = "jo";
    cb.pass_without_routine = true;
    ASSERT_EQ(connect(), SASL_OK);
    sasl_interact_t *prompts = nullptr;
    const char *out = nullptr, *mech = nullptr;
    unsigned len = 0;
    ASSERT_EQ(sasl_client_start(conn, "PLAIN", &prompts, &out, &len, &mech), SASL_INTERACT);
    ASSERT_NE(prompts, nullptr);
    EXPECT_STREQ(mech, "PLAIN");
    std::vector<uint32_t> ids;
    sasl_interact_t *pass = nullptr;
    // The list has no count; an entry with id 0 ends it.
    for (sasl_interact_t *p = prompts; p->id; ++p) {
        ids.push_back(p->id);
        if (p->id == SASL_CB_PASS) pass = p;
        if (p->id == SASL_CB_USER) {
            EXPECT_STREQ(static_cast<const char *>(p->result), "jo");
        }
    }
    // The whole list comes back in the order PLAIN asks, including USER, which its callback has
    // answered already. The caller has to look for entries whose result is null.
    EXPECT_EQ(ids, (std::vector<uint32_t>{SASL_CB_USER, SASL_CB_PASS, SASL_CB_AUTHNAME}));
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(pass->result, nullptr);

    // The caller's answer; the start goes on with PLAIN.
    std::vector<unsigned char> secret = ClientCallbacks::make_secret("s3cret");
    pass->result = secret.data();
    // The same prompts pointer goes back in and carries the answer. AUTHNAME is still unanswered
    // and may stay so: PLAIN then sends an empty authorisation identity.
    ASSERT_EQ(sasl_client_start(conn, "PLAIN", &prompts, &out, &len, &mech), SASL_OK);
    EXPECT_EQ(std::string(out, len), std::string("\0jo\0s3cret", 10));
    EXPECT_EQ(prompts, nullptr);
    // The connection keeps the caller's pointer itself, not a copy of the secret.
    EXPECT_EQ(conn->secret, reinterpret_cast<sasl_secret_t *>(secret.data()));
    conn->secret = nullptr; // the test's own memory, gone before the disposal
}

TEST_F(SaslClientPrompts, PromptsNoCallbackAnswersEndTheLoop) {
    ASSERT_EQ(connect(), SASL_OK);
    sasl_interact_t *prompts = nullptr;
    // Both start with leftover values, so the checks below show that the calls reset them.
    const char *out = "unset";
    unsigned len = 9;
    ASSERT_EQ(sasl_client_start(conn, "CRAM-MD5", &prompts, &out, &len, nullptr), SASL_OK);
    EXPECT_EQ(len, 0u);
    const std::string chal = "<1896.697170952@postoffice.reston.mci.net>";
    EXPECT_EQ(sasl_client_step(conn, chal.data(), static_cast<unsigned>(chal.size()), &prompts, &out, &len),
              SASL_INTERACT);
    ASSERT_NE(prompts, nullptr);
    EXPECT_EQ(out, nullptr);
    std::vector<unsigned char> secret = ClientCallbacks::make_secret("tanstaaftanstaaf");
    for (sasl_interact_t *p = prompts; p->id; ++p) {
        EXPECT_EQ(p->result, nullptr);
        // USER takes a string with its length in the prompt. PASS needs none there, as the secret
        // carries its own.
        if (p->id == SASL_CB_USER) {
            p->result = "tim";
            p->len = 3;
        }
        if (p->id == SASL_CB_PASS) p->result = secret.data();
    }
    // The challenge is passed again because the interrupted step gave no response to it.
    ASSERT_EQ(sasl_client_step(conn, chal.data(), static_cast<unsigned>(chal.size()), &prompts, &out, &len), SASL_OK);
    EXPECT_EQ(std::string(out, len),
              "tim b913a602c7eda7a495b4e6e7334d3890"); // RFC 2195's example
    // The pointer has to be dropped here, because the connect() below disposes of this connection
    // while the secret is still the test's memory.
    conn->secret = nullptr;
    // Without a place for prompts the step still ends.
    ASSERT_EQ(connect(), SASL_OK);
    ASSERT_EQ(sasl_client_start(conn, "CRAM-MD5", nullptr, &out, &len, nullptr), SASL_OK);
    EXPECT_EQ(sasl_client_step(conn, chal.data(), static_cast<unsigned>(chal.size()), nullptr, &out, &len),
              SASL_INTERACT);
}

TEST_F(SaslClientPrompts, DebugLinesMaskTheDataOfClearTextMechanisms) {
    cb.user = "jo";
    cb.pass = "hunter2";
    // The level is set before connect() because the first line looked for is logged while the
    // connection is being made.
    cb.options["LOG_LEVEL"] = "5";
    ASSERT_EQ(connect(), SASL_OK);
    const char *out = nullptr;
    unsigned len = 0;
    ASSERT_EQ(sasl_client_start(conn, "PLAIN", nullptr, &out, &len, nullptr), SASL_OK);
    std::string all;
    for (const std::string &l : cb.logs) all += l + "\n";
    EXPECT_NE(all.find("CLIENT: successfully initialized new connection for "
                       "smtp/mx.example.org"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("CLIENT: start, mechlist=\"PLAIN\""), std::string::npos) << all;
    // The mask has eight stars although PLAIN's message is 1 + 2 + 1 + 7 = 11 bytes, so it doesn't
    // give away the length either.
    EXPECT_NE(all.find("CLIENT: finished start, returning 0, mech=PLAIN, "
                       "clientout=\"********\""),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;

    // Emptied so that the position checked below counts only the lines of the next start.
    cb.logs.clear();
    ASSERT_EQ(sasl_client_start(conn, "X-NONE", nullptr, &out, &len, nullptr), SASL_NOMECH);
    ASSERT_FALSE(cb.logs.empty());
    // The reason is expected as the last line but one, so a line added after it would break this
    // check.
    EXPECT_EQ(cb.logs[cb.logs.size() - 2], "CLIENT: error, no mechanisms in common, returning NOMECH");
}

} // namespace
} // namespace sasl_client_test
