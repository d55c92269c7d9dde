// secrets_test.cc - what exchanges, direct checks and password changes
// leave behind: no password, kept challenge or value derived from a
// password in memory the framework gives back, nor in memory it still
// holds once a check succeeded; no password in its log lines.
//
// The allocator plugged with sasl_set_alloc (before the server state
// exists, so that the state and every connection copy it) records every
// block it hands out.  Each block given back to it is searched for the
// secrets known so far before it goes; so are the blocks still live right
// after a successful exchange or check.  After sasl_dispose and sasl_done
// no block may be left: one that is was lost, or given back to the system
// allocator behind the plugged one.  A block the plugged free never handed
// out is reported too.
//
// The secrets: the passwords (old and new), every challenge sent, the two
// precomputed HMAC-MD5 key states of each password (either byte order of
// their words) and the HMAC-MD5 of each challenge under the password.
// The sources are the module built apart from the library (PLAIN and
// CRAM-MD5, test_module.h), which zeroes what it allocates, and a kit
// source for APOP.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sasl/sasl_internal.h"
#include "sasl/test_module.h"
#include "sasl/test_sources.h"
#include "vorl/sasl/hmac_md5.h"
#include "vorl/sasl/sasl.h"

namespace {

using sasl_test::apop_response;
using sasl_test::cram_response;
using sasl_test::plain_message;

struct Block {
    size_t size;
    std::string scene;
};

// The allocator's records (their own memory comes from the system).
std::map<void *, Block> live;
std::vector<std::pair<std::string, std::string>> secrets; // (what, bytes)
std::vector<std::string> findings;
std::string scene = "start-up";

void search(const void *p, size_t size, const std::string &where) {
    const char *bytes = static_cast<const char *>(p);
    for (const auto &[what, s] : secrets) {
        if (s.empty() || size < s.size()) continue;
        if (memmem(bytes, size, s.data(), s.size()) != nullptr) findings.push_back(where + " holds " + what);
    }
}

void *track(void *p, size_t n) {
    if (p != nullptr) live[p] = {n, scene};
    return p;
}

void *tracked_malloc(unsigned long n) { return track(std::malloc(n ? n : 1), n); }
void *tracked_calloc(unsigned long count, unsigned long size) {
    return track(std::calloc(count ? count : 1, size ? size : 1), count * size);
}

void tracked_free(void *p) {
    if (p == nullptr) return;
    auto it = live.find(p);
    if (it == live.end()) {
        findings.push_back("the plugged free was given a block it never handed out (during " + scene + ")");
        std::free(p);
        return;
    }
    search(p, it->second.size,
           "a block of " + std::to_string(it->second.size) + " bytes from " + it->second.scene + ", freed during " + scene +
               ",");
    std::memset(p, 0x5a, it->second.size);
    live.erase(it);
    std::free(p);
}

// Moving always: the old block is searched as any freed one.
void *tracked_realloc(void *p, unsigned long n) {
    if (p == nullptr) return tracked_malloc(n);
    auto it = live.find(p);
    void *q = tracked_malloc(n);
    if (q == nullptr) return nullptr;
    if (it != live.end()) std::memcpy(q, p, std::min<size_t>(it->second.size, n));
    tracked_free(p);
    return q;
}

// Whether a block of at least size bytes is live: the framework's records
// come from the plugged allocator.
bool live_block_of(size_t size) {
    for (const auto &[p, b] : live)
        if (b.size >= size) return true;
    return false;
}

void search_live(const std::string &when) {
    for (const auto &[p, b] : live)
        search(p, b.size, "a live block of " + std::to_string(b.size) + " bytes from " + b.scene + " " + when + ",");
}

std::string hmac(const std::string &key, const std::string &text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(text.data()),
         text.size(), d, &n);
    return std::string(reinterpret_cast<char *>(d), n);
}

