// wild_test.cc - wildcard patterns: compiling and matching.
//
// Oracles: fnmatch(3) for the plain glob subset, std::regex (ECMAScript,
// whose backtracking order is the matcher's) for saved pieces, lazy globs
// and back-references, python3's ipaddress module for the address-and-mask
// elements, and the <cctype> classes for the class letters.  The compiled
// forms and the worked examples are checked as tables.

#include <ctype.h>
#include <fnmatch.h>
#include <stdlib.h>

#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace {

using vorl::test::vs;

std::vector<std::string> take_pieces(vstringl **list) {
    std::vector<std::string> out;
    for (vstringl *n = *list; n != nullptr; n = n->link)
        out.emplace_back(n->val.body, static_cast<size_t>(n->val.length));
    dispose_vstringl_list(list);
    return out;
}

struct Outcome {
    bool matched;
    std::vector<std::string> pieces;
};

Outcome wild(const std::string &pattern, const std::string &target, int32_t quote = '$',
             bool ignore_case = false) {
    vstring p = vs(pattern), t = vs(target);
    vstringl *list = nullptr;
    const bool matched = match_wild(&p, &t, ignore_case, TRUE, quote, &list);
    return {matched, take_pieces(&list)};
}

std::vector<match_wild_element> compile(const std::string &pattern, int32_t quote = '$',
                                        bool ignore_case = false) {
    std::vector<match_wild_element> elements(MATCH_WILD_PATTERN_SIZE);
    int32_t count = 0;
    EXPECT_TRUE(build_wild_pattern(pattern.data(), static_cast<int32_t>(pattern.size()),
                                   elements.data(), &count, MATCH_WILD_PATTERN_SIZE,
                                   ignore_case, quote));
    elements.resize(static_cast<size_t>(count));
    return elements;
}

// Members of a set as ranges: "a-c", single codes as themselves, others \xNN.
std::string set_text(const charset &set) {
    auto has = [&](int c) { return c / 32 < set.count && ((set.bits[c / 32] >> (c % 32)) & 1u); };
    auto code = [](int c) {
        char buf[8];
        snprintf(buf, sizeof buf, isgraph(c) ? "%c" : "\\x%02x", c);
        return std::string(buf);
    };
    std::string out;
    for (int c = 0; c < 256; ++c) {
        if (!has(c)) continue;
        int end = c;
        while (end < 255 && has(end + 1)) ++end;
        out += code(c) + (end > c + 1 ? "-" + code(end) : end == c + 1 ? code(end) : "");
        c = end;
    }
    return "[" + out + "]";
}

std::string describe(const std::vector<match_wild_element> &elements) {
    std::string out;
    for (const match_wild_element &e : elements) {
        if (!out.empty()) out += ' ';
        switch (e.ch) {
        case match_char: out += "%"; break;
        case match_glob: out += "*"; break;
        case match_sglob: out += "_*"; break;
        case match_eglob: out += "E*"; break;
        case match_cchar: out += set_text(e.un.cset); break;
        case match_cglob: out += set_text(e.un.cset) + "*"; break;
        case match_csglob: out += "_" + set_text(e.un.cset) + "*"; break;
        case match_ipv4: out += "ip4"; break;
        case match_ipv6: out += "ip6"; break;
        default: out += "'" + std::string(1, static_cast<char>(e.ch)) + "'"; break;
        }
    }
    return out;
}

// ---- compiling ----

