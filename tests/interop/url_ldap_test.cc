// url_ldap_test.cc - LDAP URLs read through the URL contexts against
// Debian's slapd, with ldapsearch on the same server as the oracle.
//
// The servers are the two instances of tests/support/slapd_fixture.sh
// (ctest fixture slapd): "tls" offers StartTLS with a certificate made at
// run time for 127.0.0.1 and shows the private lists (ou=private) to the
// service account only over TLS; "plain" has no TLS and shows them to the
// service account.  Every case starts site-a (whose option file names the
// service account) in its own process and then sets the LDAP fields of the
// master record: the CA file and the LDAP library's TLS context are
// process-wide, so each CA arrangement gets a case of its own.
//
// The lines a URL reads are the values of the search in the server's
// order, each value split at its line feeds with carriage returns dropped;
// ldapsearch -LLL prints the same values (base64 where needed), so its
// output decoded and split the same way is what the URL must read.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/slapd_servers.h"
#include "support/testkit.h"
#include "vorl/address/rewrite.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"
#include "vorl/util/reply.h"

namespace vorl::test {
namespace {

using Lines = std::vector<std::string>;

constexpr const char *kBindDn = "cn=vorl,ou=services,dc=site-a,dc=example";
constexpr const char *kBindPassword = "site-a-directory-secret";

const SlapdState &servers() {
    static const SlapdState s = read_slapd_state(VORL_SLAPD_STATE);
    return s;
}

// One search, written once as URL fields and once as ldapsearch arguments.
struct Search {
    const char *base;
    const char *attrs;  // comma-separated; empty for every user attribute
    const char *scope;  // base, one or sub
    const char *filter; // URL-safe as written
};

std::string url_of(const Search &s) {
    return std::string("ldap:///") + s.base + "?" + s.attrs + "?" + s.scope + "?" + s.filter;
}

// A value as the URL reads it: split at line feeds, carriage returns
// dropped, a line cut at what a read line holds.
void add_value_lines(const std::string &value, Lines *lines) {
    std::string line;
    for (char c : value) {
        if (c == '\n') {
            lines->push_back(line);
            line.clear();
        } else if (c != '\r' && line.size() < BIGVSTRING_CAPACITY) {
            line += c;
        }
    }
    lines->push_back(line);
}

struct Access {
    int port = 0;
    bool bind = false;
    std::string tls_ca; // StartTLS required with this CA file when not empty
};

// The lines that ldapsearch -LLL finds for the search.
Lines ldapsearch_lines(const Search &s, const Access &a) {
    std::string attrs = s.attrs;
    for (char &c : attrs)
        if (c == ',') c = ' ';
    std::string command = "LDAPCONF=/dev/null LDAPRC=/nonexistent HOME=/nonexistent ";
    if (!a.tls_ca.empty()) command += "LDAPTLS_CACERT='" + a.tls_ca + "' ";
    command += "ldapsearch -x -LLL -o ldif-wrap=no -l 10 -H ldap://127.0.0.1:" + std::to_string(a.port);
    if (!a.tls_ca.empty()) command += " -ZZ";
    if (a.bind) command += std::string(" -D '") + kBindDn + "' -w '" + kBindPassword + "'";
    command += std::string(" -b '") + s.base + "' -s " + s.scope + " '" + s.filter + "' " + attrs + " 2>&1";
    int status = 0;
    const std::string out = run_command(command, &status);
    Lines lines;
    EXPECT_EQ(status, 0) << command << "\n" << out;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (line.empty() || colon == std::string::npos || line.compare(0, 3, "dn:") == 0) continue;
        if (line.compare(colon, 3, ":: ") == 0) add_value_lines(vorl::test::ldif_base64_decode(line.substr(colon + 3)), &lines);
        else if (line.compare(colon, 2, ": ") == 0) add_value_lines(line.substr(colon + 2), &lines);
        else ADD_FAILURE() << "unexpected ldapsearch line: " << line;
    }
    return lines;
}

// What one open, read to the end and close gave.
struct Reading {
    int32_t open = 99;
    Lines lines;
    int32_t last = 99;         // the read that ended the lines
    int32_t after_end = 99;    // one more read after that
    int32_t after_close = 99;  // a read after the close
    std::string url_after;     // the URL text after the open
};

Reading read_url(const std::string &url) {
    Reading r;
    vstring u = vs(url);
    int32_t uind = -1;
    r.open = mmc_open_url(nullptr, &uind, &u, 0);
    r.url_after = str(u);
    if (r.open != 1) return r;
    bigvstring line{};
    for (int n = 0; n < 100000; ++n) {
        r.last = mmc_read_url(uind, &line);
        if (r.last != 1) break;
        r.lines.push_back(str(line));
    }
    r.after_end = mmc_read_url(uind, &line);
    mmc_close_url(uind, mm_url_same);
    r.after_close = mmc_read_url(uind, &line);
    return r;
}

void set_vstring(vstring *v, const std::string &text) { *v = vs(text); }

class UrlLdap : public ::testing::Test {
  protected:
    void SetUp() override {
        VORL_REQUIRE_PEER(servers().unavailable.empty(), servers().unavailable);
        ASSERT_TRUE(inst_.start_site_a(1, servers().plain_port));
        m_ = mm_master_table;
        ASSERT_NE(m_, nullptr);
        // site-a's directory settings, as its option file gives them.
        ASSERT_EQ(str(m_->ldap_host_default), "127.0.0.1");
        ASSERT_EQ(m_->ldap_port_default, servers().plain_port);
        ASSERT_EQ(str(m_->ldap_username), kBindDn);
        ASSERT_EQ(str(m_->ldap_password), kBindPassword);
        ASSERT_EQ(m_->ldap_tls_mode, 1);
        ASSERT_EQ(m_->ldap_timeout, 30);
    }

