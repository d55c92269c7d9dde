// swild_test.cc - wildcard matching of strings and lists: the fixed cases,
// glibc fnmatch as an oracle on the shared subset, a model in the test for
// one-character wildcards, set runs and back references, the base matcher
// on long subjects in many pieces, and bounded cost.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sieve/sieve_kit.h"
#include "sieve/sy_routines.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::chain;

// swild of subject (cut into pieces of at most piece characters) against
// pattern, both chains thrown away afterwards.
int32_t wild(const std::string &subject, const std::string &pattern, int32_t comparator = 1,
             size_t piece = 8192) {
    // The cut changes where the text is split, not what is matched, because swild is told the
    // joined length below. With piece 2, "abc" goes in as "ab" and "c".
    std::vector<std::string> parts;
    for (size_t k = 0; k < subject.size(); k += piece) parts.push_back(subject.substr(k, piece));
    std::vector<std::string> pparts;
    // The pattern is cut into threes whatever the test, so a quoted pair or a set can straddle two
    // pieces: "?/[ab]%" arrives as "?/[", "ab]" and "%".
    for (size_t k = 0; k < pattern.size(); k += 3) pparts.push_back(pattern.substr(k, 3));
    bigvstringl *s = chain(parts), *p = chain(pparts);
    const int32_t r = swild(s, p, static_cast<int32_t>(subject.size()), static_cast<int32_t>(pattern.size()),
                            comparator);
    // Fresh chains are built for each call because swild may rewrite both its arguments, as
    // JoinsPatternAndFoldsSourceInPlace shows.
    dispose_bigvstringl_list(&s);
    dispose_bigvstringl_list(&p);
    return r;
}

TEST(Swild, FixedCases) {
    EXPECT_EQ(wild("abc", "a*"), 1);
    EXPECT_EQ(wild("abc", "*c"), 1);
    EXPECT_EQ(wild("abc", "b*"), 0);
    EXPECT_EQ(wild("abc", "a?c"), 1);
    EXPECT_EQ(wild("abc", "a%c"), 1);
    EXPECT_EQ(wild("abc", ""), 0);
    EXPECT_EQ(wild("", ""), 1);
    EXPECT_EQ(wild("a*c", "a/*c"), 1);  // quoted glob is literal
    EXPECT_EQ(wild("abc", "a/*c"), 0);
    EXPECT_EQ(wild("a", "a*a"), 0);  // first and last literal may not overlap
    EXPECT_EQ(wild("aa", "a*a"), 1);
    // Both stars match nothing here, the two question marks take x and y, and the literal takes
    // the a between them.
    EXPECT_EQ(wild("xay", "*?a?*"), 1);
    // Comparator 2 ignores case and comparator 1 compares exactly, so the same pair gives 1 here
    // and 0 on the next line.
    EXPECT_EQ(wild("ABC", "a*c", 2), 1);
    EXPECT_EQ(wild("ABC", "a*c", 1), 0);
    // A refused pattern gives -1, which is distinct from 0 for a pattern that was tried and did
    // not match.
    EXPECT_EQ(wild("abc", std::string(8193, '*')), -1);
    EXPECT_EQ(wild("abc", std::string(300, '%')), -1);  // more than 252 elements
}

TEST(Swild, JoinsPatternAndFoldsSourceInPlace) {
    bigvstringl *s = chain({"AB", "C"}), *p = chain({"a", "*", "c"});
    EXPECT_EQ(swild(s, p, 3, 3, 2), 1);
    // After the call the first pattern piece holds the whole pattern and nothing hangs from it.
    // The source keeps its two pieces, but under comparator 2 its letters are now lower case, so a
    // caller that needs the original spelling must keep a copy.
    EXPECT_EQ(p->link, nullptr);
    EXPECT_EQ(std::string(p->val.body, 3), "a*c");
    EXPECT_EQ(std::string(s->val.body, 2) + std::string(s->link->val.body, 1), "abc");
    dispose_bigvstringl_list(&s);
    dispose_bigvstringl_list(&p);
}

