// broken_cases.h - the broken address texts of
// tests/fixtures/addresses/broken.txt with the trees that parsing with
// repair makes of them, and the two default hosts those trees were made
// with; shared by the repair test and the interop test that counts what
// other readers make of the same texts.
//
// broken_cases reads the file anew on every call; a line without two tabs
// is no case.
#ifndef VORL_TESTS_ADDRESS_BROKEN_CASES_H
#define VORL_TESTS_ADDRESS_BROKEN_CASES_H

#include <sstream>
#include <string>
#include <vector>

#include "support/testkit.h"

namespace vorl::test {

// localhostlocal (a bare local part routing by "%" or "!") and
// localhostremote (any other bare local part).
constexpr const char *kRepairLocal = "local.example";
constexpr const char *kRepairRemote = "remote.example";

struct BrokenCase {
    std::string name, text, tree;
};

inline std::vector<BrokenCase> broken_cases() {
    std::istringstream in(read_file(std::string(VORL_SOURCE_DIR) + "/tests/fixtures/addresses/broken.txt"));
    std::vector<BrokenCase> cases;
    for (std::string line; std::getline(in, line);) {
        const size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (line.empty() || line[0] == '#' || b == std::string::npos) continue;
        cases.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return cases;
}

}  // namespace vorl::test

#endif
