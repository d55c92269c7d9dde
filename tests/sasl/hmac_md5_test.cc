// Keyed digests of the SASL services: HMAC-MD5 against RFC 2202 and
// OpenSSL, the portable precomputed key, CRAM-MD5 against RFC 2195, and
// SCRAM-MD5 against a model written from the roles (scram_model.py).

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "vorl/md.h"
#include "vorl/sasl/hmac_md5.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Writes two lower-case digits per byte, high half first, so 0x0b gives "0b". The expected strings
// below are lower-case too and compare directly.
std::string hex(const unsigned char *p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t k = 0; k < n; ++k) {
        s += digits[p[k] >> 4];
        s += digits[p[k] & 15];
    }
    return s;
}
std::string hex(const Bytes &b) { return hex(b.data(), b.size()); }

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// hmac_md5 takes the text before the key, the reverse of this helper's own order.
std::string ours(const Bytes &key, const Bytes &msg) {
    unsigned char d[16];
    hmac_md5(msg.data(), int(msg.size()), key.data(), int(key.size()), d);
    return hex(d, 16);
}

// The reference value. The buffer has room for the largest digest OpenSSL knows; HMAC sets n to
// the length really written, 16 for MD5.
std::string openssl(const Bytes &key, const Bytes &msg) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_md5(), key.data(), int(key.size()), msg.data(), msg.size(), d, &n);
    return hex(d, n);
}

// The digest through a precomputed key, fed in two pieces cut at `cut`.
std::string through_state(const Bytes &key, const Bytes &msg, std::size_t cut) {
    // The state stands in for the key: it holds the inner and outer chaining words after the
    // padded key block. Import rebuilds a context from it, so only the message is still to be
    // hashed, through ictx, and hmac_md5_final closes both hashes. cut must not exceed msg.size(),
    // or the length of the second piece would wrap around.
    HMAC_MD5_STATE state;
    hmac_md5_precalc(&state, key.data(), int(key.size()));
    HMAC_MD5_CTX ctx;
    hmac_md5_import(&ctx, &state);
    MD5Update(&ctx.ictx, msg.data(), unsigned(cut));
    MD5Update(&ctx.ictx, msg.data() + cut, unsigned(msg.size() - cut));
    unsigned char d[16];
    hmac_md5_final(d, &ctx);
    return hex(d, 16);
}

