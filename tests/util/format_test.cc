// format_test.cc - the bounded formatter and its wrappers.
//
// The directives that the formatter shares with the C library are checked
// against glibc's snprintf on random formats, values, widths and buffer
// sizes; the forms of our own ("%v", "%m", padding rules that differ, the
// handling of odd directives) against a table; the bound against a guarded
// buffer at every size.

#include <errno.h>
#include <fcntl.h>
#include <float.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "vorl/util/format.h"

namespace {

// Formats into a buffer large enough that nothing is cut.
std::string F(const char *fmt, ...) {
    char buf[1024];
    int out = -2;
    va_list va;
    va_start(va, fmt);
    int r = vstrprintf(buf, sizeof buf, &out, fmt, va);
    va_end(va);
    EXPECT_EQ(r, out) << fmt;
    EXPECT_EQ(buf[out], '\0') << fmt;
    return std::string(buf, out);
}

// ---------------------------------------------------------------------------
// Against glibc.  Left out of the random formats, because our formatter is
// meant to differ there:
//  - zero padding goes before the "-" sign ("00-42"; glibc "-0042"), so "0"
//    is used only with non-negative values, and never together with "-"
//    (we then pad on the right with zeros, glibc with blanks);
//  - "0" on "s" and "c" pads with zeros here;
//  - an empty "s" writes no padding, and ".*s" with a length of 0 or less
//    writes nothing (glibc pads, and takes a negative length as none);
//  - ".*s" writes NUL bytes inside the length (glibc stops at one);
//  - an unknown conversion comes out as it stands; "l" is taken only before
//    d, u, x, X and o, where it means long as in glibc;
//  - on a cut the result is -1, not the length the whole text would have;
//  - "%v" is ours; "%m" gives the bare number for an error without a text
//    (glibc "Unknown error N"); "%n" stores nothing.

using Args = std::variant<std::tuple<>, std::tuple<int>, std::tuple<unsigned>, std::tuple<long>,
                          std::tuple<unsigned long>, std::tuple<const char *>,
                          std::tuple<int, const char *>>;

struct Piece {
    std::string fmt;
    Args args;
};

class Generator {
  public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    std::string literal() {
        static const char chars[] = "abcXYZ 019:;[]-=.,\t";
        std::string s;
        for (int n = pick(0, 6); n > 0; --n) s += chars[pick(0, sizeof chars - 2)];
        return s;
    }

    Piece directive() {
        texts_.push_back(text(pick(1, 30)));
        const char *t = texts_.back().c_str();
        switch (pick(0, 9)) {
            case 0: {
                int v = number<int>();
                return {flags(v >= 0) + "d", std::tuple<int>(v)};
            }
            case 1: return {flags(true) + conv("uxXo"), std::tuple<unsigned>(number<unsigned>())};
            case 2: {
                long v = number<long>();
                return {flags(v >= 0) + "ld", std::tuple<long>(v)};
            }
            case 3:
                return {flags(true) + "l" + conv("uxXo"),
                        std::tuple<unsigned long>(number<unsigned long>())};
            case 4: return {flags(false) + "c", std::tuple<int>(pick(32, 126))};
            case 5: return {flags(false) + "s", std::tuple<const char *>(t)};
            case 6:
                return {flags(false) + ".*s",
                        std::tuple<int, const char *>(pick(1, texts_.back().size()), t)};
            case 7: return {"%%", std::tuple<>()};
            default: return {flags(true) + "u", std::tuple<unsigned>(pick(0, 9))};
        }
    }

    int pick(size_t lo, size_t hi) {
        return static_cast<int>(std::uniform_int_distribution<size_t>(lo, hi)(rng_));
    }

  private:
    // "%", then "-" or "0" (when allowed) or nothing, then a width or none.
    std::string flags(bool zero_allowed) {
        std::string f = "%";
        int which = pick(0, 2);
        if (which == 1) f += "-";
        if (which == 2 && zero_allowed) f += "0";
        if (pick(0, 1)) f += std::to_string(pick(1, 25));
        return f;
    }

    std::string conv(const char *set) { return std::string(1, set[pick(0, strlen(set) - 1)]); }

