// password_record_test.cc - password data records, their scramble, the site
// key file, and the plain, APOP and CRAM validators.
//
// The scramble is checked byte for byte against a keystream computed here
// from its description with OpenSSL's MD4 (legacy provider).  APOP answers
// come from coreutils' md5sum, CRAM answers from OpenSSL's HMAC and the
// RFC 2195 example.  Records are stored through the keyed password
// database of a throwaway installation, one per case.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "md/md_oracle.h"
#include "md/password_record.h"
#include "os/fixed_paths.h"
#include "support/operator_catcher.h"
#include "support/testkit.h"
#include "vorl/md.h"
#include "vorl/md_password.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using mdtest::hex;
using vorl::test::Installation;
using vorl::test::OperatorCatcher;
using vorl::test::str;
using vorl::test::vs;

// The entry code that the direct scramble tests pass to both sides. It is an input of the
// keystream, so our routine and the oracle must be given the same one.
constexpr int kPassword = MD_PASSWORD_ENTRY_PASSWORD;

// The length is passed explicitly because the key is raw bytes, not a text ended by a zero.
std::string builtin_key() {
    return std::string(reinterpret_cast<const char *>(vorl::md::kBuiltinScrambleKey), vorl::md::kScrambleKeyLength);
}

// ---- the oracle: the keystream and scramble computed from their description ----

std::string md4_of(const std::string &data) {
    // Yields an empty string when OpenSSL offers no MD4. The keystream below cannot grow from
    // empty digests, which is why the first scramble test asserts on this function before it uses
    // the oracle.
    auto d = mdtest::openssl_digest(md4, data);
    return d ? *d : std::string();
}

// Builds the keystream in 16-byte MD4 blocks chained to each other: the first block starts from
// the upper-cased name, a later one from the 16 bytes before it. Whole blocks are appended until
// count is reached, so the result may be longer than asked: a count of 17 gives 32 bytes.
std::string oracle_keystream(const std::string &name, unsigned char code, const std::string &key, size_t count) {
    std::string lead;
    for (char c : name) lead += char(std::toupper(static_cast<unsigned char>(c)));
    std::string k;
    for (size_t b = 0; k.size() < count; ++b) {
        // The hashed text is the lead, a byte holding 16 times the block number, the key and the
        // entry code. The longest form tested needs 253 bytes, thus 16 blocks, and the last
        // counter is 16 * 15 = 240, which still fits a byte.
        std::string in = (b == 0 ? lead : k.substr(k.size() - 16)) + char(16 * b) + key + char(code);
        // Short inputs are filled with zeros to 64 bytes, longer ones stay as they are. With a
        // 12-byte key the name, counter and code make 63 bytes for a name of 49 and exactly 64 for
        // one of 50.
        if (in.size() < 64) in.append(64 - in.size(), '\0');
        k += md4_of(in);
    }
    return k;
}

// The scrambled form is a length byte followed by the value, filled with zeros to at least 16
// characters, with one keystream byte added to each byte modulo 256. "hunter" thus gives 1 + 16 =
// 17 bytes and uses k[0] to k[16].
std::string oracle_scramble(const std::string &name, unsigned char code, const std::string &key,
                            const std::string &value) {
    size_t L = std::max<size_t>(value.size(), 16);
    std::string k = oracle_keystream(name, code, key, L + 1);
    // The real length goes into the first byte, since the padding would otherwise make it
    // impossible to tell where a short value ends.
    std::string out(1, char(value.size() + (unsigned char)k[0]));
    for (size_t i = 1; i <= L; ++i)
        out += char((i <= value.size() ? (unsigned char)value[i - 1] : 0) + (unsigned char)k[i]);
    return out;
}

// Our scramble and its inverse over std::string, with a given key.
struct OurKey : vorl::md::ScrambleKey {
    // Copies as many bytes as the key array holds, whatever the size of k, so k must not be
    // shorter. The callers pass the built-in key or 12 bytes.
    explicit OurKey(const std::string &k) { memcpy(bytes, k.data(), sizeof bytes); }
};

// Returns the stored form, or an empty string when scramble_value reports a length of 0, as it
// does for a value that is too long.
std::string our_scramble(const OurKey &key, const std::string &name, const std::string &value) {
    unsigned char out[vorl::md::kMaxScrambledForm];
    size_t n = vorl::md::scramble_value(key, name, kPassword, reinterpret_cast<const unsigned char *>(value.data()),
                                        value.size(), out);
    return std::string(reinterpret_cast<char *>(out), n);
}

// The inverse of our_scramble under the same key and name. An empty stored form comes back as an
// empty value.
std::string our_unscramble(const OurKey &key, const std::string &name, const std::string &stored) {
    unsigned char out[vorl::md::kMaxScrambledValue];
    size_t n = vorl::md::unscramble_value(key, name, kPassword,
                                          reinterpret_cast<const unsigned char *>(stored.data()), stored.size(), out);
    return std::string(reinterpret_cast<char *>(out), n);
}

// ---- installations ----

