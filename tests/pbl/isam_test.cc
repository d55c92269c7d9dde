// isam_test.cc - ISAM files over key files.
//
// The codecs of main and reference keys against the byte forms of the
// format (and an encoder written apart from ours in tools/isamcheck.py); the
// order of duplicate indexes; the stored layout of records; the behaviour at
// the edges (key reuse, pieces of 1024 bytes, duplicates in creation order,
// keys past ffffffff, unchanged keys, a failed insert that leaves no byte
// changed); bad key lists, indexes, positions and damaged reference keys; a
// rolled-back outer transaction; and a randomized run against a model of
// std::map and std::set.  Every file set a test makes is passed through the
// independent checker tools/isamcheck.py (which runs kfcheck on each file).

#include <string.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pbl/pbl_isam_internal.h"
#include "pbl_fixture.h"
#include "support/testkit.h"
#include "vorl/pbl.h"
#include "vorl/pbl_isam.h"

namespace {

using namespace vorl::pbl::isam;
using pbltest::dataFor;

// The length is passed in because keys and reference keys may contain zero bytes, at which a plain
// C string would end.
std::string bytes(const unsigned char *p, int n) { return std::string(reinterpret_cast<const char *>(p), size_t(n)); }

// ---- the independent checker --------------------------------------------

::testing::AssertionResult SetIsSound(const std::string &main, const std::vector<std::string> &indexes,
                                      bool anyOrder = false) {
    // Paths are set in single quotes for the shell. Each index argument carries a prefix, "u:" for
    // a unique index or "d:" for a duplicate one, which the checker needs to know how to read its
    // entries.
    std::string cmd = std::string("python3 '") + VORL_SOURCE_DIR + "/tools/isamcheck.py' " +
                      (anyOrder ? "--any-order " : "") + "'" + main + "'";
    for (const auto &i : indexes) cmd += " '" + i + "'";
    int status = -1;
    // Error output is merged into the captured text, so a failed check shows the checker's own
    // messages in the test report.
    std::string out = vorl::test::run_command(cmd + " 2>&1", &status);
    if (status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "isamcheck status " << status << ": " << out;
}

// ---- key lists and a small set of files ---------------------------------

std::string keyList(const std::vector<std::string> &keys) {
    std::string out;
    // Each key is written as one length byte and then its bytes: {"a", "dk"} becomes 01 a 02 d k.
    // One byte limits an element to 255 bytes, and an empty key is a lone 00.
    for (const auto &k : keys) out += char(k.size()) + k;
    return out;
}

// An ISAM file set in a temporary directory: index i is "iN.kf" beside
// main.kf, a duplicate index when dups[i] is set.
class IsamSet {
  public:
    explicit IsamSet(std::vector<int> dups) : dups_(std::move(dups)) {
        for (size_t i = 0; i < dups_.size(); ++i) names_.push_back("i" + std::to_string(i) + ".kf");
    }
    // The destructor body runs before the members are destroyed, so the files are closed while the
    // temporary directory still exists.
    ~IsamSet() { close(); }

    // Each call stores a new handle in f_, so an open set must be closed before it is opened
    // again. A failed open leaves f_ null, which close() accepts.
    pblIsamFile_t *open(int update = 1) {
        std::vector<const char *> names;
        for (const auto &n : names_) names.push_back(n.c_str());
        f_ = pblIsamOpen(mainPath().c_str(), update, nullptr, int(dups_.size()), names.data(), dups_.data());
        return f_;
    }
    // Closing twice, or after a failed open, returns 0. Clearing f_ lets a test close the set
    // itself to check the result without a second close in the destructor.
    int close() {
        int rc = f_ != nullptr ? pblIsamClose(f_) : 0;
        f_ = nullptr;
        return rc;
    }
    pblIsamFile_t *f() const { return f_; }
    std::string mainPath() const { return dir_.file("main.kf"); }
    std::string indexPath(size_t i) const { return dir_.file(names_[i]); }
    std::vector<std::string> checkerArgs() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < dups_.size(); ++i) out.push_back((dups_[i] ? "d:" : "u:") + names_[i]);
        return out;
    }
    ::testing::AssertionResult sound(bool anyOrder = false) const {
        return SetIsSound(mainPath(), checkerArgs(), anyOrder);
    }
    // The bytes of every file of the set, after a flush.
    std::string snapshot() const {
        if (f_ != nullptr) {
            EXPECT_EQ(pblIsamFlush(f_), 0) << pbl_errno;
        }
        std::string all = vorl::test::read_file(mainPath());
        for (size_t i = 0; i < dups_.size(); ++i) all += "|" + vorl::test::read_file(indexPath(i));
        return all;
    }

    // The records of every file of the set, after a flush: what a rollback
    // restores (blocks appended meanwhile may stay, free, at the end).
    pbltest::Records contents() const;

    int insert(const std::vector<std::string> &keys, const std::string &data) {
        std::string list = keyList(keys);
        return pblIsamInsert(f_, list.data(), int(list.size()), data.data(), long(data.size()));
    }
    // The buffer is sized from the stored length, and the read must then return that same length.
    // A failed length query is reported as an expectation and continues with an empty buffer
    // instead of a huge one.
    std::string data() const {
        long n = pblIsamReadDatalen(f_);
        EXPECT_GE(n, 0) << pbl_errno;
        std::string buf(size_t(n > 0 ? n : 0), '\0');
        EXPECT_EQ(pblIsamReadData(f_, buf.data(), long(buf.size())), n) << pbl_errno;
        return buf;
    }
    // 256 bytes hold the longest key of 255 and a closing zero. A failure comes back as text such
    // as "<1003>", so callers can compare a key or an error code in one expectation.
    std::string readKey(int index) const {
        unsigned char out[256];
        int n = pblIsamReadKey(f_, index, out);
        return n >= 0 ? bytes(out, n) : "<" + std::to_string(pbl_errno) + ">";
    }
    // Find: the found key, or "<code>" on failure.
    std::string find(int mode, int index, const std::string &key) const {
        unsigned char out[256];
        int n = pblIsamFind(f_, mode, index, key.data(), int(key.size()), out);
        if (n < 0) return "<" + std::to_string(pbl_errno) + ">";
        EXPECT_EQ(out[n], 0);
        return bytes(out, n);
    }
    // Index -1 walks the main file, where there is no caller key to return, so success is the
    // empty string. Through an index, an empty string means that an empty key was found.
    std::string get(int which, int index) const {
        unsigned char out[256];
        int n = pblIsamGet(f_, which, index, out);
        if (n < 0) return "<" + std::to_string(pbl_errno) + ">";
        return index < 0 ? "" : bytes(out, n);
    }

  private:
    vorl::test::TempDir dir_;
    std::vector<int> dups_;
    std::vector<std::string> names_;
    pblIsamFile_t *f_ = nullptr;
};

// Every entry of a key file in key order: (key, data).
pbltest::Records keyFileRecords(const std::string &path) {
    // Opens the file a second time, for reading only, next to any handle the set holds. The caller
    // must flush or close the set first, or the scan may miss changes not yet written.
    pblKeyFile *kf = pblKfOpen(path.c_str(), 0, nullptr);
    EXPECT_NE(kf, nullptr) << pbl_errno;
    if (kf == nullptr) return {};
    pbltest::Records out = pbltest::scan(kf);
    pblKfClose(kf);
    return out;
}

pbltest::Records IsamSet::contents() const {
    if (f_ != nullptr) {
        EXPECT_EQ(pblIsamFlush(f_), 0) << pbl_errno;
    }
    pbltest::Records all = keyFileRecords(mainPath());
    // The "|" entry marks where one file ends, so a record that moved from one index to the next
    // would not compare equal. The body stands here because it needs keyFileRecords, which is
    // defined after the class.
    for (size_t i = 0; i < dups_.size(); ++i) {
        all.emplace_back("|", "");
        for (auto &r : keyFileRecords(indexPath(i))) all.push_back(r);
    }
    return all;
}

// Gives the text form of a main key: (0, 1) is "00000001" and (1, 0) is "g0000000100000000".
std::string hexKey(uint32_t high, uint32_t low) {
    MainKey k{high, low};
    unsigned char text[kLongMainKey + 1];
    return bytes(text, mainKeyText(k, text));
}

std::string refOf(uint32_t high, uint32_t low) {
    unsigned char ref[kMaxRefKey];
    return bytes(ref, refKeyEncode(MainKey{high, low}, ref));
}

// ---- main keys and reference keys ---------------------------------------

