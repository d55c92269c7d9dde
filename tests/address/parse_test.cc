// parse_test.cc - the address lexer and parser: accepted and refused
// texts, comments and their owners, cuts at 252 characters, texts split
// into a string and a chain anywhere, long lists through the stack
// compaction, lists the stack cannot hold, the debug lines, joined lists,
// threads, and the generated tables checked against their generator.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "address/ap_lex.h"
#include "address/tree_dump.h"
#include "support/testkit.h"
#include "vorl/address/parse.h"
#include "vorl/os/environment.h"
#include "vorl/os/p_thread.h"
#include "vorl/status.h"

namespace {

using vorl::test::free_cells;
using vorl::test::Input;
using vorl::test::Tree;

// Gives the dump of the tree, or "REJECT" when ap_parse returned null, so a single string
// comparison covers both accepted and refused texts.
std::string parsed(const std::string &text) { return Tree(text).text(); }

// Only works before the first node of the process is taken, because that first node decides
// between pool and heap. Tests that use it call it before they parse anything.
void pool_on() { os_environment.malloc_check = OS_MALLOC_BYPASS_CACHES; }

struct Case {
    const char *name;
    // A std::string rather than a char pointer, because some cases hold a NUL byte. Those cases
    // pass an explicit length, since a plain literal would end at the NUL.
    std::string text;
    std::string tree;  // dump, or REJECT
};

// In the dumps " | " separates addresses, braces hold a phrase or group name, and "#{...}" holds
// the comments that belong to the address before it. A quoted local word keeps its quotes in the
// dump, while a phrase shows its words joined without them, so "\"Joe\" Q" reads {Joe Q}. The
// table is also used by TheChainContinuesTheTextAtAnyCut, so a new case is tried at every split
// position too.
const Case kCases[] = {
    {"addr-spec", "a@b", "a@b"},
    {"blanks around dots", "  a . b @ c . d  ", "a.b@c.d"},
    {"phrase of words", "Joe Q Public <a@b>", "{Joe Q Public} <a@b>"},
    {"dot in a phrase", "Joe Q. Public <a@b>", "REJECT"},
    {"quoted word, atom, literal", "\"a b\".c@[1.2.3.4]", "\"a b\".c@[1.2.3.4]"},
    {"literal as a word", "[1.2.3.4]@x", "REJECT"},
    {"literal in a phrase", "[x] <a@b>", "REJECT"},
    {"literal label among labels", "a@b.[1.2].c", "a@b.[1.2].c"},
    {"empty group", "g: ;", "{g}:;"},
    {"group of two", "g: a@b, c@d;", "{g}: a@b, c@d;"},
    {"group of full mailboxes", "g: Joe <j@x>, <@r:k@y>;", "{g}: {Joe} <j@x>, <@r:k@y>;"},
    {"group in a group", "g: h: a@b;;", "REJECT"},
    {"group without ;", "g: a@b", "REJECT"},
    {"route of two hops", "<@r1,@r2.x:l@d>", "<@r1,@r2.x:l@d>"},
    {"route with phrase", "Joe <@r1 , @ r2 : l @ d>", "{Joe} <@r1,@r2:l@d>"},
    {"route without hop", "<:l@d>", "REJECT"},
    {"mixed list", "a@b, Joe <j@x>, g: c@d;, <e@f>", "a@b | {Joe} <j@x> | {g}: c@d; | <e@f>"},
    {"empty text", "", "REJECT"},
    {"blank text", "  \t\r\n ", "REJECT"},
    {"only a comment", "(c)", "REJECT"},
    {"bare word", "postmaster", "REJECT"},
    {"ends in @", "a@", "REJECT"},
    {"ends in .", "a@b.", "REJECT"},
    {"local ends in .", "a.@b", "REJECT"},
    {"empty element at the end", "a@b,", "REJECT"},
    {"empty element at the start", ",a@b", "REJECT"},
    {"empty element inside", "a@b,,c@d", "REJECT"},
    {"empty brackets", "<>", "REJECT"},
    {"missing comma", "a@b c@d", "REJECT"},
    {"semicolon after a mailbox", "a@b;", "REJECT"},
    {"open comment", "(open a@b", "REJECT"},
    {"open comment at the end", "a@b (x", "REJECT"},
    {"stray )", "a@b)", "REJECT"},
    {"stray backslash", "a\\b@c", "REJECT"},
    {"stray ]", "a]@b", "REJECT"},
    {"escapes in a quoted phrase", "\"Joe \\\"J\\\" Q\" <j@x>", "{Joe \"J\" Q} <j@x>"},
    {"escaped backslash", "\"a\\\\b\"@c", "\"a\\b\"@c"},
    {"quoted and atom in a phrase", "\"Joe\" Q <j@x>", "{Joe Q} <j@x>"},
    {"empty quoted word", "\"\"@x", "\"\"@x"},
    {"literal keeps its escapes", "x@[1.2\\].3]", "x@[1.2\\].3]"},
    {"second [ in a literal", "x@[a[b]", "REJECT"},
    {"open literal", "x@[abc", "REJECT"},
    {"literal ends after a backslash", "x@[abc\\", "REJECT"},
    {"quote ends after a backslash", "a@b, \"abc\\", "REJECT"},
    {"open quote swallows the rest", "\"a@b", "REJECT"},
    {"atom specials", "!#$%&'*+-/=?^_`{|}~@x", "!#$%&'*+-/=?^_`{|}~@x"},
    {"DEL and 8-bit bytes are atom bytes", "a\x7f@\xe9t\xe9", "a\x7f@\xe9t\xe9"},
    {"control byte", "a\x01@b", "REJECT"},
    {"NUL outside quotes", std::string("a\0@b", 4), "REJECT"},
    {"folded line", "Joe\r\n <j@x>", "{Joe} <j@x>"},
    {"CR LF in a quoted word", "\"a\r\n b\"@c", "\"a b\"@c"},
    {"backslash CR LF in a quoted word", "\"a\\\r\nb\"@c", "\"ab\"@c"},
    {"CR LF in a literal", "x@[a\r\nb]", "x@[ab]"},
    {"backslash LF in a literal", "x@[a\\\nb]", "x@[ab]"},
    {"backslash LF in a comment", "a@b (x\\\ny)", "a@b #{(xy)}"},
    {"NUL in a quoted word", std::string("\"a\0b\"@c", 7), "REJECT"},
    {"escaped NUL in a quoted word", std::string("\"a\\\0b\"@c", 8), "REJECT"},
    {"NUL in a literal", std::string("x@[a\0]", 6), "REJECT"},
    {"NUL in a comment", std::string("a@b (x\0)", 8), "REJECT"},
    {"comments around dots", "a (x) . (y) b @ (z) c", "a.b@c #{(x) (y) (z)}"},
    {"nested comment with escapes", "a@b (x (y) \\) z)", "a@b #{(x (y) \\) z)}"},
    {"comments go to their address", "Joe (home) <j@x> (work), a@z", "{Joe} <j@x> #{(home) (work)} | a@z"},
    {"comments of a group", "(pre) g: (in) a@b (m), c@d; (post), e@f (last)",
     "{g}: a@b, c@d; #{(pre) (in) (m) (post)} | e@f #{(last)}"},
};

// Line breaks inside quoted words, literals and comments are dropped while the blanks around them
// stay: "a CR LF blank b" in quotes gives "a b". A NUL is refused in each of those places, escaped
// or not.
TEST(AddressParse, CasesOfTheGrammar) {
    for (const Case &c : kCases) EXPECT_EQ(parsed(c.text), c.tree) << c.name;
}

// The quoted and domlit flags belong to single words and labels, not to the whole local part or
// domain, so each neighbour is checked for the opposite value.
TEST(AddressParse, ALiteralLabelCarriesItsFlag) {
    Tree t("\"a b\".c@[1.2.3.4]");
    ASSERT_NE(t.get(), nullptr);
    const ap_addr_spec *a = t.get()->elem->un.mbx->un.addr;
    EXPECT_TRUE(a->local->quoted);
    EXPECT_FALSE(a->local->next->quoted);
    EXPECT_TRUE(a->dmn->domlit);
    EXPECT_EQ(a->dmn->next, nullptr);
    Tree u("x@[1.2].y");
    EXPECT_TRUE(u.get()->elem->un.mbx->un.addr->dmn->domlit);
    EXPECT_FALSE(u.get()->elem->un.mbx->un.addr->dmn->next->domlit);
}

// Checks what the dump cannot show: the kind tags that say which union member is valid, and the
// null pointers that stand for absent parts.
TEST(AddressParse, ShapesOfTheTree) {
    Tree t("a@b, Joe <j@x>, g: ;");
    ASSERT_NE(t.get(), nullptr);
    const ap_address_list *l = t.get();
    // Only the first list node carries the storage of the whole parse.
    // AJoinedListFreesEachParsesStorageOnce and parse_long_list rest on this same rule.
    EXPECT_NE(l->storage, nullptr);
    EXPECT_EQ(l->next->storage, nullptr);
    EXPECT_EQ(l->elem->kind, ap_mailbox_kind);
    EXPECT_EQ(l->elem->un.mbx->kind, ap_simple_kind);
    EXPECT_EQ(l->elem->comment.length, 0);
    const ap_mailbox *full = l->next->elem->un.mbx;
    EXPECT_EQ(full->kind, ap_full_kind);
    EXPECT_EQ(full->un.fulladdr->routes, nullptr);
    EXPECT_EQ(l->next->next->elem->kind, ap_group_kind);
    // An empty group is still a group node. Its member list is simply null, so code walking the
    // members must expect that.
    EXPECT_EQ(l->next->next->elem->un.grp->list, nullptr);
    EXPECT_EQ(l->next->next->next, nullptr);
    Tree bare("<j@x>");
    // A mailbox in brackets without a phrase is still of the full kind, and its missing name is
    // the empty segment: length 0 and no node.
    EXPECT_EQ(bare.get()->elem->un.mbx->un.name.length, 0);
    EXPECT_EQ(bare.get()->elem->un.mbx->un.name.link, nullptr);
}

TEST(AddressParse, LengthsOutsideTheirBoundsReadAsTheBounds) {
    EXPECT_EQ(ap_parse(nullptr, nullptr), nullptr);
    // The blanks fill the buffer to its capacity, so every byte the clamped length covers is
    // defined text and the result is still the plain address.
    bigvstring b = vorl::test::big("a@b" + std::string(BIGVSTRING_CAPACITY - 3, ' '));
    b.length = BIGVSTRING_CAPACITY + 500;
    EXPECT_EQ(Tree(ap_parse(&b, nullptr)).text(), "a@b");
    // A negative length counts as 0, which leaves an empty text, and an empty text is refused.
    b.length = -4;
    EXPECT_EQ(Tree(ap_parse(&b, nullptr)).text(), "REJECT");
    // The cuts 1 and 2 give the string "a" and the nodes "@" and "b". With the "@" node read as
    // empty the remaining text is "ab", a bare word, hence REJECT.
    Input in("a@b", {1, 2});
    const_cast<bigvstringl *>(in.chain())->val.length = -1;  // the "@" node reads as empty
    EXPECT_EQ(Tree(ap_parse(in.text(), in.chain())).text(), "REJECT");
    // Two equal cuts make an empty first node between "a" and "@b". Its negative length must not
    // end the text early: the node after it is still read.
    Input again("a@b", {1, 1});
    const_cast<bigvstringl *>(again.chain())->val.length = -7;  // an empty node
    EXPECT_EQ(Tree(ap_parse(again.text(), again.chain())).text(), "a@b");
}

// ---- the lexer ----

std::string tokens(const std::string &text) {
    // Writes the token stream as text: the kind number of each token, and for kinds 8 (atom or
    // literal) and 9 (quoted word) the token's text in quotes. Kinds 1 to 7 are the seven
    // separators in the order ",:;<>@." and 0 is the end of the text.
    bigvstring b = vorl::test::big(text);
    vorl::address::ap_lexer lx;
    vorl::address::ap_lex_start(lx, &b, nullptr);
    vorl::address::token tok;
    std::string out;
    for (;;) {
        // A lexer error ends the listing at once. The tokens before it stay in the result, so a
        // case can tell where the error was met.
        if (!vorl::address::ap_next_token(lx, tok)) return out + "ERR";
        out += std::to_string(tok.kind);
        // Only words have a text to show. The L marks a domain literal, which shares kind 8 with
        // plain atoms and differs from them only by the domlit flag.
        if (tok.kind >= 8)
            out += (tok.domlit ? "L\"" : "\"") + std::string(tok.at, static_cast<size_t>(tok.length)) + "\"";
        if (tok.kind == 0) return out;
        out += " ";
    }
}

// A quoted word still open at the end of the text is a valid token, but one that ends right after
// a backslash is an error, as are an open comment and an open literal. Comments and blanks
// separate tokens without producing any.
TEST(AddressLexer, TokensOfEachKind) {
    const std::pair<const char *, const char *> cases[] = {
        {",:;<>@.", "1 2 3 4 5 6 7 0"},
        {"a\"b\"", "8\"a\" 9\"b\" 0"},
        {"[1.2]x", "8L\"[1.2]\" 8\"x\" 0"},
        {"a\tb (c) d", "8\"a\" 8\"b\" 8\"d\" 0"},
        {"\"open", "9\"open\" 0"},
        {"\"a\\", "ERR"},
        {"(c", "ERR"},
        {"(c))", "ERR"},
        {"[a\\", "ERR"},
        {"[a", "ERR"},
        {"x\x7f\xff", "8\"x\x7f\xff\" 0"},
        {"\x1f", "ERR"},
        {"", "0"},
    };
    for (const auto &[text, want] : cases) EXPECT_EQ(tokens(text), want) << text;
}

// Runs over all 256 byte values and holds the table and ap_isatomchar to the same rule. DEL and
// the bytes from 128 up count as atom characters; blanks, control bytes and the listed specials do
// not.
TEST(AddressLexer, AtomCharactersAreEveryByteAbove32ButTheSpecials) {
    for (int c = 0; c < 256; ++c) {
        bool want = c > 32 && (c == 0 || std::strchr("\"(),.:;<>@[\\]", c) == nullptr);
        EXPECT_EQ(isatomchar_array[c] != 0, want) << c;
        EXPECT_EQ(ap_isatomchar(static_cast<unsigned char>(c)) != 0, want) << c;
    }
}

// ---- cuts ----

TEST(AddressParse, TokenTextsAreCutAt252) {
    // A word longer than the limit is shortened, not refused, so the address around it still
    // parses.
    const std::string long_word(300, 'a');
    EXPECT_EQ(parsed(long_word + "@x"), std::string(252, 'a') + "@x");
    EXPECT_EQ(parsed("\"" + long_word + "\"@x"), "\"" + std::string(252, 'a') + "\"@x");
    // The brackets are part of a literal's text and count towards the 252. The opening one plus
    // 251 letters fill it, and the closing bracket is lost.
    EXPECT_EQ(parsed("x@[" + long_word + "]"), "x@[" + std::string(251, 'a'));
    std::string phrase;
    // A hundred words with their blanks come to about 500 characters. No single word is too long
    // here; it is the joined phrase that is cut.
    for (int i = 0; i < 100; ++i) phrase += "word ";
    Tree t(phrase + "<a@b>");
    ASSERT_NE(t.get(), nullptr);
    EXPECT_EQ(t.get()->elem->un.mbx->un.name.length, 252);
}

// The parentheses count too, so the result is inner + 2 characters long: comment_of(249) has 251.
std::string comment_of(int inner) { return "(" + std::string(static_cast<size_t>(inner), 'c') + ")"; }

TEST(AddressParse, ACommentThatPassesTheLimitIsDroppedWhole) {
    // Comments of one address are joined with a blank, and one that would bring the sum to 252 or
    // more is left out. 100 + 1 + 150 = 251 is kept, but 100 + 1 + 151 = 252 drops the second
    // comment. The short "(k)" after it still fits at 100 + 1 + 3 = 104, so a dropped comment does
    // not stop later ones.
    struct {
        std::string text, comment;
    } cases[] = {
        {"a@b " + comment_of(249), comment_of(249)},  // 251 characters
        {"a@b " + comment_of(250), ""},
        {"a@b " + comment_of(98) + " " + comment_of(148) + " (k)", comment_of(98) + " " + comment_of(148)},
        {"a@b " + comment_of(98) + " " + comment_of(149) + " (k)", comment_of(98) + " (k)"},
        {comment_of(249) + " a@b, " + comment_of(249) + " c@d", comment_of(249)},
    };
    for (const auto &c : cases) {
        Tree t(c.text);
        ASSERT_NE(t.get(), nullptr) << c.text;
        EXPECT_EQ(vorl::test::seg_text(t.get()->elem->comment), c.comment) << c.text;
    }
    // The limit applies to each address separately: both addresses keep a comment of 251
    // characters, which together would be far beyond it.
    Tree both(comment_of(249) + " a@b, " + comment_of(249) + " c@d");
    EXPECT_EQ(vorl::test::seg_text(both.get()->next->elem->comment), comment_of(249));
}

// ---- a text split into a string and its chain ----

TEST(AddressParse, TheChainContinuesTheTextAtAnyCut) {
    // The expected result is the parse of the uncut text, REJECT included, so cutting may neither
    // break a good text nor repair a bad one. Tokens, escapes, CR LF pairs and comments are all
    // cut somewhere in the middle by this.
    for (const Case &c : kCases) {
        const std::string whole = parsed(c.text);
        for (size_t k = 0; k <= c.text.size(); ++k) {
            EXPECT_EQ(Tree(Input(c.text, {k})).text(), whole) << c.name << " cut at " << k;
            // These cuts give an empty node, then a node of at most two characters, then the rest.
            // A reader that takes an empty node for the end of the text, or looks only one node
            // ahead, would fail here.
            EXPECT_EQ(Tree(Input(c.text, {k, k, k + 2})).text(), whole) << c.name << " cuts at " << k;
        }
    }
}

// ---- long lists ----

// n addresses of several shapes and the dump they parse to.
std::pair<std::string, std::string> long_list(int n) {
    // Text and expected dump grow side by side, with the index in the names so that a lost or
    // swapped address shows. For i = 1 the text is "Name 1 <u1@x> (c1)" and the dump "{Name 1}
    // <u1@x> #{(c1)}".
    std::string text, tree;
    for (int i = 0; i < n; ++i) {
        const std::string s = std::to_string(i);
        std::string t, d;
        switch (i % 4) {
            case 0: t = "u" + s + "@d" + s + ".example", d = t; break;
            // The comment stands before the separating comma, so it must stay with this address
            // even though the next one follows directly.
            case 1: t = "Name " + s + " <u" + s + "@x> (c" + s + ")", d = "{Name " + s + "} <u" + s + "@x> #{(c" + s + ")}"; break;
            case 2: t = "g" + s + ": a" + s + "@y, <@r:b@z>;", d = "{g" + s + "}: a" + s + "@y, <@r:b@z>;"; break;
            default: t = "\"q " + s + "\"@[10.0.0.1]", d = "\"q " + s + "\"@[10.0.0.1]"; break;
        }
        text += (i ? ", " : "") + t;
        tree += (i ? " | " : "") + d;
    }
    return {text, tree};
}

void parse_long_list(int n) {
    // Both texts are made by long_list. The ASSERT lines return from this helper only, so a caller
    // goes on with its own checks after a failure here.
    auto [text, tree] = long_list(n);
    Input in(text);
    // Guards the test itself: n must be large enough that the text overflows the string into its
    // chain.
    ASSERT_NE(in.chain(), nullptr);
    Tree t(in);
    ASSERT_NE(t.get(), nullptr);
    EXPECT_EQ(vorl::test::count_addresses(t.get()), static_cast<size_t>(n));
    // EXPECT_TRUE on the comparison rather than EXPECT_EQ, so a failure does not print two texts
    // of this size.
    EXPECT_TRUE(t.text() == tree);
    EXPECT_NE(t.get()->storage, nullptr);
    // Together with the line above this says that the head has the storage and no other node has
    // any, however long the list grew.
    size_t with_storage = 0;
    for (const ap_address_list *l = t.get(); l != nullptr; l = l->next) with_storage += l->storage != nullptr;
    EXPECT_EQ(with_storage, 1u);
}

TEST(AddressParse, TwoThousandAddressesParseInOrder) { parse_long_list(2000); }
TEST(AddressParse, TwentyThousandAddressesParseInOrder) { parse_long_list(20000); }

// A list of 2000 addresses needs many more nodes than the 200 cells, so cells and heap nodes are
// mixed in one tree. Disposing it must sort them out again. The tree is gone when parse_long_list
// returns, so the count may follow directly.
TEST(AddressParse, LongListsThroughThePoolGiveEveryCellBack) {
    pool_on();
    parse_long_list(2000);
    EXPECT_EQ(free_cells(), 200);
}

std::string repeat(const std::string &head, const std::string &item, const std::string &sep, int n,
                   const std::string &tail) {
    std::string s = head;
    for (int i = 0; i < n; ++i) s += (i ? sep : "") + item + std::to_string(i);
    return s + tail;
}

// Finished addresses do not use up the stack, as the long lists above show, but the labels,
// members or hops of one unfinished construct do. The pairs of 400 and 500 or 600 items bracket
// the limit from both sides without fixing its exact value.
TEST(AddressParse, WhatTheStackCannotHoldFailsLeavingNothing) {
    pool_on();
    const struct {
        const char *name;
        std::string text;
        bool parses;
    } cases[] = {
        {"600 labels", repeat("a@", "l", ".", 600, ""), false},
        {"400 labels", repeat("a@", "l", ".", 400, ""), true},
        {"500 members", repeat("g: ", "m@x", ", ", 500, ";"), false},
        {"400 members", repeat("g: ", "m@x", ", ", 400, ";"), true},
        {"500 hops", repeat("<", "@h", ",", 500, ":a@b>"), false},
        {"600 labels after a long list", long_list(900).first + ", " + repeat("a@", "l", ".", 600, ""), false},
    };
    for (const auto &c : cases) {
        {
            // The inner block ends the tree's life before the last count, so that count sees the
            // cells after disposal.
            Tree t(c.text);
            EXPECT_EQ(t.get() != nullptr, c.parses) << c.name;
            // Read while the tree is alive: a parsed tree must hold some cells, so the count is
            // below 200, whereas a failed parse must have given all of them back by itself.
            EXPECT_EQ(free_cells() == 200, !c.parses) << c.name;  // a failure leaves no node behind
        }
        EXPECT_EQ(free_cells(), 200) << c.name;
    }
}

TEST(AddressParse, AJoinedListFreesEachParsesStorageOnce) {
    pool_on();  // string nodes then come from the heap, so a sanitizer sees each give-back
    // Each Input is gone once its list is built, so the dump further down works only if the trees
    // hold their own copies of the text.
    ap_address_list *lists[3] = {ap_parse(Input("a@b, (c) c@d").text(), nullptr),
                                 ap_parse(Input("Joe <j@x>").text(), nullptr),
                                 ap_parse(Input("g: e@f, h@i;, k@l").text(), nullptr)};
    for (ap_address_list *l : lists) ASSERT_NE(l, nullptr);
    // Links the lists as 0, 1, 2 by appending at each one's last node. The heads of lists 1 and 2
    // end up in the middle of the chain and still carry the storage of their own parses.
    for (int i = 0; i < 2; ++i) {
        ap_address_list *end = lists[i];
        while (end->next != nullptr) end = end->next;
        end->next = lists[i + 1];
    }
    EXPECT_EQ(vorl::test::dump(lists[0]), "a@b | c@d #{(c)} | {Joe} <j@x> | {g}: e@f, h@i; | k@l");
    // One call disposes all three parses. After joining, lists[1] and lists[2] belong to the first
    // list and must not be disposed on their own.
    ap_dispose_address_list(lists[0]);
    EXPECT_EQ(free_cells(), 200);
}

// ---- debug lines ----

std::string parse_with_debug(int level, const std::string &text, const std::vector<size_t> &cuts, const void **chain) {
    // Parses once with the debug output going to a temporary file and returns what was written.
    // The chain's address is handed out for comparison with the printed one only; the Input that
    // owns the chain dies with this function.
    FILE *f = tmpfile();
    os_environment.output_file = f;
    ap_debug_control(level);
    Input in(text, cuts);
    *chain = in.chain();
    Tree t(in);
    // Level and stream are reset here because the tree and the Input are destroyed at the return,
    // after the file has been closed.
    ap_debug_control(0);
    // C requires a flush or a reposition between writing a stream and reading it.
    fflush(f);
    rewind(f);
    std::string out;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    os_environment.output_file = nullptr;
    fclose(f);
    return out;
}

// A stamp is 23 characters long and is followed by ": ", so the message starts at 25. A line
// without one is marked "NO STAMP" instead of being cut blindly, which makes the comparison fail
// with a readable text.
std::vector<std::string> without_stamps(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = text.substr(at, nl - at);
        lines.push_back(line.size() > 25 && line.compare(23, 2, ": ") == 0 ? line.substr(25) : "NO STAMP " + line);
    }
    return lines;
}