// Points the library at inst's tailor file and makes it read again.
void use_installation(const Installation *inst) {
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file,
                                      inst == nullptr ? nullptr : inst->tailor_file().c_str());
    // The options already read belong to the former tailor file. Disposing of them and clearing
    // the pointer makes the next lookup load from the path set above instead of following freed
    // memory.
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
}

// A record built entry by entry; false from the first refused entry on.
bool add(vstring *record, const std::string &name, int code, const std::string &value) {
    vstring n = vs(name), v = vs(value);
    return md_insert_password_data(&n, record, code, &v) != 0;
}

// Separates an absent entry (nullopt) from one that is present but empty (""). The output starts
// as "untouched" so that a failed extraction which still wrote to it is caught here, for all tests
// that read records through this helper.
std::optional<std::string> get(const vstring &record, const std::string &name, int code) {
    vstring n = vs(name), out = vs("untouched");
    if (!md_extract_password_data(&n, &record, code, &out)) {
        EXPECT_EQ(str(out), "untouched");
        return std::nullopt;
    }
    return str(out);
}

// Gives each case an installation of its own. TearDown runs before inst is destroyed, so the
// library is turned away from the tailor file while that file still exists.
class PasswordRecord : public ::testing::Test {
  protected:
    void SetUp() override { use_installation(&inst); }
    void TearDown() override { use_installation(nullptr); }
    Installation inst;
};

// ---- the scramble ----

TEST_F(PasswordRecord, ScrambleMatchesTheIndependentKeystreamAndRoundTrips) {
    ASSERT_FALSE(md4_of("abc").empty()) << "OpenSSL's legacy provider (MD4) is missing";
    std::mt19937 rng(1341);
    const std::string other_key = mdtest::random_bytes(rng, 12);
    // Lengths 49 and 50 lie on both sides of the point where the first keystream block stops being
    // padded; the mixed-case name checks the folding, and the empty one leaves just counter, key
    // and code to hash.
    const std::string names[] = {"bob.pop3.clear", "", std::string(49, 'n'), std::string(50, 'n'),
                                 "MiXeD.Default.cram-md5", std::string(247, 'u')};
    for (const std::string &key : {builtin_key(), other_key}) {
        OurKey ours(key);
        for (const std::string &name : names) {
            // Around 16 the stored form stops being padded: 15 and 16 both give 17 bytes, 17 gives
            // 18. At the top, 252 gives 253.
            for (size_t n : {0, 1, 15, 16, 17, 249, 252}) {
                const std::string value = mdtest::random_bytes(rng, n);
                const std::string stored = our_scramble(ours, name, value);
                SCOPED_TRACE("name length " + std::to_string(name.size()) + ", value length " + std::to_string(n));
                EXPECT_EQ(stored.size(), 1 + std::max<size_t>(n, 16));
                EXPECT_EQ(hex(stored), hex(oracle_scramble(name, kPassword, key, value)));
                EXPECT_EQ(hex(our_unscramble(ours, name, stored)), hex(value));
            }
        }
    }
    OurKey ours(builtin_key());
    EXPECT_EQ(our_scramble(ours, "x", std::string(253, 'v')), "") << "longer than a vstring holds";
    EXPECT_EQ(our_unscramble(ours, "x", ""), "");
}

TEST_F(PasswordRecord, NamesThatDifferOnlyInCaseScrambleAlikeOthersDoNot) {
    OurKey ours(builtin_key());
    const std::string pw = "secret";
    EXPECT_EQ(our_scramble(ours, "Alice.POP3.clear", pw), our_scramble(ours, "alice.pop3.clear", pw));
    // The two names differ in one letter, which enters the first keystream block and, through the
    // chaining, the later ones.
    EXPECT_NE(our_scramble(ours, "alice.pop3.clear", pw), our_scramble(ours, "alicf.pop3.clear", pw));
    // The entry code and the site key take part too.
    unsigned char a[vorl::md::kMaxScrambledForm], b[vorl::md::kMaxScrambledForm];
    auto *v = reinterpret_cast<const unsigned char *>(pw.data());
    vorl::md::scramble_value(ours, "n", 1, v, pw.size(), a);
    vorl::md::scramble_value(ours, "n", 2, v, pw.size(), b);
    // 17 bytes are the whole stored form of the 6-character password: the length byte and 16
    // padded characters.
    EXPECT_NE(memcmp(a, b, 17), 0);
    OurKey other(std::string(12, 'k'));
    EXPECT_NE(our_scramble(ours, "n", pw), our_scramble(other, "n", pw));
}

// ---- records ----

