// probe_client.h - the SMTP server tests' client (server_probe_client.py,
// python3's smtplib) run once: its output lines after the greeting, each
// "COMMAND -> CODE TEXT" with a reply's lines joined by "|".
#ifndef VORL_TESTS_SMTP_PROBE_CLIENT_H
#define VORL_TESTS_SMTP_PROBE_CLIENT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testkit.h"

namespace vorl::test {

// where: a port on 127.0.0.1 or "HOST:PORT"; commands as the client takes
// them ("verify:ADDRESS", "docmd:LINE", ...).
inline std::vector<std::string> run_probe_client(const std::string &where, const std::vector<std::string> &commands) {
    std::string line = "/usr/bin/python3 " VORL_SOURCE_DIR "/tests/smtp/server_probe_client.py " + where;
    for (const std::string &c : commands) line += " '" + c + "'";
    int status = -1;
    const std::string out = run_command(line + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    if (!lines.empty() && lines[0].rfind("connect -> 220", 0) == 0) lines.erase(lines.begin());
    return lines;
}

}  // namespace vorl::test

#endif
