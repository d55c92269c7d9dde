// vstring_test.cc - counted strings: capacities, cutting, NUL rules, streams,
// character tables and hexadecimal digits.
//
// The family cases run over every capacity sister and compare against a
// std::string model; stream reading is checked against glibc's fgets with
// the same limit, and the tables and digits against the C locale's ctype
// and strtol/printf.

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/vstring_impl.h"
#include "vorl/util/strings.h"

namespace {

using vorl::capacity_of;

// Each sister with its stated capacity and size, and the exported routine
// of each operation where the family has one.
template <class S>
struct Family;

template <>
struct Family<vstring> {
    static constexpr int32_t capacity = 252;
    static constexpr size_t size = 260;
    static constexpr auto set_text = initstrings;
    static constexpr auto set_bytes = initstring;
    static constexpr auto append_char = catchar;
    static constexpr auto append_text = catvstrings;
    static constexpr auto append_vstring = catvstring;
    static constexpr auto copy = copyvstring;
    static constexpr auto write = writevstring;
    static constexpr auto read = readvstring;
};

template <>
struct Family<bigvstring> {
    static constexpr int32_t capacity = 8192;
    static constexpr size_t size = 8200;
    static constexpr auto set_text = biginitstrings;
    static constexpr auto set_bytes = biginitstring;
    static constexpr auto append_char = bigcatchar;
    static constexpr auto append_text = bigcatvstrings;
    static constexpr auto append_vstring = catbigvstring;
    static constexpr auto copy = copybigvstring;
    static constexpr auto write = writebigvstring;
    static constexpr auto read = readbigvstring;
};

template <>
struct Family<hugevstring> {
    static constexpr int32_t capacity = 10240;
    static constexpr size_t size = 10248;
    static constexpr auto set_text = hugeinitstrings;
    static constexpr auto set_bytes = hugeinitstring;
    static constexpr auto append_char = hugecatchar;
    static constexpr auto append_text = hugecatvstrings;
    static constexpr auto append_vstring = cathugevstring;
    static constexpr auto copy = vorl::cs_copy<hugevstring>;
    static constexpr auto write = writehugevstring;
    static constexpr auto read = readhugevstring;
};

// The short sisters have no exported routines of their own; they use the
// shared template directly.
template <class S, int32_t Capacity, size_t Size>
struct TemplateFamily {
    static constexpr int32_t capacity = Capacity;
    static constexpr size_t size = Size;
    static constexpr auto set_text = vorl::cs_set_text<S>;
    static constexpr auto set_bytes = vorl::cs_set_bytes<S>;
    static constexpr auto append_char = vorl::cs_append_char<S>;
    static constexpr auto append_text = vorl::cs_append_text<S>;
    static constexpr auto append_vstring = vorl::cs_append<S, vstring>;
    static constexpr auto copy = vorl::cs_copy<S>;
    static constexpr auto write = vorl::cs_write<S>;
    static constexpr auto read = vorl::cs_read<S>;
};
template <>
struct Family<shortvstring> : TemplateFamily<shortvstring, 42, 48> {};
template <>
struct Family<optionvstring> : TemplateFamily<optionvstring, 80, 88> {};

constexpr unsigned char kSentinel = '#';

// A string whose every byte (length word, body and pad) is the sentinel.
template <class S>
S filled() {
    S s;
    memset(&s, kSentinel, sizeof s);
    return s;
}

template <class S>
std::string text_of(const S &s) {
    return std::string(s.body, static_cast<size_t>(s.length));
}

// The first byte offset of s at or after from (counted in the body) that is
// not the sentinel; sizeof(S) when all are.
template <class S>
size_t first_touched(const S &s, size_t from) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&s);
    for (size_t i = offsetof(S, body) + from; i < sizeof(S); ++i)
        if (bytes[i] != kSentinel) return i;
    return sizeof(S);
}

std::string pattern(size_t n, char seed = 'a') {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += static_cast<char>(seed + i % 23);
    return out;
}

template <class S>
S make(const std::string &text) {
    S s = filled<S>();
    memcpy(s.body, text.data(), text.size());
    s.length = static_cast<int32_t>(text.size());
    return s;
}

template <class S>
class VstringFamily : public ::testing::Test {};
using FamilyTypes = ::testing::Types<vstring, bigvstring, hugevstring, shortvstring, optionvstring>;
TYPED_TEST_SUITE(VstringFamily, FamilyTypes);

