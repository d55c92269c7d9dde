// message_fixture.h - stored message files for the store's cases, written
// by tests/peers/store_writer.py and read back by tools/store_check.py,
// both from the file format alone.
//
// MessageFiles::write (name, options, text) writes one message file in a
// scratch directory (or at name when it is an absolute path) (the options are store_writer.py's "message" options,
// text its LF-ended message text, written CR LF and dot-stuffed) and gives
// its path; check (path) gives store_check.py's flat description (key ->
// value; "missing" = "1" for a file that is gone).
#ifndef VORL_TESTS_MAILCRIB_MESSAGE_FIXTURE_H
#define VORL_TESTS_MAILCRIB_MESSAGE_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "support/msgfile_check.h"
#include "support/testkit.h"

namespace vorl::test {

class MessageFiles {
  public:
    std::string write(const std::string &name, const std::string &options, const std::string &text = "") {
        const std::string path = name[0] == '/' ? name : dir_.file(name);
        const std::string text_file = dir_.write("text.txt", text);
        int status = -1;
        const std::string out = run_command("/usr/bin/python3 " + source("tests/peers/store_writer.py") +
                                                " message " + shell_quote(path) + " --text " +
                                                shell_quote(text_file) + " " + options + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        return path;
    }
    static std::map<std::string, std::string> check(const std::string &path) {
        int status = -1;
        const std::string out = run_command(
            "/usr/bin/python3 " + source("tools/store_check.py") + " --flat message " + shell_quote(path) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        std::map<std::string, std::string> fields;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return fields;
    }
    const TempDir &dir() const { return dir_; }

  private:
    static std::string source(const std::string &relative) {
        return shell_quote(std::string(VORL_SOURCE_DIR) + "/" + relative);
    }
    TempDir dir_;
};

}  // namespace vorl::test

#endif
