// The system password routine in an unprivileged process: the request
// sent to the pwcheck server (tests/peers/pwcheck_peer.py, started as
// root on a socket in the case's VORL_LOCKS), its replies read into the
// result, the error detail and the connection's properties, the server's
// account checked, and every failure with its text.  The checks run in a
// child as the CI account vorltest, the product account of the case's
// tailor file.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sasl/passdb_fixture.h"
#include "sasl/sasl_auxprop.h"
#include "sasl/sasl_pwcheck.h"
#include "sasl/sasl_sources.h"
#include "sasl/system_fixture.h"
#include "support/testkit.h"

namespace {

using namespace sasl_system_test;
using vorl::test::Installation;
using vorl::test::Peer;
using vorl::test::read_file;

constexpr char kPython[] = "/usr/bin/python3";
const std::string kPeer = std::string(VORL_SOURCE_DIR) + "/tests/peers/pwcheck_peer.py";

// The size comes from the string, not from a terminator, so NUL bytes inside or at the end are
// encoded too. That matters because requests and replies both carry NULs.
std::string bytes_hex(const std::string &s) { return hex(s.data(), static_cast<unsigned>(s.size())); }

// Each case gets its own installation, and with it its own socket path and request record. The
// peer runs beside the test, while the password checks run in a child that gives up its
// privileges, so the test process keeps the rights it needs for chmod, for starting servers and
// for reading the record.
class SaslPwcheck : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_SYSTEM_ACCOUNTS();
        VORL_REQUIRE_PEER(access(kPython, X_OK) == 0, kPython);
        inst.set_tailor("VORL_USER", "vorltest");
        // The child, as vorltest, reaches the socket through these.
        chmod(inst.root().c_str(), 0755);
        chmod(inst.locks().c_str(), 0755);
        sasl_test::use_tailor_of(&inst);
    }
    void TearDown() override {
        // The peer goes first, while the directories it uses still exist, since inst is destroyed
        // only after TearDown.
        stop();
        sasl_test::use_tailor_of(nullptr);
    }

    // The tailor is handed over again after every change, so that children started later work with
    // the new value.
    void set_tailor(const std::string &name, const std::string &value) {
        inst.set_tailor(name, value);
        sasl_test::use_tailor_of(&inst);
    }
    std::string socket_path() const { return inst.locks() + "/pwcheck.socket"; }
    std::string record_path() const { return inst.tmp() + "/requests"; }
    // One line of the record is one request in hex, oldest first. Only text ended by a newline
    // counts: "ab\ncd\nef" gives "ab" and "cd", so a line still being written is not taken for a
    // request.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        const std::string text = read_file(record_path());
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(text.substr(at, nl - at));
        return out;
    }

    // Starts the peer with the arguments and waits until it listens.
    void start(std::vector<std::string> args) {
        std::vector<std::string> argv{kPython, kPeer, "--socket", socket_path(), "--record", record_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Every start has its own log file. With a shared one, the "ready" of an earlier peer in
        // the same case could end the wait before the new peer listens.
        const std::string log = inst.tmp() + "/peer" + std::to_string(++starts) + ".log";
        // The new Peer is built before the assignment drops an old one, so a case that starts
        // several calls stop() in between. Otherwise two would exist at once with the same socket
        // path.
        peer = std::make_unique<Peer>(argv, log);
        // A failed ASSERT leaves only this function, and the calling case runs on without a
        // listening server.
        ASSERT_TRUE(peer->wait_ready([&] { return read_file(log).find("ready") != std::string::npos; }))
            << read_file(log);
    }
    // A scripted reply, its bytes as given (NUL included where wanted).
    void start_replying(const std::string &reply, std::vector<std::string> more = {}) {
        // The word "close" is passed on as it stands and any other reply as hex, so a reply made
        // of just those five letters cannot be scripted here. Further options such as --drip
        // follow the reply.
        more.insert(more.begin(), {"--reply", reply == "close" ? reply : bytes_hex(reply)});
        start(more);
    }
    // May be called with no peer running, and twice in a row: cases stop a server themselves and
    // TearDown does so again.
    void stop() {
        if (peer) peer->stop();
        peer.reset();
    }

    // The outcome of checking user's password in a child as account, with
    // the properties requested, after prepare (in the child) has run.
    std::string check_as(const std::string &account, const std::string &user, const std::string &pass,
                         const std::vector<uint32_t> &props = {}, const std::function<void()> &prepare = {}) {
        return in_child([&]() -> std::string {
            // The order counts. The connection is set up before the change of account, so only the
            // check itself runs with the account's rights, and prepare comes last so that a limit
            // it sets cannot disturb the set-up. The texts returned early match no expected
            // outcome, so a failed set-up cannot pass for a result.
            SystemConn c(props);
            if (!c.ready()) return "no connection";
            if (!become(account)) return "cannot become " + account;
            if (prepare) prepare();
            return c.outcome(c.check(user, pass));
        });
    }
    std::string check(const std::string &user, const std::string &pass, const std::vector<uint32_t> &props = {}) {
        return check_as("vorltest", user, pass, props);
    }

    Installation inst;
    std::unique_ptr<Peer> peer;
    int starts = 0;
};

