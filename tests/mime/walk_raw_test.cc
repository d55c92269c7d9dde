// Raw-byte input: line splitting by the line-end settings, BINARY leaves
// delivered base64-encoded, boundaries split across pieces, and a last
// line without a line end.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "walk_kit.h"

namespace {

using walk_kit::walk;

// Turns the leaf's base64 lines back into bytes. The decoder wants one unbroken run, so the line
// feeds go first.
std::string decode_base64(const std::string &lines) {
    std::string joined;
    for (char c : lines)
        if (c != '\n') joined += c;
    // Four characters decode to three bytes, so a buffer as long as the input is large enough.
    std::string out(joined.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(joined.data()),
                            static_cast<int>(joined.size()));
    // Returned as text so that the caller's comparison fails with a readable value.
    if (n < 0) return "<invalid base64>";
    size_t pad = 0;
    while (pad < 2 && pad < joined.size() && joined[joined.size() - 1 - pad] == '=') ++pad;
    // EVP_DecodeBlock counts padding as decoded zero bytes. "YQ==" gives n = 3 with pad = 2, which
    // leaves the single byte "a".
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Goes down into the one leaf and collects its lines until a reply of 128 or more, which includes
// the 139 at the end.
std::vector<std::string> lines_of(walk &w) {
    std::vector<std::string> out;
    da_part k;
    // An ASSERT cannot be used here, because it returns without a value and this function returns
    // a vector.
    EXPECT_EQ(w.down(&k), 9);
    std::string l;
    while (w.line(&l) < 128) out.push_back(l);
    return out;
}

struct split_case {
    const char *body;
    boolean lf_enough, cr_enough;
    std::vector<std::string> lines;
};

class WalkRawLines : public testing::TestWithParam<std::tuple<split_case, size_t>> {};

TEST_P(WalkRawLines, LineEndSettings) {
    const auto &[c, piece] = GetParam();
    walk w(std::string("Subject: x\r\n\r\n") + c.body, piece);
    // Both settings must be in place before lines_of makes the first read. The header's CRLF line
    // ends work under each combination.
    w.ctx->lf_enough = c.lf_enough;
    w.ctx->cr_enough = c.cr_enough;
    EXPECT_EQ(lines_of(w), c.lines);
}

// With lf_enough alone, the CR in "c\rd" stays data; with neither setting, "b\nc" stays one line.
// With both, a CRLF still counts once, so no empty line follows "b". Delivered lines end in a line
// feed, even "last", which had none. Pieces of one byte put the CR and LF of a pair into different
// reads.
INSTANTIATE_TEST_SUITE_P(
    Splits, WalkRawLines,
    testing::Combine(
        testing::Values(split_case{"a\r\nb\nc\rd\r\n", 1, 0, {"a\n", "b\n", "c\rd\n"}},
                        split_case{"a\r\nb\nc\r\n", 0, 0, {"a\n", "b\nc\n"}},
                        split_case{"a\rb\r\nc\n", 1, 1, {"a\n", "b\n", "c\n"}},
                        split_case{"one\r\nlast", 1, 0, {"one\n", "last\n"}},
                        split_case{"", 1, 0, {}}),
        testing::Values(size_t{1}, size_t{2}, size_t{5}, size_t{8192})),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// Makes repeatable test bytes, since the same seed gives the same sequence. About one draw in
// fifty adds a near miss of the boundary.
std::string payload(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    // Near misses of the boundary "--bin", and line ends; no real one.
    const char *tricky[] = {"\r\n--bi", "\r\n--binX\r\n", "\n--bi", "\r\n", "--binX--", "\r"};
    while (s.size() < n) {
        if (rng() % 50 == 0)
            s += tricky[rng() % 6];
        else
            s += static_cast<char>(rng() % 256);
    }
    // The last addition may run past n. The cut can also shorten "--binX" to "--bin", so the
    // search for real boundaries has to come after it.
    s.resize(n);
    for (size_t at = s.find("--bin"); at != std::string::npos; at = s.find("--bin", at + 1))
        if (at + 5 >= s.size() || s[at + 5] != 'X') s[at + 4] = 'N';
    return s;
}

// The CRLF after the data belongs to the boundary and must not show up in the decoded leaf. The
// text part that follows shows whether the walk found its place again after the binary bytes.
std::string binary_message(const std::string &data, const char *encoding) {
    return "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"bin\"\r\n\r\n"
           "preamble\r\n--bin\r\nContent-Type: application/octet-stream\r\n"
           "Content-Transfer-Encoding: " +
           std::string(encoding) + "\r\n\r\n" + data +
           "\r\n--bin\r\nContent-Type: text/plain\r\n\r\nafter\r\n--bin--\r\nepilogue\r\n";
}

class WalkRawBinary : public testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(WalkRawBinary, LeafComesOutAsBase64OfItsBytes) {
    const auto &[size, piece] = GetParam();
    std::string data = payload(size, static_cast<unsigned>(size));
    walk w(binary_message(data, "binary"), piece);
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_monolithic);
    EXPECT_EQ(w.bottom()->encoding, 7);
    ASSERT_NE(w.bottom()->headers[he_content_transfer_encoding], nullptr);
    // The header line itself is changed to match what is delivered, while the level's encoding
    // still holds the value for the binary input.
    EXPECT_EQ(walk_kit::lower(walk_kit::text_of(w.bottom()->headers[he_content_transfer_encoding]->ltext)),
              "base64");
    std::string text = w.leaf();
    EXPECT_EQ(decode_base64(text), data);
    size_t longest = 0, start = 0;
    // Measures the longest line without its line feed. A full line of 80 characters carries 60
    // bytes, so data of 120 bytes or more must fill at least one.
    for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
        longest = std::max(longest, at - start);
    // Full lines hold 80 characters.
    if (data.size() >= 120) EXPECT_EQ(longest, 80u);
    else EXPECT_LE(longest, 80u);
    EXPECT_EQ(w.ctx->binary_input, 1);
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    // In a text leaf the line end before the boundary is delivered, as a line feed; in the binary
    // leaf above it was dropped.
    EXPECT_EQ(w.leaf(), "after\n");
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.down(&k), 139);
    EXPECT_EQ(w.up(), 9);
}

// Sizes put the boundary across the walk's 8192-byte pieces.
INSTANTIATE_TEST_SUITE_P(Sizes, WalkRawBinary,
                         testing::Combine(testing::Values(size_t{0}, size_t{1}, size_t{100},
                                                          size_t{8185}, size_t{8189}, size_t{8190},
                                                          size_t{8191}, size_t{8192},
                                                          size_t{20000}),
                                          testing::Values(size_t{7}, size_t{4096},
                                                          size_t{8192})));

// The payload is not really compressed. The leaf has to decode to the very same bytes, so the walk
// only wraps them and changes the label.
TEST(WalkRawBinary, CompressedBinaryIsLabelledCompressedBase64) {
    std::string data = payload(3000, 3);
    walk w(binary_message(data, "compressed-binary"), 8192);
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.bottom()->encoding, 8);
    EXPECT_EQ(walk_kit::lower(walk_kit::text_of(w.bottom()->headers[he_content_transfer_encoding]->ltext)),
              "compressed-base64");
    EXPECT_EQ(decode_base64(w.leaf()), data);
}

// No boundary can end this leaf, so the data runs to the end of the source, and 10000 bytes in
// pieces of 1000 must all arrive.
TEST(WalkRawBinary, ATopLevelBinaryMessageRunsToTheEnd) {
    std::string data = payload(10000, 5);
    walk w("Content-Type: application/octet-stream\nContent-Transfer-Encoding: binary\n\n" + data, 1000);
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(decode_base64(w.leaf()), data);
    // The same count as for a text leaf at the top level whose source has ended.
    EXPECT_EQ(w.ctx->ups_needed, 2);
    EXPECT_EQ(w.up(), 9);
}

}  // namespace
