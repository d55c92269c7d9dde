// The SYSTEM source and the system password routine in a privileged
// process: passwords checked against shadow entries (hashed by openssl
// passwd -6 and -1) with their ageing and expiry days counted from the
// clock, the effective user id raised for the check and set back, and a
// switch that fails.  Each case runs as root in a child with a private
// mount namespace, the case's own shadow and passwd files bound over the
// system's.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "sasl/sasl_auxprop.h"
#include "sasl/sasl_sources.h"
#include "sasl/system_fixture.h"
#include "support/testkit.h"

namespace {

using namespace sasl_system_test;
using vorl::test::read_file;
using vorl::test::run_command;
using vorl::test::TempDir;

// Whole days since the epoch, the unit of the date fields in a shadow entry. The division drops
// the time of day: 86400 * 20000 + 5 seconds gives 20000.
long today() { return static_cast<long>(std::time(nullptr)) / 86400; }

// The password stands between single quotes in a shell command, so it must hold no single quote
// itself. A failed command gives an empty string, which SetUp's prefix assertions then reject.
std::string openssl_hash(const char *kind, const std::string &pass) {
    int status = -1;
    std::string out = run_command(std::string("openssl passwd ") + kind + " '" + pass + "'", &status);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return status == 0 ? out : "";
}

// A shadow entry: name, hash, last change, maximum age, expiry (a value
// below -1 leaves the field empty: the C library reads that as -1, and
// no -1 written out).
struct Account {
    std::string name, hash;
    long lstchg, max, expire;
};

// Zero is written out as "0" and so stays distinct from an empty field; the "expire0" account
// depends on that.
std::string field(long v) { return v < -1 ? "" : std::to_string(v); }

// SetUp only writes the two files into a temporary directory; they take effect when with_accounts
// mounts them in its child. A case that changes the shadow file must therefore do so before it
// calls with_accounts.
class SaslSystemCheck : public ::testing::Test {
  protected:
    static constexpr long kEmpty = -2;

    void SetUp() override {
        // Root is needed for the mounts and the changes of user id. The check also ensures that
        // uid_of("vorltest") is not 0, its answer for an unknown name, which would make the user
        // id cases meaningless.
        REQUIRE_SYSTEM_ACCOUNTS();
        sha = openssl_hash("-6", "secret6");
        md5 = openssl_hash("-1", "secret1");
        ASSERT_EQ(sha.substr(0, 3), "$6$");
        ASSERT_EQ(md5.substr(0, 3), "$1$");
        // Read once, so that all entries count from the same day.
        const long d = today();
        // The dates sit on both sides of each limit. "expired" changed at d - 100 with a maximum
        // of 99 ran out yesterday, while "lastday" with 100 runs out today and still passes.
        // "disabled" and "expirestoday" do the same for the expiry day. "nochange" has a maximum
        // of 1 but a last change of 0, for which no ageing is expected.
        accounts = {
            {"s6", sha, d - 10, 99999, kEmpty},
            {"s1", md5, d - 10, kEmpty, kEmpty},
            {"expired", sha, d - 100, 99, kEmpty},
            {"lastday", sha, d - 100, 100, kEmpty},
            {"nomax", sha, 10000, kEmpty, kEmpty},
            {"nochange", sha, 0, 1, kEmpty},
            {"disabled", sha, d - 10, kEmpty, d - 1},
            {"expirestoday", sha, d - 10, kEmpty, d},
            {"expire0", sha, d - 10, kEmpty, 0},
            {"locked", "!" + sha, d - 10, kEmpty, kEmpty},
            {"bang", "!", d - 10, kEmpty, kEmpty},
            {"star", "*", d - 10, kEmpty, kEmpty},
            {"empty", "", d - 10, kEmpty, kEmpty},
            {"badsalt", "$9$nonsense", d - 10, kEmpty, kEmpty},
        };
        std::string shadow = "root:*:" + std::to_string(d) + ":0:99999:7:::\n";
        // The system's own accounts are kept and the case's are appended, so existing names still
        // resolve under the mount.
        std::string passwd = read_file("/etc/passwd");
        int uid = 42000;
        for (const Account &a : accounts) {
            // The doubled and tripled colons leave the minimum, warning and inactivity fields
            // empty. With d = 20000, "expired" ends in ":19900::99::::".
            shadow += a.name + ":" + a.hash + ":" + field(a.lstchg) + "::" + field(a.max) + ":::" + field(a.expire) +
                      ":\n";
            passwd += a.name + ":x:" + std::to_string(uid++) + ":100::/nonexistent:/usr/sbin/nologin\n";
        }
        shadow_file = dir.write("shadow", shadow);
        passwd_file = dir.write("passwd", passwd);
        // Only the owner, root, may read the file, so a process with another effective user id has
        // to raise it before the lookup.
        chmod(shadow_file.c_str(), 0600);
    }