// ---- Requests -----------------------------------------------------------------------

TEST_F(SaslPwcheck, RequestsAreLaidOutWithTheirLengthsFirst) {
    start_replying(std::string("0\0", 2));
    // A request opens with its total length in two bytes, high byte first and counting themselves,
    // then the letter of the operation. Each field follows as a two-byte length without the NUL,
    // the bytes and the NUL: 2 + 1 + (2+2+1) + (2+5+1) = 16, or 0x10. The literals are split
    // because a hex escape takes in every hex digit after it, and "\x10c" would be one escape.
    const std::string expected_check = bytes_hex(std::string("\x00\x10" "c" "\x00\x02" "jo\0" "\x00\x05" "abcde\0", 16));
    // A change carries the user, the new password and then the old one: 3 + 5 + 6 + 6 = 20, or
    // 0x14.
    const std::string expected_set_old =
        bytes_hex(std::string("\x00\x14" "s" "\x00\x02" "jo\0" "\x00\x03" "new\0" "\x00\x03" "old\0", 20));
    // With no old password its field is left out altogether, not sent empty, which gives 3 + 5 + 4
    // = 12 bytes.
    const std::string expected_set = bytes_hex(std::string("\x00\x0c" "s" "\x00\x02" "jo\0" "\x00\x01" "n\0", 12));
    const std::string expected_counted = bytes_hex(std::string("\x00\x0c" "c" "\x00\x02" "jo\0" "\x00\x01" "x\0", 12));
    EXPECT_EQ(in_child([&]() -> std::string {
                  SystemConn c;
                  if (!c.ready() || !become("vorltest")) return "no start";
                  std::string out;
                  out += std::to_string(sasl_unix_checkpass(&c.ctx, c.utils(), "smtp", "jo", "abcde", 5)) + " ";
                  out += std::to_string(sasl_unix_setpass(&c.ctx, c.utils(), "jo", "new", 3, "old", 3)) + " ";
                  out += std::to_string(sasl_unix_setpass(&c.ctx, c.utils(), "jo", "n", 1, nullptr, 0)) + " ";
                  // A length of 0 counts up to the NUL.
                  out += std::to_string(sasl_unix_checkpass(nullptr, c.utils(), "smtp", "jo", "x", 0));
                  return out;
              }),
              "0 0 0 0");
    // The record is compared in the order of the calls, so the change with an old password stands
    // second.
    EXPECT_EQ(requests(), (std::vector<std::string>{expected_check, expected_set_old, expected_set, expected_counted}));
}

TEST_F(SaslPwcheck, FieldsAndRequestsBeyondTheirLengthFieldsAreRefusedUnsent) {
    start_replying(std::string("0\0", 2));
    // The 9 bytes beside the names are the total length (2), the letter (1) and, for each of the
    // two fields, a length and a NUL (3 each). So 65000 + 526 + 9 = 65535 is the most two bytes
    // can state, and one character more is refused.
    struct Row {
        const char *what;
        size_t user, pass;
        int result;
    };
    // total = user + pass + 9
    const Row rows[] = {
        {"user of 65536", 65536, 1, SASL_BADPARAM},
        {"password of 65536", 1, 65536, SASL_BADPARAM},
        {"request of 65536", 65000, 527, SASL_BADPARAM},
        {"request of 65535", 65000, 526, SASL_OK},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // One server records all the rows, so each row is judged by how far the record grew.
        const size_t before = requests().size();
        EXPECT_EQ(check(std::string(row.user, 'u'), std::string(row.pass, 'p')), std::to_string(row.result) + " []");
        EXPECT_EQ(requests().size(), before + (row.result == SASL_OK ? 1 : 0));
    }
    // The longest request starts with its length 65535 as ffff, then 63, the letter c.
    EXPECT_EQ(requests().back().substr(0, 6), "ffff63");
}