TEST(Swild, Lists) {
    struct Case {
        std::vector<std::string> src, pat;
        // want is the position of the matching source item counted from 1, 0 when no item matches,
        // and -1 when a pattern is refused. In the second case the empty pattern passes over "x"
        // and matches the empty item, giving 2.
        int32_t comparator, want;
    } cases[] = {
        {{"", "x"}, {""}, 1, 1},
        {{"x", ""}, {""}, 1, 2},
        {{"x", "y"}, {""}, 1, 0},
        {{"abc", "xyz"}, {"q*", "X?Z"}, 2, 2},
        {{"abc", "xyz"}, {"q*", "X?Z"}, 1, 0},
        {{"abc"}, {std::string(300, '%')}, 1, -1},
    };
    for (const Case &c : cases) {
        bigvstringl *s = chain(c.src), *p = chain(c.pat);
        EXPECT_EQ(lwild(s, p, c.comparator), c.want) << c.pat[0];
        dispose_bigvstringl_list(&s);
        dispose_bigvstringl_list(&p);
    }
}

// Random patterns over *, ?, sets and literals, translated for fnmatch.
TEST(Swild, AgreesWithFnmatch) {
    // The fixed seed makes every run draw the same patterns, so a failure can be repeated.
    std::mt19937 rng(1234);
    const char subject_chars[] = "abcAB";
    int agreed = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string ours, theirs, subject;
        const int plen = static_cast<int>(rng() % 7);
        for (int k = 0; k < plen; ++k) {
            switch (rng() % 6) {
            case 0: ours += '*'; theirs += '*'; break;
            case 1: ours += '?'; theirs += '?'; break;
            // A set followed by % takes exactly one character, which is what a bracket expression
            // means to fnmatch.
            case 2: ours += "/[ab]%"; theirs += "[ab]"; break;
            default: {
                const char c = "abcA"[rng() % 4];
                ours += c;
                theirs += c;
            }
            }
        }
        const int slen = static_cast<int>(rng() % 9);
        // The remainder by 5 keeps the terminating NUL of subject_chars out of the subject.
        for (int k = 0; k < slen; ++k) subject += subject_chars[rng() % 5];
        const bool fold = rng() % 2 == 0;
        // fnmatch returns 0 for a match, so its answer is turned into the 1 or 0 that swild gives.
        // FNM_CASEFOLD must go with comparator 2 below, or the two sides would be answering
        // different questions.
        const int want = fnmatch(theirs.c_str(), subject.c_str(), fold ? FNM_CASEFOLD : 0) == 0 ? 1 : 0;
        if (ours.empty()) continue;
        // The subject is cut into pieces of one to four characters, so matches regularly cross
        // piece boundaries.
        ASSERT_EQ(wild(subject, ours, fold ? 2 : 1, 1 + rng() % 4), want)
            << "pattern " << theirs << " subject " << subject << " fold " << fold;
        ++agreed;
    }
    // About one round in seven draws an empty pattern and is skipped, leaving some 3400 of 4000.
    // The floor catches a generator change that would leave little compared.
    EXPECT_GT(agreed, 3000);
}

