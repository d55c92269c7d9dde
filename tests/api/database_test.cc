// database_test.cc - the interface's database calls in a throwaway
// installation: refused numbers and modes, adding, replacing, refusing a
// duplicate, deleting and closing, a whole walk compared with the index
// file as the independent ISAM checker (tools/isamcheck.py) reads it, the
// fixed buffers of the camel get form, the descriptor form's lengths, and
// the per-thread positions of duplicate and root searches.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/api/database.h"
#include "vorl/os/tailor.h"
#include "vorl/status.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/options.h"

namespace {

// Database numbers handed to the calls under test. Number 2 accepts the same key again and keeps
// the entries apart ("list" is added three times below), while number 6 answers a second add of a
// key with VORL__DUPENTRY unless replace is set.
constexpr int kDirectory = 2;  // holds duplicates
constexpr int kGeneral = 6;

// The descriptor borrows the string's own bytes, so the string must outlive it and must not be
// resized while it is in use. A get writes through it straight into the string, up to the size the
// string has now.
api_descriptor desc(std::string &s) { return {s.data(), static_cast<uint32_t>(s.size())}; }

// One camel get: its status, the key and value delivered.
struct Got {
    int32_t status;
    std::string key, value;
    uint32_t bits;
};

// The buffer k works both ways: it carries the search key in and the found key out, which is how
// root searches and walks report what they hit. The lengths after the call decide how much is
// copied into Got. A key passed here must fit the 300 bytes.
Got get(int database, int mode, const std::string &key = "") {
    char k[300] = {}, v[300] = {};
    memcpy(k, key.data(), key.size());
    int key_length = static_cast<int>(key.size()), value_length = 0;
    uint32_t bits = 0;
    const int32_t status = VORLdatabaseGetEntry(database, mode, k, &key_length, v, &value_length, &bits);
    return {status, std::string(k, static_cast<size_t>(key_length)), std::string(v, static_cast<size_t>(value_length)),
            bits};
}

// The parameters are ordered by how often the tests vary them, not as in the call: create stands
// last here but goes before replace below. By default a missing database is created and an
// existing key is refused.
int32_t add(int database, const std::string &key, const std::string &value, int replace = 0, int setbits = 0,
            uint32_t bits = 0, int create = 1) {
    return VORLdatabaseAddEntry(database, key.data(), static_cast<int>(key.size()), value.data(),
                                static_cast<int>(value.size()), create, replace, setbits, bits);
}

class ApiDatabase : public ::testing::Test {
  protected:
    // Both databases are pointed into this test's own installation before the tailor path is
    // switched to it. Dropping the options comes last, so that values read from an earlier tailor
    // file do not carry over.
    void SetUp() override {
        inst_.set_tailor("VORL_GENERAL_DATABASE", inst_.table() + "/general");
        inst_.set_tailor("VORL_DIRECTORY_DATABASE", inst_.table() + "/directory");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        dispose_options(&os_tailor_options);
    }
    // Every number is closed, whether the test opened it or not, and the status is ignored. A
    // database left open would otherwise carry over into the next test, which has a different
    // installation.
    void TearDown() override {
        for (int db = 1; db <= 20; ++db) VORL_database_close(db);
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
        dispose_options(&os_tailor_options);
    }
    // The names of the general database's index, in index order, as the
    // ISAM checker reads the file set (after checking it is sound).
    std::vector<std::string> index_names() {
        const std::string base = inst_.table() + "/general";
        // The check runs first, so a damaged file set ends the script with an error before any
        // name is printed. The last eight bytes of each index key are cut off, which leaves the
        // name alone, one to a line.
        const std::string script = "import sys; sys.path.insert(0, '" VORL_SOURCE_DIR "/tools'); import isamcheck\n"
                                   "base = sys.argv[1]\n"
                                   "isamcheck.check(base + '.pbl', [(base + '.idx', False)], True)\n"
                                   "for key, _, _ in isamcheck.records_of(base + '.idx', True):\n"
                                   "    print(key[:-8].decode())\n";
        const std::string py = dir_.write("list_index.py", script);
        int status = -1;
        // Error output is merged into the result so that a failing check shows Python's own
        // message in the EXPECT below.
        const std::string out = vorl::test::run_command("python3 '" + py + "' '" + base + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> names;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) names.push_back(line);
        return names;
    }

