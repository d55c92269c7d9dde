// scan_test.cc - blanks, comments, prefixes and the scanners.
//
// Oracles: a std::string model of blank compression on random texts;
// glibc's strtol for getnum on random decimal and radix input, strtod for
// getreal; glibc's UTF-8 encoder (wcrtomb in C.UTF-8) for util_getutf8.

#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_fixture.h"
#include "util/charset.h"
#include "util/lookaside.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

using namespace scan_fixture;

namespace {

// Words of the text split at runs of blanks and tabs, joined by one blank.
std::string compress_model(const std::string &text) {
    // The blank added to the text closes the last word, which would otherwise stay in word and be
    // lost. A separator is written only before a second or later word, so the result neither
    // starts nor ends with a blank.
    std::string out, word;
    for (char c : text + ' ') {
        if (c != ' ' && c != '\t') {
            word += c;
        } else if (!word.empty()) {
            out += (out.empty() ? "" : " ") + word;
            word.clear();
        }
    }
    return out;
}

// Runs one set of cases for both string sizes. Only blanks and tabs count as white space: the
// newline in "a\n b" stays, and so does the single blank after it.
template <class S>
void expect_compress_blanks(void (*compress)(const S *, S *)) {
    const char *cases[][2] = {
        {"  a\t\tb ", "a b"}, {" \t \t", ""}, {"", ""}, {"a", "a"},
        {"a  b \t c", "a b c"}, {"a\n b", "a\n b"}, {"\ta", "a"},
    };
    for (auto &c : cases) {
        // The output starts with other text, so a function that appends, or leaves the output
        // alone for empty input, fails.
        S in = vs<S>(c[0]), out = vs<S>("junk");
        compress(&in, &out);
        EXPECT_EQ(str(out), c[1]) << '"' << c[0] << '"';
        // Source and result may be the same string, so the function must not overwrite characters
        // it has yet to read.
        compress(&in, &in);  // in place
        EXPECT_EQ(str(in), c[1]) << '"' << c[0] << '"';
    }
}

TEST(ScanBlanks, CompressBlanksCases) {
    expect_compress_blanks<vstring>(compress_blanks);
    expect_compress_blanks<bigvstring>(bigcompress_blanks);
}

TEST(ScanBlanks, CompressBlanksMatchesModelOnRandomText) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        // Lengths run up to 299. The bigvstring takes the whole text, but vs cuts the vstring to
        // 252 characters before compression, so the model below gets the same cut input, not a cut
        // result.
        const std::string text = random_text(rng, "  \t\tab\nx", rng() % 300);
        bigvstring in = vs<bigvstring>(text), out;
        bigcompress_blanks(&in, &out);
        ASSERT_EQ(str(out), compress_model(text)) << text;
        vstring small = vs<vstring>(text), small_out;
        compress_blanks(&small, &small_out);
        ASSERT_EQ(str(small_out), compress_model(text.substr(0, 252)));
    }
}

// Only trailing blanks and tabs go. A newline at the end stops the trimming, and a text of nothing
// but white space becomes empty.
template <class S>
void expect_trim(void (*trim)(S *)) {
    const char *cases[][2] = {{" \ta b \t ", " \ta b"}, {" \t ", ""}, {"", ""}, {"a\n", "a\n"}};
    for (auto &c : cases) {
        S s = vs<S>(c[0]);
        trim(&s);
        EXPECT_EQ(str(s), c[1]) << '"' << c[0] << '"';
    }
    // The body is filled with x, so a trim that took the negative length for an index or a large
    // count would have text to work on. The length must come back as 0, not stay at -5.
    S full = vs<S>(std::string(capacity<S>, 'x'));
    full.length = -5;  // a broken length word is read as empty
    trim(&full);
    EXPECT_EQ(full.length, 0);
}

TEST(ScanBlanks, TrimKeepsLeadingWhiteSpace) {
    expect_trim<vstring>(trim_blanks);
    expect_trim<bigvstring>(bigtrim_blanks);
    expect_trim<hugevstring>(hugetrim_blanks);
}

