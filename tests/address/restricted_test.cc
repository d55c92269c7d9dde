// restricted_test.cc - RFC 1137 restricted encoding of local parts and
// reversed domains.
//
// The oracle is RFC 1137 itself: its table of encoded characters
// (a-encoded-char) and its decimal form ("#" 3DIGIT "#", the ASCII value),
// written out here from the RFC, plus a decoder of that grammar of our own;
// every encoding must read back through it.  The tree cases run on trees
// made by hand (tree_build.h); with the node pool on, the words a merge
// gives back are counted in the pool's free chain.

#include <gtest/gtest.h>

#include <stdio.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "address/tree_build.h"
#include "support/testkit.h"
#include "vorl/address/parse.h"
#include "vorl/os/environment.h"

namespace {

using vorl::test::str;
using vorl::test::TreeBuilder;
using vorl::test::vs;
using vorl::test::word;

std::string encode(const std::string &s) {
    vstring v = vs(s);
    ap_restricted_encode(&v, &v);
    return str(v);
}

std::string decode(const std::string &s) {
    vstring v = vs(s), out;
    ap_restricted_decode(&out, &v);
    return str(out);
}

// RFC 1137, section 2: the characters with a code of their own.
struct RfcCode {
    char c;
    const char *code;
};
const std::vector<RfcCode> kRfcCodes = {
    {' ', "_"},     {'_', "#u#"}, {'(', "#l#"}, {')', "#r#"}, {',', "#m#"},
    {':', "#c#"},   {'\\', "#b#"}, {'#', "#h#"}, {'=', "#e#"}, {'/', "#s#"},
};

// A decoder of the RFC's grammar: a-encoded-char or a plain character.
// false on text that is not atom-encoded.
bool rfc_decode(const std::string &in, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size();) {
        bool matched = false;
        for (const RfcCode &r : kRfcCodes)
            if (in.compare(i, strlen(r.code), r.code) == 0) {
                *out += r.c;
                i += strlen(r.code);
                matched = true;
                break;
            }
        if (matched) continue;
        if (in[i] == '#') {
            if (i + 4 >= in.size() + 0 || in[i + 4] != '#' || !isdigit(in[i + 1]) || !isdigit(in[i + 2]) ||
                !isdigit(in[i + 3]))
                return false;
            *out += static_cast<char>(std::stoi(in.substr(i + 1, 3)));
            i += 5;
            continue;
        }
        *out += in[i++];
    }
    return true;
}

// Encoded text must need no quotes: RFC 822 atom characters and dots.
bool atom_text(const std::string &s) {
    for (unsigned char c : s)
        if (c <= 32 || c >= 127 || strchr("()<>@,;:\\\"[]", c) != nullptr) return false;
    return true;
}

TEST(AddressRestricted, TheRfcTableBothWays) {
    for (const RfcCode &r : kRfcCodes) {
        std::string c(1, r.c);
        EXPECT_EQ(encode(c), r.code) << c;
        EXPECT_EQ(decode(r.code), c) << r.code;
        std::string upper = r.code;
        for (char &ch : upper) ch = static_cast<char>(toupper(ch));
        EXPECT_EQ(decode(upper), c) << upper;
    }
    // the decimal form names the ASCII character of that value
    for (int c = 1; c < 128; ++c) {
        if (c == '\r' || c == '\n') continue;
        char seq[8];
        snprintf(seq, sizeof seq, "#%03d#", c);
        EXPECT_EQ(decode(seq), std::string(1, static_cast<char>(c))) << seq;
    }
    // the RFC's own example of a quoted local part
    EXPECT_EQ(encode("Joe Soap"), "Joe_Soap");
    EXPECT_EQ(decode("Joe_Soap"), "Joe Soap");
}

TEST(AddressRestricted, EveryByteEncodesToAtomTextThatDecodesBack) {
    for (int c = 1; c < 256; ++c) {
        if (c == '\r' || c == '\n') continue;
        std::string in = "a" + std::string(1, static_cast<char>(c)) + "b";
        std::string enc = encode(in), rfc;
        EXPECT_TRUE(atom_text(enc)) << c << " -> " << enc;
        EXPECT_EQ(decode(enc), in) << c;
        if (c < 128) {  // the RFC's decimal form covers ASCII
            ASSERT_TRUE(rfc_decode(enc, &rfc)) << enc;
            EXPECT_EQ(rfc, in) << enc;
        }
    }
    std::mt19937 rng(1137);
    for (int i = 0; i < 2000; ++i) {
        std::string in;
        for (int n = static_cast<int>(rng() % 40); n > 0; --n) {
            char c = static_cast<char>(1 + rng() % 255);
            if (c != '\r' && c != '\n') in += c;
        }
        EXPECT_EQ(decode(encode(in)), in);
    }
}

