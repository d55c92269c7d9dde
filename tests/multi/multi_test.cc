// multi_test.cc - multi-precision integers against python3's integers.
//
// Random operands come from a seeded generator (lengths, all-ones digits,
// single bits and zero digits mixed in); each batch of operations is
// written to a file and python3 computes every expectation in one run.
// Conversion is checked both ways: our text in bases 2 to 36 against
// python's, and python's text (with "_" and mixed case added here) read
// back with multi_getnum.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "util/charset.h"
#include "vorl/multi.h"

namespace {

using vorl::test::TempDir;
using Num = std::vector<MULTI_DIGIT>;

// Walks from the top digit down and skips leading zero digits, so the text has the same shape as
// python's "%x" and answers can be compared as strings. {5, 1} gives "1" and then "00000005", that
// is "100000005"; a value of zero gives "0".
std::string hex(const MULTI_DIGIT *x, int n) {
    std::string out;
    char buf[16];
    for (int i = n - 1; i >= 0; --i) {
        // The first digit kept is printed without padding. Later digits need all eight places, or
        // zeros inside the number would vanish. A leading zero digit is formatted here too, but
        // the next test drops it.
        snprintf(buf, sizeof buf, out.empty() ? "%x" : "%08x", x[i]);
        if (!out.empty() || x[i] != 0) out += buf;
    }
    return out.empty() ? "0" : out;
}
std::string hex(const Num &x) { return hex(x.data(), static_cast<int>(x.size())); }

// Operands are skewed towards the digits where carries and borrows go wrong. All methods draw from
// the one generator, so adding or removing a call changes the operands that follow it.
class Gen {
  public:
    explicit Gen(uint64_t seed) : rng_(seed) {}
    // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap to the largest uint32_t at
    // zero.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
    // Three draws in eight give a special digit: zero, all ones or a single bit. The other five
    // give the low 32 bits of the generator's output.
    MULTI_DIGIT digit() {
        switch (below(8)) {
            case 0: return 0;
            case 1: return 0xFFFFFFFFu;
            case 2: return 1u << below(32);
            default: return static_cast<MULTI_DIGIT>(rng_());
        }
    }
    // A number of n digits whose significant length is random.
    Num number(int n) {
        Num x(static_cast<size_t>(n), 0);
        // The + 1 lets used reach n, so both a value of zero (used 0) and a number that fills its
        // digits can come up.
        const int used = static_cast<int>(below(static_cast<uint32_t>(n) + 1));
        for (int i = 0; i < used; ++i) x[static_cast<size_t>(i)] = digit();
        // digit() often returns 0, so the top used digit is forced to 1 in that case. Otherwise
        // the significant length would be shorter than the one drawn.
        if (used > 0 && x[static_cast<size_t>(used - 1)] == 0) x[static_cast<size_t>(used - 1)] = 1;
        return x;
    }
    // Meant for divisors. Only when number() comes out as zero is one digit at a random place
    // replaced, and the | 1 keeps that digit from being zero as well.
    Num nonzero(int n) {
        Num x = number(n);
        if (multi_zero(x.data(), n)) x[below(static_cast<uint32_t>(n))] = digit() | 1;
        return x;
    }