TYPED_TEST(VstringFamily, LayoutAndCapacity) {
    using F = Family<TypeParam>;
    EXPECT_EQ(sizeof(TypeParam), F::size);
    EXPECT_EQ(offsetof(TypeParam, body), 4u);
    EXPECT_EQ(capacity_of<TypeParam>, F::capacity);
    EXPECT_GE(sizeof(TypeParam::body), static_cast<size_t>(F::capacity));
}

// The text is cut at the capacity; the NUL follows only a shorter text, and
// nothing behind the text (and its NUL) is written.
TYPED_TEST(VstringFamily, SetFromTextCutsAndTerminates) {
    using F = Family<TypeParam>;
    const size_t cap = F::capacity;
    for (size_t len : {size_t{0}, size_t{1}, cap - 1, cap, cap + 1, cap + 300}) {
        SCOPED_TRACE(len);
        std::string text = pattern(len);
        TypeParam s = filled<TypeParam>();
        F::set_text(&s, text.c_str());
        EXPECT_EQ(text_of(s), text.substr(0, cap));
        size_t written = std::min(len, cap);
        if (len < cap) {
            EXPECT_EQ(s.body[len], '\0');
            ++written;
        }
        EXPECT_EQ(first_touched(s, written), sizeof(TypeParam));
    }
}

TYPED_TEST(VstringFamily, SetFromBytes) {
    using F = Family<TypeParam>;
    const int32_t cap = F::capacity;
    std::string text = pattern(cap + 20);
    struct Case {
        const char *pointer;
        int32_t len;
        std::string want;
    } cases[] = {
        {nullptr, 5, ""},
        {text.data(), 0, ""},
        {text.data(), -1, ""},
        {text.data(), 7, text.substr(0, 7)},
        {text.data(), cap + 1, text.substr(0, cap)},
    };
    for (const Case &c : cases) {
        TypeParam s = filled<TypeParam>();
        s.length = 3;
        F::set_bytes(&s, c.pointer, c.len);
        EXPECT_EQ(text_of(s), c.want) << c.len;
        EXPECT_EQ(first_touched(s, s.length), sizeof(TypeParam));
    }
    // The source may lie inside the body itself.
    std::string full = pattern(cap);
    TypeParam s = make<TypeParam>(full);
    F::set_bytes(&s, s.body + 3, cap - 3);
    EXPECT_EQ(text_of(s), full.substr(3));
}

TYPED_TEST(VstringFamily, AppendCharStopsAtCapacity) {
    using F = Family<TypeParam>;
    const int32_t cap = F::capacity;
    TypeParam s = make<TypeParam>(pattern(cap - 1));
    F::append_char(&s, 'Z');
    EXPECT_EQ(s.length, cap);
    EXPECT_EQ(s.body[cap - 1], 'Z');
    F::append_char(&s, 'Y');
    EXPECT_EQ(s.length, cap);
    EXPECT_EQ(first_touched(s, cap), sizeof(TypeParam));

    // A negative length word counts as full.
    TypeParam bad = filled<TypeParam>();
    bad.length = -1;
    F::append_char(&bad, 'Z');
    EXPECT_EQ(bad.length, -1);
    EXPECT_EQ(first_touched(bad, 0), sizeof(TypeParam));
}

// Appending a text and appending a vstring both give the model's
// (prefix + suffix) cut at the capacity, and write nothing behind it.
TYPED_TEST(VstringFamily, AppendCutsAtCapacity) {
    using F = Family<TypeParam>;
    const int32_t cap = F::capacity;
    struct Case {
        int32_t prefix, suffix;
    } cases[] = {
        {0, 0}, {0, 1}, {0, 252}, {cap - 10, 5}, {cap - 10, 10}, {cap - 10, 11},
        {cap - 1, 252}, {cap, 1}, {cap / 2, 252}, {1, 251},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.prefix << "+" << c.suffix);
        std::string prefix = pattern(static_cast<size_t>(c.prefix), 'A');
        std::string suffix = pattern(static_cast<size_t>(c.suffix), 'a');
        std::string want = (prefix + suffix).substr(0, static_cast<size_t>(cap));

        TypeParam by_text = make<TypeParam>(prefix);
        F::append_text(&by_text, suffix.c_str());
        EXPECT_EQ(text_of(by_text), want);
        EXPECT_EQ(first_touched(by_text, want.size()), sizeof(TypeParam));

        TypeParam by_string = make<TypeParam>(prefix);
        vstring v = make<vstring>(suffix);
        F::append_vstring(&by_string, &v);
        EXPECT_EQ(text_of(by_string), want);
        EXPECT_EQ(first_touched(by_string, want.size()), sizeof(TypeParam));
    }

    TypeParam bad = filled<TypeParam>();
    bad.length = -5;
    vstring v = make<vstring>("abc");
    F::append_text(&bad, "abc");
    F::append_vstring(&bad, &v);
    EXPECT_EQ(bad.length, -5);
    EXPECT_EQ(first_touched(bad, 0), sizeof(TypeParam));
}

