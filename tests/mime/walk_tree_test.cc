// The part trees the MIME walk presents for generated messages, against
// the trees Python's email package reads from the same messages.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "walk_kit.h"

namespace {

struct generated {
    std::string message, tree;
};

generated generate(const std::string &name) {
    std::string dir = testing::TempDir();
    std::string cmd = std::string("python3 ") + VORL_SOURCE_DIR + "/tests/mime/walk_messages.py " +
                      name + " " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto slurp = [](const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    return {slurp(dir + "/" + name + ".eml"), slurp(dir + "/" + name + ".tree")};
}

class WalkTree : public testing::TestWithParam<const char *> {};

TEST_P(WalkTree, MatchesPythonEmail) {
    generated g = generate(GetParam());
    ASSERT_FALSE(g.message.empty());
    walk_kit::walk w(g.message);
    std::string t = walk_kit::tree(w);
    EXPECT_EQ(t, g.tree);
    if (std::getenv("WALK_SHOW")) std::fprintf(stderr, "%s", t.c_str());
    // Every line was read once, and nothing after the end.
    EXPECT_LE(w.src.reads_after_end, 1);
    EXPECT_EQ(w.ctx->level_count, 0);
}

// Raw-byte input: the BINARY part comes out as BASE64 of the bytes Python
// reads as its payload; the text parts around it are intact.
TEST(WalkTreeRaw, BinaryPartAgainstPythonPayload) {
    generated g = generate("binary");
    std::ifstream f(testing::TempDir() + "/binary.bin", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string payload = ss.str();
    ASSERT_GT(payload.size(), 10000u);
    walk_kit::walk w(g.message, 4096);
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "before\n");
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.bottom()->encoding, 7);
    std::string encoded = w.leaf();
    std::string joined;
    for (char c : encoded)
        if (c != '\n') joined += c;
    std::string decoded(joined.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(decoded.data()),
                            reinterpret_cast<const unsigned char *>(joined.data()),
                            static_cast<int>(joined.size()));
    ASSERT_GE(n, 0);
    size_t pad = joined.size() >= 2 && joined[joined.size() - 2] == '=' ? 2
                 : !joined.empty() && joined.back() == '='                ? 1
                                                                          : 0;
    decoded.resize(static_cast<size_t>(n) - pad);
    EXPECT_TRUE(decoded == payload) << decoded.size() << " bytes against " << payload.size();
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "after\n");
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.down(&k), 139);
}

// A base64-encoded multipart: its boundaries are found in the decoded text.
INSTANTIATE_TEST_SUITE_P(Generated, WalkTree,
                         testing::Values("nested", "deep", "digest", "report", "base64"));

}  // namespace
