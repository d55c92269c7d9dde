// log_grammar.h - what the log line grammar (tests/peers/log_line_grammar.py)
// prints, read back: a record per line, its tab-separated items each
// name=value, a bare name standing with "".
#ifndef VORL_TESTS_SUPPORT_LOG_GRAMMAR_H
#define VORL_TESTS_SUPPORT_LOG_GRAMMAR_H

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vorl::test {

inline std::vector<std::map<std::string, std::string>> grammar_records(const std::string &out) {
    std::vector<std::map<std::string, std::string>> records;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> r;
        std::istringstream items(line);
        for (std::string item; std::getline(items, item, '\t');) {
            const size_t eq = item.find('=');
            r[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
        }
        records.push_back(r);
    }
    return records;
}

}  // namespace vorl::test

#endif