TEST(IsamKeys, ReferenceKeysHaveTheirByteForms) {
    // A reference key is the high number, left out when 0, then the low number, then a byte with
    // their lengths, high in the upper four bits. The leading bits of a number tell its own
    // length: up to 7f takes one byte, 80 takes two (80 80), 4000 takes three (C0 40 00). So (80,
    // 10000000) ends in 25: two bytes and five bytes.
    struct Case {
        uint32_t high, low;
        std::vector<unsigned char> want;
    };
    const Case cases[] = {
        {0, 0, {0x00, 0x01}},
        {0, 1, {0x01, 0x01}},
        {0, 0x7F, {0x7F, 0x01}},
        {0, 0x80, {0x80, 0x80, 0x02}},
        {0, 0x3FFF, {0xBF, 0xFF, 0x02}},
        {0, 0x4000, {0xC0, 0x40, 0x00, 0x03}},
        {0, 0x200000, {0xE0, 0x20, 0x00, 0x00, 0x04}},
        {0, 0xFFFFFFFF, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}},
        {1, 0, {0x01, 0x00, 0x11}},
        {0x80, 0x10000000, {0x80, 0x80, 0xF0, 0x10, 0x00, 0x00, 0x00, 0x25}},
        {0xFFFFFFFF, 0xFFFFFFFF, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x55}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hexKey(c.high, c.low));
        unsigned char ref[kMaxRefKey];
        int n = refKeyEncode(MainKey{c.high, c.low}, ref);
        EXPECT_EQ(std::vector<unsigned char>(ref, ref + n), c.want);
        // Decoded from the end of a longer key, and from its text.
        std::string key = "caller key" + bytes(ref, n);
        MainKey back;
        int reflen = 0;
        ASSERT_EQ(refKeyDecode(reinterpret_cast<const unsigned char *>(key.data()), int(key.size()), &back, &reflen), 0);
        // reflen is how a reader splits an index key: whatever stands before the last reflen bytes
        // is the caller's part, here "caller key".
        EXPECT_EQ(reflen, n);
        EXPECT_EQ(back.high, c.high);
        EXPECT_EQ(back.low, c.low);
        std::string text = hexKey(c.high, c.low);
        unsigned char fromText[kMaxRefKey];
        ASSERT_EQ(refKeyFromText(reinterpret_cast<const unsigned char *>(text.data()), int(text.size()), fromText), n);
        EXPECT_EQ(bytes(fromText, n), bytes(ref, n));
    }
}

