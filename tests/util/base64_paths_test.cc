// base64_paths_test.cc - the base64 coders' scalar, SSSE3 and AVX2 paths
// over the same generated inputs, through the engine's entry points: every
// length 0..300 and some large ones, whole, in pieces and in body lines,
// with blanks and line breaks among the characters and every other byte
// value at every position of the vector steps.
//
// Oracles: OpenSSL (EVP_EncodeBlock, EVP_DecodeBlock) and the source data
// for what they cover; the scalar path, byte for byte and line for line,
// for the rest (padding and "*" stretches in odd places, line cutting
// under a terminator convention).

#include <openssl/evp.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "encdec_fixture.h"
#include "util/base64_path.h"
#include "vorl/util/encdec.h"

using namespace encdec_fixture;
using vorl::encdec::base64_path;

namespace {

const char *path_name(base64_path p) {
    switch (p) {
    case base64_path::scalar: return "Scalar";
    case base64_path::ssse3: return "Ssse3";
    case base64_path::avx2: return "Avx2";
    }
    return "Unknown";
}

}  // namespace

namespace vorl::encdec {
// How a failing case names its path.
void PrintTo(base64_path p, std::ostream *os) { *os << path_name(p); }
}  // namespace vorl::encdec

namespace {

std::string openssl_encode(const std::string &data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Padded base64 without blanks; EVP_DecodeBlock counts padding as zero
// bytes, which are taken off again.
std::string openssl_decode(const std::string &text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    EXPECT_GE(n, 0) << "OpenSSL refused " << text;
    out.resize(static_cast<size_t>(std::max(n, 0)));
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
    return out;
}

std::vector<std::string> cut(const std::string &text, size_t n) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size(); at += n) out.push_back(text.substr(at, n));
    return out;
}

std::vector<Line> as_lines(const std::vector<std::string> &texts) {
    std::vector<Line> lines;
    for (const std::string &t : texts) lines.push_back({t, 0});
    return lines;
}

// The encoded lines of data handed over in pieces; with terminator set,
// every piece ends a source line.  A raw_maxlen above 0 is put into the
// record after the start, as a caller may (the engine then only holds it
// within the buffer).
std::vector<Line> encode_pieces(const std::vector<std::string> &pieces, int32_t maxlen = 0,
                                int terminator = encdec_term_NONE, int32_t raw_maxlen = 0) {
    CodecRun run(true, content_encoding_base64, terminator, maxlen);
    if (raw_maxlen > 0) run.rec.maxlen = raw_maxlen;
    for (size_t i = 0; i < pieces.size(); ++i)
        EXPECT_EQ(run.put(pieces[i], terminator != encdec_term_NONE, i + 1 == pieces.size()), RP_OK);
    if (pieces.empty()) {
        EXPECT_EQ(run.put("", false, true), RP_OK);
    }
    return run.lines;
}

std::vector<Line> decode_pieces(const std::vector<std::string> &pieces, int terminator = encdec_term_NONE,
                                int32_t maxlen = BIGVSTRING_CAPACITY) {
    CodecRun run(false, content_encoding_base64, terminator, maxlen);
    for (size_t i = 0; i < pieces.size(); ++i) run.get(pieces[i], i + 1 == pieces.size());
    if (pieces.empty()) run.get("", true);
    return run.lines;
}

// What f gives on the scalar path.
template <typename F>
auto on_scalar(F f) {
    const base64_path keep = vorl::encdec::base64_current_path();
    EXPECT_TRUE(vorl::encdec::base64_force_path(base64_path::scalar));
    auto result = f();
    EXPECT_TRUE(vorl::encdec::base64_force_path(keep));
    return result;
}

// Every case runs once per path; a path the processor lacks is skipped
// with the reason.
class Base64Path : public ::testing::TestWithParam<base64_path> {
  protected:
    void SetUp() override {
        if (!vorl::encdec::base64_force_path(GetParam()))
            GTEST_SKIP() << "the processor has no " << path_name(GetParam()) << " path";
        ASSERT_EQ(vorl::encdec::base64_current_path(), GetParam());
    }
    void TearDown() override { vorl::encdec::base64_force_path(vorl::encdec::base64_best_path()); }
};

// The lengths every case covers: all short ones, and large ones around
// the vector steps and the engine's piece size.
std::vector<size_t> lengths() {
    std::vector<size_t> n;
    for (size_t i = 0; i <= 300; ++i) n.push_back(i);
    for (size_t big : {1023u, 6143u, 6144u, 6145u, 8191u, 8192u, 8193u, 65543u, (1u << 20) + 1})
        n.push_back(big);
    return n;
}

