// keyword_test.cc - keyword tables with abbreviations.
//
// Hand-checked tables of words against small keyword tables, the binary
// search's known blind spot beside the sequential search that sees it, the
// long-string slices (also beyond character 255), the older 11-bit form, and
// random tables checked against a std:: model (folded std::string names in
// a std::map for exact lookups, a linear scan for abbreviations).

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vorl/util/keyword.h"

namespace {

// A min of 0 means the keyword has no abbreviation and matches in full only; otherwise min is the
// fewest characters that are accepted as its short form.
struct Key {
    std::string name;
    int min;
};

// Packs each key the way the search expects it: the length word holds the name's size plus unit
// times the minimum. With the default unit, {"BASE32", 5} becomes 6 + 5 * 256 = 1286. Names must
// fit the entry's body, as the copy has no check of its own.
std::vector<shortvstring> table(const std::vector<Key> &keys, int unit = 256) {
    std::vector<shortvstring> t(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        // Entries are blank-padded to their full width, so the blanks must go in before the name
        // is copied over them.
        memset(t[i].body, ' ', sizeof t[i].body);
        memcpy(t[i].body, keys[i].name.data(), keys[i].name.size());
        t[i].length = static_cast<int32_t>(keys[i].name.size()) + unit * keys[i].min;
    }
    return t;
}

// The 0x5a fill puts letters ('Z') after the text instead of zeros or blanks, so a search that ran
// past the length would compare real characters and give a wrong answer. The text must fit the
// body.
vstring vs(const std::string &text) {
    vstring s;
    memset(&s, 0x5a, sizeof s);
    memcpy(s.body, text.data(), text.size());
    s.length = static_cast<int32_t>(text.size());
    return s;
}

// Same filling as for the short form, but on the heap; the caller must hold the pointer for as
// long as the line is searched.
std::unique_ptr<bigvstring> big(const std::string &text) {
    auto s = std::make_unique<bigvstring>();
    memset(s.get(), 0x5a, sizeof *s);
    memcpy(s->body, text.data(), text.size());
    s->length = static_cast<int32_t>(text.size());
    return s;
}

// Lies outside the numbers 1 and up that find() can return for a hit, so a miss can't be taken for
// an entry.
constexpr int kNone = -1;

// Entries are numbered from 1; the result kNone is "not found".
int find(const std::vector<shortvstring> &t, const std::string &word, bool abbrev, bool sequential) {
    const vstring line = vs(word);
    // The word's size sits in the low 8 bits and 256 on top asks for abbreviations: "base6" gives
    // 5 plain and 261 abbreviated.
    const int32_t ml = static_cast<int32_t>(word.size()) + (abbrev ? 256 : 0);
    const int32_t top = static_cast<int32_t>(t.size());
    const int r = vstringsearch_new(&line, ml, t.data(), 1, top, kNone, sequential);
    // The older argument order behaves the same.
    EXPECT_EQ(vstringsearch(&line, ml, 1, 9999, t.data(), top, kNone, sequential), r);
    return r;
}

// Kept in ascending order, which the binary search relies on; the position also fixes the expected
// numbers, 1 for BASE32 to 5 for QUOTED-PRINTABLE. The three BASE names need 5 characters because
// the first four are common to them.
const std::vector<Key> kBases = {{"BASE32", 5}, {"BASE64", 5}, {"BASE85", 5}, {"BINARY", 0},
                                 {"QUOTED-PRINTABLE", 6}};

TEST(KeywordSearch, WordsAgainstATable) {
    const auto t = table(kBases);
    struct Case {
        const char *word;
        bool abbrev;
        int expected;
    } cases[] = {
        {"base6", true, 2},          {"BASE", true, kNone},   {"BASE6", false, kNone},
        {"Base64", false, 2},        {"base85", true, 3},     {"base3", true, 1},
        {"Quoted-Printable", false, 5},
        {"quoted", true, 5},         {"quote", true, kNone},  // below the minimum
        {"BASE641", true, kNone},    // longer than the name
        {"BINARY", true, 4},         {"binar", true, kNone},  // minimum 0: full name only
        {"binary", false, 4},        {"", true, kNone},       {"", false, kNone},
        {"QUOTED\xADPRINTABLE", false, kNone},               // only ASCII letters fold
    };
    // Both searches must agree here, since no word in the list is accepted by more than one entry.
    for (const Case &c : cases)
        for (bool sequential : {false, true})
            EXPECT_EQ(find(t, c.word, c.abbrev, sequential), c.expected)
                << c.word << " abbrev " << c.abbrev << " sequential " << sequential;
}

TEST(KeywordSearch, NonAsciiLettersDoNotFold) {
    const auto t = table({{"CAF\xC9", 0}, {"caf\xE9x", 0}});
    EXPECT_EQ(find(t, "caf\xC9", false, true), 1);
    EXPECT_EQ(find(t, "caf\xE9", false, true), kNone);
    EXPECT_EQ(find(t, "CAF\xE9X", false, true), 2);
}

TEST(KeywordSearch, BinarySearchMissesWhatSequentialFinds) {
    // "ab" abbreviates ABC only, but the first probe meets ABB in full,
    // which sorts after "ab", and the search turns left.
    const auto t = table({{"AAA", 0}, {"ABB", 0}, {"ABC", 2}});
    // ABB has a minimum of 0, so "ab" is not accepted there and only the comparison decides the
    // direction; entry 3 is never probed.
    EXPECT_EQ(find(t, "ab", true, false), kNone);
    EXPECT_EQ(find(t, "ab", true, true), 3);
    EXPECT_EQ(find(t, "abc", true, false), 3);
}

TEST(KeywordSearch, SeveralAcceptingEntriesGiveTheFirstMet) {
    const auto t = table({{"BASE32", 4}, {"BASE64", 4}, {"BASE85", 4}});
    EXPECT_EQ(find(t, "base", true, false), 2);  // the first probe
    EXPECT_EQ(find(t, "base", true, true), 1);   // the first in the array
}

TEST(KeywordSearch, NumberingAndEmptyRanges) {
    const auto t = table(kBases);
    const vstring w = vs("BASE85");
    // Numbers count up from the bottom given, so the third of entries 10 to 14 is 12.
    EXPECT_EQ(vstringsearch_new(&w, 6, t.data(), 10, 14, 0, FALSE), 12);
    // Here -1 is a hit, the third number from -3, which is why the not-found value passed is 0 and
    // not kNone.
    EXPECT_EQ(vstringsearch_new(&w, 6, t.data(), -3, 1, 0, TRUE), -1);
    EXPECT_EQ(vstringsearch_new(&w, 6, t.data(), 5, 4, 77, FALSE), 77);  // top below bottom
    EXPECT_EQ(vstringsearch_new(&w, 6, nullptr, 1, 5, 77, TRUE), 77);
    EXPECT_EQ(pointer_to_shortvarray(static_cast<const void *>(t.data())), t.data());
}

TEST(KeywordSearch, WordIsAPrefixOfTheLineWhichStaysUnchanged) {
    const auto t = table(kBases);
    vstring line = vs("BASE64/x-abc");
    const vstring before = line;
    EXPECT_EQ(vstringsearch_new(&line, 6 + 256, t.data(), 1, 5, kNone, FALSE), 2);
    // A larger multiple of 256 asks for abbreviations just as 256 does, and the low part still
    // gives a word of 6 characters.
    EXPECT_EQ(vstringsearch_new(&line, 6 + 512, t.data(), 1, 5, kNone, TRUE), 2);
    EXPECT_EQ(memcmp(&line, &before, sizeof line), 0);
    // An end beyond the text reads the text only.
    vstring shorter = vs("BASE64");
    EXPECT_EQ(vstringsearch_new(&shorter, 200, t.data(), 1, 5, kNone, TRUE), 2);
}

// The offset counts the characters before the word, and match_length is the position of the word's
// last character, not its size. The abbreviation flag shows only in the distance between them: 306
// from offset 300 is a plain word of 6, though 306 itself exceeds 256, while 305 + 256 leaves 261,
// an abbreviated word of 5. A negative offset acts as 0, and a slice starting past the text finds
// nothing.
TEST(KeywordSearch, SlicesOfLongStrings) {
    const auto t = table(kBases);
    std::string text = "BASE64;xx base64/abc";  // the word starts at character 11
    text.resize(600, '.');
    // Replaces six characters by six, so the length stays 600 and the word lies wholly beyond
    // character 255.
    text.replace(300, 6, "base64");  // characters 301 to 306
    const auto line = big(text);
    struct Case {
        int32_t offset, match_length;
        int expected;
    } cases[] = {
        {10, 16, 2},             {10, 16 + 256, 2},      {10, 15, kNone},
        {10, 15 + 256, 2},       {0, 6, 2},              {8, 14, kNone},
        {300, 306, 2},           {300, 305 + 256, 2},    {300, 305, kNone},
        {300, 306 + 768, 2},     {599, 605, kNone},      {-4, 6, 2},
        {700, 706, kNone},
    };
    for (const Case &c : cases)
        for (bool sequential : {false, true})
            EXPECT_EQ(bigvstringsearch_new(line.get(), c.offset, c.match_length, t.data(), 1, 5,
                                           kNone, sequential),
                      c.expected)
                << c.offset << " " << c.match_length;
    EXPECT_EQ(line->length, 600);
    EXPECT_EQ(std::string(line->body, 600), text);
}

TEST(KeywordSearch, OlderLongFormUsesElevenBitFields) {
    const auto t = table(kBases, 2048);
    std::string text(3000, '-');
    text.replace(2500, 5, "Base6");
    const auto line = big(text);
    EXPECT_EQ(bigvstringsearch(line.get(), 2500, 2505 + 2048, 1, 0, t.data(), 5, kNone, FALSE), 2);
    EXPECT_EQ(bigvstringsearch(line.get(), 2500, 2505, 1, 0, t.data(), 5, kNone, FALSE), kNone);
    // With 11-bit fields 256 is no flag but part of the size: the distance is 261, a plain word
    // longer than any name in the table.
    EXPECT_EQ(bigvstringsearch(line.get(), 2500, 2505 + 256, 1, 0, t.data(), 5, kNone, TRUE), kNone);
}

TEST(KeywordSearch, EntryBuilders) {
    // Being constexpr, the entry is built at compile time, so the static_assert can check its
    // length word.
    constexpr shortvstring e = vorl::keyword_entry("BASE64", 5);
    static_assert(e.length == 6 + 5 * 256);
    EXPECT_EQ(std::string(e.body, 42), "BASE64" + std::string(36, ' '));
    const shortvstring c[] = {KEYWORD_ENTRY("7BIT", 1), KEYWORD_ENTRY("BINARY", 0)};
    EXPECT_EQ(c[0].length, 4 + 256);
    EXPECT_EQ(c[1].length, 6);
    const vstring w = vs("7");
    EXPECT_EQ(vstringsearch_new(&w, 1 + 256, c, 1, 2, 0, FALSE), 1);
}

// Random sorted tables over a small alphabet (so prefixes and shared
// abbreviations are common) against the model.
std::string folded(std::string s) {
    // The explicit range leaves bytes above 127 as they are, whatever the locale.
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// An abbreviation must reach the minimum and be a prefix of the name, both folded. With ABC and a
// minimum of 2, "ab" is accepted and "a" is not. An empty word fails too, as the minimum is at
// least 1 by the time it is compared.
bool model_accepts(const Key &k, const std::string &word, bool abbrev) {
    const std::string w = folded(word), n = folded(k.name);
    if (w.size() > n.size()) return false;
    if (!abbrev || k.min == 0) return w == n;
    return static_cast<int>(w.size()) >= k.min && n.compare(0, w.size(), w) == 0;
}

TEST(KeywordSearch, RandomTablesAgreeWithModel) {
    std::mt19937 rng(1830);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::string alphabet = "abAB-9";
    for (int round = 0; round < 300; ++round) {
        std::map<std::string, Key> names;  // folded name -> key, sorted as the search needs
        const int count = 1 + pick(12);
        // Loops on the number of distinct names, because emplace drops one that folds to a name
        // already there, such as "aB" after "Ab".
        while (static_cast<int>(names.size()) < count) {
            std::string name;
            for (int len = 1 + pick(6); len > 0; --len) name += alphabet[pick(6)];
            names.emplace(folded(name), Key{name, 0});
        }
        std::vector<Key> keys;
        for (auto &[f, k] : names) {
            // Odd rounds allow full names only; even rounds draw a minimum from 0 up to the whole
            // name.
            k.min = round % 2 ? 0 : pick(static_cast<int>(k.name.size()) + 1);
            keys.push_back(k);
        }
        const auto t = table(keys);
        for (int probe = 0; probe < 40; ++probe) {
            std::string word;
            for (int len = pick(7); len > 0; --len) word += alphabet[pick(6)];
            const bool abbrev = pick(2) == 0;
            int expected = kNone;
            // Stops at the first accepting entry, which is the one the sequential search must
            // return when several accept.
            for (size_t i = 0; i < keys.size() && expected == kNone; ++i)
                if (model_accepts(keys[i], word, abbrev)) expected = static_cast<int>(i) + 1;
            EXPECT_EQ(find(t, word, abbrev, true), expected) << word;
            const int b = find(t, word, abbrev, false);
            // In odd rounds a word can equal one folded name at most, so the binary result must be
            // that entry or none. In even rounds the binary search may miss, or meet a later entry
            // first, so only a hit is checked, and only for being acceptable.
            if (round % 2) {
                // Full names only: binary search is exact.
                auto it = names.find(folded(word));
                EXPECT_EQ(b, it == names.end() ? kNone
                                               : static_cast<int>(std::distance(names.begin(), it)) + 1);
            } else if (b != kNone) {
                EXPECT_TRUE(model_accepts(keys[static_cast<size_t>(b - 1)], word, abbrev)) << word;
            }
        }
    }
}

}  // namespace