// ---- Replies ------------------------------------------------------------------------

TEST_F(SaslPwcheck, RepliesGiveTheResultTheDetailAndTheProperties) {
    using namespace std::string_literals;
    // Properties asked for: full name (3), home (4) and the mail address
    // (6), which a verified password fills from MAIL_DOMAIN unless the
    // server gave it.
    const std::vector<uint32_t> props{SASL_AUX_FULLNAME, SASL_AUX_HOME, SASL_AUX_MAILADDR};
    // The terminating NUL belongs to the value. In the rows below, values of up to four bytes with
    // their NUL are expected as "buf:", longer ones as "mem:".
    const std::string mail = "mem:" + bytes_hex("jo@example.org"s + '\0');
    struct Row {
        const char *what;
        std::string reply;
        std::string outcome;
    };
    // A reply is a result code, then any number of properties written ;number;length;value, then
    // perhaps a colon and a text, then a NUL. In "0;3;2;Jo;4;9;/home/jo2" property 3 takes the 2
    // bytes "Jo" and property 4 the next 9. The length decides where a value ends, so a value may
    // hold a NUL. A length that reaches past the end costs only that property: after "3;50;"
    // reading goes on and still finds "4;2;ab" or the text.
    const Row rows[] = {
        {"success", "0\0"s, "0 [] 3=absent 4=absent 6=" + mail},
        {"failure", "-13\0"s, "-13 [] 3=absent 4=absent 6=absent"},
        {"failure with text", "-13:Bad password\0"s, "-13 [Bad password] 3=absent 4=absent 6=absent"},
        {"properties", "0;3;2;Jo;4;9;/home/jo2\0"s,
         "0 [] 3=buf:" + bytes_hex("Jo\0"s) + " 4=mem:" + bytes_hex("/home/jo2\0"s) + " 6=" + mail},
        {"semicolons left out", "0;3;3Joe;4;4/abc:Text\0"s,
         "0 [Text] 3=buf:" + bytes_hex("Joe\0"s) + " 4=mem:" + bytes_hex("/abc\0"s) + " 6=" + mail},
        {"value with a NUL", "0;3;3;J\0e\0"s, "0 [] 3=buf:" + bytes_hex("J\0e\0"s) + " 4=absent 6=" + mail},
        {"past the end", "0;3;50;Jo:Still here\0"s, "0 [Still here] 3=absent 4=absent 6=" + mail},
        {"past the end, then more", "0;3;50;Jo;4;2;ab\0"s, "0 [] 3=absent 4=buf:" + bytes_hex("ab\0"s) + " 6=" + mail},
        {"length beyond any number", "0;3;99999999999999999999;Jo:X\0"s, "0 [X] 3=absent 4=absent 6=" + mail},
        {"unrequested number", "0;9;3;xyz:Noted\0"s, "0 [Noted] 3=absent 4=absent 6=" + mail},
        {"number 0", "0;0;2;ab;4;1;h\0"s, "0 [] 3=absent 4=buf:" + bytes_hex("h\0"s) + " 6=" + mail},
        {"empty value", "0;3;0;;4;2;ab\0"s, "0 [] 3=absent 4=buf:" + bytes_hex("ab\0"s) + " 6=" + mail},
        {"first of a number wins", "0;3;1;a;3;1;b\0"s, "0 [] 3=buf:" + bytes_hex("a\0"s) + " 4=absent 6=" + mail},
        {"server's mail address", "0;6;10;x@test.org\0"s,
         "0 [] 3=absent 4=absent 6=mem:" + bytes_hex("x@test.org\0"s)},
        {"failure keeps properties out", "-13;3;2;Jo;6;3;a@b:Bad password\0"s,
         "-13 [Bad password] 3=absent 4=absent 6=absent"},
        {"empty text", "-13:\0"s, "-13 [] 3=absent 4=absent 6=absent"},
        {"other negative code", "-19:Account disabled\0"s, "-19 [Account disabled] 3=absent 4=absent 6=absent"},
        {"no result code", "ok\0"s, "-1 [] 3=absent 4=absent 6=absent"},
        {"sign alone", "-:x\0"s, "-1 [] 3=absent 4=absent 6=absent"},
        {"code beyond an int", "-99999999999\0"s, "-1 [] 3=absent 4=absent 6=absent"},
        {"one NUL byte", "\0"s, "-1 [Failed to read from the pwcheck server (0: Success)] 3=absent 4=absent 6=absent"},
        {"no NUL", "0"s, "-1 [Failed to read from the pwcheck server (0: Success)] 3=absent 4=absent 6=absent"},
        {"no reply", "close", "-1 [Failed to read from the pwcheck server (0: Success)] 3=absent 4=absent 6=absent"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The reply is fixed when the peer starts, so each row needs a server of its own, stopped
        // before the next one takes the same socket path.
        start_replying(row.reply);
        EXPECT_EQ(check("jo", "abcde", props), row.outcome);
        stop();
    }
}

TEST_F(SaslPwcheck, AReplyInPiecesIsReadWhole) {
    using namespace std::string_literals;
    start_replying("0;4;9;/home/jo2:Welcome\0"s, {"--drip"});
    EXPECT_EQ(check("jo", "abcde", {SASL_AUX_HOME}), "0 [Welcome] 4=mem:" + bytes_hex("/home/jo2\0"s));
}

// The reader alone, on what never comes from a socket read.
TEST_F(SaslPwcheck, TheReaderStopsAtTheFinalNul) {
    SystemConn c({SASL_AUX_FULLNAME});
    ASSERT_TRUE(c.ready());
    using namespace std::string_literals;
    // A value may not run into the final NUL.
    const std::string reply = "0;3;3;ab\0"s;
    // Taking 3 bytes here would give "ab" and the final NUL. The property is dropped, but the code
    // 0 before it still counts, hence SASL_OK with the full name absent.
    EXPECT_EQ(sasl_pwcheck_reply(c.utils(), reply.data(), static_cast<unsigned>(reply.size())), SASL_OK);
    EXPECT_EQ(c.outcome(SASL_OK), "0 [] 3=absent");
    EXPECT_EQ(sasl_pwcheck_reply(c.utils(), "", 1), SASL_FAIL);
}

// ---- Failures -------------------------------------------------------------------------

TEST_F(SaslPwcheck, ConnectionFailuresAreReportedWithTheirTexts) {
    // No server on the socket's path.
    EXPECT_EQ(check("jo", "abcde"), "-1 [Cannot connect to the pwcheck server: No such file or directory]");
    // No descriptor for the socket.
    EXPECT_EQ(check_as("vorltest", "jo", "abcde", {}, [] {
                  // A limit of 3 allows only descriptors 0 to 2. Those are already taken by the
                  // standard streams, so the next socket() fails with EMFILE, while descriptors
                  // opened earlier stay usable.
                  rlimit none{3, 3};
                  setrlimit(RLIMIT_NOFILE, &none);
              }),
              "-1 [Can't connect to pwcheck server: Too many open files]");
    // A socket the account may not use (asked twice).
    start_replying(std::string("0\0", 2));
    // Connecting to a Unix socket needs write permission on its file. Root would pass regardless
    // of the mode, so the refusal shows only because the child is vorltest.
    ASSERT_EQ(chmod(socket_path().c_str(), 0), 0);
    EXPECT_EQ(check("jo", "abcde"), "-1 [Cannot connect to the pwcheck server: Permission denied]");
    ASSERT_EQ(chmod(socket_path().c_str(), 0777), 0);
    // A locks directory whose socket path would not fit the address.
    const std::string deep = inst.locks() + "/" + std::string(107 - 15 - inst.locks().size() - 1, 'd');
    // On Linux the address holds 108 bytes, 107 and a NUL. "/pwcheck.socket" takes 15 and the
    // slash before the d's 1, so a locks path of 40 characters gets 51 d's: 40 + 1 + 51 + 15 =
    // 107. The count is unsigned and must leave at least one d, so the locks path may have at most
    // 90 characters.
    ASSERT_EQ((deep + "/pwcheck.socket").size(), 107u);
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    // The server keeps listening on its first path. The link makes the same socket reachable under
    // a name of the wanted length.
    ASSERT_EQ(symlink(socket_path().c_str(), (deep + "/pwcheck.socket").c_str()), 0);
    set_tailor("VORL_LOCKS", deep + "/");
    EXPECT_EQ(check("jo", "abcde"), "0 []"); // 107 characters fit
    const std::string deeper = deep + "e";
    // This name leads to the same directory and a live socket, so the 108th character alone makes
    // the connection fail.
    ASSERT_EQ(symlink(deep.c_str(), deeper.c_str()), 0);
    set_tailor("VORL_LOCKS", deeper + "/");
    EXPECT_EQ(check("jo", "abcde"), "-1 [Cannot connect to the pwcheck server: File name too long]");
    // Of the checks made while the server ran, only the one over 107 characters reached it.
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(SaslPwcheck, OnlyAServerRunningAsRootOrTheProductAccountIsAsked) {
    const std::string other = std::to_string(uid_of("vorlother"));
    // The server knows this very password, so a refusal can come only from the account it runs as.
    start({"--user", "vorlother", "--account", "jo:abcde"});
    EXPECT_EQ(check("jo", "abcde"), "-1 [The pwcheck server runs as an untrusted account (uid " + other + ")]");
    EXPECT_TRUE(requests().empty()); // the password never went to it
    stop();
    start({"--user", "vorltest", "--account", "jo:abcde"});
    EXPECT_EQ(check("jo", "abcde"), "0 []");
    // The caller is now vorlother, and the answer is the same: what counts is the server's
    // account, not the client's.
    EXPECT_EQ(check_as("vorlother", "jo", "abcde"), "0 []");
    stop();
    // With vorlother as the product account, vorltest is not trusted.
    set_tailor("VORL_USER", "vorlother");
    // The same server account that was accepted above is refused once VORL_USER names another.
    start({"--user", "vorltest", "--account", "jo:abcde"});
    EXPECT_EQ(check("jo", "abcde"),
              "-1 [The pwcheck server runs as an untrusted account (uid " + std::to_string(uid_of("vorltest")) + ")]");
}

// ---- The SYSTEM source over the server ---------------------------------------------------

TEST_F(SaslPwcheck, TheSourceChecksAndSetsThroughTheServer) {
    // The account is given as user, password and the properties to send on success, which come
    // back in the reply as "0;3;2;Jo".
    start({"--account", "vorlother:abcde:3;2;Jo"});
    const std::string out = in_child([&]() -> std::string {
        SystemConn c({SASL_AUX_FULLNAME, SASL_AUX_MAILADDR}, sasl_systempw_init);
        if (!c.ready()) return "no start";
        if (!become("vorltest")) return "cannot become vorltest";
        std::string s;
        for (const char *pass : {"wrong", "abcde"}) s += c.outcome(c.start_plain("vorlother", pass)) + "\n";
        s += std::to_string(sasl_setpass(c.conn, "vorlother", "fghij", 5, "abcde", 5, 0)) + "\n";
        // Logging in with the new password shows that the change took effect in the server and was
        // not merely answered with success.
        s += std::to_string(c.start_plain("vorlother", "fghij")) + "\n";
        if (c.euid_at("SASLUNIX: using pwcheck server") < 0) s += "no pwcheck log line\n";
        if (!c.logged("SASLUNIX: checking password: vorlother, ********")) s += "no checking line\n";
        for (const char *line : {"SASLUNIX: pwcheck server returns failure(-13)",
                                 "SASLUNIX: pwcheck server returns success(0)", "SASLUNIX Recv: 0;3;2;Jo",
                                 "SASLUNIX: username/password failed", "SASLUNIX: username/password passed"})
            if (!c.logged(line)) s += std::string("missing: ") + line + "\n";
        // The old password passes through a login and the change, so the whole log is searched,
        // not just the lines looked for above.
        if (c.all_log().find("abcde") != std::string::npos) s += "a password was logged\n";
        return s;
    });
    using namespace std::string_literals;
    // Every complaint above adds a line to the child's text, so this one comparison also shows
    // that no log line was missing.
    EXPECT_EQ(out, "-13 [Bad password] 3=absent 6=absent\n"
                   "0 [] 3=buf:" + bytes_hex("Jo\0"s) + " 6=mem:" + bytes_hex("vorlother@example.org\0"s) + "\n"
                   "0\n0\n");
    const std::vector<std::string> sent = requests();
    // The requests are the two first logins, the change and the last login, which puts the change
    // at index 2.
    ASSERT_EQ(sent.size(), 4u);
    // The total is 3 + (2+9+1) + (2+5+1) + (2+5+1) = 31, or 0x1f, with the new password before the
    // old.
    EXPECT_EQ(sent[2], bytes_hex(std::string("\x00\x1f" "s" "\x00\x09" "vorlother\0" "\x00\x05" "fghij\0" "\x00\x05" "abcde\0", 31)));
}

} // namespace
