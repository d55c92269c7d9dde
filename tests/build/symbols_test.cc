// symbols_test.cc - the shared library exports only versioned C names.
//
// Several of our names are also names in system libraries that our
// dependencies load; every export must carry our version node so that each
// caller stays bound to its own definition.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/testkit.h"

namespace {

std::string dynamic_symbols() {
    int status = 0;
    std::string out = vorl::test::run_command(
        std::string("nm -D --defined-only '") + VORL_SHARED_LIBRARY + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

TEST(BuildSymbols, EveryExportCarriesTheVersionNode) {
    std::istringstream lines(dynamic_symbols());
    std::string line;
    int exported = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty()) continue;
        if (name == "VORL_1" && type == "A") continue;
        EXPECT_NE(name.rfind("@@VORL_1"), std::string::npos) << "unversioned export: " << line;
        EXPECT_NE(name.rfind("_Z", 0), 0u) << "C++ name exported: " << line;
        ++exported;
    }
    EXPECT_GT(exported, 0);
}

TEST(BuildSymbols, CoreNamesAreExported) {
    std::string syms = dynamic_symbols();
    for (const char *name : {"initstrings@@VORL_1", "catvstring@@VORL_1", "os_environment@@VORL_1",
                             "os_lock_mutex@@VORL_1"})
        EXPECT_NE(syms.find(name), std::string::npos) << name;
}

// The library loads libldap at the first LDAP call (and libldap loads
// libsasl2 for itself): it links neither, and leaves no LDAP call for the
// loader to bind at start, so its sasl_ names stay bound to ours.
TEST(BuildSymbols, TheLibraryLinksNeitherLibldapNorLibsasl2) {
    int status = 0;
    const std::string needed = vorl::test::run_command(
        std::string("readelf -d '") + VORL_SHARED_LIBRARY + "' | grep NEEDED", &status);
    EXPECT_EQ(status, 0) << needed;
    EXPECT_EQ(needed.find("libldap"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("liblber"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libsasl2"), std::string::npos) << needed;
    const std::string undefined = vorl::test::run_command(
        std::string("nm -D --undefined-only '") + VORL_SHARED_LIBRARY + "' | grep -E ' (ldap|ber)_' || true",
        &status);
    EXPECT_EQ(undefined, "");
}

}  // namespace