    // GoogleTest builds a new fixture object for each test, so each one begins with empty
    // databases.
    vorl::test::Installation inst_;
    vorl::test::TempDir dir_;
};

TEST_F(ApiDatabase, NumbersOutsideOneToTwentyAndUnknownModesAreRefused) {
    std::string key = "k", value = "v";
    api_descriptor dk = desc(key), dv = desc(value);
    char kb[81] = "k", vb[253];
    os_uword kl = 1, vl = 0;
    // 0 and 21 lie directly outside the accepted range 1 to 20.
    for (int db : {0, 21, -1}) {
        SCOPED_TRACE(db);
        int key_length = 1, value_length = 0;
        EXPECT_EQ(VORL_database_add_entry(db, &dk, &dv, 1, 0, 0, 0), VORL__BAD);
        EXPECT_EQ(add(db, "k", "v"), VORL__BAD);
        EXPECT_EQ(VORL_database_get_entry(db, 1, &dk, &kl, &dv, &vl, nullptr), VORL__BAD);
        EXPECT_EQ(VORLdatabaseGetEntry(db, 1, kb, &key_length, vb, &value_length, nullptr), VORL__BAD);
        EXPECT_EQ(VORL_database_delete_entry(db, &dk), VORL__BAD);
        EXPECT_EQ(VORLdatabaseDeleteEntry(db, "k", 1), VORL__BAD);
        EXPECT_EQ(VORL_database_close(db), VORL__BAD);
        EXPECT_EQ(VORLdatabaseClose(db), VORL__BAD);
    }
    // The entry exists before the modes are tried, so the refusal can only come from the mode. 0
    // and 7 are the neighbours of the valid modes 1 to 6.
    ASSERT_EQ(add(kGeneral, "k", "v"), VORL__OK);
    for (int mode : {0, 7}) {
        EXPECT_EQ(get(kGeneral, mode, "k").status, VORL__BAD) << mode;
        EXPECT_EQ(VORL_database_get_entry(kGeneral, mode, &dk, &kl, &dv, &vl, nullptr), VORL__BAD) << mode;
    }
    EXPECT_EQ(get(kGeneral, 1, "k").value, "v") << "the database was left alone";
}

TEST_F(ApiDatabase, AddReplaceDuplicateDeleteAndClose) {
    // This has to come before the first creating add. A get on the missing database reports
    // VORL__EOF, whereas a delete on one, further down, reports VORL__CANOPNDAT.
    EXPECT_EQ(add(kGeneral, "alice", "one", 0, 0, 0, /*create=*/0), VORL__CANOPNDAT) << "missing, not created";
    EXPECT_EQ(get(kGeneral, 1, "alice").status, VORL__EOF);
    ASSERT_EQ(add(kGeneral, "alice", "one", 0, 5, 0x8001u), VORL__OK) << "setbits as 0 or 1";
    EXPECT_EQ(add(kGeneral, "alice", "two"), VORL__DUPENTRY);
    Got g = get(kGeneral, 1, "alice");
    EXPECT_EQ(g.status, VORL__OK);
    EXPECT_EQ(g.value, "one");
    EXPECT_EQ(g.key, "alice");
    EXPECT_EQ(g.bits, 0x8001u);
    // Any nonzero replace counts as yes. The replaced entry does not inherit its old status bits:
    // 0x8001 becomes 0 because this add passes no setbits.
    EXPECT_EQ(add(kGeneral, "alice", "two", /*replace=*/7), VORL__OK);
    g = get(kGeneral, 1, "alice");
    EXPECT_EQ(g.value, "two");
    EXPECT_EQ(g.bits, 0u) << "no setbits: status bits 0";

    EXPECT_EQ(VORLdatabaseDeleteEntry(kGeneral, "alice", 5), VORL__OK);
    EXPECT_EQ(get(kGeneral, 1, "alice").status, VORL__EOF);
    EXPECT_EQ(VORLdatabaseDeleteEntry(kGeneral, "alice", 5), VORL__NO) << "no such entry";
    EXPECT_EQ(VORLdatabaseClose(kGeneral), VORL__OK);
    EXPECT_EQ(VORLdatabaseDeleteEntry(kDirectory, "x", 1), VORL__CANOPNDAT) << "no such database";

    const std::string long_key(253, 'k');
    EXPECT_EQ(add(kGeneral, long_key, "v"), VORL__STRTRUERR);
    // 8193 bytes is one more than the longest value accepted; the last line of the test stores
    // exactly 8192.
    EXPECT_EQ(add(kGeneral, "big", std::string(8193, 'v')), VORL__STRTRUERR);
    EXPECT_EQ(VORLdatabaseDeleteEntry(kGeneral, long_key.data(), 253), VORL__STRTRUERR);
    // Mode 5 asks for the first entry of the whole database. With "alice" deleted, VORL__EOF
    // proves that neither refused add left anything behind.
    EXPECT_EQ(get(kGeneral, 5).status, VORL__EOF) << "nothing was stored";
    ASSERT_EQ(add(kGeneral, "big", std::string(8192, 'v')), VORL__OK);
}

// The layer stores at most 247 characters of a name: two longer keys that
// differ only after that would land on one entry, so they are refused.
TEST_F(ApiDatabase, KeysLongerThanTheLayerStoresAreRefused) {
    // Both long keys have 250 characters and agree in the first 247, which are also the whole of
    // the stored key. Were they cut instead of refused, the get and the delete would hit that
    // entry.
    const std::string longest(247, 'k'), one = longest + "one", two = longest + "two";
    ASSERT_EQ(add(kGeneral, longest, "v"), VORL__OK);
    EXPECT_EQ(get(kGeneral, 1, longest).value, "v");
    EXPECT_EQ(add(kGeneral, one, "1"), VORL__STRTRUERR);
    EXPECT_EQ(get(kGeneral, 1, two).status, VORL__STRTRUERR);
    EXPECT_EQ(VORLdatabaseDeleteEntry(kGeneral, two.data(), static_cast<int>(two.size())), VORL__STRTRUERR);
    EXPECT_EQ(get(kGeneral, 1, longest).value, "v") << "the 247-character entry is left alone";
}

TEST_F(ApiDatabase, AWalkReturnsEveryKeyOnceInIndexOrder) {
    std::vector<std::string> keys;
    // 37 and 60 share no factor, so the 60 numbers each occur once but scattered: 0, 37, 14, 51
    // and so on. Insertion order thus differs from index order, and no add meets a duplicate.
    for (int i = 0; i < 60; ++i) keys.push_back("user" + std::to_string((i * 37) % 60) + "@site-a.example");
    for (const std::string &k : keys) ASSERT_EQ(add(kGeneral, k, "value of " + k), VORL__OK);
    std::vector<std::string> walked;
    // Mode 5 starts at the first entry and mode 6 steps on from there. Both take no notice of the
    // key passed in, which is why "ignored" can be given although no such entry exists.
    for (Got g = get(kGeneral, 5, "ignored"); g.status != VORL__EOF; g = get(kGeneral, 6, "ignored")) {
        ASSERT_EQ(g.status, VORL__OK);
        EXPECT_EQ(g.value, "value of " + g.key);
        walked.push_back(g.key);
        ASSERT_LE(walked.size(), keys.size()) << "the walk does not end";
    }
    EXPECT_EQ(walked, index_names());
    EXPECT_EQ(walked.size(), keys.size());
}

TEST_F(ApiDatabase, RootSearchesGoOnFromTheKeyThisThreadFoundLast) {
    for (const char *k : {"a1", "a2", "a3", "b1", "b2"}) ASSERT_EQ(add(kGeneral, k, "v"), VORL__OK);
    // Mode 3 finds the first key that begins with the given root, and mode 4 the next one after
    // this thread's last find.
    EXPECT_EQ(get(kGeneral, 3, "a").key, "a1");
    EXPECT_EQ(get(kGeneral, 4, "a").key, "a2");
    std::vector<std::string> other;
    // The join makes the other walk run to its end between two searches of this thread, and makes
    // it safe to read the vector afterwards.
    std::thread([&] {
        for (Got g = get(kGeneral, 5); g.status == VORL__OK; g = get(kGeneral, 6)) other.push_back(g.key);
    }).join();
    EXPECT_EQ(other, (std::vector<std::string>{"a1", "a2", "a3", "b1", "b2"}));
    EXPECT_EQ(get(kGeneral, 4, "a").key, "a3") << "another thread's walk leaves this one's position";
    // "b1" still follows in the index, but it does not begin with "a", so the search ends here.
    EXPECT_EQ(get(kGeneral, 4, "a").status, VORL__EOF);
    EXPECT_EQ(get(kGeneral, 3, "b").key, "b1");
}

TEST_F(ApiDatabase, DuplicatesComeBackInOrderFromAPerThreadPosition) {
    for (const char *v : {"first", "second", "third"}) ASSERT_EQ(add(kDirectory, "list", v), VORL__OK);
    ASSERT_EQ(add(kDirectory, "other", "only"), VORL__OK);
    EXPECT_EQ(get(kDirectory, 1, "list").value, "first");
    EXPECT_EQ(get(kDirectory, 2, "list").value, "second");
    std::string seen_elsewhere;
    // The other thread ends on its own second entry. If positions were shared, the next get on
    // this thread would depend on those calls.
    std::thread([&] {
        seen_elsewhere = get(kDirectory, 2, "list").value;  // no position here: after the first
        get(kDirectory, 1, "list");
        get(kDirectory, 2, "list");
    }).join();
    EXPECT_EQ(seen_elsewhere, "second");
    Got g = get(kDirectory, 2, "list");
    EXPECT_EQ(g.value, "third");
    EXPECT_EQ(g.key, "list");
    // Asking again past the last duplicate keeps giving VORL__EOF; the position does not wrap
    // round to "first".
    for (int i = 0; i < 2; ++i) {
        g = get(kDirectory, 2, "list");
        EXPECT_EQ(g.status, VORL__EOF);
        EXPECT_EQ(g.value, "");
    }
    EXPECT_EQ(get(kDirectory, 1, "other").value, "only");
    EXPECT_EQ(get(kDirectory, 2, "other").status, VORL__EOF);
    EXPECT_EQ(get(kDirectory, 1, "list").value, "first") << "mode 1 starts again";
}

// The camel get delivers into 81- and 253-byte buffers whatever the
// caller's lengths say: a longer key or value is cut, VORL__STRTRU.
TEST_F(ApiDatabase, CamelGetDeliversIntoFixedBuffers) {
    // 80 and 252 are the longest key and value that fit with their terminating zero byte, so that
    // case alone is delivered whole.
    struct Case {
        size_t key, value;
        int32_t status;
    } cases[] = {{100, 10, VORL__STRTRU}, {10, 300, VORL__STRTRU}, {80, 252, VORL__OK}, {100, 300, VORL__STRTRU}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.key) + " and " + std::to_string(c.value));
        const std::string tag = std::to_string(c.value);
        // The key starts with the value's length and is then padded, so all four keys differ: both
        // cases with 300 share the tag but are 10 and 100 characters long.
        const std::string key = tag + std::string(c.key - tag.size(), 'k');
        const std::string value(c.value, 'v');
        ASSERT_EQ(add(kGeneral, key, value), VORL__OK);
        char k[400], v[400];
        memset(k, '#', sizeof k);
        memset(v, '#', sizeof v);
        memcpy(k, key.data(), key.size());
        // The value length going in claims 399 bytes of room, which the call must not believe.
        int key_length = static_cast<int>(key.size()), value_length = 399;
        EXPECT_EQ(VORLdatabaseGetEntry(kGeneral, 1, k, &key_length, v, &value_length, nullptr), c.status);
        EXPECT_EQ(key_length, static_cast<int>(std::min<size_t>(c.key, 80)));
        EXPECT_EQ(std::string(k, static_cast<size_t>(key_length)), key.substr(0, 80));
        EXPECT_EQ(k[key_length], '\0');
        EXPECT_EQ(value_length, static_cast<int>(std::min<size_t>(c.value, 252)));
        EXPECT_EQ(std::string(v, static_cast<size_t>(value_length)), value.substr(0, 252));
        EXPECT_EQ(v[value_length], '\0');
        EXPECT_EQ(v[253], '#') << "nothing beyond 253 bytes";
        // Only a key longer than 81 bytes reaches position 81. There the caller's own key byte
        // must survive, since the delivered key and its zero byte end at position 80.
        if (c.key > 81) {
            EXPECT_EQ(k[81], key[81]) << "nothing beyond 81 bytes";
        }
    }
    int key_length = 253, value_length = 0;
    char k[300] = {}, v[300];
    EXPECT_EQ(VORLdatabaseGetEntry(kGeneral, 1, k, &key_length, v, &value_length, nullptr), VORL__STRTRUERR);
}

