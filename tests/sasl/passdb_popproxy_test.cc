// passdb_popproxy_test.cc - the password transition from the POP proxy
// into the password database: a PLAIN login that a real POP3 server
// (dovecot on loopback, plaintext logins allowed) accepts puts the
// password into the database, and CRAM-MD5 then works against it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "sasl/passdb_fixture.h"

using namespace sasl_test;

namespace {

// dovecot serving POP3 on a free loopback port for one user, dora/dora-pw.
class PopServer {
public:
    // Returns false with the reason in why when dovecot is missing or does not come up, and leaves
    // it to the caller whether that skips or fails the test.
    bool start(std::string &why) {
        std::string program = vorl::test::find_program("dovecot");
        // The sbin directories are often not in an ordinary user's PATH, so the usual place is
        // tried as well.
        if (program.empty() && access("/usr/sbin/dovecot", X_OK) == 0) program = "/usr/sbin/dovecot";
        if (program.empty() || access("/usr/lib/dovecot/pop3", X_OK) != 0) {
            why = "dovecot-core and dovecot-pop3d are not installed";
            return false;
        }
        port = vorl::test::free_port();
        const passwd *self = getpwuid(geteuid());
        const passwd *low = geteuid() == 0 ? getpwnam("dovenull") : self;
        if (!low) low = getpwnam("nobody");
        const std::string d = dir_.path();
        // The empty fields after the password leave uid, gid and home to the static userdb in the
        // configuration.
        dir_.write("passwd", "dora:{PLAIN}dora-pw::::::\n");
        dir_.write("home/.keep", "");
        // All state, logs and mail stay under the temporary directory. Plaintext logins must be
        // allowed because ssl is off, and a failure delay of 0 keeps a refused login from slowing
        // the test. first_valid_uid is lowered so that system accounts with small uids may own the
        // mailbox.
        dir_.write("dovecot.conf",
                   "base_dir = " + d + "/run\nstate_dir = " + d + "/state\nlog_path = " + d +
                       "/dovecot.log\nprotocols = pop3\nlisten = 127.0.0.1\nssl = no\n"
                       "disable_plaintext_auth = no\nauth_failure_delay = 0\nauth_mechanisms = plain\n"
                       "default_internal_user = " + std::string(self ? self->pw_name : "root") +
                       "\ndefault_login_user = " + low->pw_name + "\nfirst_valid_uid = 1\n"
                       "mail_location = maildir:" + d + "/home/%u\n"
                       "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + d + "/passwd\n}\n"
                       "userdb {\n  driver = static\n  args = uid=" + std::to_string(low->pw_uid) +
                       " gid=" + std::to_string(low->pw_gid) + " home=" + d + "/home/%u\n}\n"
                       "service anvil {\n  chroot =\n}\nservice pop3-login {\n  chroot =\n"
                       "  inet_listener pop3 {\n    port = " + std::to_string(port) + "\n  }\n}\n");
        // Lets a server process running under another account reach the files below the directory.
        chmod(d.c_str(), 0755);
        if (geteuid() == 0) chmod(dir_.file("home").c_str(), 0777);
        // With -F dovecot stays in the foreground, so the process started here is the one that
        // stop() ends.
        peer_ = std::make_unique<vorl::test::Peer>(
            std::vector<std::string>{program, "-F", "-c", dir_.file("dovecot.conf")}, dir_.file("dovecot.out"));
        if (!peer_->wait_port(port)) {
            why = "dovecot did not start: " + vorl::test::read_file(dir_.file("dovecot.out")) +
                  vorl::test::read_file(dir_.file("dovecot.log"));
            return false;
        }
        return true;
    }
    // peer_ is null when start() gave up before launching anything.
    ~PopServer() {
        if (peer_) peer_->stop();
    }
    int port = -1;

private:
    // Declared before peer_ and so destroyed after it: the directory outlives the server that uses
    // it.
    vorl::test::TempDir dir_;
    std::unique_ptr<vorl::test::Peer> peer_;
};

class SaslPassdbPopProxy : public PassdbCase {};

TEST_F(SaslPassdbPopProxy, PlainLoginThroughTheProxyFillsTheDatabase) {
    PopServer pop;
    std::string why;
    if (!pop.start(why)) {
        // A CI run must have dovecot, so its absence fails there instead of passing unnoticed as a
        // skip.
        if (vorl::test::in_ci()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    opts.values = {{"ENABLE", "PASSDB/*,POPPROXY/*"},
                   {"SERVER", "127.0.0.1:" + std::to_string(pop.port)},
                   {"TRANSITION_CRITERIA", "PLAIN"},
                   {"TRANSITION_ADD", "PASSDB/PLAIN"}};
    start();
    // Has to follow start(), which initialises the framework anew, and precede the connections
    // that are to offer the proxy.
    ASSERT_EQ(sasl_server_add_plugin("POPPROXY", sasl_popproxy_init), SASL_OK);
    EXPECT_NE(cram_login(connect(), "dora", "dora-pw"), SASL_OK) << "not in the database yet";
    sasl_conn_t *conn = connect();
    sasl_security_properties_t props{};
    props.max_ssf = 256; // plaintext mechanisms allowed
    sasl_setprop(conn, SASL_SEC_PROPS, &props);
    ASSERT_EQ(plain_login(conn, "dora", "dora-pw"), SASL_OK);
    EXPECT_EQ(std::string(conn->asource), "POPPROXY");
    // Checked right after the login: the entry is written within that exchange, as the default
    // entry and not one for smtp.
    EXPECT_TRUE(has("dora.default.clear"));
    // A fresh connection, so the CRAM-MD5 login rests on the database entry alone.
    conn = connect();
    EXPECT_EQ(cram_login(conn, "dora", "dora-pw"), SASL_OK);
    EXPECT_EQ(std::string(conn->asource), "PASSDB");
    EXPECT_EQ(plain_login(connect(), "dora", "wrong"), SASL_BADAUTH);
}

} // namespace
