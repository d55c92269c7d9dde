// rule_database_test.cc - site-a's TO-X.400 rule database as the rule
// database builder (tools/rulebuild) writes it: a sound ISAM file set by
// the independent checker, every line of the text one entry, and the
// templates of a repeated key read back by search_first and search_next in
// the order the text gives them.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/site_a.h"
#include "support/testkit.h"
#include "vorl/unixdb/database.h"

namespace {

// The fixture's entries in file order: key (lower-cased) and template.
std::vector<std::pair<std::string, std::string>> fixture_lines(const std::string &root) {
    std::ifstream in(vorl::test::site_a_source_dir() + "/x400_to_rules");
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '!') continue;
        for (size_t at; (at = line.find("@ROOT@")) != std::string::npos;) line.replace(at, 6, root);
        const size_t blank = line.find(' ');
        std::string key = line.substr(0, blank);
        for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.emplace_back(key, line.substr(blank + 1));
    }
    return out;
}

// The templates stored under key, by search_first and then search_next.
std::vector<std::string> templates_of(const std::string &key) {
    std::vector<std::string> out;
    os_search_context context;
    for (os_search_types how = search_first;; how = search_next) {
        vstring name = vorl::test::vs(key), value{};
        os_status_bits bits = 0;
        if (os_search_database(to_x400_database, &name, &value, &bits, how, context) != 1) break;
        out.push_back(vorl::test::str(value));
    }
    return out;
}

}  // namespace

TEST(RuleDatabase, SiteARulesReadBackInFileOrder) {
    vorl::test::Installation inst;
    inst.lay_site_a();
    const auto lines = fixture_lines(inst.root());
    ASSERT_GT(lines.size(), 15u);

    // The checker's view: sound, and one entry per line with its counter.
    const std::string base = inst.table() + "/x400_to";
    int status = -1;
    const std::string out = vorl::test::run_command(
        "/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" VORL_SOURCE_DIR "/tools'); import isamcheck\n"
        "isamcheck.check(sys.argv[1] + '.pbl', [(sys.argv[1] + '.idx', False)], True)\n"
        "for key, _, _ in isamcheck.records_of(sys.argv[1] + '.idx', True): print(key.decode())\" '" +
            base + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    std::map<std::string, int> seen;
    std::vector<std::string> expected;
    for (const auto &[key, value] : lines) {
        char counter[16];
        std::snprintf(counter, sizeof counter, "%08d", seen[key]++);
        expected.push_back(key + counter);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> keys;
    std::istringstream rows(out);
    for (std::string row; std::getline(rows, row);) keys.push_back(row);
    EXPECT_EQ(keys, expected);

    // The layer's view: each key's templates in file order.
    std::map<std::string, std::vector<std::string>> by_key;
    for (const auto &[key, value] : lines) by_key[key].push_back(value);
    ASSERT_EQ(by_key["relay.example"].size(), 2u);
    for (const auto &[key, values] : by_key) EXPECT_EQ(templates_of(key), values) << key;
    EXPECT_EQ(templates_of("$I"), std::vector<std::string>{"$+"});
    EXPECT_NE(templates_of("routine.example").at(0).find(inst.root() + "/plugins/site_routines.so"),
              std::string::npos);
    os_close_database(to_x400_database);
}

TEST(RuleDatabase, BuilderRefusesLinesWithoutATemplate) {
    vorl::test::TempDir dir;
    const std::string rules = dir.write("rules", "a.example /O=a/\nnotemplate\n");
    int status = -1;
    const std::string out =
        vorl::test::run_command(std::string(VORL_BINARY_DIR "/tools/rulebuild ") + rules + " " + dir.file("db") + " 2>&1",
                                &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("rules:2: not a key, a blank and a template"), std::string::npos) << out;
    vorl::test::run_command(std::string(VORL_BINARY_DIR "/tools/rulebuild ") + rules + " 2>&1", &status);
    EXPECT_EQ(status, 2);
}
