// number_test.cc - integers and reals written into strings, and elements.
//
// Oracles: bc (obase 2 to 36) for catinteger and catunsigned on random
// values; evaluation of the digits for negative bases; glibc's printf and
// strtod for the value catreal writes; a std::string split for
// catbigelement over random long texts.

#include <stdio.h>
#include <stdlib.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_fixture.h"
#include "support/testkit.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

using namespace scan_fixture;

namespace {

// Runs bc on "obase=B" and a value per line; returns its lines.
std::vector<std::string> run_bc(const std::vector<std::pair<int, std::string>> &jobs) {
    // Every job gets its own obase line before its value, so bases can change from job to job,
    // while ibase is left alone and the values are read as decimal. Callers pair line k of the
    // result with job k, so a number must stay on one line, which is why the line folding of bc is
    // switched off through BC_LINE_LENGTH.
    vorl::test::TempDir dir;
    std::string script;
    for (auto &[base, value] : jobs) script += "obase=" + std::to_string(base) + "\n" + value + "\n";
    const std::string input = dir.write("in.bc", script);
    FILE *bc = popen(("BC_LINE_LENGTH=0 /usr/bin/bc -q < " + input).c_str(), "r");
    std::vector<std::string> lines;
    // An empty result differs in size from the job list, so the ASSERT_EQ on the sizes in the
    // callers reports a bc that could not be started.
    if (bc == nullptr) return lines;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, bc) != nullptr) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    pclose(bc);
    return lines;
}

// bc's form (upper-case digits, or space-separated decimal digit values
// above base 16) in ours: lower-case letters, a "0" before a first digit
// that is a letter.
std::string from_bc(const std::string &line) {
    // Example in base 16: 255 arrives as "FF", becomes "ff" and then "0ff". Example in base 20:
    // 399 arrives as the digit values 19 19, each of which indexes the letter table and gives 'j',
    // so the result is "0jj". The sign is kept apart so that the extra "0" lands between it and
    // the digits.
    std::string sign, digits;
    std::istringstream in(line);
    if (line.find(' ') == std::string::npos) {
        for (char c : line) c == '-' ? sign = "-" : digits += static_cast<char>(tolower(c));
    } else {
        std::string word;
        while (in >> word) {
            if (word == "-") sign = "-";
            else digits += "0123456789abcdefghijklmnopqrstuvwxyz"[std::stoi(word)];
        }
    }
    return sign + (isalpha(static_cast<unsigned char>(digits[0])) ? "0" : "") + digits;
}

// S is named by the caller because it cannot be deduced, while T follows the value passed, so one
// helper serves the signed and unsigned functions and their big and huge sisters. The text in
// before goes in first, which shows that the functions append.
template <class S, class T, class F>
std::string format(F format_into, T x, int32_t base, int32_t pad, std::string_view before = "") {
    S out = vs<S>(before);
    format_into(&out, x, base, pad);
    return str(out);
}

TEST(NumberInteger, AgreesWithBcInEveryBase) {
    std::mt19937 rng(17);
    std::vector<int32_t> values;
    std::vector<std::pair<int, std::string>> jobs;
    for (int k = 0; k < 2000; ++k) {
        // The right shift by 0 to 31 spreads the values over all magnitudes; without it nearly all
        // would have nine or ten decimal digits. The fixed seed gives the same values on each run.
        int32_t x = static_cast<int32_t>(rng()) >> (rng() % 32);
        // The value goes by k % 3 and the base by k % 35. As 3 and 35 have no common factor, the
        // first 105 rounds pair INT32_MIN, INT32_MAX and 0 with each base from 2 to 36 exactly
        // once.
        if (k < 35 * 3) x = k % 3 == 0 ? INT32_MIN : k % 3 == 1 ? INT32_MAX : 0;
        values.push_back(x);
        jobs.push_back({2 + k % 35, std::to_string(x)});
    }
    const std::vector<std::string> want = run_bc(jobs);
    // The loop below indexes want by job number, so a short answer from bc has to end the test
    // here.
    ASSERT_EQ(want.size(), jobs.size());
    for (size_t k = 0; k < jobs.size(); ++k) {
        const int32_t base = jobs[k].first;
        EXPECT_EQ(format<vstring>(catinteger, values[k], base, 0), from_bc(want[k])) << jobs[k].second << " base " << base;
        EXPECT_EQ(format<bigvstring>(bigcatinteger, values[k], base, 0), from_bc(want[k]));
        EXPECT_EQ(format<hugevstring>(hugecatinteger, values[k], base, 0), from_bc(want[k]));
    }
}