// One script prints both forms of each key, and the whole output is compared as a single string.
// The expected text is built in the same loop as the script, so lines and keys cannot fall out of
// step.
TEST(IsamKeys, EncoderAgreesWithTheCheckersEncoder) {
    std::mt19937 rng(7);
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    // (1 << shift) - 1 and 1 << shift lie on either side of each possible length change, for
    // example 7f and 80. In the first pair the high number is 0, in the second it is not, so both
    // layouts occur.
    for (int shift = 0; shift < 32; ++shift) keys.push_back({0, (1u << shift) - 1}), keys.push_back({1u << shift, 1u << shift});
    // Shifting a random number right by a random count spreads the values over all widths;
    // unshifted ones would nearly all need the longest form.
    for (int i = 0; i < 200; ++i) keys.push_back({rng() >> (rng() % 32), rng() >> (rng() % 32)});
    std::string script = "import sys; sys.path.insert(0, '" + std::string(VORL_SOURCE_DIR) +
                         "/tools'); import isamcheck\n";
    std::string want;
    for (auto [h, l] : keys) {
        script += "print(isamcheck.ref_encode((" + std::to_string(h) + ", " + std::to_string(l) + ")).hex(), " +
                  "isamcheck.main_text((" + std::to_string(h) + ", " + std::to_string(l) + ")).decode())\n";
        std::string ref = refOf(h, l), hex;
        for (unsigned char c : ref) {
            char b[3];
            snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        want += hex + " " + hexKey(h, l) + "\n";
    }
    vorl::test::TempDir dir;
    std::string py = dir.write("oracle.py", script);
    int status = -1;
    std::string got = vorl::test::run_command("python3 '" + py + "'", &status);
    ASSERT_EQ(status, 0) << got;
    EXPECT_EQ(got, want);
}

// The decoder starts from the last byte, since only that one tells where the key begins. In 7F C0
// 40 00 13 the 13 announces one byte for the high number and three for the low, so reflen is 5 and
// the values are 7F and 4000. Lengths that do not agree with the leading bits or the bytes present
// are refused.
TEST(IsamKeys, DamagedReferenceKeysAreRejected) {
    struct Case {
        std::vector<unsigned char> bytes;
        int reflen;  // 0: rejected
        uint32_t high, low;
    };
    const Case cases[] = {
        {{}, 0, 0, 0},                                  // nothing
        {{0x01}, 0, 0, 0},                              // one byte
        {{0x05, 0x00}, 0, 0, 0},                        // L of length 0
        {{0x05, 0x06}, 0, 0, 0},                        // L of length 6
        {{0x01, 0x05, 0x61}, 0, 0, 0},                  // H of length 6
        {{0x05, 0x02}, 0, 0, 0},                        // L of 2 bytes, 1 before the length byte
        {{0x80, 0x01}, 0, 0, 0},                        // a 2-byte number where 1 byte is stated
        {{0x05, 0x02, 0x02}, 0, 0, 0},                  // a 1-byte number where 2 are stated
        {{0x00, 0x05, 0x11}, 0, 0, 0},                  // H present but 0
        {{0x62, 0x05, 0x22}, 0, 0, 0},                  // H and L of 2 bytes each: too short
        {{0x80, 0x05, 0x02}, 3, 0, 5},                  // a long-winded L of 5 decodes
        {{0x99, 0x80, 0x05, 0x01}, 2, 0, 5},            // caller bytes before it are not its part
        {{0x7F, 0xC0, 0x40, 0x00, 0x13}, 5, 0x7F, 0x4000},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        MainKey k;
        int reflen = -1;
        // Cleared so that PBL_ERROR_BAD_FILE must come from this row; otherwise one rejected row
        // could cover for the next.
        pbl_errno = 0;
        int rc = refKeyDecode(c.bytes.data(), int(c.bytes.size()), &k, &reflen);
        if (c.reflen == 0) {
            EXPECT_EQ(rc, -1) << "case " << i;
            EXPECT_EQ(pbl_errno, PBL_ERROR_BAD_FILE) << "case " << i;
            continue;
        }
        ASSERT_EQ(rc, 0) << "case " << i;
        EXPECT_EQ(reflen, c.reflen) << "case " << i;
        EXPECT_EQ(k.high, c.high) << "case " << i;
        EXPECT_EQ(k.low, c.low) << "case " << i;
    }
}

// Each main key has exactly one accepted text: eight lowercase hex digits while the high number is
// 0, otherwise g and sixteen digits. Strictness matters because the text is the key in the main
// file, and two spellings would be two records. Accepted rows must also convert back to the same
// text.
TEST(IsamKeys, MainKeyTextsParseStrictlyAndCountPastFfffffff) {
    struct Case {
        const char *text;
        bool ok;
    };
    const Case cases[] = {
        {"00000001", true},           {"ffffffff", true},   {"0000000A", false}, {"0000000g", false},
        {"g0000000100000000", true},  {"g0000000000000001", false},  // H of 0 has no "g" form
        {"gffffffffffffffff", true},  {"h0000000100000000", false},  {"g000000010000000", false},
        {"0000001", false},
    };
    for (const auto &c : cases) {
        MainKey k;
        EXPECT_EQ(parseMainKey(reinterpret_cast<const unsigned char *>(c.text), int(strlen(c.text)), &k) == 0, c.ok)
            << c.text;
        if (c.ok) {
            EXPECT_EQ(hexKey(k.high, k.low), c.text);
        }
    }
    MainKey next;
    // Counting carries from the low number into the high one, which is where the text switches to
    // the long form. Only the very last key has no successor, and that is an error, not a wrap to
    // 0.
    ASSERT_EQ(nextMainKey(MainKey{0, 0xFFFFFFFF}, &next), 0);
    EXPECT_EQ(hexKey(next.high, next.low), "g0000000100000000");
    ASSERT_EQ(nextMainKey(MainKey{0x1234, 0xFFFFFFFF}, &next), 0);
    EXPECT_EQ(hexKey(next.high, next.low), "g0000123500000000");
    EXPECT_EQ(nextMainKey(MainKey{0xFFFFFFFF, 0xFFFFFFFF}, &next), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_KEYLEN);
    // A text over 254 characters cannot be converted at all.
    std::string longText(255, '0');
    unsigned char ref[kMaxRefKey];
    EXPECT_EQ(refKeyFromText(reinterpret_cast<const unsigned char *>(longText.data()), 255, ref), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_KEYLEN);
}

TEST(IsamKeys, LargestReferenceKeyThatFitsIsAboveEveryKeyOfItsLength) {
    // Every main key whose reference key fits into room bytes sorts at or
    // below the largest one for that room.
    std::mt19937 rng(3);
    for (int room = 2; room <= 12; ++room) {
        unsigned char big[kMaxRefKey];
        int n = refKeyLargest(room, big);
        // The length grows with the room up to 11 bytes, the size of the largest key: five for
        // each number and one for the lengths. More room, as in the round with 12, changes
        // nothing.
        ASSERT_EQ(n, room < 11 ? room : 11);
        MainKey top;
        int reflen = 0;
        ASSERT_EQ(refKeyDecode(big, n, &top, &reflen), 0);
        for (int i = 0; i < 20000; ++i) {
            // A third of the keys have a high number of 0 and the shifts make many small values,
            // so that small rooms get keys that fit. Keys that need more than room bytes are
            // passed over below.
            MainKey k{rng() % 3 == 0 ? 0 : uint32_t(rng()) >> (rng() % 32), uint32_t(rng()) >> (rng() % 32)};
            unsigned char ref[kMaxRefKey];
            if (refKeyEncode(k, ref) <= room) {
                ASSERT_LE(compareMainKeys(k, top), 0) << room;
            }
        }
    }
    unsigned char out[kMaxRefKey];
    // The shortest reference key has one number byte and one length byte, so one byte of room
    // gives length 0.
    EXPECT_EQ(refKeyLargest(1, out), 0);
}

// ---- the duplicate-index order ------------------------------------------

TEST(IsamDupOrder, CallerPartThenMainKey) {
    // An entry of a duplicate index is the caller's key with the reference key directly behind it,
    // with no separator. The comparison must decode the end of each entry before it can compare
    // the caller parts.
    auto key = [](const std::string &caller, uint32_t high, uint32_t low) { return caller + refOf(high, low); };
    struct Case {
        std::string a, b;
        int sign;
    };
    const Case cases[] = {
        {"", "", 0},
        {"", key("a", 0, 1), -1},
        {key("a", 0, 1), "", 1},
        {key("a", 0, 5), key("a", 0, 6), -1},
        {key("a", 0, 0x80), key("a", 0, 0x7F), 1},             // numeric, not byte order of the reference
        {key("b", 0, 1), key("a", 0, 9), 1},
        {key("a", 0, 9), key("ab", 0, 1), -1},                   // a prefix first
        {key("a", 1, 0), key("a", 0, 0xFFFFFFFF), 1},            // every "g" key after every 8-digit key
        {key("x", 0, 7), key("x", 0, 7), 0},
        {key("", 0, 3), key("a", 0, 1), -1},                     // an empty caller key is a key
        {key("", 0, 3), key("", 0, 2), 1},
        {key(std::string(1, '\xff'), 0, 1), key("a", 0, 2), 1},  // unsigned bytes
    };
    for (const auto &c : cases) {
        // The size of the result carries no meaning, so it is reduced to -1, 0 or 1 before it is
        // compared.
        int rc = dupCompare(c.a.data(), c.a.size(), c.b.data(), c.b.size());
        EXPECT_EQ((rc > 0) - (rc < 0), c.sign) << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
    }
    pbl_errno = 0;
    // The last byte 07 announces a low number of seven bytes, which no reference key has. A
    // comparison has no error result, so it still returns an order and reports the damage through
    // pbl_errno.
    std::string damaged = "ab\x07";
    std::string good = key("a", 0, 1);
    EXPECT_LT(dupCompare(damaged.data(), damaged.size(), good.data(), good.size()), 0);
    EXPECT_EQ(pbl_errno, PBL_ERROR_BAD_FILE);
}

// ---- stored layout and the edges of the format --------------------------

TEST(IsamFile, RecordsAreStoredInPiecesOf1024Bytes) {
    struct Case {
        long length;
        std::vector<long> pieces;
    };
    // On insert the last piece is shorter than 1024 bytes, even if that makes it empty: 1023 bytes
    // need one piece, 1024 need a full one and an empty one, 1025 a full one and one byte.
    const Case cases[] = {
        {0, {0}},       {1, {1}},          {1023, {1023}}, {1024, {1024, 0}}, {1025, {1024, 1}},
        {2048, {1024, 1024, 0}},            {3000, {1024, 1024, 952}},
    };
    IsamSet set({0, 1});
    ASSERT_NE(set.open(), nullptr) << pbl_errno;
    uint32_t n = 0;
    for (const auto &c : cases) {
        ++n;
        // The data is derived from the length and the record number, so the second pass over the
        // closed file can build it again for the comparison.
        std::string data = dataFor(size_t(c.length), n);
        ASSERT_EQ(set.insert({"u" + std::to_string(n), "dup"}, data), 0) << pbl_errno;
        EXPECT_EQ(pblIsamReadDatalen(set.f()), c.length);
        EXPECT_EQ(set.data(), data);
        // A short buffer takes the first bytes only.
        char small[10];
        EXPECT_EQ(pblIsamReadData(set.f(), small, 10), std::min(c.length, 10L));
    }
    ASSERT_EQ(set.close(), 0) << pbl_errno;
    // A record is one entry under its main key holding the key list, followed by its pieces, all
    // under the main key plus a zero byte. That longer key sorts right behind the main key and
    // before the next record, so the scan meets the pieces directly after their list.
    pbltest::Records main = keyFileRecords(set.mainPath());
    size_t at = 0;
    n = 0;
    for (const auto &c : cases) {
        ++n;
        std::string mk = hexKey(0, n);
        SCOPED_TRACE(mk);
        ASSERT_LT(at, main.size());
        EXPECT_EQ(main[at].first, mk);
        EXPECT_EQ(main[at].second, keyList({"u" + std::to_string(n), "dup"}));
        ++at;
        std::string joined;
        for (long piece : c.pieces) {
            ASSERT_LT(at, main.size());
            EXPECT_EQ(main[at].first, mk + std::string(1, '\0'));
            EXPECT_EQ(long(main[at].second.size()), piece);
            joined += main[at++].second;
        }
        EXPECT_EQ(joined, dataFor(size_t(c.length), n));
    }
    EXPECT_EQ(at, main.size());
    // The unique index holds the reference key as data, the duplicate index
    // the key and the reference key.
    pbltest::Records u = keyFileRecords(set.indexPath(0)), d = keyFileRecords(set.indexPath(1));
    ASSERT_EQ(u.size(), 7u);
    EXPECT_EQ(u[0], std::make_pair(std::string("u1"), refOf(0, 1)));
    ASSERT_EQ(d.size(), 7u);
    EXPECT_EQ(d[6], std::make_pair("dup" + refOf(0, 7), std::string()));
    EXPECT_TRUE(set.sound());
}

// A new record gets the largest existing main key plus one. Here a, b, c take 1, 2, 3; deleting c
// frees 3 for d; deleting b leaves a gap at 2, and e gets 4.
TEST(IsamFile, MainKeysCountFromOneAndTheLargestIsReused) {
    IsamSet set({0});
    ASSERT_NE(set.open(), nullptr);
    for (const char *k : {"a", "b", "c"}) ASSERT_EQ(set.insert({k}, k), 0) << pbl_errno;
    ASSERT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, "c"), "c");
    ASSERT_EQ(pblIsamDelete(set.f()), 0) << pbl_errno;
    ASSERT_EQ(set.insert({"d"}, "d"), 0);
    ASSERT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, "b"), "b");
    ASSERT_EQ(pblIsamDelete(set.f()), 0) << pbl_errno;  // not the largest: no reuse
    ASSERT_EQ(set.insert({"e"}, "e"), 0);
    ASSERT_EQ(set.close(), 0);
    std::map<std::string, std::string> want = {
        {"a", refOf(0, 1)}, {"d", refOf(0, 3)}, {"e", refOf(0, 4)}};
    pbltest::Records u = keyFileRecords(set.indexPath(0));
    EXPECT_EQ((std::map<std::string, std::string>(u.begin(), u.end())), want);
    EXPECT_TRUE(set.sound());
}

TEST(IsamFile, AFailedInsertLeavesNoByteChanged) {
    // The duplicate index comes first and the unique ones after it, so a clash in the last index
    // is found when the earlier ones already hold new entries that must be undone.
    IsamSet set({1, 0, 0});
    ASSERT_NE(set.open(), nullptr);
    ASSERT_EQ(set.insert({"k", "u1", "v1"}, dataFor(3000, 1)), 0);
    std::string before = set.snapshot();
    // The third index refuses the key after the first two took theirs.
    EXPECT_EQ(set.insert({"k", "u2", "v1"}, dataFor(3000, 2)), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_EXISTS);
    EXPECT_TRUE(set.snapshot() == before) << "the files changed";
    // The same in the second index, and a bad key list.
    EXPECT_EQ(set.insert({"k", "u1", "v2"}, "x"), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_EXISTS);
    EXPECT_EQ(set.insert({"k", "u3"}, "x"), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_KEY);
    EXPECT_TRUE(set.snapshot() == before) << "the files changed";
    // The current record is still the one inserted.
    EXPECT_EQ(set.readKey(1), "u1");
    EXPECT_TRUE(set.sound());
}

