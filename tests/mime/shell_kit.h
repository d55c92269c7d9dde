// shell_kit.h - files and outside tools for the tests that check their
// output with a reader of its own (macutils, Python): whole files read
// and written, and a command's output with its exit status checked.
#ifndef VORL_TESTS_MIME_SHELL_KIT_H
#define VORL_TESTS_MIME_SHELL_KIT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/testkit.h"

namespace shell_kit {

inline std::string slurp(const std::string &p) { return vorl::test::read_file(p); }

inline void spill(const std::string &p, const std::string &d) { std::ofstream(p, std::ios::binary) << d; }

// The command's standard output; a failing exit status fails the test.
inline std::string sh(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

}  // namespace shell_kit

#endif
