// wild_cost_test.cc - the wildcard matcher's bounded cost.
//
// The matcher's own work counter (vorl::wild::match_work.last_steps: elements
// tried, texts changed, characters scanned) is read, never a clock.
// Generated adversarial families without back-references (set globs in a
// row before a glob, lazy set globs, globs and set globs in pairs, exact and
// one-character globs, address elements among globs) grow by at most about
// twice the work when the target or the pattern doubles; chains of
// back-references behind several globs end as no match within the step
// budget.  The recording search, started at the first step, at a random
// point and at the usual one, is held to the plain one (recording turned
// off) and, where the plain one is cheap, to std::regex, on random patterns
// and targets longer than the matching tests use; a failed state recorded
// in error would change a result or a saved piece there.  Address bytes of
// any number of digits are read modulo 256 by both searches.

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/wild_internal.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace {

std::vector<match_wild_element> compile(const std::string &pattern) {
    std::vector<match_wild_element> elements(pattern.size() + 1);
    int32_t count = 0;
    EXPECT_TRUE(build_wild_pattern(pattern.data(), static_cast<int32_t>(pattern.size()),
                                   elements.data(), &count,
                                   static_cast<int32_t>(elements.size()), FALSE, '$'));
    elements.resize(static_cast<size_t>(count));
    return elements;
}

struct Search {
    bool matched;
    std::vector<std::string> pieces;
    uint64_t steps;
};

// The plain search gets the budget of a pattern with back-references.
constexpr uint64_t plain_budget = vorl::wild::step_budget;

Search run(const std::vector<match_wild_element> &e, const std::string &target, bool recording = true) {
    vorl::wild::match_work.plain_budget = recording ? 0 : plain_budget;
    vstringl *list = nullptr;
    const bool matched = pattern_match_wild(e.data(), 1, static_cast<int32_t>(e.size()),
                                            target.data(), static_cast<int32_t>(target.size()),
                                            target.data(), 0, TRUE, &list);
    vorl::wild::match_work.plain_budget = 0;
    Search out{matched, {}, vorl::wild::match_work.last_steps};
    for (vstringl *n = list; n != nullptr; n = n->link)
        out.pieces.emplace_back(n->val.body, static_cast<size_t>(n->val.length));
    dispose_vstringl_list(&list);
    return out;
}

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
}

// A family: the pattern of k repeated groups and the target of length n;
// no member matches, so every way through is searched.
struct Family {
    const char *name, *group, *tail, *filler;
};

const Family kFamilies[] = {
    {"set globs then a glob", "$[ab]*", "*$[c]%", "ab"},
    {"lazy set globs then a lazy glob", "$_[ab]*", "$_*$[c]%", "ab"},
    {"set glob and glob pairs", "$[ab]**", "$[c]%", "ab"},
    {"lazy globs", "$_*", "$[c]%", "ab"},
    {"globs before literals", "*a", "*$[c]%", "ab"},
    {"one-character, set and exact globs", "%$[ab]*$E*a", "*$[c]%", "aab"},
    {"address elements among globs", "$(0.0.0.0/0)*", "*$[c]%", "1.2.3.4-"},
    {"masked address elements among globs", "$(1.0.0.0/8)*", "*$[c]%", "1.2.3.4-"},
    {"IPv6 elements among lazy globs", "${::/0}$_*", "$[c]%", "1::2:a-"},
    {"address elements on a run of digits", "$(0.0.0.0/0)", "$[c]%", "1"},
    {"IPv6 elements on a run of digits", "${::/0}", "$[c]%", "1"},
    {"IPv6 elements on hexadecimal groups", "${::/0}", "$[c]%", "a1b2c3d4e5f6::1."},
};

std::string target_of(const Family &f, int n) {
    std::string t = repeat(f.filler, n / static_cast<int>(std::string(f.filler).size()) + 1);
    t.resize(static_cast<size_t>(n));
    return t;
}

uint64_t steps_of(const Family &f, int groups, int n) {
    const Search r = run(compile(repeat(f.group, groups) + f.tail), target_of(f, n));
    EXPECT_FALSE(r.matched) << f.name;
    return r.steps;
}

// The work per element and target position: a glob scans and tries each
// position a few times; an address element reads a few more characters
// before its reader falls into step with one from a start that failed.
constexpr uint64_t kPerState = 40;

// Doubling the target at most about doubles the work, for every family,
// and the work stays within a small multiple of pattern times target.
TEST(WildCost, WorkGrowsLinearlyWithTheTarget) {
    for (const Family &f : kFamilies) {
        const int groups = 8;
        const size_t elements = compile(repeat(f.group, groups) + f.tail).size();
        uint64_t before = 0;
        for (int n = 128; n <= 2048; n *= 2) {
            const uint64_t steps = steps_of(f, groups, n);
            EXPECT_LE(steps, kPerState * elements * static_cast<uint64_t>(n)) << f.name << " n=" << n;
            if (before != 0) {
                EXPECT_LE(static_cast<double>(steps), 2.5 * static_cast<double>(before))
                    << f.name << " n=" << n;
            }
            before = steps;
        }
    }
}