TEST(SaslHmac, Rfc2202CasesByEveryRoute) {
    struct Case {
        Bytes key;
        Bytes msg;
        const char *digest;
    };
    // The 25 bytes 0x01 to 0x19.
    Bytes key5;
    for (int k = 1; k <= 25; ++k) key5.push_back((unsigned char)k);
    // The two 80-byte keys are longer than MD5's 64-byte block, so they take the path that hashes
    // the key first; the shorter keys are only padded.
    const Case cases[] = {
        {Bytes(16, 0x0b), text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {text("Jefe"), text("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key5, Bytes(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
        {Bytes(16, 0x0c), text("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {Bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {Bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.digest);
        EXPECT_EQ(ours(c.key, c.msg), c.digest);
        // A third of the text goes in first: "Hi There" is cut into 2 and 6 bytes, the 50-byte
        // texts into 16 and 34.
        EXPECT_EQ(through_state(c.key, c.msg, c.msg.size() / 3), c.digest);
    }
}

TEST(SaslHmac, KeysAtTheBlockSize) {
    // A fixed seed gives the same keys on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    Bytes k64(64), k65(65);
    for (auto &b : k64) b = (unsigned char)rng();
    for (auto &b : k65) b = (unsigned char)rng();
    Bytes msg = text("block-size keys");
    // 65 bytes: replaced by their digest; 64 bytes: used as they are.
    unsigned char d[16];
    // The digest of the long key is made here with plain MD5, apart from the HMAC code, and then
    // used as a 16-byte key.
    MD5_CTX md;
    MD5Init(&md);
    MD5Update(&md, k65.data(), 65);
    MD5Final(d, &md);
    EXPECT_EQ(ours(k65, msg), ours(Bytes(d, d + 16), msg));
    EXPECT_EQ(ours(k64, msg), openssl(k64, msg));
    // A 63-byte key is padded with a zero byte, so the two digests differ only if the last byte of
    // k64 is not zero. The fixed seed settles that once; a new seed could, rarely, draw a zero
    // there.
    EXPECT_NE(ours(k64, msg), ours(Bytes(k64.begin(), k64.begin() + 63), msg));
}

TEST(SaslHmac, RandomKeysAndTextsAgreeWithOpenSSL) {
    std::mt19937 rng(2104);
    for (int round = 0; round < 300; ++round) {
        // Key lengths run from 0 to 139 and so fall on both sides of the 64-byte block; texts run
        // from 0 to 399 bytes, up to several blocks.
        Bytes key(rng() % 140), msg(rng() % 400);
        for (auto &b : key) b = (unsigned char)rng();
        for (auto &b : msg) b = (unsigned char)rng();
        std::string want = openssl(key, msg);
        ASSERT_EQ(ours(key, msg), want) << "key " << key.size() << " text " << msg.size();
        // An empty text has no cut to draw, and a remainder by zero is undefined, hence the fixed
        // 0. Otherwise the cut lies below the size, so the second piece has at least one byte.
        ASSERT_EQ(through_state(key, msg, msg.empty() ? 0 : rng() % msg.size()), want);
    }
}

TEST(SaslHmac, PrecomputedKeyIsNetworkOrderUnlikeTheConditionedKey) {
    HMAC_MD5_STATE state;
    hmac_md5_precalc(&state, reinterpret_cast<const unsigned char *>("Jefe"), 0);  // 0: up to the NUL
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(&state);
    // Inner then outer chaining words after the padded key, each most
    // significant byte first: the same 32 bytes on any host.
    const std::string portable = "cb6180e82fa83ea843278d6cb952693453f5670c4d4ca5e30f66faca781f2ab7";
    // 64 digits are 32 bytes: eight 32-bit words, four inner and four outer.
    EXPECT_EQ(hex(raw, 32), portable);

    // md.h's conditioned key holds the same words in the processor's order.
    vstring key, conditioned;
    key.length = 4;
    memcpy(key.body, "Jefe", 4);
    md_hmac_condition_key(&key, md5, &conditioned);
    ASSERT_EQ(conditioned.length, 32);
    std::string swapped;
    // Reverses the bytes inside each word and keeps the order of the words: the first, "cb6180e8",
    // becomes "e88061cb". That is the layout of a processor that stores the least significant byte
    // first.
    for (int w = 0; w < 8; ++w)
        for (int b = 3; b >= 0; --b) swapped += portable.substr(std::size_t(8 * w + 2 * b), 2);
    EXPECT_EQ(hex(reinterpret_cast<const unsigned char *>(conditioned.body), 32), swapped);
    EXPECT_NE(swapped, portable);
}

// ---- CRAM-MD5 -------------------------------------------------------------------

constexpr const char *kChallenge = "<1896.697170952@postoffice.reston.mci.net>";
// The name, a blank and 32 digits: 3 + 1 + 32 = 36 characters, the value cram_md5_generate
// returns, which leaves out the closing NUL.
constexpr const char *kAnswer = "tim b913a602c7eda7a495b4e6e7334d3890";

TEST(SaslHmac, CramMd5FromPasswordAndFromPrecomputedKey) {
    char result[64];
    // The zero lengths have the name, challenge and secret measured up to their NUL. The 1 after
    // the secret says it is a password; 0 there says it is a precomputed state.
    EXPECT_EQ(cram_md5_generate("tim", 0, kChallenge, 0, "tanstaaftanstaaf", 0, 1, result, sizeof result), 36);
    EXPECT_STREQ(result, kAnswer);

    // The 32-byte state, handed over at an odd address.
    alignas(8) char secret[40];
    HMAC_MD5_STATE state;
    hmac_md5_precalc(&state, reinterpret_cast<const unsigned char *>("tanstaaftanstaaf"), 16);
    memcpy(secret + 1, &state, 32);
    // Wipes the first answer, so that the second call can't pass on what the first one left
    // behind.
    memset(result, 'x', sizeof result);
    EXPECT_EQ(cram_md5_generate("tim", 3, kChallenge, int(strlen(kChallenge)), secret + 1, 32, 0, result,
                                sizeof result),
              36);
    EXPECT_STREQ(result, kAnswer);
}

TEST(SaslHmac, CramMd5RefusesShortBuffersEmptyUsersAndOddSecrets) {
    char result[64];
    // 34 is the blank, the 32 digits and the closing NUL, so 37 bytes are just enough for "tim"
    // and 36 are one too few.
    const int need = 3 + 34;
    memset(result, 'x', sizeof result);
    EXPECT_EQ(cram_md5_generate("tim", 0, kChallenge, 0, "tanstaaftanstaaf", 0, 1, result, need), 36);
    EXPECT_STREQ(result, kAnswer);
    memset(result, 'x', sizeof result);
    EXPECT_EQ(cram_md5_generate("tim", 0, kChallenge, 0, "tanstaaftanstaaf", 0, 1, result, need - 1), 0);
    EXPECT_EQ(result[0], 'x');
    // Length 0 means "measure it", and measuring "" gives 0 again, so an empty name is refused.
    EXPECT_EQ(cram_md5_generate("", 0, kChallenge, 0, "tanstaaftanstaaf", 0, 1, result, sizeof result), 0);
    char secret[32];
    memset(secret, 1, sizeof secret);
    // A precomputed state must be exactly 32 bytes long; with 31 the call returns 0. The check
    // after it shows that none of the refusals touched the buffer.
    EXPECT_EQ(cram_md5_generate("tim", 0, kChallenge, 0, secret, 31, 0, result, sizeof result), 0);
    EXPECT_EQ(result[0], 'x');
}

// ---- SCRAM-MD5 -----------------------------------------------------------------

struct ScramInput {
    std::string password;
    std::string cchal;
    // The first 8 bytes also serve as the salt of the verifier, so this must hold at least 8.
    std::string schal;
    // Must hold four bytes: the tests copy that many without looking at the size.
    Bytes secprops;
};

// The model's values for one input, by name.
std::map<std::string, std::string> model(const ScramInput &in) {
    // The values travel as hex, so control bytes and "<" never reach the shell. The quotes keep an
    // empty password as an argument of its own; without them the later ones would move up one
    // place.
    std::string cmd = "/usr/bin/python3 " VORL_SOURCE_DIR "/tests/sasl/scram_model.py";
    for (const std::string &arg :
         {hex(text(in.password)), hex(text(in.cchal)), hex(text(in.schal)), hex(in.secprops)})
        cmd += " '" + arg + "'";
    int status = -1;
    std::string out = vorl::test::run_command(cmd, &status);
    // EXPECT, since ASSERT can't be used in a function that returns a value. After a failed run,
    // absent names read as empty strings and the caller's comparisons fail as well.
    EXPECT_EQ(status, 0) << "python3 is needed (CI installs it): " << cmd;
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t eol = out.find('\n', at);
        // A last line without a line end still counts: eol becomes the size, and at then steps
        // past it and ends the loop.
        if (eol == std::string::npos) eol = out.size();
        std::string line = out.substr(at, eol - at);
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        at = eol + 1;
    }
    return values;
}

// The second input has an empty password and a server challenge of just the 8 salt bytes; the
// third has a 70-byte password, longer than the hash block.
const ScramInput kScramInputs[] = {
    {"pencil", "<client.1@example.org>", "\x01\x02\x03\x04\x05\x06\x07\x08<server.9@example.org>",
     {0, 0, 0, 1}},
    {"", "c", "saltsalt", {7, 0, 16, 0}},
    {std::string(70, 'p'), std::string(100, 'c'), std::string(90, 's'), {0xff, 0xff, 0xff, 0xff}},
};

TEST(SaslHmac, ScramMd5AgreesWithTheModelOnBothSides) {
    for (const ScramInput &in : kScramInputs) {
        SCOPED_TRACE(in.password.size());
        auto want = model(in);
        const int cl = int(in.cchal.size()), sl = int(in.schal.size());
        const int pl = int(in.password.size());
        // An empty password goes by its length 0 as well: up to the NUL.
        SCRAM_MD5_VRFY vrfy;
        unsigned char ckey[16];
        scram_md5_vgen(&vrfy, reinterpret_cast<const unsigned char *>(in.schal.data()), in.password.c_str(), pl, 1,
                       ckey);
        // Compares the verifier as raw memory, all 40 bytes, 8 of them the salt.
        EXPECT_EQ(hex(reinterpret_cast<unsigned char *>(&vrfy), 40), want["verifier"]);
        EXPECT_EQ(hex(ckey, 16), want["clientkey"]);

        // Client with the password (1) and with its precomputed key (0).
        HMAC_MD5_STATE state;
        hmac_md5_precalc(&state, reinterpret_cast<const unsigned char *>(in.password.c_str()), pl);
        for (int action : {1, 0}) {
            SCOPED_TRACE(action);
            SCRAM_MD5_CLIENT cli;
            // secprops goes into the call and must be set first; cproof comes out of it for
            // actions 1 and 0.
            memcpy(cli.secprops, in.secprops.data(), 4);
            unsigned char sproof[16], ikey[16];
            const char *secret = action == 1 ? in.password.c_str() : reinterpret_cast<const char *>(&state);
            EXPECT_EQ(scram_md5_generate(in.cchal.data(), cl, in.schal.data(), sl, secret, action == 1 ? pl : 32,
                                         action, &cli, sproof, ikey),
                      0);
            EXPECT_EQ(hex(cli.cproof, 16), want["cproof"]);
            EXPECT_EQ(hex(sproof, 16), want["sproof"]);
            EXPECT_EQ(hex(ikey, 16), want["integrity"]);
        }

        // The server accepts the client's proof with the stored verifier.
        SCRAM_MD5_CLIENT cli;
        memcpy(cli.secprops, in.secprops.data(), 4);
        unsigned char csproof[16], cikey[16], ssproof[16], sikey[16];
        ASSERT_EQ(scram_md5_generate(in.cchal.data(), cl, in.schal.data(), sl, in.password.c_str(), pl, 1, &cli,
                                     csproof, cikey),
                  0);
        // Action 2 is the server's side: the secret is the 40-byte verifier, and cli now brings in
        // the cproof that the client call above has just written. Both sides must then reach the
        // same server proof and integrity key.
        EXPECT_EQ(scram_md5_generate(in.cchal.data(), cl, in.schal.data(), sl, reinterpret_cast<const char *>(&vrfy),
                                     40, 2, &cli, ssproof, sikey),
                  0);
        EXPECT_EQ(hex(ssproof, 16), hex(csproof, 16));
        EXPECT_EQ(hex(sikey, 16), hex(cikey, 16));
    }
}

TEST(SaslHmac, ScramMd5ServerRejectsAFlippedBitAndBadArguments) {
    const ScramInput &in = kScramInputs[0];
    const int cl = int(in.cchal.size()), sl = int(in.schal.size());
    SCRAM_MD5_VRFY vrfy;
    scram_md5_vgen(&vrfy, reinterpret_cast<const unsigned char *>(in.schal.data()), in.password.c_str(), 0, 1,
                   nullptr);
    SCRAM_MD5_CLIENT cli;
    memcpy(cli.secprops, in.secprops.data(), 4);
    unsigned char sproof[16], ikey[16];
    ASSERT_EQ(
        scram_md5_generate(in.cchal.data(), cl, in.schal.data(), sl, in.password.c_str(), 0, 1, &cli, sproof, ikey),
        0);
    // Tries bits 0, 37, 74 and 111, which lie in bytes 0, 4, 9 and 13 of the proof.
    for (int bit = 0; bit < 128; bit += 37) {
        // A fresh copy each round, so that exactly one bit is wrong.
        SCRAM_MD5_CLIENT bad = cli;
        bad.cproof[bit / 8] ^= (unsigned char)(1u << (bit % 8));
        unsigned char none[16], key[16];
        memset(none, 0xee, sizeof none);
        EXPECT_EQ(scram_md5_generate(in.cchal.data(), cl, in.schal.data(), sl, reinterpret_cast<const char *>(&vrfy),
                                     40, 2, &bad, none, key),
                  -1);
        EXPECT_EQ(hex(none, 16), std::string(32, 'e')) << "no server proof after a wrong proof";
    }
    // A changed security choice breaks the proof as well.
    SCRAM_MD5_CLIENT other = cli;
    other.secprops[3] ^= 1;
    EXPECT_EQ(scram_md5_generate(in.cchal.data(), cl, in.schal.data(), sl, reinterpret_cast<const char *>(&vrfy), 40,
                                 2, &other, sproof, nullptr),
              -1);

    // -2: nothing is written.
    struct Bad {
        int schallen, secretlen, action;
    };
    // In turn: a server challenge shorter than the 8-byte salt, for client and server; a verifier
    // that is not 40 bytes; a state that is not 32; and an action that does not exist.
    const Bad bads[] = {{7, 6, 1}, {7, 40, 2}, {sl, 32, 2}, {sl, 31, 0}, {sl, 40, 3}};
    for (const Bad &b : bads) {
        SCRAM_MD5_CLIENT untouched;
        // 0x55 prints as "55", so two untouched 16-byte proofs read as 64 fives.
        memset(&untouched, 0x55, sizeof untouched);
        memset(sproof, 0x55, sizeof sproof);
        EXPECT_EQ(scram_md5_generate(in.cchal.data(), cl, in.schal.data(), b.schallen,
                                     reinterpret_cast<const char *>(&vrfy), b.secretlen, b.action, &untouched, sproof,
                                     ikey),
                  -2)
            << b.schallen << " " << b.secretlen << " " << b.action;
        EXPECT_EQ(hex(untouched.cproof, 16) + hex(sproof, 16), std::string(64, '5'));
    }
}

TEST(SaslHmac, ScramVerifierBuiltInPlaceOverItsSalt) {
    const unsigned char salt[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    SCRAM_MD5_VRFY apart, inplace;
    scram_md5_vgen(&apart, salt, "secret", 0, 1, nullptr);
    // The salt must be in place before the call, which reads it from the very structure it fills.
    // The result has to match the verifier built from a separate salt, byte for byte.
    memcpy(inplace.salt, salt, 8);
    scram_md5_vgen(&inplace, inplace.salt, "secret", 0, 1, nullptr);
    EXPECT_EQ(hex(reinterpret_cast<unsigned char *>(&inplace), 40), hex(reinterpret_cast<unsigned char *>(&apart), 40));
    EXPECT_EQ(hex(apart.salt, 8), "0908070605040302");
}

}  // namespace