TEST(AddressParse, DebugLinesAtLevelsOneAndTwo) {
    const void *chain = nullptr;
    EXPECT_EQ(without_stamps(parse_with_debug(1, "a@b", {}, &chain)),
              (std::vector<std::string>{"ap_parse: Parsing address.", "ap_parse: Returning."}));
    // A refused text still writes the closing line, so every "Parsing" has its "Returning". The
    // address field is all zeros because there is no chain.
    EXPECT_EQ(without_stamps(parse_with_debug(2, "a@", {}, &chain)),
              (std::vector<std::string>{"ap_parse: Parsing address.", "  Address: \"a@\" 0x00000000",
                                        "ap_parse: Returning."}));
    std::vector<std::string> lines = without_stamps(parse_with_debug(2, "a@bc", {2}, &chain));
    char address[64];
    // The line shows only the string part "a@" and then the chain's address. The precision .8 pads
    // to eight digits but does not cut, so longer addresses are printed in full.
    snprintf(address, sizeof address, "  Address: \"a@\" 0x%.8lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(chain)));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], address);
    EXPECT_TRUE(parse_with_debug(0, "a@b", {}, &chain).empty());
}

// ---- threads ----

void parse_in_eight_threads() {
    // The mutex has to be set up before the first thread starts, because all threads take and give
    // back nodes at the same time.
    ASSERT_EQ(p_thread_set_mutex(), VORL__OK);
    auto [text, tree] = long_list(60);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 150; ++round) {
                // Each thread and round cuts the text at another place, from 0 up to 7 * 37 + 149
                // = 408, so the threads run through different states at any moment.
                Tree parsed_list(Input(text, {static_cast<size_t>(t * 37 + round)}));
                // Mismatches are only counted here and checked once after the joins.
                if (parsed_list.text() != tree) ++wrong;
            }
        });
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(AddressParse, EightThreadsParseAndDisposeThroughThePool) {
    pool_on();
    parse_in_eight_threads();
    // A cell lost or given back twice by racing threads would leave the count different from 200.
    EXPECT_EQ(free_cells(), 200);
}