// Records 1 and 3 share the key "k" and record 2 has "kk". Entries with equal keys are ordered by
// main key, so the unique key read after each step tells which of the equals was reached.
TEST(IsamFile, DuplicatesFollowCreationOrder) {
    IsamSet set({0, 1});
    ASSERT_NE(set.open(), nullptr);
    ASSERT_EQ(set.insert({"first", "k"}, "1"), 0);
    ASSERT_EQ(set.insert({"other", "kk"}, "2"), 0);
    ASSERT_EQ(set.insert({"second", "k"}, "3"), 0);
    EXPECT_EQ(set.find(PBL_ISAM_FIND_FIRST, 1, "k"), "k");
    EXPECT_EQ(set.readKey(0), "first");
    EXPECT_EQ(set.get(PBL_ISAM_GET_NEXT, 1), "k");
    EXPECT_EQ(set.readKey(0), "second");
    EXPECT_EQ(set.get(PBL_ISAM_GET_NEXT, 1), "kk");
    EXPECT_EQ(set.get(PBL_ISAM_GET_NEXT, 1), "<1003>");
    EXPECT_EQ(set.find(PBL_ISAM_FIND_LAST, 1, "k"), "k");
    EXPECT_EQ(set.readKey(0), "second");
    EXPECT_EQ(set.data(), "3");
    EXPECT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 1, "kkk"), "<1003>");
    EXPECT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 1, "kk"), "kk");
    // The nearest entry before "kk" is the last of the "k" group, so the position is record 3 and
    // not record 1.
    EXPECT_EQ(set.find(PBL_ISAM_FIND_SMALLER, 1, "kk"), "k");
    EXPECT_EQ(set.readKey(0), "second");
    EXPECT_EQ(set.find(PBL_ISAM_FIND_GREATER, 1, "k"), "kk");
    // No key equals "j", so the search falls to the next greater entry, the first "k". The find
    // for "kj" below falls the other way, to the last "k", because "kj" lies between "k" and "kk".
    EXPECT_EQ(set.find(PBL_ISAM_FIND_LAST_OR_GT, 1, "j"), "k");
    EXPECT_EQ(set.readKey(0), "first");
    EXPECT_EQ(set.find(PBL_ISAM_FIND_FIRST_OR_LT, 1, "kj"), "k");
    EXPECT_EQ(set.readKey(0), "second");
    EXPECT_TRUE(set.sound());
}

TEST(IsamFile, EmptyAndLongestDuplicateKeysAreFoundAndDeleted) {
    IsamSet set({0, 1});
    ASSERT_NE(set.open(), nullptr);
    // The limit of 255 covers the caller's key and the reference key together, so it shrinks as
    // main keys grow: 253 bytes fit only while the reference key takes two, that is up to main key
    // 7f. With 254 bytes the sum is 256 and the insert fails.
    std::string longest(253, 'z');  // 253 bytes + a 2-byte reference key: 255
    ASSERT_EQ(set.insert({"a", ""}, "A"), 0) << pbl_errno;
    ASSERT_EQ(set.insert({"b", longest}, "B"), 0) << pbl_errno;
    ASSERT_EQ(set.insert({"c", ""}, "C"), 0) << pbl_errno;
    EXPECT_EQ(set.insert({"d", std::string(254, 'z')}, "D"), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_KEYLEN);
    // record names the expected unique key, since an empty found key alone would not show whether
    // record a or c was reached. An empty record marks the row that must fail, where no position
    // is checked.
    const struct {
        int mode;
        std::string key, found, record;
    } cases[] = {
        {PBL_ISAM_FIND_FIRST, "", "", "a"},         {PBL_ISAM_FIND_LAST, "", "", "c"},
        {PBL_ISAM_FIND_GREATER, "", longest, "b"},  {PBL_ISAM_FIND_EQUAL, longest, longest, "b"},
        {PBL_ISAM_FIND_LAST, longest, longest, "b"}, {PBL_ISAM_FIND_LAST_OR_GT, longest, longest, "b"},
        {PBL_ISAM_FIND_SMALLER, longest, "", "c"},  {PBL_ISAM_FIND_FIRST_OR_LT, "y", "", "c"},
        {PBL_ISAM_FIND_GREATER, longest, "<1003>", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(set.find(c.mode, 1, c.key), c.found) << c.mode << " " << c.key.size();
        if (!c.record.empty()) {
            EXPECT_EQ(set.readKey(0), c.record) << c.mode;
        }
    }
    EXPECT_TRUE(set.sound());
    ASSERT_EQ(set.find(PBL_ISAM_FIND_FIRST, 1, ""), "");
    ASSERT_EQ(pblIsamDelete(set.f()), 0) << pbl_errno;
    ASSERT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 1, longest), longest);
    ASSERT_EQ(pblIsamDelete(set.f()), 0) << pbl_errno;
    EXPECT_EQ(set.find(PBL_ISAM_FIND_FIRST, 1, ""), "");
    EXPECT_EQ(set.readKey(0), "c");
    EXPECT_TRUE(set.sound());
}

// The record under test lies between two others in the main file, so a rewrite that removed or
// added one piece too many would show in "x" or "z" at the end.
TEST(IsamFile, UpdateDataRewritesTheRecordsPieces) {
    IsamSet set({0});
    ASSERT_NE(set.open(), nullptr);
    ASSERT_EQ(set.insert({"x"}, "before"), 0);
    ASSERT_EQ(set.insert({"big"}, dataFor(3000, 1)), 0);
    ASSERT_EQ(set.insert({"z"}, "after"), 0);
    struct Step {
        long length;
        std::vector<long> pieces;
    };
    // Rewriting differs from inserting at multiples of 1024: 2048 bytes become two full pieces
    // with no empty one behind them. Length 0 still keeps one empty piece. The steps shrink, grow
    // and repeat lengths so that pieces are dropped, added and reused.
    const Step steps[] = {{100, {100}},  {3000, {1024, 1024, 952}}, {2048, {1024, 1024}}, {2100, {1024, 1024, 52}},
                          {0, {0}},      {0, {0}},                  {1024, {1024}},        {1, {1}}};
    uint32_t seed = 10;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.length);
        std::string data = dataFor(size_t(s.length), ++seed);
        ASSERT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, "big"), "big");
        ASSERT_EQ(pblIsamUpdateData(set.f(), data.data(), long(data.size())), s.length) << pbl_errno;
        EXPECT_EQ(set.readKey(0), "big");
        EXPECT_EQ(set.data(), data);
        // The pieces are read through a second handle, so the changes have to reach the file
        // first.
        ASSERT_EQ(pblIsamFlush(set.f()), 0);
        std::vector<long> pieces;
        for (const auto &r : keyFileRecords(set.mainPath()))
            if (r.first == hexKey(0, 2) + std::string(1, '\0')) pieces.push_back(long(r.second.size()));
        EXPECT_EQ(pieces, s.pieces);
        EXPECT_TRUE(set.sound());
    }
    ASSERT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, "x"), "x");
    EXPECT_EQ(set.data(), "before");
    ASSERT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, "z"), "z");
    EXPECT_EQ(set.data(), "after");
}

TEST(IsamFile, UpdateKeyMovesTheIndexEntry) {
    IsamSet set({0, 1});
    ASSERT_NE(set.open(), nullptr);
    ASSERT_EQ(set.insert({"a", "d1"}, "A"), 0);
    ASSERT_EQ(set.insert({"b", "d2"}, "B"), 0);
    // Taken before any update: the two unchanged keys and the four refused ones must leave these
    // bytes as they are.
    std::string before = set.snapshot();
    ASSERT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, "a"), "a");
    EXPECT_EQ(pblIsamUpdateKey(set.f(), 1, "d1", 2), 0);  // unchanged: nothing written
    EXPECT_EQ(pblIsamUpdateKey(set.f(), 0, "a", 1), 0);
    EXPECT_TRUE(set.snapshot() == before) << "the files changed";
    // "b" belongs to the other record, so the unique index refuses it. An empty key is refused
    // there too, and 256 bytes are too long for either index.
    EXPECT_EQ(pblIsamUpdateKey(set.f(), 0, "b", 1), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_EXISTS);
    EXPECT_EQ(pblIsamUpdateKey(set.f(), 0, "", 0), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_KEYLEN);
    EXPECT_EQ(pblIsamUpdateKey(set.f(), 1, std::string(256, 'q').data(), 256), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_KEYLEN);
    EXPECT_TRUE(set.snapshot() == before) << "the files changed";
    ASSERT_EQ(pblIsamUpdateKey(set.f(), 0, "a-longer-key", 12), 0) << pbl_errno;
    // Both records now have "d2" in the second index. The moved entry keeps its main key 1 and so
    // sorts before record 2, although it was added later.
    ASSERT_EQ(pblIsamUpdateKey(set.f(), 1, "d2", 2), 0) << pbl_errno;
    EXPECT_EQ(set.readKey(0), "a-longer-key");
    EXPECT_EQ(set.data(), "A");
    EXPECT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, "a"), "<1003>");
    EXPECT_EQ(set.find(PBL_ISAM_FIND_LAST, 1, "d2"), "d2");
    EXPECT_EQ(set.readKey(0), "b");  // the older record stays first among equals
    EXPECT_EQ(set.find(PBL_ISAM_FIND_FIRST, 1, "d2"), "d2");
    EXPECT_EQ(set.readKey(0), "a-longer-key");
    EXPECT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 1, "d1"), "<1003>");
    EXPECT_TRUE(set.sound());
}