TEST(WildCompile, ElementTable) {
    const int32_t q = '$', qq = '$' | MATCH_WILD_QUESTION;
    struct Case {
        const char *pattern;
        int32_t quote;
        bool ignore_case;
        const char *expected;
    } cases[] = {
        {"a*b", q, false, "'a' * 'b'"},
        {"a$*b", q, false, "'a' '*' 'b'"},
        {"$$", q, false, "'$'"},
        {"$", q, false, "'$'"},
        {"$@_", q, false, "'$'"},
        {"$%$?", q, false, "'%' '?'"},
        {"$@%", q, false, "%"},
        {"?", q, false, "'?'"},
        {"?", qq, false, "%"},
        {"$?$@?", qq, false, "'?' %"},
        {"$[a-c]*", q, false, "[a-c]*"},
        {"$_[a-c]*", q, false, "_[a-c]*"},
        {"$E*@", q, false, "E* '@'"},
        {"$E[ab]*", q, false, "E*"},
        {"$_*", q, false, "_*"},
        {"$[ab]%x", q, false, "[ab] 'x'"},
        {"$[ab]?", qq, false, "[ab]"},
        {"$[ab]?", q, false, "[ab] '?'"},
        {"$[\\]a]", q, false, "[]a]"},
        {"$[a-c-e]", q, false, "[a-e]"},
        {"$[-b]", q, false, "[\\x00-b]"},
        {"$[y-]", q, false, "[y-\\xff]"},
        {"$[c-a]", q, false, "[c]"},
        {"$[a-\\]]", q, false, "[a]"},
        {"$[Z-\\]]", q, false, "[Z-]]"},
        {"$[ab", q, false, "[ab]"},
        {"$[a-", q, false, "[a]"},
        {"$[]", q, false, "[]"},
        {"$d*x", q, false, "[0-9]* 'x'"},
        {"$[A-C]", q, true, "[A-C]"},
        {"ABC", q, true, "'a' 'b' 'c'"},
        {"$*", -1, false, "'$' *"},
        {"$*", -'$', false, "'$' *"},
        {"$(1.2.3.4)x", q, false, "ip4 'x'"},
        {"$(1.2.3.4 x", q, false, "ip4 ' ' 'x'"},
        {"$(1.2/8/x", q, false, "ip4 '/' 'x'"},
        {"${::1}x", q, false, "ip6 'x'"},
        {"${::1/8 x", q, false, "ip6 ' ' 'x'"},
        {"${::1:g", q, false, "ip6 'g'"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(describe(compile(c.pattern, c.quote, c.ignore_case)), c.expected)
            << c.pattern;
}

TEST(WildCompile, SaveAndBackFlags) {
    struct Case {
        const char *pattern;
        uint16_t save, back;
    } cases[] = {
        {"*", 1, 0}, {"%", 1, 0}, {"$@*", 0, 0}, {"$@^*", 1, 0}, {"$2*", 1, 3},
        {"$1234*", 1, 235}, {"$@7_*", 0, 8}, {"$[a]", 1, 0}, {"$@d", 0, 0},
    };
    for (const Case &c : cases) {
        auto e = compile(c.pattern);
        ASSERT_EQ(e.size(), 1u) << c.pattern;
        EXPECT_EQ(e[0].save, c.save) << c.pattern;
        EXPECT_EQ(e[0].back, c.back) << c.pattern;
    }
    EXPECT_EQ(compile("x")[0].save, 0);
}

TEST(WildCompile, ClassLettersMatchCtype) {
    struct Case {
        char letter;
        bool ignore_case;
        int (*member)(int);
    } cases[] = {
        {'a', false, islower},
        {'a', true, isalpha},
        {'A', false, isupper},
        {'A', true, isalpha},
        {'d', false, isdigit},
        {'D', true, isdigit},
        {'x', false, isxdigit},
        {'H', false, isxdigit},
        {'b', false, [](int c) { return int(c == '0' || c == '1'); }},
        {'O', false, [](int c) { return int(c >= '0' && c <= '7'); }},
        {'s', false, [](int c) { return int(isalnum(c) || c == '_' || c == '$'); }},
        {'t', false, [](int c) { return int(c == ' ' || c == '\t' || c == '\v'); }},
    };
    for (const Case &c : cases) {
        auto e = compile(std::string("$") + c.letter, '$', c.ignore_case);
        ASSERT_EQ(e.size(), 1u);
        ASSERT_EQ(e[0].ch, match_cchar);
        for (int b = 0; b < 256; ++b) {
            const bool in = b / 32 < e[0].un.cset.count && ((e[0].un.cset.bits[b / 32] >> (b % 32)) & 1);
            EXPECT_EQ(in, c.member(b) != 0) << c.letter << " code " << b;
        }
    }
}

TEST(WildCompile, Ipv4AddressAndMask) {
    struct Case {
        const char *pattern;
        uint16_t a0, a1, m0, m1;
    } cases[] = {
        {"$(192.168.1.0/24)", 49320, 256, 65535, 65280},
        {"$<192.168.1.0/8>", 49320, 256, 65535, 65280},
        {"$(1.2.3.4/1)", 258, 772, 32768, 0},
        {"$(1.2.3.4)", 258, 772, 65535, 65535},
        {"$(1.2.3.4/0)", 258, 772, 0, 0},
        {"$<1.2.3.4/32>", 258, 772, 0, 0},
        {"$<1.2.3.4/40>", 258, 772, 65535, 65535},
        {"$(1.2.3.4/33)", 258, 772, 65535, 65535},
        {"$(1.2.3.4/80)", 258, 772, 65535, 0},  // the count is kept modulo 64
        {"$(300.2)", 11266, 0, 65535, 65535},
        {"$(1.2.3.4.5)", 258, 772, 65535, 65535},
        {"$(10.1", 2560, 0, 65535, 65535},  // a byte still being typed is not stored
        {"$(10.0.0.0/8", 2560, 0, 65535, 65535},
    };
    for (const Case &c : cases) {
        auto e = compile(c.pattern);
        ASSERT_EQ(e.size(), 1u) << c.pattern;
        ASSERT_EQ(e[0].ch, match_ipv4) << c.pattern;
        EXPECT_EQ(std::vector<int>({e[0].un.ip4addr[0], e[0].un.ip4addr[1], e[0].un.ip4mask[0],
                                    e[0].un.ip4mask[1]}),
                  std::vector<int>({c.a0, c.a1, c.m0, c.m1}))
            << c.pattern;
    }
}

TEST(WildCompile, Ipv6AddressAndMask) {
    using G = std::vector<int>;
    const G all(8, 0xffff);
    struct Case {
        const char *pattern;
        G addr, mask;
    } cases[] = {
        {"${::1}", {0, 0, 0, 0, 0, 0, 0, 1}, all},
        {"${2001:db8::/32}", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}, {0xffff, 0xffff, 0, 0, 0, 0, 0, 0}},
        {"${::ffff:1.2.3.4}", {0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, all},
        {"${1:2:3:4:5:6:7:8:9}", {1, 2, 3, 4, 5, 6, 7, 9}, all},
        {"${1::2:3}", {1, 0, 0, 0, 0, 0, 2, 3}, all},
        {"${12345::}", {0x2345, 0, 0, 0, 0, 0, 0, 0}, all},
        {"${FE80::1/10}", {0xfe80, 0, 0, 0, 0, 0, 0, 1}, {0xffc0, 0, 0, 0, 0, 0, 0, 0}},
        {"${::/0}", G(8, 0), G(8, 0)},
        {"${::/127}", G(8, 0), {0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xfffe}},
        {"${::/383}", G(8, 0), {0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xfffe}},
        {"${::1", G(8, 0), all},  // a group still being typed is not stored
    };
    for (const Case &c : cases) {
        auto e = compile(c.pattern);
        ASSERT_EQ(e.size(), 1u) << c.pattern;
        ASSERT_EQ(e[0].ch, match_ipv6) << c.pattern;
        EXPECT_EQ(G(e[0].un.ip6addr, e[0].un.ip6addr + 8), c.addr) << c.pattern;
        EXPECT_EQ(G(e[0].un.ip6mask, e[0].un.ip6mask + 8), c.mask) << c.pattern;
    }
}

TEST(WildCompile, RequiredCharactersOfGreedyGlobs) {
    struct Case {
        const char *pattern;
        std::vector<std::pair<int, int>> globs;  // (req, reps) in pattern order
    } cases[] = {
        {"a*b*b", {{'b', 2}, {'b', 1}}},
        {"*", {{-1, 0}}},
        {"*ab", {{'b', 1}}},  // equal counts: the one met first from the end
        {"*x$_*yy*", {{'y', 2}, {-1, 0}}},
        {"*@*.example.com", {{'m', 2}, {'m', 2}}},
    };
    for (const Case &c : cases) {
        std::vector<std::pair<int, int>> got;
        for (const auto &e : compile(c.pattern))
            if (e.ch == match_glob) got.emplace_back(e.un.req, e.un.reps);
        EXPECT_EQ(got, c.globs) << c.pattern;
    }
}

TEST(WildCompile, AppendsBehindAndReportsOverflow) {
    match_wild_element e[4];
    int32_t pos = 0;
    ASSERT_TRUE(build_wild_pattern("ab", 2, e, &pos, 4, FALSE, '$'));
    ASSERT_TRUE(build_wild_pattern("*c", 2, e, &pos, 4, FALSE, '$'));
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(e[3].ch, 'c');
    EXPECT_FALSE(build_wild_pattern("x", 1, e, &pos, 4, FALSE, '$'));
    EXPECT_EQ(pos, 5);

    const char t1[] = "ab", t2[] = "zzc";
    EXPECT_TRUE(pattern_match_wild(e, 1, 2, t1, 2, t1, 0, FALSE, nullptr));
    EXPECT_TRUE(pattern_match_wild(e, 3, 4, t2, 3, t2, 0, FALSE, nullptr));

    pos = 0;
    EXPECT_FALSE(build_wild_pattern("abc", 3, e, &pos, 2, FALSE, '$'));
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(e[0].ch, 'a');
    EXPECT_EQ(e[1].ch, 'b');
}

// ---- matching: the plain glob subset against fnmatch ----

// Patterns of literals, '*', one-character wildcards and positive character
// sets (with ranges), rendered as "%" and "$[...]" here and "?" and "[...]"
// for fnmatch.  Flags 0: '*' crosses '/' and a leading '.' is not special,
// as here.  Folding: sets hold lower-case letters only, so that folding the
// target (here) and folding both sides (FNM_CASEFOLD) agree.
TEST(WildMatch, GlobSubsetAgreesWithFnmatch) {
    std::mt19937 rng(12345);
    auto pick = [&](const std::string &from) { return from[rng() % from.size()]; };
    int matches = 0;
    for (int round = 0; round < 20000; ++round) {
        const bool fold = round % 2 == 1;
        std::string ours, theirs;
        const int tokens = static_cast<int>(rng() % 7);
        for (int k = 0; k < tokens; ++k) {
            switch (rng() % 5) {
            case 0: ours += '*'; theirs += '*'; break;
            case 1: ours += '%'; theirs += '?'; break;
            case 2: {
                std::string set = rng() % 3 == 0 ? "a-c" : "";
                for (int m = 1 + static_cast<int>(rng() % 2); m > 0; --m) set += pick("ab./");
                ours += "$[" + set + "]%";  // the '%' ends the set element
                theirs += "[" + set + "]";
                break;
            }
            default: {
                const char c = pick(fold ? "abAB./" : "ab./");
                ours += c;
                theirs += c;
            }
            }
        }
        std::string target;
        for (int n = static_cast<int>(rng() % 8); n > 0; --n) target += pick(fold ? "abcAB./" : "abc./");
        const bool expected = fnmatch(theirs.c_str(), target.c_str(), fold ? FNM_CASEFOLD : 0) == 0;
        vstring p = vs(ours), t = vs(target);
        ASSERT_EQ(match_wild(&p, &t, fold, FALSE, '$', nullptr) != 0, expected)
            << "pattern " << ours << " target " << target << " fold " << fold;
        matches += expected;
    }
    EXPECT_GT(matches, 1000);
}

// ---- saved pieces, lazy globs and back-references against std::regex ----

// Each wildcard becomes one capture group, so wildcard n is group n + 1 and
// a back-reference $n* is (\k).  ECMAScript tries greedy repetitions longest
// first and lazy ones shortest first, depth first: the first match it finds
// is the one the matcher must find, with the same pieces.
// Short targets cover the cases; the longer ones backtrack enough for the
// matcher to start recording failed states.
TEST(WildMatch, PiecesAndBackReferencesAgreeWithRegex) {
    std::mt19937 rng(777);
    int with_pieces = 0;
    const struct {
        int rounds, max_tokens, max_target;
    } sizes[] = {{6000, 6, 8}, {1500, 8, 16}};
    for (const auto &size : sizes)
    for (int round = 0; round < size.rounds; ++round) {
        std::string ours, regex;
        std::vector<bool> saved;
        const int tokens = 1 + static_cast<int>(rng() % size.max_tokens);
        for (int k = 0; k < tokens; ++k) {
            const int wildcards = static_cast<int>(saved.size());
            int kind = static_cast<int>(rng() % 10);
            if (kind == 9 && wildcards == 0) kind = 0;
            const char lit = "ab"[rng() % 2];
            switch (kind) {
            case 0: ours += lit; regex += lit; continue;
            case 1: ours += "*"; regex += "(.*)"; break;
            case 2: ours += "$_*"; regex += "(.*?)"; break;
            case 3: ours += "%"; regex += "(.)"; break;
            case 4: ours += "$[ab]*"; regex += "([ab]*)"; break;
            case 5: ours += "$_[bc]*"; regex += "([bc]*?)"; break;
            case 6: ours += "$@*"; regex += "(.*)"; break;
            case 7:  // an exact glob always has a literal behind it
                ours += std::string("$E*") + lit;
                regex += std::string("([^") + lit + "]*)" + lit;
                saved.push_back(true);
                continue;
            case 8: ours += "$a%"; regex += "([a-z])"; break;
            default: {
                const int n = static_cast<int>(rng() % wildcards);
                ours += "$" + std::to_string(n) + "*";
                regex += "(\\" + std::to_string(n + 1) + ")";
            }
            }
            saved.push_back(kind != 6);
        }
        std::string target;
        for (int n = static_cast<int>(rng() % (size.max_target + 1)); n > 0; --n)
            target += "abc"[rng() % 3];

        std::smatch m;
        const bool expected = std::regex_match(target, m, std::regex(regex));
        std::vector<std::string> pieces;
        if (expected)
            for (size_t g = 0; g < saved.size(); ++g)
                if (saved[g]) pieces.push_back(m[g + 1].str());
        const Outcome got = wild(ours, target);
        ASSERT_EQ(got.matched, expected) << ours << " against " << target;
        ASSERT_EQ(got.pieces, pieces) << ours << " against " << target;
        with_pieces += expected && !pieces.empty();
    }
    EXPECT_GT(with_pieces, 300);
}

// ---- worked examples ----

TEST(WildMatch, WorkedExamples) {
    using P = std::vector<std::string>;
    struct Case {
        const char *pattern, *target;
        bool ignore_case, matched;
        P pieces;
    } cases[] = {
        {"", "", false, true, {}},
        {"", "a", false, false, {}},
        {"*", "", false, true, {""}},
        {"*", "any text", false, true, {"any text"}},
        {"a*+*", "aXY+Z", false, true, {"XY", "Z"}},
        {"a$@*+*", "aXY+Z", false, true, {"Z"}},
        {"*-$0*", "ab-ab", false, true, {"ab", "ab"}},
        {"*-$0*", "ab-ac", false, false, {}},
        {"$0*", "", false, false, {}},
        {"$0*", "x", false, false, {}},
        {"$_*b*", "abab", false, true, {"a", "ab"}},
        {"*b*", "abab", false, true, {"aba", ""}},
        {"$E*+*", "a+b+c", false, true, {"a", "b+c"}},
        {"$E*", "abc", false, false, {}},  // no literal behind an exact glob
        {"ABC*", "abcDEF", true, true, {"DEF"}},
        {"$[A-Z]*", "ABC", true, false, {}},  // sets are not folded
        {"$A*", "ABC", true, true, {"ABC"}},
        {"a*b.c*", "axxb.cb.c", false, true, {"xxb.c", ""}},
        {"$[ab]$0[b]*", "bb", false, true, {"b", "b"}},
        {"$[ab]$0[a]*", "bb", false, false, {}},
        {"%$0%", "xx", false, true, {"x", "x"}},
        {"*$0%", "xx", false, true, {"x", "x"}},
        {"*$0%", "xyxy", false, false, {}},
        {"*=$E0*=", "ab=ab=", false, true, {"ab", "ab"}},
    };
    for (const Case &c : cases) {
        const Outcome got = wild(c.pattern, c.target, '$', c.ignore_case);
        EXPECT_EQ(got.matched, c.matched) << c.pattern << " against " << c.target;
        EXPECT_EQ(got.pieces, c.pieces) << c.pattern << " against " << c.target;
    }
}

TEST(WildMatch, OffsetAndLengthLimitOfTheQuoteWord) {
    const std::string target = "abcdefgh";
    struct Case {
        const char *pattern;
        int32_t quote;
        bool matched;
    } cases[] = {
        {"de", '$' | 2 << 8 | 3 << 16, true},
        {"def", '$' | 2 << 8 | 3 << 16, false},
        {"defgh", '$' | 3 << 16, true},
        {"$*", -('$' | 2 << 8 | 3 << 16), false},  // no quote: '$' is a literal
        {"de", -('$' | 2 << 8 | 3 << 16), true},
        {"", '$' | 40 << 16, true},  // an offset beyond the target leaves nothing
        {"ab", '$' | 2 << 8, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wild(c.pattern, target, c.quote).matched, c.matched) << c.pattern;
    EXPECT_EQ(wild("*", target, '$' | 2 << 8 | 3 << 16).pieces, std::vector<std::string>{"de"});

    bigvstring big;
    biginitstrings(&big, "abcdefgh");
    vstring p = vs("%e");
    vstringl *list = nullptr;
    EXPECT_TRUE(bigmatch_wild(&p, &big, FALSE, TRUE, '$' | 2 << 8 | 3 << 19, &list));
    EXPECT_EQ(take_pieces(&list), std::vector<std::string>{"d"});
    EXPECT_FALSE(bigmatch_wild(&p, &big, FALSE, TRUE, '$' | 2 << 8 | 3 << 16, &list));
    EXPECT_EQ(list, nullptr);
}

TEST(WildMatch, BigTargetPiecesAreCutAt252) {
    bigvstring big;
    biginitstrings(&big, (std::string(300, 'x') + "@host").c_str());
    vstring p = vs("*@*");
    vstringl *list = nullptr;
    ASSERT_TRUE(bigmatch_wild(&p, &big, FALSE, TRUE, '$', &list));
    EXPECT_EQ(take_pieces(&list), (std::vector<std::string>{std::string(252, 'x'), "host"}));
}

// ---- address elements against python3's ipaddress ----

// python3 draws networks and addresses (half of them inside the network),
// writes the address in compressed, exploded, upper-case and dotted-tail
// forms and says whether it lies in the network.
const char kAddressCases[] = R"PY(
import ipaddress, random
random.seed(4291)
for i in range(600):
    v6 = i % 2 == 1
    bits = 128 if v6 else 32
    plen = random.choice([0, 1, 7, 8, 9, 16, 23, 24, 25, 31, 32] + ([33, 48, 63, 64, 65, 96, 120, 127, 128] if v6 else []))
    net = random.getrandbits(bits)
    addr = random.getrandbits(bits)
    if random.random() < 0.5:
        keep = ((1 << plen) - 1) << (bits - plen)
        addr = (net & keep) | (addr & ~keep & ((1 << bits) - 1))
    network = ipaddress.ip_network((net, plen), strict=False)
    if v6:
        a, n = ipaddress.IPv6Address(addr), ipaddress.IPv6Address(net)
        ntext = random.choice([n.compressed, n.exploded])
        tail = str(ipaddress.IPv4Address(addr & 0xffffffff))
        atext = random.choice([a.compressed, a.exploded, a.exploded.upper(), a.exploded[:30] + tail])
        pattern = '${%s/%d}' % (ntext, plen)
    else:
        atext = str(ipaddress.IPv4Address(addr))
        ntext = str(ipaddress.IPv4Address(net))
        pattern = random.choice(['$(%s/%d)' % (ntext, plen), '$<%s/%d>' % (ntext, 32 - plen)])
    print(pattern, atext, int(ipaddress.ip_address(addr) in network))
)PY";

TEST(WildMatch, AddressElementsAgreeWithPythonIpaddress) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("python3").empty(), "python3");
    vorl::test::TempDir dir;
    const std::string script = dir.write("cases.py", kAddressCases);
    int status = -1;
    std::istringstream lines(vorl::test::run_command("python3 " + script, &status));
    ASSERT_EQ(status, 0);
    std::string pattern, address;
    int inside = 0, count = 0, hits = 0;
    while (lines >> pattern >> address >> inside) {
        ++count;
        hits += inside;
        EXPECT_EQ(wild(pattern, address).matched, inside != 0) << pattern << " " << address;
    }
    EXPECT_EQ(count, 600);
    EXPECT_GT(hits, 200);
}

