// dsn_check.h - failure and delivery reports read by the independent
// reader tests/peers/dsn_check.py.
//
// dsn_check_flat runs the reader over notification files with --flat and
// gives FILE -> key -> value from its lines "FILE<TAB>key=value" (keys
// such as "per_recipient.0.status", "returned.body_lines", "errors.0").
// run_flat does the same for any checker command that writes such lines
// (the message file reader of the client's tests among them).  A checker
// that fails is a test failure, with its output.
#ifndef VORL_TESTS_SUPPORT_DSN_CHECK_H
#define VORL_TESTS_SUPPORT_DSN_CHECK_H

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/msgfile_check.h"
#include "support/testkit.h"

namespace vorl::test {

using DsnFlat = std::map<std::string, std::map<std::string, std::string>>;

inline DsnFlat run_flat(const std::string &command, const std::vector<std::string> &files) {
    std::string line = command;
    for (const std::string &f : files) line += " " + shell_quote(f);
    int status = -1;
    const std::string out = run_command(line + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    DsnFlat flat;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        const size_t tab = l.find('\t'), eq = l.find('=', tab);
        if (tab != std::string::npos && eq != std::string::npos)
            flat[l.substr(0, tab)][l.substr(tab + 1, eq - tab - 1)] = l.substr(eq + 1);
    }
    return flat;
}

inline DsnFlat dsn_check_flat(const std::vector<std::string> &files) {
    return run_flat("python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/dsn_check.py") + " --flat",
                    files);
}

}  // namespace vorl::test

#endif