TEST_F(ApiDatabase, DescriptorGetReadsTheGivenKeyLengthAndFillsTheDescriptors) {
    std::string key = "carol@site-a.example", value = std::string(300, 'v');
    api_descriptor dk = desc(key), dv = desc(value);
    ASSERT_EQ(VORL_database_add_entry(kGeneral, &dk, &dv, 1, 0, 1, 42), VORL__OK);

    // The key buffer holds 29 bytes but the length says 20, so only "carol@site-a.example" is
    // searched for. The value length of 7 is no limit: 100 of the 300 bytes arrive, as many as the
    // descriptor has room for.
    std::string kbuf = key + "-and-more", vbuf(100, '#');
    api_descriptor k = desc(kbuf), v = desc(vbuf);
    os_uword key_length = static_cast<os_uword>(key.size()), value_length = 7;
    uint32_t bits = 0;
    EXPECT_EQ(VORL_database_get_entry(kGeneral, 1, &k, &key_length, &v, &value_length, &bits), VORL__STRTRU);
    EXPECT_EQ(value_length, 100);
    EXPECT_EQ(vbuf, std::string(100, 'v'));
    EXPECT_EQ(bits, 42u);
    EXPECT_EQ(key_length, key.size());
    // The bytes after the key are untouched, so this form adds neither a terminator nor padding.
    EXPECT_EQ(kbuf, key + "-and-more");

    key_length = static_cast<os_uword>(kbuf.size() + 1);
    EXPECT_EQ(VORL_database_get_entry(kGeneral, 1, &k, &key_length, &v, &value_length, nullptr), VORL__STRTRUERR)
        << "a key length above the descriptor's";
    // A null address with a nonzero length is refused as an invalid descriptor, even though the
    // key itself would be found.
    api_descriptor no_value{nullptr, 10};
    key_length = static_cast<os_uword>(key.size());
    EXPECT_EQ(VORL_database_get_entry(kGeneral, 1, &k, &key_length, &no_value, &value_length, nullptr),
              VORL__INVSTRDES);

    std::string walk_key(40, ' '), walk_value(400, ' ');
    api_descriptor wk = desc(walk_key), wv = desc(walk_value);
    // In a walk the incoming key length does not limit the delivery: 5 goes in, and the full 20
    // characters come out.
    key_length = 5;
    EXPECT_EQ(VORL_database_get_entry(kGeneral, 5, &wk, &key_length, &wv, &value_length, nullptr), VORL__OK);
    EXPECT_EQ(walk_key.substr(0, key_length), key);
    EXPECT_EQ(value_length, 300);
    EXPECT_EQ(VORL_database_get_entry(kGeneral, 6, &wk, &key_length, &wv, &value_length, nullptr), VORL__EOF);
    // At the end of the walk the value length is reset, so the 300 of the previous entry does not
    // linger.
    EXPECT_EQ(value_length, 0);
}

}  // namespace