// Long results: the first 8,192 characters in the string, the rest in
// 8,192-character nodes; the result chain replaces (and gives back) the one
// the result pointer held.
void expect_long_result(const bigvstring &head, const bigvstringl *chain, const std::string &want) {
    // A fatal failure here leaves only this helper; the calling test goes on.
    ASSERT_EQ(long_text(head, chain), want);
    EXPECT_EQ(head.length, static_cast<int32_t>(std::min<size_t>(want.size(), 8192)));
    // Every node but the last must be full, so a result cannot be spread thinly over a longer
    // chain.
    for (const bigvstringl *n = chain; n != nullptr; n = n->link)
        if (n->link != nullptr) {
            EXPECT_EQ(n->val.length, 8192);
        }
    // A result of exactly 8,192 characters fits the head and must not leave an empty node behind.
    EXPECT_EQ(chain == nullptr, want.size() <= 8192);
}

TEST(ScanBlanks, CompressOverLongTextAcrossNodes) {
    std::mt19937 rng(11);
    // The head takes 5,000 characters and the nodes one piece each, so piece 1 makes 25,000
    // one-character nodes and puts a boundary inside every later run of blanks.
    for (size_t piece : {size_t{1}, size_t{700}, size_t{8192}}) {
        const std::string text = random_text(rng, "   \t\tabc", 30000);
        LongText in(text, {5000, piece});
        bigvstring out = vs<bigvstring>("old");
        // The pointer must be null or hold a valid chain before the call, since the function gives
        // back whatever it finds there.
        bigvstringl *over = nullptr;
        bigcompress_blanks_over(&in.head, in.chain, &out, &over);
        expect_long_result(out, over, compress_model(text));
        // The result chain belongs to the caller, who has to return it to the free list.
        dispose_bigvstringl_list(&over);
    }
}

TEST(ScanBlanks, CompressOverInPlaceGivesBackOldChain) {
    // a run of blanks split by every node boundary collapses to one blank
    std::string text = std::string(8190, 'a') + "  " + std::string(3, ' ') + "\t" + "b" +
                       std::string(9000, 'c') + "   ";
    // The head ends with two blanks, the first node holds three blanks and a tab, and the
    // remaining 9,004 characters fill five nodes, so there are six nodes before the call.
    LongText t(text, {8192, 4, 2000});
    const size_t nodes_before = t.nodes();
    ASSERT_GE(nodes_before, 3u);
    // With the free list emptied first, the count checked below shows just the nodes this call
    // gave back.
    flush_lookaside_caches();
    bigcompress_blanks_over(&t.head, t.chain, &t.head, &t.chain);
    expect_long_result(t.head, t.chain, compress_model(text));
    // The result has 8,190 + 1 + 1 + 9,000 = 17,192 characters: 8,192 in the head, then nodes of
    // 8,192 and 808.
    EXPECT_EQ(t.nodes(), 2u);
    EXPECT_EQ(vorl::lookaside_count(vorl::lookaside_bigvstringl), static_cast<int>(nodes_before));

    bigvstring empty = vs<bigvstring>(" \t ");
    // An empty result must still replace the chain that the output pointer holds, so the two nodes
    // from the previous call go and the pointer becomes null.
    bigcompress_blanks_over(&empty, nullptr, &t.head, &t.chain);
    EXPECT_EQ(t.head.length, 0);
    EXPECT_EQ(t.chain, nullptr);
}

// A comment is removed with its parentheses and nothing is put in its place. A closing parenthesis
// without an opening one is ordinary text, while an unclosed comment swallows everything up to the
// end.
TEST(ScanComments, CompressCommentsCases) {
    const char *cases[][2] = {
        {"a(b(c)d)e", "ae"},
        {"say \"(not a comment)\" x", "say \"(not a comment)\" x"},
        {"a\\(b", "a\\(b"},
        {"a)b", "a)b"},
        {"a(b\\)c)d", "ad"},          // an escaped parenthesis inside a comment
        {"a(\"b)\"c", "a\"c"},        // quotes inside a comment open nothing
        {"\"a\\\"(b)\"c(d)", "\"a\\\"(b)\"c"},  // an escaped quote keeps the string open
        {"x(unclosed (nested", "x"},
        {"", ""},
    };
    for (auto &c : cases) {
        vstring in = vs<vstring>(c[0]), out;
        compress_comments(&in, &out);
        EXPECT_EQ(str(out), c[1]) << c[0];
        // The second call uses one string as source and result; the text only shrinks, so writing
        // never needs to pass the reading position.
        compress_comments(&in, &in);
        EXPECT_EQ(str(in), c[1]) << c[0];
    }
}

