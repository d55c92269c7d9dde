// digest_fixture.h - what the DIGEST-MD5 cases share: the source of
// digest_source.h, a client side built from the computations, and helpers
// for the framework's start and step.
#ifndef VORL_TESTS_SASL_DIGEST_FIXTURE_H
#define VORL_TESTS_SASL_DIGEST_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sasl/digest_source.h"
#include "sasl/sasl_digest.h"
#include "sasl/server_fixture.h"

namespace sasl_test {

// A case with a server connection whose services table the computations
// use, and one attribute record disposed at the end.
class DigestCase : public ServerCase {
  protected:
    void SetUp() override {
        ServerCase::SetUp();
        conn = connect();
        ASSERT_NE(conn, nullptr);
        utils = &conn->utils;
    }
    void TearDown() override {
        if (utils) digest_dispose(utils, &attrs);
        ServerCase::TearDown();
    }
    sasl_conn_t *conn = nullptr;
    const sasl_utils_t *utils = nullptr;
    digest_attrs_t attrs{};
};

struct Reply {
    int result;
    std::string out;
};

inline Reply digest_start(sasl_conn_t *c) {
    const char *out = nullptr;
    unsigned len = 0;
    int r = sasl_server_start(c, "DIGEST-MD5", nullptr, 0, &out, &len);
    return {r, out ? std::string(out, len) : ""};
}

inline Reply digest_step(sasl_conn_t *c, const std::string &in) {
    const char *out = nullptr;
    unsigned len = 0;
    int r = sasl_server_step(c, in.data(), unsigned(in.size()), &out, &len);
    return {r, out ? std::string(out, len) : ""};
}

// The client's answer to a challenge, made by the computations; realm
// empty: the challenge's first.  Fails the case when a call fails.
inline std::string digest_answer(sasl_conn_t *c, const std::string &challenge, const std::string &user,
                                 const std::string &pass, const std::string &authzid = "",
                                 const char *service = "smtp", const char *host = "mx.example.org") {
    digest_attrs_t a{};
    const sasl_utils_t *u = &c->utils;
    EXPECT_EQ(digest_parse(u, challenge.data(), unsigned(challenge.size()), 1, &a), SASL_OK) << challenge;
    a.qop = "auth";
    a.qlen = 4;
    a.qop_val = DIGEST_QOP_AUTH;
    a.user = user.data();
    a.ulen = unsigned(user.size());
    if (!authzid.empty()) a.authzid = authzid.data(), a.azlen = unsigned(authzid.size());
    unsigned char hp[16];
    digest_hash_pass(user.data(), int(user.size()), a.rlist.realm, int(a.rlist.rlen), pass.data(), int(pass.size()),
                     0, hp);
    sasl_client_params_t cp{};
    cp.service = service;
    cp.serverFQDN = host;
    cp.utils = u;
    char out[2048];
    unsigned len = 0;
    int r = digest_client_resp("AUTHENTICATE", 0, &cp, hp, nullptr, &a, out, sizeof out, &len);
    EXPECT_EQ(r, SASL_OK);
    std::string resp = r == SASL_OK ? std::string(out, len) : "";
    if (!authzid.empty() && r == SASL_OK) resp += ",authzid=\"" + authzid + "\"";
    digest_dispose(u, &a);
    return resp;
}

} // namespace sasl_test

#endif