// The set is closed and a record with the last eight-digit main key is written straight into the
// three key files, since counting up to it would take over four billion inserts. The next two
// inserts must then get (1, 0) and (1, 1).
TEST(IsamFile, MainKeysPastFfffffffGetTheLongForm) {
    IsamSet set({0, 1});
    ASSERT_NE(set.open(), nullptr);
    ASSERT_EQ(set.close(), 0);
    // Plant record ffffffff as the ISAM layer would have written it.
    {
        std::string mk = hexKey(0, 0xFFFFFFFF), ref = refOf(0, 0xFFFFFFFF), list = keyList({"old", "dk"});
        pblKeyFile *m = pblKfOpen(set.mainPath().c_str(), 1, nullptr);
        pblKeyFile *u = pblKfOpen(set.indexPath(0).c_str(), 1, nullptr);
        pblKeyFile *d = pblKfOpen(set.indexPath(1).c_str(), 1, nullptr);
        ASSERT_TRUE(m && u && d) << pbl_errno;
        ASSERT_EQ(pbltest::insert(m, mk + std::string(1, '\0'), "old data"), 0);
        ASSERT_EQ(pbltest::insert(m, mk, list), 0);
        ASSERT_EQ(pbltest::insert(u, "old", ref), 0);
        ASSERT_EQ(pbltest::insert(d, "dk" + ref, ""), 0);
        // The key files are closed before the checker and the ISAM layer open them, so that both
        // see the planted record in full.
        for (pblKeyFile *kf : {m, u, d}) ASSERT_EQ(pblKfClose(kf), 0);
    }
    ASSERT_TRUE(set.sound());
    ASSERT_NE(set.open(), nullptr);
    ASSERT_EQ(set.insert({"new", "dk"}, "new data"), 0) << pbl_errno;
    ASSERT_EQ(set.insert({"newer", "dk"}, "newer data"), 0) << pbl_errno;
    EXPECT_EQ(set.find(PBL_ISAM_FIND_LAST, 1, "dk"), "dk");
    EXPECT_EQ(set.readKey(0), "newer");
    EXPECT_EQ(set.get(PBL_ISAM_GET_PREV, 1), "dk");
    EXPECT_EQ(set.readKey(0), "new");
    EXPECT_EQ(set.data(), "new data");
    EXPECT_EQ(set.get(PBL_ISAM_GET_PREV, 1), "dk");
    EXPECT_EQ(set.readKey(0), "old");
    // This walk follows the text of the main keys and not the reference keys. The letter g sorts
    // after f, so the long forms come after "ffffffff" and the order stays numeric.
    EXPECT_EQ(set.get(PBL_ISAM_GET_FIRST, -1), "");
    EXPECT_EQ(set.get(PBL_ISAM_GET_NEXT, -1), "");
    EXPECT_EQ(set.readKey(0), "new");
    ASSERT_EQ(set.close(), 0);
    pbltest::Records u = keyFileRecords(set.indexPath(0));
    std::map<std::string, std::string> want = {
        {"old", refOf(0, 0xFFFFFFFF)}, {"new", refOf(1, 0)}, {"newer", refOf(1, 1)}};
    EXPECT_EQ((std::map<std::string, std::string>(u.begin(), u.end())), want);
    pbltest::Records m = keyFileRecords(set.mainPath());
    // Three records of one list entry and one data piece each give six entries, with the lists at
    // 0, 2 and 4.
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[2].first, "g0000000100000000");
    EXPECT_EQ(m[4].first, "g0000000100000001");
    EXPECT_TRUE(set.sound());
}

TEST(IsamFile, WalksInRecordOrderThroughTheMainFile) {
    IsamSet set({0});
    ASSERT_NE(set.open(), nullptr);
    EXPECT_EQ(set.get(PBL_ISAM_GET_FIRST, -1), "<1003>");
    EXPECT_EQ(set.get(PBL_ISAM_GET_LAST, 0), "<1003>");
    // Creation order is m, c, x and key order is c, m, x, so a walk by record and a walk by index
    // cannot be confused. The 2048 bytes of data put several pieces between the records, and a
    // step must pass over them.
    for (const char *k : {"m", "c", "x"}) ASSERT_EQ(set.insert({k}, dataFor(2048, 1)), 0);
    EXPECT_EQ(set.get(PBL_ISAM_GET_LAST, -1), "");
    EXPECT_EQ(set.readKey(0), "x");
    // A step past either end fails but keeps the position, so the step back that follows starts
    // from "x" and reaches "c".
    EXPECT_EQ(set.get(PBL_ISAM_GET_NEXT, -1), "<1003>");
    EXPECT_EQ(set.readKey(0), "x");  // the position stays
    EXPECT_EQ(set.get(PBL_ISAM_GET_PREV, -1), "");
    EXPECT_EQ(set.readKey(0), "c");
    EXPECT_EQ(set.get(PBL_ISAM_GET_PREV, -1), "");
    EXPECT_EQ(set.get(PBL_ISAM_GET_PREV, -1), "<1003>");
    EXPECT_EQ(set.readKey(0), "m");
    EXPECT_EQ(set.get(PBL_ISAM_GET_THIS, -1), "");
    // Through the index in key order, and this record's key.
    EXPECT_EQ(set.get(PBL_ISAM_GET_THIS, 0), "m");
    // In key order "c" comes before "m", so one step back through the index lands on a record that
    // was created later.
    EXPECT_EQ(set.get(PBL_ISAM_GET_PREV, 0), "c");
    EXPECT_EQ(set.get(PBL_ISAM_GET_LAST, 0), "x");
    EXPECT_EQ(set.get(PBL_ISAM_GET_FIRST, 0), "c");
    EXPECT_EQ(set.readKey(0), "c");
    EXPECT_EQ(set.get(6, 0), "<1005>");
    EXPECT_EQ(set.get(0, -1), "<1005>");
}

// ---- failures that must not crash ----------------------------------------

TEST(IsamFailures, BadKeyListsIndexesAndPositions) {
    IsamSet set({0, 1});
    ASSERT_NE(set.open(), nullptr);
    // No current record yet.
    char buf[256];
    EXPECT_EQ(pblIsamReadDatalen(set.f()), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_POSITION);
    EXPECT_EQ(pblIsamReadData(set.f(), buf, 10), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_POSITION);
    EXPECT_EQ(pblIsamDelete(set.f()), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_POSITION);
    EXPECT_EQ(pblIsamUpdateData(set.f(), "x", 1), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_POSITION);
    EXPECT_EQ(pblIsamUpdateKey(set.f(), 0, "x", 1), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_POSITION);
    EXPECT_EQ(set.readKey(0), "<1041>");
    EXPECT_EQ(set.get(PBL_ISAM_GET_THIS, -1), "<1041>");
    EXPECT_EQ(set.get(PBL_ISAM_GET_NEXT, -1), "<1041>");

    // The lists are written by hand because keyList cannot produce wrong ones. The first element
    // belongs to the unique index, where an empty key is refused; the second belongs to the
    // duplicate index, where it is allowed.
    const struct {
        std::string list;
        int code;
    } lists[] = {
        {"\x05" "ab", PBL_ERROR_PARAM_KEY},                  // declares 5 bytes, 2 follow
        {std::string("\x00\x01k", 3), PBL_ERROR_PARAM_KEY},  // empty key on the unique index
        {"\x01" "a", PBL_ERROR_PARAM_KEY},                   // the second element is missing
        {"\x01" "a" "\x03" "dd", PBL_ERROR_PARAM_KEY},       // the second element runs past the end
        {"", PBL_ERROR_PARAM_KEY},
        {"\x01" "a" + std::string(1024, '\x00'), PBL_ERROR_PARAM_KEYLEN},  // 1026 bytes
    };
    for (const auto &l : lists) {
        EXPECT_EQ(pblIsamInsert(set.f(), l.list.data(), int(l.list.size()), "d", 1), -1);
        EXPECT_EQ(pbl_errno, l.code) << testing::PrintToString(l.list.substr(0, 8));
    }
    // A length of 1 promises data, so a null pointer is an error, and so is a negative length. The
    // key list itself is valid in both calls, which makes the data argument the reason for the
    // failure.
    EXPECT_EQ(pblIsamInsert(set.f(), "\x01" "a" "\x00", 3, nullptr, 1), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_DATA);
    EXPECT_EQ(pblIsamInsert(set.f(), "\x01" "a" "\x00", 3, "x", -1), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_DATALEN);
    // Bytes after the last element are kept as given.
    std::string tail = keyList({"a", "d"}) + "tail";
    ASSERT_EQ(pblIsamInsert(set.f(), tail.data(), int(tail.size()), "d", 1), 0) << pbl_errno;
    EXPECT_EQ(set.readKey(1), "d");

    // The set has indexes 0 and 1, so 2 is the first one past the end. Index -1 means the main
    // file for pblIsamGet alone; a find, a key read or a key update with it fails.
    for (int index : {2, 3, -1, -2}) {
        EXPECT_EQ(set.find(PBL_ISAM_FIND_EQUAL, index, "a"), "<1010>") << index;
        EXPECT_EQ(set.readKey(index), "<1010>") << index;
        EXPECT_EQ(pblIsamUpdateKey(set.f(), index, "b", 1), -1);
        EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_INDEX);
        EXPECT_EQ(pblIsamSetCompareFunction(set.f(), index, nullptr), -1);
        EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_INDEX);
    }
    EXPECT_EQ(set.get(PBL_ISAM_GET_FIRST, 2), "<1010>");
    EXPECT_EQ(set.get(PBL_ISAM_GET_FIRST, -2), "<1010>");
    // Modes run from 1 to 7; 0 and 8 are the values just outside. Both index kinds are tried with
    // each of them.
    for (int mode : {0, 8, -1}) {
        EXPECT_EQ(set.find(mode, 0, "a"), "<1005>");
        EXPECT_EQ(set.find(mode, 1, "a"), "<1005>");
    }
    // 254 bytes leave a single byte of the 255 for a reference key that needs at least two. On the
    // unique index the caller's key stands alone, so there the first refused length is 256.
    EXPECT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 1, std::string(254, 'x')), "<1007>");
    EXPECT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, std::string(256, 'x')), "<1007>");
    EXPECT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, ""), "<1007>");
    EXPECT_EQ(pblIsamReadData(set.f(), nullptr, 5), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_DATA);
    EXPECT_EQ(pblIsamReadData(set.f(), buf, -5), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_DATALEN);
    EXPECT_EQ(pblIsamReadData(set.f(), buf, 0), 0);
    EXPECT_EQ(pblIsamClose(nullptr), -1);
    EXPECT_TRUE(set.sound());
}