// The outermost parentheses are dropped from the comment text and nested ones kept. If the text
// ends inside nested comments, the missing inner closers are added: "(a (b (c" is three deep and
// yields "a (b (c))". Separate comments are joined without a separator.
TEST(ScanComments, ExtractCommentsCases) {
    const char *cases[][3] = {
        {"x (one) y (two (three))", "x  y ", "one two (three)"},
        {"(a (b", "", "a (b)"},
        {"(a (b (c", "", "a (b (c))"},
        {"a(\\)\")b", "ab", "\\)\""},  // escapes and quotes inside go to the comment text
        {"\"(q)\" ()(x)", "\"(q)\" ", "x"},
        {"no comment", "no comment", ""},
    };
    for (auto &c : cases) {
        // Both outputs start with old text, so a result that is empty, such as the outside text of
        // "(a (b", must really be written.
        vstring in = vs<vstring>(c[0]), text = vs<vstring>("old"), comments = vs<vstring>("old");
        extract_comments(&in, &text, &comments);
        EXPECT_EQ(str(text), c[1]) << c[0];
        EXPECT_EQ(str(comments), c[2]) << c[0];

        bigvstring big = vs<bigvstring>(c[0]), btext, bcomments;
        bigextract_comments(&big, &btext, &bcomments);
        EXPECT_EQ(str(btext), c[1]) << c[0];
        EXPECT_EQ(str(bcomments), c[2]) << c[0];
    }
    // one string for all three: the outside text wins
    vstring same = vs<vstring>("a (b) c");
    // Both results go to the same place here, so this fixes which of them the caller finds
    // afterwards.
    extract_comments(&same, &same, &same);
    EXPECT_EQ(str(same), "a  c");
}

TEST(ScanComments, CompressCommentsOverLongText) {
    std::mt19937 rng(3);
    // The alphabet has no parentheses, quotes or backslashes, so the outside text must come
    // through unchanged and the expected result is simply the two parts joined.
    const std::string outside1 = random_text(rng, "ab x,;", 4950);
    const std::string outside2 = random_text(rng, "ab x,;", 9000);
    const std::string comment = "(a comment (nested \\) \"q\") across)";
    for (size_t piece : {size_t{5000}, size_t{8192}}) {
        // The comment starts after 4,950 characters and the head ends at 4,960, so ten of its
        // characters lie in the head and the rest in the first node. Nesting depth has to survive
        // the step between them.
        LongText t(outside1 + comment + outside2, {4960, piece});  // the comment spans a node boundary
        bigvstring out;
        bigvstringl *over = nullptr;
        bigcompress_comments(&t.head, t.chain, &out, &over);
        expect_long_result(out, over, outside1 + outside2);
        dispose_bigvstringl_list(&over);

        // The call above wrote to separate outputs, so t still holds the full text. Afterwards t
        // owns the new chain, and its destructor gives that back.
        bigcompress_comments(&t.head, t.chain, &t.head, &t.chain);  // in place
        expect_long_result(t.head, t.chain, outside1 + outside2);
    }
    // a 5,000-character header line with a comment near its end
    const std::string line = outside1.substr(0, 4980) + "(tail)" + "end";
    bigvstring in = vs<bigvstring>(line), out;
    bigvstringl *over = nullptr;
    // A null input chain means the head is the whole text, and a result that fits the head leaves
    // the output chain null.
    bigcompress_comments(&in, nullptr, &out, &over);
    EXPECT_EQ(str(out), outside1.substr(0, 4980) + "end");
    EXPECT_EQ(over, nullptr);
}

// Comments without quotes or escapes: a depth count decides every
// character.
std::string uncomment_model(const std::string &text) {
    // At depth 0 a closing parenthesis fails the second test and falls through to the last branch,
    // which keeps it: "a)b" stays whole. An unclosed "(" keeps the depth above 0, so the rest is
    // dropped.
    std::string out;
    int depth = 0;
    for (char c : text) {
        if (c == '(') ++depth;
        else if (c == ')' && depth > 0) --depth;
        else if (depth == 0) out += c;
    }
    return out;
}

