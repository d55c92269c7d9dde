// The POP proxy source: PLAIN passwords checked by logging in to a POP3
// server, a real one (dovecot, started here on loopback from a
// configuration of the case's own) and a scripted one for the replies a
// real server does not give.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sasl/sasl_sources.h"
#include "sasl/test_sources.h"
#include "support/testkit.h"
#include "vorl/sasl/sasl.h"

namespace {

using sasl_test::plain_message;
using namespace std::chrono_literals;

// ---- A real POP3 server ----------------------------------------------------------------------

// dovecot on 127.0.0.1 and 127.0.0.2, a plain and a TLS port each, with a
// certificate for 127.0.0.1 made now.  Users: alice/secret, pfx.bob/hunter2.
// Plaintext logins are refused on connections that are not secured;
// dovecot holds a connection from 127.0.0.1 to 127.0.0.2 for one.
class Dovecot {
  public:
    // Fills in the ports, certificate, password file and configuration before launching the
    // server. The order matters because config() writes the port numbers and the certificate path
    // into the file dovecot reads once it starts. On false, why holds the reason for the caller to
    // report.
    bool start(std::string &why) {
        const std::string program = program_path();
        // The pop3 service binary comes in a package of its own, so finding the main program is
        // not enough.
        if (program.empty() || access("/usr/lib/dovecot/pop3", X_OK) != 0) {
            why = "dovecot-core and dovecot-pop3d are not installed";
            return false;
        }
        plain_port = vorl::test::free_port();
        // Nothing holds the first port between the two calls, so the second may return the same
        // number. Two listeners on one port would keep dovecot from starting.
        do tls_port = vorl::test::free_port();
        while (tls_port == plain_port);
        int status = 0;
        const std::string out = vorl::test::run_command(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1"
            " -addext subjectAltName=IP:127.0.0.1 -keyout " + dir_.file("key.pem") + " -out " + cafile() + " 2>&1",
            &status);
        if (status != 0) {
            why = "openssl req: " + out;
            return false;
        }
        // The second user exists only under the prefixed name, so a login as plain bob succeeds
        // just when the proxy has put pfx. in front.
        dir_.write("passwd", "alice:{PLAIN}secret::::::\npfx.bob:{PLAIN}hunter2::::::\n");
        // The file is there so that the home directory exists for the chmod below and for the mail
        // directories dovecot makes under it.
        dir_.write("home/.keep", "");
        dir_.write("dovecot.conf", config());
        // Unprivileged processes must reach the directory.
        chmod(dir_.path().c_str(), 0755);
        // As root, the mail processes run under another account, which has to create each user's
        // maildir in here.
        if (geteuid() == 0) chmod(dir_.file("home").c_str(), 0777);
        // With -F dovecot stays in the foreground, so the process started here remains the server
        // itself and stopping it stops the service.
        peer_ = std::make_unique<vorl::test::Peer>(
            std::vector<std::string>{program, "-F", "-c", dir_.file("dovecot.conf")}, dir_.file("dovecot.out"));
        // Both ports must accept connections before a case runs, or a login could meet a refusal
        // that has nothing to do with the proxy. On failure the program's output and its log are
        // joined, since an error may land in either.
        if (!peer_->wait_port(plain_port) || !peer_->wait_port(tls_port)) {
            why = "dovecot did not start: " + vorl::test::read_file(dir_.file("dovecot.out")) +
                  vorl::test::read_file(dir_.file("dovecot.log"));
            return false;
        }
        return true;
    }
    // The peer is absent when start() gave up before launching. Stopping it here, before the
    // members are destroyed, means the server is gone by the time its directory is.
    ~Dovecot() {
        if (peer_) peer_->stop();
    }

    std::string cafile() const { return dir_.file("cert.pem"); }
    std::string log() const { return vorl::test::read_file(dir_.file("dovecot.log")); }
    // Both stay -1 until start() has picked them.
    int plain_port = -1, tls_port = -1;

  private:
    // An ordinary user's PATH often leaves out /usr/sbin, so that place is tried by hand. An empty
    // result means the program is in neither.
    static std::string program_path() {
        std::string p = vorl::test::find_program("dovecot");
        if (p.empty() && access("/usr/sbin/dovecot", X_OK) == 0) p = "/usr/sbin/dovecot";
        return p;
    }

