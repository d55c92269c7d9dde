// xtext_test.cc - xtext to and from the display form.
//
// Hand-checked tables for the escape sets, the address tracking of the
// encoder, malformed escapes and cutting; then random data against a
// python3 model of RFC 3461 xtext (bytes 33 to 126 other than "+", "=" and a
// severity's extra characters as themselves, everything else as "+HH"),
// decoding, encoding and the round trip through the display form.

#include <gtest/gtest.h>
#include <string.h>

#include <climits>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "support/testkit.h"
#include "vorl/util/xtext.h"

namespace {

template <class S>
std::unique_ptr<S> make(const std::string &text) {
    auto s = std::make_unique<S>();
    memset(s.get(), 0x5a, sizeof *s);
    const size_t n = std::min(text.size(), sizeof s->body - 2);
    memcpy(s->body, text.data(), n);
    s->length = static_cast<int32_t>(n);
    return s;
}

template <class S>
std::string str(const S &s) {
    return std::string(s.body, static_cast<size_t>(s.length));
}

struct Result {
    std::string text;
    bool ok;
};

template <class S, class F>
Result decode_with(F decode, const std::string &src) {
    auto in = make<S>(src);
    auto out = make<S>("junk");
    const bool ok = decode(out.get(), in.get()) != 0;
    return {str(*out), ok};
}

Result decode(const std::string &src) { return decode_with<vstring>(decode_xtext, src); }
Result bigdecode(const std::string &src) { return decode_with<bigvstring>(bigdecode_xtext, src); }

Result encode(const std::string &src, int32_t limit, int32_t severity) {
    auto in = make<vstring>(src);
    auto out = make<vstring>("junk");
    const bool ok = encode_xtext(out.get(), in.get(), limit, severity) != 0;
    return {str(*out), ok};
}

std::string repeat(const std::string &s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

TEST(XtextDecode, Cases) {
    struct Case {
        std::string src, display;
        bool ok;
    } cases[] = {
        {"a+2Bb", "a+b", true},     {"a+0D", "a\\0D", true},   {"a+5C", "a\\5C", true},
        {"a+4", "a", false},        {"a+G1", "a\\01", false},  {"+2b", "+", true},
        {"+", "", false},           {"", "", true},            {"+4a+7e", "J~", true},
        {"+FF+80", "\\FF\\80", true},
        {"a\\b", "a\\5Cb", true},   // a raw backslash
        {std::string("\r\x7f\xe9", 3), "\\0D\\7F\\E9", true},  // raw bytes that cannot show
        {"++41", "\\041", false},   // the second "+" is a bad digit
        {"+x+41", "\\0041", false},  // "x" and "+" are the bad digits here
    };
    for (const Case &c : cases) {
        for (const Result &r : {decode(c.src), bigdecode(c.src)}) {
            EXPECT_EQ(r.text, c.display) << c.src;
            EXPECT_EQ(r.ok, c.ok) << c.src;
        }
    }
}

TEST(XtextDecode, CutResultEndsOnAWholeFormAndIsFalse) {
    // 100 raw CRs show as 300 characters: 84 fit, nothing of the 85th.
    const std::string src = std::string(100, '\r') + "a";
    const Result r = decode(src);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, repeat("\\0D", 84));
    // The same fits a long string.
    const Result b = bigdecode(src);
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.text, repeat("\\0D", 100) + "a");
    // 251 plain characters and a CR: the CR's form does not fit.
    const Result c = decode(std::string(251, 'x') + "+0Dy");
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.text, std::string(251, 'x'));
}

TEST(XtextDecode, InPlace) {
    auto s = make<vstring>("a+2Bb+0D");
    EXPECT_TRUE(decode_xtext(s.get(), s.get()));
    EXPECT_EQ(str(*s), "a+b\\0D");
    auto b = make<bigvstring>("+41+42");
    EXPECT_TRUE(bigdecode_xtext(b.get(), b.get()));
    EXPECT_EQ(str(*b), "AB");
}

TEST(XtextDisplay, OneByte) {
    auto s = make<vstring>("");
    for (char c : std::string("a\\ \x1f~\x7f\xff", 7)) catquotechar(s.get(), c);
    EXPECT_EQ(str(*s), "a\\5C \\1F~\\7F\\FF");
    auto full = make<vstring>(std::string(250, 'x'));
    catquotechar(full.get(), '\n');  // needs 3, 2 left: nothing
    catquotechar(full.get(), 'y');
    EXPECT_EQ(str(*full), std::string(250, 'x') + "y");
    auto b = make<bigvstring>("");
    catquotechar_(b.get(), '\t');
    EXPECT_EQ(str(*b), "\\09");
}