TEST(NumberInteger, UnsignedAgreesWithBc) {
    std::mt19937 rng(23);
    std::vector<uint32_t> values;
    std::vector<std::pair<int, std::string>> jobs;
    for (int k = 0; k < 1000; ++k) {
        // The first 35 rounds run once through the bases 2 to 36, so the largest value, with its
        // longest digit strings, is written in each of them.
        const uint32_t x = k < 35 ? UINT32_MAX : static_cast<uint32_t>(rng()) >> (rng() % 32);
        values.push_back(x);
        jobs.push_back({2 + k % 35, std::to_string(x)});
    }
    const std::vector<std::string> want = run_bc(jobs);
    ASSERT_EQ(want.size(), jobs.size());
    for (size_t k = 0; k < jobs.size(); ++k) {
        EXPECT_EQ(format<vstring>(catunsigned, values[k], jobs[k].first, 0), from_bc(want[k]));
        EXPECT_EQ(format<bigvstring>(bigcatunsigned, values[k], jobs[k].first, 0), from_bc(want[k]));
    }
}

// In a negative base every digit lies in 0 .. |base| - 1 and the digits
// evaluate back to the number; no sign is written.
TEST(NumberInteger, NegativeBasesEvaluateBack) {
    // 110 in base -2 is 4 - 2 + 0 = 2.
    EXPECT_EQ(format<vstring>(catinteger, 2, -2, 0), "110");
    std::mt19937 rng(29);
    for (int k = 0; k < 3000; ++k) {
        // The remainder is 0 to 34, so the base runs from -2 down to -36. The cast comes before
        // the subtraction to keep the arithmetic signed.
        const int32_t base = -2 - static_cast<int32_t>(rng() % 35);
        const int32_t x = k < 70 ? (k & 1 ? INT32_MIN : INT32_MAX) : static_cast<int32_t>(rng()) >> (rng() % 32);
        std::string text = format<vstring>(catinteger, x, base, 0);
        ASSERT_FALSE(text.empty());
        // A leading zero adds nothing to the value, so dropping it cannot hide a wrong number. The
        // size test keeps the single "0" that stands for zero.
        if (text.size() > 1 && text[0] == '0') text.erase(0, 1);  // the "0" before a letter
        // Needs 64 bits: before the last digit d is added the product equals x - d, which for
        // INT32_MIN and a nonzero d lies below the int32_t range.
        int64_t value = 0;
        for (char c : text) {
            // A '-' or an upper-case letter comes out negative here ('-' gives 45 - 97 + 10 =
            // -42), so the range check below also catches a sign or the wrong letter case.
            const int d = isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10;
            ASSERT_TRUE(d >= 0 && d < -base) << text;
            // For "110" in base -2 the value goes 1, then 1 * -2 + 1 = -1, then -1 * -2 + 0 = 2.
            value = value * base + d;
        }
        EXPECT_EQ(value, x) << text << " base " << base;
    }
}