void add_password(const std::string &pass) {
    secrets.push_back({"the password " + pass, pass});
    HMAC_MD5_STATE st;
    hmac_md5_precalc(&st, reinterpret_cast<const unsigned char *>(pass.data()), static_cast<int>(pass.size()));
    for (uint32_t *words : {st.istate, st.ostate}) {
        std::string net(reinterpret_cast<const char *>(words), 16), host;
        for (int i = 0; i < 4; ++i) {
            const uint32_t w = __builtin_bswap32(words[i]);
            host.append(reinterpret_cast<const char *>(&w), 4);
        }
        secrets.push_back({"a precomputed key state of " + pass, net});
        secrets.push_back({"a precomputed key state of " + pass + " (host order)", host});
    }
}

void add_challenge(const std::string &challenge, const std::string &pass) {
    secrets.push_back({"the challenge " + challenge, challenge});
    secrets.push_back({"the HMAC-MD5 of " + challenge + " under " + pass, hmac(pass, challenge)});
}

const std::vector<std::string> kPasswords = {"alice-secret-1", "bob-secret-2", "carol-secret-3", "erin-apop-secret",
                                             "alice-changed-7", "frank-created-8"};

class SaslSecrets : public ::testing::Test {
  protected:
    void SetUp() override {
        sasl_set_alloc(tracked_malloc, tracked_calloc, tracked_realloc, tracked_free);
        for (const std::string &p : kPasswords) add_password(p);
        opts_.values["ENABLE"] = "TESTSRC/*,SPARESRC/*,APOPSRC/*";
        opts_.values["LOG_LEVEL"] = "6";
        ASSERT_EQ(sasl_server_init(opts_.callbacks(), "secrets-test"), SASL_OK);
        EXPECT_TRUE(live_block_of(sizeof(sasl_state))) << "the server state does not come from the plugged allocator";
        std::string why;
        ASSERT_EQ(sasl_test::add_test_module({"TESTSRC", "SPARESRC"}, &why), SASL_OK) << why;
        apop_.add_user("erin", "erin-apop-secret");
        ASSERT_EQ(apop_.add(), SASL_OK);
    }

    sasl_conn_t *connect(const std::string &name) {
        scene = name;
        sasl_conn_t *conn = nullptr;
        EXPECT_EQ(sasl_server_new("pop", "mail.test.example", nullptr, nullptr, nullptr, opts_.callbacks(), 0, &conn),
                  SASL_OK);
        EXPECT_TRUE(live_block_of(sizeof(sasl_conn))) << "the connection does not come from the plugged allocator";
        return conn;
    }

    void done(sasl_conn_t *conn, int result, int expected) {
        EXPECT_EQ(result, expected) << scene;
        if (result == SASL_OK) search_live("after " + scene + " succeeded");
        sasl_dispose(&conn);
    }

    void plain(const std::string &user, const std::string &pass, int expected, bool two_steps = false) {
        sasl_conn_t *conn = connect("a PLAIN exchange of " + user);
        const std::string msg = plain_message("", user, pass);
        const char *out = nullptr;
        unsigned outlen = 0;
        int r;
        if (two_steps) {
            r = sasl_server_start(conn, "PLAIN", nullptr, 0, &out, &outlen);
            EXPECT_EQ(r, SASL_CONTINUE);
            r = sasl_server_step(conn, msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen);
        } else {
            r = sasl_server_start(conn, "PLAIN", msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen);
        }
        done(conn, r, expected);
    }

    void cram(const std::string &user, const std::string &pass, int expected) {
        sasl_conn_t *conn = connect("a CRAM-MD5 exchange of " + user);
        const char *out = nullptr;
        unsigned outlen = 0;
        int r = sasl_server_start(conn, "CRAM-MD5", nullptr, 0, &out, &outlen);
        ASSERT_EQ(r, SASL_CONTINUE);
        const std::string challenge(out, outlen);
        add_challenge(challenge, pass);
        const std::string resp = cram_response(user, pass, challenge);
        r = sasl_server_step(conn, resp.data(), static_cast<unsigned>(resp.size()), &out, &outlen);
        done(conn, r, expected);
    }

    void checkpass(const std::string &user, const std::string &pass, int expected) {
        sasl_conn_t *conn = connect("sasl_checkpass of " + user);
        done(conn, sasl_checkpass(conn, user.c_str(), 0, pass.c_str(), 0), expected);
    }