TEST(AddressRestricted, ThePartsCases) {
    EXPECT_EQ(encode("a b#c"), "a_b#h#c");
    EXPECT_EQ(decode("a_b#h#c"), "a b#c");
    EXPECT_EQ(encode("a@b\"c"), "a#064#b#034#c");
    EXPECT_EQ(decode("#H#"), "#");
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(decode(""), "");
    EXPECT_EQ(decode("#0065#"), "A");
}

TEST(AddressRestricted, MalformedTextStaysAsItIs) {
    for (const std::string in : {"#256#", "#x#", "ab#12", "ab#", "#h", "#hx#", "#12x#", "#9999#",
                                 // NUL, CR and LF never enter a parsed text
                                 "#000#", "#0#", "#010#", "#013#", "a#10#b"}) {
        EXPECT_EQ(decode(in), in);
        vstring v = vs(in);
        ap_restricted_decode(&v, &v);
        EXPECT_EQ(str(v), in);
    }
}

TEST(AddressRestricted, EncodingCutsOnlyBetweenWholeSequences) {
    std::string enc = encode("a" + std::string(200, '('));
    EXPECT_EQ(enc.size(), 250u);  // 1 + 83 sequences of three; the next would pass 252
    EXPECT_EQ(decode(enc), "a" + std::string(83, '('));
    EXPECT_EQ(encode(std::string(60, '@')).size(), 250u);
}

// ---- local parts in a tree ----

std::string seg(const segstring &s) {
    vstring v;
    segcopystring(&v, &s);
    return str(v);
}

std::string words_of(const ap_local *l) {
    std::string out;
    const ap_local *first = l;
    for (; l != nullptr; l = l->next)
        out += (l == first ? "" : "|") + std::string(l->quoted ? "q:" : "") + seg(l->elem);
    return out;
}

bool in_chain(const vstringl *chain, const vstringl *node) {
    for (; chain != nullptr; chain = chain->link)
        if (chain == node) return true;
    return false;
}

// Free cells of the node pool; -1 without a pool.
int free_cells() {
    if (ap_cache_pointer == nullptr) return -1;
    int n = 0;
    for (intptr_t at = ap_cache_pointer->free; at > 0 && at <= AP_CACHE_CELLS && n <= AP_CACHE_CELLS; ++n)
        at = reinterpret_cast<intptr_t>(ap_cache_pointer->cache[at - 1][AP_CACHE_CELL_WORDS - 1]);
    return n;
}

TEST(AddressRestricted, DecodingMergesTheLocalPartAndGivesTheWordsBack) {
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;  // the pool on
    TreeBuilder b;
    ap_local **chain = b.own(b.local({{"a_b"}, {"c"}, {"d#h#"}}));
    int before = free_cells();
    ap_restricted_mailbox(*chain, FALSE);
    EXPECT_EQ(words_of(*chain), "q:a b.c.d#");
    EXPECT_TRUE(in_chain(b.storage(), (*chain)->elem.link));
    if (before >= 0) {
        EXPECT_EQ(free_cells(), before + 2);
    }
    vstring out;
    ap_quoting_type q = quotes_conditional;
    ap_make_mailbox(&out, &q, *chain);
    EXPECT_EQ(str(out), "\"a b.c.d#\"");

    // plain words that decode to atom text stay apart
    ap_local **plain = b.own(b.local({{"a#h#"}, {"b"}}));
    ap_restricted_mailbox(*plain, FALSE);
    EXPECT_EQ(words_of(*plain), "a#|b");
    // a quoted word already there merges the chain too; malformed words stay
    ap_local **mixed = b.own(b.local({{"x", true}, {"y#1"}}));
    ap_restricted_mailbox(*mixed, FALSE);
    EXPECT_EQ(words_of(*mixed), "q:x.y#1");
    if (before < 0) GTEST_SKIP() << "the node pool is not built yet; merges checked without counting cells";
}

TEST(AddressRestricted, EncodingClearsTheQuotesOfEncodedWords) {
    TreeBuilder b;
    ap_local **chain = b.own(b.local({{"a b", true}, {"c"}, {"", true}, {std::string(100, '('), true}}));
    ap_restricted_mailbox(*chain, TRUE);
    // the empty word stays; one whose encoding would pass 252 characters stays quoted
    EXPECT_EQ(words_of(*chain), "a_b|c|q:|q:" + std::string(100, '('));
    EXPECT_TRUE(in_chain(b.storage(), (*chain)->elem.link));
    ap_restricted_mailbox(*chain, FALSE);
    EXPECT_EQ(words_of(*chain), "q:a b.c.." + std::string(100, '('));
}

