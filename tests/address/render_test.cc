// render_test.cc - quoting modes, local-part texts, mailbox rendering and
// the one-mailbox views of a list.
//
// The tables run on trees made by hand (tree_build.h), so they need no
// parser.  The property at the end parses a generated corpus of address
// lists (words, quoted strings with specials, literals, routes, groups,
// comments), renders every mailbox with all four parts and parses the text
// again (roundtrip_kit.h); it skips while no parser is built.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "address/roundtrip_kit.h"
#include "address/tree_build.h"
#include "support/testkit.h"
#include "vorl/address/parse.h"

namespace {

using vorl::test::str;
using vorl::test::TreeBuilder;
using vorl::test::vs;
using vorl::test::word;

std::string quoted(const std::string &text, int mode) {
    vstring v = vs(text);
    // Using one string for both sides makes every case check that no source character is
    // overwritten before it is read.
    ap_make_quotedstring(&v, &v, mode);  // destination and source one string
    return str(v);
}

struct QuoteCase {
    int mode;
    std::string in, out;
};

TEST(AddressQuoting, EveryModeQuotesWhatItMust) {
    // Modes 3 and 4 accept a text that already has its quotes. Mode 3 strips them when a plain
    // dot-atom remains, so "\"a.b\"" becomes a.b. A quote that has no partner at the other end, as
    // in "\"abc", is ordinary text and gets escaped.
    const std::vector<QuoteCase> cases = {
        // 0: a phrase; blanks and tabs need no quotes, "." does
        {0, "John Doe", "John Doe"}, {0, "J. Doe", "\"J. Doe\""}, {0, "a\tb", "a\tb"}, {0, "", ""},
        {0, "a\"b\\c", "\"a\\\"b\\\\c\""}, {0, "caf\xe9", "caf\xe9"},
        // 1: a dot-atom
        {1, "", "\"\""}, {1, "a.b", "a.b"}, {1, ".a", "\".a\""}, {1, "a.", "\"a.\""},
        {1, "a..b", "\"a..b\""}, {1, "a b", "\"a b\""}, {1, "a@b", "\"a@b\""},
        // 2: an atom
        {2, "", ""}, {2, "abc", "abc"}, {2, "a.b", "\"a.b\""}, {2, "a b", "\"a b\""},
        // 3: a local part that may be quoted already
        {3, "a.b", "a.b"}, {3, "\"a.b\"", "a.b"}, {3, "\"a\"", "a"}, {3, "\"a b\"", "\"a b\""},
        {3, "a\"b", "\"a\\\"b\""}, {3, "\"\"", "\"\""}, {3, "", "\"\""}, {3, "\"a\\.b\"", "\"a\\.b\""},
        {3, "\"a..b\"", "\"a..b\""}, {3, "\".a\"", "\".a\""}, {3, "\"a\"b", "\"\\\"a\\\"b\""},
        {3, "\"abc", "\"\\\"abc\""}, {3, ".a", "\".a\""}, {3, "a b", "\"a b\""},
        // 3 on a quoted text ending in ".": left alone, quoting it again names another mailbox
        {3, "\"a.\"", "\"a.\""}, {3, "\"a.b.\"", "\"a.b.\""},
        // 4: a phrase that may be quoted already
        {4, "\"John Doe\"", "\"John Doe\""}, {4, "John Doe", "John Doe"}, {4, "J. Doe", "\"J. Doe\""},
        {4, "\"abc", "\"\\\"abc\""}, {4, "\"a\"b", "\"\\\"a\\\"b\""}, {4, "\"a\\\"b\"", "\"a\\\"b\""},
    };
    for (const QuoteCase &c : cases) EXPECT_EQ(quoted(c.in, c.mode), c.out) << "mode " << c.mode << " on [" << c.in << "]";
}

TEST(AddressQuoting, ACutQuotedTextKeepsItsClosingQuoteAndWholeEscapes) {
    std::string in = "a" + std::string(300, '"');
    // The a and 124 escaped quotes take 1 + 2 * 124 = 249 places. One place remains, but the next
    // escape needs two, so it is left empty instead of ending in a lone backslash that would
    // escape the closing quote.
    std::string out = quoted(in, 1);
    // 1 + 124 escaped quotes fit in the 250 places between the quotes
    EXPECT_EQ(out, "\"a" + [] { std::string s; for (int i = 0; i < 124; ++i) s += "\\\""; return s; }() + "\"");
    bigvstring big = vorl::test::big(std::string(8192, ' '));
    ap_make_bigquotedstring(&big, &big, 0);
    EXPECT_EQ(big.length, 8192);  // blanks need no quotes
    // The text already fills the string, so the two quotes push out the last two blanks: 8190 + 2
    // = 8192.
    ap_make_bigquotedstring(&big, &big, 1);
    EXPECT_EQ(str(big), "\"" + std::string(8190, ' ') + "\"");
}

TEST(AddressQuoting, DequotingDropsQuotesAndTheirEscapes) {
    // A backslash is an escape only inside quotes: the one after the closing quote in the first
    // case stays in the text. In the last case the backslash has nothing to escape and is dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"a\\\"b\"c\\d", "a\"bc\\d"}, {"", ""}, {"\"a b\"", "a b"}, {"plain", "plain"}, {"\"x\\", "x"}};
    for (const auto &[in, out] : cases) {
        vstring v = vs(in);
        ap_dequote_vstring(&v, &v);
        EXPECT_EQ(str(v), out) << in;
    }
}

// The quoting type goes in as a request and comes back as a report, so a case holds both values.
struct LocalCase {
    ap_quoting_type mode;
    std::vector<word> words;
    std::string text;
    ap_quoting_type after;
};

TEST(AddressRender, LocalPartTextInEveryQuotingType) {
    const std::vector<word> mixed = {{"a b", true}, {"c"}}, plain = {{"a"}, {"b"}}, one = {{"x\"y", true}};
    // Quotes go around the whole local part, not around the single word that needs them: {"a b",
    // "c"} gives "\"a b.c\"". With quotes_absent they are left out and the type changes to
    // quotes_removed to tell the caller so. With quotes_removed a single quoted word stays bare,
    // but several words are quoted and reported as quotes_remain. Bytes outside ASCII come out as
    // "*".
    const std::vector<LocalCase> cases = {
        {quotes_conditional, mixed, "\"a b.c\"", quotes_conditional},
        {quotes_conditional, plain, "a.b", quotes_conditional},
        {quotes_conditional, {}, "\"\"", quotes_conditional},
        {quotes_absent, mixed, "a b.c", quotes_removed},
        {quotes_absent, plain, "a.b", quotes_absent},
        {quotes_removed, one, "x\"y", quotes_removed},
        {quotes_removed, mixed, "\"a b.c\"", quotes_remain},
        {quotes_removed, plain, "a.b", quotes_absent},
        {quotes_remain, mixed, "\"a b.c\"", quotes_remain},
        {quotes_remain, one, "\"x\\\"y\"", quotes_remain},
        {quotes_remain, plain, "a.b", quotes_absent},
        {quotes_remain, {}, "", quotes_remain},
        {quotes_absent, {{"\xe9t\xe9"}}, "*t*", quotes_absent},
        {quotes_remain, {{"\xe9 t", true}}, "\"* t\"", quotes_remain},
    };
    for (const LocalCase &c : cases) {
        TreeBuilder b;
        vstring out;
        // A fresh copy for each case, because the call writes its report into it.
        ap_quoting_type q = c.mode;
        ap_make_mailbox(&out, &q, *b.own(b.local(c.words)));
        EXPECT_EQ(str(out), c.text) << "mode " << c.mode;
        EXPECT_EQ(q, c.after) << c.text;
    }
}

struct MailboxCase {
    const char *what;
    // Builds the mailbox inside the given builder, so the builder has to live as long as the
    // mailbox is used.
    std::function<ap_mailbox *(TreeBuilder &)> make;
    bool percent;
    // A sum of bits, as the cases show: 1 the route, 2 the local part, 4 the domain, 8 the phrase.
    // So 15 asks for everything, and 6 gives l@d with the route left out.
    int parts;
    std::string text;
    // The expected return value of render_mailbox: false as soon as any piece was cut or left out
    // for lack of room.
    bool whole = true;
};

std::string run(size_t n, char c) { return std::string(n, c); }

TEST(AddressRender, MailboxTexts) {
    const auto l_at_d = [](TreeBuilder &b) { return b.spec({{"l"}}, "d"); };
    // In the percent form the first hop becomes the domain and the others follow the address in
    // reverse order: <@r1,@r2,@r3:l@d> gives l%d%r3%r2@r1. All before the last @ is then one local
    // part, so a quoted word inside it makes the whole part quoted again, with the inner quotes
    // escaped. Without routes the percent flag changes nothing.
    const std::vector<MailboxCase> cases = {
        {"simple", [](TreeBuilder &b) { return b.simple(b.spec({{"a"}, {"b"}}, "x.y")); }, false, 15, "a.b@x.y"},
        {"quoted word", [](TreeBuilder &b) { return b.simple(b.spec({{"a b", true}, {"c"}}, "d")); }, false, 15,
         "\"a b.c\"@d"},
        {"literal", [](TreeBuilder &b) { return b.simple(b.spec({{"l"}}, "[1.2.3.4]")); }, false, 15,
         "l@[1.2.3.4]"},
        {"8-bit local part", [](TreeBuilder &b) { return b.simple(b.spec({{"caf\xe9"}}, "d")); }, false, 15,
         "caf*@d"},
        {"local part only", [&](TreeBuilder &b) { return b.simple(l_at_d(b)); }, false, 2, "l"},
        {"domain only", [&](TreeBuilder &b) { return b.simple(l_at_d(b)); }, false, 4, "@d"},
        {"null", [](TreeBuilder &) { return nullptr; }, false, 15, ""},
        {"phrase", [&](TreeBuilder &b) { return b.full("John Doe", {}, l_at_d(b)); }, false, 15, "John Doe <l@d>"},
        {"dotted phrase", [&](TreeBuilder &b) { return b.full("J. Doe", {}, l_at_d(b)); }, false, 15,
         "\"J. Doe\" <l@d>"},
        {"phrase with a quote", [&](TreeBuilder &b) { return b.full("a\"b", {}, l_at_d(b)); }, false, 15,
         "\"a\\\"b\" <l@d>"},
        {"phrase alone", [&](TreeBuilder &b) { return b.full("John Doe", {}, l_at_d(b)); }, false, 8, "John Doe"},
        {"no phrase", [&](TreeBuilder &b) { return b.full("", {}, l_at_d(b)); }, false, 15, "l@d"},
        {"source route", [&](TreeBuilder &b) { return b.full("", {"r1", "r2"}, l_at_d(b)); }, false, 7,
         "@r1,@r2:l@d"},
        {"route with phrase", [&](TreeBuilder &b) { return b.full("Jo", {"r1", "r2"}, l_at_d(b)); }, false, 15,
         "Jo <@r1,@r2:l@d>"},
        {"route left out", [&](TreeBuilder &b) { return b.full("", {"r1", "r2"}, l_at_d(b)); }, false, 6, "l@d"},
        {"percent", [&](TreeBuilder &b) { return b.full("", {"r1", "r2"}, l_at_d(b)); }, true, 7, "l%d%r2@r1"},
        {"percent, three hops", [&](TreeBuilder &b) { return b.full("", {"r1", "r2", "r3"}, l_at_d(b)); }, true,
         7, "l%d%r3%r2@r1"},
        {"percent, dotted hops", [&](TreeBuilder &b) { return b.full("", {"r.one", "r.two"}, b.spec({{"l"}}, "d.e")); },
         true, 7, "l%d.e%r.two@r.one"},
        {"percent, quoted local part",
         [](TreeBuilder &b) { return b.full("", {"r1", "r2"}, b.spec({{"a b", true}}, "d")); }, true, 7,
         "\"\\\"a b\\\"%d%r2\"@r1"},
        {"percent without routes", [&](TreeBuilder &b) { return b.full("", {}, l_at_d(b)); }, true, 7, "l@d"},
        // the early exit: a piece that would pass 252 characters ends the text
        {"252 characters fit", [](TreeBuilder &b) { return b.simple(b.spec({{run(250, 'a')}}, "d")); }, false, 15,
         run(250, 'a') + "@d"},
        {"one more stops at the label",
         [](TreeBuilder &b) { return b.simple(b.spec({{run(250, 'a')}}, "dd")); }, false, 15, run(250, 'a') + "@",
         false},
        {"a domain cut at a label",
         [](TreeBuilder &b) {
             // Two characters and two labels of 100 with their dot make 203. The third label would
             // bring the text to 304, so it is left out together with its dot, and no label is
             // ever shown in part.
             return b.simple(b.spec({{"l"}}, run(100, 'a') + "." + run(100, 'b') + "." + run(100, 'c')));
         },
         false, 15, "l@" + run(100, 'a') + "." + run(100, 'b'), false},
        {"a local part too long for one text",
         [](TreeBuilder &b) { return b.simple(b.spec({{run(200, 'a')}, {run(100, 'b')}}, "d")); }, false, 15, "",
         false},
        // the phrase gets the room the address and its brackets leave
        {"phrase room",
         [](TreeBuilder &b) { return b.full(run(100, 'p'), {}, b.spec({{run(150, 'a')}}, "d")); }, false, 15,
         run(97, 'p') + " <" + run(150, 'a') + "@d>", false},
        {"quoted phrase cut inside its quotes",
         [](TreeBuilder &b) { return b.full(run(100, '.'), {}, b.spec({{run(150, 'a')}}, "d")); }, false, 15,
         "\"" + run(95, '.') + "\" <" + run(150, 'a') + "@d>", false},
        {"no room for a phrase",
         [](TreeBuilder &b) { return b.full("Jo", {}, b.spec({{run(247, 'a')}}, "d")); }, false, 15,
         "<" + run(247, 'a') + "@d>", false},
        {"address cut inside its brackets",
         [](TreeBuilder &b) { return b.full("Jo", {}, b.spec({{run(248, 'a')}}, "d")); }, false, 15,
         "<" + run(248, 'a') + "@>", false},
    };
    // The phrase gets what the address leaves of 252 after a blank and two brackets: 252 - 3 - 152
    // = 97 characters. A phrase in quotes keeps 95, since its quotes count too. With an address of
    // 249 there is no room at all, and the blank goes with the phrase. An address of 250 no longer
    // fits inside the brackets and loses its domain label.
    for (const MailboxCase &c : cases) {
        TreeBuilder b;
        ap_mailbox *m = c.make(b);
        vstring out, twin;
        // Both entry points must give the same text; only render_mailbox also tells whether it is
        // complete.
        ap_mailbox_ref_to_vstring(&out, m, c.percent, c.parts);
        EXPECT_EQ(str(out), c.text) << c.what;
        EXPECT_EQ(vorl::address::render_mailbox(&twin, m, c.percent, c.parts), c.whole) << c.what;
        EXPECT_EQ(str(twin), c.text) << c.what;
        EXPECT_LE(out.length, VSTRING_CAPACITY) << c.what;
    }
}

// ap_addr_list_ref_to_mbox_ref answers only when the list stands for exactly one mailbox, and a
// group with one member counts as that. ap_addr_list_ref_to_mbox_first takes the first mailbox
// whatever follows. Both give null for an empty group and for a null list.
TEST(AddressRender, OneMailboxOfAList) {
    TreeBuilder b;
    auto mbox = [&](const std::string &l) { return b.simple(b.spec({{l}}, "d")); };
    ap_mailbox *one = mbox("one"), *m1 = mbox("m1"), *m2 = mbox("m2"), *solo = mbox("solo");
    ap_mailbox *x = mbox("x"), *y = mbox("y");
    ap_address_list *two = b.list({b.address(x), b.address(y)});
    ap_address_list *single = b.list({b.address(one)});
    ap_address_list *pair = b.list({b.group("g", {m1, m2})});
    ap_address_list *member = b.list({b.group("g", {solo})});
    ap_address_list *empty = b.list({b.group("g", {})});
    EXPECT_EQ(ap_addr_list_ref_to_mbox_ref(two), nullptr);
    EXPECT_EQ(ap_addr_list_ref_to_mbox_first(two), x);
    EXPECT_EQ(ap_addr_list_ref_to_mbox_ref(single), one);
    EXPECT_EQ(ap_addr_list_ref_to_mbox_ref(pair), nullptr);
    EXPECT_EQ(ap_addr_list_ref_to_mbox_first(pair), m1);
    EXPECT_EQ(ap_addr_list_ref_to_mbox_ref(member), solo);
    EXPECT_EQ(ap_addr_list_ref_to_mbox_first(member), solo);
    EXPECT_EQ(ap_addr_list_ref_to_mbox_ref(empty), nullptr);
    EXPECT_EQ(ap_addr_list_ref_to_mbox_first(empty), nullptr);
    EXPECT_EQ(ap_addr_list_ref_to_mbox_ref(nullptr), nullptr);
    EXPECT_EQ(ap_addr_list_ref_to_mbox_first(nullptr), nullptr);
}

// ---- the round trip over parsed lists ----

// Random address-list text from the grammar, with comments and blanks.
class Corpus {
  public:
    // The seed fixes the sequence of random numbers. Several calls joined in one + expression may
    // draw from it in an order the compiler chooses, so the texts can differ between compilers.
    explicit Corpus(unsigned seed) : rng_(seed) {}