// Doubling the pattern keeps the work within the same multiple of pattern
// times target (an element can reach more positions of the target as more
// elements precede it, so the ratio alone may pass 2).
TEST(WildCost, WorkGrowsLinearlyWithThePattern) {
    const int n = 1024;
    for (const Family &f : kFamilies) {
        for (int groups = 4; groups <= 64; groups *= 2) {
            const size_t elements = compile(repeat(f.group, groups) + f.tail).size();
            EXPECT_LE(steps_of(f, groups, n), kPerState * elements * static_cast<uint64_t>(n))
                << f.name << " groups=" << groups;
        }
    }
}

// The plain search on the same families grows faster than the target, so
// the families do test the recording.
TEST(WildCost, PlainSearchOfTheFamiliesGrowsFaster) {
    const Family &f = kFamilies[0];
    const auto e = compile(repeat(f.group, 3) + f.tail);
    const Search small = run(e, target_of(f, 32), false), big = run(e, target_of(f, 64), false);
    ASSERT_FALSE(small.matched);
    EXPECT_GT(static_cast<double>(big.steps), 6.0 * static_cast<double>(small.steps));
}

// Many wildcards, then references back to each of them: the stack decides
// every outcome, so the search is plain and ends on the budget.
TEST(WildCost, BackReferenceChainsEndOnTheBudget) {
    for (int groups : {6, 8, 12}) {
        std::string pattern = repeat("*", groups);
        for (int g = 0; g < groups; ++g) pattern += "$" + std::to_string(g) + "*";
        pattern += "$[c]%";
        const auto e = compile(pattern);
        for (int n : {60, 120, 240}) {
            const Search r = run(e, std::string(static_cast<size_t>(n), 'a'));
            EXPECT_FALSE(r.matched) << groups << " groups, n=" << n;
            EXPECT_GT(r.steps, vorl::wild::step_budget);
            EXPECT_LE(r.steps, vorl::wild::step_budget + 4 * static_cast<uint64_t>(n) + 64);
        }
    }
    // Within the budget a chain still matches, with its pieces.
    const auto e = compile("$[ab]*$[ab]*$[ab]*$[ab]*$[ab]*$[ab]*-$0*$1*$2*$3*$4*$5*");
    const std::string half = "abbaababbbaab";
    const Search r = run(e, half + "-" + half);
    EXPECT_TRUE(r.matched);
    EXPECT_LT(r.steps, vorl::wild::step_budget);
    ASSERT_EQ(r.pieces.size(), 12u);
    EXPECT_EQ(r.pieces[0], half);
    EXPECT_EQ(r.pieces[6], half);
}

// A budget spent by a match without back-references that could not record
// does not apply when it can: the same family ends in full.
TEST(WildCost, PatternsWithoutReferencesHaveNoBudget) {
    const Family &f = kFamilies[2];
    const Search plain = run(compile(repeat(f.group, 6) + f.tail), target_of(f, 200), false);
    EXPECT_GT(plain.steps, vorl::wild::step_budget);
    const Search recorded = run(compile(repeat(f.group, 6) + f.tail), target_of(f, 200));
    EXPECT_FALSE(recorded.matched);
    EXPECT_LT(recorded.steps, vorl::wild::step_budget / 10);
}

// The matcher reads the bytes of an address text in one loop of its own
// (the recording search reads them one character at a time): each byte is
// its decimal digits taken modulo 256, however many there are, also past
// what 32 bits hold.  Both searches, plain and recording, are held to the
// rule computed here digit by digit.
TEST(WildCost, AddressBytesAreReadModulo256AtAnyLength) {
    std::mt19937 rng(3902);
    for (int digits : {1, 3, 9, 10, 11, 20, 40, 200}) {
        std::string first;
        uint32_t byte = 0;
        for (int k = 0; k < digits; ++k) {
            const int d = static_cast<int>(rng() % 10);
            first += static_cast<char>('0' + d);
            byte = (byte * 10 + static_cast<uint32_t>(d)) % 256;
        }
        const std::string target = first + ".2.3.44";
        for (uint32_t b : {byte, (byte + 1) % 256}) {
            const auto e = compile("$(" + std::to_string(b) + ".2.3.44/32)");
            for (int64_t threshold : {int64_t{-1}, int64_t{0}}) {
                vorl::wild::match_work.preparation = threshold;
                const Search recording = run(e, target);
                vorl::wild::match_work.preparation = -1;
                EXPECT_EQ(recording.matched, b == byte) << target << " against " << b;
            }
            EXPECT_EQ(run(e, target, false).matched, b == byte) << target << " against " << b;
            // and read again when it gives back its last character
            const auto tail = compile("$(" + std::to_string(b) + ".2.3.0/24)$[4]%");
            EXPECT_EQ(run(tail, target).matched, b == byte) << target << " against " << b;
        }
    }
}

