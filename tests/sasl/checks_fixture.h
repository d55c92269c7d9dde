// checks_fixture.h - a server connection over scripted password sources
// for the cases of direct checks, password changes and transition.
#ifndef VORL_TESTS_SASL_CHECKS_FIXTURE_H
#define VORL_TESTS_SASL_CHECKS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sasl/sasl_internal.h"
#include "sasl/test_sources.h"

namespace sasl_test {

class CheckConn : public ::testing::Test {
protected:
    void TearDown() override {
        sasl_dispose(&conn);
        sasl_done();
    }

    // A source registered under name with the given mechanisms.
    TestSource &source(const std::string &name, std::vector<std::string> mechs = {"PLAIN"},
                       unsigned features = 0) {
        if (!inited) {
            ASSERT_INIT();
            inited = true;
        }
        sources.push_back(std::make_unique<TestSource>(name, std::move(mechs)));
        TestSource &s = *sources.back();
        s.has_setpass = true;
        s.features = features;
        EXPECT_EQ(s.add(), SASL_OK) << name;
        return s;
    }

    // The connection, made once the sources and options are in place.
    sasl_conn_t *open(const char *service = "imap", const char *realm = nullptr) {
        if (!inited) {
            ASSERT_INIT();
            inited = true;
        }
        EXPECT_EQ(sasl_server_new(service, "mail.example.org", realm, nullptr, nullptr, opts.callbacks(), 0, &conn),
                  SASL_OK);
        return conn;
    }

    // The source that decided the last check, "" for none.
    std::string asource() const {
        const void *v = nullptr;
        if (sasl_getprop(conn, SASL_AUTHSOURCE, &v) != SASL_OK || !v) return "";
        return static_cast<const char *>(v);
    }

    mech_desc_t *descriptor(const std::string &src, const std::string &mech) const {
        for (mech_desc_t *d = conn->dlist; d && d->plugname; ++d)
            if (src == d->plugname && mech == d->mechname) return d;
        return nullptr;
    }

    Options opts;
    std::vector<std::unique_ptr<TestSource>> sources;
    sasl_conn_t *conn = nullptr;
    bool inited = false;

private:
    static void ASSERT_INIT() { ASSERT_EQ(sasl_server_init(nullptr, "checks"), SASL_OK); }
};

inline std::string calls(const TestSource &s) {
    std::string out;
    for (const SetpassCall &c : s.setpass_calls) {
        if (!out.empty()) out += ' ';
        out += c.user + ":" + (c.pass ? *c.pass : std::string("-")) + ":" + std::to_string(c.flags);
    }
    return out;
}

}  // namespace sasl_test

#endif