    std::string list() {
        std::string out = address();
        // One to four addresses, with optional blanks or comments on both sides of each comma.
        for (int n = pick(3); n > 0; --n) out += sp() + "," + sp() + address();
        return out;
    }

  private:
    // The upper bound is included: pick(3) gives 0 to 3. Code that picks from a string or vector
    // therefore passes size - 1.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n + 1)); }
    // True once in the given number of calls on average; chance(3) asks whether pick(2) gave 0.
    bool chance(int in) { return pick(in - 1) == 0; }
    // Separator text that may be empty, so it can only stand where the neighbours are kept apart
    // by a special character.
    std::string sp() {
        if (chance(6)) return " (c" + std::to_string(pick(9)) + (chance(3) ? " (nested)" : "") + ") ";
        return chance(3) ? " " : "";
    }
    std::string atom() {
        static const std::string chars = "abcxyzABC019!#$%&'*+-/=?^_`{|}~\x7f";
        std::string out;
        for (int n = 1 + pick(6); n > 0; --n) out += chars[static_cast<size_t>(pick(static_cast<int>(chars.size()) - 1))];
        return out;
    }
    std::string quoted_string() {
        static const std::string chars = "ab ()<>@,;:.[]\t\x01";
        std::string out = "\"";
        for (int n = pick(7); n > 0; --n) {
            // The two values beyond the last character stand for an escaped quote and an escaped
            // backslash. Neither may appear bare, as a bare one would end the word early or escape
            // its closing quote.
            int k = pick(static_cast<int>(chars.size()) + 1);
            if (k == static_cast<int>(chars.size()))
                out += "\\\"";
            else if (k == static_cast<int>(chars.size()) + 1)
                out += "\\\\";
            else
                out += chars[static_cast<size_t>(k)];
        }
        return out + "\"";
    }
    std::string word() { return chance(3) ? quoted_string() : atom(); }
    std::string literal() {
        // Includes an escaped closing bracket, inner blanks and the empty literal, since a literal
        // has to come back with its text unchanged.
        static const std::vector<std::string> lits = {"[1.2.3.4]", "[IPv6:1::2]", "[a\\]b]", "[ x y ]", "[]"};
        return lits[static_cast<size_t>(pick(static_cast<int>(lits.size()) - 1))];
    }
    std::string domain() {
        if (chance(6)) return literal();
        std::string out = atom();
        for (int n = pick(3); n > 0; --n) out += sp() + "." + sp() + (chance(8) ? literal() : atom());
        return out;
    }
    std::string addr_spec() {
        std::string out = word();
        for (int n = pick(2); n > 0; --n) out += sp() + "." + sp() + word();
        return out + sp() + "@" + sp() + domain();
    }
    std::string phrase() {
        std::string out = word();
        // A fixed blank instead of sp(), because two atoms with nothing between them would read as
        // one word.
        for (int n = pick(2); n > 0; --n) out += " " + word();
        return out;
    }
    std::string route_addr() {
        std::string route;
        if (chance(3)) {
            route = "@" + domain();
            // Each hop has its own @, and the colon that ends the route is added only when there
            // is a route, since "<:l@d>" is refused.
            for (int n = pick(2); n > 0; --n) route += sp() + "," + sp() + "@" + domain();
            route += ":";
        }
        return "<" + sp() + route + addr_spec() + sp() + ">";
    }
    std::string mailbox() {
        switch (pick(2)) {
            case 0: return addr_spec();
            case 1: return route_addr();
            default: return phrase() + sp() + route_addr();
        }
    }
    std::string address() {
        if (!chance(4)) return mailbox();
        std::string out = phrase() + ":";
        // No comma before the first member: the text ends in ":" only right after the group's
        // name, because no mailbox can end in one. With no members the result is the empty group
        // "name:;".
        for (int n = pick(3); n > 0; --n) out += (n > 0 && out.back() != ':' ? "," : "") + sp() + mailbox();
        return out + ";";
    }

