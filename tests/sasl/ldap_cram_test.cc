// ldap_cram_test.cc - the LDAP password source's CRAM-MD5 relay end to end:
// gsasl --client answers the challenge the directory issued, the source
// relays the answer with the entry's DN, and the directory judges it.  Two
// directories play it in turn: a slapd of the test's own, whose entries
// keep cleartext passwords and whose authz-regexp maps the DN-shaped SASL
// name back to the entry, and tests/peers/ldap_cram_peer.py, which checks
// the digest by HMAC-MD5 over its own challenge.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sasl/client_fixture.h"
#include "sasl/sasl_ldap.h"
#include "sasl/sasl_sources.h"
#include "sasl/test_sources.h"
#include "support/testkit.h"
#include "vorl/sasl/sasl.h"

namespace {

using sasl_client_test::b64;
using sasl_client_test::gsasl_present;
using sasl_client_test::unb64;

const std::string kLongName(254, 'u'); // the longest name an answer may carry
const std::string kTooLong(255, 'u');

// The entries of both directories: uid and cleartext password.
const std::vector<std::pair<std::string, std::string>> kEntries = {
    {"dora", "dora-secret"}, {"d", "d-secret"}, {kLongName, "long-secret"}, {kTooLong, "x"}};

// A directory serving ou=accounts,o=site-a on a loopback port (0: none).
class CramDirectory {
  public:
    virtual ~CramDirectory() = default;
    virtual int port() const = 0;
};

// A slapd of the test's own in a scratch directory, in the foreground so
// that it is stopped by its pid.  Its SASL layer names the user
// "uid=<the DN, escaped>,cn=CRAM-MD5,cn=auth"; the first authz-regexp turns
// that back into the entry's DN, and the slapd password property gives
// CRAM-MD5 the entry's cleartext userPassword.
class OwnSlapd : public CramDirectory {
  public:
    OwnSlapd() {
        if (access(kSlapd, X_OK) != 0) return;
        const std::string conf = dir_.path() + "/slapd.conf", data = dir_.path() + "/data.ldif";
        std::ofstream(conf) << "include /etc/ldap/schema/core.schema\n"
                               "include /etc/ldap/schema/cosine.schema\n"
                               "include /etc/ldap/schema/inetorgperson.schema\n"
                               "pidfile " << dir_.path() << "/slapd.pid\n"
                               "loglevel none\n"
                               "modulepath /usr/lib/ldap\n"
                               "moduleload back_mdb\n"
                               "sasl-auxprops slapd\n"
                               "authz-regexp \"^uid=uid.3D([^,.]*).2Cou.3Daccounts.2Co.3Dsite-a,cn=cram-md5,cn=auth$\" "
                               "\"uid=$1,ou=accounts,o=site-a\"\n"
                               "access to * by * read\n"
                               "database mdb\n"
                               "maxsize 33554432\n"
                               "suffix \"o=site-a\"\n"
                               "directory " << dir_.path() << "\n";
        std::ofstream ldif(data);
        ldif << "dn: o=site-a\nobjectClass: organization\no: site-a\n\n"
                "dn: ou=accounts,o=site-a\nobjectClass: organizationalUnit\nou: accounts\n";
        // Short DNs (the database keeps no DN as long as the longest name),
        // the name as a second uid.
        int n = 0;
        for (const auto &[uid, password] : kEntries) {
            const std::string rdn = "e" + std::to_string(++n);
            ldif << "\ndn: uid=" << rdn << ",ou=accounts,o=site-a\nobjectClass: inetOrgPerson\nuid: " << rdn
                 << "\nuid: " << uid << "\ncn: " << rdn << "\nsn: " << rdn << "\nuserPassword: " << password << "\n";
        }
        ldif.close();
        int status = 0;
        vorl::test::run_command(
            std::string(kSlapd) + " -T add -q -f " + conf + " -b o=site-a -l " + data + " 2>&1", &status);
        if (status != 0) return;
        const int port = vorl::test::free_port();
        peer_ = std::make_unique<vorl::test::Peer>(std::vector<std::string>{
            kSlapd, "-d", "0", "-f", conf, "-h", "ldap://127.0.0.1:" + std::to_string(port) + "/"});
        if (peer_->started() && peer_->wait_port(port)) port_ = port;
    }
    int port() const override { return port_; }