TEST(AddressParse, EightThreadsParseAndDisposeOnTheHeap) {
    os_environment.malloc_check = 0;
    parse_in_eight_threads();
    // The null pointer proves that the heap was really used and that no thread set up the pool.
    EXPECT_EQ(ap_cache_pointer, nullptr);
}

// ---- the generated tables ----

TEST(AddressParseTables, TheGeneratorWritesTheCommittedTables) {
    vorl::test::TempDir dir;
    const std::string tool = std::string(VORL_SOURCE_DIR) + "/tools/address_lr_tables.py";
    int status = -1;
    vorl::test::run_command("python3 " + tool + " " + dir.file("tables.h") + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    const std::string fresh = vorl::test::read_file(dir.file("tables.h"));
    const std::string committed = vorl::test::read_file(std::string(VORL_SOURCE_DIR) + "/src/address/ap_parse_tables.h");
    // read_file gives an empty text for a file that was not written, so without this check two
    // unreadable files would compare as equal.
    ASSERT_FALSE(fresh.empty());
    EXPECT_TRUE(fresh == committed) << "run tools/address_lr_tables.py again";
}

TEST(AddressParseTables, TheGeneratorFailsOnAConflict) {
    vorl::test::TempDir dir;
    const std::string tool = std::string(VORL_SOURCE_DIR) + "/tools/address_lr_tables.py";
    int status = -1;
    // The extra rule makes the grammar ambiguous: "a , b , c" could be grouped from the left or
    // from the right. An LR table cannot decide that, so the generator has to report a conflict.
    const std::string out = vorl::test::run_command(
        "python3 " + tool + " " + dir.file("t.h") + " --extra 'address_list = address_list , address_list' 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("conflict"), std::string::npos) << out;
    // A failing run must not leave a table behind that a build could pick up.
    EXPECT_TRUE(vorl::test::read_file(dir.file("t.h")).empty());
}

}  // namespace
