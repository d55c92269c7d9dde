// symtab_test.cc - hashed symbol tables and the growth rule.
//
// The hash is checked against values from an independent Python model of
// it; lookups, adds and deletes against a std::map of names and a
// std::list model of the free list, over random operations with table
// growth, so that every entry number the table hands out is predicted.

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vorl/util/symtab.h"

namespace {

// The text must fit v.body, because memcpy copies its whole length with no check. No terminator is
// added and the rest of the body is not filled here, so the code under test has to go by length.
vstring vs(std::string_view text) {
    vstring v;
    v.length = int32_t(text.size());
    memcpy(v.body, text.data(), text.size());
    return v;
}

// Folds a name for use as a key in the model's map. The cast to unsigned char matters because
// tolower is undefined for negative values other than EOF, and a plain char above 0x7f may be
// negative.
std::string lower(std::string s) {
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Tables come from malloc, and sy_resize hands back pointers that the tests give to free, so the
// default deleter of unique_ptr, which calls delete, would not match.
struct FreeDeleter {
    void operator()(sy_tableentry *p) const { free(p); }
};
using TablePtr = std::unique_ptr<sy_tableentry, FreeDeleter>;

// The memory from malloc has no defined contents until sy_initialize has run. That call leaves a
// table untouched when the size is out of range, so callers must pass a size it accepts; the
// refusal test builds its own filled array instead.
TablePtr make_table(int32_t size, int32_t case_argument) {
    TablePtr t(static_cast<sy_tableentry *>(malloc(sizeof(sy_tableentry) * size_t(size))));
    sy_initialize(t.get(), size, case_argument);
    return t;
}

// Runs one sy_find and returns {result, entry}.
std::pair<sy_error, int32_t> find(sy_tableentry *t, int32_t size, std::string_view name,
                                  int32_t action, int32_t first, int32_t last) {
    // The parameter first is a local copy used both ways: it goes in as the lower bound of the
    // entry range and comes out as the entry number. When sy_find has no entry to name, it comes
    // out as the table size, so a miss in a table of 100 reads {sy_notfound, 100}.
    vstring v = vs(name);
    sy_error r = sy_find(&v, t, size, action, &first, last);
    return {r, first};
}

std::pair<sy_error, int32_t> find(sy_tableentry *t, int32_t size, std::string_view name,
                                  int32_t action) {
    // A last bound equal to the table size means no range at all, so new names take the head of
    // the free list and old names are accepted wherever they lie.
    return find(t, size, name, action, 0, size);
}

// Every (name, entry) of a table, in sy_get order.
std::vector<std::pair<std::string, int32_t>> walk(const sy_tableentry *t, int32_t size) {
    // Both cursors start at 0 and sy_get advances them from call to call, so they must not be
    // changed between calls.
    std::vector<std::pair<std::string, int32_t>> out;
    int32_t bucket = 0, entry = 0;
    vstring name;
    // A table of size entries holds at most size - 1 names, so a walk that goes past that has met
    // a loop. The size test ends such a walk with too many names, which fails the comparison in
    // the caller instead of hanging the test.
    while (sy_get(t, size, &bucket, &entry, &name) && out.size() <= size_t(size))
        out.emplace_back(std::string(name.body, size_t(name.length)), entry);
    return out;
}

// ---- sy_hash ----

TEST(SymtabHash, MatchesTheReferenceModel) {
    struct Case {
        std::string text;
        int32_t hashsize;
        uint64_t bucket;
    };
    // Buckets are numbered from 1, so width 7 spans 1 to 128. The hash itself sees letter case:
    // the two spellings of example.com land in 60 and 65, so a table that ignores case must fold a
    // name before hashing it. The added 1 is also why the bucket is a uint64_t: 0xffffffff + 1 no
    // longer fits in 32 bits.
    const Case cases[] = {
        {"", 6, 1},
        {"", 0, 1},
        {"a", 7, 123},
        {"abc", 16, 29607},
        {"abcd", 1, 1},
        {"abcde", 14, 1088},
        {"Example.COM", 7, 60},
        {"example.com", 7, 65},
        {std::string(64, 'x'), 15, 3105},
        {"\xff\xfe\x80", 16, 3215},
        {"hosts-and-channels", 31, 1092648332},
        // Widths outside 1..31 keep the whole product.
        {"localhost", 0, 3114316649u},
        {"localhost", 32, 3114316649u},
        {"tcp_local", 33, 3828798278u},
        {"tcp_local", -1, 3828798278u},
        // A product of 0xffffffff: the bucket needs 33 bits.
        {"\xfc\xaa\xc1/", 0, 4294967296ull},
        {"\xfc\xaa\xc1/", 32, 4294967296ull},
        {"\xfc\xaa\xc1/", 31, 2147483648u},
        {"\xfc\xaa\xc1/", 1, 2},
    };
    // The text is printed with the width because the same text occurs in several cases.
    for (const Case &c : cases) {
        vstring v = vs(c.text);
        EXPECT_EQ(sy_hash(&v, c.hashsize), c.bucket) << c.text << " width " << c.hashsize;
    }
}

// A width of 8 allows buckets 1 to 256. The exact bucket for a bad length is left open; what
// counts is that the result can still serve as a bucket number, for a negative length as well as
// for one far beyond the body.
TEST(SymtabHash, LengthWordsOutsideTheBodyStayInside) {
    vstring v = vs("abc");
    v.length = -5;
    EXPECT_GE(sy_hash(&v, 8), 1u);
    v.length = 100000;
    EXPECT_LE(sy_hash(&v, 8), 256u);
}

// ---- sy_initialize ----

TEST(SymtabInitialize, WidthsAndCapacity) {
    struct Case {
        int32_t size, hashsize;
    };
    // The width is the largest one whose bucket count does not exceed the size: 100 gives 6, since
    // 64 <= 100 < 128, and 1023 gives 9 while 1024 gives 10. There are thus never more buckets
    // than entries.
    for (Case c : {Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{8, 3}, Case{100, 6}, Case{1023, 9},
                   Case{1024, 10}, Case{32767, 14}}) {
        TablePtr t = make_table(c.size, 1);
        // The last entry is the header. It holds the width and the case mode, which is why a table
        // of size n can store n - 1 names.
        const sy_tableentry &h = t.get()[c.size - 1];
        EXPECT_EQ(h.un.hashsize, c.hashsize) << c.size;
        EXPECT_EQ(h.un.casesensitive, sy_casesensitive);
        // Free entries are handed out in ascending order, tablesize - 1 of them.
        for (int32_t n = 1; n < c.size && n < 300; ++n)
            ASSERT_EQ(find(t.get(), c.size, "n" + std::to_string(n), sy_newsym),
                      std::make_pair(sy_success, n));
        // For these sizes the loop above has used entries 1 to size - 1, so the next name must be
        // refused and the entry number comes back as the size. Larger tables still have free
        // entries after the 299 adds.
        if (c.size <= 300) {
            EXPECT_EQ(find(t.get(), c.size, "one more", sy_newsym),
                      std::make_pair(sy_noroom, c.size));
        }
    }
}

TEST(SymtabInitialize, CaseArgument) {
    const std::pair<int32_t, int32_t> cases[] = {{0, sy_caseinsensitive}, {1, sy_casesensitive},
                                                 {2, sy_caseboth}, {3, sy_casebothdefault}};
    // The argument is a plain number, while the header stores the library's own constant for the
    // mode. Checking all four pairs pins the translation between them.
    for (auto [argument, mode] : cases)
        EXPECT_EQ(make_table(16, argument).get()[15].un.casesensitive, mode) << argument;
}

TEST(SymtabInitialize, SizesOutsideTheRangeAreRefused) {
    for (int32_t size : {0, 1, -4, SY_MAX_TABLESIZE + 1, 70000}) {
        // Sizes 0 and -4 still get one real entry, so that a stray write to the first entry would
        // show up in the comparison.
        const size_t n = size_t(std::max(size, 1));
        std::vector<sy_tableentry> t(n);
        memset(t.data(), 0xA5, n * sizeof(sy_tableentry));
        // The snapshot of the 0xA5 fill is compared twice: after sy_initialize, and again after
        // the finds and the walk. The second comparison shows that an add to a table of a refused
        // size writes nothing, even though its header is garbage.
        std::vector<sy_tableentry> before = t;
        sy_initialize(t.data(), size, 1);
        EXPECT_EQ(memcmp(t.data(), before.data(), n * sizeof(sy_tableentry)), 0) << size;
        EXPECT_EQ(find(t.data(), size, "x", sy_newsym).first, sy_noroom) << size;
        EXPECT_EQ(find(t.data(), size, "x", sy_oldsym).first, sy_notfound) << size;
        EXPECT_TRUE(walk(t.data(), size).empty());
        EXPECT_EQ(memcmp(t.data(), before.data(), n * sizeof(sy_tableentry)), 0) << size;
    }
}

// ---- sy_find: the simple case modes ----

TEST(SymtabFind, CaseInsensitiveFoldsNames) {
    TablePtr t = make_table(100, 0);
    // The walk at the end shows that the folded spelling is what gets stored, so the original
    // capital is lost. Lookups and adds are folded too, which makes a second add in another
    // spelling a duplicate of the first entry.
    auto [r, entry] = find(t.get(), 100, "Example", sy_newsym);
    ASSERT_EQ(r, sy_success);
    EXPECT_EQ(find(t.get(), 100, "EXAMPLE", sy_oldsym), std::make_pair(sy_success, entry));
    EXPECT_EQ(find(t.get(), 100, "eXample", sy_newsym), std::make_pair(sy_duplicate, entry));
    EXPECT_EQ(walk(t.get(), 100),
              (std::vector<std::pair<std::string, int32_t>>{{"example", entry}}));
}

TEST(SymtabFind, CaseSensitiveKeepsSpellings) {
    TablePtr t = make_table(100, 1);
    EXPECT_EQ(find(t.get(), 100, "Example", sy_newsym), std::make_pair(sy_success, 1));
    EXPECT_EQ(find(t.get(), 100, "example", sy_oldsym), std::make_pair(sy_notfound, 100));
    // The same action does two things here: the unknown name is added as entry 2, and on the next
    // line the known name is found at entry 1 without a new entry being used.
    EXPECT_EQ(find(t.get(), 100, "example", sy_oldnewsym), std::make_pair(sy_success, 2));
    EXPECT_EQ(find(t.get(), 100, "Example", sy_oldnewsym), std::make_pair(sy_success, 1));
}

TEST(SymtabFind, NameLengths) {
    TablePtr t = make_table(10, 1);
    // Compared after both refusals, this copy shows that a name with a bad length neither takes a
    // free entry nor touches a chain.
    std::vector<sy_tableentry> before(t.get(), t.get() + 10);
    vstring v = vs(std::string(65, 'n'));
    // Starting from 3 makes it visible that sy_find overwrites first with the table size even when
    // it refuses the name before any lookup.
    int32_t first = 3;
    EXPECT_EQ(sy_find(&v, t.get(), 10, sy_newsym, &first, 10), sy_toolong);
    EXPECT_EQ(first, 10);
    v.length = -1;
    EXPECT_EQ(sy_find(&v, t.get(), 10, sy_newsym, &first, 10), sy_toolong);
    EXPECT_EQ(memcmp(t.get(), before.data(), sizeof(sy_tableentry) * 10), 0);

    EXPECT_EQ(find(t.get(), 10, std::string(64, 'n'), sy_newsym), std::make_pair(sy_success, 1));
    // The empty name is an ordinary name: it takes entry 2 and can be found again. Length 64 is
    // the longest that is accepted.
    EXPECT_EQ(find(t.get(), 10, "", sy_newsym), std::make_pair(sy_success, 2));
    EXPECT_EQ(find(t.get(), 10, "", sy_oldsym), std::make_pair(sy_success, 2));
}

TEST(SymtabFind, NamesDifferingInOneByteAreDistinct) {
    // Two buckets, so about half of the pairs share a chain and are compared.
    const std::string base = "relay.Example-Mail-Hub-0123456789.abcdefghijklmnopqrstuvwxyz/xyz";
    ASSERT_EQ(base.size(), 64u);
    // The lengths sit on both sides of 8, 16 and 64 bytes, where a comparison that works in larger
    // units than one byte would go wrong at its edges.
    for (size_t len : {1, 7, 8, 9, 15, 16, 17, 31, 63, 64}) {
        TablePtr t = make_table(3, 1);
        const std::string stored = base.substr(0, len);
        ASSERT_EQ(find(t.get(), 3, stored, sy_newsym), std::make_pair(sy_success, 1));
        for (size_t pos = 0; pos < len; ++pos) {
            std::string other = stored;
            // Flipping one bit guarantees a different byte, for instance 'r' (0x72) becomes '2'
            // (0x32). The length stays the same, so the name has to be told apart by its contents.
            other[pos] = char(other[pos] ^ 0x40);
            EXPECT_EQ(find(t.get(), 3, other, sy_oldsym).first, sy_notfound) << other;
        }
        EXPECT_EQ(find(t.get(), 3, stored, sy_oldsym), std::make_pair(sy_success, 1));
        // A stored name that is a prefix of the lookup must not match. With 64 bytes stored, the
        // longer lookup has 65 and is refused for its length before the question arises.
        EXPECT_EQ(find(t.get(), 3, stored + "x", sy_oldsym).first,
                  len < 64 ? sy_notfound : sy_toolong);
    }
}

TEST(SymtabFind, RangesPickAndGuardEntryNumbers) {
    TablePtr t = make_table(10, 1);
    // A range of one entry asks for that very number. Entry 5 is taken out of the middle of the
    // free list, and the same request for another name then fails although other entries are free.
    EXPECT_EQ(find(t.get(), 10, "five", sy_newsym, 5, 5), std::make_pair(sy_success, 5));
    EXPECT_EQ(find(t.get(), 10, "other", sy_newsym, 5, 5), std::make_pair(sy_noroom, 10));
    // The free list now runs 1, 2, 3, 4, 6 and on, so the first number within 4 to 9 is 4. Without
    // a range the next add takes the head, 1.
    EXPECT_EQ(find(t.get(), 10, "low", sy_newsym, 4, 9), std::make_pair(sy_success, 4));
    EXPECT_EQ(find(t.get(), 10, "any", sy_newsym), std::make_pair(sy_success, 1));
    // A name found outside the range.
    EXPECT_EQ(find(t.get(), 10, "five", sy_oldsym, 6, 9), std::make_pair(sy_outrange, 5));
    EXPECT_EQ(find(t.get(), 10, "five", sy_oldnewsym, 1, 4), std::make_pair(sy_outrange, 5));
    EXPECT_EQ(find(t.get(), 10, "five", sy_deletesym, 1, 4), std::make_pair(sy_outrange, 5));
    // For an add, an existing name counts before the range: the answer is sy_duplicate, not
    // sy_outrange. The success on the next line also shows that the delete refused above left the
    // name in place.
    EXPECT_EQ(find(t.get(), 10, "five", sy_newsym, 6, 9), std::make_pair(sy_duplicate, 5));
    EXPECT_EQ(find(t.get(), 10, "five", sy_oldsym, 5, 5), std::make_pair(sy_success, 5));
    // An empty range finds no room.
    EXPECT_EQ(find(t.get(), 10, "none", sy_newsym, 8, 7), std::make_pair(sy_noroom, 10));
}

TEST(SymtabFind, DeletedEntriesAreReusedFirst) {
    TablePtr t = make_table(10, 1);
    for (const char *name : {"a", "b", "c", "d"}) find(t.get(), 10, name, sy_newsym);
    // Deleted entries go to the front of the free list. After b (2) and d (4) are deleted it
    // starts 4, 2, 5, so the next three adds get 4, 2 and 5. The second delete of b must fail, or
    // entry 2 would be on the list twice.
    EXPECT_EQ(find(t.get(), 10, "b", sy_deletesym), std::make_pair(sy_success, 2));
    EXPECT_EQ(find(t.get(), 10, "b", sy_deletesym), std::make_pair(sy_notfound, 10));
    EXPECT_EQ(find(t.get(), 10, "d", sy_deletesym), std::make_pair(sy_success, 4));
    EXPECT_EQ(find(t.get(), 10, "x", sy_newsym), std::make_pair(sy_success, 4));
    EXPECT_EQ(find(t.get(), 10, "y", sy_newsym), std::make_pair(sy_success, 2));
    EXPECT_EQ(find(t.get(), 10, "z", sy_newsym), std::make_pair(sy_success, 5));
    EXPECT_EQ(find(t.get(), 10, "c", sy_oldsym), std::make_pair(sy_success, 3));
}

// ---- sy_find: names stored as given and found without regard to case ----

struct BothCase {
    int32_t mode;                     // sy_initialize argument
    std::vector<std::string> stored;  // added in this order
    std::string lookup;
    sy_error result;
    int stored_index;  // index into stored of the expected entry, -1 for none
};

// An exact spelling wins over the other candidates. Without one, a single match in another letter
// case is taken. With several, mode 3 takes the lower-case spelling if it is stored; otherwise,
// and in mode 2 regardless, the lookup is ambiguous and gives sy_duplicate.
TEST(SymtabFindBoth, LookupsPreferExactThenSingleOrDefault) {
    const BothCase cases[] = {
        // Ambiguous: first names the last candidate of the chain (the oldest).
        {2, {"Abc", "aBC"}, "abc", sy_duplicate, 0},
        {2, {"Abc", "aBC"}, "Abc", sy_success, 0},
        {2, {"Abc", "aBC"}, "aBC", sy_success, 1},
        {2, {"Host"}, "HOST", sy_success, 0},
        {2, {"Host"}, "Hosts", sy_notfound, -1},
        {2, {"abc", "ABc"}, "ABC", sy_duplicate, 0},
        // The lower-case spelling is the default, wherever it lies in the chain.
        {3, {"abc", "ABc"}, "ABC", sy_success, 0},
        {3, {"ABc", "abc"}, "ABC", sy_success, 1},
        {3, {"abc", "Abc", "aBC"}, "ABC", sy_success, 0},
        {3, {"aBC", "abc", "Abc"}, "ABC", sy_success, 1},
        {3, {"Abc", "aBC"}, "ABC", sy_duplicate, 0},
        {3, {"Abc", "aBc"}, "abC", sy_duplicate, 0},
        {3, {"Abc"}, "ABC", sy_success, 0},
        {3, {"abc", "ABC"}, "ABC", sy_success, 1},
        {3, {"abc", "ABC"}, "aBc", sy_success, 0},
    };
    for (const BothCase &c : cases) {
        TablePtr t = make_table(16, c.mode);
        // Keeping the entry numbers lets a case name its expected result by position in stored,
        // without relying on the numbers the table hands out.
        std::vector<int32_t> entries;
        for (const std::string &name : c.stored) {
            auto [r, entry] = find(t.get(), 16, name, sy_newsym);
            ASSERT_EQ(r, sy_success) << name;
            entries.push_back(entry);
        }
        // An index of -1 turns into 16, the table size, which is what sy_find reports when the
        // name is not found.
        const int32_t expected = c.stored_index < 0 ? 16 : entries[size_t(c.stored_index)];
        EXPECT_EQ(find(t.get(), 16, c.lookup, sy_oldsym), std::make_pair(c.result, expected))
            << "mode " << c.mode << " lookup " << c.lookup << " first stored " << c.stored[0];
    }
}

TEST(SymtabFindBoth, AddingCountsExactNamesOnly) {
    for (int32_t mode : {2, 3}) {
        TablePtr t = make_table(16, mode);
        find(t.get(), 16, "Abc", sy_newsym);
        find(t.get(), 16, "aBC", sy_newsym);
        // A lookup of ABC would be ambiguous at this point, yet adding it works and gives entry 3,
        // because sy_newsym compares exact spellings in these modes. Once stored, ABC is itself an
        // exact match and the ambiguity is gone.
        EXPECT_EQ(find(t.get(), 16, "ABC", sy_newsym), std::make_pair(sy_success, 3));
        EXPECT_EQ(find(t.get(), 16, "aBC", sy_newsym), std::make_pair(sy_duplicate, 2));
        EXPECT_EQ(find(t.get(), 16, "ABC", sy_oldsym), std::make_pair(sy_success, 3));
    }
}

TEST(SymtabFindBoth, FindOrAddTakesTheGivenSpellingInCaseBothOnly) {
    struct Case {
        int32_t mode;
        std::string kept;
    };
    for (Case c : {Case{2, "HOST"}, Case{3, "Host"}}) {
        TablePtr t = make_table(16, c.mode);
        find(t.get(), 16, "Host", sy_newsym);
        // Both modes find the existing entry 1 instead of adding a second one. The result alone
        // cannot tell them apart, so the walk checks the stored text: mode 2 has replaced Host by
        // HOST, mode 3 has kept Host.
        EXPECT_EQ(find(t.get(), 16, "HOST", sy_oldnewsym), std::make_pair(sy_success, 1));
        EXPECT_EQ(walk(t.get(), 16), (std::vector<std::pair<std::string, int32_t>>{{c.kept, 1}}));
    }
}

TEST(SymtabFindBoth, DeleteUnlinksFromAnyPlaceInTheChain) {
    // One bucket's chain, newest first: abC (3), aBc (2), Abc (1).
    TablePtr t = make_table(16, 2);
    for (const char *name : {"Abc", "aBc", "abC"}) find(t.get(), 16, name, sy_newsym);
    // An ambiguous delete must remove nothing. The deletes that follow take the middle, the head
    // and the last remaining name of the chain, with lookups in between to show that the other
    // names are still linked.
    EXPECT_EQ(find(t.get(), 16, "abc", sy_deletesym), std::make_pair(sy_duplicate, 1));
    EXPECT_EQ(find(t.get(), 16, "aBc", sy_deletesym), std::make_pair(sy_success, 2));
    // With aBc gone, this spelling has no exact match and two candidates, abC (3) and Abc (1), so
    // it is ambiguous and names the older one. After abC is deleted as well, ABC has a single
    // candidate and succeeds.
    EXPECT_EQ(find(t.get(), 16, "aBc", sy_oldsym), std::make_pair(sy_duplicate, 1));
    EXPECT_EQ(find(t.get(), 16, "Abc", sy_oldsym), std::make_pair(sy_success, 1));
    EXPECT_EQ(find(t.get(), 16, "abC", sy_deletesym), std::make_pair(sy_success, 3));
    EXPECT_EQ(find(t.get(), 16, "ABC", sy_oldsym), std::make_pair(sy_success, 1));
    EXPECT_EQ(find(t.get(), 16, "Abc", sy_deletesym), std::make_pair(sy_success, 1));
    EXPECT_TRUE(walk(t.get(), 16).empty());
    // The free list now starts with the entries given back, last first.
    EXPECT_EQ(find(t.get(), 16, "next", sy_newsym), std::make_pair(sy_success, 1));
    EXPECT_EQ(find(t.get(), 16, "then", sy_newsym), std::make_pair(sy_success, 3));
}

// ---- sy_get and sy_statistics ----

TEST(SymtabGet, WalksBucketsInOrderNewestFirst) {
    // A power-of-two size: the last bucket's head lies in the header entry.
    const int32_t size = 8;
    TablePtr t = make_table(size, 1);
    // The width 3 must agree with what sy_initialize picks for size 8; otherwise the expected
    // buckets would not be those of the table.
    auto bucket_of = [](const std::string &name) {
        vstring v = vs(name);
        return sy_hash(&v, 3);
    };
    // Seven names, two of them in bucket 8.
    std::vector<std::string> names;
    // Searches for names until there are five outside bucket 8 and two inside it. Seven names fill
    // the table, and two in the last bucket make sure that the head in the header entry is
    // replaced once as well as set.
    for (int i = 0, in_last = 0; names.size() < 7; ++i) {
        std::string name = "name" + std::to_string(i);
        const bool last = bucket_of(name) == 8;
        if (last ? in_last < 2 : names.size() - size_t(in_last) < 5) {
            names.push_back(name);
            in_last += last;
        }
    }
    // Sorting these pairs gives the buckets in ascending order and, within a bucket, the highest
    // entry first. A fresh table hands out ascending numbers, so the highest is the newest:
    // entries 2 and 5 in bucket 8 sort as (8, -5), (8, -2).
    std::vector<std::pair<uint64_t, int32_t>> order;  // (bucket, -entry)
    std::map<int32_t, std::string> by_entry;
    for (const std::string &name : names) {
        auto [r, entry] = find(t.get(), size, name, sy_newsym);
        ASSERT_EQ(r, sy_success);
        order.emplace_back(bucket_of(name), -entry);
        by_entry[entry] = name;
        // Bucket 8 has its head at index 7, which is the header entry itself. That field must
        // follow the newest name without disturbing the header's other fields.
        if (bucket_of(name) == 8) {
            EXPECT_EQ(t.get()[size - 1].indx, entry);
        }
    }
    std::sort(order.begin(), order.end());
    std::vector<std::pair<std::string, int32_t>> expected;
    for (auto [bucket, negentry] : order) expected.emplace_back(by_entry[-negentry], -negentry);
    EXPECT_EQ(walk(t.get(), size), expected);
}

TEST(SymtabStatistics, CountsNamesAndChains) {
    const int32_t size = 50;  // 32 buckets
    TablePtr t = make_table(size, 1);
    std::map<uint64_t, int> chains;
    for (int i = 0; i < 20; ++i) {
        std::string name = "host" + std::to_string(i);
        find(t.get(), size, name, sy_newsym);
        vstring v = vs(name);
        // Width 5 is what size 50 gives, so this counts names per bucket just as the table chains
        // them, and the number of keys in the map is the number of chains in use.
        ++chains[sy_hash(&v, 5)];
    }
    int longest = 0;
    for (auto [bucket, n] : chains) longest = std::max(longest, n);
    // Starting values of -1 cannot be mistaken for a result, so an output that is not written
    // shows up.
    int32_t count = -1, maxlength = -1;
    double full = -1, chain = -1, average = -1;
    sy_statistics(t.get(), size, &count, &full, &chain, &average, &maxlength);
    EXPECT_EQ(count, 20);
    EXPECT_EQ(maxlength, longest);
    // The two percentages have different bases: names are measured against the 49 usable entries,
    // chains against the table size of 50 and not the 32 buckets.
    EXPECT_DOUBLE_EQ(full, 20 * 100.0 / 49);
    EXPECT_DOUBLE_EQ(chain, double(chains.size()) * 100.0 / 50);
    EXPECT_DOUBLE_EQ(average, 20.0 / double(chains.size()));

    TablePtr empty = make_table(size, 1);
    // The variables still hold the results of the full table, so the zeros below must have been
    // written. An empty table has no chains, and its average must come out as 0 instead of a
    // division by zero.
    sy_statistics(empty.get(), size, &count, &full, &chain, &average, &maxlength);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(maxlength, 0);
    EXPECT_EQ(average, 0.0);
}

// ---- damaged tables ----

TEST(SymtabDamaged, LoopsAndBadHeadersStayBounded) {
    const int32_t size = 8;
    TablePtr t = make_table(size, 1);
    for (const char *name : {"a", "b", "c", "d", "e"}) find(t.get(), size, name, sy_newsym);
    // Every entry's chain link points back at itself, and the free list loops.
    for (int32_t n = 1; n < size; ++n) t.get()[n - 1].next = sy_tableindex(n);
    // The header's next is the head of the free list. Entry 6 is free and now points at itself, so
    // a search for a free entry in 1 to 5 meets 6 over and over; it has to give up and report
    // sy_noroom.
    t.get()[size - 1].next = 6;
    EXPECT_EQ(find(t.get(), size, "zz", sy_oldsym).first, sy_notfound);
    EXPECT_EQ(find(t.get(), size, "zz", sy_newsym, 1, 5).first, sy_noroom);
    int32_t count = 0, maxlength = 0;
    double a, b, c;
    // Following the looped chains must end too, and the count may not exceed the table size. The
    // averages mean nothing for such a table and are not checked.
    sy_statistics(t.get(), size, &count, &a, &b, &c, &maxlength);
    EXPECT_LE(count, size);
    TablePtr dst = make_table(16, 1);
    EXPECT_FALSE(sy_copy(dst.get(), 16, t.get(), size));

    // A header whose width does not fit the size.
    TablePtr u = make_table(size, 1);
    find(u.get(), size, "a", sy_newsym);
    // Eight entries have room for 2^3 bucket heads; a width of 9 would lead to heads far outside
    // the array. The lookup has to fail although the name is stored.
    u.get()[size - 1].un.hashsize = 9;
    EXPECT_EQ(find(u.get(), size, "a", sy_oldsym).first, sy_notfound);
    EXPECT_TRUE(walk(u.get(), size).empty());
    // The width is put back so that the mode is the only wrong field, which shows that it is
    // checked on its own.
    u.get()[size - 1].un.hashsize = 3;
    u.get()[size - 1].un.casesensitive = 7;
    EXPECT_EQ(find(u.get(), size, "a", sy_oldsym).first, sy_notfound);
}

// ---- growth ----

TEST(SymtabResizeCalc, Rule) {
    struct Case {
        int32_t cur, max, need;
        bool ok;
        int32_t after;
    };
    // The new size is cur + need and half as much again, rounded down and cut to max: 10 + 5 = 15
    // gives 22, and 90 + 5 = 95 would give 142 but is cut to 100. Growth is refused when cur +
    // need alone passes max, as 96 + 5 does, and the size then stays as it was. Near INT32_MAX
    // neither the sum nor the half may wrap.
    const Case cases[] = {
        {10, 100, 5, true, 22},   {0, 100, 1, true, 1},     {1, 100, 0, true, 1},
        {90, 100, 5, true, 100},  {95, 100, 5, true, 100},  {96, 100, 5, false, 96},
        {7, 100, 2, true, 13},    {32000, 32767, 767, true, 32767},
        {2147483646, 2147483647, 1, true, 2147483647},
        {2147483647, 2147483647, 1, false, 2147483647},
        // A negative need or size would shrink the array below what is copied.
        {10, 100, -5, false, 10}, {-4, 100, 5, false, -4},
    };
    for (const Case &c : cases) {
        int32_t size = c.cur;
        EXPECT_EQ(bool(sy_resize_calc(&size, c.max, c.need)), c.ok) << c.cur << "+" << c.need;
        EXPECT_EQ(size, c.after) << c.cur << "+" << c.need;
    }
}

TEST(SymtabResizeArray, KeepsContentsOrRefuses) {
    int32_t size = 4;
    void *array = malloc(4 * sizeof(int32_t));
    for (int32_t i = 0; i < 4; ++i) static_cast<int32_t *>(array)[i] = 100 + i;
    // Here 4 + 6 = 10 elements are needed and 15 allocated. The block may move, which is why the
    // array is passed by address and old pointers to it must not be used afterwards.
    ASSERT_TRUE(sy_resize_array(&size, 50, 6, sizeof(int32_t), &array));
    EXPECT_EQ(size, 15);
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(static_cast<int32_t *>(array)[i], 100 + i);
    void *kept = array;
    // Three reasons for refusal: 15 + 40 passes the limit of 50, the need is negative, and the
    // element size is 0. In each case both the size and the pointer must be unchanged, so the
    // caller still owns a usable array.
    EXPECT_FALSE(sy_resize_array(&size, 50, 40, sizeof(int32_t), &array));
    EXPECT_FALSE(sy_resize_array(&size, 50, -3, sizeof(int32_t), &array));
    EXPECT_FALSE(sy_resize_array(&size, 50, 1, 0, &array));
    EXPECT_EQ(size, 15);
    EXPECT_EQ(array, kept);
    free(array);

    // Growth from nothing: a null array of size 0 is accepted and gets 2 + 1 = 3 elements.
    size = 0;
    void *none = nullptr;
    ASSERT_TRUE(sy_resize_array(&size, 50, 2, 8, &none));
    EXPECT_EQ(size, 3);
    free(none);
}

TEST(SymtabResize, NamesKeepTheirNumbers) {
    int32_t size = 20;
    // The raw pointer is taken out of its owner because sy_resize may replace the table. The test
    // then owns whatever the pointer holds last and frees it at the end.
    sy_tableentry *table = make_table(size, 0).release();
    std::map<std::string, int32_t> names;
    for (int i = 0; i < 19; ++i) {
        std::string name = "Channel" + std::to_string(i * 3);
        find(table, size, name, sy_newsym);
    }
    // Nineteen names fill the table, and every third one is deleted, seven in all. That leaves
    // twelve names with gaps between their numbers and a free list in descending order.
    for (int i = 0; i < 19; i += 3)
        find(table, size, "channel" + std::to_string(i * 3), sy_deletesym);
    for (auto &[name, entry] : walk(table, size)) names[name] = entry;

    // The table was made with 20 entries and needs one more: 21 and half of it, rounded down, is
    // 31.
    ASSERT_TRUE(sy_resize(&size, SY_MAX_TABLESIZE, 1, &table));
    EXPECT_EQ(size, 31);
    EXPECT_EQ(table[size - 1].un.casesensitive, sy_caseinsensitive);
    for (auto &[name, entry] : names)
        EXPECT_EQ(find(table, size, name, sy_oldsym), std::make_pair(sy_success, entry)) << name;
    // The remaining free entries come in ascending order.
    std::vector<int32_t> handed;
    // Of 30 usable entries 12 are taken, so 18 adds must succeed and the one after them must not.
    // Ascending numbers mean that the free list was rebuilt: the deletes had left it starting with
    // the highest number.
    for (size_t i = 0; i < size_t(size - 1) - names.size(); ++i)
        handed.push_back(find(table, size, "new" + std::to_string(i), sy_newsym).second);
    EXPECT_TRUE(std::is_sorted(handed.begin(), handed.end()));
    EXPECT_EQ(find(table, size, "full", sy_newsym).first, sy_noroom);

    // Refused growth leaves size and table alone.
    sy_tableentry *kept = table;
    // The first call needs 31 + 11 = 42 entries with a limit of 40. In the second the caller's
    // limit would allow the growth, but the result would exceed SY_MAX_TABLESIZE, so the table's
    // own limit has to hold.
    EXPECT_FALSE(sy_resize(&size, 40, 11, &table));
    EXPECT_FALSE(sy_resize(&size, 100000, SY_MAX_TABLESIZE, &table));
    EXPECT_EQ(size, 31);
    EXPECT_EQ(table, kept);
    free(table);
}

TEST(SymtabCopy, IntoASmallerTablePlacesWhatFits) {
    TablePtr src = make_table(20, 3);
    for (int i = 0; i < 12; ++i) find(src.get(), 20, "Name" + std::to_string(i), sy_newsym);
    // The destination is deliberately not initialized: sy_copy has to set up its header, including
    // the case mode, which is taken from the source.
    TablePtr dst(static_cast<sy_tableentry *>(malloc(sizeof(sy_tableentry) * 10)));
    EXPECT_FALSE(sy_copy(dst.get(), 10, src.get(), 20));
    EXPECT_EQ(dst.get()[9].un.casesensitive, sy_casebothdefault);
    auto copied = walk(dst.get(), 10);
    // The source uses entries 1 to 12 and the destination has 1 to 9. Names keep their numbers, so
    // the three with higher ones are left out and the result is false, although the nine others
    // are in place.
    EXPECT_EQ(copied.size(), 9u);
    for (auto &[name, entry] : copied)
        EXPECT_EQ(find(src.get(), 20, name, sy_oldsym), std::make_pair(sy_success, entry));
    EXPECT_FALSE(sy_copy(src.get(), 20, src.get(), 20));
}

// ---- the random model ----

// A table beside its model: a std::map from name (folded when the table
// folds) to entry number, and the free list in order.
class Modelled {
  public:
    // A fresh table hands out 1 to size - 1 in ascending order, so the model's free list starts
    // the same way, with its front as the next number expected.
    Modelled(int32_t size, int32_t max, bool folds)
        : size_(size), max_(max), folds_(folds), table_(make_table(size, folds ? 0 : 1)) {
        for (int32_t n = 1; n < size; ++n) free_.push_back(n);
    }

    void step(std::mt19937 &rng, const std::string &name) {
        const std::string key = folds_ ? lower(name) : name;
        // Looked up before the table is touched, so that the expected result comes from the model
        // alone. A missing name is expected to come back with the table size as its entry.
        const auto it = names_.find(key);
        const bool present = it != names_.end();
        const int32_t entry = present ? it->second : size_;
        if (name.size() > SY_NAME_CAPACITY) {
            ASSERT_EQ(find(table_.get(), size_, name, int32_t(rng() % 4)),
                      std::make_pair(sy_toolong, size_));
            return;
        }
        // Five draws in ten may add a name and two may delete one, so the table tends to fill up
        // and the growth path is reached again and again.
        switch (rng() % 10) {
        case 0: case 1: case 2: case 3: add(name, key, sy_newsym); break;
        case 4: add(name, key, sy_oldnewsym); break;
        case 5: case 6:
            ASSERT_EQ(find(table_.get(), size_, name, sy_oldsym),
                      std::make_pair(present ? sy_success : sy_notfound, entry));
            break;
        case 7: case 8:
            ASSERT_EQ(find(table_.get(), size_, name, sy_deletesym),
                      std::make_pair(present ? sy_success : sy_notfound, entry));
            if (present) {
                // The entry number was copied out of the map above, so it is still valid after the
                // erase. It goes to the front because the table reuses the entry deleted last
                // first.
                names_.erase(it);
                free_.push_front(entry);
            }
            break;
        default: ranged(name, key, rng); break;
        }
    }

    // sy_get yields exactly the model, and every name its number.
    void check_walk() const {
        std::map<std::string, int32_t> seen;
        for (auto &[name, entry] : walk(table_.get(), size_)) {
            // A name that comes up twice in the walk would vanish in the map, so a failed
            // insertion is reported here. The comparison below then covers missing names, extra
            // names and wrong numbers.
            EXPECT_TRUE(seen.emplace(name, entry).second) << name;
        }
        ASSERT_EQ(seen, names_);
        int32_t count = -1, maxlength;
        double a, b, c;
        sy_statistics(table_.get(), size_, &count, &a, &b, &c, &maxlength);
        EXPECT_EQ(count, int32_t(names_.size()));
    }

    int32_t size() const { return size_; }
    int resizes() const { return resizes_; }

  private:
    void add(const std::string &name, const std::string &key, int32_t action) {
        const auto it = names_.find(key);
        auto [r, entry] = find(table_.get(), size_, name, action);
        if (it != names_.end()) {
            // For a name already present the two actions differ in the result code but not in the
            // entry: sy_newsym calls it a duplicate, sy_oldnewsym a success.
            ASSERT_EQ(std::make_pair(r, entry),
                      std::make_pair(action == sy_newsym ? sy_duplicate : sy_success, it->second));
            return;
        }
        // An empty model list must coincide with sy_noroom from the table. After growth the same
        // add is repeated and checked like a first attempt; at the size limit the name is simply
        // dropped from both sides.
        if (free_.empty()) {
            ASSERT_EQ(std::make_pair(r, entry), std::make_pair(sy_noroom, size_));
            if (!grow()) return;
            std::tie(r, entry) = find(table_.get(), size_, name, action);
        }
        ASSERT_EQ(std::make_pair(r, entry), std::make_pair(sy_success, free_.front()));
        free_.pop_front();
        names_[key] = entry;
    }

    // A range of one entry, or a lookup within a random range.
    void ranged(const std::string &name, const std::string &key, std::mt19937 &rng) {
        const auto it = names_.find(key);
        // Gives a number from 1 to size_ - 1, the entries that can hold a name; the header's
        // number is left out.
        const int32_t lo = 1 + int32_t(rng() % uint32_t(size_ - 1));
        if (rng() % 2) {
            // A last of tablesize would mean no range at all.
            const int32_t hi = std::min(size_ - 1, lo + int32_t(rng() % 8));
            auto got = find(table_.get(), size_, name, sy_oldsym, lo, hi);
            if (it == names_.end())
                ASSERT_EQ(got, std::make_pair(sy_notfound, size_));
            else if (it->second < lo || it->second > hi)
                ASSERT_EQ(got, std::make_pair(sy_outrange, it->second));
            else
                ASSERT_EQ(got, std::make_pair(sy_success, it->second));
            return;
        }
        // Asks for the single entry lo. A name already present is a duplicate wherever it lies.
        // Otherwise the add works exactly when lo is free, and erasing it from the middle of the
        // model's list keeps the order of the rest.
        auto got = find(table_.get(), size_, name, sy_newsym, lo, lo);
        if (it != names_.end()) {
            ASSERT_EQ(got, std::make_pair(sy_duplicate, it->second));
        } else if (auto f = std::find(free_.begin(), free_.end(), lo); f != free_.end()) {
            ASSERT_EQ(got, std::make_pair(sy_success, lo));
            free_.erase(f);
            names_[key] = lo;
        } else {
            ASSERT_EQ(got, std::make_pair(sy_noroom, size_));
        }
    }

    // Grows the table as a caller does on sy_noroom; every name must keep its
    // number and the free entries come in ascending order.
    bool grow() {
        // Ownership is given up for the call because sy_resize may replace the pointer. The reset
        // below takes back whichever table is current, the new one after growth or the old one
        // after a refusal.
        sy_tableentry *t = table_.release();
        int32_t size = size_;
        const bool grown = sy_resize(&size, max_, 1, &t);
        table_.reset(t);
        if (!grown) {
            EXPECT_EQ(size, size_);
            // A refusal is right only when one more entry would pass the limit, which here means a
            // table already at max_.
            EXPECT_GT(size_ + 1, max_);
            return false;
        }
        ++resizes_;
        size_ = size;
        std::set<int32_t> used;
        for (auto &[key, entry] : names_) {
            used.insert(entry);
            EXPECT_EQ(find(table_.get(), size_, key, sy_oldsym), std::make_pair(sy_success, entry));
        }
        // Growth is requested when the list is empty, so the new free entries start at the old
        // size. From 8 the table goes to 13: names hold 1 to 7, and 8, formerly the header, is now
        // handed out first, followed by 9 to 12.
        free_.clear();
        for (int32_t n = 1; n < size_; ++n)
            if (!used.count(n)) free_.push_back(n);
        return true;
    }

    int32_t size_, max_;
    bool folds_;
    TablePtr table_;
    std::map<std::string, int32_t> names_;
    std::list<int32_t> free_;
    int resizes_ = 0;
};

std::string random_name(std::mt19937 &rng, const std::vector<std::string> &pool) {
    // About half of the names are earlier ones with some letters raised. A folding table must
    // treat such a name as the old one, a case-sensitive table as a new one whenever a letter has
    // changed. Without this, hits on stored names would be rare.
    if (!pool.empty() && rng() % 2) {
        std::string name = pool[rng() % pool.size()];
        for (char &c : name)
            if (rng() % 4 == 0) c = char(std::toupper(static_cast<unsigned char>(c)));
        return name;
    }
    static const char alphabet[] = "abcAB.-9";
    std::string name(rng() % 7, ' ');
    // One new name in fifty is 64 or 65 long, so both the longest accepted length and the first
    // refused one occur. The 'q' is a filler that the loop below overwrites.
    if (rng() % 50 == 0) name.assign(64 + rng() % 2, 'q');
    // The - 1 leaves out the terminating zero, so the draw is among the eight visible characters.
    for (char &c : name) c = alphabet[rng() % (sizeof alphabet - 1)];
    return name;
}

void run_model(bool folds, uint32_t seed) {
    // The output of mt19937 for a given seed is fixed by the C++ standard, so a failure at a given
    // step comes back on the next run.
    std::mt19937 rng(seed);
    Modelled m(8, 400, folds);
    std::vector<std::string> pool;
    for (int i = 0; i < 12000; ++i) {
        std::string name = random_name(rng, pool);
        pool.push_back(folds ? lower(name) : name);
        // An ASSERT leaves just the function it stands in, so a failure inside step would
        // otherwise let the loop go on with a model that no longer matches the table.
        ASSERT_NO_FATAL_FAILURE(m.step(rng, name)) << "step " << i << " name " << name;
        if (i % 400 == 0) {
            ASSERT_NO_FATAL_FAILURE(m.check_walk()) << "step " << i;
        }
    }
    m.check_walk();
    // From 8 the growth rule gives 13, 21, 33, 51, 78, 118, 178, 268 and then 400, where the limit
    // cuts off 403. The final size shows that the run reached the limit, and with it the adds that
    // are refused for good.
    EXPECT_GE(m.resizes(), 5);
    EXPECT_EQ(m.size(), 400);
}

TEST(SymtabModel, CaseSensitiveAgainstAMap) { run_model(false, 20240601); }
TEST(SymtabModel, CaseInsensitiveAgainstAMap) { run_model(true, 7); }

}  // namespace