// A model of the element rules: every way of matching tried, captures by
// wildcard number, a back reference repeating its capture in full.
bool model(const std::vector<match_wild_element> &pat, const std::string &s) {
    // A set is an array of 32-bit words, and a character beyond the first count words is not in
    // it. For 'a', which is 97, the test reads word 3, bit 1.
    auto in = [](const charset &set, unsigned char c) {
        return c / 32 < set.count && ((set.bits[c / 32] >> (c % 32)) & 1u) != 0;
    };
    // This is a stack with one entry for each wildcard to the left of the current element.
    // Literals add nothing, so reference n means the nth wildcard and not the nth element.
    std::vector<std::string> caps;
    std::function<bool(size_t, size_t)> go = [&](size_t p, size_t t) -> bool {
        if (p == pat.size()) return t == s.size();
        const match_wild_element &e = pat[p];
        if (e.ch >= 0) return t < s.size() && static_cast<unsigned char>(s[t]) == e.ch && go(p + 1, t + 1);
        std::vector<size_t> lengths;
        if (e.back != 0) {
            // A reference to the wildcard itself or to a later one has no capture yet and fails.
            // The first wildcard with back 1 sees an empty stack and matches nothing.
            if (e.back > caps.size()) return false;
            const std::string &ref = caps[e.back - 1];
            if (s.compare(t, ref.size(), ref) != 0 || t + ref.size() > s.size()) return false;
            // A one-character wildcard cannot repeat a longer or empty capture, even where the
            // text agrees.
            if ((e.ch == match_char || e.ch == match_cchar) && ref.size() != 1) return false;
            lengths.push_back(ref.size());
        } else if (e.ch == match_char || e.ch == match_cchar) {
            lengths.push_back(1);
        } else {
            for (size_t l = 0; t + l <= s.size(); ++l) lengths.push_back(l);
        }
        for (size_t l : lengths) {
            if (t + l > s.size()) continue;
            bool ok = true;
            // The set is checked for back references too, so repeated text must also consist of
            // members. An empty run passes, because there is no character to reject.
            if (e.ch == match_cchar || e.ch == match_cglob)
                for (size_t k = 0; k < l; ++k) ok = ok && in(e.un.cset, static_cast<unsigned char>(s[t + k]));
            if (!ok) continue;
            // The capture is pushed before the rest is tried and popped afterwards, so the next
            // length starts with just the captures to its left.
            caps.push_back(s.substr(t, l));
            const bool r = go(p + 1, t + l);
            caps.pop_back();
            if (r) return true;
        }
        return false;
    };
    return go(0, 0);
}

match_wild_element element(int32_t ch, uint16_t back = 0) {
    match_wild_element e{};
    e.ch = ch;
    e.back = back;
    if (ch == match_glob) {
        // Each kind fills its own members of un: globs use req and reps, sets use cset.
        e.un.req = -1;
        e.un.reps = 0;
    } else if (ch == match_cchar || ch == match_cglob) {
        // Eight words cover all 256 character values. The set holds a and b but not c, so a c in a
        // subject is what a set wildcard has to reject.
        e.un.cset.count = 8;
        e.un.cset.bits['a' / 32] |= (1u << ('a' % 32)) | (1u << ('b' % 32));
    }
    return e;
}

TEST(Swild, MatcherAgreesWithModel) {
    std::mt19937 rng(99);
    const int32_t kinds[] = {'a', 'b', 'c', match_char, match_glob, match_cchar, match_cglob};
    for (int round = 0; round < 3000; ++round) {
        std::vector<match_wild_element> pat;
        const int plen = 1 + static_cast<int>(rng() % 6);
        int wildcards = 0;
        for (int k = 0; k < plen; ++k) {
            const int32_t ch = kinds[rng() % 7];
            uint16_t back = 0;
            // Back references appear in odd rounds only. The draw runs from 1 to wildcards + 1,
            // and the highest value points at the element itself, which must then match nothing.
            // With no wildcard before it, back can only be 1.
            if (ch < 0 && round % 2 == 1 && rng() % 3 == 0) back = static_cast<uint16_t>(1 + rng() % (wildcards + 1));
            pat.push_back(element(ch, back));
            if (ch < 0) ++wildcards;
        }
        std::string s;
        const int slen = static_cast<int>(rng() % 10);
        for (int k = 0; k < slen; ++k) s += "abc"[rng() % 3];
        // A subject of one character gives an empty first piece, and an empty subject gives two
        // empty pieces.
        bigvstringl *target = chain({s.substr(0, s.size() / 2), s.substr(s.size() / 2)});
        const bool got = sy_swild_match(1, 252, pat.data(), 1, static_cast<int32_t>(pat.size()), target,
                                        static_cast<int32_t>(s.size()));
        dispose_bigvstringl_list(&target);
        std::string shown;
        for (const match_wild_element &e : pat) shown += std::to_string(e.ch) + "/" + std::to_string(e.back) + " ";
        ASSERT_EQ(got, model(pat, s)) << "pattern " << shown << "subject " << s;
    }
}