TEST(NumberInteger, PaddingAndBases) {
    // A positive pad is a least width filled with zeros after the sign, a negative one fills with
    // blanks before it. The "0" before a letter appears only when the digits are more than the
    // width asked for: 255 in base 16 is "0ff" for pad 1 but "ff" for pad 2. Bases 0, 1, -1 and
    // those beyond 36 either way count as 10. In base -16, "1fa" is 256 - 240 + 10 = 26.
    struct {
        int32_t x, base, pad;
        const char *want;
    } cases[] = {
        {INT32_MIN, 10, 0, "-2147483648"}, {255, 16, 0, "0ff"},   {255, 16, 4, "00ff"},
        {255, 16, -4, "  ff"},             {255, 16, 2, "ff"},    {255, 16, 1, "0ff"},
        {255, 16, -1, "0ff"},              {-255, 16, 0, "-0ff"}, {-255, 16, 5, "-00ff"},
        {35, 36, 0, "0z"},                 {7, 37, 0, "7"},       {7, 1, 0, "7"},
        {10, -1, 0, "10"},                 {10, 0, 0, "10"},      {7, -37, 0, "7"},
        {0, 10, 0, "0"},                   {0, 2, 3, "000"},      {-5, 10, 4, "-005"},
        {-5, 10, -4, "  -5"},              {-5, 10, 2, "-5"},     {12345, 10, 3, "12345"},
        {12345, 10, -3, "12345"},          {-10, -16, 0, "16"},   {10, -16, 0, "0a"},
        {26, -16, 0, "1fa"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(format<vstring>(catinteger, c.x, c.base, c.pad), c.want) << c.x << " " << c.base << " " << c.pad;
        EXPECT_EQ(format<bigvstring>(bigcatinteger, c.x, c.base, c.pad), c.want);
    }
    EXPECT_EQ(format<vstring>(catunsigned, 4294967295u, 16, 0), "0ffffffff");
    EXPECT_EQ(format<vstring>(catunsigned, 4294967295u, 1, 0), "4294967295");
    // The unsigned form takes a negative base as 10: in base -2 the number 5 would read "101".
    EXPECT_EQ(format<vstring>(catunsigned, 5u, -2, -3), "  5");
    EXPECT_EQ(format<vstring>(catunsigned, 10u, 37, 0), "10");
}

TEST(NumberInteger, AppendsAndCutsAtTheCapacity) {
    EXPECT_EQ(format<vstring>(catinteger, -42, 10, 0, "x="), "x=-42");
    const std::string full(250, 'x');
    // A vstring holds 252 characters, so after 250 of them just the first two digits fit, and the
    // rest is dropped without an error.
    EXPECT_EQ(format<vstring>(catinteger, 12345, 10, 0, full), full + "12");
    // INT32_MIN has no positive counterpart in int32_t, so a width got by plain negation would
    // overflow. With two places free the filler takes both, and the digit 7 is not reached.
    for (int32_t pad : {INT32_MAX, INT32_MIN, -300}) {
        const std::string out = format<vstring>(catinteger, 7, 10, pad, full);
        EXPECT_EQ(out.size(), 252u) << pad;
        EXPECT_EQ(out.substr(250), pad > 0 ? "00" : "  ") << pad;
    }
    EXPECT_EQ(format<vstring>(catinteger, 7, 10, 0, std::string(252, 'x')), std::string(252, 'x'));
    EXPECT_EQ(format<bigvstring>(bigcatinteger, 7, 10, 1000).size(), 1000u);
    // the huge sister formats through a vstring first
    EXPECT_EQ(format<hugevstring>(hugecatinteger, 7, 10, 1000), std::string(252, '0'));
}

// Arguments after x: n is the number of significant digits, r the step of the exponent and i the
// number of integer digits. The number goes to catreal by address.
std::string real(double x, int32_t n, int32_t r, int32_t i) {
    vstring out = vs<vstring>("");
    catreal(&out, &x, n, r, i);
    return str(out);
}

TEST(NumberReal, Layouts) {
    // Trailing zeros are dropped, but before an exponent one digit stays after the point, as in
    // "1.0E6". With step 3, 1e-10 is written as 100.0E-12 because -10 is not a multiple of 3.
    // Rounding may carry into a new digit: 9.99999 to four digits is "10". Negative zero loses its
    // sign.
    struct {
        double x;
        int32_t n, r, i;
        const char *want;
    } cases[] = {
        {123, 6, 3, 6, "123"},
        {1234.5, 6, 3, 6, "1.2345E3"},
        {12345.6, 6, 3, 6, "12.3456E3"},
        {1000000, 6, 3, 6, "1.0E6"},
        {0.05, 6, 3, 6, "50.0E-3"},
        {2.5, 6, 3, 6, "2.5"},
        {0.5, 6, 3, 6, "0.5"},
        {0.1, 4, 6, 6, "0.1"},
        {123456789.0, 8, 3, 6, "123.45679E6"},
        {9.99999, 4, 3, 6, "10"},
        {1e-10, 6, 3, 6, "100.0E-12"},
        {99999.7, 5, 3, 6, "100000"},
        {-2.5, 6, 3, 6, "-2.5"},
        {0.0, 6, 3, 6, "0"},
        {-0.0, 6, 3, 6, "0"},
        {12345, 0, 0, -1, "1.2345E4"},  // defaults: 32 digits, step 1, 4 integer digits
        {1234, 0, 31, 33, "1234"},
        {0.1, 32, 1, 6, "0.10000000000000001"},  // no more digits than a double holds
        {1.0 / 3, 25, 1, 6, "0.33333333333333331"},
        {1e300, 6, 3, 6, "1.0E300"},
        {5e-324, 3, 3, 6, "4.94E-324"},
        {1.7976931348623157e308, 17, 1, 6, "1.7976931348623157E308"},
        {std::numeric_limits<double>::quiet_NaN(), 6, 3, 6, "NaN"},
        {std::numeric_limits<double>::infinity(), 6, 3, 6, "Infinity"},
        {-std::numeric_limits<double>::infinity(), 6, 3, 6, "-Infinity"},
    };
    for (auto &c : cases) EXPECT_EQ(real(c.x, c.n, c.r, c.i), c.want) << c.x;

    bigvstring big = vs<bigvstring>("t=");
    const double x = 1234.5;
    bigcatreal(&big, &x, 6, 3, 6);
    EXPECT_EQ(str(big), "t=1.2345E3");
    vstring full = vs<vstring>(std::string(250, 'x'));
    catreal(&full, &x, 6, 3, 6);
    // The cut can fall inside a number: two places are free, so "1.2345E3" leaves "1.".
    EXPECT_EQ(str(full), std::string(250, 'x') + "1.");
}

// The value written is the one glibc rounds to n digits, and an exponent
// is always a multiple of r.
TEST(NumberReal, ValueAgreesWithPrintf) {
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    for (int k = 0; k < 5000; ++k) {
        // Powers from -300 to 299 keep the number finite and normal, so the rounding is compared
        // at full double precision. The cast to int is needed because the unsigned remainder minus
        // 300 would wrap.
        const double x = ((rng() & 1) ? -1 : 1) * mantissa(rng) * std::pow(10.0, static_cast<int>(rng() % 600) - 300);
        const int32_t n = 1 + static_cast<int32_t>(rng() % 12), r = 1 + static_cast<int32_t>(rng() % 30),
                      i = static_cast<int32_t>(rng() % 33);
        const std::string ours = real(x, n, r, i);
        char theirs[64];
        // The e format writes one digit before the point, so a precision of n - 1 gives n
        // significant digits.
        snprintf(theirs, sizeof theirs, "%.*e", n - 1, x);
        // Reading both texts back removes the difference in layout ("1.2345E3" against
        // "1.2345e+03"). With at most 12 digits, two different decimals cannot read back as the
        // same double, so equality means equal digits.
        ASSERT_EQ(strtod(ours.c_str(), nullptr), strtod(theirs, nullptr)) << ours << " vs " << theirs;
        const size_t e = ours.find('E');
        if (e != std::string::npos) {
            EXPECT_EQ(std::stoi(ours.substr(e + 1)) % r, 0) << ours;
        }
    }
}

TEST(NumberElement, CatelementCases) {
    // Elements count from 0, or from -1 backward from the end. Each 256 added to the number takes
    // one more element along: 1 + 256 gives "b,c", and asking for more than there are stops at the
    // end. An empty text has one empty element, so 0 and -1 succeed on it.
    struct {
        const char *text;
        int32_t number;
        boolean ok;
        const char *want;
    } cases[] = {
        {"a,b,c", 1, TRUE, "b"},      {"a,b,c", 1 + 256, TRUE, "b,c"}, {"a,b,c", 3, FALSE, ""},
        {"a,b,c", -1, TRUE, "c"},     {"a,b,c", -3, TRUE, "a"},        {"a,b,c", -4, FALSE, ""},
        {"", 0, TRUE, ""},            {"", -1, TRUE, ""},              {"a,b,c", 256, TRUE, "a,b"},
        {"a,b,c", 2 + 512, TRUE, "c"}, {"a,b,c", 512, TRUE, "a,b,c"},  {"a,,c", 1, TRUE, ""},
        {"a,b,c", -2, TRUE, "b"},     {"a,b,c", INT32_MIN, FALSE, ""}, {"a,b,c", 258, TRUE, "c"},
    };
    for (auto &c : cases) {
        // The ">" shows that the element is appended, and that a number out of range leaves the
        // output as it was.
        vstring out = vs<vstring>(">");
        const vstring in = vs<vstring>(c.text);
        EXPECT_EQ(catelement(&out, c.number, ',', &in), c.ok) << c.text << " " << c.number;
        EXPECT_EQ(str(out), std::string(">") + c.want) << c.text << " " << c.number;
    }
}

std::vector<std::string> split(const std::string &text, char delimiter) {
    // Starts with one element, so an empty text gives one empty element and a delimiter at the end
    // gives an empty last one, the same counting as in the functions tested.
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == delimiter) out.emplace_back();
        else out.back().push_back(c);
    }
    return out;
}

