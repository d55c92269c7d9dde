// The store's wildcard match, by its table of cases and against Python's
// fnmatch ("%" read as "?") over random patterns.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "vorl/mailcrib/userdb.h"

namespace vorl::test {
namespace {

// Hands over data() and size() rather than a terminated string, so a pattern or text may hold any
// byte, and returns the raw number so that the tests compare with exactly 1 or 0.
int32_t match(const std::string &pat, const std::string &str) {
    return MAILCRIB_strmatch(pat.data(), static_cast<int32_t>(pat.size()), str.data(),
                             static_cast<int32_t>(str.size()));
}

TEST(StoreStrmatch, Cases) {
    struct Case {
        const char *pat, *str;
        int32_t want;
    };
    // The pattern *aab on aaab makes the star try twice: taking nothing, the rest fails at the
    // third character, so the star has to take one a first. A backslash is an ordinary character
    // and not an escape, so a\* matches a\b. The byte \xe9 lies above 127, and A against a shows
    // that case counts.
    const Case cases[] = {
        {"a*c", "abbbc", 1}, {"a*c", "ac", 1},    {"a*c", "ab", 0},     {"a?c", "abc", 1},  {"a%c", "abc", 1},
        {"*", "", 1},        {"ab", "abc", 0},    {"*b", "abab", 1},    {"", "", 1},        {"", "a", 0},
        {"?", "", 0},        {"*?", "", 0},       {"*??", "ab", 1},     {"*??", "a", 0},    {"a**b", "ab", 1},
        {"*a*b", "xaxb", 1}, {"*a*b", "xbxa", 0}, {"a*b*c", "abcbc", 1}, {"%*%", "ab", 1},  {"A", "a", 0},
        {"*ab", "aaab", 1},  {"*aab", "aaab", 1}, {"\xe9*", "\xe9t", 1}, {"a\\*", "a\\b", 1},
    };
    for (const Case &c : cases) EXPECT_EQ(match(c.pat, c.str), c.want) << c.pat << " ~ " << c.str;
    // A null pointer is accepted with length 0 and stands for the empty string.
    EXPECT_EQ(MAILCRIB_strmatch(nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(MAILCRIB_strmatch("*", 1, nullptr, 0), 1);
    // Only the given lengths count, not a NUL.
    EXPECT_EQ(MAILCRIB_strmatch("a*", 2, "ab\0c", 4), 1);
    EXPECT_EQ(MAILCRIB_strmatch("a?c", 3, "a\0c", 3), 1);
}

// Random patterns over a small alphabet, judged by Python's fnmatch in one
// run of the interpreter.
TEST(StoreStrmatch, AgreesWithPythonFnmatch) {
    // The fixed seed gives the same 4000 pairs on each run, so a mismatch can be repeated. Neither
    // alphabet holds "|" or a newline, which part the fields and lines read by the script.
    std::mt19937 rng(20261230);
    const std::string pat_chars = "ab*?%", str_chars = "ab";
    std::vector<std::pair<std::string, std::string>> cases;
    for (int i = 0; i < 4000; ++i) {
        std::string pat, str;
        // Patterns have 0 to 7 characters and texts 0 to 9, so empty ones come up on both sides.
        for (int n = static_cast<int>(rng() % 8); n > 0; --n) pat += pat_chars[rng() % pat_chars.size()];
        for (int n = static_cast<int>(rng() % 10); n > 0; --n) str += str_chars[rng() % str_chars.size()];
        cases.emplace_back(pat, str);
    }
    TempDir dir;
    std::string lines;
    for (const auto &[pat, str] : cases) lines += pat + "|" + str + "\n";
    const std::string input = dir.write("cases", lines);
    const std::string script = dir.write("judge.py",
                                         "import fnmatch, sys\n"
                                         "for line in open(sys.argv[1]):\n"
                                         "    pat, s = line.rstrip('\\n').split('|')\n"
                                         "    sys.stdout.write('1' if fnmatch.fnmatchcase(s, pat.replace('%', '?')) "
                                         "else '0')\n");
    int status = -1;
    const std::string verdicts = run_command("/usr/bin/python3 " + script + " " + input, &status);
    ASSERT_EQ(status, 0);
    // The script writes one character per case in input order; the loop below relies on that to
    // index the verdicts.
    ASSERT_EQ(verdicts.size(), cases.size());
    int wrong = 0;
    // Ten mismatches are enough to show a pattern, so the loop ends there.
    for (size_t i = 0; i < cases.size() && wrong < 10; ++i)
        if (match(cases[i].first, cases[i].second) != verdicts[i] - '0') {
            ++wrong;
            ADD_FAILURE() << "'" << cases[i].first << "' ~ '" << cases[i].second << "': python says " << verdicts[i];
        }
}

}  // namespace
}  // namespace vorl::test