// Long subjects held in many pieces (some empty, some past the length),
// against the base matcher over the joined text.
TEST(Swild, LongChainsAgreeWithBaseMatcher) {
    std::mt19937 rng(7);
    // The glob is listed twice to be drawn twice as often, since a pattern without any run cannot
    // cover 520 characters or more.
    const int32_t kinds[] = {'a', 'b', match_char, match_glob, match_glob, match_cchar, match_cglob};
    int matched = 0;
    for (int round = 0; round < 150; ++round) {
        std::vector<match_wild_element> pat;
        const int plen = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < plen; ++k) pat.push_back(element(kinds[rng() % 7]));
        std::string s;
        const size_t slen = 520 + rng() % 300;
        // Every third round leaves c out, so a set run can cover the whole subject. In the other
        // rounds a c soon stops it.
        for (size_t k = 0; k < slen; ++k) s += "abc"[rng() % (round % 3 == 0 ? 2 : 3)];
        std::vector<std::string> parts;
        for (size_t k = 0; k < s.size();) {
            // About a quarter of the pieces are empty. They leave k where it is, and the loop ends
            // once the non-empty ones have passed the end of s.
            const size_t l = rng() % 4 == 0 ? 0 : 1 + rng() % 300;
            parts.push_back(s.substr(k, l));
            k += l;
        }
        parts.push_back("zz");  // beyond the stated length
        bigvstringl *target = chain(parts);
        const int32_t n = static_cast<int32_t>(s.size());
        const bool got = sy_swild_match(1, 252, pat.data(), 1, plen, target, n);
        const bool want = pattern_match_wild(pat.data(), 1, plen, s.data(), n, s.data(), 0, FALSE, nullptr);
        // With "zz" the chain holds n + 2 characters, so n + 3 asks for one more than there is.
        EXPECT_FALSE(sy_swild_match(1, 252, pat.data(), 1, plen, target, n + 3));  // chain too short
        dispose_bigvstringl_list(&target);
        std::string shown;
        for (const match_wild_element &e : pat) shown += std::to_string(e.ch) + " ";
        ASSERT_EQ(got, want) << "pattern " << shown << "subject length " << n;
        matched += got ? 1 : 0;
    }
    // Both bounds matter: two matchers that agreed by refusing everything, or by accepting
    // everything, would pass the comparison above.
    EXPECT_GT(matched, 30);
    EXPECT_LT(matched, 120);
}

TEST(Swild, OtherKindsAndBoundsMatchNothing) {
    for (int32_t ch : std::vector<int32_t>{match_ipv4, match_sglob, match_csglob, match_eglob, match_ipv6, -10}) {
        std::vector<match_wild_element> pat = {element('a'), element(ch)};
        bigvstringl *target = chain({"ab"});
        EXPECT_FALSE(sy_swild_match(1, 252, pat.data(), 1, 2, target, 2)) << ch;
        // The literal alone covers a but leaves b over, and a match must use the full length.
        EXPECT_FALSE(sy_swild_match(1, 252, pat.data(), 1, 1, target, 2));
        // The same call with an ordinary glob succeeds, which shows that the kind of the second
        // element caused the refusal.
        pat[1] = element(match_glob);
        EXPECT_TRUE(sy_swild_match(1, 252, pat.data(), 1, 2, target, 2));
        EXPECT_TRUE(sy_swild_match(5, 256, pat.data(), 5, 6, target, 2));  // numbered from l1
        EXPECT_FALSE(sy_swild_match(1, 252, pat.data(), 1, 2, target, 3));  // chain too short
        dispose_bigvstringl_list(&target);
    }
}

TEST(Swild, ManyGlobsAgainstLongTextEnd) {
    const std::string text(65536, 'a');
    // With no b in the text, a search that retried every split among the five stars would take far
    // too long. The text goes in as eight pieces of 8192.
    EXPECT_EQ(wild(text, "*a*a*a*a*b"), 0);
    EXPECT_EQ(wild(text, "*a*a*a*a*a"), 1);
    // With back references the search gives up after its step budget.
    std::vector<match_wild_element> pat;
    for (int k = 0; k < 5; ++k) pat.push_back(element(match_glob));
    pat.push_back(element(match_glob, 1));
    pat.push_back(element('b'));
    bigvstringl *target = chain({text.substr(0, 8192), text.substr(8192, 8192)});
    // There is no b to find, so false is right however far the search gets. What the call shows is
    // that it returns in reasonable time.
    EXPECT_FALSE(sy_swild_match(1, 252, pat.data(), 1, 7, target, 16384));
    dispose_bigvstringl_list(&target);
}

}  // namespace