// Every element of random long texts, counted from both ends, against a
// split of the same text; an element longer than the output keeps its
// first characters either way.
TEST(NumberElement, BigElementAgreesWithSplit) {
    std::mt19937 rng(37);
    for (int round = 0; round < 12; ++round) {
        std::string text;
        for (int k = rng() % 40; k >= 0; --k) {
            // While the text is still empty an odd k puts the delimiter first, which gives an
            // empty first element. The alphabet below has no ';', so each delimiter comes from
            // here.
            if (!text.empty() || k % 2) text += ';';
            text += random_text(rng, "abc ,\"", rng() % (round % 3 == 0 ? 700 : 60));
        }
        LongText t(text, {1 + rng() % 2000, 1 + rng() % 900});
        const std::vector<std::string> elements = split(text, ';');
        const int32_t count = static_cast<int32_t>(elements.size());
        // Runs two numbers past either end, where the call must fail and leave the output empty.
        for (int32_t k = -count - 2; k < count + 2; ++k) {
            vstring out = vs<vstring>("");
            const bool exists = k >= 0 ? k < count : -k <= count;
            ASSERT_EQ(catbigelement(&out, k, ';', &t.head, t.chain), exists) << k;
            const std::string want = exists ? elements[k >= 0 ? k : count + k].substr(0, 252) : "";
            ASSERT_EQ(str(out), want) << "element " << k << " of " << count;
        }
    }
}