    // Points the URL layer at a server: port, TLS mode, credentials.
    void use(int port, int32_t mode, const std::string &user = kBindDn, const std::string &password = kBindPassword) {
        m_->ldap_port_default = port;
        m_->ldap_tls_mode = mode;
        set_vstring(&m_->ldap_username, user);
        set_vstring(&m_->ldap_password, password);
    }

    // Installs the CA file the URL layer takes for TLS (the table
    // directory's ldap-cacert.pem).
    void install_ca(const std::string &ca_file) {
        const std::string pem = read_file(ca_file);
        ASSERT_FALSE(pem.empty()) << ca_file;
        inst_.write_table("ldap-cacert.pem", pem);
    }

    Installation inst_;
    mm_master_record *m_ = nullptr;
};

// Searched from the top: the private branch itself is hidden too, so a
// search based there would fail rather than find nothing.
const Search kBoard = {"o=site-a", "mgrpRFC822MailMember", "sub", "(cn=board)"};
const Search kBob = {"o=site-a", "mail", "sub", "(uid=bob)"};
const Lines kBoardMembers = {"chair@site-a.example", "treasurer@site-a.example"};

TEST_F(UrlLdap, LinesAgreeWithLdapsearch) {
    struct Case {
        Search search;
        size_t lines; // how many lines the oracle must find, so the table keeps its point
    } const cases[] = {
        {{"o=site-a", "mail", "sub", "(uid=alice)"}, 3},                             // multi-valued
        {{"ou=people,o=site-a", "mail", "one", "(departmentNumber=ops)"}, 4},        // two entries
        {{"ou=lists,o=site-a", "mgrpRFC822MailMember", "one", "(cn=staff)"}, 3},     // a quoted phrase
        {{"cn=staff,ou=lists,o=site-a", "mgrpRFC822MailMember,mgrpRemoveHeader,mailDeliveryOption", "base",
          "(objectClass=*)"}, 6},                                                    // three attributes
        {{"cn=staff,ou=lists,o=site-a", "mgrpAddHeader,siteAddHeader", "base", "(objectClass=*)"}, 4},
        {{"cn=announce,ou=lists,o=site-a", "description", "base", "(objectClass=*)"}, 3}, // a long line
        {{"uid=carol,ou=people,o=site-a", "", "base", "(objectClass=*)"}, 7},        // every attribute
        {{"ou=lists,o=site-a", "mgrpRFC822MailMember", "one", "(cn=list-*)"}, 200},  // 200 entries
        {kBoard, 2},                                                                 // shown to the bind
        {{"o=site-a", "mail", "sub", "(uid=nobody)"}, 0},                            // no entry
        {{"ou=people,o=site-a", "mgrpDeliverTo", "one", "(uid=carol)"}, 0},          // entry without values
        {{"ou=lists,o=site-a", "mgrpRFC822MailMember", "one", "(mgrpRFC822MailMember=nobody@*)"}, 0},
    };
    use(servers().plain_port, 0);
    for (const auto &c : cases) {
        const std::string url = url_of(c.search);
        SCOPED_TRACE(url);
        const Lines expected = ldapsearch_lines(c.search, {servers().plain_port, true, ""});
        EXPECT_EQ(expected.size(), c.lines);
        const Reading r = read_url(url);
        EXPECT_EQ(r.open, 1);
        EXPECT_EQ(r.lines, expected);
        EXPECT_EQ(r.last, 0);
        EXPECT_EQ(r.after_end, 0);
        EXPECT_EQ(r.after_close, -1);
    }
}

TEST_F(UrlLdap, SiteASettingsAsStartUpLeavesThem) {
    // Mode 1 against the instance without TLS: StartTLS fails, the search
    // runs over a new plain connection without the bind, so the board
    // stays hidden.  The URL is the one site-a's dir: mapping builds.
    const Reading alice = read_url("ldap:///o=site-a?mail?sub?(uid=alice)");
    EXPECT_EQ(alice.open, 1);
    EXPECT_EQ(alice.lines, ldapsearch_lines({"o=site-a", "mail", "sub", "(uid=alice)"}, {servers().plain_port, false, ""}));
    EXPECT_EQ(alice.lines.size(), 3u);
    const Reading board = read_url(url_of(kBoard));
    EXPECT_EQ(board.open, 1);
    EXPECT_TRUE(board.lines.empty());
}

TEST_F(UrlLdap, AnEmptyResultOpensAndReadsNothing) {
    use(servers().plain_port, 0);
    for (const char *url : {"ldap:///o=site-a?mail?sub?(uid=nobody)",
                            "ldap:///ou=people,o=site-a?mgrpDeliverTo?one?(uid=carol)"}) {
        SCOPED_TRACE(url);
        const Reading r = read_url(url);
        EXPECT_EQ(r.open, 1);
        EXPECT_TRUE(r.lines.empty());
        EXPECT_EQ(r.last, 0);
    }
}

TEST_F(UrlLdap, ALineEndInsideAValueEndsALine) {
    use(servers().plain_port, 0);
    // mgrpAddHeader is two header lines joined by CR LF; siteAddHeader two
    // joined by a bare line feed.
    const Reading r = read_url("ldap:///cn=staff,ou=lists,o=site-a?mgrpAddHeader,siteAddHeader?base");
    EXPECT_EQ(r.open, 1);
    EXPECT_EQ(r.lines, (Lines{"X-List: staff", "X-Loop: staff@site-a.example", "X-Site: staff", "X-Site-Note: kept"}));
    // announce's description: a line, one of 9,000 characters, which a read
    // line holds 8,192 of, and after a CR LF a third.
    std::string long_line;
    for (int n = 0; n < 1800; ++n) {
        char group[8];
        snprintf(group, sizeof group, "%04d-", n);
        long_line += group;
    }
    const Reading a = read_url("ldap:///cn=announce,ou=lists,o=site-a?description?base");
    EXPECT_EQ(a.open, 1);
    EXPECT_EQ(a.lines, (Lines{"Announcements of site-a", long_line.substr(0, BIGVSTRING_CAPACITY), "end"}));
}

TEST_F(UrlLdap, TheConfiguredServerReplacesTheHostOfTheUrl) {
    use(servers().plain_port, 0);
    const std::string server = "127.0.0.1:" + std::to_string(servers().plain_port);
    const struct {
        std::string url, url_after;
    } cases[] = {
        {"ldap:///o=site-a?mail?sub?(uid=bob)", "ldap://" + server + "/o=site-a?mail?sub?(uid=bob)"},
        {"\"ldap:///o=site-a?mail?sub?(uid=bob)\"", "\"ldap://" + server + "/o=site-a?mail?sub?(uid=bob)\""},
        // A host and port in the URL are not asked: TEST-NET-1, port 9.
        {"ldap://192.0.2.1:9/o=site-a?mail?sub?(uid=bob)", "ldap://192.0.2.1:9/o=site-a?mail?sub?(uid=bob)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        const Reading r = read_url(c.url);
        EXPECT_EQ(r.open, 1);
        EXPECT_EQ(r.url_after, c.url_after);
        EXPECT_EQ(r.lines, Lines{"bob@site-a.example"});
    }
}

// A loopback listener that takes connections into its backlog and never
// answers, so a search waits for the whole time limit.
class SilentServer {
  public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(UrlLdap, TheTimeLimitIsInHundredthsOfASecond) {
    // LDAP_TIMEOUT 30 is 0 s and 300,000 us; 130 is 1 s and 300,000 us.
    // The search cannot give up before its limit, and gives up long before
    // a limit read in the wrong unit.
    SilentServer silent;
    ASSERT_GT(silent.port(), 0);
    for (int32_t timeout : {30, 130}) {
        SCOPED_TRACE(timeout);
        use(silent.port(), 0, "", ""); // no bind: a bind would wait without a limit
        m_->ldap_timeout = timeout;
        const auto start = std::chrono::steady_clock::now();
        const Reading r = read_url("ldap:///o=site-a?mail?sub?(uid=bob)");
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.open, -2);
        EXPECT_GE(waited, timeout * 10 - 5);
        EXPECT_LT(waited, timeout * 100);
    }
}

TEST_F(UrlLdap, ABindNeedsBothUserAndPassword) {
    const struct {
        const char *user, *password;
        bool bound;
    } cases[] = {
        {kBindDn, kBindPassword, true},
        {kBindDn, "", false},
        {"", kBindPassword, false},
        {kBindDn, "not-the-password", false}, // refused: the search runs unbound
    };
    const Lines unbound = ldapsearch_lines(kBoard, {servers().plain_port, false, ""});
    EXPECT_TRUE(unbound.empty());
    EXPECT_EQ(ldapsearch_lines(kBoard, {servers().plain_port, true, ""}), kBoardMembers);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        use(servers().plain_port, 0, c.user, c.password);
        const Reading board = read_url(url_of(kBoard));
        EXPECT_EQ(board.open, 1);
        EXPECT_EQ(board.lines, c.bound ? kBoardMembers : unbound);
        EXPECT_EQ(read_url(url_of(kBob)).lines, Lines{"bob@site-a.example"});
    }
}

class UrlLdapTls : public UrlLdap {
  protected:
    // One TLS arrangement: which instance, which mode, what the open of
    // both searches gives, and whether the board shows (bound over TLS on
    // the TLS instance, bound on the plain one).
    struct Case {
        bool tls_instance;
        int32_t mode;
        int32_t open;
        bool board_shown;
    };