TEST(WildMatch, AddressElementTexts) {
    using P = std::vector<std::string>;
    struct Case {
        const char *pattern, *target;
        bool matched;
        P pieces;
    } cases[] = {
        {"$(10.0.0.0/8)", "10.1.2.3", true, {"10.1.2.3"}},
        {"$(10.0.0.0/8)", "11.1.2.3", false, {}},
        {"$<10.1.2.0/8>", "10.1.2.77", true, {"10.1.2.77"}},
        {"$(10.0.0.0/8)", "10.1.2.3.4", false, {}},
        {"$(10.0.0.0/8)", "10.1.2.3.", false, {}},
        {"$(10.0.0.0/8)", "", false, {}},
        {"$(10.0.0.0/8)", "x10.1.2.3", false, {}},
        {"$(10.0.0.0/8):*", "10.9.9.9:25", true, {"10.9.9.9", "25"}},
        {"$(10.0.0.0/8)", "10", true, {"10"}},
        {"$(0.0.0.0/0)", ".", true, {"."}},
        {"$(10.1.2.0/24)4", "10.1.2.34", true, {"10.1.2.3"}},
        // a shorter text is tested as an address again: 10.1.2.3 is not 10.1.2.34
        {"$(10.1.2.34/32)4", "10.1.2.34", false, {}},
        {"$(10.0.0.0/8)-$0(0.0.0.0/0)", "10.1.2.3-10.1.2.3", true, {"10.1.2.3", "10.1.2.3"}},
        {"$(10.0.0.0/8)-$0(0.0.0.0/0)", "10.1.2.3-10.1.2.4", false, {}},
        {"*-$0(11.0.0.0/8)", "10.1.2.3-10.1.2.3", false, {}},
        {"${2001:db8::/32}", "2001:db8::1", true, {"2001:db8::1"}},
        {"${2001:db8::/32}", "2001:0db8:ffff::", true, {"2001:0db8:ffff::"}},
        {"${2001:db8::/32}", "2001:db9::1", false, {}},
        {"${::ffff:0:0/96}", "::ffff:10.1.2.3", true, {"::ffff:10.1.2.3"}},
        {"[${::1}]:*", "[::1]:25", true, {"::1", "25"}},
        {"${fe80::/10}$%*", "fe80::1%eth0", true, {"fe80::1", "eth0"}},
        {"${::/0}", "g", false, {}},
        {"*-$0{::/0}", "::1-::1", true, {"::1", "::1"}},
        {"*-$0{::/0}", "x-x", false, {}},
    };
    for (const Case &c : cases) {
        const Outcome got = wild(c.pattern, c.target);
        EXPECT_EQ(got.matched, c.matched) << c.pattern << " against " << c.target;
        EXPECT_EQ(got.pieces, c.pieces) << c.pattern << " against " << c.target;
    }
}