TEST(ScanComments, RandomTextAgreesWithDepthModel) {
    std::mt19937 rng(13);
    for (int round = 0; round < 500; ++round) {
        // Lengths stay within 0 to 252, so vs never cuts the text and the model sees exactly what
        // the functions see.
        const std::string text = random_text(rng, "ab ()", rng() % 253);
        vstring in = vs<vstring>(text), out, outside, comments;
        compress_comments(&in, &out);
        ASSERT_EQ(str(out), uncomment_model(text)) << text;
        extract_comments(&in, &outside, &comments);
        ASSERT_EQ(str(outside), uncomment_model(text)) << text;
    }
}

// Positions count from 1. For a prefix the position is where the word starts, for a suffix where
// it ends: "world" starts at 7 and ends at 11 in "Hello World". The given length counts, not the
// terminator, so "hex" with length 2 matches as "he". An empty prefix matches even one past the
// end, at 12.
TEST(ScanPrefix, PrefixAndSuffixCases) {
    const vstring line = vs<vstring>("Hello World");
    struct {
        const char *cmd;
        int32_t len, at;
        boolean prefix, suffix;
    } cases[] = {
        {"hello", 5, 1, TRUE, FALSE},  {"WORLD", 5, 7, TRUE, FALSE},   {"world", 5, 11, FALSE, TRUE},
        {"hello", 5, 5, FALSE, TRUE},  {"worldx", 6, 7, FALSE, FALSE}, {"hex", 2, 1, TRUE, FALSE},
        {"d", 1, 11, TRUE, TRUE},      {"h", 1, 0, FALSE, FALSE},      {"x", 1, 12, FALSE, FALSE},
        {"", 0, 12, TRUE, FALSE},      {"hello", 5, -3, FALSE, FALSE},
    };
    for (auto &c : cases) {
        EXPECT_EQ(prfix2(c.cmd, c.len, &line, c.at), c.prefix) << c.cmd << " at " << c.at;
        const bigvstring big = vs<bigvstring>(str(line));
        EXPECT_EQ(bigprfix2(c.cmd, c.len, &big, c.at), c.prefix) << c.cmd << " at " << c.at;
        EXPECT_EQ(sufix2(c.cmd, c.len, &line, c.at), c.suffix) << c.cmd << " ending " << c.at;
    }
    // case folds ASCII letters only
    const vstring accented = vs<vstring>("\xc9t\xe9");
    // The two accented bytes are upper and lower case of one letter in Latin-1, yet they must not
    // match. The next line shows that t and T still do.
    EXPECT_FALSE(prfix2("\xe9t\xc9", 3, &accented, 1));
    EXPECT_TRUE(prfix2("\xc9T\xe9", 3, &accented, 1));
}

// The position moves to the first character that is neither blank nor tab, and the result tells
// whether one is left. Position 0 is raised to 1, one beyond the end stays as it is, and a newline
// stops the skipping.
TEST(ScanPrefix, SkipWhiteSpace) {
    struct {
        const char *text;
        int32_t from, to;
        boolean left;
    } cases[] = {
        {"  \ta", 1, 4, TRUE}, {"a  ", 2, 4, FALSE}, {"a b", 1, 1, TRUE}, {"", 1, 1, FALSE},
        {" \n", 1, 2, TRUE},   {"ab", 0, 1, TRUE},   {"ab", 9, 9, FALSE},
    };
    for (auto &c : cases) {
        const vstring line = vs<vstring>(c.text);
        int32_t pos = c.from;
        EXPECT_EQ(skipwhitespace(&line, &pos), c.left) << c.text;
        EXPECT_EQ(pos, c.to) << c.text;
        const bigvstring big = vs<bigvstring>(c.text);
        pos = c.from;
        EXPECT_EQ(bigskipwhitespace(&big, &pos), c.left) << c.text;
        EXPECT_EQ(pos, c.to) << c.text;
    }
}

// ptr is the position passed in, with any option constants added to it; end is the plain position
// expected afterwards.
struct NumCase {
    const char *text;
    int32_t ptr;
    const char *terms;
    boolean ok;
    int32_t val, end;
};