TEST(IsamFailures, DamagedReferenceKeysGive1004) {
    IsamSet set({0, 1});
    ASSERT_NE(set.open(), nullptr);
    ASSERT_EQ(set.insert({"good", "g"}, "data"), 0);
    ASSERT_EQ(set.close(), 0);
    // Index entries whose reference keys do not decode, or name no record.
    {
        pblKeyFile *u = pblKfOpen(set.indexPath(0).c_str(), 1, nullptr);
        pblKeyFile *d = pblKfOpen(set.indexPath(1).c_str(), 1, nullptr);
        ASSERT_TRUE(u && d);
        // The four entries are wrong in different ways: a length byte of 7, a well-formed key to a
        // record that does not exist, a single byte, and a good reference key with two extra bytes
        // before it. In the unique index the data must be the reference key and nothing else.
        ASSERT_EQ(pbltest::insert(u, "bad-length", std::string("\x05\x07", 2)), 0);
        ASSERT_EQ(pbltest::insert(u, "no-record", refOf(0, 99)), 0);
        ASSERT_EQ(pbltest::insert(u, "short", "\x01"), 0);
        ASSERT_EQ(pbltest::insert(u, "trailing", "xx" + refOf(0, 1)), 0);
        ASSERT_EQ(pbltest::insert(d, "h" + refOf(0, 77), ""), 0);  // no such record
        for (pblKeyFile *kf : {u, d}) ASSERT_EQ(pblKfClose(kf), 0);
    }
    // Proves that the checker notices such damage, which gives weight to the tests where it
    // reports success.
    EXPECT_FALSE(set.sound());
    ASSERT_NE(set.open(), nullptr);
    for (const char *k : {"bad-length", "no-record", "short", "trailing"})
        EXPECT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, k), "<1004>") << k;
    EXPECT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 1, "h"), "<1004>");
    EXPECT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, "good"), "good");
    // Stepping onto a damaged entry fails with the same code as finding it directly. The find
    // after it shows that the set can still be used.
    EXPECT_EQ(set.get(PBL_ISAM_GET_PREV, 0), "<1004>");  // "bad-length" sorts before "good"
    EXPECT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, "good"), "good");
    EXPECT_EQ(set.data(), "data");
}

TEST(IsamFailures, OpenFailuresReleaseEverything) {
    vorl::test::TempDir dir;
    const char *names[] = {"i0.kf", "i1.kf"};
    int dups[] = {0, 1};
    std::string path = dir.file("main.kf");
    // Reading a set that does not exist, a missing directory, bad arguments.
    EXPECT_EQ(pblIsamOpen(path.c_str(), 0, nullptr, 2, names, dups), nullptr);
    EXPECT_EQ(pblIsamOpen(dir.file("none/main.kf").c_str(), 1, nullptr, 2, names, dups), nullptr);
    EXPECT_NE(pbl_errno, 0);
    EXPECT_EQ(pblIsamOpen(path.c_str(), 1, nullptr, -1, names, dups), nullptr);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_INDEX);
    EXPECT_EQ(pblIsamOpen(nullptr, 1, nullptr, 0, nullptr, nullptr), nullptr);
    // An index in another directory, given with its path.
    vorl::test::TempDir other;
    // An absolute path is taken as it stands, while a bare name such as "i0.kf" is placed beside
    // the main file. The checker is given the index in the same two forms.
    std::string absIndex = other.file("abs.kf");
    const char *mixed[] = {"i0.kf", absIndex.c_str()};
    pblIsamFile_t *f = pblIsamOpen(path.c_str(), 1, nullptr, 2, mixed, dups);
    ASSERT_NE(f, nullptr) << pbl_errno;
    EXPECT_NE(f->magic, nullptr);
    std::string list = keyList({"a", "b"});
    ASSERT_EQ(pblIsamInsert(f, list.data(), int(list.size()), "x", 1), 0);
    ASSERT_EQ(pblIsamClose(f), 0);
    EXPECT_TRUE(SetIsSound(path, {"u:i0.kf", "d:" + absIndex}));
    // Read-only: changes are refused by the key files.
    f = pblIsamOpen(path.c_str(), 0, nullptr, 2, mixed, dups);
    ASSERT_NE(f, nullptr) << pbl_errno;
    list = keyList({"new", "b"});
    // The insert fails with PBL_ERROR_NOT_ALLOWED, while the find that follows still works on the
    // same handle: a refused change does not spoil a set opened for reading.
    EXPECT_EQ(pblIsamInsert(f, list.data(), int(list.size()), "x", 1), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_ALLOWED);
    unsigned char out[256];
    EXPECT_EQ(pblIsamFind(f, PBL_ISAM_FIND_EQUAL, 1, "b", 1, out), 1);
    ASSERT_EQ(pblIsamClose(f), 0);
    // Lots of opens that fail half-way leave no key-file slot taken.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(pblIsamOpen(dir.file("x/m").c_str(), 1, nullptr, 2, names, dups), nullptr);
    // The count of open key files is global to the library, so it reaches 0 only if the 300 failed
    // opens and the sets closed above have given back their slots.
    EXPECT_EQ(pblnfiles, 0);
}

// ---- caller comparisons ---------------------------------------------------

int caseless(const void *a, size_t alen, const void *b, size_t blen) {
    // Compares the common length without regard to case and lets the shorter key come first on a
    // tie, so "ab" sorts before "ABC". For an empty key n is 0 and strncasecmp is not called.
    size_t n = alen < blen ? alen : blen;
    int rc = n > 0 ? strncasecmp(static_cast<const char *>(a), static_cast<const char *>(b), n) : 0;
    return rc != 0 ? rc : alen < blen ? -1 : alen > blen ? 1 : 0;
}

