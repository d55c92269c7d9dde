// Cases of DIGEST-MD5 against independent implementations, each run as a
// separate process that speaks one message per line: Authen::SASL::Perl's
// client (tests/peers/digest_md5_client.pl), and the system SASL library's
// sample client and server (tests/peers/sasl_sample_peer.py).  The system
// library is never loaded into this process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "sasl/digest_fixture.h"
#include "support/testkit.h"

namespace sasl_test {
namespace {

using vorl::test::find_program;
using vorl::test::run_command;

// A peer on pipes, stopped by pid at the end.
class Peer {
  public:
    // Starts argv[0] by fork and execv with its standard input and output on two pipes. argv[0]
    // must be a path, as execv does not search PATH. If a pipe cannot be made, pid_ and both
    // descriptors stay at -1, and the destructor's checks skip them.
    explicit Peer(const std::vector<std::string> &argv) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child closes the parent's ends. If it kept in[1], it would hold a writer on its
            // own standard input and never see end of file there.
            close(in[1]);
            close(out[0]);
            std::vector<char *> args;
            // execv wants a null-terminated array of char pointers. The strings belong to argv,
            // which the child has in its own copy of the memory, so no further copy is needed.
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached when execv fails. _exit skips the exit handlers and the stdio buffers
            // inherited from the test process, which would otherwise run or be flushed twice. The
            // parent then sees the pipe close, and line() gives "(eof)".
            _exit(127);
        }
        // With out[1] still open here, read would never report end of file after the peer exits,
        // and line() would wait out its deadline instead of returning "(eof)".
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Peer() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            // Killed before it is waited for: a peer still blocked on its input would otherwise
            // hold up waitpid. The wait then reaps it, so no zombie stays behind.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void send(const std::string &line) {
        const std::string data = line + "\n";
        // A short write counts as a failure too. The assertion leaves send() alone, not the
        // calling test, which goes on to read the peer's next line.
        ASSERT_EQ(write(to_, data.data(), data.size()), ssize_t(data.size()));
    }
    // The next line, or "(timeout)" / "(eof)".
    std::string line() {
        // One deadline covers the whole line, so a peer that trickles out bytes without a newline
        // cannot stretch the wait beyond 20 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // The buffer is searched before polling, because one read may bring several lines. If
            // "rspauth=...\nOK\n" arrives at once, the first call returns the rspauth and the
            // second takes "OK" from buf_ without touching the pipe.
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return "(timeout)";
            char chunk[4096];
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return "(eof)";
            buf_.append(chunk, size_t(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

const std::string kPeers = std::string(VORL_SOURCE_DIR) + "/tests/peers/";

// Perl loads the module and runs the empty program "1", so a zero status means that the module
// itself can be loaded, not just that Perl exists.
bool have_perl_sasl() {
    int status = 0;
    run_command("/usr/bin/perl -MAuthen::SASL::Perl::DIGEST_MD5 -e 1 2>/dev/null", &status);
    return status == 0;
}

// Takes a bare program name, which find_program resolves, or a full path, which access checks. The
// cases below use both forms.
bool have_sample(const char *program) { return !find_program(program).empty() || access(program, X_OK) == 0; }

class SaslDigestPeers : public ServerCase {
  protected:
    void SetUp() override {
        ServerCase::SetUp();
        // The name has to be set before add(), which registers the source under it; slot 0 is free
        // because this fixture has a single source.
        source.name = "PASSDB";
        source.users["bob"] = "tanstaaf";
        ASSERT_EQ(source.add(0), SASL_OK);
        opts.values["ENABLE"] = "PASSDB/DIGEST-MD5";
        opts.proxy = true;
    }

    // One login of a peer client against our server: the peer's verdict
    // on our rspauth and our result.
    sasl_conn_t *login(Peer &peer, int expected) {
        // The assertions sit in login_on because a fatal one needs a function returning void.
        // After a failure there this function still returns the connection, so the caller's checks
        // run as well.
        sasl_conn_t *c = connect();
        login_on(c, peer, expected);
        return c;
    }
    void login_on(sasl_conn_t *c, Peer &peer, int expected) {
        // The server speaks first: challenge to the peer, response back, then our rspauth, which
        // the peer answers with "OK" once it has checked it.
        Reply chal = digest_start(c);
        ASSERT_EQ(chal.result, SASL_CONTINUE);
        peer.send(chal.out);
        const std::string resp = peer.line();
        ASSERT_EQ(resp.find("ERROR"), std::string::npos) << resp;
        Reply done = digest_step(c, resp);
        ASSERT_EQ(done.result, expected) << resp << "\n" << sasl_errdetail(c);
        // A refused login has no rspauth to hand on. The peer may still be waiting for a line, and
        // its destructor ends it.
        if (expected != SASL_OK) return;
        ASSERT_EQ(done.out.rfind("rspauth=", 0), 0u) << done.out;
        peer.send(done.out);
        EXPECT_EQ(peer.line(), "OK");
    }

    DigestSource source;
};

TEST_F(SaslDigestPeers, PerlClientLogsInAndAcceptsOurRspauth) {
    VORL_REQUIRE_PEER(have_perl_sasl(), "Authen::SASL::Perl (libauthen-sasl-perl)");
    {
        Peer perl({"/usr/bin/perl", kPeers + "digest_md5_client.pl", "bob", "tanstaaf", "smtp", "mx.example.org"});
        EXPECT_EQ(username(login(perl, SASL_OK)), "bob");
    }
    {
        // The password checked is still bob's, as the lookup goes by the username in the response;
        // alice is not among the source's users and appears just as the resulting login name.
        Peer perl({"/usr/bin/perl", kPeers + "digest_md5_client.pl", "bob", "tanstaaf", "smtp", "mx.example.org",
                   "alice"});
        EXPECT_EQ(username(login(perl, SASL_OK)), "alice");
    }
    Peer wrong({"/usr/bin/perl", kPeers + "digest_md5_client.pl", "bob", "nope", "smtp", "mx.example.org"});
    login(wrong, SASL_BADAUTH);
}

TEST_F(SaslDigestPeers, SampleClientLogsInAndAcceptsOurRspauth) {
    VORL_REQUIRE_PEER(have_sample("sasl-sample-client"), "sasl-sample-client (sasl2-bin, libsasl2-modules)");
    {
        Peer sample({"/usr/bin/python3", kPeers + "sasl_sample_peer.py", "client", "bob", "tanstaaf", "smtp",
                     "mx.example.org"});
        login(sample, SASL_OK);
    }
    {
        // Both sides fold the UTF-8 names to ISO 8859-1 alike.
        source.users["j\xc3\xb6rg"] = "s\xc3\xb6" "cret";
        // The literal is split after \xb6 because a hexadecimal escape takes in all hex digits
        // that follow, and the c of "cret" is one. The r after \xb6 in the name is not, so that
        // literal needs no split.
        Peer sample({"/usr/bin/python3", kPeers + "sasl_sample_peer.py", "client", "j\xc3\xb6rg", "s\xc3\xb6" "cret",
                     "smtp", "mx.example.org"});
        login(sample, SASL_OK);
    }
    Peer wrong({"/usr/bin/python3", kPeers + "sasl_sample_peer.py", "client", "bob", "nope", "smtp",
                "mx.example.org"});
    login(wrong, SASL_BADAUTH);
}

// Our client response, made by the computations, before the sample
// server over a password database of its own.
TEST_F(SaslDigestPeers, SampleServerAcceptsOurClientResponse) {
    VORL_REQUIRE_PEER(have_sample("/usr/sbin/sasl-sample-server") && have_sample("/usr/sbin/saslpasswd2"),
                      "sasl-sample-server and saslpasswd2 (sasl2-bin, libsasl2-modules)");
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/vorl-dmd5-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    int status = 0;
    // Writes the server's configuration and a password database with both users under the realm
    // mx.example.org. The commands are joined by &&, so the one status covers them all. The
    // shell's printf turns \303\266 into the two UTF-8 bytes; its octal escapes end after three
    // digits, so the c that follows is left alone.
    run_command("printf 'pwcheck_method: auxprop\\nauxprop_plugin: sasldb\\nsasldb_path: " + dir +
                    "/sasldb2\\nmech_list: DIGEST-MD5\\n' > " + dir + "/sample.conf && printf tanstaaf | " +
                    "/usr/sbin/saslpasswd2 -p -c -f " + dir + "/sasldb2 -u mx.example.org -a sample bob && " +
                    "printf 's\\303\\266cret' | /usr/sbin/saslpasswd2 -p -c -f " + dir +
                    "/sasldb2 -u mx.example.org -a sample 'j\xc3\xb6rg'",
                &status);
    ASSERT_EQ(status, 0);
    sasl_conn_t *c = connect();

    struct Login {
        const char *user, *pass;
        bool accepted;
    };
    // The UTF-8 names are folded to ISO 8859-1 by both sides alike.
    for (const Login &l : {Login{"bob", "tanstaaf", true}, Login{"j\xc3\xb6rg", "s\xc3\xb6" "cret", true},
                           Login{"bob", "nope", false}}) {
        const char *pass = l.pass;
        // Each login gets a new server process. It sends its challenge unasked, so the first thing
        // to do is read a line.
        Peer server({"/usr/bin/python3", kPeers + "sasl_sample_peer.py", "server", dir, "smtp", "mx.example.org"});
        const std::string chal = server.line();
        ASSERT_EQ(chal.find("ERROR"), std::string::npos) << chal;
        const std::string resp = digest_answer(c, chal, l.user, pass, "", "smtp", "mx.example.org");
        server.send(resp);
        const std::string reply = server.line();
        if (!l.accepted) {
            EXPECT_EQ(reply.rfind("ERROR", 0), 0u) << reply;
            continue;
        }
        // The server's rspauth proves it used the same H(A1) as we did.
        digest_attrs_t a{};
        // Our own response is parsed again to recover the nonces, nonce count, realm and
        // digest-uri that the expected rspauth is computed over.
        ASSERT_EQ(digest_parse(&c->utils, resp.data(), unsigned(resp.size()), 0, &a), SASL_OK);
        unsigned char hp[16], ha1[16];
        digest_hash_pass(l.user, 0, a.rlist.realm, int(a.rlist.rlen), pass, 0, 0, hp);
        char expect[33];
        // The rspauth uses the same formula as the response but with an empty method in place of
        // "AUTHENTICATE".
        digest_calc_resp(&a, digest_hash_a1(&a, hp, ha1), "", 0, nullptr, expect);
        digest_dispose(&c->utils, &a);
        EXPECT_EQ(reply, std::string("rspauth=") + expect);
        EXPECT_EQ(server.line(), "OK");
    }
    run_command("rm -rf " + dir);
}

} // namespace
} // namespace sasl_test