    // As root the login and mail processes run as dovecot's unprivileged
    // account (dovecot refuses root for them); otherwise all run as the
    // current user.
    std::string config() const {
        const passwd *self = getpwuid(geteuid());
        const passwd *low = geteuid() == 0 ? getpwnam("dovenull") : self;
        if (!low) low = getpwnam("nobody");
        const std::string user = self ? self->pw_name : "root";
        const std::string d = dir_.path();
        const std::string listener = "    address = 127.0.0.1, 127.0.0.2\n";
        // Runtime state and logs go under the temporary directory, apart from any installed
        // dovecot. A zero auth_failure_delay keeps the wrong-password cases quick, and
        // disable_plaintext_auth produces the refusal of USER that one case expects. The chroot
        // settings are emptied because an unprivileged process may not chroot, and first_valid_uid
        // is lowered so that system accounts may own mail.
        return "base_dir = " + d + "/run\n"
               "state_dir = " + d + "/state\n"
               "log_path = " + d + "/dovecot.log\n"
               "protocols = pop3\n"
               "listen = 127.0.0.1, 127.0.0.2\n"
               "ssl = yes\n"
               "ssl_cert = <" + cafile() + "\n"
               "ssl_key = <" + d + "/key.pem\n"
               "disable_plaintext_auth = yes\n"
               "auth_failure_delay = 0\n"
               "auth_mechanisms = plain\n"
               "default_internal_user = " + user + "\n"
               "default_login_user = " + low->pw_name + "\n"
               "first_valid_uid = 1\n"
               "mail_location = maildir:" + d + "/home/%u\n"
               "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + d + "/passwd\n}\n"
               "userdb {\n  driver = static\n  args = uid=" + std::to_string(low->pw_uid) +
               " gid=" + std::to_string(low->pw_gid) + " home=" + d + "/home/%u\n}\n"
               "service anvil {\n  chroot =\n}\n"
               "service pop3-login {\n  chroot =\n"
               "  inet_listener pop3 {\n    port = " + std::to_string(plain_port) + "\n  }\n"
               "  inet_listener pop3s {\n    port = " + std::to_string(tls_port) + "\n    ssl = yes\n  }\n}\n";
    }

    // Declared before peer_, so it is destroyed after it.
    vorl::test::TempDir dir_;
    std::unique_ptr<vorl::test::Peer> peer_;
};

// ---- A scripted POP3 server ------------------------------------------------------------------

// One connection's script: the greeting, then one reply per command line
// received; each reply's pieces are written apart, the next only after the
// client has read the one before.  A piece "CLOSE" hangs up instead.
using Script = std::vector<std::vector<std::string>>;