  private:
    static constexpr const char *kSlapd = "/usr/sbin/slapd";
    vorl::test::TempDir dir_;
    std::unique_ptr<vorl::test::Peer> peer_;
    int port_ = 0;
};

// The directory peer, started with the entries; its port is on the first
// line it prints, once it accepts.
class CramPeer : public CramDirectory {
  public:
    CramPeer() {
        int out[2];
        if (access("/usr/bin/python3", X_OK) != 0 || pipe(out) != 0) return;
        const std::string script = std::string(VORL_SOURCE_DIR) + "/tests/peers/ldap_cram_peer.py";
        std::vector<std::string> entries;
        for (const auto &[uid, password] : kEntries) entries.push_back(uid + "=" + password);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::vector<char *> argv{const_cast<char *>("/usr/bin/python3"), const_cast<char *>(script.c_str())};
            for (const std::string &e : entries) {
                argv.push_back(const_cast<char *>("--entry"));
                argv.push_back(const_cast<char *>(e.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        FILE *from = fdopen(out[0], "r");
        if (from && std::fscanf(from, "PORT %d", &port_) != 1) port_ = 0;
        if (from) std::fclose(from);
    }
    ~CramPeer() override {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    CramPeer(const CramPeer &) = delete;
    CramPeer &operator=(const CramPeer &) = delete;
    int port() const override { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// One CRAM-MD5 exchange with gsasl --client: the answer it sent and the
// server's last result.
struct Exchange {
    std::string answer;
    int result = SASL_FAIL;
};

// A line of gsasl's output without its line end (they are short here).
bool next_line(FILE *in, std::string *text) {
    char buf[2048];
    if (!std::fgets(buf, sizeof buf, in)) return false;
    text->assign(buf, std::strcspn(buf, "\r\n"));
    return true;
}

Exchange run_gsasl_client(sasl_conn_t *conn, const std::string &user, const std::string &password) {
    Exchange ex;
    FILE *in = nullptr, *out = nullptr;
    const pid_t pid = sasl_client_test::spawn_gsasl(
        {"--client", "--quiet", "--mechanism", "CRAM-MD5", "--authentication-id", user, "--password", password}, &in,
        &out);
    if (pid < 0) return ex;
    std::string text;
    // The mechanism's name, then the empty initial response.
    if (next_line(in, &text) && text == "CRAM-MD5" && next_line(in, &text)) {
        const char *data = nullptr;
        unsigned len = 0;
        ex.result = sasl_server_start(conn, "CRAM-MD5", nullptr, 0, &data, &len);
        if (ex.result == SASL_CONTINUE) {
            std::fprintf(out, "%s\n", b64(std::string(data, len)).c_str());
            std::fflush(out);
            if (next_line(in, &text)) {
                ex.answer = unb64(text);
                ex.result = sasl_server_step(conn, ex.answer.data(), static_cast<unsigned>(ex.answer.size()), &data,
                                             &len);
            }
        }
    }
    std::fclose(out);
    std::fclose(in);
    waitpid(pid, nullptr, 0);
    return ex;
}

// The cases, once against each directory.
class SaslLdapCram : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        VORL_REQUIRE_PEER(gsasl_present(), "gsasl is not installed");
        const bool slapd = std::strcmp(GetParam(), "slapd") == 0;
        if (slapd) {
            directory_ = std::make_unique<OwnSlapd>();
        } else {
            directory_ = std::make_unique<CramPeer>();
        }
        VORL_REQUIRE_PEER(directory_->port() > 0, slapd ? "slapd (with its CRAM-MD5 SASL module) did not start"
                                                        : "the directory peer did not start (python3-pyasn1-modules?)");
        opts.values["SERVER"] = "127.0.0.1:" + std::to_string(directory_->port());
        opts.values["BASEDN"] = "ou=accounts,o=site-a";
    }
    void TearDown() override {
        sasl_dispose(&conn);
        if (running_) sasl_done();
    }
    void start(const char *enable) {
        opts.values["ENABLE"] = enable;
        ASSERT_EQ(sasl_server_init(opts.callbacks(), "test"), SASL_OK);
        running_ = true;
    }
    void new_conn() {
        sasl_dispose(&conn);
        ASSERT_EQ(sasl_server_new("smtp", "mx.site-a.example", nullptr, nullptr, nullptr, opts.callbacks(), 0, &conn),
                  SASL_OK);
    }
    std::string username() const {
        const void *user = nullptr;
        return sasl_getprop(conn, SASL_USERNAME, &user) == SASL_OK && user ? static_cast<const char *>(user) : "";
    }

    std::unique_ptr<CramDirectory> directory_;
    sasl_test::TestSource first_{"FIRST", {"CRAM-MD5"}}; // a source knowing no one
    sasl_test::Options opts;
    sasl_conn_t *conn = nullptr;

  private:
    bool running_ = false;
};

// The directory's verdict on gsasl's answers, and the answers the source
// refuses before relaying by their length (a name, a blank, 32 digits).
TEST_P(SaslLdapCram, AnswersJudgedByTheDirectory) {
    start("LDAP/*");
    ASSERT_EQ(sasl_server_add_plugin("LDAP", sasl_ldap_init), SASL_OK);
    struct Row {
        const char *what;
        std::string user, password;
        size_t length; // of the answer gsasl sends
        int result;
    };
    const Row rows[] = {
        {"right digest", "dora", "dora-secret", 37, SASL_OK},
        {"wrong digest", "dora", "not-dora-secret", 37, SASL_BADAUTH},
        {"unknown user", "nobody-here", "x", 44, SASL_NOUSER},
        {"no name: 33 characters", "", "x", 33, SASL_BADPROT},
        {"a one-character name: 34", "d", "d-secret", 34, SASL_OK},
        {"the longest name: 287", kLongName, "long-secret", 287, SASL_OK},
        {"a name too long: 288", kTooLong, "x", 288, SASL_BADPROT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        new_conn();
        const Exchange ex = run_gsasl_client(conn, row.user, row.password);
        EXPECT_EQ(ex.answer.size(), row.length);
        EXPECT_EQ(ex.result, row.result) << sasl_errdetail(conn);
        if (row.result == SASL_OK) {
            EXPECT_EQ(username(), row.user);
        }
    }
}

// A source that does not know the user hands its kept challenge on to the
// next; the directory's challenge belongs to its own connection, so the
// LDAP source refuses one it did not issue.
TEST_P(SaslLdapCram, AKeptChallengeIsRefused) {
    start("FIRST/CRAM-MD5,LDAP/*");
    ASSERT_EQ(first_.add(), SASL_OK);
    ASSERT_EQ(sasl_server_add_plugin("LDAP", sasl_ldap_init), SASL_OK);
    new_conn();
    const Exchange ex = run_gsasl_client(conn, "dora", "dora-secret");
    EXPECT_EQ(ex.answer.size(), 37u);
    EXPECT_EQ(ex.result, SASL_BADPARAM) << sasl_errdetail(conn);
}

INSTANTIATE_TEST_SUITE_P(SaslLdapCram, SaslLdapCram, ::testing::Values("slapd", "peer"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

} // namespace