TEST_P(Base64Path, EncodingMatchesOpensslAndScalar) {
    std::mt19937 rng(2024);
    for (size_t n : lengths()) {
        const std::string data = random_bytes(rng, n);
        const std::string want = openssl_encode(data);
        const std::vector<std::string> calls = n == 0 ? std::vector<std::string>{} : cut(data, BIGVSTRING_CAPACITY);
        const std::vector<std::string> random_calls = random_pieces(rng, data, n < 1000 ? 100 : 5000);
        // Body lines of 64, and header lines of 28 and 76 (lengths that are
        // not a multiple of a vector step).
        for (int32_t maxlen : {0, -30, -77}) {
            const size_t width = maxlen == 0 ? 64 : maxlen == -30 ? 28 : 76;
            for (const auto *pieces : {&calls, &random_calls}) {
                const std::vector<Line> got = encode_pieces(*pieces, maxlen);
                EXPECT_EQ(got, as_lines(cut(want, width))) << "length " << n << " maxlen " << maxlen;
                EXPECT_EQ(got, on_scalar([&] { return encode_pieces(*pieces, maxlen); }))
                    << "length " << n << " maxlen " << maxlen;
            }
        }
    }
}

// Line lengths set in the record by hand, that are no whole number of
// groups or are longer than the engine's pieces.
TEST_P(Base64Path, EncodingOddLineLengthsMatchesScalar) {
    std::mt19937 rng(31);
    const std::string data = random_bytes(rng, 30000);
    const std::vector<std::string> pieces = random_pieces(rng, data, BIGVSTRING_CAPACITY);
    for (int32_t maxlen : {1, 3, 30, 31, 65, 129, 4097, 9000}) {
        const std::vector<Line> got = encode_pieces(pieces, 0, encdec_term_NONE, maxlen);
        EXPECT_EQ(got, on_scalar([&] { return encode_pieces(pieces, 0, encdec_term_NONE, maxlen); }))
            << "maxlen " << maxlen;
        std::string joined;
        for (size_t i = 0; i < got.size(); ++i) {
            if (i + 1 < got.size()) {
                EXPECT_EQ(got[i].text.size(), static_cast<size_t>(std::min(maxlen, BIGVSTRING_CAPACITY))) << "maxlen " << maxlen;
            }
            joined += got[i].text;
        }
        EXPECT_EQ(joined, openssl_encode(data)) << "maxlen " << maxlen;
    }
}

// Source lines: each piece ends a line, whose terminator is encoded with
// it.
TEST_P(Base64Path, EncodingSourceLinesMatchesOpensslAndScalar) {
    std::mt19937 rng(77);
    for (int terminator : {encdec_term_LF, encdec_term_CRLF}) {
        for (size_t n : {0u, 1u, 47u, 48u, 100u, 300u, 20000u}) {
            const std::vector<std::string> pieces = random_pieces(rng, random_bytes(rng, n, true), 200);
            std::string source;
            for (const std::string &p : pieces) source += p + terminator_text(terminator);
            const std::vector<Line> got = encode_pieces(pieces, 0, terminator);
            EXPECT_EQ(got, as_lines(cut(openssl_encode(source), 64))) << "length " << n;
            EXPECT_EQ(got, on_scalar([&] { return encode_pieces(pieces, 0, terminator); })) << "length " << n;
        }
    }
}

// Inserts sep into text after every width characters.
std::string broken(const std::string &text, size_t width, const std::string &sep) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += width) out += text.substr(at, width) + sep;
    return out;
}

TEST_P(Base64Path, DecodingMatchesOpensslAndScalar) {
    std::mt19937 rng(4048);
    for (size_t n : lengths()) {
        const std::string data = random_bytes(rng, n);
        const std::string text = openssl_encode(data);
        ASSERT_EQ(openssl_decode(text), data) << "length " << n;
        // One long line in pieces of the engine's size, body lines of 76 a
        // call, random pieces, and lines with their breaks or blanks kept
        // among the characters.
        const std::vector<std::vector<std::string>> forms = {
            cut(text, BIGVSTRING_CAPACITY),
            cut(text, 76),
            random_pieces(rng, text, n < 1000 ? 100 : 5000),
            cut(broken(text, 76, "\r\n"), BIGVSTRING_CAPACITY),
            cut(broken(text, 64, "\n"), 1000),
            cut(broken(text, 13, " \t"), BIGVSTRING_CAPACITY),
        };
        for (size_t f = 0; f < forms.size(); ++f) {
            const std::vector<Line> got = decode_pieces(forms[f]);
            EXPECT_EQ(got, as_lines(cut(data, BIGVSTRING_CAPACITY))) << "length " << n << " form " << f;
            EXPECT_EQ(got, on_scalar([&] { return decode_pieces(forms[f]); })) << "length " << n << " form " << f;
        }
        // Decoded line breaks cut the output lines, and short lines go
        // through the engine's byte sink.
        for (const auto &mode : {std::pair{encdec_term_LF, BIGVSTRING_CAPACITY}, std::pair{encdec_term_NONE, 100},
                                 std::pair{encdec_term_UNIX, 50}}) {
            const int terminator = mode.first;
            const int32_t maxlen = mode.second;
            const std::vector<std::string> &pieces = forms[2];
            EXPECT_EQ(decode_pieces(pieces, terminator, maxlen),
                      on_scalar([&] { return decode_pieces(pieces, terminator, maxlen); }))
                << "length " << n << " terminator " << terminator << " maxlen " << maxlen;
        }
    }
}