// The character that ends the number is consumed whether or not it is allowed: in " 12," the comma
// is at 4 and the position ends at 5. A wrong ending returns false but still stores the value read
// so far, whereas overflow, a bad base or empty input leaves val alone.
TEST(ScanGetnum, Cases) {
    const NumCase cases[] = {
        {" 12,", 1, ",", TRUE, 12, 5},
        {"-_1_0", 1, "", TRUE, -10, 6},
        {"16%ff", 1, "", TRUE, 255, 6},
        {"2%1010", 1, "", TRUE, 10, 7},
        {"16%10%11", 1, "", TRUE, 17, 9},   // the radix form repeats
        {"36%Zz", 1, "", TRUE, 35 * 36 + 35, 6},
        {"-2%110", 1, "", TRUE, 2, 7},      // a negative base is used with its sign
        {"2147483647", 1, "", TRUE, 2147483647, 11},
        {"-2147483647", 1, "", TRUE, -2147483647, 12},
        {"2147483648", 1, "", FALSE, -99, 11},
        {"1%5", 1, "", FALSE, -99, 4},
        {"37%5", 1, "", FALSE, -99, 5},
        {"0%5", 1, "", FALSE, -99, 4},
        {"+-+7 x", 1, "", FALSE, -7, 6},    // a blank not in terms ends it badly
        {"+-+7 x", 1, " ", TRUE, -7, 6},
        {"-7", 1 + GETNUM_NO_SIGN, "", FALSE, 0, 2},
        {"16%FF", 1 + GETNUM_NO_RADIX, "", FALSE, 16, 4},
        {"16%FF", 1 + GETNUM_NO_RADIX, "%", TRUE, 16, 4},
        {"x,42;", 3 + GETNUM_NO_SIGN + GETNUM_NO_RADIX, ";", TRUE, 42, 6},
        {"abc", 1, "", FALSE, 0, 2},        // no digit: value 0
        {"2%102", 1, "", FALSE, 2, 6},      // 2 is no binary digit
        {"9z", 1, "z", TRUE, 9, 3},
        {"   ", 1, "", FALSE, -99, 4},      // nothing left: val unchanged
        {"5", 300, "", FALSE, -99, 2},      // positions are the low 8 bits: 300 is 44
    };
    for (const NumCase &c : cases) {
        const vstring line = vs<vstring>(c.text);
        const charset terms = vorl::charset_of(c.terms);
        // -99 is the result of no case, so finding it afterwards proves that val was not written.
        int32_t ptr = c.ptr, val = -99;
        EXPECT_EQ(getnum(&line, &ptr, &val, &terms), c.ok) << c.text;
        EXPECT_EQ(val, c.val) << c.text;
        EXPECT_EQ(ptr, c.end) << c.text;
    }
}

TEST(ScanGetnum, NeverReadsPastTheText) {
    vstring line = vs<vstring>("12");
    // These digits lie directly behind the counted text; a scanner that ignored the length would
    // return 12345.
    memcpy(line.body + 2, "345", 3);
    int32_t ptr = 1, val = 0;
    EXPECT_TRUE(getnum(&line, &ptr, &val, nullptr));
    EXPECT_EQ(val, 12);
    EXPECT_EQ(ptr, 3);
    line.length = 0;
    ptr = 1;
    EXPECT_FALSE(getnum(&line, &ptr, &val, nullptr));
    line.length = 9999;  // a broken length word is cut to the capacity
    // Position 250 lies within the capacity but behind the two-character text, where vs put its
    // filler letters, so no number is found.
    ptr = 250;
    EXPECT_FALSE(getnum(&line, &ptr, &val, nullptr));
}

// glibc's strtol on the same text without the "_" separators; getnum
// refuses magnitudes above 2,147,483,647.
TEST(ScanGetnum, AgreesWithStrtol) {
    std::mt19937_64 rng(42);
    const int64_t edges[] = {0, 1, 9, 10, 2147483646, 2147483647, 2147483648, 2147483649, 21474836470};
    for (int round = 0; round < 4000; ++round) {
        int64_t magnitude;
        // The first 18 rounds go through the nine edge values twice, which gives each of them two
        // draws of sign and separator.
        if (round < 2 * 9) magnitude = edges[round % 9];
        else magnitude = static_cast<int64_t>(rng() % 100000000000ULL) >> (rng() % 36);
        const bool negative = rng() & 1;
        std::string digits = std::to_string(magnitude), text = digits;
        // The insert position is always before some digit, so the separator may lead the digits
        // but never trails them. The untouched copy in digits goes to strtol, which would stop at
        // "_".
        if (rng() % 4 == 0) text.insert(rng() % text.size(), "_");
        text = std::string(rng() % 3, ' ') + (negative ? "-" : (rng() & 1) ? "+" : "") + text + ",";
        const vstring line = vs<vstring>(text);
        const charset terms = vorl::charset_of(",");
        int32_t ptr = 1, val = 0;
        const bool ok = getnum(&line, &ptr, &val, &terms);
        const long want = strtol((negative ? "-" + digits : digits).c_str(), nullptr, 10);
        // The limit is on the magnitude, whatever the sign, so -2147483648 is refused although an
        // int32_t could hold it.
        if (magnitude > 2147483647) {
            EXPECT_FALSE(ok) << text;
        } else {
            ASSERT_TRUE(ok) << text;
            EXPECT_EQ(val, want) << text;
            // The comma is the last character and gets consumed, which leaves the position one
            // past the end.
            EXPECT_EQ(ptr, line.length + 1) << text;
        }
    }
}