TEST(XtextEncode, SeveritiesAndAddressTracking) {
    const int32_t raw = -252;
    struct Case {
        std::string src;
        int32_t limit, severity;
        std::string xtext;
        bool ok;
    } cases[] = {
        {"a b+c=d", 0, 0, "a+20b+2Bc+3Dd", true},
        {"a\\0Db", 0, 0, "a+0Db", true},
        {"a\\0Db", -100, 0, "a+5C0Db", true},
        {"a\\0db", 10, 0, "a+0Db", true},        // display escapes in either case
        {"a\\0", 0, 0, "a", false},              // cut off by the end
        {"a\\G1b", 0, 0, "a+01b", false},        // bad digit counts as 0
        {"<>(){}[]\"'", raw, 0, "+3C+3E+28+29+7B+7D+5B+5D+22+27", true},
        {"\xe9", raw, 0, "+E9", true},            {"\xe9", raw, 1, "+E9", true},
        {"\xe9", raw, 2, "+E9", true},            {"\xe9", raw, 3, "+E9", true},
        {"\xe9", raw, 4, "+E9", true},            {"\xe9", raw, 5, "+E9", true},
        {"\xe9", raw, 99, "+E9", true},
        // Severity 0 (SMTP parameters) escapes the blank, controls, "+" and
        // "="; the display severities keep the blank and the tab.
        {"RFC822;a b", raw, 1, "a b", true},
        {"rfc822;x\t=+\x01", raw, 1, "x\t=+2B+01", true},
        {"<>()\"'{}[]", raw, 1, "+3C+3E+28+29+22+27{}[]", true},
        {"x;rfc822;a", raw, 1, "x;rfc822;a", true},   // the prefix only at the start
        {"rfc822;a@b c+d", raw, 2, "rfc822;a@b c+d", true},
        {"rfc822;a@b c+d", raw, 0, "rfc822;a@b+20c+2Bd", true},
        {"rfc822;(a\\", raw, 2, "rfc822;+28a+5C", true},
        // Severity 3 (and 2 after the prefix) stops escaping "(" and "\"
        // after the first blank or tab behind an at sign outside quotes.
        {"a(@b c(\\", raw, 3, "a+28@b c(\\", true},
        {"rfc822;a@b\tc(", raw, 2, "rfc822;a@b\tc(", true},
        {"a(@b c(", raw, 2, "a+28@b+20c+28", true},       // no switch without the prefix
        {"a(@b c(", raw, 42, "a+28@b+20c+28", true},      // nor for other values
        {"\"a@b\" c(", raw, 3, "\"a@b\"+20c+28", true},    // at sign inside quotes
        {"a\\@b c(", raw, 3, "a+5C@b+20c+28", true},      // quoted at sign
        {"\"a\\\"@b\" c(", raw, 3, "\"a+5C\"@b\"+20c+28", true},  // quoted quote
        {"a@b\\ c(", raw, 3, "a@b+5C+20c+28", true},      // quoted blank
        {"a\\5C@b c(", 0, 3, "a+5C@b+20c+28", true},      // the same from the display form
        {"a@b c(\\<%+=", raw, 4, "a@b c(\\<%+=", true},
        {"a@b.c:d;e,f!g%h[i]", raw, 5, "a+40b+2Ec+3Ad+3Be+2Cf+21g+25h+5Bi+5D", true},
        {"\"a\"<b>(c)'", raw, 5, "+22a+22+3Cb+3E+28c+29+27", true},
    };
    for (const Case &c : cases) {
        const Result r = encode(c.src, c.limit, c.severity);
        EXPECT_EQ(r.text, c.xtext) << c.src << " severity " << c.severity;
        EXPECT_EQ(r.ok, c.ok) << c.src << " severity " << c.severity;
    }
}

TEST(XtextEncode, LimitsCutAtAWholeEscapeAndReportIt) {
    struct Case {
        std::string src;
        int32_t limit;
        std::string xtext;
        bool ok;
    } cases[] = {
        {"abc=", 4, "abc", false},   {"abc=", 6, "abc+3D", true},   {"abc=", -6, "abc+3D", true},
        {"abc=d", 5, "abc", false},  // nothing after the first byte that did not fit
        {"abcd", 3, "abc", false},   {"abc", 3, "abc", true},      {"", 1, "", true},
        {std::string(252, 'x'), 0, std::string(252, 'x'), true},   // 0: the capacity
        {std::string(252, 'x'), 1000, std::string(252, 'x'), true},
        {std::string(252, 'x'), INT32_MIN, std::string(252, 'x'), true},
        {std::string(200, '='), 0, repeat("+3D", 84), false},  // 600 characters needed
    };
    for (const Case &c : cases) {
        const Result r = encode(c.src, c.limit, 0);
        EXPECT_EQ(r.text, c.xtext) << c.src << " limit " << c.limit;
        EXPECT_EQ(r.ok, c.ok) << c.src << " limit " << c.limit;
    }
}