// Every byte value put in the place of each character, and inserted before
// each, of a text of several vector steps: a byte outside the alphabet
// other than "=" and "*" is ignored wherever it stands, so the data come
// out whole; for the others the scalar path says what comes out.
TEST_P(Base64Path, EveryByteAtEveryPosition) {
    std::mt19937 rng(99);
    const std::string data = random_bytes(rng, 150);
    const std::string text = openssl_encode(data);  // 200 characters, no padding
    ASSERT_EQ(text.size(), 200u);
    auto special = [](int b) {
        return b == '=' || b == '*' || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
               b == '+' || b == '/';
    };
    for (int b = 0; b < 256; ++b) {
        for (size_t i = 0; i <= text.size(); ++i) {
            std::string inserted = text;
            inserted.insert(i, 1, static_cast<char>(b));
            std::vector<std::string> cases = {inserted};
            if (i < text.size()) {
                std::string replaced = text;
                replaced[i] = static_cast<char>(b);
                cases.push_back(replaced);
            }
            for (size_t k = 0; k < cases.size(); ++k) {
                const std::vector<std::string> one = {cases[k]};
                const std::vector<Line> got = decode_pieces(one);
                if (!special(b) && k == 0) {
                    EXPECT_EQ(got, as_lines({data})) << "byte " << b << " inserted at " << i;
                }
                EXPECT_EQ(got, on_scalar([&] { return decode_pieces(one); }))
                    << "byte " << b << (k == 0 ? " inserted at " : " in place of ") << i;
                if (HasFailure()) return;
            }
        }
    }
}

// Padding and skipped stretches where a vector step would read them: the
// run ends, or the stretch is left out, exactly as on the scalar path.
TEST_P(Base64Path, PaddingAndStretchesMatchScalar) {
    std::mt19937 rng(5);
    const std::string text = openssl_encode(random_bytes(rng, 600));
    for (const std::string &mark : {std::string("="), std::string("=="), std::string("===="), std::string("*x*"),
                                    std::string("*"), std::string("*ab\n*"), std::string("A=")}) {
        for (size_t i = 0; i <= 300; i += 1 + i % 7) {
            std::string t = text;
            t.insert(i, mark);
            for (const auto &pieces : {std::vector<std::string>{t}, cut(t, 33), cut(t, 76)}) {
                EXPECT_EQ(decode_pieces(pieces), on_scalar([&] { return decode_pieces(pieces); }))
                    << "mark " << mark << " at " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Base64Path,
                         ::testing::Values(base64_path::scalar, base64_path::ssse3, base64_path::avx2),
                         [](const auto &info) { return path_name(info.param); });

// The coders take the widest path the processor has, and a path it lacks
// cannot be forced.
TEST(Base64PathChoice, WidestPathOfTheProcessor) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    const base64_path want = __builtin_cpu_supports("avx2")    ? base64_path::avx2
                             : __builtin_cpu_supports("ssse3") ? base64_path::ssse3
                                                               : base64_path::scalar;
#else
    const base64_path want = base64_path::scalar;
#endif
    EXPECT_EQ(vorl::encdec::base64_best_path(), want);
    EXPECT_EQ(vorl::encdec::base64_current_path(), want);
    EXPECT_TRUE(vorl::encdec::base64_force_path(base64_path::scalar));
    EXPECT_EQ(vorl::encdec::base64_current_path(), base64_path::scalar);
    EXPECT_EQ(vorl::encdec::base64_force_path(base64_path::avx2), want == base64_path::avx2);
    EXPECT_TRUE(vorl::encdec::base64_force_path(want));
    EXPECT_EQ(vorl::encdec::base64_current_path(), want);
}

}  // namespace
