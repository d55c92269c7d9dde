// search_test.cc - searching and comparing counted strings.
//
// The finds are checked against glibc's strcasestr (C locale, so only ASCII
// letters fold, as through our tables) and memmem, the orderings against
// strcasecmp and strcmp, the distance against a longest-common-subsequence
// model; the rest against small tables of hand-checked cases.  Random texts
// mix letters of both cases with the bytes that differ from a letter only
// in bit 0x20 ('@' '`' '[' '{' 0xC1 0xE1), which must never fold.

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/util/search.h"

namespace {

// Builds counted strings, runs the search, equality, ordering and distance routines on them, and
// compares the results with libc calls, small models or tables. Most inputs start in make, which
// puts a text into a string of type S and can give it a length word that disagrees with the text.
// Random supplies repeatable texts and patterns, while LongText, List and Slices own the nodes
// that the list and slice routines walk. Some routines take a count packed into the length word
// and rewrite that word, so the order of calls on one string matters.
template <class S>
S make(const std::string &text, int32_t length_word = INT32_MIN) {
    S s;
    memset(&s, 0x5a, sizeof s);  // garbage behind the text
    // Two bytes of the body are kept out of the capacity. Longer text is cut here without a
    // report, so a test that compares with an uncut std::string must keep its text within the
    // capacity.
    const size_t cap = sizeof s.body - 2;
    memcpy(s.body, text.data(), std::min(text.size(), cap));
    // INT32_MIN marks the argument as absent, so negative lengths such as -7 can still be passed
    // and are stored as given. The number of bytes copied never depends on length_word.
    s.length = length_word != INT32_MIN ? length_word : static_cast<int32_t>(std::min(text.size(), cap));
    return s;
}


// Uses the same margin of two as make, so a pattern of this length reaches the shortvstring whole
// and the oracle sees the same pattern as the routine.
constexpr int kKeywordCapacity = static_cast<int>(sizeof(shortvstring::body)) - 2;

// Contains no NUL byte, so strcasestr, strcasecmp and strcmp see the whole of a text drawn from
// it.
constexpr std::string_view kTraps = "aAbBzZ@`[{\xC1\xE1\x80\xFF";

// The seed is fixed, so each Random object starts the same sequence and a failing round can be
// reproduced. Adding or removing a draw shifts the values that follow it.
struct Random {
    std::mt19937 gen{20240611};
    // Both ends are included: upto(3) gives 0, 1, 2 or 3, so upto(2) == 0 holds about one time in
    // three. Index draws therefore pass the size minus one.
    int upto(int n) { return std::uniform_int_distribution<int>(0, n)(gen); }
    std::string text(int len, std::string_view alphabet = kTraps) {
        std::string s;
        for (int i = 0; i < len; ++i) s += alphabet[static_cast<size_t>(upto(static_cast<int>(alphabet.size()) - 1))];
        return s;
    }
    // A pattern that often occurs in hay (a slice with cases flipped), else random.
    std::string pattern(const std::string &hay, int most) {
        // The length runs from 1 to most, so a pattern is never empty; empty patterns have rules
        // of their own and are checked in the tables.
        int len = 1 + upto(most - 1);
        // The size test must come first: with hay shorter than len, the slice offset below would
        // be drawn from a range with a negative upper end.
        if (hay.size() < static_cast<size_t>(len) || upto(2) == 0) return text(len);
        std::string p = hay.substr(static_cast<size_t>(upto(static_cast<int>(hay.size()) - len)), static_cast<size_t>(len));
        // Only ASCII letters are flipped, each with an even chance. '@' | 0x20 is '`', just below
        // 'a', and '[' | 0x20 is '{', just above 'z', so such bytes stay as they are and the slice
        // still matches under folding.
        for (char &c : p)
            if (upto(1) && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) c ^= 0x20;
        return p;
    }
};

// strcasestr from 1-based start, as a 1-based position or 0.
int32_t oracle_find(const std::string &hay, const std::string &pat, int32_t start) {
    // Keeps the pointer below inside the text or on its terminator. A start one past the end may
    // return 0 here as well, because the random patterns hold at least one byte. Callers raise
    // start to 1 or more first.
    if (start > static_cast<int32_t>(hay.size())) return 0;
    const char *h = hay.c_str() + start - 1;
    const char *at = strcasestr(h, pat.c_str());
    // The distance is taken from the beginning of hay, not from h, so the position counts from the
    // whole text whatever start was.
    return at == nullptr ? 0 : static_cast<int32_t>(at - hay.c_str()) + 1;
}

// The C library promises only the sign of a comparison, while the ranks under test are expected to
// be exactly -1, 0 or 1.
int sign(int v) { return (v > 0) - (v < 0); }

class SearchTest : public ::testing::Test {
  protected:
    // The locale belongs to the whole process, and strcasecmp and the tolower calls in the models
    // depend on it too, so it is set before each test.
    void SetUp() override { setlocale(LC_ALL, "C"); }
};

// ---- Character searches ----

TEST_F(SearchTest, VindexPassesOverEarlierOccurrences) {
    // The result is the position found minus the number of occurrences passed over. In "banana"
    // with count 2 the third 'a' is at 6, and 6 - 2 gives 4. With count 3 no 'a' is left, and a
    // miss gives length + 1, here 7, with nothing subtracted.
    struct Case {
        const char *text;
        char ch;
        int32_t count;
        int32_t want;
    } cases[] = {
        {"banana", 'a', 0, 2}, {"banana", 'a', 1, 3}, {"banana", 'a', 2, 4}, {"banana", 'a', 3, 7},
        {"banana", 'n', 1, 4}, {"abc", 'x', 0, 4},    {"", 'x', 0, 1},       {"aaa", 'a', 2, 1},
        {"250 2.1.0 Ok", ' ', 1, 9},
    };
    for (const Case &c : cases) {
        vstring vs = make<vstring>(c.text);
        const int32_t len = vs.length;
        // The count travels above the low eight bits of the length word: "banana" with count 2 is
        // 6 + 512 = 518. The call takes the count out again, which the length check after it
        // confirms.
        vs.length += 256 * c.count;
        EXPECT_EQ(vindex(&vs, c.ch), c.want) << c.text << " " << c.ch << " " << c.count;
        EXPECT_EQ(vs.length, len);
    }
}

TEST_F(SearchTest, CharacterSearchesAgreeWithStdString) {
    Random r;
    for (int round = 0; round < 2000; ++round) {
        const std::string t = r.text(r.upto(252), "ab\xC1\xE1\x80");
        // The index stops at 4, so the literal's terminating NUL is never searched for.
        const char ch = "ab\xC1\xE1\x80"[r.upto(4)];
        const int32_t len = static_cast<int32_t>(t.size());
        const int32_t n = r.upto(3);
        size_t at = t.find(ch);
        // Moves on n more occurrences and stops at npos; without that test, npos + 1 would wrap to
        // 0 and the search would begin again from the front.
        for (int i = 0; i < n && at != std::string::npos; ++i) at = t.find(ch, at + 1);
        vstring vs = make<vstring>(t, len + 256 * n);
        EXPECT_EQ(vindex(&vs, ch), at == std::string::npos ? len + 1 : static_cast<int32_t>(at) + 1 - n);
        const size_t last = t.rfind(ch), first = t.find(ch);
        const int32_t want_last = last == std::string::npos ? len + 1 : static_cast<int32_t>(last) + 1;
        const int32_t want_first = first == std::string::npos ? len + 1 : static_cast<int32_t>(first) + 1;
        // Must follow the vindex call, which has brought vs.length back to the plain length;
        // before it the word still held 256 * n.
        EXPECT_EQ(vrindex(&vs, ch), want_last);
        auto big = std::make_unique<bigvstring>(make<bigvstring>(t));
        auto huge = std::make_unique<hugevstring>(make<hugevstring>(t));
        EXPECT_EQ(bigvrindex(big.get(), ch), want_last);
        EXPECT_EQ(hugevrindex(huge.get(), ch), want_last);
        EXPECT_EQ(bigvindex(big.get(), ch), want_first);
    }
}

// Here the length word is a plain length with no count in it. Read as vindex reads it, 3000 would
// mean count 11 and length 184, and the '=' at 3000 would be missed.
TEST_F(SearchTest, BigvindexSearchesTheWholeLongText) {
    std::string t(3000, 'x');
    t[2999] = '=';
    auto big = std::make_unique<bigvstring>(make<bigvstring>(t));
    EXPECT_EQ(bigvindex(big.get(), '='), 3000);
    EXPECT_EQ(bigvindex(big.get(), '#'), 3001);
    EXPECT_EQ(big->length, 3000);
}

// Text between double quotes is passed over, and an unclosed quote hides the rest, so "\"a@b"
// gives 4 + 1 = 5. A backslash keeps a quote from closing the section, but outside quotes it hides
// nothing. Searching for the quote character itself does find quotes. Unlike vindex, the result is
// the true position: "a@b@c" with count 1 gives 4.
TEST_F(SearchTest, VquoteindexSkipsQuotedSections) {
    struct Case {
        const char *text;
        char ch;
        int32_t count;
        int32_t want;
    } cases[] = {
        {"\"a@b\"@c", '@', 0, 6},        {"\"a@b\"@c", '@', 252, 6},   {"\"a\\\"@\"@x", '@', 0, 7},
        {"a\\@b", '@', 0, 3},            {"a@b@c", '@', 1, 4},         {"a@b@c", '@', 2, 6},
        {"a@b@c", '@', 252, 4},          {"a@b@c", '@', 1000, 4},      {"\"a@b", '@', 0, 5},
        {"\"a@b", '@', 252, 5},          {"x\"y\"z", '"', 0, 2},       {"x\"y\"z", '"', 1, 4},
        {"\"q@\"@\"r@\"s", '@', 252, 5},
    };
    for (const Case &c : cases) {
        vstring vs = make<vstring>(c.text);
        const int32_t len = vs.length;
        // The count sits above eleven bits here, not eight. Counts of 252 and 1000 both ask for
        // the last unquoted occurrence, while a small count that runs out of occurrences gives
        // length + 1.
        vs.length += 2048 * c.count;
        EXPECT_EQ(vquoteindex(&vs, c.ch), c.want) << c.text << " " << c.count;
        EXPECT_EQ(vs.length, len);
    }
}

TEST_F(SearchTest, LstrrchrTakesBytesAsSigned) {
    // The literal is split because 'a' and 'b' are hex digits and would otherwise be read as part
    // of the \xFF escape. The bytes are a, FF, b, FF, a, !.
    const char buf[] = "a\xFF" "b\xFF" "a!";
    EXPECT_EQ(lstrrchr(buf, 6, 'a'), buf + 4);
    EXPECT_EQ(lstrrchr(buf, 4, 'a'), buf + 0);
    // Byte 0xFF equals -1 as a signed char, so -1 finds the one at offset 3, while 255 is outside
    // the signed range and matches nothing.
    EXPECT_EQ(lstrrchr(buf, 6, -1), buf + 3);
    EXPECT_EQ(lstrrchr(buf, 6, 255), nullptr);
    EXPECT_EQ(lstrrchr(buf, 6, 'z'), nullptr);
    EXPECT_EQ(lstrrchr(buf, 0, 'a'), nullptr);
    EXPECT_EQ(lstrrchr(nullptr, 6, 'a'), nullptr);
}

// ---- Substring searches ----

TEST_F(SearchTest, VstringfindEdges) {
    // A start below 1 counts as 1. An empty pattern is found at the start itself, held to length +
    // 1: in "hello", start 9 gives 6 and start -3 gives 1. A non-empty pattern that is not found
    // gives 0, not length + 1 as in the character searches.
    struct Case {
        const char *src, *pat;
        int32_t start, want;
    } cases[] = {
        {"hello", "LO", 1, 4}, {"hello", "LO", 5, 0},  {"hello", "", 9, 6},    {"hello", "", -3, 1},
        {"hello", "", 3, 3},   {"", "", 7, 1},          {"", "a", 1, 0},        {"hello", "HELLO", 0, 1},
        {"hello", "hellos", 1, 0}, {"a@b", "`", 1, 0},   {"\xC1", "\xE1", 1, 0}, {"[x", "{X", 1, 0},
    };
    for (const Case &c : cases) {
        vstring src = make<vstring>(c.src), pat = make<vstring>(c.pat);
        shortvstring spat = make<shortvstring>(c.pat);
        EXPECT_EQ(vstringfind(&src, &pat, c.start), c.want) << c.src << " " << c.pat << " " << c.start;
        EXPECT_EQ(util_strfind(&src, &spat, c.start), c.want) << c.src << " " << c.pat;
    }
}

TEST_F(SearchTest, VstringfindAgreesWithStrcasestr) {
    Random r;
    for (int round = 0; round < 20000; ++round) {
        const std::string hay = r.text(r.upto(252));
        // Even rounds use patterns of at most three bytes, which match often; odd rounds go up to
        // the full keyword length.
        const std::string pat = r.pattern(hay, round % 2 ? kKeywordCapacity : 3);
        // Runs from -2 to two past the end of the text, so both out-of-range sides are drawn. The
        // oracle takes no start below 1, hence the max in the next line.
        const int32_t start = r.upto(static_cast<int>(hay.size()) + 4) - 2;
        const int32_t want = oracle_find(hay, pat, std::max(start, 1));
        vstring src = make<vstring>(hay), vpat = make<vstring>(pat);
        shortvstring spat = make<shortvstring>(pat);
        ASSERT_EQ(vstringfind(&src, &vpat, start), want) << hay << " / " << pat << " @" << start;
        ASSERT_EQ(util_strfind(&src, &spat, start), want) << hay << " / " << pat;
    }
}

// A long text cut into a bigvstring and a chain of nodes (some empty).
struct LongText {
    std::unique_ptr<bigvstring> head;
    // Each node is allocated on its own, so its address stays the same when the vector grows and
    // the links already set remain valid.
    std::vector<std::unique_ptr<bigvstringl>> nodes;
    LongText(const std::vector<std::string> &pieces) {
        head = std::make_unique<bigvstring>(make<bigvstring>(pieces.empty() ? "" : pieces[0]));
        for (size_t i = 1; i < pieces.size(); ++i) {
            nodes.push_back(std::make_unique<bigvstringl>());
            nodes.back()->val = make<bigvstring>(pieces[i]);
            nodes.back()->link = nullptr;
            // Piece i lies in nodes[i - 1], because piece 0 went into head; its predecessor in the
            // chain is therefore nodes[i - 2]. Piece 1 has none, as head is passed to the routines
            // separately from the chain.
            if (i > 1) nodes[i - 2]->link = nodes.back().get();
        }
    }
    const bigvstringl *chain() const { return nodes.empty() ? nullptr : nodes[0].get(); }
};

// The pieces hold 7, 0 and 6 bytes, 13 in all, and "hello" covers positions 5 to 9 across the
// empty node. End 9 thus finds it and end 8 does not; with a null chain only the head is searched.
TEST_F(SearchTest, BigvstringfindCrossesNodesAndSkipsEmptyOnes) {
    LongText lt({"xxxxHEL", "", "lOyyyy"});
    vstring pat = make<vstring>("hello");
    EXPECT_EQ(bigvstringfind(lt.head.get(), lt.chain(), &pat, 1, 2147483647), 5);
    EXPECT_EQ(bigvstringfind(lt.head.get(), lt.chain(), &pat, 1, 9), 5);
    EXPECT_EQ(bigvstringfind(lt.head.get(), lt.chain(), &pat, 1, 8), 0);  // must end inside the range
    EXPECT_EQ(bigvstringfind(lt.head.get(), lt.chain(), &pat, 6, 2147483647), 0);
    EXPECT_EQ(bigvstringfind(lt.head.get(), nullptr, &pat, 1, 2147483647), 0);

    // An empty pattern gives the start when the clamped range holds a position, as {13, 13} does.
    // When the range is empty, as for {14, 2147483647} or {3, 2}, the result is 1, not 0.
    struct Empty {
        int32_t start, end, want;
    } empties[] = {{3, 2147483647, 3}, {13, 13, 13}, {14, 2147483647, 1}, {3, 2, 1}, {-4, 5, 1}, {1, -1, 1}};
    vstring none = make<vstring>("");
    for (const Empty &e : empties)
        EXPECT_EQ(bigvstringfind(lt.head.get(), lt.chain(), &none, e.start, e.end), e.want) << e.start << " " << e.end;
}

TEST_F(SearchTest, LongTextFindsAgreeWithStrcasestr) {
    Random r;
    for (int round = 0; round < 4000; ++round) {
        std::vector<std::string> pieces;
        std::string whole;
        for (int k = r.upto(6); k >= 0; --k) {
            // About a quarter of the pieces are empty, and others may be by their drawn length.
            // One round in ten allows pieces of up to 8192 bytes; the rest stay short, so matches
            // often cross a node boundary.
            pieces.push_back(r.upto(3) == 0 ? "" : r.text(r.upto(round % 10 == 0 ? 8192 : 40)));
            whole += pieces.back();
        }
        LongText lt(pieces);
        const int32_t total = static_cast<int32_t>(whole.size());
        const std::string pat = r.pattern(whole, round % 3 ? 6 : 300);
        const int32_t start = r.upto(total + 2) - 1;
        const int32_t end = r.upto(3) == 0 ? 2147483647 : r.upto(total + 2);
        // The model clamps the range as the routines are expected to: start up to 1 and end down
        // to the total length.
        const int32_t from = std::max(start, 1), to = std::min(end, total);
        int32_t want = 0;
        if (to >= from) {
            // Cutting the text at the end of the range makes the oracle reject a match that begins
            // inside it but ends beyond it.
            want = oracle_find(whole.substr(0, static_cast<size_t>(to)), pat, from);
        }
        auto big = std::make_unique<bigvstring>(make<bigvstring>(pat));
        ASSERT_EQ(bigvstringbigfind(lt.head.get(), lt.chain(), big.get(), start, end), want)
            << pat << " @" << start << ".." << end << " in " << pieces.size() << " pieces";
        // The pattern may have up to 300 bytes, but a vstring holds 252; make would cut a longer
        // one and the expected position would belong to another pattern.
        if (pat.size() <= 252) {
            vstring vpat = make<vstring>(pat);
            ASSERT_EQ(bigvstringfind(lt.head.get(), lt.chain(), &vpat, start, end), want);
        }
    }
}

TEST_F(SearchTest, LstrstrAgreesWithMemmem) {
    Random r;
    for (int round = 0; round < 5000; ++round) {
        // The explicit length 5 keeps the embedded NUL in the alphabet; built from the bare
        // literal, the view would end after "ab". These texts are counted, so a NUL must match
        // like any other byte.
        const std::string hay = r.text(r.upto(600), std::string_view("ab\0A\xE1", 5)), pat = r.pattern(hay, 8);
        const void *want = memmem(hay.data(), hay.size(), pat.data(), pat.size());
        EXPECT_EQ(lstrstr(hay.data(), static_cast<int32_t>(hay.size()), pat.data(), static_cast<int32_t>(pat.size())),
                  want);
    }
    const char text[] = "one two two";
    // A length of -1 means the text is NUL-terminated and is measured by the routine, for the text
    // and the pattern separately.
    EXPECT_EQ(lstrstr(text, -1, "two", -1), text + 4);
    EXPECT_EQ(lstrstr(text, 3, "two", -1), nullptr);  // shorter than the pattern
    EXPECT_EQ(lstrstr(text, 5, "", 0), text);
    EXPECT_EQ(lstrstr(text, -1, "TWO", 3), nullptr);  // exact
    // The first "two" occupies offsets 4 to 6, so it needs a length of at least 7; with 6 its last
    // byte lies outside.
    EXPECT_EQ(lstrstr(text, 7, "two", 3), text + 4);
    EXPECT_EQ(lstrstr(text, 6, "two", 3), nullptr);
}

// ---- Length words that lie ----

TEST_F(SearchTest, OutOfRangeLengthWordsStayInsideTheBody) {
    // The only 'z' is the last byte of the 252-byte capacity, so finding it at 252 shows that a
    // length of 100000 was held to the capacity. The length -7 reads as empty, which is why
    // vrindex gives 0 + 1.
    std::string t(252, 'q');
    t[251] = 'z';
    vstring big_len = make<vstring>(t, 100000), neg_len = make<vstring>(t, -7);
    vstring pat = make<vstring>("Z");
    EXPECT_EQ(vstringfind(&big_len, &pat, 1), 252);
    EXPECT_EQ(vstringfind(&neg_len, &pat, 1), 0);
    EXPECT_EQ(vrindex(&big_len, 'z'), 252);
    EXPECT_EQ(vrindex(&neg_len, 'z'), 1);
    // The first text is cut to 80 characters and the other is empty, so 80 characters have no
    // partner.
    EXPECT_EQ(strdist(&big_len, &neg_len), 80);
    EXPECT_TRUE(vstringequal(&neg_len, 0, &big_len, 252));

    // A packed count whose low bits exceed the capacity leaves a valid length.
    vstring packed = make<vstring>(t, 256 + 255);
    // 256 + 255 means count 1 and length 255, held to 252. The second 'q' is at 2, minus the one
    // passed over.
    EXPECT_EQ(vindex(&packed, 'q'), 2 - 1);
    EXPECT_EQ(packed.length, 252);
    // Count 252 asks for the last occurrence, and the low eleven bits, 2047, are again held to
    // 252.
    packed.length = 2048 * 252 + 2047;
    EXPECT_EQ(vquoteindex(&packed, 'z'), 252);
    EXPECT_EQ(packed.length, 252);

    segstring wild{nullptr, 0, 0};
    vstringl node{};
    node.val = make<vstring>("abc");
    wild.link = &node;
    // From base 250 only two bytes are left before 252, whatever the length says. Direction 0 then
    // ranks them equal to the two-byte slice although the bytes differ, as it compares lengths
    // only.
    wild.base = 250;
    wild.length = 99;  // runs past the body: read up to the capacity only
    segstring other{&node, 0, 2};
    EXPECT_EQ(segstringrank(&wild, &other, 0), 0);
    wild.base = -5;
    EXPECT_EQ(segstringrank(&wild, &other, 0), 1);

    // Null pointers read as empty text: vindex gives 0 + 1, and an empty pattern is found at 1 in
    // an empty text.
    EXPECT_EQ(vindex(nullptr, 'a'), 1);
    EXPECT_EQ(vstringfind(nullptr, nullptr, 1), 1);
    EXPECT_TRUE(streqs(&neg_len, nullptr));
}

// ---- Equality ----

TEST_F(SearchTest, EqualityTests) {
    vstring a = make<vstring>("xxHello"), b = make<vstring>("hELLO"), c = make<vstring>("Hell\xC1");
    // The offsets count bytes to skip, so 2 leaves "Hello"; they are not 1-based positions like
    // those the searches return.
    EXPECT_TRUE(vstringequal(&a, 2, &b, 0));
    EXPECT_FALSE(vstringequal(&a, 1, &b, 0));
    EXPECT_TRUE(vstringequal(&a, 7, &b, 5));   // both rests empty
    EXPECT_TRUE(vstringequal(&a, 90, &b, 5));  // an offset beyond the text leaves it empty
    EXPECT_FALSE(vstringequal(&c, 0, &b, 0));
    auto big = std::make_unique<bigvstring>(make<bigvstring>("--HELLO"));
    EXPECT_TRUE(vstringbigequal(&b, 0, big.get(), 2));
    EXPECT_TRUE(bigvstringequal(big.get(), 3, big.get(), 3));
    EXPECT_TRUE(bigstreqs(big.get(), "--hello"));
    EXPECT_FALSE(bigstreqs(big.get(), "--hell"));

    shortvstring kw = make<shortvstring>("HeLLo");
    optionvstring opt = make<optionvstring>("hello");
    EXPECT_TRUE(streq(&b, &kw));
    EXPECT_TRUE(streqopt(&b, &opt));
    EXPECT_TRUE(bigstreq(big.get(), 2, &kw));
    EXPECT_FALSE(bigstreq(big.get(), 1, &kw));

    struct Case {
        // A std::string and not a char pointer, so that the text with a NUL inside keeps its three
        // bytes. It must differ from "a", though a comparison that stops at the NUL would call
        // them equal.
        std::string vs;
        const char *text;
        bool folded, exact;
    } cases[] = {
        {"Hello", "hello", true, false}, {"Hello", "Hello", true, true}, {"Hello", "Hell", false, false},
        {"Hell", "Hello", false, false}, {"", "", true, true},            {"@", "`", false, false},
        {"\xC1", "\xE1", false, false},  {std::string("a\0b", 3), "a", false, false},
    };
    for (const Case &k : cases) {
        vstring v = make<vstring>(k.vs);
        EXPECT_EQ(streqs(&v, k.text), k.folded) << k.vs << " " << k.text;
        EXPECT_EQ(vstreqs(&v, k.text), k.exact) << k.vs << " " << k.text;
    }
}

// The domain begins after the last at sign: "a@b@C" equals "a@b@c", but "a@B@c" does not equal
// "a@b@C", since "a@B" belongs to the exact part. The local part "postmaster" matches in either
// case, yet "postmasters" does not. Without an at sign the whole text folds.
TEST_F(SearchTest, VaddressequalFoldsOnlyTheDomain) {
    struct Case {
        const char *a, *b;
        bool want;
    } cases[] = {
        {"Joe@Example.COM", "Joe@example.com", true}, {"joe@example.com", "Joe@example.com", false},
        {"PostMaster@x.org", "postmaster@X.ORG", true}, {"POSTMASTER@x", "postmaster@x", true},
        {"postmasters@x", "Postmasters@x", false},      {"abc", "ABC", true},
        {"abc", "abcd", false},                           {"a@b@C", "a@B@c", false},
        {"a@b@C", "a@b@c", true},                         {"@x", "@X", true},
        {"Joe@A", "Joe`A", false},                        {"", "", true},
    };
    for (const Case &c : cases) {
        vstring a = make<vstring>(c.a), b = make<vstring>(c.b);
        EXPECT_EQ(vaddressequal(&a, &b), c.want) << c.a << " " << c.b;
        EXPECT_EQ(vaddressequal(&b, &a), c.want) << c.b << " " << c.a;
    }
}

// Builds a vstringl list from texts; an empty vector gives null.
struct List {
    std::vector<std::unique_ptr<vstringl>> nodes;
    List(std::initializer_list<const char *> texts) {
        for (const char *t : texts) {
            nodes.push_back(std::make_unique<vstringl>());
            nodes.back()->val = make<vstring>(t);
            nodes.back()->link = nullptr;
            if (nodes.size() > 1) nodes[nodes.size() - 2]->link = nodes.back().get();
        }
    }
    const vstringl *head() const { return nodes.empty() ? nullptr : nodes[0].get(); }
};

TEST_F(SearchTest, ListEqualityTreatsMissingAsEmpty) {
    struct Case {
        // List has no default constructor, so empty braces call the initializer_list constructor
        // and give a list whose head is null.
        List a, b;
        bool shallow, deep;
    } cases[] = {
        {{}, {}, true, true},
        {{}, {""}, true, true},
        {{}, {"x"}, false, false},
        {{}, {"", ""}, true, true},
        {{}, {"", "x"}, true, false},
        {{"A", "b"}, {"a", "B"}, true, true},
        {{"a", "b"}, {"a", "c"}, true, false},
        {{"a"}, {"a", ""}, true, true},
        {{"a"}, {"a", "z"}, true, false},
        {{"a"}, {"b"}, false, false},
    };
    for (const Case &c : cases) {
        // With FALSE only the first nodes count, so {"a", "b"} and {"a", "c"} are equal. With TRUE
        // the whole chains are compared, and a missing node stands for an empty one, so {"a"}
        // equals {"a", ""} but not {"a", "z"}.
        EXPECT_EQ(vstringlptrequal(c.a.head(), c.b.head(), FALSE), c.shallow);
        EXPECT_EQ(vstringlptrequal(c.a.head(), c.b.head(), TRUE), c.deep);
        EXPECT_EQ(vstringlptrequal(c.b.head(), c.a.head(), TRUE), c.deep);
    }
    List shared{"a", "b"};
    EXPECT_TRUE(vstringlptrequal(shared.head(), shared.head(), TRUE));

    List empty{""}, joe{"Joe@A"}, joe2{"Joe@a"}, joe3{"joe@a"};
    EXPECT_TRUE(vaddresslptrequal(nullptr, nullptr));
    EXPECT_TRUE(vaddresslptrequal(nullptr, empty.head()));
    EXPECT_FALSE(vaddresslptrequal(joe.head(), nullptr));
    EXPECT_TRUE(vaddresslptrequal(joe.head(), joe2.head()));
    EXPECT_FALSE(vaddresslptrequal(joe.head(), joe3.head()));
}

// ---- Orderings ----

TEST_F(SearchTest, OrderingsAgreeWithStrcasecmpAndStrcmp) {
    Random r;
    for (int round = 0; round < 5000; ++round) {
        // About a quarter of the rounds compare a text with itself. In the others b is often a
        // slice of a with cases flipped, so the two may differ only in case or in length.
        const std::string a = r.text(r.upto(6)), b = r.upto(3) ? r.pattern(a + "zz", 8) : a;
        const int folded = sign(strcasecmp(a.c_str(), b.c_str())), exact = sign(strcmp(a.c_str(), b.c_str()));
        const int by_length = sign(static_cast<int>(a.size()) - static_cast<int>(b.size()));
        vstring va = make<vstring>(a), vb = make<vstring>(b);
        EXPECT_EQ(vstringrank(&va, &vb), folded);
        EXPECT_EQ(strrank(&va, b.data(), static_cast<int32_t>(b.size())), folded);
        // The added '#' gives bigstrrank something to skip with its offset of 1. In bigvstringrank
        // both sides carry it, so neither the order nor the length difference changes.
        auto ba = std::make_unique<bigvstring>(make<bigvstring>("#" + a));
        auto bb = std::make_unique<bigvstring>(make<bigvstring>("#" + b));
        EXPECT_EQ(bigstrrank(ba.get(), 1, &vb), folded);
        // The low three bits choose the order: 0 is exact, 1 folded, and 2 to 7 compare lengths
        // only. Bit 8 reverses the result, so 9 is folded order backwards: "a" sorts before "B",
        // giving -1, which becomes 1.
        for (int32_t comparator = 0; comparator < 16; ++comparator) {
            const int mode = comparator & 7;
            const int want = mode == 0 ? exact : mode == 1 ? folded : by_length;
            EXPECT_EQ(bigvstringrank(ba.get(), bb.get(), comparator), comparator & 8 ? -want : want);
        }
    }
    auto a = std::make_unique<bigvstring>(make<bigvstring>("a"));
    auto B = std::make_unique<bigvstring>(make<bigvstring>("B"));
    EXPECT_EQ(bigvstringrank(a.get(), B.get(), 9), 1);
    EXPECT_EQ(bigvstringrank(a.get(), B.get(), 0), 1);
    EXPECT_EQ(bigvstringrank(a.get(), B.get(), 1), -1);
}

// Slices of one node holding the texts side by side.
struct Slices {
    // The slices point at this member, so a Slices object must stay in place while they are used;
    // a copy would still refer to the node of the first object.
    vstringl node{};
    std::vector<segstring> seg;
    Slices(std::initializer_list<std::string> texts) {
        std::string all;
        for (const std::string &t : texts) {
            // The base is the length of the text gathered so far: "ab" and "cde" become base 0
            // length 2 and base 2 length 3. The texts together must fit in 252 bytes, or make cuts
            // the node while the slices still reach past the cut.
            seg.push_back({&node, static_cast<int32_t>(all.size()), static_cast<int32_t>(t.size())});
            all += t;
        }
        node.val = make<vstring>(all);
    }
};

TEST_F(SearchTest, SegstringrankBackwardsAgreesWithReversedTexts) {
    Random r;
    for (int round = 0; round < 3000; ++round) {
        const std::string a = r.text(r.upto(6)), b = r.upto(3) ? r.pattern("zz" + a, 8) : a;
        Slices s{a, b};
        const std::string ra(a.rbegin(), a.rend()), rb(b.rbegin(), b.rend());
        const int len = sign(static_cast<int>(a.size()) - static_cast<int>(b.size()));
        // Direction 1 is folded and 2 exact; a negative sign compares from the last byte towards
        // the first, which equals ranking the reversed texts forwards. Direction 3 compares
        // lengths only.
        EXPECT_EQ(segstringrank(&s.seg[0], &s.seg[1], 1), sign(strcasecmp(a.c_str(), b.c_str())));
        EXPECT_EQ(segstringrank(&s.seg[0], &s.seg[1], 2), sign(strcmp(a.c_str(), b.c_str())));
        EXPECT_EQ(segstringrank(&s.seg[0], &s.seg[1], -1), sign(strcasecmp(ra.c_str(), rb.c_str())));
        EXPECT_EQ(segstringrank(&s.seg[0], &s.seg[1], -2), sign(strcmp(ra.c_str(), rb.c_str())));
        EXPECT_EQ(segstringrank(&s.seg[0], &s.seg[1], 3), len);
        // Without an at sign, direction -3 never leaves folded comparison and so must agree with
        // -1.
        if (a.find('@') == std::string::npos && b.find('@') == std::string::npos) {
            EXPECT_EQ(segstringrank(&s.seg[0], &s.seg[1], -3), sign(strcasecmp(ra.c_str(), rb.c_str())));
        }
    }
}

// Long addresses that share long ends (where whole words are skipped), with
// case differences and at signs on either side of where they part, against
// a byte-by-byte model of the three backward orders and the forward ones.
TEST_F(SearchTest, LongSharedEndsRankAsByteByByte) {
    auto model = [](const std::string &a, const std::string &b, int32_t direction) {
        const bool backward = direction < 0, address = direction == -3;
        // Not const, because the address order begins folded and turns exact on the way.
        bool folded = direction == 1 || direction == -1 || address;
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            unsigned char x = a[backward ? a.size() - 1 - i : i], y = b[backward ? b.size() - 1 - i : i];
            const unsigned char fx = folded ? static_cast<unsigned char>(tolower(x)) : x;
            const unsigned char fy = folded ? static_cast<unsigned char>(tolower(y)) : y;
            if (fx != fy) return fx < fy ? -1 : 1;
            // The switch comes after the at signs themselves have matched, so it takes effect from
            // the next byte leftwards. For "Joe@A" and "joe@a" the domains agree folded, then 'J'
            // < 'j' decides and gives -1.
            if (address && x == '@') folded = false;
        }
        return sign(static_cast<int>(a.size()) - static_cast<int>(b.size()));
    };
    std::mt19937 gen(20261228);
    auto pick = [&](const char *from) {
        const size_t n = strlen(from);
        return from[std::uniform_int_distribution<size_t>(0, n - 1)(gen)];
    };
    auto piece = [&](size_t length) {
        std::string t;
        // The alphabet is small and has both cases of 'a' and 'b', so the texts often agree under
        // folding and part only in exact comparison, while at signs turn up often.
        for (size_t i = 0; i < length; ++i) t += pick("abcAB@.x");
        return t;
    };
    for (int round = 0; round < 20000; ++round) {
        const std::string shared = piece(std::uniform_int_distribution<size_t>(0, 40)(gen));
        std::string a = piece(std::uniform_int_distribution<size_t>(0, 12)(gen)) + shared;
        std::string b = piece(std::uniform_int_distribution<size_t>(0, 12)(gen)) + shared;
        // Changes one byte, either a letter's case or, for instance, '@' into '`', which must
        // break the match. The later swap lets the changed text stand on either side.
        if (round % 3 == 0 && !a.empty()) a[std::uniform_int_distribution<size_t>(0, a.size() - 1)(gen)] ^= 0x20;
        if (round % 2 == 0) std::swap(a, b);
        Slices s{a, b};
        for (int32_t direction : {1, 2, -1, -2, -3})
            ASSERT_EQ(segstringrank(&s.seg[0], &s.seg[1], direction), model(a, b, direction))
                << direction << " \"" << a << "\" \"" << b << "\"";
    }
}

