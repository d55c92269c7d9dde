// vorl_sasl_fixture.h - site-a started for the SASL option cases, with the
// test password source where site-a's security file expects its image.
//
// start() lays site-a out (with another security option file when one is
// given; start_without_option_file: none) and starts the interface on it, so that the security options and
// the PORT_ACCESS mapping are there; vorl_sasl_init is the case's to call.
// enabled() lists a server connection's enabled descriptors as
// "SOURCE/MECHANISM" in their order.
#ifndef VORL_TESTS_SASL_VORL_SASL_FIXTURE_H
#define VORL_TESTS_SASL_VORL_SASL_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sasl/sasl_internal.h"
#include "support/testkit.h"
#include "vorl/api/lifecycle.h"
#include "vorl/status.h"

namespace vorl_sasl_test {

inline std::vector<std::string> enabled(const sasl_conn_t *conn) {
    std::vector<std::string> out;
    for (const mech_desc_t *d = conn->dlist; d->plugname; ++d)
        if (d->flags & SASL_DESC_ENABLED) out.push_back(std::string(d->plugname) + "/" + d->mechname);
    return out;
}

class SiteASasl : public ::testing::Test {
  protected:
    void TearDown() override {
        sasl_done();
        if (started_) VORL_done();
    }
    // The test source as site-a's security file names it.
    std::string lib() const { return inst_.root() + "/lib/sasl_test_source.so"; }
    void start(const std::string *security = nullptr) {
        inst_.lay_site_a();
        ::mkdir((inst_.root() + "/lib").c_str(), 0755);
        ASSERT_EQ(::symlink(VORL_SASL_TEST_SOURCE, lib().c_str()), 0);
        if (security) inst_.write_table("security.cnf", *security);
        ASSERT_EQ(VORL_initialize(1), VORL__OK);
        started_ = true;
    }
    // site-a without a security option file.
    void start_without_option_file() {
        inst_.lay_site_a();
        ASSERT_EQ(::unlink((inst_.table() + "/security.cnf").c_str()), 0);
        ASSERT_EQ(VORL_initialize(1), VORL__OK);
        started_ = true;
    }
    vorl::test::Installation inst_;
    bool started_ = false;
};

}  // namespace vorl_sasl_test

#endif