TEST(WildMatch, IptComparesUnderTheMask) {
    EXPECT_FALSE(ipt(0x1234, 0x1235, 0xfffe));
    EXPECT_TRUE(ipt(0x1234, 0x1235, 0x0001));
    EXPECT_FALSE(ipt(-1, 0, 0));
    EXPECT_TRUE(ipt(INT32_MIN, 0, -1));
}

// ---- bounded cost and the long stack ----

TEST(WildMatch, BacktrackingPatternsEnd) {
    const std::string as(250, 'a');
    EXPECT_FALSE(wild("*a*a*a*a*b", as).matched);
    EXPECT_TRUE(wild("*a*a*a*a*b", as + "b").matched);
    EXPECT_FALSE(wild("$_*a$_*a$_*a$_*a$_*a$_*b", as).matched);
    EXPECT_FALSE(wild("$[a]*$[a]*$[a]*$[a]*$[a]*b", as).matched);
    EXPECT_FALSE(wild("%*%*%*%*%*%*%*%*$[b]", as).matched);
    EXPECT_FALSE(wild("*$0**$0*$1**$[b]", std::string(60, 'a')).matched);

    bigvstring big;
    biginitstrings(&big, std::string(1000, 'a').c_str());
    vstring p = vs("*a*a*a*a*a*a*b");
    EXPECT_FALSE(bigmatch_wild(&p, &big, FALSE, FALSE, '$', nullptr));
}

