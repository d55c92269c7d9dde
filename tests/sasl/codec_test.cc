// Base64 of exchange data against Python's base64, the decoder's lax ends
// and buffer limits, the UTF-8 check and the erasing of passwords.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "vorl/sasl/sasl.h"

namespace {

// Two lower-case digits for each byte, high half first. The loop variable is unsigned, so byte
// 0xA9 indexes digits 10 and 9 and never a negative place. As the result holds only 0-9 and a-f,
// python_base64 can put it between single quotes in a shell command.
std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// Python's base64 of each input, one line each.
std::vector<std::string> python_base64(const std::vector<std::string> &inputs) {
    std::string cmd =
        "/usr/bin/python3 -c 'import base64, sys\n"
        "for a in sys.argv[1:]: print(base64.b64encode(bytes.fromhex(a)).decode())' ";
    // Each input is its own quoted argument. An empty input becomes '' and still prints an empty
    // line, which keeps line k of the output matched with input k.
    for (const std::string &in : inputs) cmd += " '" + hex(in) + "'";
    int status = -1;
    std::istringstream out(vorl::test::run_command(cmd, &status));
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and this function must
    // return one. A failed run is stopped by the caller's comparison of the sizes.
    EXPECT_EQ(status, 0) << "python3 is needed (CI installs it)";
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

// Output buffers carry a guard after outmax that must stay untouched.
constexpr char kGuard = '\x5a';
// A routine that writes up to 8 bytes too far still lands inside the vector, so the overrun shows
// as a changed guard and not as heap damage.
constexpr std::size_t kGuardBytes = 8;

// The routine under test may use bytes 0 to outmax - 1; the 8 after them are the guard. With
// outmax 0 the whole buffer is guard and its address is still a real one.
struct Out {
    std::vector<char> buf;
    unsigned outmax;
    explicit Out(unsigned max) : buf(max + kGuardBytes, kGuard), outmax(max) {}
    bool guard_intact() const {
        for (std::size_t k = outmax; k < buf.size(); ++k)
            if (buf[k] != kGuard) return false;
        return true;
    }
};

TEST(SaslCodec, EncodingAgreesWithPythonAndDecodesBack) {
    // A fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(4648);
    std::vector<std::string> inputs;
    // Lengths 0 to 64 meet each remainder by 3, and with it each form of padding: none, one or two
    // signs.
    for (unsigned n = 0; n <= 64; ++n) {
        std::string s(n, '\0');
        for (char &c : s) c = char(rng());
        inputs.push_back(s);
    }
    for (int k = 0; k < 20; ++k) {
        std::string s(rng() % 700, '\0');
        for (char &c : s) c = char(rng());
        inputs.push_back(s);
    }
    auto want = python_base64(inputs);
    // Must stop the test on a mismatch, since the loop below indexes want by the inputs'
    // positions.
    ASSERT_EQ(want.size(), inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const std::string &in = inputs[k];
        SCOPED_TRACE(in.size());
        // The tightest buffer that should do: the text and its NUL. Three bytes encode to 4
        // characters and need 5.
        Out enc(unsigned(want[k].size() + 1));
        unsigned len = 9999;
        ASSERT_EQ(sasl_encode64(in.data(), unsigned(in.size()), enc.buf.data(), enc.outmax, &len), SASL_OK);
        EXPECT_EQ(std::string(enc.buf.data()), want[k]);
        EXPECT_EQ(len, want[k].size());
        EXPECT_TRUE(enc.guard_intact());
        Out dec(unsigned(in.size() + 1));
        ASSERT_EQ(sasl_decode64(want[k].data(), unsigned(want[k].size()), dec.buf.data(), dec.outmax, &len), SASL_OK);
        // Built with the length, because the random data may hold NUL bytes that would cut a plain
        // C string.
        EXPECT_EQ(std::string(dec.buf.data(), len), in);
        EXPECT_EQ(dec.buf[len], '\0');
        EXPECT_TRUE(dec.guard_intact());
    }
}

// Too little room is no error: the result is SASL_OK with the whole groups that fit beside the
// NUL. "abcd" needs 9 bytes; given 8, the first group and its NUL take 5, the second does not fit,
// and "YWJj" with length 4 comes back. A caller has to look at the length to notice the cut.
TEST(SaslCodec, ShortEncodingBufferCutsAtAGroup) {
    struct Case {
        const char *in;
        unsigned outmax;
        const char *out;
    };
    const Case cases[] = {
        {"abc", 4, ""},         {"abc", 5, "YWJj"},     {"ab", 5, "YWI="},          {"a", 5, "YQ=="},
        {"a", 4, ""},           {"abcd", 8, "YWJj"},    {"abcd", 9, "YWJjZA=="},    {"abcdef", 12, "YWJjZGVm"},
        {"abcdefg", 12, "YWJjZGVm"}, {"", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " " + std::to_string(c.outmax));
        Out out(c.outmax);
        unsigned len = 9999;
        EXPECT_EQ(sasl_encode64(c.in, unsigned(strlen(c.in)), out.buf.data(), c.outmax, &len), SASL_OK);
        EXPECT_STREQ(out.buf.data(), c.out);
        EXPECT_EQ(len, strlen(c.out));
        EXPECT_TRUE(out.guard_intact());
    }
    // No room even for the NUL: nothing is written.
    Out none(0);
    unsigned len = 9999;
    EXPECT_EQ(sasl_encode64("abc", 3, none.buf.data(), 0, &len), SASL_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(none.guard_intact());
    // The length pointer is optional, even when there is no room at all.
    EXPECT_EQ(sasl_encode64("abc", 3, none.buf.data(), 0, nullptr), SASL_OK);
}

TEST(SaslCodec, DecodingEndsAtPaddingOrAnyStrangerInPlaceThreeOrFour) {
    struct Case {
        // A std::string and not a C string, so that a row can carry a NUL inside the text.
        std::string in;
        unsigned outmax;
        int rc;
        std::string out;
    };
    // Two good characters make the first byte of a group: in "QU*D", Q is 16 and U is 20, giving
    // 16 * 4 + 20 / 16 = 65, "A", and the low bits of U are dropped. Room is needed for the bytes
    // and a NUL, so "QUJDQUJD" with its 6 bytes fails at 6 and passes at 7.
    const Case cases[] = {
        {"QQ==", 16, SASL_OK, "A"},
        {"QQ", 16, SASL_OK, "A"},
        {"QQ=", 16, SASL_OK, "A"},
        {"QUI", 16, SASL_OK, "AB"},
        {"QUI=", 16, SASL_OK, "AB"},
        {"QUJD", 16, SASL_OK, "ABC"},
        {"QQ==QUJD", 16, SASL_OK, "A"},       // what follows the padding is ignored
        {"QU*D", 16, SASL_OK, "A"},           // a stranger in place 3
        {"QUI*QUJD", 16, SASL_OK, "AB"},      // a stranger in place 4
        {"QUJDQQ\nD", 16, SASL_OK, "ABCA"},   // a line end in place 3
        {"QUJDQ\nJD", 16, SASL_BADPROT, ""}, // a line end in place 2
        {std::string("QU\0D", 4), 16, SASL_OK, "A"},
        {"", 16, SASL_OK, ""},
        {"Q", 16, SASL_BADPROT, ""},
        {"QUJDQ", 16, SASL_BADPROT, ""},      // a last group of one character
        {"=QQQ", 16, SASL_BADPROT, ""},
        {"Q=QQ", 16, SASL_BADPROT, ""},
        {"QUJD\nQUJ", 16, SASL_BADPROT, ""},  // a line end opens the second group
        {"QUJD*A==", 16, SASL_BADPROT, ""},
        {"QUJD", 3, SASL_BUFOVER, ""},
        {"QUJD", 4, SASL_OK, "ABC"},
        {"QUJDQUJD", 6, SASL_BUFOVER, ""},
        {"QUJDQUJD", 7, SASL_OK, "ABCABC"},
        {"QQ==", 1, SASL_BUFOVER, ""},
        {"", 0, SASL_BUFOVER, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("\"" + c.in + "\" into " + std::to_string(c.outmax));
        Out out(c.outmax);
        unsigned len = 9999;
        EXPECT_EQ(sasl_decode64(c.in.data(), unsigned(c.in.size()), out.buf.data(), c.outmax, &len), c.rc);
        // Asked of the failing rows too; what the bytes before outmax hold after a failure is left
        // open.
        EXPECT_TRUE(out.guard_intact());
        if (c.rc == SASL_OK) {
            EXPECT_EQ(len, c.out.size());
            EXPECT_EQ(std::string(out.buf.data(), len), c.out);
            EXPECT_EQ(out.buf[len], '\0');
        } else {
            EXPECT_EQ(len, 9999u) << "outlen is left alone on failure";
        }
    }
}

TEST(SaslCodec, Utf8CheckAsSpecifiedForTheExchange) {
    struct Case {
        std::string text;
        int rc;
    };
    const Case cases[] = {
        {"a\xC3\xA9", SASL_OK},
        {"plain ascii", SASL_OK},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", SASL_OK},
        {"a\xC3", SASL_OK},                       // cut short by the end
        {"\xE2\x82", SASL_OK},
        {"\xF8\x88\x80\x80\x80", SASL_OK},        // five-byte lead
        {"\xFC\x84\x80\x80\x80\x80", SASL_OK},    // six-byte lead
        {"\xA9", SASL_BADPROT},
        {"\xC3\x41", SASL_BADPROT},
        {"\xE2\x82\x41", SASL_BADPROT},
        {"\xC3\xA9\xA9", SASL_BADPROT},
        {"ab\rcd", SASL_BADPROT},
        {"ab\ncd", SASL_BADPROT},
        {std::string("ab\0cd", 5), SASL_BADPROT},
        {"abc\r", SASL_BADPROT},
        {"a\xFE", SASL_BADPROT},
        {"\xFF" "a", SASL_BADPROT},
    };
    for (const Case &c : cases) {
        // Shown in hex, since the texts hold line ends, NULs and broken sequences.
        SCOPED_TRACE(hex(c.text));
        EXPECT_EQ(sasl_utf8verify(c.text.data(), unsigned(c.text.size())), c.rc);
    }
    // Length 0: the text ends at its NUL, which is no stop before the end.
    EXPECT_EQ(sasl_utf8verify("a\xC3\xA9", 0), SASL_OK);
    // Length 0 does not mean empty text: the stray continuation byte is still found.
    EXPECT_EQ(sasl_utf8verify("\xA9z", 0), SASL_BADPROT);
    EXPECT_EQ(sasl_utf8verify("", 0), SASL_OK);
}

// Erases 6 of 8 characters; the two left over show that the routine goes by the given length and
// not by the NUL.
TEST(SaslCodec, ErasepassClearsExactlyTheGivenBytes) {
    char pass[] = "secret!!";
    sasl_erasepass(pass, 6);
    EXPECT_EQ(std::string(pass, 8), std::string(6, '\0') + "!!");
}

}  // namespace