TEST_F(SearchTest, SegstringrankAddressOrder) {
    struct Case {
        const char *a, *b;
        int32_t want;
    } cases[] = {
        {"Joe@A", "joe@a", -1}, {"joe@A", "joe@a", 0},  {"x@b", "X@B", 1},    {"ABC", "abc", 0},
        {"a@B@c", "a@b@C", -1}, {"@a", "@A", 0},        {"e@a", "joe@a", -1}, {"", "@", -1},
    };
    for (const Case &c : cases) {
        Slices s{c.a, c.b};
        EXPECT_EQ(segstringrank(&s.seg[0], &s.seg[1], -3), c.want) << c.a << " " << c.b;
        // Swapping the arguments must negate the result, or a sort using this rank would be
        // inconsistent.
        EXPECT_EQ(segstringrank(&s.seg[1], &s.seg[0], -3), -c.want) << c.b << " " << c.a;
    }
    segstring empty{nullptr, 0, 0};
    Slices s{"a"};
    EXPECT_EQ(segstringrank(&empty, &s.seg[0], 1), -1);
    EXPECT_EQ(segstringrank(&empty, &empty, -3), 0);
}

// ---- Distance ----

// Characters of either text without a partner in a longest common
// subsequence of the folded first 80 characters.
int32_t unpartnered(std::string a, std::string b) {
    // The limit of 80 applies before anything is counted, so differences beyond it add nothing.
    // The arguments are copies, and the caller's texts stay whole.
    a = a.substr(0, 80);
    b = b.substr(0, 80);
    for (char &c : a) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (char &c : b) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Row 0 and column 0 stand for an empty prefix and stay 0, so the loops can look back one step
    // without a bounds check.
    std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j)
            lcs[i][j] = a[i - 1] == b[j - 1] ? lcs[i - 1][j - 1] + 1 : std::max(lcs[i - 1][j], lcs[i][j - 1]);
    // Each common character is taken off once per text. "kitten" and "mittens" share "itten", so
    // the result is 6 + 7 - 2 * 5 = 3.
    return static_cast<int32_t>(a.size() + b.size()) - 2 * lcs[a.size()][b.size()];
}

