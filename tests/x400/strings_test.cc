// The X.400 character classes and the escape and brace notations.
//
// Oracles: OpenSSL's own PrintableString test (ASN1_PRINTABLE_type) for
// the class table; RFC 2156's published escape letters, written here from
// the RFC, and a model of the three-digit escapes for the encoder.
#include <openssl/asn1.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "vorl/x400/strings.h"
#include "x400_kit.h"

using namespace x400kit;

namespace {

// RFC 2156 section 3.4, the characters with an escape letter.
const std::pair<char, const char *> kLetters[] = {
    {'@', "(a)"}, {'%', "(p)"}, {'!', "(b)"}, {'"', "(q)"}, {'_', "(u)"}, {'(', "(l)"}, {')', "(r)"},
};

// The length is passed as 1, so the single byte needs no terminator; this also lets the NUL
// character be tested like the others.
bool openssl_printable(unsigned char c) {
    return ASN1_PRINTABLE_type(&c, 1) == V_ASN1_PRINTABLESTRING;
}

// The escape form of one ASCII character as RFC 2156 writes it.
std::string rfc2156(unsigned char c) {
    // The letter table has to be searched before the PrintableString test. Parentheses belong to
    // PrintableString, so with the two steps swapped '(' would come back bare instead of as "(l)",
    // and decoding could not tell it from the start of an escape.
    for (auto [ch, esc] : kLetters)
        if (ch == c) return esc;
    if (openssl_printable(c)) return std::string(1, static_cast<char>(c));
    char buf[8];
    // The number is the decimal code padded to three digits: '#' is 35 and gives "(035)". The
    // callers pass ASCII only, so the longest result is five characters plus the terminator.
    std::snprintf(buf, sizeof buf, "(%03d)", c);
    return buf;
}

// Returns the encoder's result beside its text. The tests below expect 1 when everything was
// written, 0 when the text ran out of room, and -1 when eight-bit octets were left out.
std::pair<int, std::string> encode(const std::string &text) {
    vstring dst, src = vs(text);
    const int r = x400_ascii_to_printablestring(&dst, &src);
    return {r, str(dst)};
}

// The text is returned even when decoding fails, because the edge cases also pin what a failed
// call leaves behind.
std::pair<bool, std::string> decode(const std::string &text) {
    vstring dst, src = vs(text);
    const bool r = x400_printablestring_to_ascii(&dst, &src);
    return {r, str(dst)};
}

TEST(X400Classes, PrintableTableIsTheAsn1SetWithParenthesesMarkedForEscape) {
    int members = 0;
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        // The character functions are asked only about codes below 128, as their answers for
        // higher bytes can depend on the locale.
        const bool in_set = c < 128 && openssl_printable(static_cast<unsigned char>(c));
        members += in_set;
        EXPECT_EQ(x400_is_printablechar(c) != 0, in_set);
        // The table has more than two values: 1 marks the parentheses, and another nonzero value
        // marks the members that need no escape. Callers that only want membership must therefore
        // test for nonzero, not for 1.
        EXPECT_EQ(x400_is_printablechar(c) == 1, c == '(' || c == ')');
        EXPECT_EQ(x400_is_numericchar(c), c >= '0' && c <= '9');
        EXPECT_EQ(x400_is_alphachar(c), c < 128 && std::isalpha(c) != 0);
        EXPECT_EQ(x400_is_hexchar(c), c < 128 && std::isxdigit(c) != 0);
        EXPECT_EQ(x400_is_alphanumericchar(c), c < 128 && std::isalnum(c) != 0);
    }
    EXPECT_EQ(members, 74);  // X.680: 52 letters, 10 digits, space, 11 marks
}

TEST(X400Classes, StringTestsAndLabelledIntegers) {
    // An empty string belongs to every one of these classes, since no character in it breaks the
    // rule.
    for (auto test : {x400_is_printablestring, x400_is_numericstring, x400_is_alphastring, x400_is_hexstring,
                      x400_is_alphanumericstring}) {
        vstring empty = vs("");
        EXPECT_TRUE(test(&empty));
    }
    vstring s = vs("a(b)");
    EXPECT_TRUE(x400_is_printablestring(&s));
    s = vs("a@b");
    EXPECT_FALSE(x400_is_printablestring(&s));
    // ASN.1's NumericString admits the space, but this test accepts digits only.
    s = vs("0 1");
    EXPECT_FALSE(x400_is_numericstring(&s));
    // The accepted form is an optional label, then parentheses that close the string. The digits
    // may be missing, as in "abc()", but a label may not begin with a digit or contain '_', and
    // nothing may follow the ")".
    for (auto [text, good] : std::vector<std::pair<std::string, bool>>{
             {"(12)", true}, {"abc()", true}, {"x-1(0)", true}, {"0(12)", false}, {"ab", false},
             {"a(1)b", false}, {"a(1a)", false}, {"a_(1)", false}, {"(1", false}}) {
        s = vs(text);
        EXPECT_EQ(x400_is_labelledinteger(&s), good) << text;
    }
}