TEST(IsamCompare, EachIndexKeepsItsOwnOrder) {
    IsamSet a({0, 1}), b({0, 1});
    ASSERT_NE(a.open(), nullptr);
    ASSERT_NE(b.open(), nullptr);
    // Set while the files are still empty: entries are placed by the comparison in force at insert
    // time, so changing it later would leave them in an order that searches do not expect.
    ASSERT_EQ(pblIsamSetCompareFunction(a.f(), 0, caseless), 0);
    ASSERT_EQ(pblIsamSetCompareFunction(a.f(), 1, caseless), 0);
    const char *keys[] = {"Beta", "alpha", "ALPHA", "beta", "Gamma"};
    int n = 0;
    for (const char *k : keys) {
        // The number keeps the unique keys apart under either comparison: "Beta0" and "beta3"
        // differ even without regard to case. The plain key goes to the duplicate index, where
        // equals are wanted.
        std::string u = std::string(k) + std::to_string(n++);
        EXPECT_EQ(a.insert({u, k}, k), 0) << pbl_errno;
        EXPECT_EQ(b.insert({u, k}, k), 0) << pbl_errno;
    }
    // The caseless unique index refuses a key that differs only in case.
    EXPECT_EQ(a.insert({"BETA0", "x"}, "x"), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_EXISTS);
    EXPECT_EQ(b.insert({"BETA0", "x"}, "x"), 0);
    // Equal keys of the caseless index follow creation order.
    EXPECT_EQ(a.find(PBL_ISAM_FIND_FIRST, 1, "ALPHA"), "alpha");
    EXPECT_EQ(a.get(PBL_ISAM_GET_NEXT, 1), "ALPHA");
    EXPECT_EQ(a.get(PBL_ISAM_GET_NEXT, 1), "Beta");
    EXPECT_EQ(a.find(PBL_ISAM_FIND_LAST, 1, "BETA"), "beta");
    EXPECT_EQ(b.find(PBL_ISAM_FIND_EQUAL, 1, "BETA"), "<1003>");
    // Set b compares bytes, so capitals sort before small letters and "Beta" follows "ALPHA"
    // directly. In set a the same step passes from "alpha" to "ALPHA", its equal.
    EXPECT_EQ(b.find(PBL_ISAM_FIND_FIRST, 1, "ALPHA"), "ALPHA");
    EXPECT_EQ(b.get(PBL_ISAM_GET_NEXT, 1), "Beta");
    // A key may change its case in place; another record's key stays refused.
    ASSERT_EQ(a.find(PBL_ISAM_FIND_EQUAL, 0, "gamma4"), "Gamma4");
    // Without regard to case the new key equals the old one, so the only entry it clashes with is
    // the record's own. "BETA0" further down clashes with record "Beta0" and is refused.
    EXPECT_EQ(pblIsamUpdateKey(a.f(), 0, "GAMMA4", 6), 0) << pbl_errno;
    EXPECT_EQ(pblIsamUpdateKey(a.f(), 1, "GAMMA", 5), 0) << pbl_errno;
    EXPECT_EQ(pblIsamUpdateKey(a.f(), 0, "BETA0", 5), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_EXISTS);
    EXPECT_EQ(a.readKey(0), "GAMMA4");
    EXPECT_EQ(a.readKey(1), "GAMMA");
    ASSERT_EQ(a.close(), 0);
    ASSERT_EQ(b.close(), 0);
    // Set a is not in byte order, so the checker is told to accept any order; set b must pass the
    // strict check.
    EXPECT_TRUE(a.sound(true));
    EXPECT_TRUE(b.sound());
}

// ---- transactions ---------------------------------------------------------

TEST(IsamTransaction, ARolledBackOuterTransactionChangesNothing) {
    IsamSet set({0, 1});
    ASSERT_NE(set.open(), nullptr);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(set.insert({"k" + std::to_string(i), "d"}, dataFor(1500, i)), 0);
    pbltest::Records before = set.contents();
    pblIsamFile_t *files[] = {set.f()};
    EXPECT_EQ(pblIsamStartTransaction(1, files), 0);
    // 180 records of 3000 bytes make the files grow well past their old size inside the
    // transaction. A delete, a data update and a key update on older records follow, so that the
    // rollback has each kind of change to undo.
    for (int i = 20; i < 200; ++i) ASSERT_EQ(set.insert({"k" + std::to_string(i), "d"}, dataFor(3000, i)), 0);
    ASSERT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, "k3"), "k3");
    ASSERT_EQ(pblIsamDelete(set.f()), 0);
    ASSERT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, "k4"), "k4");
    ASSERT_EQ(pblIsamUpdateData(set.f(), "short", 5), 5);
    ASSERT_EQ(pblIsamUpdateKey(set.f(), 1, "e", 1), 0);
    // The last argument asks for a rollback, and the result 1 reports that one took place.
    EXPECT_EQ(pblIsamCommit(1, files, 1), 1);
    // Compares records and not file bytes, because blocks added during the transaction may remain
    // in the files as free space.
    EXPECT_TRUE(pbltest::SameRecords(set.contents(), before));
    EXPECT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, "k3"), "k3");
    EXPECT_EQ(set.find(PBL_ISAM_FIND_EQUAL, 0, "k150"), "<1003>");
    EXPECT_TRUE(set.sound());
}

TEST(IsamTransaction, OneFailedChangeDoomsTheOuterTransaction) {
    IsamSet a({0}), b({1});
    ASSERT_NE(a.open(), nullptr);
    ASSERT_NE(b.open(), nullptr);
    ASSERT_EQ(a.insert({"x"}, "1"), 0);
    pbltest::Records beforeA = a.contents(), beforeB = b.contents();
    pblIsamFile_t *files[] = {a.f(), b.f()};
    EXPECT_EQ(pblIsamStartTransaction(2, files), 0);
    ASSERT_EQ(b.insert({"y"}, "2"), 0);
    // Inside an outer transaction a failed change cannot be undone by itself, so it marks the
    // whole transaction for rollback. That includes the insert into the other set, which had
    // succeeded.
    EXPECT_EQ(a.insert({"x"}, "dup"), -1);  // asks for rollback
    EXPECT_EQ(pblIsamStartTransaction(2, files), 1);  // a nested level sees it
    // This ends the nested level only. The outer transaction stays open, and doomed, until the
    // second commit, which also returns 1 although it was not asked to roll back.
    EXPECT_EQ(pblIsamCommit(2, files, 0), 1);
    // A change inside the doomed transaction reports that it was discarded.
    EXPECT_EQ(a.insert({"z"}, "3"), -1);
    EXPECT_NE(pbl_errno, 0);
    EXPECT_EQ(pblIsamCommit(2, files, 0), 1);
    EXPECT_TRUE(pbltest::SameRecords(a.contents(), beforeA));
    EXPECT_TRUE(pbltest::SameRecords(b.contents(), beforeB));
    // No transaction is open now.
    EXPECT_EQ(pblIsamCommit(2, files, 0), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PROGRAM);
    // A clean one commits on both.
    EXPECT_EQ(pblIsamStartTransaction(2, files), 0);
    ASSERT_EQ(a.insert({"z"}, "3"), 0);
    ASSERT_EQ(b.insert({"y"}, "2"), 0);
    EXPECT_EQ(pblIsamCommit(2, files, 0), 0);
    EXPECT_EQ(a.find(PBL_ISAM_FIND_EQUAL, 0, "z"), "z");
    EXPECT_EQ(b.find(PBL_ISAM_FIND_EQUAL, 0, "y"), "y");
    ASSERT_EQ(a.close(), 0);
    ASSERT_EQ(b.close(), 0);
    EXPECT_TRUE(a.sound());
    EXPECT_TRUE(b.sound());
}

// ---- a randomized run against a model -----------------------------------

using Entry = std::pair<std::string, uint64_t>;  // key, record number
using IndexModel = std::set<Entry>;

// Gives the entry a find should reach, or nothing when it should fail. With ("a", 1), ("a", 3),
// ("b", 2), mode 3 on "a" gives ("a", 3); mode 4 on "aa" has no equal and gives ("b", 2); mode 7
// on "b" gives ("a", 3).
std::optional<Entry> modelFind(const IndexModel &s, int mode, const std::string &k) {
    // Record numbers start at 1, so {k, 0} lies before the entries of k and {k, UINT64_MAX} behind
    // them. lo to hi is then the run of equal keys, and it is empty when k is absent.
    auto lo = s.lower_bound({k, 0}), hi = s.upper_bound({k, UINT64_MAX});
    bool eq = lo != hi;
    switch (mode) {
        case 1:
        case 2: if (eq) return *lo; break;
        case 3: if (eq) return *std::prev(hi); break;
        case 4: if (eq) return *std::prev(hi); if (hi != s.end()) return *hi; break;
        case 5: if (hi != s.end()) return *hi; break;
        case 6: if (eq) return *lo; if (lo != s.begin()) return *std::prev(lo); break;
        case 7: if (lo != s.begin()) return *std::prev(lo); break;
    }
    return std::nullopt;
}

// Each operation is applied to the real files and to plain containers, and the results are
// compared at once. The model must change only when the files did, so a refused insert or key
// update returns before touching it.
class IsamModelRun {
  public:
    explicit IsamModelRun(uint32_t seed) : set_({0, 1}), rng_(seed) { EXPECT_NE(set_.open(), nullptr); }
    IsamSet &set() { return set_; }

    // One to four letters out of six allow 6 + 36 + 216 + 1296 = 1554 keys, few enough that
    // inserts run into existing ones.
    std::string ukey() {
        std::string k = "u";
        for (int n = int(rng_() % 4) + 1; n > 0; --n) k += char('a' + rng_() % 6);
        return k;
    }
    // A small pool makes long runs of equal keys. It holds prefixes of one another, keys with zero
    // bytes, the empty key, a long one and the byte ff, the places where a comparison is most
    // likely to go wrong.
    std::string dkey() {
        static const std::vector<std::string> pool = {"", "a", "ab", "abc", "b", std::string(1, '\0'),
                                                      std::string("a\0", 2), std::string(200, 'q'), "\xff"};
        return pool[rng_() % pool.size()];
    }
    std::string data() {
        static const long lengths[] = {0, 1, 1023, 1024, 1025, 2048, 3000};
        return dataFor(size_t(lengths[rng_() % 7]), rng_());
    }