TEST_F(PasswordRecord, MaintenanceRecordYieldsEachEntryByCode) {
    // One record with three entries, each made of a code byte, a length byte and the data. The
    // password alone is scrambled; creator and date stay readable.
    const std::string name = "alice.imap.clear";
    vstring record = vs("");
    ASSERT_TRUE(add(&record, name, 1, "hunter"));
    ASSERT_TRUE(add(&record, name, 2, "root"));
    ASSERT_TRUE(add(&record, name, 3, "Mon, 1 Jan 2024 10:00:00 +0000"));
    // Entry 1: code, length 17, the 17 scrambled bytes of a 6-character value.
    ASSERT_EQ(record.length, 2 + 17 + 2 + 4 + 2 + 30);
    EXPECT_EQ(record.body[0], 1);
    EXPECT_EQ(record.body[1], 17);
    EXPECT_EQ(hex(str(record).substr(2, 17)), hex(oracle_scramble(name, 1, builtin_key(), "hunter")));
    // The second entry starts at 19, after the 2 + 17 bytes of the first, and shows its code 2,
    // its length 4 and the plain text.
    EXPECT_EQ(str(record).substr(19, 6), std::string("\x02\x04root", 6));
    EXPECT_EQ(get(record, name, 1), "hunter");
    EXPECT_EQ(get(record, name, 2), "root");
    EXPECT_EQ(get(record, name, 3), "Mon, 1 Jan 2024 10:00:00 +0000");
    EXPECT_EQ(get(record, name, 4), std::nullopt);
    EXPECT_EQ(get(record, name, 0), std::nullopt);
    // The code's range.
    vstring n = vs(name), v = vs("x"), copy = record;
    // The code is kept in one byte, so 256 and -1 cannot be represented. Both are refused, and the
    // record must come out unchanged.
    EXPECT_FALSE(md_insert_password_data(&n, &copy, 256, &v));
    EXPECT_FALSE(md_insert_password_data(&n, &copy, -1, &v));
    EXPECT_EQ(str(copy), str(record));
    // The result may overwrite the record itself.
    ASSERT_TRUE(md_extract_password_data(&n, &copy, 1, &copy));
    EXPECT_EQ(str(copy), "hunter");
}

TEST_F(PasswordRecord, StoredLengthsOfShortAndLongPasswords) {
    const struct {
        std::string password;
        // The length as stored, without the code and length bytes in front of it. Passwords of up
        // to 16 characters share the length 17; beyond that it is the password's length plus 1.
        int stored;
    } cases[] = {{"", 17}, {"abcde", 17}, {std::string(16, 'p'), 17}, {std::string(17, 'p'), 18},
                 {std::string(20, 'p'), 21}, {std::string(200, 'p'), 201}};
    for (const auto &c : cases) {
        vstring record = vs("");
        ASSERT_TRUE(add(&record, "u.s.clear", 1, c.password)) << c.password.size();
        EXPECT_EQ(record.length, 2 + c.stored);
        // The cast matters for the 200-character case: its stored length 201 would be negative in
        // a signed char.
        EXPECT_EQ((unsigned char)record.body[1], c.stored);
        EXPECT_EQ(get(record, "u.s.clear", 1), c.password);
        EXPECT_EQ(get(record, "U.S.CLEAR", 1), c.password) << "names fold to upper case";
        auto wrong = get(record, "v.s.clear", 1);
        // Under another name the first byte decodes to some other length. That may be impossible
        // and fail the extraction, or possible and give different text; both outcomes count.
        EXPECT_TRUE(!wrong || *wrong != c.password) << "another entry name must not recover it";
    }
}

// The limit compares the record's present length plus the new value with 250 and leaves the new
// entry's code and length bytes out. An empty record therefore takes a value of 249 and grows to
// 251.
TEST_F(PasswordRecord, RecordLimitIsTwoHundredAndFifty) {
    // Entries of other codes are stored as they are: length + value < 250.
    for (int used : {0, 100, 200}) {
        for (int value : {249 - used, 250 - used}) {
            vstring record = vs("");
            if (used > 0) {
                // The filler is 2 shorter than used because its own code and length bytes count
                // towards the record's length.
                ASSERT_TRUE(add(&record, "n", 9, std::string(used - 2, 'f')));
            }
            const std::string before = str(record);
            bool ok = add(&record, "n", 7, std::string(value, 'v'));
            EXPECT_EQ(ok, used + value == 249) << used << " + " << value;
            if (!ok) {
                // A refused entry must not leave a partial header or value behind.
                EXPECT_EQ(str(record), before);
            } else {
                EXPECT_EQ(get(record, "n", 7), std::string(value, 'v'));
            }
        }
    }
    // A password counts with its scrambled length (1 + the padded value).
    vstring record = vs("");
    ASSERT_TRUE(add(&record, "n", 9, std::string(231, 'f')));  // length 233
    EXPECT_FALSE(add(&record, "n", 1, "short"));               // 233 + 17 = 250
    record = vs("");
    ASSERT_TRUE(add(&record, "n", 9, std::string(230, 'f')));  // length 232
    EXPECT_TRUE(add(&record, "n", 1, "short"));                // 232 + 17 = 249
    EXPECT_EQ(get(record, "n", 1), "short");
    // The longest password an empty record takes: 1 + 248 = 249.
    record = vs("");
    EXPECT_FALSE(add(&record, "n", 1, std::string(249, 'p')));
    EXPECT_TRUE(add(&record, "n", 1, std::string(248, 'p')));
    EXPECT_EQ(get(record, "n", 1), std::string(248, 'p'));
}