    std::mt19937 rng_;
};

bool parser_built() {
    bigvstring in = vorl::test::big("a@b");
    ap_address_list *list = ap_parse(&in, nullptr);
    // Needs no test for null, since disposing a null list does nothing.
    ap_dispose_address_list(list);
    return list != nullptr;
}

TEST(AddressRender, EveryParsedMailboxRendersAndParsesBackTheSame) {
    if (!parser_built()) GTEST_SKIP() << "the address parser is not built yet";
    // The fixed seed keeps a failure repeatable, and the failing text is printed with it.
    Corpus corpus(2024);
    int lists = 0, mailboxes = 0, whole = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = corpus.list();
        bigvstring in = vorl::test::big(text);
        ap_address_list *list = ap_parse(&in, nullptr);
        ASSERT_NE(list, nullptr) << text;  // the corpus is valid RFC 822
        ++lists;
        vorl::test::for_each_mailbox(list, [&](const ap_mailbox *m) {
            ++mailboxes;
            vstring rendered;
            // Adds 1 for each mailbox rendered in full.
            whole += vorl::address::render_mailbox(&rendered, m, false, 15);
            // roundtrip_error returns an empty string when the parsed-back mailbox is the same,
            // and otherwise the reason, which the failure message then shows.
            EXPECT_EQ(vorl::test::roundtrip_error(m), "") << "in " << text;
        });
        ap_dispose_address_list(list);
    }
    // Keeps the test from passing on too little: there must be more mailboxes than lists, and more
    // than nine in ten must have been rendered whole and thus really compared.
    EXPECT_GT(mailboxes, lists);
    EXPECT_GT(whole, mailboxes * 9 / 10);  // a cut rendering is not compared
}

}  // namespace