TEST(WildMatch, MoreWildcardsThanTheStackHolds) {
    const int n = 600;
    std::vector<match_wild_element> e(n + 1);
    std::string pattern;
    for (int k = 0; k < n / 2; ++k) pattern += "%$_*";
    int32_t count = 0;
    ASSERT_TRUE(build_wild_pattern(pattern.data(), static_cast<int32_t>(pattern.size()),
                                   e.data(), &count, n + 1, FALSE, '$'));
    ASSERT_EQ(count, n);
    std::string target(n / 2 + 3, 'x');
    vstringl *list = nullptr;
    ASSERT_TRUE(pattern_match_wild(e.data(), 1, count, target.data(),
                                   static_cast<int32_t>(target.size()), target.data(), 0, TRUE,
                                   &list));
    std::vector<std::string> pieces = take_pieces(&list);
    ASSERT_EQ(pieces.size(), static_cast<size_t>(n));
    EXPECT_EQ(pieces[n - 1], "xxx");  // the last lazy glob takes what is left
    EXPECT_EQ(pieces[n - 3], "");
    target.resize(n / 2 - 1);
    EXPECT_FALSE(pattern_match_wild(e.data(), 1, count, target.data(),
                                    static_cast<int32_t>(target.size()), target.data(), 0, TRUE,
                                    &list));
    EXPECT_EQ(list, nullptr);
}