TYPED_TEST(VstringFamily, CopyTakesTheSourceLength) {
    using F = Family<TypeParam>;
    const int32_t cap = F::capacity;
    std::string full = pattern(static_cast<size_t>(cap));
    TypeParam source = make<TypeParam>(full);
    TypeParam dest = make<TypeParam>("old text");
    F::copy(&dest, &source);
    EXPECT_EQ(text_of(dest), full);

    F::copy(&dest, nullptr);
    EXPECT_EQ(dest.length, 0);

    // Length words outside 0..capacity are cut into it.
    source.length = -3;
    F::copy(&dest, &source);
    EXPECT_EQ(dest.length, 0);
    source.length = cap + 1000;
    F::copy(&dest, &source);
    EXPECT_EQ(text_of(dest), full);
}

TYPED_TEST(VstringFamily, WriteIsOneItem) {
    using F = Family<TypeParam>;
    std::string full = pattern(static_cast<size_t>(F::capacity));
    TypeParam s = make<TypeParam>(full);
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(F::write(out, &s), 1);
    s.length = 0;
    EXPECT_EQ(F::write(out, &s), 0);
    rewind(out);
    std::string back(full.size() + 10, '\0');
    back.resize(fread(back.data(), 1, back.size(), out));
    EXPECT_EQ(back, full);
    fclose(out);

    // A stream that cannot be written reports no item.
    char buffer[8] = "";
    FILE *in = fmemopen(buffer, sizeof buffer, "r");
    ASSERT_NE(in, nullptr);
    s.length = 3;
    EXPECT_EQ(F::write(in, &s), 0);
    fclose(in);
}

// Successive reads return the same pieces as fgets with the limit
// capacity - inilen, with the final line feed dropped, and keep the first
// inilen characters.
TYPED_TEST(VstringFamily, ReadMatchesFgets) {
    using F = Family<TypeParam>;
    const int32_t cap = F::capacity;
    std::string input = "abc\n\n" + pattern(cap - 1) + "\n" + pattern(cap) + "\n" +
                        pattern(cap + 300, 'k') + "\r\n" + pattern(2 * cap, 'p') + "\n" +
                        "last line without feed";
    for (int32_t inilen : {0, 5}) {
        SCOPED_TRACE(inilen);
        FILE *ours = fmemopen(input.data(), input.size(), "r");
        FILE *oracle = fmemopen(input.data(), input.size(), "r");
        ASSERT_TRUE(ours && oracle);
        std::string prefix = pattern(static_cast<size_t>(inilen), 'P');
        TypeParam s = make<TypeParam>(prefix + "stale text behind the prefix");
        std::vector<char> line(static_cast<size_t>(cap));
        int pieces = 0;
        while (fgets(line.data(), cap - inilen, oracle) != nullptr) {
            std::string want = line.data();
            if (!want.empty() && want.back() == '\n') want.pop_back();
            ASSERT_TRUE(F::read(ours, &s, inilen)) << "piece " << pieces;
            EXPECT_EQ(text_of(s), prefix + want) << "piece " << pieces;
            EXPECT_EQ(s.body[s.length], '\0');
            ++pieces;
        }
        EXPECT_GT(pieces, 8);
        TypeParam before = s;
        EXPECT_FALSE(F::read(ours, &s, inilen));
        EXPECT_EQ(memcmp(&before, &s, sizeof s), 0);
        fclose(ours);
        fclose(oracle);
    }
}

// An inilen that leaves no room for a byte reads nothing and fails, so a
// reading loop cannot spin on empty successes.
TYPED_TEST(VstringFamily, ReadRejectsInilenWithoutRoom) {
    using F = Family<TypeParam>;
    const int32_t cap = F::capacity;
    char data[] = "line\n";
    for (int32_t inilen : {-1, cap - 1, cap, cap + 5}) {
        FILE *in = fmemopen(data, strlen(data), "r");
        ASSERT_NE(in, nullptr);
        TypeParam s = make<TypeParam>("kept");
        EXPECT_FALSE(F::read(in, &s, inilen)) << inilen;
        EXPECT_EQ(text_of(s), "kept");
        EXPECT_EQ(ftell(in), 0);
        fclose(in);
    }
    // The largest inilen that leaves room reads one byte.
    FILE *in = fmemopen(data, strlen(data), "r");
    TypeParam s = make<TypeParam>(pattern(static_cast<size_t>(cap - 2)));
    EXPECT_TRUE(F::read(in, &s, cap - 2));
    EXPECT_EQ(s.length, cap - 1);
    EXPECT_EQ(s.body[cap - 2], 'l');
    fclose(in);
}