TEST(XtextEncode, InPlace) {
    auto s = make<vstring>("a b");
    EXPECT_TRUE(encode_xtext(s.get(), s.get(), 0, 0));
    EXPECT_EQ(str(*s), "a+20b");
}

// The python model prints lines "kind severity source expected fits", texts
// in hex ("-" for empty): E encodes raw bytes (limit -252), D decodes xtext
// into the display form, B the same into a long string, R encodes the
// display form (limit 0).  Results that do not fit keep whole tokens.
constexpr const char *kModel = R"PY(
import random
random.seed(3461)
# The escape sets by severity: the punctuation, and whether the blank is a
# control (0 and 2) or the tab is kept (1, 4, 5).
EXTRA = {0: '+<>(){}[]"\\=\'', 1: '+<>()"\\\'', 2: '+\\(', 4: '', 5: '+<>()[]"\\\'%@!,.:;'}
BLANK_IS_CONTROL = {0: True, 1: False, 2: True, 4: False, 5: False}
POOL = [bytes(range(33, 127)), b'+= \t\r\n\0\\"@(', bytes(range(0, 33)), bytes(range(127, 256))]

def rand_bytes(n):
    return bytes(random.choice(random.choice(POOL)) for _ in range(n))

def escaped(b, sev):
    if sev is None:   # RFC 3461 itself
        return not (33 <= b <= 126) or chr(b) in '+='
    control = b <= 32 if BLANK_IS_CONTROL[sev] else (b < 32 and b != 9)
    return control or b >= 127 or chr(b) in EXTRA[sev]

def xtext(data, sev=None):
    return ['+%02X' % b if escaped(b, sev) else chr(b) for b in data]

def display(data):
    return [chr(b) if 32 <= b <= 126 and b != 92 else '\\%02X' % b for b in data]

def cut(tokens, limit):
    out = ''
    for t in tokens:
        if len(out) + len(t) > limit:
            return out, 0
        out += t
    return out, 1

def hx(s):
    if isinstance(s, str):
        s = s.encode('latin-1')
    return s.hex() or '-'

def res(tokens, limit):
    out, fits = cut(tokens, limit)
    return hx(out) + ' ' + str(fits)

def loose(tokens):
    # Lower-case digits now and then, and needless escapes of plain bytes.
    out = ''
    for t in tokens:
        if t.startswith('+') and random.random() < 0.3:
            t = t.lower()
        elif len(t) == 1 and random.random() < 0.1:
            t = '+%02x' % ord(t)
        out += t
    return out

for i in range(400):
    data = rand_bytes(random.randint(0, 120))
    sev = random.choice(list(EXTRA))
    print('E', sev, hx(data), res(xtext(data, sev), 252))
    wire = loose(xtext(data))
    if len(wire) <= 252:
        print('D', 0, hx(wire), res(display(data), 252))
    shown, fits = cut(display(data), 252)
    if fits:
        print('R', sev, hx(shown), res(xtext(data, sev), 252))
for i in range(20):
    if i % 2:
        # Backslashes triple in the display form, so this one may not fit.
        data = bytes(random.choice(b'\\\\\\a') for _ in range(random.randint(2000, 4000)))
    else:
        data = rand_bytes(random.randint(1000, 2700))
    print('B', 0, hx(loose(xtext(data))), res(display(data), 8192))
)PY";

std::string unhex(const std::string &h) {
    if (h == "-") return "";
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

TEST(XtextModel, RandomDataAgreesWithPythonModel) {
    vorl::test::TempDir dir;
    const std::string script = dir.write("xtext_model.py", kModel);
    int status = -1;
    std::istringstream lines(vorl::test::run_command("python3 " + script, &status));
    ASSERT_EQ(status, 0);
    std::map<std::string, int> seen, cut;
    std::string kind, src, expected;
    int severity = 0, fits = 0;
    while (lines >> kind >> severity >> src >> expected >> fits) {
        ++seen[kind];
        cut[kind] += fits == 0;
        const std::string in = unhex(src), want = unhex(expected);
        Result r;
        if (kind == "E") r = encode(in, -252, severity);
        else if (kind == "R") r = encode(in, 0, severity);
        else if (kind == "D") r = decode(in);
        else r = bigdecode(in);
        EXPECT_EQ(r.text, want) << kind << " " << severity << " " << src;
        EXPECT_EQ(r.ok, fits != 0) << kind << " " << severity << " " << src;
    }
    EXPECT_EQ(seen["E"], 400);
    EXPECT_GT(seen["D"], 100);
    EXPECT_GT(seen["R"], 100);
    EXPECT_EQ(seen["B"], 20);
    // Both sides of the limits were met.
    EXPECT_GT(cut["E"], 20);
    EXPECT_LT(cut["E"], 380);
    EXPECT_GT(cut["B"], 0);
    EXPECT_LT(cut["B"], 20);
}

}  // namespace