TEST(WildMatch, RangeArgumentsAreChecked) {
    const match_wild_element star = compile("*")[0];
    const char text[] = "abc";
    vstringl *list = reinterpret_cast<vstringl *>(&list);  // stale: cleared on entry
    EXPECT_FALSE(pattern_match_wild(&star, 0, 1, text, 3, text, 0, TRUE, &list));
    EXPECT_EQ(list, nullptr);
    EXPECT_FALSE(pattern_match_wild(&star, 1, 1, text, 3, text, -1, FALSE, nullptr));
    EXPECT_TRUE(pattern_match_wild(&star, 1, 1, text, -5, text, 0, FALSE, nullptr));
    EXPECT_TRUE(pattern_match_wild(&star, 1, 0, text, 0, text, 3, FALSE, nullptr));
    EXPECT_FALSE(pattern_match_wild(&star, 1, 0, text, 1, text, 2, FALSE, nullptr));
    EXPECT_FALSE(pattern_match_wild(nullptr, 1, 1, text, 3, text, 0, FALSE, nullptr));
    vstring bad = vs("*");
    bad.length = -7;
    vstring t = vs(std::string(VSTRING_CAPACITY, 'x'));
    t.length = 1;
    EXPECT_FALSE(match_wild(&bad, &t, FALSE, FALSE, '$', nullptr));
    t.length = 9999;  // read as full
    bad = vs("*");
    EXPECT_TRUE(match_wild(&bad, &t, FALSE, FALSE, '$', nullptr));
}

// ---- trace ----

TEST(WildMatch, TraceLinesGoToTheDebugOutput) {
    vorl::test::TempDir dir;
    setenv("PATTERN_MATCH_WILD_DEBUG", "1", 1);
    setenv("VORL_OUTPUT", dir.file("trace").c_str(), 1);
    EXPECT_TRUE(wild("a*$E*.x", "abc.x").matched);
    EXPECT_TRUE(wild("*%b", "ab").matched);
    const std::string listing = vorl::test::run_command("cat " + dir.path() + "/trace-*");
    for (const char *line : {"pattern_match_wild: called\n",
                             "pattern_match_wild: default: comparing a to a\n",
                             "pattern_match_wild: match_glob type, back=0 save=1 reps=1 req=x\n",
                             "pattern_match_wild: match_eglob type, back=0, save=1, next ch=46\n",
                             "pattern_match_wild: push the stack, stack[sp-1].ps=2 ts=2 l=",
                             "pattern_match_wild: pop the stack, stack[sp-1].ps=2 ts=2 l=1 save=1\n",
                             "pattern_match_wild: reached end of target, success\n",
                             "pattern_match_wild: returning TRUE\n"})
        EXPECT_NE(listing.find(line), std::string::npos) << line;
}

}  // namespace