    // Values spread over every magnitude, with the extremes now and then.
    template <class T>
    T number() {
        if (pick(0, 9) == 0) return pick(0, 1) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
        int bits = pick(1, sizeof(T) * 8);
        unsigned long long raw = std::uniform_int_distribution<unsigned long long>()(rng_);
        if (bits < 64) raw &= (1ULL << bits) - 1;
        return static_cast<T>(raw);
    }

    std::string text(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>(pick(33, 126));
        return s;
    }

    std::mt19937 rng_;
    std::deque<std::string> texts_;  // kept in place for the pointers in Args
};

TEST(FormatOracle, MatchesSnprintfOnSharedDirectives) {
    Generator gen(20240611);
    constexpr size_t kRoom = 400;
    for (int round = 0; round < 3000; ++round) {
        Piece a = gen.directive(), b = gen.directive();
        std::string fmt = gen.literal() + a.fmt + gen.literal() + b.fmt + gen.literal();
        std::visit(
            [&](auto x, auto y) {
                std::apply(
                    [&](auto... args) {
                        char want[kRoom];
                        int full = snprintf(want, sizeof want, fmt.c_str(), args...);
                        ASSERT_GE(full, 0);
                        ASSERT_LT(full, static_cast<int>(kRoom) - 1);
                        // The whole buffer, then one random size up to the text's.
                        for (int maxlen : {static_cast<int>(kRoom), gen.pick(1, full + 1)}) {
                            std::vector<char> got(kRoom, 'Z');
                            int out = -2;
                            int r = strlprintf(got.data(), maxlen, &out, fmt.c_str(), args...);
                            int fits = std::min(full, maxlen - 1);
                            SCOPED_TRACE("format \"" + fmt + "\" maxlen " + std::to_string(maxlen));
                            EXPECT_EQ(r, full <= maxlen - 1 ? full : -1);
                            ASSERT_EQ(out, fits);
                            EXPECT_EQ(std::string(got.data(), out), std::string(want, fits));
                            EXPECT_EQ(got[out], '\0');
                            EXPECT_EQ(std::string(got.begin() + out + 1, got.end()),
                                      std::string(kRoom - out - 1, 'Z'));
                        }
                    },
                    std::tuple_cat(x, y));
            },
            a.args, b.args);
        if (::testing::Test::HasFailure()) break;
    }
}

// ---------------------------------------------------------------------------
// Our own forms.

template <class S>
S counted(const std::string &text) {
    S s{};
    s.length = static_cast<int32_t>(text.size());
    memcpy(s.body, text.data(), text.size());
    return s;
}

TEST(FormatForms, DirectivesOfOurOwn) {
    vstring empty = counted<vstring>(""), abc = counted<vstring>("abc");
    vstring broken = counted<vstring>("abc");
    broken.length = -4;
    static bigvstring big;
    big = counted<bigvstring>(std::string(300, 'b'));
    int untouched = 77;
    struct Row {
        const char *what;
        std::string got, want;
    } rows[] = {
        {"minus pads on the right", F("%-5d|", 42), "42   |"},
        {"zero padding before the sign", F("%05d", -42), "00-42"},
        {"zero padding on the right", F("%-05d", 42), "42000"},
        {"zero padding of a text", F("%04s", "ab"), "00ab"},
        {"empty text: no padding", F("[%5s]", ""), "[]"},
        {"counted string", F("[%v|%-5v]", &abc, &abc), "[abc|abc  ]"},
        {"empty counted string is padded", F("[%3v]", &empty), "[   ]"},
        {"negative length word reads as empty", F("[%v]", &broken), "[]"},
        {"counted string beyond 252", F("%v", &big), std::string(300, 'b')},
        {"bytes with NULs", F("%.*s", 3, "a\0b"), std::string("a\0b", 3)},
        {"no bytes: no padding", F("[%5.*s|%5.*s]", 0, "abc", -3, "abc"), "[|]"},
        {"bytes padded", F("[%5.*s]", 2, "abc"), "[   ab]"},
        {"unknown conversion", F("%q|%5q|%-q|%.x"), "%q|5q|-q|%.x"},
        {"lone percent at the end", F("abc%"), "abc"},
        {"flags at the end", F("abc%-07l"), "abc"},
        {"%n consumes its pointer", F("a%nb%d", &untouched, 7), "ab7"},
        {"d takes an int, ld a long", F("%d %ld %d", -1, LONG_MIN, 5), "-1 -9223372036854775808 5"},
        {"c takes the low byte", F("%c", 'A' + 256), "A"},
        {"null text", F("[%s|%7s]", nullptr, nullptr), "[(null)| (null)]"},
        {"null counted string", F("[%v]", nullptr), "[(null)]"},
        {"null bytes", F("[%.*s|%.*s|%.*s]", 3, nullptr, 10, nullptr, 0, nullptr), "[(nu|(null)|]"},
    };
    for (const Row &row : rows) EXPECT_EQ(row.got, row.want) << row.what;
    EXPECT_EQ(untouched, 77);
}

TEST(FormatForms, ErrorText) {
    errno = 0;
    int fd = open("/nonexistent-dir/none", O_RDONLY);
    ASSERT_EQ(fd, -1);
    ASSERT_EQ(errno, ENOENT);
    EXPECT_EQ(F("open: %m"), std::string("open: ") + strerror(ENOENT));
    EXPECT_EQ(errno, ENOENT) << "the formatter leaves errno alone";
    errno = EACCES;
    std::string text = strerror(EACCES);
    EXPECT_EQ(F("[%-40m]"), "[" + text + std::string(40 - text.size(), ' ') + "]");
    // No system text: the number.
    for (int e : {99999, -5}) {
        errno = e;
        EXPECT_EQ(F("%m"), std::to_string(e));
    }
}

TEST(FormatForms, FixedPointOfAnyMagnitude) {
    for (double v : {0.0, 1.5, -2.25, 1e56, -1e300, DBL_MAX, -DBL_MAX, DBL_MIN}) {
        char want[400];
        snprintf(want, sizeof want, "%f", v);
        EXPECT_EQ(F("%f", v), want);
    }
    EXPECT_EQ(F("%12f|%-12f|", 1.5, 1.5), "    1.500000|1.500000    |");
}

// ---------------------------------------------------------------------------
// The bound.

TEST(FormatBound, GuardedBufferAtEverySize) {
    vstring name = counted<vstring>("channel");
    const char *fmt = "id=%05u %-8s|%.*s|%v|%6x|%X|%o|%ld|%m|%f|%c|%%|%d end %q";
    auto run = [&](char *buf, int maxlen, int *out) {
        errno = ENOENT;
        return strlprintf(buf, maxlen, out, fmt, 42u, "user", 3, "abcdef", &name, 255u, 0xBEEFu,
                          8u, -7L, -1e60, 'Z', INT_MIN);
    };
    char whole[1024];
    int full = -2;
    ASSERT_EQ(run(whole, sizeof whole, &full), full);
    ASSERT_GT(full, 100);

    constexpr int kGuard = 16;
    for (int maxlen = 0; maxlen <= full + 2; ++maxlen) {
        std::vector<char> area(maxlen + 2 * kGuard, 'G');
        int out = -2;
        int r = run(area.data() + kGuard, maxlen, &out);
        SCOPED_TRACE("maxlen " + std::to_string(maxlen));
        int fits = maxlen == 0 ? 0 : std::min(full, maxlen - 1);
        EXPECT_EQ(r, maxlen - 1 >= full ? full : -1);
        ASSERT_EQ(out, fits);
        size_t written = maxlen == 0 ? 0 : fits + 1;  // the text and its NUL
        EXPECT_EQ(std::string(area.data() + kGuard, fits), std::string(whole, fits));
        if (maxlen > 0) {
            EXPECT_EQ(area[kGuard + fits], '\0');
        }
        EXPECT_EQ(std::string(area.data(), kGuard), std::string(kGuard, 'G'));
        EXPECT_EQ(std::string(area.begin() + kGuard + written, area.end()),
                  std::string(area.size() - kGuard - written, 'G'));
    }
}

TEST(FormatBound, RefusedCallsWriteNothing) {
    char buf[8];
    struct Row {
        const char *what;
        char *str;
        int maxlen;
        const char *fmt;
    } rows[] = {
        {"negative size", buf, -1, "x"},
        {"size zero", buf, 0, ""},
        {"null buffer", nullptr, 8, "x"},
        {"null format", buf, 8, nullptr},
    };
    for (const Row &row : rows) {
        memset(buf, 'G', sizeof buf);
        int out = -2;
        EXPECT_EQ(strlprintf(row.str, row.maxlen, &out, row.fmt), -1) << row.what;
        EXPECT_EQ(out, 0) << row.what;
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'G')) << row.what;
    }
}