    void insert() {
        std::string u = ukey(), d = dkey(), data = this->data();
        int rc = set_.insert({u, d}, data);
        if (uidx_.count(u)) {
            ASSERT_EQ(rc, -1);
            ASSERT_EQ(pbl_errno, PBL_ERROR_EXISTS);
            return;
        }
        ASSERT_EQ(rc, 0) << pbl_errno;
        // One above the largest number, or 1 for an empty set. Taking it from the remaining
        // records matches the files, which use a number again after the largest record is deleted.
        uint64_t id = recs_.empty() ? 1 : recs_.rbegin()->first + 1;
        recs_[id] = {u, d, data};
        uidx_[u] = id;
        didx_.insert({d, id});
        current_ = id;
    }
    // Finds a random record through the unique index.
    bool pickRecord() {
        if (recs_.empty()) return false;
        auto it = recs_.begin();
        std::advance(it, long(rng_() % recs_.size()));
        // Moves the files' current record to the chosen one, which the delete and update calls act
        // on. A caller must stop when pickRecord returns false, since nothing is positioned then.
        EXPECT_EQ(set_.find(PBL_ISAM_FIND_EQUAL, 0, it->second.u), it->second.u);
        current_ = it->first;
        return true;
    }
    void erase() {
        if (!pickRecord()) return;
        ASSERT_EQ(pblIsamDelete(set_.f()), 0) << pbl_errno;
        // r refers into recs_, so both index models are cleaned up before the record itself is
        // erased; afterwards r would be dangling.
        const Rec &r = recs_[current_];
        uidx_.erase(r.u);
        didx_.erase({r.d, current_});
        auto next = recs_.erase(recs_.find(current_));
        // The current record is the one that followed (or, past the end, the
        // last one).
        if (next == recs_.end() && !recs_.empty()) next = std::prev(recs_.end());
        if (next != recs_.end()) {
            ASSERT_EQ(set_.readKey(0), next->second.u);
        }
    }
    void updateData() {
        if (!pickRecord()) return;
        std::string data = this->data();
        ASSERT_EQ(pblIsamUpdateData(set_.f(), data.data(), long(data.size())), long(data.size())) << pbl_errno;
        recs_[current_].data = data;
        ASSERT_EQ(set_.data(), data);
    }
    void updateKey() {
        if (!pickRecord()) return;
        Rec &r = recs_[current_];
        if (rng_() % 2) {
            std::string u = ukey();
            int rc = pblIsamUpdateKey(set_.f(), 0, u.data(), int(u.size()));
            // A key held by another record is refused, but the record's own key counts as an
            // update that succeeds and changes nothing.
            if (uidx_.count(u) && u != r.u) {
                ASSERT_EQ(rc, -1);
                ASSERT_EQ(pbl_errno, PBL_ERROR_EXISTS);
                return;
            }
            ASSERT_EQ(rc, 0) << pbl_errno;
            // The old entry goes first: if u equals the old key, the assignment after it puts the
            // entry back, while the opposite order would lose it.
            uidx_.erase(r.u);
            uidx_[u] = current_;
            r.u = u;
        } else {
            std::string d = dkey();
            ASSERT_EQ(pblIsamUpdateKey(set_.f(), 1, d.data(), int(d.size())), 0) << pbl_errno;
            didx_.erase({r.d, current_});
            didx_.insert({d, current_});
            r.d = d;
        }
        ASSERT_EQ(set_.readKey(0), r.u);
    }
    // Turns the unique index into the same set of pairs as the duplicate one, so that modelFind
    // and the walks can treat both alike.
    IndexModel uniqueModel() const {
        IndexModel m;
        for (const auto &[u, id] : uidx_) m.insert({u, id});
        return m;
    }
    // A find in a random mode through a random index, then a step or two.
    void find() {
        int index = int(rng_() % 2), mode = int(rng_() % 7) + 1;
        std::string k = index == 0 ? ukey() : dkey();
        // Dropping the last byte gives keys that may not be in the index, such as 199 q characters
        // from the 200 in the pool, so the searches for a neighbour are tried as well.
        if (index == 1 && rng_() % 4 == 0 && !k.empty()) k.pop_back();
        IndexModel m = index == 0 ? uniqueModel() : didx_;
        auto want = modelFind(m, mode, k);
        std::string got = set_.find(mode, index, k);
        if (!want) {
            ASSERT_EQ(got, "<1003>") << "mode " << mode << " index " << index;
            return;
        }
        ASSERT_EQ(got, want->first) << "mode " << mode << " index " << index;
        // The found key may be shared by many records; the unique key read here shows that the
        // right one among them is current.
        ASSERT_EQ(set_.readKey(0), recs_[want->second].u) << "mode " << mode << " index " << index;
        // Step through the same index, either way.
        bool forward = rng_() % 2;
        auto it = m.find(*want);
        for (int step = 0; step < 3; ++step) {
            std::string g = set_.get(forward ? PBL_ISAM_GET_NEXT : PBL_ISAM_GET_PREV, index);
            // At the end of the model in the chosen direction the step has to fail, and the loop
            // stops because there is no further entry to compare with.
            if (forward ? std::next(it) == m.end() : it == m.begin()) {
                ASSERT_EQ(g, "<1003>");
                break;
            }
            it = forward ? std::next(it) : std::prev(it);
            ASSERT_EQ(g, it->first);
            ASSERT_EQ(set_.readKey(1), recs_[it->second].d);
        }
    }
    // Every record through the main file, both ways, and through both
    // indexes from their ends.
    void verifyAll() {
        std::vector<uint64_t> order;
        for (const auto &r : recs_) order.push_back(r.first);
        for (bool forward : {true, false}) {
            std::string g = set_.get(forward ? PBL_ISAM_GET_FIRST : PBL_ISAM_GET_LAST, -1);
            for (size_t n = 0; n < order.size(); ++n) {
                ASSERT_EQ(g, "") << n;
                // Backwards the position counts from the end: with three records n = 0 reads
                // order[2]. The map is sorted by number, so order is also the order of the main
                // file.
                const Rec &r = recs_[order[forward ? n : order.size() - 1 - n]];
                ASSERT_EQ(set_.readKey(0), r.u);
                ASSERT_EQ(set_.readKey(1), r.d);
                ASSERT_EQ(set_.data(), r.data);
                // After the last record this step runs off the end, and its error text is what the
                // check behind the loop expects.
                g = set_.get(forward ? PBL_ISAM_GET_NEXT : PBL_ISAM_GET_PREV, -1);
            }
            ASSERT_EQ(g, order.empty() ? "<1003>" : "<1003>");
        }
        for (int index : {0, 1}) {
            IndexModel m = index == 0 ? uniqueModel() : didx_;
            std::string g = set_.get(PBL_ISAM_GET_LAST, index);
            for (auto it = m.rbegin(); it != m.rend(); ++it) {
                ASSERT_EQ(g, it->first);
                ASSERT_EQ(set_.readKey(0), recs_[it->second].u);
                g = set_.get(PBL_ISAM_GET_PREV, index);
            }
            ASSERT_EQ(g, "<1003>");
        }
    }
    size_t size() const { return recs_.size(); }

  private:
    struct Rec {
        std::string u, d, data;
    };
    IsamSet set_;
    std::mt19937 rng_;
    // Sorted by record number, which insert needs to find the largest one and erase needs to find
    // the follower of a deleted record.
    std::map<uint64_t, Rec> recs_;
    std::map<std::string, uint64_t> uidx_;
    IndexModel didx_;
    uint64_t current_ = 0;
};

TEST(IsamModel, RandomOperationsMatchTheModel) {
    IsamModelRun run(20240611);
    // Grow, then churn, then shrink; percentages of insert, delete, update
    // (data or key) and find.
    const struct {
        int ops, insert, erase, update;
    } phases[] = {{1500, 75, 5, 5}, {2500, 25, 25, 25}, {1800, 5, 55, 15}};
    // Separate from the generator inside run, so the choice of operations does not depend on how
    // many random numbers an operation uses.
    std::mt19937 rng(99);
    for (const auto &p : phases) {
        for (int i = 0; i < p.ops; ++i) {
            int r = int(rng() % 100);
            if (r < p.insert) run.insert();
            else if (r < p.insert + p.erase) run.erase();
            else if (r < p.insert + p.erase + p.update) (rng() % 2 ? run.updateData() : run.updateKey());
            else run.find();
            // A failed ASSERT leaves only the helper it stands in, so the loop must look for it;
            // going on would bury the first difference under later ones.
            if (::testing::Test::HasFatalFailure()) return;
        }
        run.verifyAll();
        if (::testing::Test::HasFatalFailure()) return;
        // The checker is a separate process that reads the files, so pending changes are written
        // out first. After the loop the set is checked once more in its closed state.
        ASSERT_EQ(pblIsamFlush(run.set().f()), 0);
        ASSERT_TRUE(run.set().sound()) << "after a phase with " << run.size() << " records";
    }
    ASSERT_EQ(run.set().close(), 0);
    EXPECT_TRUE(run.set().sound());
}

}  // namespace
