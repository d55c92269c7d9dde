// ph_cipher_test.cc - the ph password challenge cipher and its encoding.
//
// Oracles: Python's crypt.crypt(pw, pw) for the key; the encoding routine
// of Net::PH (perl) for the printable encoding; the cipher of the test
// peer tests/peers/ph_server.py (written apart from ours, in Python) for
// the bytes of whole challenge answers and of a new password that follows
// them.  Net::PH's cipher keeps its seed in 64-bit integers, so only its
// encoding serves here.
#include <dlfcn.h>
#include <string.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ccso/ph_cipher_internal.h"
#include "support/testkit.h"
#include "vorl/ccso/ph.h"

namespace {

using vorl::test::run_command;

const std::string peer_dir = VORL_SOURCE_DIR "/tests/peers";

// The first line of a command's output, and its exit status.
std::string command_line(const std::string &command, int *status) {
    std::string out = run_command(command, status);
    return out.substr(0, out.find('\n'));
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string encode(const std::string &bytes) {
    std::vector<char> out(PH_ENCODED_SIZE(bytes.size()));
    const int32_t n = ph_encode(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()),
                                bytes.size());
    EXPECT_GE(n, 0);
    return n < 0 ? std::string() : std::string(out.data(), static_cast<size_t>(n));
}

// The answer our cipher gives for challenge, then for each of more.
std::vector<std::string> our_answers(const std::string &password, const std::vector<std::string> &texts) {
    PH_cipher state;
    EXPECT_EQ(ph_cipher_start(&state, password.c_str()), PH_SUCCES) << password;
    std::vector<std::string> out;
    for (const std::string &t : texts) {
        std::vector<char> buf(PH_ENCODED_SIZE(t.size()));
        const int32_t n = ph_cipher_encrypt(&state, reinterpret_cast<const unsigned char *>(t.data()), t.size(),
                                            buf.data(), buf.size());
        EXPECT_GE(n, 0);
        out.emplace_back(buf.data(), n < 0 ? 0 : static_cast<size_t>(n));
    }
    ph_cipher_wipe(&state);
    return out;
}

// The same through the test peer's cipher, one state for all texts.
std::vector<std::string> peer_answers(const std::string &password, const std::vector<std::string> &texts) {
    std::string cmd = "/usr/bin/python3 -c 'import sys; sys.path.insert(0, \"" + peer_dir +
                      "\"); import ph_server as p; c = p.Cipher(bytes.fromhex(sys.argv[1]).decode(\"latin-1\"))\n"
                      "for t in sys.argv[2:]: print(p.encode(c.run(bytes.fromhex(t))))' " +
                      hex(password);
    for (const std::string &t : texts) cmd += " " + (t.empty() ? std::string("''") : hex(t));
    int status = -1;
    const std::string out = run_command(cmd, &status);
    EXPECT_EQ(status, 0) << "python3 is needed (CI installs it): " << cmd;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string random_bytes(std::mt19937 &rng, size_t n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

TEST(PhCipher, EncodedLengthsAndAlphabet) {
    struct {
        size_t n;
        size_t length;
    } cases[] = {{0, 1}, {1, 5}, {2, 5}, {3, 5}, {4, 9}, {42, 57}, {63, 85}, {64, 89}, {4096, 5465}};
    std::mt19937 rng(7);
    for (const auto &c : cases) {
        const std::string bytes = random_bytes(rng, c.n);
        const std::string e = encode(bytes);
        EXPECT_EQ(e.size(), c.length) << c.n;
        EXPECT_EQ(e[0], static_cast<char>(35 + c.n % 64)) << c.n;
        for (char ch : e) EXPECT_TRUE(ch >= '#' && ch <= 'b') << c.n;
        // The buffer holds exactly the encoded form and its NUL.
        EXPECT_EQ(PH_ENCODED_SIZE(c.n), c.length + 1) << c.n;
    }
    EXPECT_EQ(encode(""), "#");
}

TEST(PhCipher, ShortBuffersAndLongChallengesAreRefused) {
    const std::string bytes(5, 'x');
    std::vector<char> buf(PH_ENCODED_SIZE(5), '!');
    EXPECT_EQ(ph_encode(buf.data(), buf.size() - 1, reinterpret_cast<const unsigned char *>(bytes.data()), 5), -1);
    EXPECT_EQ(buf[0], '!') << "nothing written";
    EXPECT_EQ(ph_encode(buf.data(), buf.size(), reinterpret_cast<const unsigned char *>(bytes.data()), 5), 9);

    ASSERT_EQ(crypt_start("secret1"), PH_SUCCES);
    const std::string longest(PH_MAX_CHALLENGE, 'c');
    const std::string too_long(PH_MAX_CHALLENGE + 1, 'c');
    std::vector<char> out(PH_ENCODED_SIZE(PH_MAX_CHALLENGE + 1), '!');
    EXPECT_EQ(encrypt(too_long.c_str(), out.data()), -1);
    EXPECT_EQ(out[0], '!');
    EXPECT_EQ(encrypt(longest.c_str(), out.data()), static_cast<int32_t>(PH_ENCODED_SIZE(PH_MAX_CHALLENGE) - 1));
}

TEST(PhCipher, AShortLastGroupIsZeroFilled) {
    // One and two real bytes encode as a group completed with zero bytes;
    // only the count character differs.
    for (const std::string &s : {std::string("A"), std::string("AB"), std::string("xyzA")}) {
        const size_t full = (s.size() + 2) / 3 * 3;
        std::string padded = s;
        padded.resize(full, '\0');
        EXPECT_EQ(encode(s).substr(1), encode(padded).substr(1)) << s;
    }
}

TEST(PhCipher, EncodingMatchesNetPh) {
    const std::string probe = run_command("perl -MNet::PH -e 'print \"ok\"' 2>&1");
    ASSERT_EQ(probe, "ok") << "Net::PH (libnet-ph-perl, scripts/setup-packages) is needed: " << probe;
    std::mt19937 rng(11);
    std::string cmd = "perl -MNet::PH -e 'for (@ARGV) { my @b = map { hex } unpack(\"(A2)*\", $_); "
                      "print Net::PH::crypt::encode(\\@b), \"\\n\" }'";
    std::vector<std::string> inputs;
    for (size_t n : {1, 2, 3, 5, 42, 43, 44, 63, 64, 100, 200}) inputs.push_back(random_bytes(rng, n));
    for (const std::string &s : inputs) cmd += " " + hex(s);
    int status = -1;
    const std::string out = run_command(cmd + " 2>/dev/null", &status);
    ASSERT_EQ(status, 0);
    std::string ours;
    for (const std::string &s : inputs) ours += encode(s) + "\n";
    EXPECT_EQ(out, ours);
}

TEST(PhCipher, DecodeGivesBackCountAndBytes) {
    std::mt19937 rng(3);
    for (size_t n : {0, 1, 2, 3, 4, 41, 42, 62, 63}) {
        const std::string bytes = random_bytes(rng, n);
        char to[64];
        memset(to, '!', sizeof to);
        EXPECT_EQ(decode(to, encode(bytes).c_str()), static_cast<int32_t>(n));
        EXPECT_EQ(std::string(to, n), bytes) << n;
        EXPECT_EQ(to[n], '\0');
    }
    // The count travels modulo 64.
    char to[64];
    EXPECT_EQ(decode(to, encode(std::string(70, 'q')).c_str()), 6);
    EXPECT_EQ(std::string(to), "qqqqqq");
    // A text that ends early yields what it carries, zero-filled.
    EXPECT_EQ(decode(to, "("), 5);
    EXPECT_EQ(std::string(to, 5), std::string(5, '\0'));
    EXPECT_EQ(decode(to, ""), 0);
}

TEST(PhCipher, KeyIsCryptOfThePasswordWithItselfAsSalt) {
    for (const char *pw : {"secret1", "ab", "password", "Zz9.longer-than-eight", "./"}) {
        char key[vorl::ccso::key_length + 1];
        ASSERT_TRUE(vorl::ccso::ph_cipher_key(pw, key)) << pw;
        int status = -1;
        const std::string expected = command_line(
            std::string("/usr/bin/python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], sys.argv[1])[:13])' '") +
                pw + "'",
            &status);
        ASSERT_EQ(status, 0) << "python3 with the crypt module is needed (CI installs it)";
        EXPECT_EQ(std::string(key), expected) << pw;
    }
}

TEST(PhCipher, PasswordsCryptRefusesGiveLoginfailAndAWipedState) {
    for (const char *pw : {"", "a", "!!bad", "hello world", "\xc3\xa9t\xc3\xa9"}) {
        int status = -1;
        const std::string py = command_line(
            std::string("/usr/bin/python3 -W ignore -c 'import crypt, sys; r = crypt.crypt(sys.argv[1], sys.argv[1]); "
                        "print(\"refused\" if r is None or r.startswith(\"*\") or len(r) < 13 else r)' '") +
                pw + "'",
            &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(py, "refused") << pw;
        PH_cipher state;
        memset(&state, 0x5a, sizeof state);
        EXPECT_EQ(ph_cipher_start(&state, pw), PH_LOGINFAIL) << pw;
        const PH_cipher zero{};
        EXPECT_EQ(memcmp(&state, &zero, sizeof state), 0) << "state wiped for " << pw;
        char out[16];
        EXPECT_EQ(ph_cipher_encrypt(&state, reinterpret_cast<const unsigned char *>("x"), 1, out, sizeof out), -1);
        EXPECT_EQ(crypt_start(pw), PH_LOGINFAIL);
        EXPECT_EQ(encrypt("challenge", out), -1) << "no answer without a key";
    }
}

TEST(PhCipher, AnswersMatchThePeersCipher) {
    // Passwords whose keys drive the seed far past 32 bits, challenges of
    // the peer's kind and longer, and a new password that continues the
    // state of the answer.
    std::mt19937 rng(5);
    for (const char *pw : {"secret1", "zz", "ZZZZZZZZ", "./abc", "Pa55word"}) {
        const std::vector<std::string> texts = {"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdef",
                                                random_bytes(rng, 300), "newpassword"};
        EXPECT_EQ(our_answers(pw, texts), peer_answers(pw, texts)) << pw;
    }
}

TEST(PhCipher, CountersStepAndTheCipherUndoesItself) {
    PH_cipher state;
    ASSERT_EQ(ph_cipher_start(&state, "secret1"), PH_SUCCES);
    EXPECT_EQ(state.n1, 0);
    EXPECT_EQ(state.n2, 0);
    // The rotor is a permutation, t2 its inverse, t3 a pairing.
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(state.t2[state.t1[i]], i);
        EXPECT_EQ(state.t3[state.t3[i]], i);
    }
    const std::string text(256, 'k');
    std::vector<char> out(PH_ENCODED_SIZE(256));
    ASSERT_GT(ph_cipher_encrypt(&state, reinterpret_cast<const unsigned char *>(text.data()), 256, out.data(),
                                out.size()),
              0);
    EXPECT_EQ(state.n1, 0);
    EXPECT_EQ(state.n2, 1);
    // With the counters back at the start, the same pass undoes itself.
    const std::string challenge = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdef";
    ASSERT_EQ(crypt_start("secret1"), PH_SUCCES);
    char enc[PH_ENCODED_SIZE(42)];
    ASSERT_EQ(encrypt(challenge.c_str(), enc), 57);
    ASSERT_EQ(crypt_start("secret1"), PH_SUCCES);
    char back[64];
    ASSERT_EQ(decrypt(back, enc), 42);
    EXPECT_EQ(std::string(back), challenge);
    ph_cipher_wipe(&state);
}

TEST(PhCipher, EachThreadHasItsOwnClassicState) {
    char mine[PH_ENCODED_SIZE(3)];
    char theirs[PH_ENCODED_SIZE(3)] = "";
    ASSERT_EQ(crypt_start("secret1"), PH_SUCCES);
    std::thread t([&theirs] {
        // Not started in this thread: no answer.
        EXPECT_EQ(encrypt("abc", theirs), -1);
        ASSERT_EQ(crypt_start("other99"), PH_SUCCES);
        EXPECT_EQ(encrypt("abc", theirs), 5);
    });
    t.join();
    ASSERT_EQ(encrypt("abc", mine), 5);
    EXPECT_EQ(std::string(mine), our_answers("secret1", {"abc"})[0]);
    EXPECT_EQ(std::string(theirs), our_answers("other99", {"abc"})[0]);
}

TEST(PhCipher, TheSharedLibrarysEncryptIsOursBesideLibcrypts) {
    // libcrypt also exports a routine named encrypt; a caller bound to the
    // library's version gets ours.
    void *lib = dlopen(VORL_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using start_fn = int32_t (*)(const char *);
    using encrypt_fn = int32_t (*)(const char *, char *);
    auto start = reinterpret_cast<start_fn>(dlvsym(lib, "crypt_start", "VORL_1"));
    auto enc = reinterpret_cast<encrypt_fn>(dlvsym(lib, "encrypt", "VORL_1"));
    ASSERT_NE(start, nullptr);
    ASSERT_NE(enc, nullptr);
    void *libcrypt = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(libcrypt, nullptr) << dlerror();
    EXPECT_NE(dlvsym(libcrypt, "encrypt", "GLIBC_2.2.5"), reinterpret_cast<void *>(enc));
    ASSERT_EQ(start("secret1"), PH_SUCCES);
    char out[PH_ENCODED_SIZE(3)];
    ASSERT_EQ(enc("abc", out), 5);
    EXPECT_EQ(std::string(out), our_answers("secret1", {"abc"})[0]);
    // Both stay loaded: what the library's start-up allocates stays
    // reachable.
}

}  // namespace