TEST_F(PasswordRecord, DamagedRecordsStopTheWalkWithoutAMatch) {
    // The strings carry explicit sizes because they may contain zero bytes, and they are split
    // after the length byte because the compiler would read a following "abc" or "de" as more
    // hexadecimal digits. In the first case the walk steps over 2 + 3 bytes and finds code 3 at
    // offset 5; in the second the length 9 would end at 11, past the 9 bytes there are.
    const struct {
        std::string bytes;
        int code;
        std::optional<std::string> expect;
    } cases[] = {
        {std::string("\x02\x03" "abc\x03\x02" "de", 9), 3, "de"},  // skips the first entry
        {std::string("\x02\x09" "abc\x03\x02" "de", 9), 3, std::nullopt},  // length runs past the end
        {std::string("\x03\x05" "ab", 4), 3, std::nullopt},
        {std::string("\x03", 1), 3, std::nullopt},
        {std::string("\x03\x00", 2), 3, ""},
        {std::string("\x01\x00", 2), 1, std::nullopt},  // a password without its length byte
        {"", 3, std::nullopt},
    };
    for (const auto &c : cases) {
        // Filled by hand, since md_insert_password_data would not produce such records.
        vstring record;
        record.length = int32_t(c.bytes.size());
        memcpy(record.body, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(get(record, "n", c.code), c.expect) << hex(c.bytes);
    }
    vstring bad = vs("");
    // A negative length, and below one beyond the capacity, must be refused before a byte of the
    // record is used.
    bad.length = -5;
    EXPECT_EQ(get(bad, "n", 3), std::nullopt);
    vstring n = vs("n"), v = vs("x");
    EXPECT_FALSE(md_insert_password_data(&n, &bad, 3, &v));
    bad.length = 300;
    EXPECT_FALSE(md_insert_password_data(&n, &bad, 3, &v));
    EXPECT_FALSE(md_insert_password_data(nullptr, &bad, 3, &v));
    EXPECT_FALSE(md_probe_validate("u", "p", nullptr, nullptr));
}

// ---- the site key file ----

class PasswordRecordKeyFile : public PasswordRecord {
  protected:
    void SetUp() override {
        // The option has to be in the tailor file before the base SetUp makes the library turn to
        // that file.
        inst.set_tailor("PASSWORD_SCRAMBLE_KEY_FILE", "VORL_TABLE:scramble.key");
        PasswordRecord::SetUp();
    }
    void write_key(const std::string &text, mode_t mode = 0600) {
        // Removing the old file first means that neither its mode nor its owner carries over from
        // an earlier step.
        std::filesystem::remove(path);
        std::ofstream(path) << text;
        // The mode is set explicitly because the one given at creation depends on the umask. The
        // stream above is a temporary and is closed by now, so the text is on file.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    // Whether a password can be stored, and what the record holds.
    bool store(vstring *record) {
        *record = vs("");
        // The record was emptied just before, so after a refusal its length must still be 0.
        return add(record, "u.s.clear", 1, "pw");
    }
    // Takes the next operator message, waiting up to 200 ms. An empty string means that none came,
    // which the test of a good key uses to show that nothing was reported.
    std::string refusal() {
        auto m = catcher.next(std::chrono::milliseconds(200));
        return m ? *m : std::string();
    }
    std::string path = inst.table() + "/scramble.key";
    // Starts listening before SetUp, so messages from the whole case are caught. A call of
    // refusal() takes one of them, which keeps messages and steps paired.
    OperatorCatcher catcher;
};

TEST_F(PasswordRecordKeyFile, TheFilesKeyReplacesTheBuiltInOne) {
    // The 12 bytes that the 24 digits in the file stand for, written out so that the oracle does
    // not depend on our hexadecimal reader. The second text below shows that lower case, leading
    // blanks and a CR LF are accepted.
    const std::string key = "\x10\x32\x54\x76\x98\xba\xdc\xfe\x01\x23\x45\x67";
    for (const std::string &text :
         {std::string("1032547698BADCFE01234567"), std::string("  1032547698badcfe01234567\r\n")}) {
        write_key(text);
        vstring record;
        ASSERT_TRUE(store(&record)) << text;
        // Skips the code and length bytes to compare the scrambled form alone.
        EXPECT_EQ(hex(str(record).substr(2)), hex(oracle_scramble("u.s.clear", 1, key, "pw")));
        EXPECT_EQ(get(record, "u.s.clear", 1), "pw");
    }
    // A record made with the built-in key does not read under the file's key.
    vstring old = vs("");
    // The record is put together by hand because md_insert_password_data would now use the file's
    // key: code 1, length 17 and 17 bytes from the oracle make 19.
    old.body[0] = 1;
    old.body[1] = 17;
    const std::string stored = oracle_scramble("u.s.clear", 1, builtin_key(), "pw");
    memcpy(old.body + 2, stored.data(), stored.size());
    old.length = 19;
    auto read = get(old, "u.s.clear", 1);
    EXPECT_TRUE(!read || *read != "pw");
    EXPECT_EQ(refusal(), "");
}

TEST_F(PasswordRecordKeyFile, UnsafeOrMalformedFilesAreRefused) {
    // The first three files hold a good key and fail by their mode alone. The others have a good
    // mode but 23 digits, 25 digits, a letter that is no digit, a blank inside, nothing at all, or
    // 200 blanks in front, although two leading blanks pass in the test above.
    const struct {
        std::string text;
        mode_t mode;
        const char *reason;
    } cases[] = {
        {"1032547698BADCFE01234567", 0640, "gives access to group or others"},
        {"1032547698BADCFE01234567", 0604, "gives access to group or others"},
        {"1032547698BADCFE01234567", 0620, "gives access to group or others"},
        {"1032547698BADCFE0123456", 0600, "does not hold 24 hexadecimal digits"},
        {"1032547698BADCFE012345678", 0600, "does not hold 24 hexadecimal digits"},
        {"1032547698BADCFE0123456G", 0600, "does not hold 24 hexadecimal digits"},
        {"10325476 98BADCFE01234567", 0600, "does not hold 24 hexadecimal digits"},
        {"", 0600, "does not hold 24 hexadecimal digits"},
        {std::string(200, ' ') + "1032547698BADCFE01234567", 0600, "does not hold 24 hexadecimal digits"},
    };
    for (const auto &c : cases) {
        write_key(c.text, c.mode);
        vstring record;
        EXPECT_FALSE(store(&record)) << c.reason;
        EXPECT_EQ(record.length, 0);
        // The whole message is compared, so its prefix, the path and the reason are all fixed by
        // this test.
        EXPECT_EQ(refusal(), "<19>%VORL-W-Password scramble key file " + path + " refused: " + c.reason);
    }
    // Reading is refused as well: nothing decodes under a guessed key.
    write_key("1032547698BADCFE01234567");
    vstring record;
    ASSERT_TRUE(store(&record));
    // The mode changes after a successful store and without reloading the options, so the refusal
    // that follows shows that the file is examined again when the key is next needed.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(get(record, "u.s.clear", 1), std::nullopt);
    EXPECT_NE(refusal().find("gives access to group or others"), std::string::npos);
    EXPECT_EQ(get(record, "u.s.clear", 2), std::nullopt) << "only the password needs the key";

    std::filesystem::remove(path);
    EXPECT_FALSE(store(&record));
    EXPECT_EQ(refusal(), "<19>%VORL-W-Password scramble key file " + path +
                             " refused: cannot be opened (No such file or directory)");
    std::filesystem::create_directory(path);
    // With mode 0700 the directory gives no access to group or others, which leaves its type as
    // the reason for the refusal.
    chmod(path.c_str(), 0700);
    EXPECT_FALSE(store(&record));
    EXPECT_NE(refusal().find("is not a regular file"), std::string::npos);
}

TEST_F(PasswordRecordKeyFile, AFileOfAnotherOwnerIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    write_key("1032547698BADCFE01234567");
    // The test runs as root here, so this owner is neither root nor the running user. The file
    // keeps its good text and mode 0600, and handing it back below makes the same file acceptable
    // again: ownership alone decides.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    vstring record;
    EXPECT_FALSE(store(&record));
    EXPECT_NE(refusal().find("is not owned by root or the running user"), std::string::npos);
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    EXPECT_TRUE(store(&record));
}

}  // namespace

// ---- the validators over the password database ----

std::string digest_file_md5(const std::string &path) {
    // md5sum prints the file name after the digest, so the first 32 characters are kept. A failed
    // run gives an empty string, which the caller's size check turns into a clear failure.
    int status = -1;
    std::string out = vorl::test::run_command("md5sum '" + path + "'", &status);
    return status == 0 ? out.substr(0, 32) : std::string();
}

std::string upper(std::string s) {
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Adds a password database and a key file to the installation. Tests put records in through
// store() and store_cram() and then ask the validators, so writing and looking up share the same
// key and the same entry names.
class PasswordValidate : public PasswordRecord {
  protected:
    void SetUp() override {
        // Both options are set, and the key file written, before the base SetUp points the library
        // at the tailor file.
        inst.set_tailor("VORL_PASSWORD_DATABASE", inst.table() + "/password");
        inst.set_tailor("PASSWORD_SCRAMBLE_KEY_FILE", key_path);
        std::ofstream(key_path) << "00112233445566778899aabb\n";
        // Without this the file could keep group or other access from the umask, and storing a
        // password would be refused.
        chmod(key_path.c_str(), 0600);
        PasswordRecord::SetUp();
    }
    void TearDown() override {
        // The database is closed while its files still exist, so that the next case opens the one
        // in its own installation.
        os_close_database(password_database);
        PasswordRecord::TearDown();
    }
    // Stores the maintenance record for name: the secret (when given), the
    // creator and the date.
    void store(const std::string &name, const std::optional<std::string> &secret) {
        // The password entry comes first when there is one; creator and date are added in either
        // case, so a record without a secret is still a well-formed entry. Storing a name again
        // replaces its record, which the CRAM test uses to exchange a wrong key for the right one.
        vstring record = vs("");
        if (secret) {
            ASSERT_TRUE(add(&record, name, 1, *secret));
        }
        ASSERT_TRUE(add(&record, name, 2, "admin"));
        ASSERT_TRUE(add(&record, name, 3, "Sat, 21 Dec 2024 16:00:00 +0000"));
        vstring n = vs(name);
        ASSERT_EQ(os_make_database_entry(password_database, &n, &record, TRUE, 1, FALSE, 0), 1) << name;
    }
    // Stores the conditioned key of password as the cram entry of user.service.
    void store_cram(const std::string &user_service, const std::string &password, md_algorithms alg) {
        // The password is conditioned in place and the raw result is stored as the secret: 32
        // bytes for md5, 40 for sha. Entry names come out as in "tim.imap.cram-md5".
        vstring key = vs(password);
        md_hmac_condition_key(&key, alg, &key);
        store(user_service + ".cram-" + md_hash_name(alg), str(key));
    }
    std::string key_path = inst.table() + "/scramble.key";
};

TEST_F(PasswordValidate, ClearPasswordsByServiceThenDefault) {
    store("alice.imap.clear", "Imap-Secret");
    store("alice.default.clear", "Default-Pw");
    store("carol.imap.clear", std::nullopt);
    store("carol.default.clear", "carol-default");
    // 240 characters plus ".imap.c" make 247. The full name with ".imap.clear" would have 251, and
    // cut at 247 it would be exactly the entry stored below, so a lookup that shortened names
    // would wrongly return 1 for the last case.
    const std::string far(240, 'f');
    store(far + ".imap.c", "pw");  // what a name cut at 247 would find
    // 1 is a match, 0 a wrong password and -1 no usable entry. The default entry is tried when the
    // service has no record, not when the password is wrong: carol's imap record has no password
    // and gives -1, while smtp, with no record, reaches her default.
    const struct {
        std::string user, password, protocol;
        int expect;
    } cases[] = {
        {"alice", "Imap-Secret", "imap", 1},
        {"ALICE", "Imap-Secret", "IMAP", 1},   // entry names fold
        {"alice", "imap-secret", "imap", 0},   // passwords do not
        {"alice", "Imap-Secre", "imap", 0},
        {"alice", "Imap-Secret!", "imap", 0},
        {"alice", "", "imap", 0},
        {"alice", std::string(300, 'I'), "imap", 0},
        {"alice", "Default-Pw", "imap", 0},    // the service's own entry wins
        {"alice", "Default-Pw", "pop3", 1},
        {"alice", "Imap-Secret", "pop3", 0},
        {"bob", "Imap-Secret", "imap", -1},
        {"carol", "carol-default", "imap", -1},  // an entry without a password
        {"carol", "carol-default", "smtp", 1},
        {far, "pw", "imap", -1},                 // never cut to another entry's name
    };
    for (const auto &c : cases)
        EXPECT_EQ(md_clear_validate(c.user.c_str(), c.password.c_str(), c.protocol.c_str()), c.expect)
            << c.user << " / " << c.password << " / " << c.protocol;
    EXPECT_EQ(md_clear_validate(nullptr, "x", "imap"), -1);
    EXPECT_EQ(md_clear_validate("alice", "x", nullptr), -1);
}

TEST_F(PasswordValidate, ApopAgainstMd5sumAndTheRfcExample) {
    store("mrose.pop3.clear", "tanstaaf");
    store("bob.default.clear", "bobs password");
    // The longest user name accepted; the case with one more character expects -3 although the
    // answer itself would fit.
    const std::string user64(64, 'u');
    store(user64 + ".pop3.clear", "long user");
    // RFC 1939's example.
    const std::string rfc_challenge = "<1896.697170952@dbc.mtview.ca.us>";
    EXPECT_EQ(md_apop_validate("mrose", rfc_challenge.c_str(), "c4c9334bac560ecc979e58001b3e22fb"), 1);

    const std::string challenge = "<4711.1703174400@vorl.example>";
    auto answer = [&](const std::string &password) {
        // The digest must cover the challenge directly followed by the password, with no line end.
        // The temporary directory lives until the end of this full expression, so the file is
        // still there while md5sum reads it.
        return digest_file_md5(vorl::test::TempDir().write("apop", challenge + password));
    };
    const std::string mrose = answer("tanstaaf"), bob = answer("bobs password"), longu = answer("long user");
    ASSERT_EQ(mrose.size(), 32u) << "md5sum is missing";
    // A response of the wrong length that can still be held, such as 31, 33 or 251 characters, is
    // simply wrong (0). An empty one or one of 252 is refused as input (-3), which is kept apart
    // from an unknown user (-1).
    const struct {
        std::string user, response;
        int expect;
    } cases[] = {
        {"mrose", mrose, 1},
        {"mrose", upper(mrose), 1},
        {"MRose", mrose, 1},
        {"mrose", mrose.substr(0, 31), 0},
        {"mrose", mrose + "0", 0},
        {"mrose", bob, 0},
        {"bob", bob, 1},  // from the default entry
        {user64, longu, 1},
        {user64 + "u", longu, -3},  // longer than 64: refused, never cut
        {"nobody", mrose, -1},
        {"mrose", "", -3},
        {"mrose", std::string(251, 'a'), 0},
        {"mrose", std::string(252, 'a'), -3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(md_apop_validate(c.user.c_str(), challenge.c_str(), c.response.c_str()), c.expect)
            << c.user.size() << " / " << c.response;
    EXPECT_EQ(md_apop_validate("mrose", "", mrose.c_str()), -3);
    EXPECT_EQ(md_apop_validate(nullptr, challenge.c_str(), mrose.c_str()), -3);
    EXPECT_EQ(md_apop_validate("mrose", nullptr, mrose.c_str()), -3);
}

TEST_F(PasswordValidate, CramTheRfcExampleFromAKeyAndFromAClearPassword) {
    const char *challenge = "<1896.697170952@postoffice.reston.mci.net>";
    const char *response = "tim b913a602c7eda7a495b4e6e7334d3890";
    EXPECT_EQ(md_cram_validate(challenge, 0, response, 0, nullptr, "imap", md5), -1) << "nothing stored yet";
    store("tim.default.clear", "tanstaaftanstaaf");
    EXPECT_EQ(md_cram_validate(challenge, 0, response, 0, nullptr, "imap", md5), 1);
    // 32 bytes is the length of a conditioned MD5 key, so this one is used rather than passed
    // over. It takes precedence over the default clear password that matched a moment ago, hence 0
    // on the next line.
    store("tim.imap.cram-md5", std::string(32, 'z'));  // a key that is not tim's
    EXPECT_EQ(md_cram_validate(challenge, 0, response, 0, nullptr, "imap", md5), 0);
    store_cram("tim.imap", "tanstaaftanstaaf", md5);
    // A length of 0 means the whole string; otherwise just that many characters count. The
    // challenge has 42 and the response 36, so the text appended in those two cases is ignored.
    // The user is what stands before the blank unless a non-empty name is passed separately.
    const struct {
        std::string challenge;
        int challenge_length;
        std::string response;
        int response_len;
        const char *user;
        int expect;
    } cases[] = {
        {challenge, 0, response, 0, nullptr, 1},
        {challenge, 0, "tim B913A602C7EDA7A495B4E6E7334D3890", 0, nullptr, 1},
        {challenge, 0, "tim b913a602c7eda7a495b4e6e7334d3891", 0, nullptr, 0},
        {challenge, 0, "tim b913a602c7eda7a495b4e6e7334d389", 0, nullptr, 0},
        {challenge, 0, "TIM b913a602c7eda7a495b4e6e7334d3890", 0, nullptr, 1},
        {challenge, 0, "someone b913a602c7eda7a495b4e6e7334d3890", 0, "tim", 1},  // user wins
        {challenge, 0, "tim b913a602c7eda7a495b4e6e7334d3890", 0, "", 1},
        {std::string(challenge) + "more", 42, response, 0, nullptr, 1},
        {challenge, 0, std::string(response) + "xyz", 36, nullptr, 1},
        {challenge, 0, "tim", 0, nullptr, 0},    // no blank: an empty digest
        {challenge, 0, "tim ", 0, nullptr, 0},
        {challenge, 0, " b913a602c7eda7a495b4e6e7334d3890", 0, nullptr, -3},
        {"", 0, response, 0, nullptr, -3},
        {challenge, 0, "", 0, nullptr, -3},
        {challenge, 0, "tom b913a602c7eda7a495b4e6e7334d3890", 0, nullptr, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(md_cram_validate(c.challenge.c_str(), c.challenge_length, c.response.c_str(), c.response_len,
                                   c.user, "imap", md5),
                  c.expect)
            << c.challenge << " / " << c.response << " / " << (c.user ? c.user : "(null)");
    // No protocol, no algorithm with a state and no challenge are all input errors (-3), though a
    // matching key for tim is stored.
    EXPECT_EQ(md_cram_validate(challenge, 0, response, 0, nullptr, nullptr, md5), -3);
    EXPECT_EQ(md_cram_validate(challenge, 0, response, 0, nullptr, "imap", mdnone), -3);
    EXPECT_EQ(md_cram_validate(nullptr, 0, response, 0, nullptr, "imap", md5), -3);
}

TEST_F(PasswordValidate, CramLookupOrderAndOtherDigests) {
    // ann has all four kinds of entry, each with its own password, so the one that matches shows
    // which entry was chosen. For imap it is the service's key k1; for pop3 the default key k2
    // comes before the default clear password k4.
    store_cram("ann.imap", "k1", md5);
    store_cram("ann.default", "k2", md5);
    store("ann.imap.clear", "k3");
    store("ann.default.clear", "k4");
    store("ben.imap.clear", "c3");
    store("ben.default.clear", "c4");
    // An MD5 key has 32 bytes, so this 40-byte entry is skipped and dan's clear password is used.
    store("dan.imap.cram-md5", std::string(40, 'w'));  // not an MD5 key: ignored
    store("dan.imap.clear", "dans");
    // Unlike the clear lookup, where a record without a password ends the search with -1, such a
    // key entry is passed over and the search goes on to eve's clear default.
    store("eve.imap.cram-md5", std::nullopt);            // no password: absent
    store("eve.default.cram-md5", std::nullopt);
    store("eve.default.clear", "eves");
    store_cram("fay.default", "fays", sha);
    const std::string challenge = "<77.1703174400@vorl.example>";
    auto answer = [&](const std::string &user, const std::string &password, md_algorithms alg) {
        auto mac = mdtest::openssl_hmac(alg, password, challenge);
        // Without an OpenSSL result the answer is a text that matches no digest, so the cases that
        // expect 1 fail visibly.
        return user + " " + (mac ? hex(*mac) : std::string("no-oracle"));
    };
    const struct {
        std::string user, password, protocol;
        md_algorithms alg;
        int expect;
    } cases[] = {
        {"ann", "k1", "imap", md5, 1}, {"ann", "k2", "imap", md5, 0}, {"ann", "k3", "imap", md5, 0},
        {"ann", "k2", "pop3", md5, 1}, {"ann", "k1", "pop3", md5, 0}, {"ann", "k4", "pop3", md5, 0},
        {"ann", "k3", "imap", sha, 1},  // no SHA-1 keys: the clear entries, conditioned here
        {"ann", "k4", "pop3", sha, 1}, {"ann", "k1", "imap", sha, 0},
        {"ben", "c3", "imap", md5, 1}, {"ben", "c4", "imap", md5, 0}, {"ben", "c4", "smtp", md5, 1},
        {"dan", "dans", "imap", md5, 1},
        {"eve", "eves", "imap", md5, 1},
        {"fay", "fays", "imap", sha, 1}, {"fay", "fays", "imap", md5, -1},
        {"gus", "x", "imap", md5, -1},
    };
    for (const auto &c : cases) {
        const std::string response = answer(c.user, c.password, c.alg);
        EXPECT_EQ(md_cram_validate(challenge.c_str(), 0, response.c_str(), 0, nullptr, c.protocol.c_str(), c.alg),
                  c.expect)
            << response << " / " << c.protocol << " / " << md_hash_name(c.alg);
    }
}

TEST_F(PasswordValidate, MissingDatabaseAndRefusedKey) {
    // A missing database counts as an unknown user (-1), not as an error, for all three
    // validators.
    EXPECT_EQ(md_clear_validate("alice", "pw", "imap"), -1);
    EXPECT_EQ(md_apop_validate("alice", "<1@x>", "c4c9334bac560ecc979e58001b3e22fb"), -1);
    EXPECT_EQ(md_cram_validate("<1@x>", 0, "alice 00", 0, nullptr, "imap", md5), -1);
    EXPECT_FALSE(std::filesystem::exists(inst.table() + "/password.pbl")) << "a lookup creates nothing";

    store("alice.imap.clear", "pw");
    EXPECT_EQ(md_clear_validate("alice", "pw", "imap"), 1);
    // A key file that others may read is refused, and nothing is checked.
    OperatorCatcher catcher;
    // The key was accepted just before, so the change of mode must be noticed by the next
    // validation. -2 then tells "could not be checked" apart from a wrong password.
    ASSERT_EQ(chmod(key_path.c_str(), 0604), 0);
    EXPECT_EQ(md_clear_validate("alice", "pw", "imap"), -2);
    EXPECT_EQ(md_apop_validate("alice", "<1@x>", "c4c9334bac560ecc979e58001b3e22fb"), -1) << "no pop3 entry";
    EXPECT_EQ(md_cram_validate("<1@x>", 0, "alice 00", 0, nullptr, "imap", md5), -2);
    auto m = catcher.next(std::chrono::milliseconds(500));
    ASSERT_TRUE(m.has_value());
    EXPECT_NE(m->find("Password scramble key file " + key_path + " refused: gives access to group or others"),
              std::string::npos);
}

TEST_F(PasswordValidate, ADatabaseThatCannotBeOpened) {
    store("alice.imap.clear", "pw");
    // Closing first makes the library open the files again, so it meets the damaged contents
    // instead of working on with the open database.
    os_close_database(password_database);
    for (const char *suffix : {".pbl", ".idx"})
        std::ofstream(inst.table() + "/password" + suffix, std::ios::trunc) << std::string(100, '\x7f');
    // Files that exist but cannot be opened as a database give -2, in contrast to the -1 for a
    // database that is not there.
    EXPECT_EQ(md_clear_validate("alice", "pw", "imap"), -2);
    EXPECT_EQ(md_cram_validate("<1@x>", 0, "alice 00", 0, nullptr, "imap", md5), -2);
}
