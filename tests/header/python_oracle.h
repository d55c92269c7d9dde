// python_oracle.h - runs a python3 script over input lines and returns its
// output lines: the header tests' way of asking Debian's python3 (email,
// zoneinfo, isodate, dateutil) for an independent answer; and the hex form
// in which bytes go to such a script and come back.
#ifndef VORL_TESTS_HEADER_PYTHON_ORACLE_H
#define VORL_TESTS_HEADER_PYTHON_ORACLE_H

#include <sstream>
#include <string>
#include <vector>

#include "support/testkit.h"

namespace vorl::test {

constexpr const char *kPython = "/usr/bin/python3";

// True when python3 can import every module named.
inline bool python_has(const std::string &modules) {
    return shell_line(std::string(kPython) + " -c 'import " + modules + "; print(1)' 2>/dev/null") == "1";
}

// Runs script with the lines as its standard input; one output line each.
inline std::vector<std::string> python_lines(const std::string &script, const std::vector<std::string> &lines,
                                             int *status = nullptr) {
    TempDir dir;
    std::string input;
    for (const auto &l : lines) input += l + "\n";
    const std::string in = dir.write("in.txt", input);
    const std::string py = dir.write("oracle.py", script);
    int rc = -1;
    std::istringstream out(run_command(std::string(kPython) + " " + py + " < " + in, &rc));
    if (status) *status = rc;
    std::vector<std::string> result;
    for (std::string l; std::getline(out, l);) result.push_back(l);
    return result;
}

// The bytes as hex, for a script to read back with bytes.fromhex.
inline std::string to_hex(const std::string &bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// The bytes of a script's answer in hex, "-" standing for none.
inline std::string from_hex(const std::string &h) {
    std::string out;
    if (h == "-") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace vorl::test

#endif