TEST(NumberElement, QuotedElements) {
    // The quotes stay part of the element. Inside them a backslash keeps the next quote from
    // closing the section. A quote left open makes forward and backward counting disagree: for
    // "open,a element 0 is the whole text, while element -1 is just the a.
    struct {
        const char *text;
        int32_t number;
        boolean ok;
        const char *want;
    } cases[] = {
        {"a,\"b,c\",d", 0, TRUE, "a"},         {"a,\"b,c\",d", 1, TRUE, "\"b,c\""},
        {"a,\"b,c\",d", 2, TRUE, "d"},         {"a,\"b,c\",d", -1, TRUE, "d"},
        {"a,\"b,c\",d", -2, TRUE, "\"b,c\""},  {"a,\"b,c\",d", -3, TRUE, "a"},
        {"a,\"b,c\",d", 3, FALSE, ""},         {"a,\"b,c\",d", -4, FALSE, ""},
        {"x,\"a\\\",b\",y", 1, TRUE, "\"a\\\",b\""}, {"x,\"a\\\",b\",y", -2, TRUE, "\"a\\\",b\""},
        {"x\\,y", 1, TRUE, "y"},               // outside quotes a backslash is ordinary
        {"\"open,a", -1, TRUE, "a"},          // read backward the quote is never entered
        {"\"open,a", 0, TRUE, "\"open,a"},
    };
    for (auto &c : cases) {
        LongText t(c.text, {3, 2});  // quoted sections span node boundaries
        vstring out = vs<vstring>("");
        EXPECT_EQ(catbigquoteelement(&out, c.number, ',', &t.head, t.chain), c.ok) << c.text << " " << c.number;
        EXPECT_EQ(str(out), c.want) << c.text << " " << c.number;
    }
    // the unquoted form splits inside quotes
    LongText t("a,\"b,c\",d", {4});
    vstring out = vs<vstring>("");
    // Split at each comma the text has the elements a, "b, c" and d.
    EXPECT_TRUE(catbigelement(&out, 1, ',', &t.head, t.chain));
    EXPECT_EQ(str(out), "\"b");
}

TEST(NumberElement, LastElementSpanningNodes) {
    const std::string last = std::string(100, 'x') + std::string(100, 'y');
    // The last element starts at offset 8001, so a cut at 8100 falls 99 characters into it, and
    // its start must be found by going back over nodes.
    LongText t(std::string(8000, 'a') + ";" + last, {8100, 50, 8192});
    ASSERT_EQ(t.nodes(), 2u);
    vstring out = vs<vstring>("");
    EXPECT_TRUE(catbigelement(&out, -1, ';', &t.head, t.chain));
    EXPECT_EQ(str(out), last);
    // Cleared first, since the call appends.
    out = vs<vstring>("");
    EXPECT_TRUE(catbigelement(&out, 0, ';', &t.head, nullptr));  // a missing chain is no chain
    EXPECT_EQ(str(out), std::string(252, 'a'));
}

}  // namespace