// ---------------------------------------------------------------------------
// The wrappers.

TEST(FormatWrappers, PlainBufferWithLengthOut) {
    char buf[12];
    int out = -2;
    EXPECT_EQ(strlprintf(buf, 8, &out, "%d items", 12345), -1);
    EXPECT_EQ(out, 7);
    EXPECT_STREQ(buf, "12345 i");
    EXPECT_EQ(strlprintf(buf, 12, &out, "%d items", 12345), 11);
    EXPECT_STREQ(buf, "12345 items");
    EXPECT_EQ(strprintf(buf, 12, "%s", "exactly 11c"), 11);
    EXPECT_EQ(strprintf(buf, 12, "%s", "exactly 12ch"), -1);
    EXPECT_STREQ(buf, "exactly 12c");
}

TEST(FormatWrappers, OffsetAccumulates) {
    char buf[16];
    memset(buf, 'G', sizeof buf);
    int offset = 0;
    EXPECT_EQ(strlcatf(buf, sizeof buf, &offset, "%s=", "key"), 4);
    EXPECT_EQ(strlcatf(buf, sizeof buf, &offset, "%d;", 7), 2);
    EXPECT_EQ(offset, 6);
    EXPECT_STREQ(buf, "key=7;");
    EXPECT_EQ(strlcatf(buf, sizeof buf, &offset, "%s", "0123456789abc"), -1);
    EXPECT_EQ(offset, 15);
    EXPECT_STREQ(buf, "key=7;012345678");
    EXPECT_EQ(strlcatf(buf, sizeof buf, &offset, "more"), -1);
    EXPECT_EQ(offset, 15);
    // An offset outside the buffer is refused and changes nothing.
    for (int bad : {-1, 17}) {
        offset = bad;
        EXPECT_EQ(strlcatf(buf, sizeof buf, &offset, "x"), -1);
        EXPECT_EQ(offset, bad);
    }
    EXPECT_STREQ(buf, "key=7;012345678");
}

