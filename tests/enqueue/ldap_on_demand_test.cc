// ldap_on_demand_test.cc - the LDAP client library is loaded at the first
// LDAP call, not when a program starts.
//
// A submission on site-a that reads no LDAP URL leaves libldap out of the
// process (its maps); the first LDAP URL, read from site-a's directory
// server, loads it and gets its value.  When the library cannot be loaded
// (no such file, or a library without the LDAP calls), a URL open and a
// directory query fail as an unreachable server does, with the loader's
// reason in their debug lines, and nothing crashes; loading it again then
// works.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>

#include "config/ldap_library.h"
#include "config/url_internal.h"
#include "enqueue/submission_kit.h"
#include "support/debug_capture.h"
#include "support/slapd_servers.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/directory/lquery.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

constexpr char kMessage[] = "Subject: no directory here\r\n\r\nA body.\r\n";
constexpr char kBobUrl[] = "ldap:///ou=people,o=site-a?mail?sub?(uid=bob)";

// Whether a libldap is mapped into this process.
bool libldap_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libldap") != std::string::npos) return true;
    return false;
}

// Opens url on the URL layer with debugging on: the result, the debug text.
int32_t open_url(const std::string &url, std::string *debug, int32_t *uind) {
    vorl::test::debug_capture capture;
    vorl::config::url_debug_level = 2;
    vstring u = vs(url);
    const int32_t r = mmc_open_url(nullptr, uind, &u, 0);
    vorl::config::url_debug_level = 0;
    *debug = capture.text();
    return r;
}

std::string lquery_lines;
void keep_lquery_line(const char *text) { lquery_lines += text; }

class LdapOnDemand : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        unsetenv("VORL_CONFIG_DATA");
        lay_site();
        start_site();
    }
};

// A submission that reads no LDAP URL runs without libldap; the first LDAP
// URL loads it and reads bob's mail value from site-a's directory server.
TEST_F(LdapOnDemand, LoadedByTheFirstLdapUrlNotBySubmissions) {
    ASSERT_FALSE(libldap_mapped()) << "libldap was loaded before the library was used";
    begin("l", "sender@site-a.example");
    to("someone@site-a.example");
    text(kMessage);
    submit();
    EXPECT_FALSE(libldap_mapped()) << "a submission without LDAP loaded libldap";

    vorl::test::SlapdServers servers(inst_.root() + "/slapd.state");
    VORL_REQUIRE_PEER(servers.state().unavailable.empty(), servers.state().unavailable);
    mm_master_table->ldap_port_default = servers.state().plain_port;
    std::string debug;
    int32_t uind = 0;
    ASSERT_EQ(open_url(kBobUrl, &debug, &uind), 1) << debug;
    EXPECT_TRUE(libldap_mapped());
    bigvstring line{};
    EXPECT_EQ(mmc_read_url(uind, &line), 1);
    EXPECT_EQ(std::string(line.body, static_cast<size_t>(line.length)), "bob@site-a.example");
    mmc_close_url(uind, mm_url_same);
}

// A library that cannot be loaded, or one without the LDAP calls: the URL
// open fails as a connection failure (-1) and the directory query gives no
// connection, both with the loader's reason; then the real one loads again.
TEST_F(LdapOnDemand, AFailedLoadFailsEachLookupWithTheReason) {
    struct Case {
        const char *soname, *reason;
    };
    for (const Case &c : {Case{"libvorl-no-such-ldap.so.0", "libvorl-no-such-ldap.so.0"},
                          Case{"libz.so.1", "undefined symbol: ber_free"}}) {
        SCOPED_TRACE(c.soname);
        EXPECT_FALSE(vorl::config::ldap_library_reload(c.soname));
        const std::string why = vorl::config::ldap_library_error();
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;

        std::string debug;
        int32_t uind = 0;
        EXPECT_EQ(open_url(kBobUrl, &debug, &uind), -1);
        EXPECT_NE(debug.find("  LDAP client library not available (" + why + ")\n"), std::string::npos) << debug;

        lquery_lines.clear();
        EXPECT_EQ(lquery_init("localhost", FALSE, nullptr, nullptr, 0, nullptr, FALSE, 0, nullptr, TRUE,
                              keep_lquery_line),
                  nullptr);
        EXPECT_NE(lquery_lines.find("ldap: the LDAP client library is not available: " + why + "\n"),
                  std::string::npos)
            << lquery_lines;
    }
    EXPECT_TRUE(vorl::config::ldap_library_reload(nullptr)) << vorl::config::ldap_library_error();
    EXPECT_EQ(vorl::config::ldap_library_error(), "");
}

}  // namespace