TEST(VstringRead, CountsBytesAndFailsOnErrors) {
    // A NUL inside the line is a byte like any other.
    char data[] = "a\0b\r\nrest";
    FILE *in = fmemopen(data, sizeof data - 1, "r");
    vstring s = make<vstring>("");
    ASSERT_TRUE(readvstring(in, &s, 0));
    EXPECT_EQ(text_of(s), std::string("a\0b\r", 4));
    ASSERT_TRUE(readvstring(in, &s, 0));
    EXPECT_EQ(text_of(s), "rest");
    EXPECT_FALSE(readvstring(in, &s, 0));
    EXPECT_EQ(text_of(s), "rest");
    fclose(in);

    // A stream open only for writing gives a read error.
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    fputs("text\n", out);
    FILE *write_only = fdopen(dup(fileno(out)), "w");
    ASSERT_NE(write_only, nullptr);
    EXPECT_FALSE(readvstring(write_only, &s, 0));
    EXPECT_EQ(text_of(s), "rest");
    fclose(write_only);
    fclose(out);
}

// Appends across sisters of different capacities.
TEST(VstringCrossAppend, CutsAtTheDestinationCapacity) {
    std::string big_text = pattern(8192, 'b');
    bigvstring big = make<bigvstring>(big_text);
    hugevstring huge = make<hugevstring>(pattern(5000));
    std::string want = text_of(huge) + big_text;
    hugecatvstring(&huge, &big);
    EXPECT_EQ(text_of(huge), want.substr(0, 10240));

    bigvstring into = make<bigvstring>(pattern(100));
    want = text_of(into) + big_text;
    bigcatvstring(&into, &big);
    EXPECT_EQ(text_of(into), want.substr(0, 8192));

    shortvstring word = make<shortvstring>(pattern(42, 'w'));
    vstring st = make<vstring>(pattern(230));
    want = text_of(st) + text_of(word);
    catshortvstring(&st, &word);
    EXPECT_EQ(text_of(st), want.substr(0, 252));

    struct Case {
        int32_t prefix, len;
    } nchar[] = {{0, 10}, {200, 100}, {252, 1}, {10, 0}, {10, -4}};
    for (const Case &c : nchar) {
        vstring v = make<vstring>(pattern(static_cast<size_t>(c.prefix)));
        std::string text = pattern(300, 'n');
        want = text_of(v) + text.substr(0, static_cast<size_t>(std::max(c.len, 0)));
        catnchar(&v, text.data(), c.len);
        EXPECT_EQ(text_of(v), want.substr(0, 252)) << c.prefix << "+" << c.len;
    }
}

TEST(VstringAppend, MaySelfAppend) {
    vstring v = make<vstring>("Ab1");
    catvstring(&v, &v);
    EXPECT_EQ(text_of(v), "Ab1Ab1");
    lowercatvstring(&v, &v);
    EXPECT_EQ(text_of(v), "Ab1Ab1ab1ab1");
    uppercatvstring(&v, &v);
    EXPECT_EQ(text_of(v), "Ab1Ab1ab1ab1AB1AB1AB1AB1");
}

// A source that runs into the place it is appended to is moved as memmove
// would: every byte appended is the byte that was there before.
TEST(VstringAppend, OverlappingSourceActsAsMemmove) {
    for (int32_t n = 1; n <= 40; ++n) {
        for (int32_t back : {1, n / 2 + 1, n}) {
            vstring st = make<vstring>(pattern(252));
            st.length = 100;
            std::string before(st.body, 252);
            catnchar(&st, st.body + 100 - back, n);
            EXPECT_EQ(text_of(st), before.substr(0, 100) + before.substr(100 - back, n))
                << n << " " << back;
        }
    }
}

TEST(VstringChancode, StopsAtBlankOrNul) {
    auto padded = [](const std::string &name, char pad) {
        std::string out = name;
        out.resize(32, pad);
        return out;
    };
    struct Case {
        int32_t prefix;
        std::string name, want;
    } cases[] = {
        {0, padded("tcp_local", ' '), "tcp_local"},
        {0, padded("l", '\0'), "l"},
        {0, pattern(32), pattern(32)},
        {240, pattern(32), pattern(12)},
        {252, padded("x", ' '), ""},
    };
    for (const Case &c : cases) {
        std::string prefix = pattern(static_cast<size_t>(c.prefix), 'A');
        vstring v = make<vstring>(prefix);
        // The name is followed by more text that must not be read.
        std::string name = c.name + "TRAILING";
        catchancode(&v, name.data());
        EXPECT_EQ(text_of(v), prefix + c.want) << c.name;
    }
}