// Accepts one connection per script on a loopback port, in order, and
// keeps what each client sent until it hung up.
class ScriptedPop {
  public:
    // Port 0 in the zeroed address lets the kernel choose, and getsockname() then tells which port
    // it was. If a step fails the constructor returns with port still -1 and no thread running, so
    // a case should check port before using it.
    explicit ScriptedPop(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        // Sized before the thread starts, because serve() hands out references to the elements and
        // a later resize would leave them dangling.
        received.resize(scripts_.size());
        thread_ = std::thread([this] { serve(); });
    }
    // A std::thread destroyed while still joinable ends the program, so a case that stops early at
    // a failed assertion must pass through join() too.
    ~ScriptedPop() { join(); }
    // May be called twice: a case calls it to read the results and the destructor calls it again.
    // The listener is closed after the thread has ended, since serve() still polls and accepts on
    // it.
    void join() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
    }

    int port = -1;
    std::vector<std::string> received; // per connection, read after join()

  private:
    // A hang-up also counts as readable, and the recv() that follows then reports the end of the
    // stream. False means ten seconds passed or poll() failed, which keeps a stuck client from
    // hanging the whole test.
    static bool wait_readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 10000) == 1;
    }

    // The descriptor of this process's end of the connection s accepted.
    static int client_end(int s) {
        sockaddr_in peer{}, mine{};
        socklen_t len = sizeof peer;
        getpeername(s, reinterpret_cast<sockaddr *>(&peer), &len);
        for (int fd = 0; fd < 4096; fd++) {
            len = sizeof mine;
            // getsockname() fails for closed numbers and for files that are not sockets, which
            // passes over them. The length is reset each round because the call overwrites it.
            if (fd == s || getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &len) != 0) continue;
            if (mine.sin_family == AF_INET && mine.sin_port == peer.sin_port &&
                mine.sin_addr.s_addr == peer.sin_addr.s_addr)
                return fd;
        }
        return -1;
    }

    // Reads until one more line end arrived; false at the end of the stream.
    static bool read_line(int s, std::string &got) {
        // Compares counts of line feeds, so a line may arrive in any number of reads. With "USER
        // alice" already held the count is 1; "PASS sec" leaves it at 1 and "ret" with its line
        // end makes it 2. Two lines arriving together satisfy one call, so this suits a client
        // that waits for each reply before sending more. A timeout also gives false.
        const size_t before = std::count(got.begin(), got.end(), '\n');
        char buf[512];
        while (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) == before) {
            if (!wait_readable(s)) return false;
            const ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // Plays one script on the accepted connection s and appends what the client sends to got. The
    // caller closes s afterwards.
    void run(int s, const Script &script, std::string &got) {
        const int client = client_end(s);
        for (size_t i = 0; i < script.size(); i++) {
            // Entry 0 is the greeting, sent unasked; each later entry waits for one command line
            // first.
            if (i > 0 && !read_line(s, got)) return;
            const std::vector<std::string> &pieces = script[i];
            for (size_t k = 0; k < pieces.size(); k++) {
                // Returning skips the final drain, and serve() closes the socket at once, which is
                // the hang-up the client sees.
                if (pieces[k] == "CLOSE") return;
                // The client may already have hung up. Without MSG_NOSIGNAL the send would then
                // raise SIGPIPE and kill the test process.
                send(s, pieces[k].data(), pieces[k].size(), MSG_NOSIGNAL);
                if (k + 1 < pieces.size())
                    vorl::test::wait_until([client] {
                        // Counts the bytes the client has received but not yet read. Waiting for
                        // zero keeps two pieces from merging into one read, which would hide the
                        // splits the case is about. With no client descriptor there is nothing to
                        // ask, so the next piece goes out immediately.
                        int queued = 0;
                        return client < 0 || (ioctl(client, FIONREAD, &queued) == 0 && queued == 0);
                    }, 5s);
            }
        }
        // The rest, until the client hangs up.
        char buf[512];
        // Catches the closing QUIT, which no script entry answers; closing s earlier would lose it
        // from the record. An empty script spends its whole connection here, so the client has to
        // give up within ten seconds for its QUIT to be seen.
        while (wait_readable(s)) {
            const ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }

    // Runs on the thread and handles one connection at a time, so the i-th connection gets
    // scripts_[i] and fills received[i]. If fewer clients come than there are scripts, the wait
    // for the next one times out and the thread ends.
    void serve() {
        for (size_t i = 0; i < scripts_.size(); i++) {
            if (!wait_readable(listener_)) return;
            const int s = accept(listener_, nullptr, nullptr);
            if (s < 0) return;
            run(s, scripts_[i], received[i]);
            close(s);
        }
    }

    std::vector<Script> scripts_;
    int listener_ = -1;
    std::thread thread_;
};

// ---- The cases ----------------------------------------------------------------------------------

class SaslPopProxy : public ::testing::Test {
  protected:
    void TearDown() override { stop_sasl(); }

    // Starts the framework with the POP proxy registered over opts: the
    // registration's result.
    int start_sasl() {
        // Ending the earlier run first lets one case register again and again with different
        // options.
        stop_sasl();
        // Set on each start because the cases replace opts.values as a whole, which drops this
        // entry.
        opts.values["ENABLE"] = "POPPROXY/*";
        EXPECT_EQ(sasl_server_init(opts.callbacks(), "test"), SASL_OK);
        // Set even if the registration below is refused, since the framework itself was started
        // and still needs its sasl_done().
        running_ = true;
        return sasl_server_add_plugin("POPPROXY", sasl_popproxy_init);
    }
    void stop_sasl() {
        // The connection must go before sasl_done() shuts the library down.
        sasl_dispose(&conn);
        if (running_) sasl_done();
        running_ = false;
    }

    // One PLAIN exchange on a fresh connection (kept until the next one).
    int login(const std::string &user, const std::string &pass) {
        // PLAIN carries name and password in the client's first message, so the result of
        // sasl_server_start() is already the verdict. The connection is kept so that detail() and
        // sasl_getprop() can still ask it about the exchange.
        sasl_dispose(&conn);
        EXPECT_EQ(sasl_server_new("pop", "mx.example.org", nullptr, nullptr, nullptr, opts.callbacks(), 0, &conn),
                  SASL_OK);
        sasl_security_properties_t props{};
        props.max_ssf = 256; // plaintext mechanisms allowed
        sasl_setprop(conn, SASL_SEC_PROPS, &props);
        const std::string msg = plain_message("", user, pass);
        const char *out = nullptr;
        unsigned outlen = 0;
        return sasl_server_start(conn, "PLAIN", msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen);
    }
    std::string detail() const { return sasl_errdetail(conn); }
    std::string logged() const {
        std::string all;
        for (const auto &l : opts.log) all += l.second + "\n";
        return all;
    }

    // Starts the server on first use and keeps the object even when that fails, so a second call
    // does not try again. The reason goes into skip_, which NEED_DOVECOT() checks. In CI a server
    // that cannot start also counts as a failure, so the cases do not quietly drop out there.
    Dovecot &dovecot() {
        if (!dovecot_) {
            dovecot_ = std::make_unique<Dovecot>();
            std::string why;
            if (!dovecot_->start(why)) {
                if (vorl::test::in_ci()) ADD_FAILURE() << why;
                skip_ = why;
            }
        }
        return *dovecot_;
    }
    static std::string at(const char *host, int port) { return std::string(host) + ":" + std::to_string(port); }

    sasl_test::Options opts;
    sasl_conn_t *conn = nullptr;
    std::unique_ptr<Dovecot> dovecot_;
    // Empty unless dovecot() failed to start the server.
    std::string skip_;

  private:
    bool running_ = false;
};

// A macro and not a function, because GTEST_SKIP() returns from the function it stands in, and
// that has to be the test body.
#define NEED_DOVECOT()                                \
    do {                                              \
        dovecot();                                    \
        if (!skip_.empty()) GTEST_SKIP() << skip_;    \
    } while (0)

TEST_F(SaslPopProxy, OptionsAreReadAtRegistration) {
    struct Row {
        const char *server;
        int result;
    };
    // The refused rows cover an absent and an empty list, an empty entry, an entry with a port but
    // no host, names that do not resolve, and bad ports: none, one above 65535, and one with a
    // trailing letter. The accepted rows show that blanks and tabs around entries and before the
    // colon are ignored.
    const Row rows[] = {
        {nullptr, SASL_BADPARAM},
        {"", SASL_BADPARAM},
        {"127.0.0.1,,127.0.0.1", SASL_BADPARAM},
        {"127.0.0.1, :110", SASL_BADPARAM},
        {"no-such-host.invalid", SASL_BADPARAM},
        {"127.0.0.300", SASL_BADPARAM},
        {"127.0.0.1:", SASL_BADPARAM},
        {"127.0.0.1:65536", SASL_BADPARAM},
        {"127.0.0.1:11x", SASL_BADPARAM},
        {"127.0.0.1", SASL_OK},
        {"127.0.0.1 \t:1110,\t127.0.0.2", SASL_OK},
        {"1.1.1.1,2.2.2.2,3.3.3.3,not a host at all", SASL_OK}, // entries after the third are ignored
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.server ? row.server : "(absent)");
        // Removing the entry first keeps the absent case apart from the empty string, and from the
        // value of the row before.
        opts.values.erase("SERVER");
        if (row.server) opts.values["SERVER"] = row.server;
        EXPECT_EQ(start_sasl(), row.result);
    }
    opts.values["SERVER"] = "127.0.0.1:" + std::string(250, '1');
    EXPECT_EQ(start_sasl(), SASL_BADPARAM) << "SERVER of 256 characters";

    const sasl_server_plug_t *list = nullptr;
    int version = 0, count = 0;
    opts.values["SERVER"] = "127.0.0.1";
    start_sasl();
    sasl_utils_t utils{};
    // Calls the entry point directly with version 0. There is no option callback to use, so the
    // refusal has to come from the version alone.
    utils.getopt = nullptr;
    EXPECT_EQ(sasl_popproxy_init(&utils, "POPPROXY", 0, &version, &list, &count), SASL_BADVERS);
}