    void run(const std::vector<Case> &cases) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.tls_instance ? "tls" : "plain") + " instance, mode " + std::to_string(c.mode));
            use(c.tls_instance ? servers().tls_port : servers().plain_port, c.mode);
            const Reading board = read_url(url_of(kBoard));
            const Reading bob = read_url(url_of(kBob));
            EXPECT_EQ(board.open, c.open);
            EXPECT_EQ(bob.open, c.open);
            if (c.open != 1) continue;
            EXPECT_EQ(board.lines, c.board_shown ? kBoardMembers : Lines{});
            EXPECT_EQ(bob.lines, Lines{"bob@site-a.example"});
        }
    }
};

TEST_F(UrlLdapTls, ModesWithTheServersCertificate) {
    install_ca(servers().ca_file);
    // The oracle: over TLS with the bind the TLS instance shows the board,
    // in clear it does not.
    EXPECT_EQ(ldapsearch_lines(kBoard, {servers().tls_port, true, servers().ca_file}), kBoardMembers);
    EXPECT_TRUE(ldapsearch_lines(kBoard, {servers().tls_port, true, ""}).empty());
    run({
        {true, 0, 1, false},  // mode 0 binds in clear: no TLS asked
        {true, 1, 1, true},   // StartTLS, then the bind
        {true, 2, 1, true},
        {false, 0, 1, true},  // the plain instance shows the board to the bind
        {false, 1, 1, false}, // no StartTLS there: searched plain, without the bind
        {false, 2, -1, false},
        {true, 1, 1, true},   // the TLS context still serves after the failures
    });
}

