// digest_test.cc - the six message digests and the context framework.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>

#include "md/md_oracle.h"
#include "support/testkit.h"
#include "vorl/md.h"

namespace {

using namespace mdtest;

// The algorithms that keep a state and yield a digest. haval and tiger have names but no state, so
// they are left to the context test, which expects empty output from them.
const md_algorithms kAll[] = {md2, md4, md5, sha, rmd128, rmd160};

// Eighty digits, so the text runs past one 64-byte block and leaves 16 bytes in the second. This
// string and the ones below must stay above kVectors, which copies them: objects in one file are
// initialised in the order of their definitions.
const std::string kDigits8 = [] {
    std::string s;
    for (int k = 0; k < 8; ++k) s += "1234567890";
    return s;
}();
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::string kAlpha = "abcdefghijklmnopqrstuvwxyz";
// At 56 characters the text itself fits a 64-byte block, but the padding byte and the 8-byte
// length no longer do (56 + 1 + 8 = 65), so the padding spills into a second block.
const std::string kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// A million bytes are exactly 15625 blocks of 64, so nothing is left over and the padding forms a
// block of its own.
const std::string kMillionA(1000000, 'a');

// One known answer. The digest must be written in lower-case hexadecimal, because it is compared
// as text with what hex() returns.
struct Vector {
    md_algorithms alg;
    std::string text;
    const char *digest;
};

// The published test suites: RFC 1319, 1320, 1321, FIPS 180-1 and the
// RIPEMD authors' lists.
const Vector kVectors[] = {
    {md2, "", "8350e5a3e24c153df2275c9f80692773"},
    {md2, "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {md2, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {md2, "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {md2, kAlpha, "4e8ddff3650292ab5a4108c3aa47940b"},
    {md2, kAlnum, "da33def2a42df13975352846c30338cd"},
    {md2, kDigits8, "d5976f79d83d3a0dc9806c3c66f3efd8"},
    {md4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {md4, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {md4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {md4, "message digest", "d9130a8164549fe818874806e1c7014b"},
    {md4, kAlpha, "d79e1c308aa5bbcdeea8ed63df412da9"},
    {md4, kAlnum, "043f8582f241db351ce627e153e7f0e4"},
    {md4, kDigits8, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {md5, kAlpha, "c3fcd3d76192e4007dfb496cca67e13b"},
    {md5, kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {md5, kDigits8, "57edf4a22be3c955ac49da2e2107b67a"},
    {sha, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {sha, kTwoBlock, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {sha, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {rmd128, "", "cdf26213a150dc3ecb610f18f6b38b46"},
    {rmd128, "a", "86be7afa339d0fc7cfc785e72f578d33"},
    {rmd128, "abc", "c14a12199c66e4ba84636b0f69144c77"},
    {rmd128, "message digest", "9e327b3d6e523062afc1132d7df9d1b8"},
    {rmd128, kAlpha, "fd2aa607f71dc8f510714922b371834e"},
    {rmd128, kTwoBlock, "a1aa0689d0fafa2ddc22e88b49133a06"},
    {rmd128, kAlnum, "d1e959eb179c911faea4624c60c5c702"},
    {rmd128, kDigits8, "3f45ef194732c2dbb2c4a2c769795fa3"},
    {rmd128, kMillionA, "4a7f5723f954eba1216c9d8f6320431f"},
    {rmd160, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {rmd160, "a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
    {rmd160, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {rmd160, "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    {rmd160, kAlpha, "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
    {rmd160, kTwoBlock, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
    {rmd160, kAlnum, "b0e20b6e3116640286ed3a87a5713079b21f5189"},
    {rmd160, kDigits8, "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
    {rmd160, kMillionA, "52783243c1697bdbe16d37f97f68f08325dc1528"},
};

TEST(DigestVectors, PublishedValuesWholeAndInPieces) {
    for (const auto &v : kVectors) {
        SCOPED_TRACE(std::string(md_hash_name(v.alg)) + " of " + std::to_string(v.text.size()) + " bytes");
        // The transcribed value itself is checked against the outside peer.
        if (auto peer = peer_digest(v.alg, v.text)) {
            // Runs just for algorithms with a peer at hand; rmd128 has none, so its values are
            // checked against our digest alone.
            EXPECT_EQ(hex(*peer), v.digest);
        }
        // Piece 0 feeds the text in the largest pieces a bigvstring takes, and 1 goes through
        // md_char. 63, 64 and 65 shift the data against the 64-byte block: with 63, the second
        // piece completes the first block with one byte and leaves 62 waiting.
        for (std::size_t piece : {0, 1, 63, 64, 65}) {
            if (piece == 1 && v.text.size() > 10000) continue;  // byte by byte below
            EXPECT_EQ(hex(our_digest(v.alg, v.text, piece)), v.digest) << "pieces of " << piece;
        }
    }
}

TEST(DigestVectors, MillionBytesOneAtATime) {
    for (md_algorithms alg : {sha, rmd160}) {
        md_type md;
        md_init(&md, alg);
        for (char c : kMillionA) md_char(&md, (unsigned char)c);
        vstring line;
        md_encode(&md, content_encoding_binary, FALSE, &line);
        // The right-hand side goes through md_bigvstring, whose result for these inputs is pinned
        // to the published value in the test above, so equality carries that value over to the
        // md_char path.
        EXPECT_EQ(text_of(line), our_digest(alg, kMillionA)) << md_hash_name(alg);
    }
}

TEST(DigestPeers, RandomInputsMatchOutsideImplementations) {
    // The fixed seed makes a failing length and piece size come back on the next run.
    std::mt19937 rng(1321);
    for (md_algorithms alg : kAll) {
        if (alg == rmd128) continue;  // no outside implementation exists here
        // Asks for the digest of an empty text just to learn whether a peer exists, since the loop
        // below dereferences its result without looking.
        bool have = peer_digest(alg, "").has_value();
        VORL_REQUIRE_PEER(have, std::string("no peer for ") + md_hash_name(alg));
        // The lengths sit around the padding limits: 55 bytes plus the padding byte and the 8-byte
        // length fill one 64-byte block exactly, 56 need a second one, and 119 and 120 repeat this
        // one block later.
        for (std::size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 8192, 20000}) {
            std::string data = random_bytes(rng, n);
            std::size_t piece = 1 + rng() % 100;
            EXPECT_EQ(hex(our_digest(alg, data, piece)), hex(*peer_digest(alg, data)))
                << md_hash_name(alg) << " " << n << " bytes in pieces of " << piece;
        }
    }
}

// The classic three-call interfaces agree with the framework, and MD5Final
// leaves nothing behind.
TEST(DigestClassic, ThreeCallInterfacesAndClearing) {
    // 80 + 62 = 142 bytes, more than two blocks. The MD4 split at 70 leaves 6 bytes buffered after
    // the first block, and the SHA-1 split at 3 makes the second call start in a nearly empty
    // buffer.
    const std::string text = kDigits8 + kAlnum;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    unsigned char out[20];
    MD4_CTX c4;
    MD4Init(&c4);
    MD4Update(&c4, p, 70);
    MD4Update(&c4, p + 70, unsigned(text.size() - 70));
    MD4Final(out, &c4);
    EXPECT_EQ(std::string((char *)out, 16), our_digest(md4, text));
    MD5_CTX c5;
    MD5Init(&c5);
    MD5Update(&c5, p, unsigned(text.size()));
    MD5Final(out, &c5);
    EXPECT_EQ(std::string((char *)out, 16), our_digest(md5, text));
    const MD5_CTX zero{};
    // Compares the whole object, so a single byte left over from the text or the state would show.
    // The digest itself lies in out and is not touched by the clearing.
    EXPECT_EQ(memcmp(&c5, &zero, sizeof c5), 0);
    SHA1_CTX c1;
    SHA1Init(&c1);
    SHA1Update(&c1, p, 3);
    SHA1Update(&c1, p + 3, unsigned(text.size() - 3));
    SHA1Final(out, &c1);
    EXPECT_EQ(std::string((char *)out, 20), our_digest(sha, text));
    MD2_CTX c2;
    MD2Init(&c2);
    MD2Update(&c2, p, unsigned(text.size()));
    MD2Final(&c2);
    // MD2Final takes no output buffer; the digest is read from the first 16 bytes of the context.
    EXPECT_EQ(std::string((char *)c2.buf, 16), our_digest(md2, text));
}

// With eol the text is followed by CR LF; a final LF stays for the classic
// digests and is dropped by the RIPEMD ones.
TEST(DigestFraming, EndOfLineHandling) {
    // fed holds the exact bytes that should reach the digest. For "abc\n" that is 6 bytes under
    // md5 (the LF stays, CR LF follows) but 5 under rmd160, where the LF is dropped first.
    struct Case {
        md_algorithms alg;
        std::string text, fed;
    } cases[] = {
        {md5, "abc", "abc\r\n"},     {md5, "abc\n", "abc\n\r\n"},   {sha, "abc\n", "abc\n\r\n"},
        {md2, "abc\n", "abc\n\r\n"}, {rmd160, "abc", "abc\r\n"},    {rmd160, "abc\n", "abc\r\n"},
        {rmd128, "abc\n", "abc\r\n"}, {md4, "", "\r\n"},
    };
    // Context a takes the text as a vstring and b as a bigvstring; both must frame the line end
    // alike.
    for (const auto &c : cases) {
        md_type a, b;
        md_init(&a, c.alg);
        md_init(&b, c.alg);
        vstring v = make_vstring(c.text);
        md_vstring(&a, &v, TRUE);
        bigvstring big;
        big.length = int32_t(c.text.size());
        memcpy(big.body, c.text.data(), c.text.size());
        md_bigvstring(&b, &big, TRUE);
        vstring la, lb;
        md_encode(&a, content_encoding_binary, FALSE, &la);
        md_encode(&b, content_encoding_binary, FALSE, &lb);
        EXPECT_EQ(hex(text_of(la)), hex(our_digest(c.alg, c.fed))) << md_hash_name(c.alg) << " " << c.text.size();
        EXPECT_EQ(text_of(la), text_of(lb));
    }
    // The expected values above come from our own digest, so one framed case is also tied to
    // OpenSSL.
    auto peer = openssl_digest(md5, "abc\n\r\n");
    ASSERT_TRUE(peer);
    md_type m;
    md_init(&m, md5);
    vstring v = make_vstring("abc\n");
    md_vstring(&m, &v, TRUE);
    vstring l;
    md_encode(&m, content_encoding_binary, FALSE, &l);
    EXPECT_EQ(text_of(l), *peer);
}

TEST(DigestEncode, HexBase64AndBinary) {
    for (md_algorithms alg : kAll) {
        std::string raw = our_digest(alg, "abc");
        md_type md;
        md_init(&md, alg);
        vstring v = make_vstring("abc"), line;
        md_vstring(&md, &v, FALSE);
        md_encode(&md, content_encoding_hexadecimal, FALSE, &line);
        std::string upper = hex(raw);
        // md_encode writes upper-case hexadecimal while hex() writes lower-case, hence the
        // folding.
        for (auto &c : upper) c = char(toupper(c));
        EXPECT_EQ(text_of(line), upper) << md_hash_name(alg);

        // The context is started anew because the encode above has finished the earlier digest.
        md_init(&md, alg);
        md_vstring(&md, &v, FALSE);
        md_encode(&md, content_encoding_base64, FALSE, &line);
        // A 20-byte digest gives 28 characters and a terminating zero; the count returned by
        // EVP_EncodeBlock leaves the zero out.
        unsigned char b64[64];
        int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char *>(raw.data()), int(raw.size()));
        EXPECT_EQ(text_of(line), std::string((char *)b64, size_t(n))) << md_hash_name(alg);
    }
}

TEST(DigestContext, ChainingStateLengthsAndNamesWithoutState) {
    const std::pair<md_algorithms, int32_t> lengths[] = {{md2, 68}, {md4, 16}, {md5, 16}, {sha, 20},
                                                         {rmd128, 16}, {rmd160, 20}, {haval, 0},
                                                         {tiger, 0}, {mdnone, 0}};
    for (auto [alg, want] : lengths) {
        md_type md;
        md_init(&md, alg);
        // Neither start value is a legal answer, so a call that failed to set the pointer or the
        // length would be noticed.
        unsigned char *p = reinterpret_cast<unsigned char *>(1);
        int32_t n = -1;
        md_get_context(&md, &p, &n);
        EXPECT_EQ(n, want) << md_hash_name(alg);
        EXPECT_EQ(p == nullptr, want == 0);
        // These digests share the first initial word 0x67452301, stored as 01 23 45 67. md2, with
        // its 68-byte state, has no such word.
        if (want == 16 || want == 20) {
            // The first chaining word, least significant byte first.
            EXPECT_EQ(p[0], 0x01);
            EXPECT_EQ(p[3], 0x67);
        }
        if (want == 0) {
            vstring v = make_vstring("ignored"), line;
            md_vstring(&md, &v, TRUE);
            md_char(&md, 'x');
            md_encode(&md, content_encoding_hexadecimal, FALSE, &line);
            EXPECT_EQ(line.length, 0);
        }
    }
}

TEST(DigestFraming, DamagedLengthsStayInBounds) {
    md_type md;
    md_init(&md, rmd160);
    vstring v = make_vstring("abc");
    v.length = 100000;  // read as the capacity, never past the record
    md_vstring(&md, &v, FALSE);
    v.length = -5;
    md_vstring(&md, &v, TRUE);
    // 1000 modulo the 64-byte block is 40. The digest's value has no meaning after this, so just
    // its length is checked.
    md.rmd160_ctx.len = 1000;  // a damaged fill is masked to the block
    md_char(&md, 'x');
    vstring line;
    md_encode(&md, content_encoding_binary, FALSE, &line);
    EXPECT_EQ(line.length, 20);
}

}  // namespace