// Servers are tried in order, at 110 (995 with TLS) unless a port is given;
// when none answers the exchange is unavailable, naming the last server.
TEST_F(SaslPopProxy, ServersAreTriedInOrderOnTheirPorts) {
    // Nothing listens on this port, so connecting to it is refused at once and does not time out.
    const int closed = vorl::test::free_port();
    opts.values = {{"SERVER", "127.0.0.3, 127.0.0.3:" + std::to_string(closed) + ", 127.0.0.4:" +
                                  std::to_string(closed) + ", 127.0.0.5"},
                   {"LOG_LEVEL", "5"}};
    for (const char *mode : {"0", "1", "2"}) {
        SCOPED_TRACE(mode);
        opts.values["TLS_MODE"] = mode;
        // Otherwise a line logged in an earlier mode could satisfy the checks of this one.
        opts.log.clear();
        ASSERT_EQ(start_sasl(), SASL_OK);
        EXPECT_EQ(login("alice", "secret"), SASL_UNAVAIL);
        const std::string port = mode[0] == '0' ? "110" : "995";
        EXPECT_TRUE(opts.logged("Proxy POP: Connecting to server '127.0.0.3' on port " + port)) << logged();
        EXPECT_TRUE(opts.logged("Proxy POP: Connecting to server '127.0.0.3' on port " + std::to_string(closed)));
        EXPECT_TRUE(opts.logged("Proxy POP: Connecting to server '127.0.0.4' on port " + std::to_string(closed)));
        // The fourth entry is beyond the three that are kept, so it is not tried even though the
        // others all failed.
        EXPECT_FALSE(opts.logged("127.0.0.5"));
        EXPECT_TRUE(opts.logged("Proxy POP: Connection to host failed: Connection refused"));
        EXPECT_EQ(detail(), "Proxy POP: Connection to host '127.0.0.4' failed: Connection refused");
    }
}