// The tables against the C locale's ctype and strtol, which fold and class
// exactly the ASCII characters.
TEST(VstringTables, MatchTheCLocale) {
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        bool ascii = c < 128;
        EXPECT_EQ(convert_to_lowercase[c], ascii ? tolower(c) : c);
        EXPECT_EQ(convert_to_uppercase[c], ascii ? toupper(c) : c);
        EXPECT_EQ(lower_case(c + 256), convert_to_lowercase[c]);
        EXPECT_EQ(upper_case(c - 256), convert_to_uppercase[c]);
        int bits = 0;
        if (ascii) {
            bits = (isupper(c) ? 1 : 0) | (islower(c) ? 2 : 0) | (isdigit(c) ? 4 : 0) |
                   (isspace(c) ? 8 : 0) | (ispunct(c) ? 16 : 0) | (iscntrl(c) ? 32 : 0) |
                   (c == ' ' ? 64 : 0) | (isxdigit(c) ? 128 : 0);
        }
        EXPECT_EQ(ascii_ctype_table[c], bits);
        char digit[2] = {static_cast<char>(c), '\0'};
        char *end = nullptr;
        long value = strtol(digit, &end, 36);
        bool is_digit = c != 0 && end == digit + 1 && isalnum(c);
        EXPECT_EQ(decode_base_table[c], is_digit ? value : 127);
    }
}

TEST(VstringCase, FoldsAsciiLettersOnly) {
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    std::string lower = all, upper = all;
    EXPECT_EQ(lcase(lower.data()), lower.data());
    ucase(upper.data());
    for (size_t i = 0; i < all.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(all[i]);
        EXPECT_EQ(static_cast<unsigned char>(lower[i]), c < 128 ? tolower(c) : c);
        EXPECT_EQ(static_cast<unsigned char>(upper[i]), c < 128 ? toupper(c) : c);
    }
    EXPECT_EQ(lcase(nullptr), nullptr);
}

// Hexadecimal digits against printf and strtol.
TEST(VstringHex, DigitsMatchPrintfAndStrtol) {
    for (int i = -3; i < 20; ++i) {
        char want[8];
        snprintf(want, sizeof want, "%X", i);
        EXPECT_EQ(convertic(i), i >= 0 && i <= 15 ? want[0] : '?') << i;
    }
    for (int c = 0; c < 256; ++c) {
        int want = c == '=' ? -1 : c == '*' ? -2 : -3;
        if (c < 128 && isxdigit(c)) {
            char digit[2] = {static_cast<char>(c), '\0'};
            want = static_cast<int>(strtol(digit, nullptr, 16));
        }
        EXPECT_EQ(convertci(c), want) << c;
        EXPECT_EQ(convertci(c - 256), want) << c;
    }
    for (int v = 0; v < 256; ++v) {
        for (const char *format : {"xy%02X", "xy%02x"}) {
            vstring st;
            st.length = snprintf(st.body, sizeof st.body, format, v);
            EXPECT_EQ(converthi(&st, 3), v) << format << v;
        }
        vstring st = make<vstring>("q");
        convertih(&st, 0, v);
        char want[8];
        snprintf(want, sizeof want, "q%02X", v);
        EXPECT_EQ(text_of(st), want);
    }
}

TEST(VstringHex, OverwriteInPlaceStaysInTheBody) {
    vstring st = make<vstring>("abcdef");
    convertih(&st, 3, 10);
    EXPECT_EQ(text_of(st), "ab0Aef");
    // Appending stops at the capacity like catchar.
    vstring full = make<vstring>(pattern(251));
    convertih(&full, -1, 255);
    EXPECT_EQ(text_of(full), pattern(251) + "F");

    // The last pair that lies in the body is written; beyond it nothing is.
    vstring edge = filled<vstring>();
    edge.length = 0;
    convertih(&edge, 253, 0xAB);
    EXPECT_EQ(edge.body[252], 'A');
    EXPECT_EQ(edge.body[253], 'B');
    EXPECT_EQ(converthi(&edge, 253), 0xAB);
    vstring before = edge;
    convertih(&edge, 254, 0x12);
    convertih(&edge, 100000, 0x12);
    EXPECT_EQ(memcmp(&before, &edge, sizeof edge), 0);
    EXPECT_EQ(converthi(&edge, 254), -1);
    EXPECT_EQ(converthi(&edge, 0), -1);
}

}  // namespace