// ---- the recording search against the plain one and std::regex ----

struct Generated {
    std::string ours, regex;  // regex empty when the pattern has no equivalent
    std::vector<bool> saved;
};

Generated generate(std::mt19937 &rng, int max_tokens) {
    Generated g;
    bool translatable = true;
    const int tokens = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_tokens));
    for (int k = 0; k < tokens; ++k) {
        const int wildcards = static_cast<int>(g.saved.size());
        int kind = static_cast<int>(rng() % 13);
        if (kind == 9 && wildcards == 0) kind = 0;
        const char lit = "ab1."[rng() % 4];
        bool saved = true;
        switch (kind) {
        case 0: g.ours += lit; g.regex += lit == '.' ? std::string("\\.") : std::string(1, lit); continue;
        case 1: g.ours += "*"; g.regex += "(.*)"; break;
        case 2: g.ours += "$_*"; g.regex += "(.*?)"; break;
        case 3: g.ours += "%"; g.regex += "(.)"; break;
        case 4: g.ours += "$[ab]*"; g.regex += "([ab]*)"; break;
        case 5: g.ours += "$_[b1]*"; g.regex += "([b1]*?)"; break;
        case 6: g.ours += "$@*"; g.regex += "(.*)"; saved = false; break;
        case 7: {  // an exact glob always has a literal behind it
            const char stop = "ab"[rng() % 2];
            g.ours += std::string("$E*") + stop;
            g.regex += std::string("([^") + stop + "]*)" + stop;
            break;
        }
        case 8: g.ours += "$d%"; g.regex += "([0-9])"; break;
        case 9: {
            const int n = static_cast<int>(rng() % static_cast<unsigned>(wildcards));
            g.ours += "$" + std::to_string(n) + "*";
            g.regex += "(\\" + std::to_string(n + 1) + ")";
            break;
        }
        case 10: g.ours += "$(1.0.0.0/8)"; translatable = false; break;
        case 11: g.ours += "${::/0}"; translatable = false; break;
        default: g.ours += "$[a1.]*"; g.regex += "([a1.]*)"; break;
        }
        g.saved.push_back(saved);
    }
    if (!translatable) g.regex.clear();
    return g;
}

TEST(WildCost, RecordingSearchAgreesWithThePlainSearchAndRegex) {
    std::mt19937 rng(3901);
    int compared = 0, with_regex = 0, matched = 0;
    const struct {
        int rounds, max_tokens, max_target;
    } sizes[] = {{3000, 8, 20}, {1500, 12, 40}, {300, 16, 120}};
    for (const auto &size : sizes)
    for (int round = 0; round < size.rounds; ++round) {
        const Generated g = generate(rng, size.max_tokens);
        std::string target;
        for (int n = static_cast<int>(rng() % static_cast<unsigned>(size.max_target + 1)); n > 0; --n)
            target += "ab1.:"[rng() % 5];
        const auto e = compile(g.ours);
        const Search plain = run(e, target, false);
        if (plain.steps > vorl::wild::step_budget) continue;  // the plain search gave up
        ++compared;
        // recording from the first step, from a point within the search,
        // and from the usual point
        const int64_t thresholds[] = {0, static_cast<int64_t>(rng() % (plain.steps + 1)), -1};
        Search got{};
        for (int64_t threshold : thresholds) {
            vorl::wild::match_work.preparation = threshold;
            got = run(e, target);
            vorl::wild::match_work.preparation = -1;
            ASSERT_EQ(got.matched, plain.matched) << g.ours << " against " << target << " from " << threshold;
            ASSERT_EQ(got.pieces, plain.pieces) << g.ours << " against " << target << " from " << threshold;
        }
        matched += got.matched;
        if (g.regex.empty() || plain.steps > 20000) continue;
        ++with_regex;
        std::smatch m;
        const bool expected = std::regex_match(target, m, std::regex(g.regex));
        ASSERT_EQ(got.matched, expected) << g.ours << " against " << target;
        if (!expected) continue;
        std::vector<std::string> pieces;
        for (size_t k = 0; k < g.saved.size(); ++k)
            if (g.saved[k]) pieces.push_back(m[k + 1].str());
        ASSERT_EQ(got.pieces, pieces) << g.ours << " against " << target;
    }
    EXPECT_GT(compared, 4000);
    EXPECT_GT(with_regex, 2000);
    EXPECT_GT(matched, 300);
}

}  // namespace