TEST_F(UrlLdapTls, ModesWithAWrongCertificate) {
    install_ca(servers().wrong_ca_file);
    run({
        {true, 2, -1, false},
        {true, 1, 1, false}, // the handshake fails: searched plain, without the bind
        {true, 0, 1, false},
    });
}

TEST_F(UrlLdapTls, ModesWithoutACaFile) {
    // No ldap-cacert.pem in the table directory: nothing vouches for the
    // server's certificate.
    run({
        {true, 2, -1, false},
        {true, 1, 1, false},
    });
}

// POSIX mutexes plugged in before start-up, as a threaded program does.
pthread_mutex_t *platform(OS_MUTEX *m) { return reinterpret_cast<pthread_mutex_t *>(m->platform); }
void create_posix(OS_MUTEX *m) { pthread_mutex_init(platform(m), nullptr); }
int lock_posix(OS_MUTEX *m) { return pthread_mutex_lock(platform(m)); }
int unlock_posix(OS_MUTEX *m) { return pthread_mutex_unlock(platform(m)); }
void delete_posix(OS_MUTEX *m) { pthread_mutex_destroy(platform(m)); }

class UrlLdapThreads : public UrlLdapTls {
  protected:
    void SetUp() override {
        ASSERT_EQ(VORL_set_mutex(create_posix, lock_posix, unlock_posix, delete_posix, nullptr), VORL__OK);
        UrlLdapTls::SetUp();
    }
};

