// key_match_test.cc - equality and containment over values held as a
// first piece and a continuation chain, checked against the same search
// over the joined text, and the three key routines on header values,
// address lists and mailboxes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sieve/mm_match.h"
#include "sieve/sieve_kit.h"
#include "support/testkit.h"
#include "vorl/address/parse.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

using namespace vorl::sieve;
using vorl::test::big;
using vorl::test::chain;

namespace {

// Checks matching over text that is cut into a first piece and a linked chain. heq and hfind build
// a Value and a one-key Keys, call mm_heq or mm_hfind and let the destructors release the chains;
// on_header and on_address do the same around a State for process_header and process_address_.
// Equality and the process routines give 1 or 0, while containment gives a position counted from
// 1, with 0 for no match. The random test takes its answers from std::string on the joined text.
constexpr int32_t octet = sy_octet_comparator;
constexpr int32_t ascii = sy_ascii_comparator;

// A value: the first piece and the chain of the remaining pieces.
struct Value {
    bigvstring first;
    bigvstringl *rest = nullptr;
    // rest stays null unless there is a second piece, so {"abc"} has no chain, while {"", ""} has
    // one node holding an empty text. The null-key checks depend on that difference.
    explicit Value(const std::vector<std::string> &pieces) {
        first = big(pieces.empty() ? "" : pieces[0]);
        if (pieces.size() > 1) rest = chain(std::vector<std::string>(pieces.begin() + 1, pieces.end()));
    }
    ~Value() { dispose_bigvstringl_list(&rest); }
    // The destructor releases the chain, so a copied Value would release the same nodes twice.
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
};

// One key node (or several, linked as a key list).
struct Keys {
    bigvstringl *head;
    explicit Keys(const std::vector<std::string> &keys) : head(chain(keys)) {}
    ~Keys() { dispose_bigvstringl_list(&head); }
    Keys(const Keys &) = delete;
    Keys &operator=(const Keys &) = delete;
};

int32_t heq(const std::vector<std::string> &pieces, const std::string &key, int32_t comparator) {
    Value v(pieces);
    Keys k({key});
    return mm_heq(&v.first, v.rest, k.head, comparator);
}

int32_t hfind(const std::vector<std::string> &pieces, const std::string &key, int32_t comparator) {
    Value v(pieces);
    Keys k({key});
    return mm_hfind(&v.first, v.rest, k.head, comparator);
}

// Folds the 26 ASCII capitals, 'A' (65) to 'a' (97), and leaves bytes above 127 as they are,
// whatever the locale. This has to agree with the ASCII comparator, for which the equality table
// keeps "\xC4" and "\xE4" apart.
std::string folded(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

}  // namespace

TEST(KeyMatch, EqualityOverPiecesAndChain) {
    struct Case {
        std::vector<std::string> pieces;
        const char *key;
        int32_t comparator, expected;
    } cases[] = {
        {{"Hello"}, "hELLO", ascii, 1},
        {{"Hello"}, "hELLO", octet, 0},
        {{"Hello"}, "Hello", octet, 1},
        {{""}, "", octet, 1},
        {{"abc", "def", "g"}, "abcdefg", octet, 1},
        {{"abc", "DEF", "g"}, "abcdefG", ascii, 1},
        {{"abc", "", "defg"}, "abcdefg", octet, 1},
        {{"abc", "def"}, "abcde", octet, 0},   // a node longer than the rest of the key
        {{"abc", "def"}, "abcdefg", octet, 0}, // the key goes on after the value
        {{"abcd"}, "abc", octet, 0},           // the key shorter than the first piece
        {{"abc", "dex"}, "abcdef", octet, 0},
        {{"\xC4" "bc"}, "\xE4" "bc", ascii, 0}, // only ASCII letters fold
        {{"abc"}, "abc", 3, 0},
    };
    // The last row expects 0 for two identical texts, because its comparator number is neither
    // octet nor ascii.
    for (const Case &c : cases) EXPECT_EQ(heq(c.pieces, c.key, c.comparator), c.expected) << c.key;
    // a null key equals only an empty value without a chain
    Value empty({""}), chained({"", ""}), some({"x"});
    EXPECT_EQ(mm_heq(&empty.first, empty.rest, nullptr, octet), 1);
    // The joined text is empty here too, yet the answer is 0: with a null key the mere presence of
    // a chain counts. With a real key an empty node is passed over, as in "abc", "", "defg".
    EXPECT_EQ(mm_heq(&chained.first, chained.rest, nullptr, octet), 0);
    EXPECT_EQ(mm_heq(&some.first, some.rest, nullptr, octet), 0);
}

// In the row over three nodes the joined text is "abxworld", where "world" starts at offset 3, so
// 4 is expected. With pieces "a", "a", "a", "b" the key "aab" fails at the first position after
// crossing into other nodes, and the search has to go back to the second, giving 2.
TEST(KeyMatch, ContainmentPositionsCountOverTheWholeText) {
    struct Case {
        std::vector<std::string> pieces;
        const char *key;
        int32_t comparator, expected;
    } cases[] = {
        {{"hello world"}, "world", octet, 7},
        {{"hello wo", "rld"}, "world", octet, 7},     // across the first piece's end
        {{"ab", "c", "de", "world"}, "world", octet, 6},
        {{"ab", "xwo", "r", "ld"}, "world", octet, 4}, // over three nodes
        {{"ab", "xwo", "r", "lx"}, "world", octet, 0}, // runs out of text
        {{"abc", "WOrld"}, "world", ascii, 4},
        {{"abc", "WOrld"}, "world", octet, 0},
        {{"aaab"}, "aab", octet, 2},
        {{"a", "a", "a", "b"}, "aab", octet, 2},
        {{"xyz"}, "", octet, 1},
        {{""}, "", octet, 1},
        {{""}, "x", octet, 0},
        {{"xyz"}, "y", 0, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(hfind(c.pieces, c.key, c.comparator), c.expected) << c.key;
    Value v({"abc"});
    // A null key counts as found at position 1, like an empty key.
    EXPECT_EQ(mm_hfind(&v.first, v.rest, nullptr, octet), 1);
}

// Random values cut into random pieces, compared with the same search
// over the joined text.
TEST(KeyMatch, ContainmentAndEqualityAgreeWithTheJoinedText) {
    std::mt19937 rng(12345);
    const std::string alphabet = "abAB";
    for (int round = 0; round < 3000; ++round) {
        std::string text, key;
        const int n = static_cast<int>(rng() % 14), m = static_cast<int>(rng() % 4);
        for (int k = 0; k < n; ++k) text += alphabet[rng() % alphabet.size()];
        for (int k = 0; k < m; ++k) key += alphabet[rng() % alphabet.size()];
        // A random key has at most 3 characters, so about one round in five takes the whole text
        // as key to give equality something to confirm.
        if (rng() % 5 == 0) key = text;
        std::vector<std::string> pieces;
        size_t at = 0;
        // The body runs once even for an empty text, so pieces has at least one entry. A drawn
        // length of 0 adds an empty piece without moving on, which puts empty nodes inside the
        // chain, and a length past the end is cut back: at 6 of 7 characters, 4 becomes 1.
        do {
            size_t len = rng() % 5;
            if (at + len > text.size()) len = text.size() - at;
            pieces.push_back(text.substr(at, len));
            at += len;
        } while (at < text.size());
        for (int32_t comparator : {octet, ascii}) {
            const std::string t = comparator == ascii ? folded(text) : text;
            const std::string k = comparator == ascii ? folded(key) : key;
            const size_t found = t.find(k);
            // find counts from 0, hfind from 1. For "abAB" and key "AB" the octet search wants 3
            // and the folded one wants 1.
            const int32_t position = found == std::string::npos ? 0 : static_cast<int32_t>(found) + 1;
            EXPECT_EQ(hfind(pieces, key, comparator), position) << text << " / " << key;
            EXPECT_EQ(heq(pieces, key, comparator), t == k ? 1 : 0) << text << " / " << key;
        }
    }
}

namespace {

// A state with the given keys over no submission context.
struct State {
    Keys keys;
    LOC_mm_eval_function s;
    // s.v borrows the chain that keys owns, so the state must not be used after this object is
    // gone.
    State(const std::vector<std::string> &k, int32_t match, int32_t comparator, ap_parts_set parts = 6) : keys(k) {
        s.v = keys.head;
        s.match = match;
        s.comparator = comparator;
        s.parts = parts;
    }
};

int32_t on_header(const std::vector<std::string> &pieces, const std::vector<std::string> &keys, int32_t match,
                  int32_t comparator) {
    Value v(pieces);
    State st(keys, match, comparator);
    return process_header(&st.s, &v.first, v.rest);
}

int32_t on_address(const std::vector<std::string> &pieces, const std::vector<std::string> &keys, int32_t match,
                   int32_t comparator, ap_parts_set parts) {
    Value v(pieces);
    State st(keys, match, comparator, parts);
    return process_address_(&st.s, &v.first, v.rest);
}

}  // namespace

// The result is a flag even for containment: "o W" starts at position 5 of "Hello World", yet 1 is
// expected. One matching key is enough, as in the first row, where "x" fails first. An empty key
// list does not match even an empty value.
TEST(KeyMatch, HeaderValuesUnderEachMatchType) {
    const std::string long_key(300, '*');
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> keys;
        int32_t match, comparator, expected;
    } cases[] = {
        {{"Hello ", "World"}, {"x", "hello world"}, match_is, ascii, 1},
        {{"Hello ", "World"}, {"hello world"}, match_is, octet, 0},
        {{"Hello ", "World"}, {"o W"}, match_contains, octet, 1},
        {{"Hello ", "World"}, {""}, match_contains, octet, 1},
        // the whole value, first piece and chain together
        {{"Hello ", "World"}, {"hello*"}, match_matches, ascii, 1},
        {{"Hello ", "World"}, {"*world"}, match_matches, ascii, 1},
        {{"Hello ", "World"}, {"*world"}, match_matches, octet, 0},
        {{"Hello ", "World"}, {"hello"}, match_matches, ascii, 0},
        {{"Hello ", "World"}, {"H?llo%W*d"}, match_matches, octet, 1},
        {{"a*b"}, {"a\\*b"}, match_matches, octet, 1},
        {{"axb"}, {"a\\*b"}, match_matches, octet, 0},
        // a key that cannot be compiled matches nothing, and the next is tried
        {{"Hello ", "World"}, {long_key}, match_matches, octet, 0},
        {{"Hello ", "World"}, {long_key, "*"}, match_matches, octet, 1},
        {{""}, {}, match_is, octet, 0},
    };
    // back() on an empty vector is undefined, so the row without keys prints a fixed text.
    for (const Case &c : cases)
        EXPECT_EQ(on_header(c.pieces, c.keys, c.match, c.comparator), c.expected)
            << (c.keys.empty() ? std::string("(none)") : c.keys.back());
}

// Group members are compared, but the group's own name is not. A value that yields no mailbox,
// such as an empty group or unparsable text, gives 0 even for an empty key under match_contains.
// The domain is compared without its "@", so "@example.com" fails.
TEST(KeyMatch, AddressListsAndMailboxes) {
    struct Case {
        const char *value;
        const char *key;
        int32_t match, comparator;
        ap_parts_set parts;
        int32_t expected;
    } cases[] = {
        {"Ann <ann@Example.COM>", "example.com", match_is, ascii, AP_PART_DOMAIN, 1},
        {"Ann <ann@Example.COM>", "example.com", match_is, octet, AP_PART_DOMAIN, 0},
        {"Ann <ann@Example.COM>", "@example.com", match_is, ascii, AP_PART_DOMAIN, 0},
        {"Ann <ann@Example.COM>", "ann", match_is, ascii, AP_PART_LOCAL, 1},
        {"Ann <ann@Example.COM>", "ann@example.com", match_is, ascii, 6, 1},
        {"Ann <ann@Example.COM>", "*@*.com", match_matches, ascii, 6, 1},
        {"Ann <ann@Example.COM>", "*@*.com", match_matches, octet, 6, 0},
        {"Ann <ann@Example.COM>", "n@E", match_contains, octet, 6, 1},
        {"bare@host.example", "bare@host.example", match_is, octet, 6, 1},
        {"a@b.example, c@d.example", "c", match_is, octet, AP_PART_LOCAL, 1},
        {"grp: x@y.example, z@w.example;", "w.example", match_is, octet, AP_PART_DOMAIN, 1},
        {"grp: x@y.example, z@w.example;", "grp", match_contains, octet, 6, 0},
        {"grp:;", "", match_contains, octet, 6, 0},
        // a source route only parses inside angle brackets
        {"@hop.example:who@where.example", "who@where.example", match_is, octet, 6, 1},
        {"not an address @@", "", match_contains, octet, 6, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(on_address({c.value}, {c.key}, c.match, c.comparator, c.parts), c.expected)
            << c.value << " / " << c.key;
    // the value may continue in a chain
    EXPECT_EQ(on_address({"Ann <ann@Exa", "mple.com>"}, {"example.com"}, match_is, ascii, AP_PART_DOMAIN), 1);
}

TEST(KeyMatch, MailboxRenderedWithTheChosenParts) {
    bigvstring text = big("\"A. Person\" <@route.example:Who@Where.Example>");
    ap_address_list *list = ap_parse(&text, nullptr);
    ASSERT_NE(list, nullptr);
    // mbox points into the parsed list, so the list is disposed of after the loop and not before.
    const ap_mailbox *mbox = list->elem->un.mbx;
    struct Case {
        ap_parts_set parts;
        const char *key;
        int32_t expected;
    } cases[] = {
        {AP_PART_LOCAL, "Who", 1},
        {AP_PART_DOMAIN, "Where.Example", 1},
        {6, "Who@Where.Example", 1},
        {6, "@route.example:Who@Where.Example", 0},
    };
    for (const Case &c : cases) {
        // Octet equality makes each row pin the exact rendered text, letter case included. With
        // parts 6 that is local part, "@" and domain, without the display name and the route.
        State st({c.key}, match_is, octet, c.parts);
        EXPECT_EQ(process_mailbox_(&st.s, mbox), c.expected) << c.key;
    }
    ap_dispose_address_list(list);
}