TEST(X400Escapes, EveryAsciiCharacterAloneAndInTextMatchesRfc2156AndDecodesBack) {
    std::string all;
    for (int c = 0; c < 128; ++c) {
        const std::string one(1, static_cast<char>(c));
        const std::string inside = "x" + one + "y";
        EXPECT_EQ(encode(one), std::make_pair(1, rfc2156(static_cast<unsigned char>(c)))) << c;
        EXPECT_EQ(encode(inside).second, "x" + rfc2156(static_cast<unsigned char>(c)) + "y");
        EXPECT_EQ(decode(encode(inside).second), std::make_pair(true, inside)) << c;
        all += one;
    }
    // The whole set in pieces that fit.
    for (size_t at = 0; at < all.size(); at += 40) {
        // Forty characters grow to at most 200 even if each takes a five-character escape, so no
        // piece can reach the 252 limit and the result must be 1.
        const auto [r, e] = encode(all.substr(at, 40));
        EXPECT_EQ(r, 1);
        EXPECT_EQ(decode(e), std::make_pair(true, all.substr(at, 40)));
    }
}

TEST(X400Escapes, EdgeCases) {
    EXPECT_EQ(encode("a_b@c"), std::make_pair(1, std::string("a(u)b(a)c")));
    EXPECT_EQ(encode("\t"), std::make_pair(1, std::string("(009)")));
    EXPECT_EQ(encode("#"), std::make_pair(1, std::string("(035)")));
    // The literal is split because "\xe9c" would be read as one longer hex escape. Both high
    // octets are dropped, the ASCII around them is kept, and the result is -1.
    EXPECT_EQ(encode("ab\xe9" "c\x80"), std::make_pair(-1, std::string("abc")));
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    // Letters are accepted in either case, and a three-digit code keeps only its low eight bits:
    // 300 - 256 = 44, a comma. An escape that lacks just its ")" fails but still yields its
    // character, while a malformed one stays in the output as written.
    for (const Case &c : std::vector<Case>{{"(A)", true, "@"},
                                           {"(a)", true, "@"},
                                           {"(300)", true, ","},
                                           {"abc(x)", false, "abc(x)"},
                                           {"abc(a", false, "abc@"},
                                           {"(12)", false, "(12)"},
                                           {"(1a3)", false, "(1a3)"},
                                           {"(065", false, "A"},
                                           {"(a)b(065)", true, "@bA"},
                                           {"x#y", true, "x#y"},
                                           {"", true, ""}}) {
        const auto [ok, out] = decode(c.in);
        EXPECT_EQ(ok, c.ok) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

// Fills dst up to every position with a one-character prefix and then a
// character whose escape has one, three or five characters: the escape is
// written whole or not at all.
TEST(X400Escapes, TheLimitOf252HoldsEscapesWholeAtEveryPosition) {
    for (const std::string last : {"a", "@", "#"}) {
        const size_t width = rfc2156(static_cast<unsigned char>(last[0])).size();
        for (size_t fill = 240; fill < 252; ++fill) {
            const std::string text = std::string(fill, 'x') + last;
            const auto [r, out] = encode(text);
            // With '#', whose escape is five wide, a fill of 247 ends exactly at 252 and succeeds;
            // a fill of 248 would need 253, so the output stops at the 248 x's with result 0.
            if (fill + width <= 252) {
                EXPECT_EQ(r, 1) << fill << last;
                EXPECT_EQ(out, std::string(fill, 'x') + rfc2156(static_cast<unsigned char>(last[0])));
            } else {
                EXPECT_EQ(r, 0) << fill << last;
                EXPECT_EQ(out, std::string(fill, 'x')) << fill << last;
            }
            // More input behind never makes a cut escape.
            const auto [r2, out2] = encode(text + "yyyy");
            EXPECT_LE(r2, 1);
            // Decoding serves as the detector here: an escape cut short, such as "(065", makes the
            // decoder return false.
            EXPECT_TRUE(decode(out2).first) << fill << last;
        }
    }
    // Eight-bit octets seen before the text runs out give -1.
    EXPECT_EQ(encode("\xe9" + std::string(300, 'x')).first, -1);
}

// dst goes in already filled, because without X400_TELETEX_REPLACE the converted text is appended
// to what it holds.
std::pair<bool, std::string> to_braces(const std::string &dst, const std::string &src, int flags) {
    vstring d = vs(dst), s = vs(src);
    const bool r = x400_teletexstring_to_ascii(&d, &s, flags);
    return {r, str(d)};
}

// start is a position in src counted from 1, so the default reads the whole string.
std::pair<bool, std::string> from_braces(const std::string &src, int start = 1) {
    vstring d, s = vs(src);
    const bool r = x400_ascii_to_teletexstring(&d, &s, start);
    return {r, str(d)};
}

TEST(X400Braces, EdgeCasesBothWays) {
    EXPECT_EQ(to_braces("old", "ab(", X400_TELETEX_REPLACE), std::make_pair(true, std::string("ab{040}")));
    // Neighbouring octets share one pair of braces, three digits each: 233 and 200 become
    // "{233200}".
    EXPECT_EQ(to_braces("", "a\xe9\xc8" "b", X400_TELETEX_REPLACE), std::make_pair(true, std::string("a{233200}b")));
    EXPECT_EQ(to_braces("ps*", "x\xe9", 0), std::make_pair(true, std::string("ps*x{233}")));
    EXPECT_EQ(from_braces("{065066}"), std::make_pair(true, std::string("AB")));
    EXPECT_EQ(from_braces("{65}"), std::make_pair(false, std::string("{65}")));
    EXPECT_EQ(from_braces("{}"), std::make_pair(false, std::string("{}")));
    EXPECT_EQ(from_braces("{06a}"), std::make_pair(false, std::string("{06a}")));
    EXPECT_EQ(from_braces("a{065"), std::make_pair(false, std::string("aA")));
    // Position 4 is the "{" just behind "xy*", so the prefix is skipped and not copied.
    EXPECT_EQ(from_braces("xy*{065}", 4), std::make_pair(true, std::string("A")));
    // The cancel test: the PrintableString form already says it.
    EXPECT_FALSE(to_braces("Ab(u)c*", "ab_C", X400_TELETEX_CANCEL).first);
    // One differing letter is enough to keep the text. The pair before it is cancelled because the
    // comparison ignores case, reads "(u)" as "_" and disregards the trailing "*".
    EXPECT_TRUE(to_braces("Ab(u)d*", "ab_C", X400_TELETEX_CANCEL).first);
    EXPECT_FALSE(to_braces("abc", "ABC", X400_TELETEX_CANCEL | X400_TELETEX_REPLACE).first);
    // A cancelled call reports false, yet with both flags dst has still been replaced by the
    // source text.
    EXPECT_EQ(to_braces("abc", "ABC", X400_TELETEX_CANCEL | X400_TELETEX_REPLACE).second, "ABC");
}

TEST(X400Braces, RandomOctetsRoundTripAndLongTextNeverEndsInsideAGroup) {
    // The fixed seed repeats the same 2000 rounds on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::string octets(rng() % 120, '\0');
        for (char &c : octets) c = static_cast<char>(rng() % 256);
        std::string prefix(rng() % 200, 'p');
        const bool replace = rng() % 2 == 0;
        const auto [ok, text] = to_braces(prefix, octets, replace ? X400_TELETEX_REPLACE : 0);
        // When appending, the prefix is removed before decoding. The min keeps substr from
        // throwing if the text came back shorter than the prefix, so that case fails an
        // expectation instead.
        const std::string braces = replace ? text : text.substr(std::min(prefix.size(), text.size()));
        ASSERT_LE(text.size(), 252u);
        const auto [back_ok, back] = from_braces(braces);
        // This must hold whether or not everything fitted, since a group cut off before its "}"
        // would decode as false.
        EXPECT_TRUE(back_ok) << braces;
        if (ok) {
            EXPECT_EQ(back, octets);
        } else {
            // What did not fit is missing, the rest kept in order.
            EXPECT_LT(back.size(), octets.size());
        }
    }
}

TEST(X400Braces, AppendedTextCountsWhatDstHolds) {
    const std::string ps(240, 'p');
    const auto [ok, out] = to_braces(ps + "*", "ab\xe9\xe9", 0);
    EXPECT_FALSE(ok);
    EXPECT_LE(out.size(), 252u);
    EXPECT_EQ(out.substr(0, 241), ps + "*");
    // The 240 p's and the "*" fill positions 1 to 241, so the appended part starts at 242.
    EXPECT_TRUE(from_braces(out, 242).first) << out;
    // "ab{233}" adds 7 characters to the 241 already held, 248 in all, and fits.
    const auto [fits, all] = to_braces(ps + "*", "ab\xe9", 0);
    EXPECT_TRUE(fits);
    EXPECT_EQ(all, ps + "*ab{233}");
}

}  // namespace
