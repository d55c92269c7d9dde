// postmap_regexp_test.cc - the mapping engine against Postfix's regexp
// tables: random tables of "*" patterns, written once as mapping entries
// with "$n" templates and once as anchored expressions with "${n+1}"
// results, answer random probes with the same first match and output.
// Both match without regard to case and keep the probe's case in the
// captures.  The peer runs as "postmap -c DIR -q - regexp:FILE" on an
// empty configuration directory.
#include <sys/stat.h>

#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/mapping_tables.h"
#include "support/testkit.h"

namespace vorl::test {
namespace {

// Looks on the search path first and then in /usr/sbin, which an ordinary user's PATH often lacks.
// An empty result means neither place had it; the test then fails in CI and skips elsewhere.
std::string postmap_program() {
    std::string p = find_program("postmap");
    if (p.empty() && access("/usr/sbin/postmap", X_OK) == 0) p = "/usr/sbin/postmap";
    return p;
}

using PostmapRegexp = MappingTables;

TEST_F(PostmapRegexp, SameFirstMatchAndOutput) {
    const std::string postmap = postmap_program();
    if (postmap.empty()) {
        if (in_ci()) FAIL() << "postmap (Debian postfix) is missing";
        GTEST_SKIP() << "postmap (Debian postfix) is not installed";
    }
    TempDir dir;
    dir.write("main.cf", "");
    // The fixed seed gives the same tables and probes on each run, so a failure can be repeated.
    // Adding, removing or reordering a pick() call changes everything drawn after it.
    std::mt19937 rng(4141);
    // Yields 0 to n-1. n must be above zero, which is why stars is tested before pick(stars)
    // below.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int compared = 0, matched = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<MapEntry> entries;
        std::string regexp_file;
        const int n = 1 + pick(6);
        for (int e = 0; e < n; ++e) {
            std::string pattern, re = "/^", tmpl, result;
            int stars = 0;
            const int plen = 1 + pick(5);
            for (int k = 0; k < plen; ++k) {
                // Two of the five choices are stars, so neighbouring stars occur: "a**" becomes
                // /^a(.*)(.*)$/, and both sides must then split the text between the captures
                // alike.
                const char c = "ab*c*"[pick(5)];
                if (c == '*') {
                    pattern += '*';
                    re += "(.*)";
                    ++stars;
                } else {
                    pattern += c;
                    re += c;
                }
            }
            re += "$/";
            // The entry's index leads its output, so picking a later entry shows up even when the
            // captures agree.
            tmpl = "r" + std::to_string(e);
            result = tmpl;
            for (int k = 0; k < 3; ++k) {
                if (stars > 0 && pick(2) == 0) {
                    const int s = pick(stars);
                    tmpl += "$" + std::to_string(s);
                    // Captures count from 0 in our templates and from 1 in Postfix: for "a*b*", s
                    // = 1 gives "$1" here and "${2}" there, both the second star. The braces keep
                    // a following x, y or z out of the name.
                    result += "${" + std::to_string(s + 1) + "}";
                }
                const char lit = "xyz-"[pick(4)];
                tmpl += lit;
                result += lit;
            }
            entries.push_back({pattern, tmpl});
            regexp_file += re + " " + result + "\n";
        }
        const int32_t t = add_table("p" + std::to_string(round), entries);
        const std::string table = dir.write("t" + std::to_string(round) + ".re", regexp_file);
        std::vector<std::string> probes;
        std::set<std::string> seen;
        for (int p = 0; p < 30; ++p) {
            std::string probe;
            const int len = 1 + pick(8);
            // No pattern contains d, so only a star can cover it; the capitals exercise case
            // folding.
            for (int k = 0; k < len; ++k) probe += "abcABCd"[pick(7)];
            if (seen.insert(probe).second) probes.push_back(probe);
        }
        std::string input;
        for (const auto &p : probes) input += p + "\n";
        const std::string keys = dir.write("keys" + std::to_string(round), input);
        int status = 0;
        const std::string answer =
            run_command(postmap + " -c " + dir.path() + " -q - regexp:" + table + " < " + keys + " 2>&1", &status);
        // postmap exits with 1 when a probe finds nothing.
        ASSERT_TRUE(status == 0 || status == 1) << status << " " << answer;
        // Holds only the probes postmap answered, so a missing key means no match.
        std::map<std::string, std::string> peer;
        std::istringstream lines(answer);
        for (std::string line; std::getline(lines, line);) {
            const size_t tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << line;
            peer[line.substr(0, tab)] = line.substr(tab + 1);
        }
        for (const auto &p : probes) {
            charset f{};
            const std::string ours = apply(t, p, &f);
            const bool hit = members(f).find('\0') != std::string::npos;
            const auto it = peer.find(p);
            // This must stop the test on a disagreement, because the next step dereferences it,
            // which is valid only when the peer matched too.
            ASSERT_EQ(hit, it != peer.end()) << "table\n" << regexp_file << "probe " << p;
            if (hit) {
                EXPECT_EQ(ours, it->second) << "table\n" << regexp_file << "probe " << p;
                ++matched;
            }
            ++compared;
        }
    }
    // Guards against a run that agrees merely because almost nothing matched.
    EXPECT_GT(matched, compared / 10);
}

}  // namespace
}  // namespace vorl::test