  private:
    std::mt19937_64 rng_;
};

// python3 answers each line of the batch with one line.
const char *const kOracle = R"py(
import sys
DIG = "0123456789abcdefghijklmnopqrstuvwxyz"
def text(v, base):
    s = ""
    while True:
        v, r = divmod(v, base)
        s = DIG[r] + s
        if v == 0:
            break
    return "0" + s if s[0] > "9" else s
for line in open(sys.argv[1]):
    f = line.split()
    op, n = f[0], int(f[1])
    b = int(f[2], 16)
    c = int(f[3], 10 if op in ("lshift", "rshift", "text") else 16)
    m = 1 << (32 * n)
    if op in ("add", "adddigit"):
        print("%x %d" % ((b + c) % m, (b + c) >> (32 * n)))
    elif op in ("sub", "subdigit"):
        print("%x %d" % ((b - c) % m, 1 if b < c else 0))
    elif op in ("mult", "multdigit"):
        print("%x" % ((b * c) % m))
    elif op in ("div", "divdigit"):
        print("%x %x" % (b // c, b % c))
    elif op == "cmp":
        print((b > c) - (b < c))
    elif op == "lshift":
        print("%x %x" % ((b << c) % m, b >> (32 * n - c) if c else 0))
    elif op == "rshift":
        print("%x %x" % (b >> c, ((b % (1 << c)) << (32 - c)) if c else 0))
    elif op == "text":
        print(text(b, c))
)py";

// Collects operations and their own answers, asks python once, compares.
class Batch {
  public:
    // Questions and answers are paired by position only, so a question must be exactly one line
    // and must make the oracle print exactly one line.
    void add(const std::string &question, const std::string &ours) {
        questions_ << question << "\n";
        ours_.push_back(ours);
    }
    // The ASSERTs in here end check() alone, not the test that called it; a caller goes on with
    // its next statement after a failure.
    void check() {
        TempDir dir;
        const std::string script = dir.write("oracle.py", kOracle);
        const std::string data = dir.write("batch.txt", questions_.str());
        int status = -1;
        const std::string out = vorl::test::run_command("python3 " + script + " " + data, &status);
        // If the script stops with an error, its output is shown as the reason instead of a long
        // run of mismatches.
        ASSERT_EQ(status, 0) << out;
        std::istringstream lines(out);
        std::istringstream asked(questions_.str());
        std::string expected, question;
        for (const std::string &ours : ours_) {
            ASSERT_TRUE(std::getline(lines, expected)) << "python gave too few answers";
            // The questions are read back in step with the answers only to name the failing
            // operation in the message.
            std::getline(asked, question);
            EXPECT_EQ(ours, expected) << question;
        }
    }

  private:
    std::ostringstream questions_;
    std::vector<std::string> ours_;
};

// b is hexadecimal. c is hexadecimal too, except for shifts and "text", where the oracle reads a
// decimal shift count or base.
std::string q(const char *op, int n, const std::string &b, const std::string &c) {
    return std::string(op) + " " + std::to_string(n) + " " + b + " " + c;
}

TEST(MultiArithmetic, RandomOperandsAgreeWithPython) {
    Gen gen(20240611);
    Batch batch;
    for (int round = 0; round < 300; ++round) {
        const int n = 1 + static_cast<int>(gen.below(MULTI_MAX_DIGITS));
        Num b = gen.number(n), c = gen.number(n), a(static_cast<size_t>(n));
        // a and carry are reused by the calls below, so each result has to be turned into text by
        // batch.add before the next operation overwrites it.
        MULTI_DIGIT carry = multi_add(a.data(), b.data(), c.data(), n);
        batch.add(q("add", n, hex(b), hex(c)), hex(a) + " " + std::to_string(carry));
        carry = multi_sub(a.data(), b.data(), c.data(), n);
        batch.add(q("sub", n, hex(b), hex(c)), hex(a) + " " + std::to_string(carry));
        multi_mult(a.data(), b.data(), c.data(), n);
        batch.add(q("mult", n, hex(b), hex(c)), hex(a));
        batch.add(q("cmp", n, hex(b), hex(c)), std::to_string(multi_cmp(b.data(), c.data(), n)));
        // Two random operands are seldom equal, so b is also compared with itself to reach the
        // answer 0.
        batch.add(q("cmp", n, hex(b), hex(b)), std::to_string(multi_cmp(b.data(), b.data(), n)));

        const MULTI_DIGIT d = gen.digit();
        // A zero divisor would make python raise an error and lose the whole batch, so 7 stands in
        // for it. The other digit operations still get d itself, zero included.
        const MULTI_DIGIT d1 = d == 0 ? 7 : d;
        carry = multi_adddigit(a.data(), b.data(), d, n);
        batch.add(q("adddigit", n, hex(b), hex(&d, 1)), hex(a) + " " + std::to_string(carry));
        carry = multi_subdigit(a.data(), b.data(), d, n);
        batch.add(q("subdigit", n, hex(b), hex(&d, 1)), hex(a) + " " + std::to_string(carry));
        multi_multdigit(a.data(), b.data(), d, n);
        batch.add(q("multdigit", n, hex(b), hex(&d, 1)), hex(a));
        MULTI_DIGIT rem = 0;
        multi_divdigit(a.data(), &rem, b.data(), n, d1);
        batch.add(q("divdigit", n, hex(b), hex(&d1, 1)), hex(a) + " " + hex(&rem, 1));

        // Shift counts stay within 0 to 31. A count of 32 is refused by the shift, which
        // CarryBorrowAndZeroDivisor checks.
        const int shift = static_cast<int>(gen.below(32));
        // The bits pushed out come back in the low end of the returned digit. With one digit,
        // 80000001 shifted left by 4 leaves 10 and returns 8.
        MULTI_DIGIT out = multi_lshift(a.data(), b.data(), shift, n);
        batch.add(q("lshift", n, hex(b), std::to_string(shift)), hex(a) + " " + hex(&out, 1));
        // Here the lost bits come back at the high end of the digit. 5 shifted right by 1 leaves 2
        // and returns 80000000.
        out = multi_rshift(a.data(), b.data(), shift, n);
        batch.add(q("rshift", n, hex(b), std::to_string(shift)), hex(a) + " " + hex(&out, 1));
    }
    batch.check();
}

TEST(MultiArithmetic, DivisionAgreesWithPython) {
    Gen gen(977);
    Batch batch;
    for (int round = 0; round < 600; ++round) {
        // The two lengths are drawn independently, so dividends shorter than their divisor occur
        // as well. The quotient has cn digits and the remainder dn, whatever the values are.
        const int cn = 1 + static_cast<int>(gen.below(MULTI_MAX_DIVIDEND_DIGITS));
        const int dn = 1 + static_cast<int>(gen.below(MULTI_MAX_DIGITS));
        Num c = gen.number(cn), d = gen.nonzero(dn);
        if (round % 5 == 0) {  // a dividend just above a multiple of the divisor
            Num k = gen.number(dn);
            Num prod(static_cast<size_t>(dn));
            multi_mult(prod.data(), k.data(), d.data(), dn);
            // Refilling with zeros clears the random dividend, so digits beyond dn are zero when
            // the dividend is the longer one. The min below keeps the copy inside both arrays.
            c.assign(static_cast<size_t>(cn), 0);
            for (int i = 0; i < std::min(cn, dn); ++i) c[static_cast<size_t>(i)] = prod[static_cast<size_t>(i)];
        }
        // The results start out as a pattern, not zeros, so a high digit that the division failed
        // to write would show up in the comparison.
        Num a(static_cast<size_t>(cn), 0xDEADBEEF), b(static_cast<size_t>(dn), 0xDEADBEEF);
        multi_div(a.data(), b.data(), c.data(), cn, d.data(), dn);
        batch.add(q("div", cn, hex(c), hex(d)), hex(a) + " " + hex(b));
    }
    batch.check();
}

// Each expected value is first computed into storage of its own, then the same operation is run
// with its result laid over an operand. An implementation that writes a digit before it has
// finished reading the operands fails here.
TEST(MultiArithmetic, ResultMayBeAnOperand) {
    Gen gen(5);
    for (int round = 0; round < 50; ++round) {
        const int n = 1 + static_cast<int>(gen.below(MULTI_MAX_DIGITS));
        Num b = gen.number(n), c = gen.nonzero(n), want(static_cast<size_t>(n)), x;
        multi_add(want.data(), b.data(), c.data(), n);
        x = b;
        multi_add(x.data(), x.data(), c.data(), n);
        EXPECT_EQ(x, want);
        multi_mult(want.data(), b.data(), c.data(), n);
        x = b;
        // The strictest overlap: the result and both factors are the same array.
        multi_mult(x.data(), x.data(), x.data(), n);
        Num sq(static_cast<size_t>(n));
        multi_mult(sq.data(), b.data(), b.data(), n);
        EXPECT_EQ(x, sq);
        Num quot(static_cast<size_t>(n)), rem(static_cast<size_t>(n));
        multi_div(quot.data(), rem.data(), b.data(), n, c.data(), n);
        Num x1 = b, y1 = c;
        // The quotient lands on the dividend and the remainder on the divisor in one call. c came
        // from nonzero(), so the division is really carried out.
        multi_div(x1.data(), y1.data(), x1.data(), n, y1.data(), n);
        EXPECT_EQ(x1, quot);
        EXPECT_EQ(y1, rem);
    }
}

TEST(MultiArithmetic, CarryBorrowAndZeroDivisor) {
    Num ones(3, 0xFFFFFFFFu), zero(3, 0), one = {1, 0, 0}, a(3);
    // ones is 2^96 - 1, the largest value of three digits. Adding 1 carries through each digit and
    // out of the top, which leaves zero and a carry of 1; the subtractions below run the same way
    // in reverse.
    EXPECT_EQ(multi_adddigit(a.data(), ones.data(), 1, 3), 1u);
    EXPECT_TRUE(multi_zero(a.data(), 3));
    EXPECT_EQ(multi_add(a.data(), ones.data(), one.data(), 3), 1u);
    EXPECT_EQ(a, zero);
    EXPECT_EQ(multi_subdigit(a.data(), zero.data(), 1, 3), 1u);
    EXPECT_EQ(a, ones);
    EXPECT_EQ(multi_sub(a.data(), zero.data(), one.data(), 3), 1u);
    EXPECT_EQ(a, ones);

    // 2^95 + 5 divided by 10.
    Num c = {5, 0, 0x80000000u}, ten = {10, 0, 0}, quot(3), rem(3);
    // The digits are stored lowest first, so c is 5 + 2^31 * 2^64. Powers of two end in 2, 4, 8, 6
    // in turn, so 2^95 ends in 8, and 8 + 5 leaves the remainder 3.
    multi_div(quot.data(), rem.data(), c.data(), 3, ten.data(), 3);
    EXPECT_EQ(hex(quot), "ccccccccccccccccccccccd");  // (2^95 + 5) // 10, by python
    EXPECT_EQ(hex(rem), "3");

    Num qa = {1, 2, 3}, ra = {4, 5, 6};
    // Division by zero must write neither result. The distinct starting digits would reveal even a
    // single write.
    multi_div(qa.data(), ra.data(), c.data(), 3, zero.data(), 3);
    EXPECT_EQ(qa, (Num{1, 2, 3}));
    EXPECT_EQ(ra, (Num{4, 5, 6}));
    MULTI_DIGIT r = 9;
    multi_divdigit(qa.data(), &r, c.data(), 3, 0);
    EXPECT_EQ(qa, (Num{1, 2, 3}));
    EXPECT_EQ(r, 9u);

    // a still holds ones from the multi_sub above, and the check after this call relies on that. A
    // new call that writes to a must not be put in between.
    EXPECT_EQ(multi_lshift(a.data(), one.data(), 32, 3), 0u);
    EXPECT_EQ(a, ones);  // untouched
    EXPECT_EQ(multi_digits(one.data(), 3), 1);
    EXPECT_EQ(multi_digits(zero.data(), 3), 0);
    EXPECT_EQ(multi_cmpdigit(one.data(), 1, 3), 0);
    EXPECT_EQ(multi_cmpdigit(ones.data(), 5, 3), 1);
    EXPECT_EQ(multi_cmpdigit(zero.data(), 5, 3), -1);
    // The expected count is the place of the highest set bit, counted from 1: 0x80 needs 8 bits,
    // 0x10000 needs 17, and zero needs none.
    for (auto [d, bits] : {std::pair{0u, 0}, {1u, 1}, {0x80u, 8}, {0xFFFFFFFFu, 32}, {0x10000u, 17}})
        EXPECT_EQ(multi_digitbits(d), bits) << d;
}

// Digit counts beyond what a number holds are refused and write nothing.
TEST(MultiArithmetic, OverlongDigitCountsAreRefused) {
    // The buffers are larger than any count passed below, and guard holds a fixed pattern, so a
    // write by a call that should have refused can be seen by comparing with before.
    Num guard(80, 0x5A5A5A5Au);
    Num b(80, 0xFFFFFFFFu), c(80, 3);
    const Num before = guard;
    multi_mult(guard.data(), b.data(), c.data(), MULTI_MAX_DIGITS + 1);
    // The remainder is aimed at the second half of guard, so one comparison covers both results.
    multi_div(guard.data(), guard.data() + 40, b.data(), MULTI_MAX_DIVIDEND_DIGITS + 1, c.data(), 2);
    multi_div(guard.data(), guard.data() + 40, b.data(), 4, c.data(), MULTI_MAX_DIGITS + 1);
    EXPECT_EQ(multi_add(guard.data(), b.data(), c.data(), MULTI_MAX_DIVIDEND_DIGITS + 1), 0u);
    multi_assignzero(guard.data(), 0);
    multi_assignzero(guard.data(), -4);
    EXPECT_EQ(guard, before);

    vstring out;
    initstrings(&out, "x");
    multi_catinteger(&out, b.data(), MULTI_MAX_DIVIDEND_DIGITS + 1, 10);
    EXPECT_EQ(vorl::test::str(out), "x");
    vstring line = vorl::test::vs("12");
    int32_t pos = 1;
    EXPECT_FALSE(multi_getnum(&line, &pos, guard.data(), MULTI_MAX_DIVIDEND_DIGITS + 1, nullptr));
    EXPECT_EQ(guard, before);
}

// value and end are looked at only when ok is true; refused cases leave them null and 0.
struct GetnumCase {
    const char *text;
    const char *terms;
    bool ok;
    const char *value;  // hexadecimal, for ok cases
    int32_t end;        // position after the call
};

TEST(MultiText, ReadingNumbers) {
    // Positions count from 1, and end is just past the terminator or the text: in "16%FF,x" the
    // comma is the sixth character, so end is 7. A base may itself be written in a base: in
    // "16%8%17" the 8 is read in base 16, then 17 in base 8 gives 15. "36%zz;" is 35 * 36 + 35 =
    // 1295, or 50f. A terminator alone reads as zero, while blanks alone are refused.
    const GetnumCase cases[] = {
        {"16%FF,x", ",", true, "ff", 7},
        {"  1_000", "", true, "3e8", 8},
        {"2%102", "", false, nullptr, 0},
        {"2%102", "2", true, "2", 6},
        {"37%1", "", false, nullptr, 0},
        {"1%1", "", false, nullptr, 0},
        {"36%zz;", ";", true, "50f", 7},
        {"16%8%17", "", true, "f", 8},
        {",", ",", true, "0", 2},
        {"12a", "", false, nullptr, 0},
        {"79228162514264337593543950335", "", true, "ffffffffffffffffffffffff", 30},  // 2^96 - 1
        {"79228162514264337593543950336", "", false, nullptr, 0},                     // 2^96
        {"   ", "", false, nullptr, 0},
    };
    for (const GetnumCase &k : cases) {
        vstring line = vorl::test::vs(k.text);
        const charset terms = vorl::charset_of(k.terms);
        // Three digits put the limit at 2^96 - 1, which the two long decimal cases straddle.
        Num val(3, 0);
        int32_t pos = 1;
        const boolean ok = multi_getnum(&line, &pos, val.data(), 3, &terms);
        EXPECT_EQ(ok != 0, k.ok) << k.text;
        if (k.ok) {
            EXPECT_EQ(hex(val), k.value) << k.text;
            EXPECT_EQ(pos, k.end) << k.text;
        }
    }
}

TEST(MultiText, WritingNumbers) {
    Num x = {255, 0, 0};
    vstring out;
    out.length = 0;
    multi_catinteger(&out, x.data(), 3, 16);
    // A text that would begin with a letter gets a leading 0, as the oracle's text() also does.
    EXPECT_EQ(vorl::test::str(out), "0ff");
    // The second call shows that the number is appended to what the string already holds, which is
    // why length is set to 0 before each fresh conversion.
    multi_catinteger(&out, x.data(), 3, 16);
    EXPECT_EQ(vorl::test::str(out), "0ff0ff");
    EXPECT_EQ(x, (Num{255, 0, 0}));
    Num zero(3, 0);
    for (int base : {2, 10, 36, 99}) {
        out.length = 0;
        multi_catinteger(&out, zero.data(), 3, base);
        EXPECT_EQ(vorl::test::str(out), "0");
    }
    out.length = 0;
    multi_catinteger(&out, x.data(), 3, 1);  // outside 2..36: decimal
    EXPECT_EQ(vorl::test::str(out), "255");

    // 2^512 - 1 in base 2 is 512 characters: cut at each capacity.
    Num ones(MULTI_MAX_DIGITS, 0xFFFFFFFFu);
    out.length = 0;
    multi_catinteger(&out, ones.data(), MULTI_MAX_DIGITS, 2);
    // The short string keeps only as many characters as it can hold, while the big one below takes
    // all 512.
    EXPECT_EQ(vorl::test::str(out), std::string(VSTRING_CAPACITY, '1'));
    bigvstring big;
    big.length = 0;
    multi_bigcatinteger(&big, ones.data(), MULTI_MAX_DIGITS, 2);
    EXPECT_EQ(vorl::test::str(big), std::string(512, '1'));
}

TEST(MultiText, BasesTwoToThirtySixBothWays) {
    Gen gen(36);
    Batch batch;
    std::vector<std::pair<Num, int>> asked;
    for (int round = 0; round < 400; ++round) {
        const int n = 1 + static_cast<int>(gen.below(MULTI_MAX_DIGITS));
        // Steps through the bases 2 to 36 in turn, so 400 rounds use each of the 35 bases at least
        // 11 times.
        const int base = 2 + round % 35;
        Num x = gen.number(n);
        bigvstring out;
        out.length = 0;
        multi_bigcatinteger(&out, x.data(), n, base);
        batch.add(q("text", n, hex(x), std::to_string(base)), vorl::test::str(out));
        // The operands are kept because the second half of the test reads the same numbers back.
        asked.emplace_back(x, base);
    }
    batch.check();

    // Python's texts, with "_" and upper case mixed in, read back.
    for (const auto &[x, base] : asked) {
        const int n = static_cast<int>(x.size());
        bigvstring ours;
        ours.length = 0;
        multi_bigcatinteger(&ours, x.data(), n, base);  // equal to python's, checked above
        std::string digits = vorl::test::str(ours), text = std::to_string(base) + "%";
        for (char ch : digits) {
            text += gen.below(2) ? static_cast<char>(toupper(static_cast<unsigned char>(ch))) : ch;
            // An underscore can follow any digit, the last one included, so one may stand right
            // before the terminator.
            if (gen.below(6) == 0) text += '_';
        }
        // Leaves room for the ";" added next, so that the whole text still fits in a vstring.
        if (text.size() > VSTRING_CAPACITY - 1) continue;  // base 2 of wide numbers
        text += ";";
        vstring line = vorl::test::vs(text);
        const charset terms = vorl::charset_of(";");
        // Each digit starts as ABCD, so multi_getnum has to clear the high digits that the number
        // does not reach.
        Num val(static_cast<size_t>(n), 0xABCDu);
        int32_t pos = 1;
        ASSERT_TRUE(multi_getnum(&line, &pos, val.data(), n, &terms)) << text;
        EXPECT_EQ(val, x) << text;
        EXPECT_EQ(pos, static_cast<int32_t>(text.size()) + 1) << text;
    }
}

}  // namespace