    void checkapop(const std::string &user, const std::string &pass, int expected) {
        sasl_conn_t *conn = connect("sasl_checkapop of " + user);
        const std::string challenge = "<4711.1234567890@mail.test.example>";
        add_challenge(challenge, pass);
        const std::string resp = apop_response(user, pass, challenge);
        done(conn,
             sasl_checkapop(conn, challenge.data(), static_cast<unsigned>(challenge.size()), resp.data(),
                            static_cast<unsigned>(resp.size())),
             expected);
    }

    void setpass(const std::string &user, const std::string &pass, unsigned flags, int expected) {
        sasl_conn_t *conn = connect("sasl_setpass of " + user);
        done(conn, sasl_setpass(conn, user.c_str(), pass.c_str(), 0, nullptr, 0, flags), expected);
    }

    // A plain login that moves the password to the second store, and a
    // CRAM-MD5 login there that uses it.
    void transition(const std::string &user, const std::string &pass) {
        opts_.values["TRANSITION_CRITERIA"] = "PLAIN";
        opts_.values["TRANSITION_ADD"] = "SPARESRC/*";
        plain(user, pass, SASL_OK);
        opts_.values.erase("TRANSITION_CRITERIA");
        opts_.values.erase("TRANSITION_ADD");
        opts_.values["ENABLE"] = "SPARESRC/*";
        cram(user, pass, SASL_OK);
        opts_.values["ENABLE"] = "TESTSRC/*,SPARESRC/*,APOPSRC/*";
    }

    // Every kind of exchange and check, succeeding and failing, the
    // failures of the first source passing the data on to the next.
    void run_all() {
        plain("alice", "alice-secret-1", SASL_OK);
        plain("bob", "bob-secret-2", SASL_OK, true);
        plain("carol", "carol-secret-3", SASL_OK);
        plain("alice", "bob-secret-2", SASL_BADAUTH);
        cram("alice", "alice-secret-1", SASL_OK);
        cram("carol", "carol-secret-3", SASL_OK);
        cram("bob", "carol-secret-3", SASL_BADAUTH);
        checkpass("alice", "alice-secret-1", SASL_OK);
        checkpass("carol", "carol-secret-3", SASL_OK);
        checkpass("bob", "alice-secret-1", SASL_BADAUTH);
        checkapop("erin", "erin-apop-secret", SASL_OK);
        checkapop("erin", "bob-secret-2", SASL_BADAUTH);
        transition("bob", "bob-secret-2");
        setpass("alice", "alice-changed-7", 0, SASL_OK);
        setpass("frank", "frank-created-8", SASL_SET_CREATE, SASL_OK);
        checkpass("alice", "alice-changed-7", SASL_OK);
        checkpass("frank", "frank-created-8", SASL_OK);
        scene = "the end";
    }

    sasl_test::Options opts_;
    sasl_test::TestSource apop_{"APOPSRC", {"APOP"}};
};

std::string listed(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &f : v) s += "  " + f + "\n";
    return s;
}

TEST_F(SaslSecrets, NoSecretStaysInMemoryAndEveryBlockGoesBackThroughThePluggedFree) {
    run_all();
    EXPECT_TRUE(findings.empty()) << listed(findings);
    findings.clear();
    scene = "sasl_done";
    sasl_done();
    std::vector<std::string> left;
    for (const auto &[p, b] : live)
        left.push_back(std::to_string(b.size) + " bytes allocated during " + b.scene);
    EXPECT_TRUE(findings.empty()) << listed(findings);
    EXPECT_TRUE(left.empty()) << "blocks not given back through the plugged free after sasl_done:\n" << listed(left);
}

// At level 6 the exchanges, checks and changes are logged with eight
// asterisks where a password would be, never the password itself.
TEST_F(SaslSecrets, LogLinesShowAsterisksForPasswords) {
    run_all();
    sasl_done();
    ASSERT_FALSE(opts_.log.empty());
    for (const auto &[level, line] : opts_.log)
        for (const std::string &p : kPasswords) EXPECT_EQ(line.find(p), std::string::npos) << level << ": " << line;
    for (const char *want : {"sasl_checkpass: checking password: alice, ********",
                             "sasl_server_step: clientin=********", "new password=********"})
        EXPECT_TRUE(opts_.logged(want)) << want;
}

} // namespace
