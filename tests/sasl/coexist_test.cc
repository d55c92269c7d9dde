// coexist_test.cc - the library's SASL names beside the system SASL
// library in one process.
//
// The test program links libldap, as a program calling it would, so the
// system SASL library (libsasl2) is loaded from the start, and libldap's
// references to the SASL names are met at link time by the program's own
// definitions, which carry the library's symbol version and so neither
// satisfy them nor get exported for them.  An LDAP URL read through the library's URL layer from a
// directory server of the test's own works; libldap's SASL start and
// mechanism list reach libsasl2 and leave our framework untouched; each
// name our code calls is ours and each looked up in libsasl2 is its own,
// under its version; a server exchange of ours runs in the same process;
// and the directory still answers afterwards.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "config/ldap_library.h" // libldap's calls and <ldap.h>
#include "sasl/sasl_internal.h"
#include "sasl/test_sources.h"
#include "support/slapd_servers.h"
#include "support/testkit.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/sasl/sasl.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

// The file a routine's code lies in.
std::string home_of(const void *routine) {
    Dl_info info{};
    if (dladdr(routine, &info) == 0 || info.dli_fname == nullptr) return "<unknown>";
    return info.dli_fname;
}

template <class F> const void *code(F *f) { return reinterpret_cast<const void *>(f); }

bool mapped(const std::string &name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(name) != std::string::npos) return true;
    return false;
}

// The mail values of bob's entry, read through the URL layer.
std::string read_bob() {
    vstring u = vs("ldap:///o=site-a?mail?sub?(uid=bob)");
    int32_t uind = -1;
    if (mmc_open_url(nullptr, &uind, &u, 0) != 1) return "<open failed>";
    bigvstring line{};
    std::string got;
    while (mmc_read_url(uind, &line) == 1) got += str(line) + ";";
    mmc_close_url(uind, mm_url_same);
    return got;
}

TEST(SaslCoexist, LibldapReachesTheSystemSaslLibraryAndOurCallsReachOurs) {
    vorl::test::Installation inst;
    vorl::test::SlapdServers servers(inst.root() + "/slapd.state");
    VORL_REQUIRE_PEER(servers.state().unavailable.empty(), servers.state().unavailable);
    ASSERT_TRUE(inst.start_site_a(1, servers.state().plain_port));
    mm_master_table->ldap_port_default = servers.state().plain_port;
    sasl_mutex_alloc_t *const our_mutex_alloc = sasl_utils.mutex_alloc;

    ASSERT_TRUE(mapped("/libsasl2.so")) << "libldap did not bring the system SASL library";
    ASSERT_EQ(read_bob(), "bob@site-a.example;");

    // libldap's own SASL start (sasl_set_mutex, sasl_client_init) and its
    // mechanism list come from libsasl2; our framework saw none of it.
    char **mechs = nullptr;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_SASL_MECHLIST, &mechs), LDAP_OPT_SUCCESS);
    ASSERT_NE(mechs, nullptr) << "libldap's SASL client start did not reach libsasl2";
    bool plain = false;
    for (char **m = mechs; *m != nullptr; ++m) plain = plain || std::string(*m) == "PLAIN";
    // (PLAIN is one of the client mechanisms of Debian's libsasl2-modules.)
    EXPECT_TRUE(plain) << "libsasl2's client mechanisms lack PLAIN";
    EXPECT_EQ(sasl_client, nullptr) << "libldap's sasl_client_init reached ours";
    EXPECT_EQ(sasl_utils.mutex_alloc, our_mutex_alloc) << "libldap's sasl_set_mutex reached ours";

    // In the process-wide scope the names libldap references are
    // libsasl2's, under its version; the ones our code calls are ours.
    void *sys = dlopen("libsasl2.so.2", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(sys, nullptr) << dlerror();
    auto *sys_errstring = reinterpret_cast<decltype(&sasl_errstring)>(dlsym(sys, "sasl_errstring"));
    void *sys_server_new = dlsym(sys, "sasl_server_new");
    ASSERT_NE(sys_errstring, nullptr);
    ASSERT_NE(sys_server_new, nullptr);
    EXPECT_NE(home_of(code(sys_errstring)).find("libsasl2"), std::string::npos);
    for (const char *name : {"sasl_errstring", "sasl_client_init", "sasl_dispose", "sasl_setprop"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dlsym(RTLD_DEFAULT, name), dlsym(sys, name));
        EXPECT_EQ(dlvsym(RTLD_DEFAULT, name, "SASL2"), dlsym(sys, name));
    }
    for (const void *ours : {code(sasl_server_new), code(sasl_errstring), code(sasl_server_start)})
        EXPECT_EQ(home_of(ours).find("libsasl2"), std::string::npos) << home_of(ours);
    EXPECT_NE(sys_server_new, code(sasl_server_new));
    const char *sys_text = sys_errstring(SASL_NOUSER, nullptr, nullptr);
    ASSERT_NE(sys_text, nullptr);
    EXPECT_NE(std::string(sys_text), "");
    EXPECT_STREQ(sasl_errstring(SASL_NOUSER, nullptr, nullptr), "User not found");
    EXPECT_NE(sys_text, sasl_errstring(SASL_NOUSER, nullptr, nullptr));

    // A server exchange of ours, beside libsasl2's initialised client side.
    sasl_test::Options opts;
    opts.values["ENABLE"] = "PASSDB/*";
    ASSERT_EQ(sasl_server_init(opts.callbacks(), "coexist"), SASL_OK);
    sasl_test::TestSource passdb("PASSDB", {"PLAIN", "CRAM-MD5"});
    passdb.add_user("alice", "alice-secret-1");
    ASSERT_EQ(passdb.add(), SASL_OK);
    sasl_conn_t *conn = nullptr;
    ASSERT_EQ(sasl_server_new("smtp", "mail.test.example", nullptr, nullptr, nullptr, opts.callbacks(), 0, &conn),
              SASL_OK);
    const std::string msg = sasl_test::plain_message("", "alice", "alice-secret-1");
    const char *out = nullptr;
    unsigned outlen = 0;
    EXPECT_EQ(sasl_server_start(conn, "PLAIN", msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen), SASL_OK);
    const void *source = nullptr;
    EXPECT_EQ(sasl_getprop(conn, SASL_AUTHSOURCE, &source), SASL_OK);
    EXPECT_STREQ(static_cast<const char *>(source), "PASSDB");
    sasl_dispose(&conn);

    // libldap still reaches libsasl2 and the directory after our start-up.
    mechs = nullptr;
    EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_SASL_MECHLIST, &mechs), LDAP_OPT_SUCCESS);
    EXPECT_NE(mechs, nullptr);
    EXPECT_EQ(read_bob(), "bob@site-a.example;");
    sasl_done();
    dlclose(sys);
}

} // namespace