TEST_F(UrlLdapThreads, OpenAtOnce) {
    // Each thread opens, reads and closes its own contexts over TLS with
    // the bind; the process-wide settings are made once among them.
    install_ca(servers().ca_file);
    use(servers().tls_port, 1);
    std::atomic<int> right{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int n = 0; n < 15; ++n) {
                const Reading r = read_url(url_of(kBoard));
                ++(r.open == 1 && r.lines == kBoardMembers ? right : wrong);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(right.load(), 60);
}

// Captures the debug stream and standard error while it lives.
class DebugCapture {
  public:
    explicit DebugCapture(const TempDir &dir) : debug_path_(dir.file("debug")), stderr_path_(dir.file("stderr")) {
        saved_output_ = os_environment.output_file;
        os_environment.output_file = fopen(debug_path_.c_str(), "w");
        if (os_environment.output_file) setvbuf(os_environment.output_file, nullptr, _IONBF, 0);
        fflush(stderr);
        saved_stderr_ = dup(2);
        const int fd = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
    }
    // Ends the capture and returns what the debug stream and standard
    // error received.
    std::string finish() {
        fflush(stderr);
        if (saved_stderr_ >= 0) {
            dup2(saved_stderr_, 2);
            close(saved_stderr_);
            saved_stderr_ = -1;
        }
        if (os_environment.output_file) fclose(os_environment.output_file);
        os_environment.output_file = saved_output_;
        return read_file(debug_path_) + read_file(stderr_path_);
    }
    ~DebugCapture() {
        if (saved_stderr_ >= 0) finish();
    }

  private:
    std::string debug_path_, stderr_path_;
    FILE *saved_output_ = nullptr;
    int saved_stderr_ = -1;
};

TEST_F(UrlLdapTls, ThePasswordNeverShowsInDebugOutput) {
    // Without a submission context the debug level is 0: no debug line at
    // all, and nothing of the LDAP library's own output either.
    install_ca(servers().ca_file);
    TempDir dir;
    DebugCapture capture(dir);
    for (int port : {servers().tls_port, servers().plain_port}) {
        for (int32_t mode : {0, 1, 2}) {
            use(port, mode);
            read_url(url_of(kBoard));
        }
    }
    const std::string seen = capture.finish();
    EXPECT_EQ(seen.find(kBindPassword), std::string::npos);
    EXPECT_EQ(seen, "");
}

// The sockets this process holds.
int open_sockets() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (const dirent *e = readdir(d)) {
        struct stat st{};
        if (e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISSOCK(st.st_mode)) ++n;
    }
    closedir(d);
    return n;
}