TEST_F(SearchTest, StrdistCountsUnpartneredCharacters) {
    // A replaced character counts twice, once in each text, which is why 80 'a' against 80 'b'
    // gives 160. The texts that differ only after their first 80 characters give 0.
    struct Case {
        std::string a, b;
        int32_t want;
    } cases[] = {
        {"kitten", "mittens", 3},
        {"abc", "ABC", 0},
        {"", "abc", 3},
        {std::string(80, 'x') + "abc", std::string(80, 'X') + "zzzzz", 0},
        {std::string(200, 'a'), std::string(200, 'b'), 160},
        {"\xC1", "\xE1", 2},
    };
    for (const Case &c : cases) {
        vstring a = make<vstring>(c.a), b = make<vstring>(c.b);
        auto big = std::make_unique<bigvstring>(make<bigvstring>(c.b));
        EXPECT_EQ(strdist(&b, &a), c.want) << c.a << " " << c.b;
        EXPECT_EQ(bigstrdist(big.get(), &a), c.want) << c.a << " " << c.b;
    }
    Random r;
    for (int round = 0; round < 500; ++round) {
        // Lengths up to 100 put some texts beyond the limit of 80 and leave others below it.
        const std::string a = r.text(r.upto(100)), b = r.text(r.upto(100));
        vstring va = make<vstring>(a), vb = make<vstring>(b);
        EXPECT_EQ(strdist(&vb, &va), unpartnered(a, b)) << a << " " << b;
    }
}

}  // namespace