TEST(FormatWrappers, PointerAdvances) {
    char buf[10];
    char *p = buf;
    EXPECT_EQ(straprintf(&p, sizeof buf, "%s", "abc"), 3);
    EXPECT_EQ(p, buf + 3);
    EXPECT_EQ(straprintf(&p, static_cast<int>(sizeof buf - (p - buf)), "%d", 123456789), -1);
    EXPECT_EQ(p, buf + 9);
    EXPECT_STREQ(buf, "abc123456");
    EXPECT_EQ(straprintf(nullptr, 10, "x"), -1);
}

TEST(FormatWrappers, CountedStrings) {
    std::string long_text(300, 'x');
    vstring s;
    EXPECT_EQ(strvprintf(&s, "%s", long_text.c_str()), -1);
    EXPECT_EQ(s.length, 253);
    EXPECT_EQ(s.body[253], '\0');
    EXPECT_EQ(strvprintf(&s, "%s", "abc"), 3);
    EXPECT_EQ(strvcatf(&s, "%d", 42), 2);
    EXPECT_EQ(std::string(s.body, s.length), "abc42");
    EXPECT_EQ(strvcatf(&s, "%s", long_text.c_str()), -1);
    EXPECT_EQ(s.length, 253);
    EXPECT_EQ(std::string(s.body, 5), "abc42");
    EXPECT_EQ(s.body[253], '\0');
    for (int bad : {-1, 255}) {
        s.length = bad;
        EXPECT_EQ(strvcatf(&s, "x"), -1);
        EXPECT_EQ(s.length, bad);
    }

    static bigvstring big;
    std::string huge(9000, 'y');
    EXPECT_EQ(strbigvprintf(&big, "%.*s", 9000, huge.c_str()), -1);
    EXPECT_EQ(big.length, 8193);
    EXPECT_EQ(big.body[8193], '\0');
    EXPECT_EQ(strbigvprintf(&big, "%s-%d", "n", 1), 3);
    EXPECT_EQ(std::string(big.body, big.length), "n-1");
}

}  // namespace