TEST_F(UrlLdap, EveryOpenGivesBackItsContextAndConnection) {
    // More rounds than there are contexts: a context or a socket that an
    // open or a close kept would show as a -3 or as a socket left over.
    use(servers().plain_port, 1);
    const int before = open_sockets();
    ASSERT_GE(before, 0);
    const struct {
        const char *url;
        int32_t mode, open;
    } failing[] = {
        {"ldap:///o=site-a?mail?sub?(uid=bob", 1, -2},      // a filter the server cannot take
        {"ldap:///o=nowhere?mail?sub?(uid=bob)", 1, -2},    // no such base
        {"ldap:///o=site-a?mail?sideways?(uid=bob)", 1, -2}, // no such scope
        {"ldap:///o=site-a?mail?sub?(uid=bob)", 2, -1},     // StartTLS refused
    };
    for (int32_t round = 0; round < m_->max_urls + 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(read_url(url_of(kBob)).lines, Lines{"bob@site-a.example"}); // read to the end
        EXPECT_EQ(read_url("ldap:///o=site-a?mail?sub?(uid=nobody)").open, 1); // nothing found
        vstring u = vs("ldap:///ou=lists,o=site-a?mgrpRFC822MailMember?one?(cn=list-*)");
        int32_t uind = 0;
        ASSERT_EQ(mmc_open_url(nullptr, &uind, &u, 0), 1);
        bigvstring line{};
        EXPECT_EQ(mmc_read_url(uind, &line), 1);
        mmc_close_url(uind, mm_url_none);                                      // closed half-read
        for (const auto &f : failing) {
            m_->ldap_tls_mode = f.mode;
            EXPECT_EQ(read_url(f.url).open, f.open) << f.url;
        }
        m_->ldap_tls_mode = 1;
    }
    EXPECT_EQ(open_sockets(), before);
}

TEST_F(UrlLdap, AddressValuesCannotWidenTheFilter) {
    // The template goes in url_result (level 3); $A is the address.
    use(servers().plain_port, 0);
    const Lines alice = ldapsearch_lines({"ou=people,o=site-a", "mail", "one", "(mail=alice@site-a.example)"},
                                         {servers().plain_port, false, ""});
    ASSERT_EQ(alice.size(), 3u);
    const struct {
        const char *address;
        Lines lines;
    } cases[] = {
        {"alice@site-a.example", alice},
        {"*", {}},                            // unescaped: every entry with mail
        {"a*", {}},                           // unescaped: alice
        {"x)(uid=*", {}},                     // unescaped: a second filter term
        {"alice@site-a.example?cn?sub", {}},  // unescaped: shifts the URL's fields
        {"alice@site-a.example%29", {}},      // a percent sign stays itself
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        vstring result = vs("ldap:///ou=people,o=site-a?mail?one?(mail=$A)");
        vstring address = vs(c.address), mbox = vs(""), sub = vs("");
        ASSERT_EQ(mm_determine_url(nullptr, 3, &address, &mbox, &sub, &result), 1);
        const Reading r = read_url(str(result));
        EXPECT_EQ(r.open, 1) << str(result);
        EXPECT_EQ(r.lines, c.lines) << str(result);
    }
}

// A rewrite rule looking the mailbox up in the directory: the value is
// escaped into the filter, so a "*" in the address matches itself only.
class UrlLdapRewrite : public ::testing::Test {
  protected:
    void SetUp() override {
        VORL_REQUIRE_PEER(servers().unavailable.empty(), servers().unavailable);
        unsetenv("VORL_CONFIG_DATA");
        inst_.lay_site_a(1, servers().plain_port);
        std::ofstream(inst_.table() + "/site_rules.cnf", std::ios::app)
            << "dir.test $U@x$]ldap:///o=site-a?uid?sub?(cn=$U)[.dir.test\n";
        ASSERT_TRUE(vorl::test::start_configuration());
    }
    std::string host_for(const std::string &mbox) {
        rewrite_state st{};
        st.envelope = TRUE;
        st.location = from_right_side;
        vstring mb = vs(mbox), h{}, r{}, c{}, e{}, ih{}, id = vs("dir.test"), il{};
        boolean rescan = TRUE, changed = FALSE;
        if (!rewrite_domain(&mb, &h, &r, &c, &e, &ih, &id, &il, &rescan, &changed, nowild, &st)) return "(no rule)";
        return str(h);
    }
    Installation inst_;
};

TEST_F(UrlLdapRewrite, SubstitutedValuesAreEscapedIntoTheFilter) {
    EXPECT_EQ(host_for("Alice Archer"), "xalice.dir.test");
    EXPECT_EQ(host_for("Bob*"), "x.dir.test");  // no entry is named "Bob*"
    EXPECT_EQ(host_for("*"), "x.dir.test");
    EXPECT_EQ(host_for("x)(uid=bob"), "x.dir.test");
}

}  // namespace
}  // namespace vorl::test
