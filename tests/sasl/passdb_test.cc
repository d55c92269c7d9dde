// passdb_test.cc - the password database source: logins over stored
// entries, APOP answers made by Python's hashlib, the CRAM-MD5 response
// forms, password setting, changing and removal through each mechanism,
// user queries, options, log lines and the transition into the source.
#include <pwd.h>
#include <unistd.h>

#include <set>

#include "sasl/passdb_fixture.h"

using namespace sasl_test;

namespace {

// Stored entries are driven through the SASL server here, and the tests compare result codes,
// entry names and log lines. A test seeds the database with put, fills opts.values, calls start()
// so that the source reads its options, then logs in or sets passwords over a connection. Entry
// names have the form user.service.kind, and these four suffixes are the ones a user can have for
// smtp and for the default service. Options must be in place before start(), so tests that change
// one call start() again.
const std::vector<std::string> kKinds = {"smtp.clear", "smtp.cram-md5", "default.clear", "default.cram-md5"};

class SaslPassdb : public PassdbCase {
protected:
    // The entries of user among the four a connection for smtp may use.
    std::set<std::string> entries_of(const std::string &user) {
        // Each suffix is probed by name, so the result is exactly the subset of kKinds held: an
        // empty set means none of the four exists. An entry for another service, such as
        // imap.clear, is not looked for.
        std::set<std::string> out;
        for (const std::string &k : kKinds)
            if (has(user + "." + k)) out.insert(k);
        return out;
    }
};

// ---- Logins over stored entries -----------------------------------------------------------

TEST_F(SaslPassdb, LoginsOverStoredEntries) {
    // One login attempt. The options are those in force when the source starts, and want is the
    // result code of the whole exchange.
    struct Case {
        const char *what;
        std::map<std::string, std::string> options;
        const char *service;
        const char *mech;
        const char *user;
        const char *pass;
        int want;
    };
    // The rows lean on the five entries stored below: carol has only a key, dave only a clear
    // password, erin both kinds for smtp and a different clear one by default. Erin at smtp with
    // "d1" gets SASL_BADAUTH because smtp.clear holds "s1" and ends the search; at imap she has no
    // entry of her own, so default.clear decides and "d1" passes. Under PLAINDENY, dave's wrong
    // password gives SASL_BADAUTH and only his right one SASL_TOOWEAK, so the answer still depends
    // on the comparison.
    const Case cases[] = {
        {"key only: PLAIN through the key", {}, "smtp", "PLAIN", "carol", "ck", SASL_OK},
        {"key only: wrong PLAIN password", {}, "smtp", "PLAIN", "carol", "ck2", SASL_BADAUTH},
        {"key only: CRAM-MD5", {}, "smtp", "CRAM-MD5", "carol", "ck", SASL_OK},
        {"key only: wrong CRAM-MD5 password", {}, "smtp", "CRAM-MD5", "carol", "kc", SASL_BADAUTH},
        {"clear only: CRAM-MD5 from the password", {}, "smtp", "CRAM-MD5", "dave", "dp", SASL_OK},
        {"PLAINDENY: right password too weak", {{"PLAINDENY", "YES"}}, "smtp", "PLAIN", "dave", "dp", SASL_TOOWEAK},
        {"PLAINDENY: wrong password refused", {{"PLAINDENY", "YES"}}, "smtp", "PLAIN", "dave", "xx", SASL_BADAUTH},
        {"PLAINDENY: a prefix selects it", {{"PLAINDENY", "y"}}, "smtp", "PLAIN", "dave", "dp", SASL_TOOWEAK},
        {"PLAINDENY: CRAM-MD5 still allowed", {{"PLAINDENY", "YES"}}, "smtp", "CRAM-MD5", "dave", "dp", SASL_OK},
        {"PLAINDENY=no", {{"PLAINDENY", "no"}}, "smtp", "PLAIN", "dave", "dp", SASL_OK},
        {"service entry first", {}, "smtp", "PLAIN", "erin", "s1", SASL_OK},
        {"service entry hides default", {}, "smtp", "PLAIN", "erin", "d1", SASL_BADAUTH},
        {"other service: default", {}, "imap", "PLAIN", "erin", "d1", SASL_OK},
        {"other service: not the smtp one", {}, "imap", "PLAIN", "erin", "s1", SASL_BADAUTH},
        {"service key first", {}, "smtp", "CRAM-MD5", "erin", "s1", SASL_OK},
        {"unknown user", {}, "smtp", "PLAIN", "nobody1", "pw", SASL_NOUSER},
        {"unknown user, CRAM-MD5", {}, "smtp", "CRAM-MD5", "nobody1", "pw", SASL_NOUSER},
    };
    // The password is given in clear even for a cram-md5 entry, which is why carol logs in with
    // "ck" through both mechanisms.
    put("carol.default.cram-md5", "ck");
    put("dave.default.clear", "dp");
    put("erin.smtp.clear", "s1");
    put("erin.smtp.cram-md5", "s1");
    put("erin.default.clear", "d1");
    for (const Case &c : cases) {
        // Assigning the whole map drops the previous row's options; adding to it would let
        // PLAINDENY leak into the later rows.
        opts.values = c.options;
        start();
        sasl_conn_t *conn = connect(c.service);
        const std::string mech = c.mech;
        const int r = mech == "PLAIN" ? plain_login(conn, c.user, c.pass) : cram_login(conn, c.user, c.pass);
        EXPECT_EQ(r, c.want) << c.what;
        // The source name is compared only after a success, since a refused login need not have
        // one.
        if (c.want == SASL_OK) {
            EXPECT_EQ(conn->asource, std::string("PASSDB")) << c.what;
        }
    }
}

TEST_F(SaslPassdb, CramResponseForms) {
    // A stored user makes sure that the refusals below come from the form of the response and not
    // from a missing entry.
    put("dave.default.clear", "dp");
    start();
    struct Case {
        const char *what;
        std::string response;
    };
    // These are valid hex digits of the right number, so each row breaks the form in one place
    // only. A well-formed response with a wrong digest would give SASL_BADAUTH instead.
    const std::string hex32(32, 'a');
    // A response is the user name, one blank and 32 digits, so 34 characters is the least that can
    // be valid. The first row has 1 + 32 = 33 and leaves no room for a name; the second has an "x"
    // where the blank belongs.
    const Case cases[] = {
        {"33 characters: empty user name", " " + hex32},
        {"no blank before the digits", "dave" + std::string(1, 'x') + hex32},
        {"31 digits", "dave " + hex32.substr(1)},
        {"empty response", ""},
    };
    for (const Case &c : cases) {
        // A new connection for each row keeps one refused exchange from influencing the next.
        sasl_conn_t *conn = connect();
        const char *out = nullptr;
        unsigned outlen = 0;
        ASSERT_EQ(sasl_server_start(conn, "CRAM-MD5", nullptr, 0, &out, &outlen), SASL_CONTINUE);
        // The length is passed as it is, so the last row really hands over 0 bytes and must still
        // be refused, not answered with another challenge.
        EXPECT_EQ(sasl_server_step(conn, c.response.data(), static_cast<unsigned>(c.response.size()), &out, &outlen),
                  SASL_BADPROT)
            << c.what;
    }
    // Client data before the challenge.
    sasl_conn_t *conn = connect();
    const char *out = nullptr;
    unsigned outlen = 0;
    // In CRAM-MD5 the server speaks first, so even the four bytes of a known user's name are a
    // protocol error at the start.
    EXPECT_EQ(sasl_server_start(conn, "CRAM-MD5", "dave", 4, &out, &outlen), SASL_BADPROT);
}

// The challenge is "<" 14 characters "@" the server's host ">"; one kept
// from an earlier exchange is answered as it stands, up to 253 characters.
TEST_F(SaslPassdb, CramChallengesMadeAndReplayed) {
    put("dave.default.clear", "dp");
    start();
    sasl_conn_t *conn = connect();
    std::string chal;
    ASSERT_EQ(cram_login(conn, "dave", "dp", &chal), SASL_OK);
    // With the 14 characters of mx.example.org the sum is 1 + 14 + 1 + 14 + 1 = 31.
    EXPECT_EQ(chal.size(), 1 + 14 + 1 + std::strlen("mx.example.org") + 1) << chal;
    // Index 15 is just past "<" and the 14 generated characters, so the rest must begin with the
    // "@".
    EXPECT_EQ(chal.substr(15), "@mx.example.org>");

    // Calling the mechanism's own routines lets the test choose the challenge, which a normal
    // start would have generated. The finished connection above only lends its parameters.
    const sasl_server_plug_t *p = plug("CRAM-MD5");
    ASSERT_NE(p, nullptr);
    // The two lengths sit on either side of the limit.
    for (size_t len : {size_t(253), size_t(254)}) {
        // The two brackets count towards the length, hence len - 2 filler characters: 251 for 253.
        const std::string replay = "<" + std::string(len - 2, 'r') + ">";
        void *ctx = nullptr;
        const int r = p->mech_new(p->glob_context, &conn->sparams, replay.data(), static_cast<unsigned>(len), &ctx);
        // A challenge that is too long is refused when the context is made, so there is nothing to
        // step or dispose of.
        if (len == 254) {
            EXPECT_EQ(r, SASL_BADPARAM);
            continue;
        }
        ASSERT_EQ(r, SASL_OK);
        // The digest is computed over the replayed text, so success shows that the mechanism kept
        // this challenge and did not make a new one.
        const std::string resp = cram_response("dave", "dp", replay);
        const char *out = nullptr;
        unsigned outlen = 0;
        EXPECT_EQ(p->mech_step(ctx, &conn->sparams, resp.data(), static_cast<unsigned>(resp.size()), &out, &outlen,
                               &conn->oparams),
                  SASL_OK);
        // The response is the same one that has just succeeded; the refusal therefore comes from
        // the state of the context, not from the data.
        EXPECT_EQ(p->mech_step(ctx, &conn->sparams, resp.data(), static_cast<unsigned>(resp.size()), &out, &outlen,
                               &conn->oparams),
                  SASL_BADPROT)
            << "a finished exchange takes nothing more";
        // This context was made outside the framework, so disposing of the connection would not
        // release it.
        p->mech_dispose(ctx, &conn->utils);
    }
}

// ---- APOP --------------------------------------------------------------------------

std::string python_apop(const std::string &challenge, const std::string &pass) {
    // Starting at -1 makes the check below fail if the command never sets a status.
    int status = -1;
    // The digest is MD5 over the challenge directly followed by the password. Single quotes keep
    // the shell from taking the "<" and ">" of the challenge as redirections, so neither argument
    // may itself contain a single quote.
    std::string out = vorl::test::run_command(
        "/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.md5((sys.argv[1]+sys.argv[2]).encode()).hexdigest())' '" +
            challenge + "' '" + pass + "'",
        &status);
    EXPECT_EQ(status, 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // print ends its output with a newline, which has to be gone before the digest is joined to a
    // user name or compared.
    return out;
}

// APOP needs the password itself, because the digest covers the challenge and the clear text. The
// four stored entries therefore cover a default clear password, a pop3 one that hides a default,
// and a key from which no answer can be computed.
TEST_F(SaslPassdb, ApopAnswersFromHashlib) {
    put("fred.default.clear", "tanstaaf");
    put("gwen.pop3.clear", "pop-secret");
    put("gwen.default.clear", "other");
    put("hugo.default.cram-md5", "keyonly");
    start();
    sasl_conn_t *conn = connect("pop3");
    const std::string chal = "<1896.697170952@dbc.mtview.ca.us>";
    const std::string fred = python_apop(chal, "tanstaaf");
    // Pins the helper to a known digest first; otherwise a broken helper would show up as
    // confusing failures in the rows that use it.
    ASSERT_EQ(fred, "c4c9334bac560ecc979e58001b3e22fb") << "the published example";
    std::string upper = fred;
    // The cast to unsigned char is needed because toupper is undefined for negative values. Only
    // the letters a to f change.
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char *what;
        std::string response;
        int want;
    };
    // Gwen's answer made from "other" matches her default entry, yet gets SASL_BADAUTH because the
    // pop3 entry decides alone. Hugo exists but holds only a key, so for APOP he counts as
    // unknown. The last row has an empty name before the blank, 33 characters in all, and fails on
    // form before any lookup.
    const Case cases[] = {
        {"right answer", "fred " + fred, SASL_OK},
        {"upper-case digits", "fred " + upper, SASL_OK},
        {"wrong password", "fred " + python_apop(chal, "tanstaaF"), SASL_BADAUTH},
        {"pop3 entry first", "gwen " + python_apop(chal, "pop-secret"), SASL_OK},
        {"not the default under a pop3 entry", "gwen " + python_apop(chal, "other"), SASL_BADAUTH},
        {"key only", "hugo " + python_apop(chal, "keyonly"), SASL_NOUSER},
        {"unknown user", "ivan " + fred, SASL_NOUSER},
        {"33 characters", " " + fred, SASL_BADPROT},
    };
    // One connection serves all the rows, so a refused answer must not spoil the next check: gwen
    // succeeds right after a wrong password. The lengths of 0 leave the strings to be measured up
    // to their terminating NUL.
    for (const Case &c : cases)
        EXPECT_EQ(sasl_checkapop(conn, chal.data(), 0, c.response.data(), 0), c.want) << c.what;
}

// ---- Setting, changing and removing passwords ----------------------------------------------

TEST_F(SaslPassdb, SetpassThroughEachMechanism) {
    // One password change for one user: the entries before it, the call, and the exact set of
    // entries after it. A null pass asks for removal, and flags of 1 is the create bit.
    struct Case {
        const char *what;
        std::map<std::string, std::string> options;
        std::vector<std::string> before; // kinds holding "old"
        const char *mech;
        const char *pass;
        const char *oldpass;
        unsigned flags;
        int want;
        // The whole set is compared, so an entry created or lost by mistake fails the row just as
        // a missing one does.
        std::set<std::string> after;
        const char *works; // a password PLAIN then accepts, or null
    };
    // The rows run from creation through refused calls and changes to removal. Creation writes one
    // entry, for the default service unless ADD_SERVICE is set or the user already has an smtp
    // entry: with smtp.cram-md5 held, the new one becomes smtp.clear. A change rewrites every
    // entry the user has, whichever mechanism is called. Removal touches only the kind belonging
    // to the mechanism: PLAIN takes the clear ones, CRAM-MD5 the keys, and APOP none.
    const Case cases[] = {
        {"create: default clear", {}, {}, "PLAIN", "new", nullptr, 1, SASL_OK, {"default.clear"}, "new"},
        {"create: PASS_FORMAT=CRAM-MD5", {{"PASS_FORMAT", "CRAM-MD5"}}, {}, "PLAIN", "new", nullptr, 1, SASL_OK,
         {"default.cram-md5"}, "new"},
        {"create: a prefix of CRAM-MD5", {{"PASS_FORMAT", "cr"}}, {}, "CRAM-MD5", "new", nullptr, 1, SASL_OK,
         {"default.cram-md5"}, "new"},
        {"create: PASS_FORMAT=clear", {{"PASS_FORMAT", "clear"}}, {}, "PLAIN", "new", nullptr, 1, SASL_OK,
         {"default.clear"}, "new"},
        {"create: ADD_SERVICE", {{"ADD_SERVICE", "YES"}}, {}, "PLAIN", "new", nullptr, 1, SASL_OK, {"smtp.clear"},
         "new"},
        {"create beside a service key", {}, {"smtp.cram-md5"}, "PLAIN", "new", nullptr, 1, SASL_OK,
         {"smtp.cram-md5", "smtp.clear"}, "new"},
        {"second create of the kind", {}, {"default.clear"}, "PLAIN", "new", nullptr, 1, SASL_NOCHANGE,
         {"default.clear"}, "old"},
        {"create of a kind held for the service", {}, {"smtp.clear"}, "PLAIN", "new", nullptr, 1, SASL_NOCHANGE,
         {"smtp.clear"}, "old"},
        {"no entry, no password", {}, {}, "PLAIN", nullptr, nullptr, 1, SASL_NOCHANGE, {}, nullptr},
        {"no entry, no create", {}, {}, "PLAIN", "new", nullptr, 0, SASL_NOUSER, {}, nullptr},
        {"the password in force", {}, {"default.clear"}, "PLAIN", "old", nullptr, 0, SASL_NOCHANGE,
         {"default.clear"}, "old"},
        {"wrong old password", {}, {"default.clear"}, "PLAIN", "new", "bad", 0, SASL_BADAUTH, {"default.clear"},
         "old"},
        {"right old password: every entry", {}, {"smtp.clear", "default.cram-md5"}, "APOP", "new", "old", 0, SASL_OK,
         {"smtp.clear", "default.cram-md5"}, "new"},
        {"change without old password", {}, {"smtp.cram-md5", "default.clear"}, "CRAM-MD5", "new", nullptr, 0,
         SASL_OK, {"smtp.cram-md5", "default.clear"}, "new"},
        {"remove through PLAIN: clear only", {}, {"smtp.clear", "default.clear", "default.cram-md5"}, "PLAIN",
         nullptr, nullptr, 0, SASL_OK, {"default.cram-md5"}, "old"},
        {"remove with the create bit", {}, {"default.clear"}, "PLAIN", nullptr, nullptr, 1, SASL_OK, {}, nullptr},
        {"remove through CRAM-MD5: keys only", {}, {"smtp.cram-md5", "default.cram-md5", "default.clear"},
         "CRAM-MD5", nullptr, nullptr, 1, SASL_OK, {"default.clear"}, "old"},
        {"remove through APOP", {}, {"smtp.clear", "default.cram-md5"}, "APOP", nullptr, nullptr, 0, SASL_NOCHANGE,
         {"smtp.clear", "default.cram-md5"}, "old"},
        {"remove through PLAIN, keys only held", {}, {"default.cram-md5"}, "PLAIN", nullptr, nullptr, 0,
         SASL_NOCHANGE, {"default.cram-md5"}, "old"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // The database is not emptied between rows, so each gets its own user, user1 onwards, and
        // cannot meet entries left by an earlier one.
        const std::string user = "user" + std::to_string(++n);
        for (const std::string &k : c.before) put(user + "." + k, "old");
        opts.values = c.options;
        start();
        sasl_conn_t *conn = connect("smtp");
        EXPECT_EQ(setpass(conn, c.mech, user.c_str(), c.pass, c.oldpass, c.flags), c.want) << c.what;
        // Also compared after a refused call, which must leave the entries as they were.
        EXPECT_EQ(entries_of(user), c.after) << c.what;
        // The names of the entries say nothing of their content, so a login proves which password
        // they hold. After a refused second create, "old" must still work. The rows with a null
        // here end with no entries, so no login could succeed.
        if (c.works) {
            EXPECT_EQ(plain_login(connect("smtp"), user, c.works), SASL_OK) << c.what;
        }
    }
}

// Through the framework: a new user gets one entry, whichever of the
// source's mechanisms comes first, and a second call changes nothing.
TEST_F(SaslPassdb, SetpassThroughTheFramework) {
    // The source has several mechanisms that can set a password, and the framework may ask more
    // than one of them. The sequence create, repeat, change, query, remove runs on one user, so
    // each step depends on the one before.
    start();
    sasl_conn_t *conn = connect("imap");
    EXPECT_EQ(sasl_setpass(conn, "jack", "first", 0, nullptr, 0, SASL_SET_CREATE), SASL_OK);
    EXPECT_EQ(entries_of("jack"), std::set<std::string>{"default.clear"});
    // Repeating the create with the same password must report no change; a second mechanism adding
    // its own kind of entry would return SASL_OK here.
    EXPECT_EQ(sasl_setpass(conn, "jack", "first", 0, nullptr, 0, SASL_SET_CREATE), SASL_NOCHANGE);
    // The old password is supplied this time and must match before the new one is written.
    EXPECT_EQ(sasl_setpass(conn, "jack", "second", 0, "first", 0, 0), SASL_OK);
    EXPECT_EQ(plain_login(connect("imap"), "jack", "second"), SASL_OK);
    EXPECT_EQ(sasl_user_exists(conn, "imap", nullptr, "jack"), SASL_OK);
    EXPECT_EQ(sasl_user_exists(conn, "imap", nullptr, "jill"), SASL_NOUSER);
    // No new password removes the user's entries, whichever mechanism of
    // the source answers first that it holds nothing.
    EXPECT_EQ(sasl_setpass(conn, "jack", nullptr, 0, nullptr, 0, 0), SASL_OK);
    EXPECT_EQ(entries_of("jack"), std::set<std::string>{});
    // SASL_NOUSER, not SASL_BADAUTH, shows that no entry of the user is left to compare with.
    EXPECT_EQ(plain_login(connect("imap"), "jack", "second"), SASL_NOUSER);
}

// Entries written by setpass, read back by the key-file checker and the
// record reader: entry 1 scrambled, 2 the writer, 3 the date.
TEST_F(SaslPassdb, WrittenEntriesReadBack) {
    start();
    ASSERT_EQ(setpass(connect(), "PLAIN", "kate", "k-pass-1", nullptr, 1), SASL_OK);
    // The format is read when the source starts, so the restart that follows is needed before
    // liam's entry can be written as a key.
    opts.values["PASS_FORMAT"] = "CRAM-MD5";
    start();
    ASSERT_EQ(setpass(connect(), "PLAIN", "liam", "l-pass-22", nullptr, 1), SASL_OK);
    end();
    // The file is read directly below, so the server is ended and the database closed first.
    os_close_database(password_database);

    std::string failure;
    const auto entries = raw_entries(db_base(), &failure);
    ASSERT_EQ(failure, "");
    // The creator field should name the account running the test. getpwuid returns null for a user
    // id without an account, hence the check, and its result may be overwritten by a later call.
    const passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // The secret is what the record must yield once unscrambled: the password itself for a clear
    // entry, the derived key for a cram-md5 one. The pass is the text that must not be visible in
    // the raw bytes.
    struct Want {
        std::string name, secret, pass;
    };
    for (const Want &w : {Want{"kate.default.clear", "k-pass-1", "k-pass-1"},
                          Want{"liam.default.cram-md5", cram_key("l-pass-22"), "l-pass-22"}}) {
        ASSERT_EQ(entries.count(w.name), 1u) << w.name;
        const std::string &raw = entries.at(w.name);
        // The first byte is the type code of the first field, so this fixes the order: the
        // password field leads the record.
        EXPECT_EQ(raw[0], char(MD_PASSWORD_ENTRY_PASSWORD)) << w.name;
        EXPECT_EQ(raw.find(w.pass), std::string::npos) << w.name << ": stored scrambled";
        const vstring record = vstr(raw), name = vstr(w.name);
        vstring v;
        // ASSERT, since a record that cannot be read leaves nothing meaningful in v to compare.
        ASSERT_TRUE(md_extract_password_data(&name, &record, MD_PASSWORD_ENTRY_PASSWORD, &v)) << w.name;
        EXPECT_EQ(str_of(v), w.secret) << w.name;
        ASSERT_TRUE(md_extract_password_data(&name, &record, MD_PASSWORD_ENTRY_CREATOR, &v)) << w.name;
        EXPECT_EQ(str_of(v), pw->pw_name) << w.name;
        ASSERT_TRUE(md_extract_password_data(&name, &record, MD_PASSWORD_ENTRY_DATE, &v)) << w.name;
        int status = -1;
        // Python parses the date as a mail-style date and compares it with the present. Ten
        // minutes either way leaves room for a slow run while still catching a wrong time zone of
        // an hour.
        const std::string age = vorl::test::run_command(
            "/usr/bin/python3 -c 'import email.utils,sys,time; "
            "print(abs(time.time() - email.utils.parsedate_to_datetime(sys.argv[1]).timestamp()) < 600)' '" +
                str_of(v) + "'",
            &status);
        // The output is not trimmed here, so the newline from print is part of the expected text.
        EXPECT_EQ(age, "True\n") << w.name << ": " << str_of(v);
    }
}

// ---- User queries, options, log lines ------------------------------------------------------

TEST_F(SaslPassdb, UserQueries) {
    put("mona.smtp.clear", "x");
    put("mona.smtp.cram-md5", "x");
    put("mona.default.clear", "x");
    put("mona.default.cram-md5", "x");
    put("nick.default.cram-md5", "x");
    start();
    sasl_conn_t *conn = connect("smtp");
    // A value that no query returns, so an unwritten result would be noticed.
    unsigned bits = 99;
    EXPECT_EQ(user_query_private(&conn->sparams, "mona", &bits), SASL_OK);
    // All four kinds are held, one bit each: 1 + 2 + 4 + 8 = 15.
    EXPECT_EQ(bits, 15u);
    EXPECT_EQ(user_query_private(&conn->sparams, "nick", &bits), SASL_OK);
    EXPECT_EQ(bits, unsigned(PASSDB_DEFAULT_CRAM));
    EXPECT_EQ(user_query_private(&conn->sparams, "olga", &bits), SASL_NOUSER);
    // The variable still held nick's bit, so the query must clear it even when it finds nobody.
    EXPECT_EQ(bits, 0u);
    // With "smtp", 62 characters is the longest name still looked up. At 63 the sum is only 67 and
    // the name is refused all the same; at 66 it is 70 and passes the limit of 69. The null
    // pointer shows that a caller may leave out the bits.
    EXPECT_EQ(user_query_private(&conn->sparams, std::string(62, 'u').c_str(), nullptr), SASL_NOUSER);
    EXPECT_EQ(user_query_private(&conn->sparams, std::string(63, 'u').c_str(), nullptr), SASL_BUFOVER);
    EXPECT_EQ(user_query_private(&conn->sparams, std::string(66, 'u').c_str(), nullptr), SASL_BUFOVER)
        << "user and service above 69";

    const sasl_server_plug_t *p = plug("APOP");
    ASSERT_NE(p, nullptr);
    // Nick holds only a key, which serves CRAM-MD5 and PLAIN but not APOP. A room of 1 cuts the
    // answer to the first name, 2 fits exactly, and 16 leaves space over.
    for (int room : {1, 2, 16}) {
        // The terminating null comes after the names and is not counted in room, so the array
        // needs 16 + 1 places. With a room of 2 it lands in list[2].
        const char *list[17];
        // Filling with a non-null text makes a missing terminator visible.
        std::fill(std::begin(list), std::end(list), "unset");
        ASSERT_EQ(p->user_query(p->glob_context, &conn->sparams, "nick", room, list), SASL_OK);
        EXPECT_STREQ(list[0], "CRAM-MD5");
        // With a room of 1 there is no second name, so the comparison falls back to a constant
        // that matches.
        EXPECT_STREQ(room >= 2 ? list[1] : "PLAIN", "PLAIN");
        EXPECT_EQ(list[room >= 2 ? 2 : 1], nullptr) << room;
    }
}

TEST_F(SaslPassdb, InitReadsItsOptions) {
    int version = 0, count = 0;
    const sasl_server_plug_t *list = nullptr;
    start();
    // The server must have been started, because its services table is passed in. A version of 0
    // is too low for the source.
    EXPECT_EQ(sasl_vorlpass_init(&sasl_server->utils, "PASSDB", 0, &version, &list, &count), SASL_BADVERS);
    struct Case {
        std::map<std::string, std::string> options;
        int no_apop, add_service, plaindeny;
    };
    // Values match in any letter case and may be shortened: "C" selects CRAM-MD5 and "ye" means
    // YES. Text longer than the word, such as "YESS", does not match, nor does an empty value.
    // Storing keys sets no_apop, as APOP could not be answered from them.
    const Case cases[] = {
        {{}, 0, 0, 0},
        {{{"PASS_FORMAT", "cram-md5"}, {"ADD_SERVICE", "Yes"}, {"PLAINDENY", "YES"}}, 1, 1, 1},
        {{{"PASS_FORMAT", "C"}, {"ADD_SERVICE", "y"}, {"PLAINDENY", "ye"}}, 1, 1, 1},
        {{{"PASS_FORMAT", "CRAM-MD5X"}, {"ADD_SERVICE", "YESS"}, {"PLAINDENY", "no"}}, 0, 0, 0},
        {{{"PASS_FORMAT", ""}, {"ADD_SERVICE", ""}, {"PLAINDENY", ""}}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        opts.values = c.options;
        start();
        const sasl_server_plug_t *p = plug("PLAIN");
        ASSERT_NE(p, nullptr);
        // The cast relies on the source having put a vorlpass_glob behind its PLAIN entry's
        // glob_context.
        const auto *g = static_cast<const vorlpass_glob *>(p->glob_context);
        EXPECT_EQ(g->no_apop, c.no_apop);
        EXPECT_EQ(g->add_service, c.add_service);
        EXPECT_EQ(g->plaindeny, c.plaindeny);
        // The shared base must count 4 references after every restart; references carried over
        // from an earlier start would raise the number.
        EXPECT_EQ(g->base->ref_count, 4);
        EXPECT_EQ(g->mech_id, PASSDB_PLAIN);
    }
    const sasl_server_plug_t *p = plug("CRAM-MD5");
    // This flag lets a connection that forbids plaintext keep CRAM-MD5, while PLAIN, with no
    // flags, is filtered out.
    EXPECT_EQ(p->security_flags, unsigned(SASL_SEC_NOPLAINTEXT));
    EXPECT_EQ(plug("PLAIN")->security_flags, 0u);
}

// Log lines name the user and never the password, nor its length.
TEST_F(SaslPassdb, LogLinesHideThePassword) {
    put("pete.default.clear", "the-real-one");
    // Set before start() so that the level already applies to the lines examined below.
    opts.values["LOG_LEVEL"] = "6";
    start();
    EXPECT_EQ(plain_login(connect(), "pete", "the-real-one"), SASL_OK);
    EXPECT_EQ(plain_login(connect(), "pete", "x"), SASL_BADAUTH);
    EXPECT_EQ(plain_login(connect(), "quin", "a-much-longer-wrong-password"), SASL_NOUSER);
    int checking = 0;
    for (const auto &[level, line] : opts.log) {
        // A lone "x" could turn up in ordinary text, so the wrong password is searched for only
        // next to a mask character.
        for (const char *secret : {"the-real-one", "a-much-longer", "*x", "x*"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (line.rfind("PASSDB: checking password: ", 0) == 0) {
            ++checking;
            // The passwords tried have 12, 1 and 28 characters, yet the mask is always eight
            // asterisks.
            EXPECT_TRUE(line == "PASSDB: checking password: pete, ********" ||
                        line == "PASSDB: checking password: quin, ********")
                << line;
        }
    }
    // One line for each attempt. Without the count, a source that logged nothing would pass the
    // loop above.
    EXPECT_EQ(checking, 3);
    EXPECT_TRUE(opts.logged("PASSDB: username/password passed"));
    EXPECT_TRUE(opts.logged("PASSDB: invalid password user 'pete' service 'smtp' type 'clear'"));
    EXPECT_TRUE(opts.logged("PASSDB: user 'quin' service 'smtp' not found"));
}

// ---- Transition into the source -----------------------------------------------------------

// A PLAIN login at another source places the password here (mode 2);
// CRAM-MD5 then works against it.
TEST_F(SaslPassdb, PlainTransitionFillsTheDatabase) {
    TestSource &system = source("SYSTEM", {"PLAIN"});
    system.add_user("rosa", "rosa-pw");
    // PASSDB is asked first and does not know rosa, so her PLAIN login moves on to SYSTEM. That
    // success is what triggers the add to PASSDB.
    opts.values = {{"ENABLE", "PASSDB/*,SYSTEM/*"},
                   {"TRANSITION_CRITERIA", "PLAIN"},
                   {"TRANSITION_ADD", "PASSDB/PLAIN"}};
    start({&system});
    EXPECT_NE(cram_login(connect(), "rosa", "rosa-pw"), SASL_OK) << "not here yet";
    sasl_conn_t *conn = connect();
    ASSERT_EQ(plain_login(conn, "rosa", "rosa-pw"), SASL_OK);
    // The login is credited to the source that verified the password, not to the one that has just
    // received it.
    EXPECT_EQ(std::string(conn->asource), "SYSTEM");
    EXPECT_EQ(system.transition_result, 1);
    EXPECT_EQ(entries_of("rosa"), std::set<std::string>{"default.clear"});
    // A new connection, so the source name read below cannot be left over from the login at
    // SYSTEM.
    conn = connect();
    EXPECT_EQ(cram_login(conn, "rosa", "rosa-pw"), SASL_OK);
    EXPECT_EQ(std::string(conn->asource), "PASSDB");
}

// Client mode: a CRAM-MD5 login of a user only the old source knows asks
// for a transition; the PLAIN login that follows fills the database.
TEST_F(SaslPassdb, ClientTransitionFillsTheDatabase) {
    TestSource &system = source("SYSTEM", {"PLAIN"});
    system.add_user("sven", "sven-pw");
    // SYSTEM is not enabled for logins and is reached only as the place to transition from.
    opts.values = {{"ENABLE", "PASSDB/*"}, {"TRANSITION_CRITERIA", "CLIENT"}, {"TRANSITION_FROM", "SYSTEM/*"}};
    start({&system});
    sasl_conn_t *conn = connect();
    // SASL_TRANS tells the client to send its password in a form that can be stored. CRAM-MD5
    // never reveals it, so nothing could be written at this point.
    EXPECT_EQ(cram_login(conn, "sven", "sven-pw"), SASL_TRANS);
    // The same connection is used again, as a client would do after being told to transition.
    EXPECT_EQ(plain_login(conn, "sven", "sven-pw"), SASL_OK);
    EXPECT_EQ(entries_of("sven"), std::set<std::string>{"default.clear"});
    EXPECT_EQ(cram_login(connect(), "sven", "sven-pw"), SASL_OK);
}

} // namespace