TEST(ScanGetnum, RadixFormAgreesWithStrtol) {
    std::mt19937 rng(5);
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int round = 0; round < 3000; ++round) {
        // Bases run from 2 to 36, the full range that digits and letters can express.
        const int base = 2 + static_cast<int>(rng() % 35);
        std::string digits;
        for (size_t n = 1 + rng() % 9; n > 0; --n) {
            const size_t d = rng() % base;
            // Digits from 10 up are randomly written in upper case, which lies 26 places further
            // on: 10 is "a" at index 10 and "A" at index 36.
            digits += d >= 10 && (rng() & 1) ? alphabet[d + 26] : alphabet[d];
        }
        const std::string text = std::to_string(base) + "%" + digits;
        const vstring line = vs<vstring>(text);
        int32_t ptr = 1, val = 0;
        const bool ok = getnum(&line, &ptr, &val, nullptr);
        // At most nine digits in base 36 stay near 10 to the 14th, so strtoll itself never
        // overflows and can judge which values are too large.
        const long long want = strtoll(digits.c_str(), nullptr, base);
        if (want > 2147483647) {
            EXPECT_FALSE(ok) << text;
        } else {
            ASSERT_TRUE(ok) << text;
            EXPECT_EQ(val, want) << text;
        }
    }
}

// Random bytes heavy in number syntax, from random positions: the scanners
// keep the position inside 1 .. length + 1 and (under the sanitizers) never
// overflow or read outside the text.
TEST(ScanGetnum, RandomInputStaysInBounds) {
    std::mt19937 rng(99);
    const charset terms = vorl::charset_of(", ;");
    for (int round = 0; round < 20000; ++round) {
        const std::string text = random_text(rng, "0123456789%%%+-_ .eEdqZz9,\xff\t", rng() % 40);
        const vstring line = vs<vstring>(text);
        // Start positions run from -50 to 1049, so they include negative ones, ones past the text
        // and ones beyond 8 bits.
        const int32_t from = static_cast<int32_t>(rng() % 1100) - 50;
        int32_t ptr = from, val = 0;
        getnum(&line, &ptr, &val, &terms);
        ASSERT_GE(ptr, 1);
        ASSERT_LE(ptr, line.length + 1);
        // Each scanner moves the position, so it is set back to let all three start from the same
        // place.
        ptr = from;
        double real = 0;
        getreal(&line, &ptr, &real, &terms);
        ASSERT_GE(ptr, 1);
        ASSERT_LE(ptr, line.length + 1);
        // This must hold after a failed scan too, since a number out of range may not leave an
        // infinity behind.
        ASSERT_TRUE(std::isfinite(real));
        ptr = from;
        vstring word;
        vorl_getstr(&line, &ptr, &word, &terms);
        // Only the upper bound is checked for vorl_getstr.
        ASSERT_LE(ptr, line.length + 1);
    }
}

struct RealCase {
    const char *text;
    const char *terms;
    boolean ok;
    double val;
};

