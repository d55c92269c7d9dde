// msgfile_check.h - runs the independent message-file reader
// (tools/msgfile_reader.py) over message files, so that a test fails when
// a file it wrote does not read back.
//
// msgfile_read(paths, &json): runs the reader with --json over the files;
// success, or the reader's complaints.  msgfile_check_tree(dir): the same
// over every "*.??" file below dir (the names a reader of the queue
// takes); a tree without such files fails too, so a test that wrote none
// notices.  Include from a test executable (it needs VORL_SOURCE_DIR).
#ifndef VORL_TEST_MSGFILE_CHECK_H
#define VORL_TEST_MSGFILE_CHECK_H

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"

namespace vorl::test {

inline std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

inline ::testing::AssertionResult msgfile_read(const std::vector<std::string> &paths, std::string *json = nullptr) {
    TempDir scratch;
    const std::string reader = std::string(VORL_SOURCE_DIR) + "/tools/msgfile_reader.py";
    // The names go in a list file: thousands of them pass no command line.
    {
        std::ofstream list(scratch.file("names"));
        for (const std::string &p : paths) list << p << "\n";
    }
    std::string command = "python3 " + shell_quote(reader) + " --json --list " + shell_quote(scratch.file("names"));
    command += " 2>" + shell_quote(scratch.file("errors"));
    int status = 0;
    const std::string out = run_command(command, &status);
    if (json != nullptr) *json = out;
    if (status != 0) return ::testing::AssertionFailure() << "msgfile_reader: " << read_file(scratch.file("errors"));
    return ::testing::AssertionSuccess();
}

// The "*.??" files below dir, sorted.
inline std::vector<std::string> msgfile_names(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string name = it->path().filename().string();
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot + 3 == name.size()) names.push_back(it->path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline ::testing::AssertionResult msgfile_check_tree(const std::string &dir, std::string *json = nullptr) {
    const std::vector<std::string> names = msgfile_names(dir);
    if (names.empty()) return ::testing::AssertionFailure() << "no message files below " << dir;
    return msgfile_read(names, json);
}

}  // namespace vorl::test

#endif