    // In a child: the case's files over the system's, then body.
    std::string with_accounts(const std::function<std::string()> &body) const {
        // The mounts, user ids and system call filters set up here end with the child. Only the
        // returned text reaches the parent: changes body makes to captured variables are lost, and
        // so is a failed EXPECT inside it.
        return in_child([&]() -> std::string {
            // The mounts must be made private before the two binds; on a shared root the binds
            // would otherwise spread to the host's /etc. A failure returns a text that no case
            // expects.
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(shadow_file.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0 ||
                mount(passwd_file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
                return "no private /etc";
            return body();
        });
    }

    std::string sha, md5;
    std::vector<Account> accounts;
    TempDir dir;
    std::string shadow_file, passwd_file;
};

TEST_F(SaslSystemCheck, PasswordsAreCheckedWithAgeingAndExpiry) {
    struct Row {
        const char *user, *pass;
        int result;
    };
    // Some rows type what is stored rather than a password: "*" for "star", and part of the hash
    // for "badsalt". "*0" is a string crypt(3) can return on failure, which must not count as a
    // match either. "secret" is a mere prefix of the right password.
    const Row rows[] = {
        {"s6", "secret6", SASL_OK},
        {"s6", "secret7", SASL_BADAUTH},
        {"s6", "secret", SASL_BADAUTH},
        {"s1", "secret1", SASL_OK},
        {"s1", "secret6", SASL_BADAUTH},
        {"nosuchuser", "secret6", SASL_NOUSER},
        {"expired", "secret6", SASL_EXPIRED},
        {"expired", "wrong", SASL_BADAUTH}, // the password first
        {"lastday", "secret6", SASL_OK},
        {"nomax", "secret6", SASL_OK},
        {"nochange", "secret6", SASL_OK},
        {"disabled", "secret6", SASL_DISABLED},
        {"expirestoday", "secret6", SASL_OK},
        {"expire0", "secret6", SASL_OK},
        // Hashes no password matches: locked, empty, or unusable by crypt(3).
        {"locked", "secret6", SASL_BADAUTH},
        {"bang", "", SASL_BADAUTH},
        {"star", "*", SASL_BADAUTH},
        {"empty", "", SASL_BADAUTH},
        {"empty", "x", SASL_BADAUTH},
        {"badsalt", "*0", SASL_BADAUTH},
        {"badsalt", "nonsense", SASL_BADAUTH},
    };
    std::string expected;
    // Both sides are built as lines such as "s6/secret6: 0", so a mismatch names the user and
    // password concerned.
    for (const Row &r : rows) expected += std::string(r.user) + "/" + r.pass + ": " + std::to_string(r.result) + "\n";
    const std::string out = with_accounts([&] {
        std::string s;
        SystemConn c;
        if (!c.ready()) return std::string("no connection");
        // One connection serves all rows, so a result must not depend on the check before it.
        for (const Row &r : rows) s += std::string(r.user) + "/" + r.pass + ": " + std::to_string(c.check(r.user, r.pass)) + "\n";
        return s;
    });
    EXPECT_EQ(out, expected);
}

TEST_F(SaslSystemCheck, AVerifiedPasswordFillsTheMailAddressAndNoPasswordIsLogged) {
    using namespace std::string_literals;
    const std::string out = with_accounts([] {
        std::string s;
        {
            // The wrong password comes first, to show that the property is still absent after a
            // failure and filled by the success that follows.
            SystemConn c({SASL_AUX_MAILADDR});
            s += c.outcome(c.check("s6", "secret7")) + "\n";
            s += c.outcome(c.check("s6", "secret6")) + "\n";
            for (const char *line : {"SASLUNIX: checking password: s6, ********", "SYSTEM: checking password: s6, ********",
                                     "SYSTEM: username/password failed (-13)", "SASLUNIX: username/password passed",
                                     "SASLUNIX: sasl_system_checkpass returns success"})
                if (!c.logged(line)) s += "missing: "s + line + "\n";
            // Both passwords tried on this connection begin with "secret", so one search covers
            // them.
            if (c.all_log().find("secret") != std::string::npos) s += "a password was logged\n";
        }
        {
            SystemConn c({SASL_AUX_MAILADDR});
            // 256 bytes give -7 and 255 bytes the ordinary mismatch, -13, which places the length
            // limit between them.
            const int r = c.check("s6", std::string(256, 'x'));
            s += c.outcome(r) + "\n" + c.outcome(c.check("s6", std::string(255, 'x'))) + "\n";
        }
        return s;
    });
    // The value is 15 bytes long: the 14 characters of the address and its terminating NUL.
    EXPECT_EQ(out, "-13 [] 6=absent\n0 [] 6=mem:" + hex("s6@example.org\0", 15) + "\n-7 [] 6=absent\n-13 [] 6=absent\n");
}

// A root process running with another effective user id: the id is
// raised to 0 for the check and set back.
TEST_F(SaslSystemCheck, TheEffectiveUserIdIsRaisedForTheCheckAndSetBack) {
    const uid_t test = uid_of("vorltest");
    const std::string out = with_accounts([&] {
        SystemConn c;
        // The connection is set up as root first. seteuid leaves the real user id at 0, which is
        // what allows the check to raise the effective id again.
        if (seteuid(test) != 0) return std::string("no seteuid");
        std::string s;
        // Success and failure are both tried, since the id has to be set back on either way out.
        for (const char *pass : {"secret6", "wrong"}) {
            s += std::to_string(c.check("s6", pass)) + " ";
            s += "during " + std::to_string(c.euid_at("SYSTEM: checking password")) + " after " +
                 std::to_string(geteuid()) + "\n";
            // euid_at reports the first matching line, so without this the second round would read
            // the id logged in the first.
            c.log.clear();
        }
        return s;
    });
    const std::string after = " after " + std::to_string(test) + "\n";
    EXPECT_EQ(out, "0 during 0" + after + "-13 during 0" + after);
}

TEST_F(SaslSystemCheck, AFailedRaiseFailsTheCheck) {
    const uid_t test = uid_of("vorltest");
    const std::string err = dir.file("stderr");
    const std::string out = with_accounts([&] {
        SystemConn c;
        // The file is opened while the process is still root, and the filter comes last. Only the
        // child's stderr is redirected; the parent's stays as it was.
        if (!freopen(err.c_str(), "w", stderr) || seteuid(test) != 0 || !refuse_seteuid_to(0))
            return std::string("no start");
        const int r = c.check("s6", "secret6");
        // in_child leaves through _exit, which flushes no stdio buffers.
        fflush(stderr);
        // " checked" would appear if the password check had been reached in spite of the failed
        // raise.
        return std::to_string(r) + (c.logged("SYSTEM: checking password") ? " checked" : "") + " euid " +
               std::to_string(geteuid());
    });
    EXPECT_EQ(out, "-1 euid " + std::to_string(test));
    EXPECT_EQ(read_file(err), "seteuid(0) failed user=s6, euid=" + std::to_string(test) +
                                  ", uid=0, errno=1: Operation not permitted\n");
}

// Going on with root's effective id after the check would leave the whole
// process privileged: the process ends.
TEST_F(SaslSystemCheck, AFailedRestoreEndsTheProcess) {
    const uid_t test = uid_of("vorltest");
    // This is a regular expression, hence the escaped parentheses.
    const std::string line = "seteuid\\(" + std::to_string(test) + "\\) failed user=s6, euid=0, uid=0, errno=1: "
                             "Operation not permitted";
    for (const char *pass : {"secret6", "wrong"}) {
        SCOPED_TRACE(pass);
        // Two processes are nested here: EXPECT_EXIT runs the block in one, and with_accounts
        // forks another inside it. When the inner one ends with status 1, in_child returns "exit
        // 1" and the outer one exits with 7. "returned" or "no start" leads to status 0 and fails
        // the case. The inner process inherits stderr, so its message reaches the pattern.
        EXPECT_EXIT(
            {
                std::string failure = with_accounts([&] {
                    SystemConn c;
                    // The filter must follow seteuid, or it would refuse this very call. It lets
                    // the raise to 0 through, so only setting the id back fails.
                    if (seteuid(test) != 0 || !refuse_seteuid_to(test)) return std::string("no start");
                    c.check("s6", pass);
                    return std::string("returned");
                });
                std::fprintf(stderr, "%s\n", failure.c_str());
                _exit(failure == "exit 1" ? 7 : 0);
            },
            ::testing::ExitedWithCode(7), line);
    }
}

// An entry longer than the lookup's buffer cannot be read.
TEST_F(SaslSystemCheck, AnEntryThatCannotBeReadIsALookupError) {
    // The temporary stream closes at the end of the statement, so the entry is in the file before
    // the child mounts it. Its hash field is 1103 bytes long.
    std::ofstream(shadow_file, std::ios::app) << "long:$6$" << std::string(1100, 'x') << ":19000::::::\n";
    const std::string out = with_accounts([&] {
        SystemConn c;
        const int r = c.check("long", "secret6");
        // Errno 34 is ERANGE; the error detail carries its text and the log its number.
        return c.outcome(r) +
               (c.logged("SYSTEM: username/password failed (password lookup error, errno=34)") ? "" : " unlogged");
    });
    EXPECT_EQ(out, "-1 [password lookup error: Numerical result out of range]");
}

// ---- The source ---------------------------------------------------------------------

TEST_F(SaslSystemCheck, TheSourceOffersPlainOverTheHostAccounts) {
    int version = 0, count = 0;
    const sasl_server_plug_t *plug = nullptr;
    // A highest supported version of 0 is refused; 1 is accepted.
    EXPECT_EQ(sasl_systempw_init(nullptr, "SYSTEM", 0, &version, &plug, &count), SASL_BADVERS);
    ASSERT_EQ(sasl_systempw_init(nullptr, "SYSTEM", 1, &version, &plug, &count), SASL_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(version, 1);
    EXPECT_STREQ(plug->mech_name, "PLAIN");
    EXPECT_EQ(plug->max_ssf, 0u);
    // The combined value is 0 only if both fields are.
    EXPECT_EQ(plug->security_flags | plug->features, 0u);
    EXPECT_EQ(plug->mech_free, nullptr);
    using namespace std::string_literals;
    const std::string out = with_accounts([&] {
        // Here the source is registered with the server, so start_plain reaches it through a PLAIN
        // exchange instead of the direct call that check makes.
        SystemConn c({SASL_AUX_MAILADDR}, sasl_systempw_init);
        if (!c.ready()) return "no connection"s;
        std::string s;
        // The right password goes first: the failure after it must leave the mail address absent
        // again.
        for (const char *pass : {"secret1", "secret6"}) s += c.outcome(c.start_plain("s1", pass)) + "\n";
        // The placeholders make it visible that the query wrote the mechanism name into the first
        // slot.
        const char *mechs[2] = {"x", "x"};
        const int known = plug->user_query(nullptr, &c.conn->sparams, "s1", 1, mechs);
        s += std::to_string(known) + " " + mechs[0] + "\n";
        s += std::to_string(plug->user_query(nullptr, &c.conn->sparams, "nosuchuser", 1, mechs)) + "\n";
        // No new password: system passwords cannot be removed.
        s += std::to_string(plug->setpass(nullptr, &c.conn->sparams, "s1", nullptr, 0, nullptr, 0, 0)) + "\n";
        return s;
    });
    EXPECT_EQ(out, "0 [] 6=mem:" + hex("s1@example.org\0", 15) + "\n-13 [] 6=absent\n0 PLAIN\n-20\n-11\n");
}

} // namespace