// Eight significant digits are kept and later ones count as zeros, so 123456789 reads as
// 123456780; the zero before the point in 0.123456789 uses up none of them. A zero mantissa is
// accepted with any exponent. A wrong character after the mantissa still stores the value, as in
// "2.5;", but one after the exponent does not, as in "1e5x".
TEST(ScanGetreal, Cases) {
    const RealCase cases[] = {
        {"1.5", "", TRUE, 1.5},
        {"2.5e3", "", TRUE, 2500},
        {"1e-3", "", TRUE, 0.001},
        {"1e40", "", FALSE, -99},
        {"123456789", "", TRUE, 123456780},
        {"0.123456789", "", TRUE, 0.12345678},
        {"- 1", " ", TRUE, 0},            // the blank ends a number without digits
        {"--2.5D+2", "", TRUE, 250},
        {"1_000.25q1", "", TRUE, 10002.5},
        {"1.6e38", "", TRUE, 1.6e38},
        {"1.8e38", "", FALSE, -99},     // beyond the range of a short real
        {"1.2e-38", "", TRUE, 1.2e-38},
        {"1e-38", "", FALSE, -99},
        {"0e99999", "", TRUE, 0},
        {"1e", "", FALSE, -99},
        {"1ex", "", FALSE, -99},
        {"1e5x", "", FALSE, -99},
        {"1e5x", "x", TRUE, 1e5},
        {"2.5;", ";", TRUE, 2.5},
        {"2.5;", "", FALSE, 2.5},
        {"1e2147483647", "", FALSE, -99},
        {"   ", "", FALSE, -99},
    };
    for (const RealCase &c : cases) {
        const vstring line = vs<vstring>(c.text);
        const charset terms = vorl::charset_of(c.terms);
        int32_t ptr = 1;
        // As with getnum, a remaining -99 shows that the failed scan stored nothing.
        double val = -99;
        EXPECT_EQ(getreal(&line, &ptr, &val, &terms), c.ok) << c.text;
        EXPECT_DOUBLE_EQ(val, c.val) << c.text;
    }
}

// glibc's strtod: exact (to the last bit or so) for at most eight
// significant digits, within the eighth digit for more.
TEST(ScanGetreal, AgreesWithStrtod) {
    std::mt19937 rng(9);
    const char letters[] = "eEdDqQ";
    for (int round = 0; round < 4000; ++round) {
        const bool long_mantissa = round % 4 == 3;
        // The first digit is never zero, so the number of digits is also the number of significant
        // digits: at most eight in the short form, up to thirteen in the long one.
        std::string digits = std::to_string(1 + rng() % 9);
        for (size_t n = rng() % (long_mantissa ? 12 : 8); n > 0; --n) digits += char('0' + rng() % 10);
        if (long_mantissa) digits += "1";
        // The point may land before the first digit or after the last, so forms like ".25" and
        // "25." occur as well.
        const size_t point = rng() % (digits.size() + 1);
        std::string mantissa = digits.substr(0, point) + "." + digits.substr(point);
        // Exponents from -20 to 20 keep even the longest mantissa inside the accepted range, which
        // is why every scan here has to succeed.
        const int exponent = static_cast<int>(rng() % 41) - 20;
        const std::string sign = (rng() & 1) ? "-" : "";
        const std::string text = sign + mantissa + letters[rng() % 6] + std::to_string(exponent);
        // strtod does not know d or q as exponent letters, so it gets the same number written with
        // e.
        const std::string plain = sign + mantissa + "e" + std::to_string(exponent);
        const vstring line = vs<vstring>(text);
        int32_t ptr = 1;
        double val = 0;
        ASSERT_TRUE(getreal(&line, &ptr, &val, nullptr)) << text;
        const double want = strtod(plain.c_str(), nullptr);
        // Dropping everything after the eighth digit loses less than one unit in a number of at
        // least 10,000,000, hence 1e-7. For short mantissas 3e-16 allows little more than one step
        // between neighbouring doubles.
        const double tolerance = std::fabs(want) * (long_mantissa ? 1e-7 : 3e-16);
        EXPECT_NEAR(val, want, tolerance) << text;
        EXPECT_EQ(ptr, line.length + 1);
    }
}

// Leading blanks are skipped and inner ones kept. The terminator is consumed but not stored: in "
// name=value" it is at 7, so the position ends at 8. Without a terminator the rest of the text is
// taken, and an empty result replaces the old value.
TEST(ScanGetstr, Cases) {
    struct {
        const char *text;
        int32_t ptr;
        const char *terms, *val;
        int32_t end;
    } cases[] = {
        {"  name=value", 1, "=", "name", 8},
        {"name=value", 6, "=", "value", 11},
        {"a b;c", 1, ";", "a b", 5},
        {"   ", 1, ";", "", 4},
        {";", 1, ";", "", 2},
    };
    for (auto &c : cases) {
        const vstring line = vs<vstring>(c.text);
        const charset terms = vorl::charset_of(c.terms);
        vstring val = vs<vstring>("old");
        int32_t ptr = c.ptr;
        vorl_getstr(&line, &ptr, &val, &terms);
        EXPECT_EQ(str(val), c.val) << c.text;
        EXPECT_EQ(ptr, c.end) << c.text;
    }
}