TEST_F(SaslPopProxy, LogsInToAPopServerInTheClearAndOverTls) {
    NEED_DOVECOT();
    struct Row {
        const char *mode;
        int port;
    };
    // Modes 1 and 2 both use the TLS port, and both must verify against the certificate made for
    // this server.
    for (const Row &row : {Row{"0", dovecot().plain_port}, Row{"1", dovecot().tls_port}, Row{"2", dovecot().tls_port}}) {
        SCOPED_TRACE(row.mode);
        opts.values = {{"SERVER", at("127.0.0.1", row.port)},
                       {"TLS_MODE", row.mode},
                       {"CACERTFILE", dovecot().cafile()},
                       {"LOG_LEVEL", "6"}};
        opts.log.clear();
        ASSERT_EQ(start_sasl(), SASL_OK);
        ASSERT_EQ(login("alice", "secret"), SASL_OK) << detail() << "\n" << logged();
        const void *user = nullptr;
        ASSERT_EQ(sasl_getprop(conn, SASL_USERNAME, &user), SASL_OK);
        EXPECT_STREQ(static_cast<const char *>(user), "alice");
        EXPECT_TRUE(opts.logged("Proxy POP Send: USER alice"));
        EXPECT_TRUE(opts.logged("Proxy POP Send: PASS <omitted>"));
        EXPECT_TRUE(opts.logged("Proxy POP: username/password passed"));
        EXPECT_TRUE(opts.logged("Proxy POP Send: QUIT"));
        EXPECT_EQ(opts.logged("Proxy POP: Setting up to use TLS"), row.mode[0] != '0');
        // The log level is high enough to show the commands sent, so this checks that the password
        // stays out of them.
        EXPECT_FALSE(opts.logged("secret")) << logged();
    }
    EXPECT_NE(dovecot().log().find("Login: user=<alice>, method=PLAIN"), std::string::npos);
}