TEST(AddressRestricted, EveryMailboxBelowAListIsConverted) {
    TreeBuilder b;
    ap_mailbox *m1 = b.simple(b.spec({{"a_b"}}, "d"));
    ap_mailbox *m2 = b.full("P", {"r"}, b.spec({{"c#l#"}}, "d"));
    ap_mailbox *m3 = b.simple(b.spec({{"e_f"}, {"g"}}, "d"));
    ap_address_list *list = b.list({b.address(m1), b.group("g", {m2, m3})});
    ap_restricted_address_list(list, FALSE);
    EXPECT_EQ(words_of(m1->un.addr->local), "q:a b");
    EXPECT_EQ(words_of(m2->un.fulladdr->addr->local), "q:c(");
    EXPECT_EQ(words_of(m3->un.addr->local), "q:e f.g");
    ap_restricted_address_list(list, TRUE);
    EXPECT_EQ(words_of(m1->un.addr->local), "a_b");
    EXPECT_EQ(words_of(m3->un.addr->local), "e_f.g");  // one word now: the merge stays
    ap_restricted_address(nullptr, TRUE);
    ap_restricted_mailbox_ref(nullptr, FALSE);
}

// ---- reversed domains ----

std::string labels_of(const ap_domain *d) {
    std::string out;
    const ap_domain *first = d;
    for (; d != nullptr; d = d->next)
        out += (d == first ? "" : "|") + std::string(d->domlit ? "!" : "") + seg(d->elem);
    return out;
}

int stored_characters(const vstringl *chain) {
    int n = 0;
    for (; chain != nullptr; chain = chain->link) n += chain->val.length;
    return n;
}

TEST(AddressReversed, DomainChains) {
    struct Case {
        std::vector<std::string> labels;
        std::string reversed;
    };
    const std::vector<Case> cases = {
        {{"a.b", "c"}, "c|b|a"},
        {{"x", "[1.2.3.4]", "y.z"}, "z|y|![1.2.3.4]|x"},
        {{"a.b.c.d"}, "d|c|b|a"},
        {{"one"}, "one"},
        {{"a..b"}, "b||a"},
    };
    for (const Case &c : cases) {
        TreeBuilder b;
        ap_domain **d = b.own(b.labels(c.labels));
        int stored = stored_characters(b.storage());
        grey_convert_domain(d);
        EXPECT_EQ(labels_of(*d), c.reversed);
        EXPECT_EQ(stored_characters(b.storage()), stored);  // split labels are slices: nothing copied
    }
    ap_domain *none = nullptr;
    grey_convert_domain(&none);
    EXPECT_EQ(none, nullptr);
}

TEST(AddressReversed, EveryDomainBelowAListIsReversed) {
    TreeBuilder b;
    ap_mailbox *m1 = b.simple(b.spec({{"l"}}, "uk.ac.site"));
    ap_mailbox *m2 = b.full("P", {"uk.r1", "uk.r2"}, b.spec({{"l"}}, "com.example"));
    ap_mailbox *m3 = b.simple(b.spec({{"l"}}, "[1.2.3.4]"));
    ap_address_list *list = b.list({b.address(m1), b.group("g", {m2, m3})});
    grey_convert_address_list(list);
    EXPECT_EQ(labels_of(m1->un.addr->dmn), "site|ac|uk");
    EXPECT_EQ(labels_of(m2->un.fulladdr->routes->elem), "r1|uk");
    EXPECT_EQ(labels_of(m2->un.fulladdr->routes->next->elem), "r2|uk");
    EXPECT_EQ(labels_of(m2->un.fulladdr->addr->dmn), "example|com");
    EXPECT_EQ(labels_of(m3->un.addr->dmn), "![1.2.3.4]");
    grey_convert_mailbox(nullptr);
    grey_convert_address(nullptr);
}

TEST(AddressReversed, HostTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.b.c", "c.b.a"}, {"", ""}, {"a", "a"}, {"a.", ".a"}, {".a", "a."}, {"uk.ac.ucl.cs", "cs.ucl.ac.uk"}};
    for (const auto &[in, out] : cases) {
        vstring v = vs(in);
        grey_convert_vstring(&v);
        EXPECT_EQ(str(v), out) << in;
    }
    std::string longest;
    for (int i = 0; i < 1500; ++i) longest += (i ? "." : "") + std::to_string(i);
    bigvstring big = vorl::test::big(longest);
    grey_convert_bigvstring(&big);
    std::string want;
    for (int i = 1499; i >= 0; --i) want += std::to_string(i) + (i ? "." : "");
    ASSERT_LT(longest.size(), 8192u);
    EXPECT_TRUE(str(big) == want);
}

}  // namespace