TEST(ScanUtf8, DecodesGlibcEncoding) {
    // wcrtomb encodes by the current locale, so the expected bytes are UTF-8 only after this call
    // succeeds.
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    std::mt19937 rng(1);
    std::string buffer;
    std::vector<int32_t> points;
    for (int n = 0; n < 5000; ++n) {
        // The three ranges take turns, so that one-byte forms, rare in a draw over all code
        // points, are well covered.
        uint32_t cp = rng() % (n % 3 == 0 ? 0x80 : n % 3 == 1 ? 0x10000 : 0x110000);
        // Surrogates are not characters, and wcrtomb refuses them.
        if (cp >= 0xd800 && cp < 0xe000) continue;
        char bytes[MB_LEN_MAX];
        mbstate_t state{};
        const size_t k = wcrtomb(bytes, static_cast<wchar_t>(cp), &state);
        ASSERT_NE(k, static_cast<size_t>(-1)) << cp;
        buffer.append(bytes, k);
        points.push_back(static_cast<int32_t>(cp));
    }
    // The locale belongs to the whole process, so it is set back for the tests that follow.
    setlocale(LC_CTYPE, "C");
    int32_t pos = 1;
    // All characters lie in one buffer, so a single wrong step of the position would spoil every
    // later result.
    for (int32_t want : points) ASSERT_EQ(util_getutf8(buffer.data(), static_cast<int32_t>(buffer.size()), &pos), want);
    EXPECT_EQ(pos, static_cast<int32_t>(buffer.size()) + 1);
    // At the end of the buffer the result is -1, and the position stays where it is.
    EXPECT_EQ(util_getutf8(buffer.data(), static_cast<int32_t>(buffer.size()), &pos), -1);
}

TEST(ScanUtf8, RandomBytesStayInBounds) {
    std::mt19937 rng(8);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(rng() % 20, '\0');
        // Three of four bytes are 0x80 or above, which makes stray continuation bytes and cut
        // sequences frequent.
        for (char &b : bytes) b = static_cast<char>(rng() % 4 ? 0x80 + rng() % 128 : rng() % 256);
        const int32_t length = static_cast<int32_t>(bytes.size());
        int32_t pos = 1, steps = 0;
        while (util_getutf8(bytes.data(), length, &pos) != -1) {
            ASSERT_LE(pos, length + 1);
            // Every call before the end must consume at least one byte, errors included; otherwise
            // a caller looping until -1 would never finish.
            ASSERT_LE(++steps, length);
        }
        EXPECT_EQ(pos, length + 1);
    }
}

// The negative results differ: -1 for a position outside the text, -2 for a stray continuation
// byte, -3 for 0xfe or 0xff, -4 for a sequence cut off by the end. All but -1 move on by one byte.
// Unchecked continuation bytes give their low six bits, so c3 29 becomes 0xc0 + 0x29 = 0xe9.
TEST(ScanUtf8, MalformedAndLongForms) {
    struct {
        std::string bytes;
        int32_t pos, result, end;
    } cases[] = {
        {"\xc3\xa9", 1, 233, 3},
        {"\xc3", 1, -4, 2},
        {"x\xe2\x82", 2, -4, 3},            // past the lead byte only
        {"\x80z", 1, -2, 2},
        {"\xbf", 1, -2, 2},
        {"\xfe", 1, -3, 2},
        {"\xff", 1, -3, 2},
        {"ab", 3, -1, 3},
        {"ab", 0, -1, 0},
        {"", 1, -1, 1},
        {"\xc0\x80", 1, 0, 3},              // longer forms than needed are accepted
        {"\xc3\x29", 1, 0xe9, 3},            // continuation bytes are not checked
        {"\xf8\x88\x80\x80\x80", 1, 0x200000, 6},
        {"\xfd\xbf\xbf\xbf\xbf\xbf", 1, 0x7fffffff, 7},
        {"\xfc\x84\x80\x80\x80", 1, -4, 2},
    };
    for (auto &c : cases) {
        int32_t pos = c.pos;
        EXPECT_EQ(util_getutf8(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), &pos), c.result);
        EXPECT_EQ(pos, c.end);
    }
}

}  // namespace
