// tls_test.cc - TLS handshakes of the socket layer against outside TLS
// peers (the openssl and gnutls command-line tools, Python's ssl module)
// and against loopback peers that misbehave, with certificates made when
// the test runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "support/debug_capture.h"
#include "support/testkit.h"
#include "os/fixed_paths.h"
#include "vorl/os/tailor.h"
#include "vorl/util/options.h"
#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace {

using vorl::test::debug_capture;
using vorl::test::Installation;
using vorl::test::Peer;
using vorl::test::TempDir;
using Clock = std::chrono::steady_clock;

// The handshake bound of the test build.
constexpr int kBoundSeconds = 5;

struct Ran {
    int status = -1;
    std::string output;
};

// Runs a shell command; its standard output and error together.
Ran run(const std::string &command) {
    Ran r;
    FILE *p = popen(("{ " + command + "; } 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::future<Ran> run_async(const std::string &command) {
    return std::async(std::launch::async, [command] { return run(command); });
}

// The first group of pattern in text, empty when it does not match.
std::string grab(const std::string &text, const std::string &pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// The secret bits of an OpenSSL cipher as the openssl tool lists them.
int openssl_cipher_bits(const std::string &name) {
    const Ran r = run("openssl ciphers -v ALL");
    return atoi(grab(r.output, "(?:^|\\n)" + name + " .*Enc=[^(]*\\((\\d+)\\)").c_str());
}

// A certificate and its key, and a key of another pair, made now.
struct Keys {
    TempDir dir;
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem"), other_key = dir.file("other.pem");
    Keys() {
        const Ran made = run("openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj /CN=vorl-test -keyout " +
                             key + " -out " + cert + " && openssl genpkey -algorithm RSA -pkeyopt "
                             "rsa_keygen_bits:2048 -out " + other_key);
        EXPECT_EQ(made.status, 0) << made.output;
    }
};

int load(const std::string &cert, const std::string &key) {
    char c[256], k[256];
    snprintf(c, sizeof c, "%s", cert.c_str());
    snprintf(k, sizeof k, "%s", key.c_str());
    return wkt_tls_load_cert(c, k, TRUE);
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening loopback socket on a port of the system's choice.
struct Listener {
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Listener() {
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(sd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(sd, 8), 0);
        getsockname(sd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(sd); }
    // The next connection, adopted by the layer with a time-out of 20
    // seconds; -1 when none came within 30 seconds.
    int accept_one() const {
        struct pollfd p = {sd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return -1;
        const int c = accept(sd, nullptr, nullptr);
        if (c < 0) return -1;
        wkt_assign(c);
        wkt_set_timeout(c, 20);
        return c;
    }
};

int connect_to(int port) {
    const int sd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (connect(sd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(sd);
        return -1;
    }
    wkt_assign(sd);
    wkt_set_timeout(sd, 20);
    return sd;
}

// Reads through the layer up to and with a line end; what came before end
// of stream or a failure otherwise.
std::string tls_read_line(int sd) {
    std::string line;
    char ch;
    while ((line.empty() || line.back() != '\n') && wkt_recv(sd, &ch, 1, 0) == 1) line += ch;
    return line;
}

bool tls_write(int sd, const std::string &text) {
    return wkt_send(sd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// True when sd holds no TLS state.
::testing::AssertionResult plain(int sd) {
    const WKT_CONTEXT *c = wkt_context(sd);
    if (c->use_tls == 0 && c->ssl == nullptr && wkt_tls_bit_strength(sd) == 0 &&
        std::string(wkt_tls_get_cipher(sd)) == "(NONE)")
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "use_tls " << c->use_tls << ", ssl " << c->ssl;
}

// Points the library at inst, whose randomization command gives random bytes.
void use_installation(Installation &inst) {
    const std::string seed_script = inst.write_table("seed.sh", "#!/bin/sh\nhead -c 64 /dev/urandom\n");
    chmod(seed_script.c_str(), 0755);
    inst.set_tailor("VORL_RANDOMIZATION_PROCEDURE", seed_script);
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
}

// TLS set up in an installation of its own, with the certificate loaded.
class Tls : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // as the layer's socket calls do
        use_installation(inst_);
        ASSERT_EQ(wkt_tls_init(), 0);
        ASSERT_EQ(load(keys_.cert, keys_.key), 0);
        EXPECT_TRUE(wkt_tls_might_work());
    }

    Installation inst_;
    Keys keys_;
};

// Our server against s_client and gnutls-cli.  Each client sends a line,
// gets it back reversed, and reports the cipher; the socket reports the
// same cipher with the bits the openssl tool lists for it.
TEST_F(Tls, OurServerAgainstOpensslAndGnutlsClients) {
    struct Case {
        const char *client, *ciphers, *name_pattern, *bits_pattern;
    };
    const Case cases[] = {
        {"openssl s_client -brief -ign_eof -connect 127.0.0.1:%d", nullptr, "Ciphersuite: (\\S+)", nullptr},
        {"openssl s_client -brief -ign_eof -tls1_2 -connect 127.0.0.1:%d", "ECDHE-RSA-AES128-GCM-SHA256",
         "Ciphersuite: (\\S+)", nullptr},
        {"gnutls-cli --insecure --priority NORMAL:-CIPHER-ALL:+AES-256-GCM -p %d 127.0.0.1", nullptr, nullptr,
         "\\(AES-(\\d+)-GCM\\)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.client);
        if (c.ciphers != nullptr) {
            ASSERT_EQ(wkt_tls_set_ciphers(c.ciphers), 1);
        }
        Listener l;
        char command[256];
        snprintf(command, sizeof command, c.client, l.port);
        auto client = run_async(std::string("printf 'hello\\n' | timeout 30 ") + command);
        const int sd = l.accept_one();
        ASSERT_GE(sd, 0);
        ASSERT_EQ(wkt_tls_accept(sd), 0);
        EXPECT_TRUE(wkt_is_tls(sd));
        EXPECT_EQ(tls_read_line(sd), "hello\n");
        EXPECT_TRUE(tls_write(sd, "olleh\n"));
        const std::string cipher = wkt_tls_get_cipher(sd);
        const int bits = wkt_tls_bit_strength(sd);
        char description[128];
        EXPECT_EQ(wkt_tls_get_cipher_long(sd, description, sizeof description), description);
        EXPECT_EQ(std::string(description).rfind(cipher + " ", 0), 0u) << description;
        char cut[12];
        wkt_tls_get_cipher_long(sd, cut, sizeof cut);
        EXPECT_EQ(std::string(cut), std::string(description).substr(0, sizeof cut - 1));
        wkt_tls_shutdown(sd);
        EXPECT_TRUE(plain(sd));
        const Ran out = client.get();
        close(sd);
        EXPECT_EQ(out.status, 0) << out.output;
        EXPECT_NE(out.output.find("olleh"), std::string::npos) << out.output;
        if (c.name_pattern != nullptr) {
            EXPECT_EQ(grab(out.output, c.name_pattern), cipher) << out.output;
        }
        if (c.ciphers != nullptr) {
            EXPECT_EQ(cipher, c.ciphers);
        }
        EXPECT_EQ(bits, openssl_cipher_bits(cipher));
        if (c.bits_pattern != nullptr) {
            EXPECT_EQ(grab(out.output, c.bits_pattern), std::to_string(bits)) << out.output;
        }
    }
}

// Our client against s_server, which answers each line reversed and reports
// the cipher it agreed on.
TEST_F(Tls, OurClientAgainstOpensslServer) {
    const int port = vorl::test::free_port();
    const std::string log = keys_.dir.file("s_server.log");
    Peer server({"openssl", "s_server", "-brief", "-rev", "-accept", std::to_string(port), "-cert", keys_.cert,
                 "-key", keys_.key},
                log);
    ASSERT_TRUE(server.wait_port(port));
    const int sd = connect_to(port);
    ASSERT_GE(sd, 0);
    ASSERT_EQ(wkt_tls_connect(sd), 0);
    EXPECT_TRUE(tls_write(sd, "hello\n"));
    EXPECT_EQ(tls_read_line(sd), "olleh\n");
    const std::string cipher = wkt_tls_get_cipher(sd);
    EXPECT_TRUE(vorl::test::wait_until(
        [&] { return grab(vorl::test::read_file(log), "Ciphersuite: (\\S+)") == cipher; }))
        << vorl::test::read_file(log);
    EXPECT_EQ(wkt_tls_bit_strength(sd), openssl_cipher_bits(cipher));
    wkt_tls_shutdown(sd);
    close(sd);
}

// The close notification reaches the peer (Python tells it from a bare end
// of the connection), sent by the shutdown or by the layer's close; the
// shutdown reports whether the peer's had come, and a close after it ends
// nothing twice.
TEST_F(Tls, ShutdownSendsTheCloseNotificationAndReportsThePeers) {
    const std::string peer = keys_.dir.write("peer.py", R"(import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))))
s.sendall(b'hi\n')
if sys.argv[2] == 'first':
    s.unwrap()
    print('unwrapped')
else:
    try:
        print('clean' if s.recv(100) == b'' else 'data')
    except ssl.SSLEOFError:
        print('bare end')
)");
    enum Way { we_first, peer_first, by_close };
    for (const Way way : {we_first, peer_first, by_close}) {
        SCOPED_TRACE(way);
        Listener l;
        auto client = run_async("timeout 30 /usr/bin/python3 " + peer + " " + std::to_string(l.port) + " " +
                                (way == peer_first ? "first" : "second"));
        const int sd = l.accept_one();
        ASSERT_GE(sd, 0);
        ASSERT_EQ(wkt_tls_accept(sd), 0);
        EXPECT_EQ(tls_read_line(sd), "hi\n");
        if (way == by_close) {
            EXPECT_EQ(wkt_close(sd), 0);
            EXPECT_TRUE(plain(sd));
            EXPECT_EQ(client.get().output, "clean\n");
            continue;
        }
        if (way == peer_first) {
            EXPECT_EQ(tls_read_line(sd), "");  // the peer's notification read
        }
        EXPECT_EQ(wkt_tls_shutdown(sd), way == peer_first ? 0 : -1);
        EXPECT_TRUE(plain(sd));
        EXPECT_EQ(wkt_tls_shutdown(sd), 0);  // plain now: nothing to end
        const Ran out = client.get();
        EXPECT_EQ(wkt_close(sd), 0);
        EXPECT_EQ(out.output, way == peer_first ? "unwrapped\n" : "clean\n");
    }
}

// An s_client connected to our server, whose line "x" was read over TLS.
struct SClient {
    Listener l;
    std::future<Ran> client = run_async(
        "printf 'x\\n' | timeout 30 openssl s_client -brief -ign_eof -connect 127.0.0.1:" + std::to_string(l.port));
    int sd = l.accept_one();
    bool ready = sd >= 0 && wkt_tls_accept(sd) == 0 && tls_read_line(sd) == "x\n";
};

// A close notification that cannot be sent is no completed shutdown.
TEST_F(Tls, ShutdownThatCannotSendFails) {
    SClient s;
    ASSERT_TRUE(s.ready);
    ASSERT_EQ(shutdown(s.sd, SHUT_WR), 0);
    EXPECT_EQ(wkt_tls_shutdown(s.sd), -1);
    EXPECT_TRUE(plain(s.sd));
    close(s.sd);
    s.client.get();
}

// A peer that accepts the connection and never answers, or sends nothing,
// or trickles a hello a byte at a time: the handshake gives up after the
// bound for the whole handshake (not per step), with ENOTSUP, and the
// socket stays plain.
TEST_F(Tls, SilentOrSlowPeersFailTheHandshakeWithinTheBound) {
    enum Peer { silent_server, silent_client, trickling_client };
    for (const Peer peer : {silent_server, silent_client, trickling_client}) {
        SCOPED_TRACE(peer);
        Listener l;
        int sd = -1, other = -1;
        std::atomic<bool> stop{false};
        std::thread trickler;
        if (peer == silent_server) {
            sd = connect_to(l.port);  // the system completes the connection; nobody answers
        } else {
            other = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = loopback(l.port);
            ASSERT_EQ(connect(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            sd = l.accept_one();
            if (peer == trickling_client)
                trickler = std::thread([&] {
                    // A handshake record header announcing a long hello, then one byte a step.
                    const unsigned char head[] = {0x16, 0x03, 0x01, 0x3f, 0xff, 0x01, 0x00, 0x3f, 0xfb, 0x03, 0x03};
                    for (size_t i = 0; !stop; ++i) {
                        unsigned char b = i < sizeof head ? head[i] : 0x41;
                        if (write(other, &b, 1) != 1) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the peer's pace
                    }
                });
        }
        ASSERT_GE(sd, 0);
        debug_capture log;
        const auto start = Clock::now();
        errno = 0;
        EXPECT_EQ(peer == silent_server ? wkt_tls_connect(sd) : wkt_tls_accept(sd), -1);
        EXPECT_EQ(errno, ENOTSUP);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_GE(took, kBoundSeconds - 0.5);
        EXPECT_LT(took, kBoundSeconds + 10);
        EXPECT_NE(log.text().find("TLS handshake not finished within 5 seconds"), std::string::npos) << log.text();
        EXPECT_TRUE(plain(sd));
        stop = true;
        if (trickler.joinable()) trickler.join();
        close(sd);
        if (other >= 0) close(other);
    }
}

// A peer that speaks no TLS, or ends the connection before the handshake:
// -1, ENOTSUP, plain mode, the reason in the log.
TEST_F(Tls, PeersWithoutTlsFailTheHandshake) {
    for (const bool we_are_server : {true, false}) {
        // Plain text; a close notification (the handshake's end "shut down
        // controlled", which the TLS library reports apart); nothing.
        const std::pair<const char *, std::string> peers[] = {
            {"plain text", "EHLO example.com\r\n"},
            {"close notification", std::string("\x15\x03\x03\x00\x02\x01\x00", 7)},
            {"nothing", ""},
        };
        for (const auto &[what, says] : peers) {
            SCOPED_TRACE(std::string(we_are_server ? "server, peer sends " : "client, peer sends ") + what);
            Listener l;
            const int other = socket(AF_INET, SOCK_STREAM, 0);
            int sd;
            if (we_are_server) {
                sockaddr_in a = loopback(l.port);
                ASSERT_EQ(connect(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
                sd = l.accept_one();
            } else {
                sd = connect_to(l.port);
            }
            ASSERT_GE(sd, 0);
            std::thread plain_peer([&] {
                int s = other;
                if (!we_are_server) s = accept(l.sd, nullptr, nullptr);
                if (!says.empty()) (void)!write(s, says.data(), says.size());
                shutdown(s, SHUT_WR);
                char buf[512];
                while (read(s, buf, sizeof buf) > 0) {
                }
                if (s != other) close(s);
            });
            debug_capture log;
            errno = 0;
            EXPECT_EQ(we_are_server ? wkt_tls_accept(sd) : wkt_tls_connect(sd), -1);
            EXPECT_EQ(errno, ENOTSUP);
            EXPECT_TRUE(plain(sd));
            EXPECT_NE(log.text(), "");
            close(sd);
            plain_peer.join();
            close(other);
        }
    }
}

// The bytes of an SSL 3 hello, or of the same hello as TLS 1.2 (with the
// signature algorithms it needs there).
std::string hello(unsigned char minor) {
    std::string body = {'\x03', static_cast<char>(minor)};
    body += std::string(32, '\x11');       // random
    body += std::string(1, '\0');          // no session
    body += std::string("\x00\x06\x00\x2f\x00\x35\x00\x0a", 8);
    body += std::string("\x01\x00", 2);    // no compression
    if (minor > 0) body += std::string("\x00\x08\x00\x0d\x00\x04\x00\x02\x04\x01", 10);  // RSA with SHA-256
    std::string hs = {'\x01', '\0', static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
    hs += body;
    std::string rec = {'\x16', '\x03', static_cast<char>(minor), static_cast<char>(hs.size() >> 8),
                       static_cast<char>(hs.size())};
    return rec + hs;
}

// SSL 3 is refused, with or without VORL_TLS_ALLOW_SSLV3: the server
// answers an SSL 3 hello with a fatal alert, and the same hello as TLS 1.2
// with its own hello.
TEST(TlsProtocols, Ssl3IsRefusedEvenWhenAllowed) {
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "VORL_TLS_ALLOW_SSLV3 set" : "unset");
        const int status = vorl::test::in_child([&] {
            if (allow) setenv("VORL_TLS_ALLOW_SSLV3", "", 1);
            Installation inst;
            use_installation(inst);
            Keys keys;
            if (wkt_tls_init() != 0 || load(keys.cert, keys.key) != 0) return 10;
            for (const unsigned char minor : {0, 3}) {
                Listener l;
                const int other = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a = loopback(l.port);
                if (connect(other, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 11;
                const int sd = l.accept_one();
                const std::string h = hello(minor);
                if (write(other, h.data(), h.size()) != static_cast<ssize_t>(h.size())) return 12;
                shutdown(other, SHUT_WR);  // the server's handshake then ends either way
                std::thread server([sd] { wkt_tls_accept(sd); });
                unsigned char reply[7] = {};
                ssize_t n = 0;
                for (ssize_t r; n < 7 && (r = read(other, reply + n, sizeof reply - n)) > 0;) n += r;
                server.join();
                if (minor == 0 && !(n == 7 && reply[0] == 0x15 && reply[5] == 2)) return 20;  // a fatal alert
                if (minor == 3 && !(n > 5 && reply[0] == 0x16 && reply[5] == 2)) return 30;
                close(sd);
                close(other);
            }
            return 0;
        });
        EXPECT_EQ(status, 0);
    }
}

// A certificate that does not load leaves the one in use: -1, the reason in
// the log, and the next handshake still shows the first certificate.
TEST_F(Tls, FailedLoadKeepsTheCertificateInUse) {
    const std::string garbage = keys_.dir.write("garbage.pem", "not a certificate\n");
    const std::pair<std::string, std::string> bad[] = {
        {keys_.cert, keys_.other_key},          // key of another pair
        {keys_.cert, keys_.dir.file("none")},   // no key file
        {garbage, keys_.key},                   // no certificate in the file
    };
    for (const auto &[cert, key] : bad) {
        SCOPED_TRACE(cert + " " + key);
        debug_capture log;
        EXPECT_EQ(load(cert, key), -1);
        EXPECT_NE(log.text().find(":error:"), std::string::npos);
        EXPECT_TRUE(wkt_tls_might_work());
    }
    SClient s;
    ASSERT_TRUE(s.ready);
    wkt_tls_shutdown(s.sd);
    const Ran out = s.client.get();
    close(s.sd);
    EXPECT_NE(out.output.find("Peer certificate: CN = vorl-test"), std::string::npos) << out.output;
}

// Logical names are translated into the caller's buffers.
TEST_F(Tls, CertificateNamesAreLogicalNames) {
    inst_.set_tailor("TLS_CERT", keys_.cert);
    inst_.set_tailor("TLS_KEY", keys_.key);
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
    char c[256] = "TLS_CERT", k[256] = "TLS_KEY";
    EXPECT_EQ(wkt_tls_load_cert(c, k, FALSE), 0);
    EXPECT_EQ(std::string(c), keys_.cert);
    EXPECT_EQ(std::string(k), keys_.key);
}

// A cipher list the TLS library does not know is refused and logged in the
// error report's form; the list in use stays.
TEST_F(Tls, UnknownCipherListIsRefusedAndLogged) {
    debug_capture log;
    EXPECT_EQ(wkt_tls_set_ciphers("NO-SUCH-CIPHER"), 0);
    const std::string line = log.text();
    EXPECT_TRUE(std::regex_search(line, std::regex("\\d+:error:[0-9A-F]+:SSL routines::no cipher match:[^:]*:\\d+:")))
        << line;
}

// Without TLS the reports say so; a context marked as TLS without a
// connection object is put back to plain mode.
TEST(TlsReports, PlainSocketsReportNoCipher) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int sd = wkt_assign(sv[0]);
    for (const bool marked : {false, true}) {
        wkt_context(sd)->use_tls = marked;
        EXPECT_STREQ(wkt_tls_get_cipher(sd), "(NONE)");
        EXPECT_EQ(wkt_context(sd)->use_tls, 0);
        EXPECT_EQ(wkt_tls_bit_strength(sd), 0);
        char small[4] = {'a', 'b', 'c', 'd'}, big[8];
        EXPECT_STREQ(wkt_tls_get_cipher_long(sd, small, sizeof small), "(NONE)");
        EXPECT_EQ(std::string(small, 4), "abcd");
        EXPECT_EQ(wkt_tls_get_cipher_long(sd, big, sizeof big), big);
        EXPECT_STREQ(big, "(NONE)");
    }
    EXPECT_EQ(wkt_tls_shutdown(sd), 0);
    EXPECT_EQ(wkt_tls_avail(), 0);
    close(sv[0]);
    close(sv[1]);
}

// Before set-up nothing is loaded or started.
TEST(TlsReports, NothingWorksBeforeSetUp) {
    Keys keys;
    EXPECT_EQ(load(keys.cert, keys.key), -1);
    EXPECT_EQ(wkt_tls_set_ciphers("DEFAULT"), 0);
    EXPECT_FALSE(wkt_tls_might_work());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int sd = wkt_assign(sv[0]);
    errno = 0;
    EXPECT_EQ(wkt_tls_connect(sd), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_TRUE(plain(sd));
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