// Over TLS nothing is sent to a server whose certificate does not verify
// for the name configured, or that does not speak TLS.
TEST_F(SaslPopProxy, TlsRefusesAServerItCannotVerify) {
    NEED_DOVECOT();
    struct Row {
        const char *what;
        std::string server, cafile, detail;
    };
    // The first row sets no CA file, and the system store does not know a self-signed certificate.
    // The second trusts the certificate but connects by an address it does not name. The third
    // meets a plain POP3 greeting where a TLS handshake should be.
    const Row rows[] = {
        {"not trusted by the system", at("127.0.0.1", dovecot().tls_port), "",
         "Proxy POP: Could not verify the certificate of host '127.0.0.1': "},
        {"another name", at("127.0.0.2", dovecot().tls_port), dovecot().cafile(),
         "Proxy POP: Could not verify the certificate of host '127.0.0.2': "},
        {"no TLS", at("127.0.0.1", dovecot().plain_port), dovecot().cafile(),
         "Proxy POP: Could not establish TLS to host '127.0.0.1': "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        opts.values = {{"SERVER", row.server}, {"TLS_MODE", "2"}};
        if (!row.cafile.empty()) opts.values["CACERTFILE"] = row.cafile;
        ASSERT_EQ(start_sasl(), SASL_OK);
        EXPECT_EQ(login("alice", "secret"), SASL_UNAVAIL);
        // Compares just the beginning, since the reason that follows the colon is worded
        // elsewhere.
        EXPECT_EQ(detail().substr(0, row.detail.size()), row.detail) << detail();
    }
    // The server's own log is the witness here: had the name been sent, a line with it would
    // appear.
    EXPECT_EQ(dovecot().log().find("user=<alice>"), std::string::npos) << dovecot().log();

    // A CA file that cannot be read is refused at registration, before any login.
    opts.values = {{"SERVER", "127.0.0.1"}, {"TLS_MODE", "1"}, {"CACERTFILE", "/nonexistent/ca.pem"}};
    EXPECT_EQ(start_sasl(), SASL_BADPARAM);
}

TEST_F(SaslPopProxy, TheUserPrefixGoesBeforeTheName) {
    NEED_DOVECOT();
    opts.values = {{"SERVER", at("127.0.0.1", dovecot().plain_port)}, {"USER_PREFIX", "pfx."}, {"LOG_LEVEL", "6"}};
    ASSERT_EQ(start_sasl(), SASL_OK);
    EXPECT_EQ(login("bob", "hunter2"), SASL_OK) << detail();
    EXPECT_TRUE(opts.logged("Proxy POP Send: USER pfx.bob"));
    EXPECT_EQ(login("alice", "secret"), SASL_BADAUTH) << "pfx.alice is no user";
}

TEST_F(SaslPopProxy, TheNextServerServesWhenTheFirstRefusesTheConnection) {
    NEED_DOVECOT();
    // The first entry is a port nobody listens on, the second the real server.
    opts.values = {{"SERVER", at("127.0.0.1", vorl::test::free_port()) + ", " + at("127.0.0.1", dovecot().plain_port)}};
    ASSERT_EQ(start_sasl(), SASL_OK);
    EXPECT_EQ(login("alice", "secret"), SASL_OK) << detail();
    EXPECT_TRUE(opts.logged("Proxy POP: Connection to host failed: Connection refused"));
}

// A refused USER fails the exchange with the server's text; a refused PASS
// is a wrong password.
TEST_F(SaslPopProxy, RefusalsOfUserAndPass) {
    NEED_DOVECOT();
    opts.values = {{"SERVER", at("127.0.0.2", dovecot().plain_port)}};
    ASSERT_EQ(start_sasl(), SASL_OK);
    EXPECT_EQ(login("alice", "secret"), SASL_FAIL);
    EXPECT_EQ(detail(), "[AUTH] Plaintext authentication disallowed on non-secure (SSL/TLS) connections.");

    opts.values = {{"SERVER", at("127.0.0.1", dovecot().plain_port)}};
    ASSERT_EQ(start_sasl(), SASL_OK);
    EXPECT_EQ(login("alice", "wrong"), SASL_BADAUTH);
    EXPECT_EQ(detail(), "POP error: [AUTH] Authentication failed.");
}

// Replies are read as lines however they arrive.
TEST_F(SaslPopProxy, RepliesInPiecesAreReadAsLines) {
    // The breaks fall inside the status word, inside the text and between carriage return and line
    // feed, so a client that takes one read for one line would fail. QUIT has no entry, as the
    // script does not answer it.
    ScriptedPop pop({
        {{"+O", "K re", "ady\r", "\n"}, {"+", "OK\r\n"}, {"+OK logged in\r", "\n"}},
        {{"+OK ready\r\n"}, {"+OK\r\n"}, {"+OK\n"}}, // bare line feeds
    });
    ASSERT_GT(pop.port, 0);
    opts.values = {{"SERVER", at("127.0.0.1", pop.port)}};
    ASSERT_EQ(start_sasl(), SASL_OK);
    EXPECT_EQ(login("alice", "secret"), SASL_OK) << detail();
    EXPECT_EQ(login("alice", "secret"), SASL_OK) << detail();
    stop_sasl();
    pop.join();
    for (const std::string &got : pop.received) EXPECT_EQ(got, "USER alice\r\nPASS secret\r\nQUIT\r\n");
}

// What the server says is recorded as one line without controls.
TEST_F(SaslPopProxy, ServerTextsFailTheExchangeAsOneCleanLine) {
    struct Row {
        const char *what;
        Script script;
        int result;
        std::string detail, sent;
    };
    // These build the expected record of each row. QUIT is expected after a refusal, an overlong
    // line or a timeout, but not after the server hung up.
    const std::string quit = "QUIT\r\n", user = "USER alice\r\n", pass = "PASS secret\r\n";
    // In the second row the control byte turns into a space and the text stops at the carriage
    // return, giving "-ERR no way" without the second line. A refused USER loses its "-ERR "
    // prefix unless nothing follows it. The overlong line is 300 + 300 = 600 characters, sent in
    // two pieces, so the limit has to hold across reads.
    const Row rows[] = {
        {"greeting not positive", {{"HTTP/1.0 400 Bad\r\n"}}, SASL_FAIL, "POP Proxy Failure: HTTP/1.0 400 Bad", quit},
        {"greeting with controls and a second line", {{"-ERR no\x01way\rUSER mallory\r\n"}}, SASL_FAIL,
         "POP Proxy Failure: -ERR no way", quit},
        {"USER refused", {{"+OK\r\n"}, {"-ERR unknown\tuser\r\n"}}, SASL_FAIL, "unknown user", user + quit},
        {"USER refused bare", {{"+OK\r\n"}, {"-ERR\r\n"}}, SASL_FAIL, "-ERR", user + quit},
        {"PASS refused", {{"+OK\r\n"}, {"+OK\r\n"}, {"-ERR [AUTH] no\r\nmore\r\n"}}, SASL_BADAUTH,
         "POP error: [AUTH] no", user + pass + quit},
        {"a line beyond 512 bytes", {{std::string(300, 'x'), std::string(300, 'y') + "\r\n"}}, SASL_FAIL,
         "POP Proxy Failure: reply line longer than 512 bytes", quit},
        {"hang-up in a reply", {{"+OK\r\n"}, {"+O", "CLOSE"}}, SASL_FAIL,
         "POP Proxy Read Error: Connection reset by peer", user},
        {"hang-up", {{"+OK\r\n"}, {"CLOSE"}}, SASL_FAIL, "POP Proxy Read Error: Connection reset by peer", user},
        {"silence", {}, SASL_FAIL, "POP Proxy Read Error: Connection timed out", quit},
    };
    // Connections are served in order, so row i, script i and received[i] belong together as long
    // as each login makes exactly one connection.
    std::vector<Script> scripts;
    for (const Row &row : rows) scripts.push_back(row.script);
    ScriptedPop pop(scripts);
    ASSERT_GT(pop.port, 0);
    opts.values = {{"SERVER", at("127.0.0.1", pop.port)}};
    ASSERT_EQ(start_sasl(), SASL_OK);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(login("alice", "secret"), row.result);
        EXPECT_EQ(detail(), row.detail);
        // Comes after detail(), which reads from the connection.
        sasl_dispose(&conn);
    }
    stop_sasl();
    pop.join();
    for (size_t i = 0; i < std::size(rows); i++) EXPECT_EQ(pop.received[i], rows[i].sent) << rows[i].what;
}

// A line end in the name or password could smuggle a command: refused
// before anything is sent.
TEST_F(SaslPopProxy, LineEndsInNamesAreRefusedUnsent) {
    // Carriage return and line feed are each tried alone, in the name and in the password.
    const std::pair<std::string, std::string> logins[] = {
        {"al\nice", "secret"}, {"al\rice", "secret"}, {"alice", "se\ncret"}, {"alice", "se\rcret"}};
    // Each script would accept the login, so SASL_BADPROT can only come from the proxy's own
    // check.
    std::vector<Script> scripts(std::size(logins), Script{{"+OK\r\n"}, {"+OK\r\n"}, {"+OK\r\n"}});
    ScriptedPop pop(scripts);
    opts.values = {{"SERVER", at("127.0.0.1", pop.port)}};
    ASSERT_EQ(start_sasl(), SASL_OK);
    for (const auto &[user, pass] : logins) {
        EXPECT_EQ(login(user, pass), SASL_BADPROT);
        sasl_dispose(&conn);
    }
    stop_sasl();
    pop.join();
    // Not even a QUIT is expected.
    for (const std::string &got : pop.received) EXPECT_EQ(got, "");
}

} // namespace
