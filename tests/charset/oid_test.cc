// oid_test.cc - object identifiers: the label tree read from oids.dat
// (its red-black shape checked by walking it), the two text forms checked
// against OpenSSL's OBJ_txt2obj/OBJ_obj2txt, comparison, lookup, freeing.
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include "charset/ch_internal.h"
#include "charset_fixture.h"
#include "vorl/charset/oid.h"
#include "vorl/multi.h"

namespace vorl::test {
namespace {

// Hands back whatever x400_decode_oid left in the OID even when it fails, so a test can count the
// arcs read before the bad one. The verdict goes to ok only if the caller passes a pointer.
oid decode(const std::string &text, bool *ok = nullptr) {
    vstring v = vs(text);
    oid o;
    const bool r = x400_decode_oid(&v, &o);
    if (ok != nullptr) *ok = r;
    return o;
}
// With labels set, the text also depends on ch_master_table, whose label tree supplies the names;
// the dotted form needs no table.
std::string encode(const oid &o, bool labels = false) {
    vstring v;
    x400_encode_oid(&o, &v, labels ? TRUE : FALSE);
    return str(v);
}
std::string arc_text(const oid_value &a) {
    // multi_catinteger appends, so the string has to start out empty.
    vstring v{};
    multi_catinteger(&v, a.digits, OID_VALUE_WORDS, 10);
    return str(v);
}

// A bare database of a string pool and the label tree, read from the
// installation's oids.dat.
class OidTable : public CharsetDatabase {
  protected:
    void SetUp() override {
        CharsetDatabase::SetUp();
        chars_.assign(400000, 0);
        m_ = {};
        // The record holds raw pointers into the fixture's vectors, so chars_ must have its final
        // size before its address is taken here.
        m_.chars = chars_.data();
        m_.chars_size = static_cast<int32_t>(chars_.size());
        ch_master_table = &m_;
    }
    // ch_master_table is global and points at a member of this fixture; left set, it would dangle
    // once the test object is gone.
    void TearDown() override { ch_master_table = nullptr; }
    bool read(const std::string &text, int size = 1024) {
        // Nodes start out filled with ones rather than zeros, so a field the reader forgets to set
        // shows up as a wrong link, colour or value. A fresh fill per call also lets one test read
        // several texts in turn; the table pointer is set again because assign may move the
        // storage.
        nodes_.assign(static_cast<size_t>(size), ch_oid_node{1, 1, 1, TRUE, {1, 1, 1}, 1});
        m_.oid_table = nodes_.data();
        m_.oid_table_size = size;
        write_table("oids.dat", text);
        return vorl::charset::ch_read_oids(&m_);
    }
    const ch_oid_node &node(int k) const { return m_.oid_table[k]; }

    // Checks the red-black rules of the sibling tree under head; returns
    // its values in order.
    std::vector<std::vector<uint32_t>> check_tree(int32_t head) {
        std::vector<std::vector<uint32_t>> values;
        // A sibling list starts with a head node that carries no arc: its right link is the root,
        // its left link stays 0, and it is black. Index 0 is the nil node, so a root of 0 means an
        // empty tree.
        const int32_t root = node(head).r;
        EXPECT_FALSE(node(head).red);
        EXPECT_EQ(node(head).l, 0);
        if (root != 0) {
            EXPECT_FALSE(node(root).red) << "root is red";
        }
        black_height(root, &values);
        // The walk gathers values in order, so strictly rising neighbours prove the search order
        // and also rule out an arc stored twice.
        for (size_t i = 1; i < values.size(); ++i)
            EXPECT_LT(multi_cmp(values[i - 1].data(), values[i].data(), 3), 0) << "order at " << i;
        return values;
    }
    // Returns the number of black nodes on a path down to nil, nil included: 1 for nil or a red
    // leaf, 2 for a black leaf. Pushing the node's value between the two recursive calls is what
    // puts the values in order.
    int black_height(int32_t k, std::vector<std::vector<uint32_t>> *values) {
        if (k == 0) return 1;
        const ch_oid_node &n = node(k);
        if (n.red) {
            EXPECT_FALSE(node(n.l).red && n.l != 0) << "red node " << k << " has a red child";
            EXPECT_FALSE(node(n.r).red && n.r != 0) << "red node " << k << " has a red child";
        }
        const int left = black_height(n.l, values);
        values->push_back({n.val[0], n.val[1], n.val[2]});
        const int right = black_height(n.r, values);
        EXPECT_EQ(left, right) << "black heights differ below " << k;
        return left + (n.red ? 0 : 1);
    }

    ch_master_record m_;
    std::vector<unsigned char> chars_;
    std::vector<ch_oid_node> nodes_;
};

TEST(Oid, DottedFormRoundTrips) {
    bool ok = false;
    oid o = decode("1.2.840", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(o.length, 3);
    EXPECT_EQ(arc_text(o.arcs[2]), "840");
    EXPECT_EQ(encode(o), "1.2.840");
    // Blanks around arcs, doubled dots and a trailing dot are all skipped. The last arc is the
    // largest that three 32-bit words hold.
    o = decode(" 1 . 2..79228162514264337593543950335 ", &ok);  // 2^96 - 1
    EXPECT_TRUE(ok);
    EXPECT_EQ(encode(o), "1.2.79228162514264337593543950335");
}

TEST(Oid, DecodeFailuresKeepTheArcsRead) {
    struct Case {
        const char *text;
        bool ok;
        int arcs;
    };
    // Twenty arcs fill an OID; a twenty-first fails the call but leaves the twenty in place. A
    // label counts only through the number in parentheses after it, so "iso(1) member-body" fails
    // with one arc. A text without a single arc fails too.
    const Case cases[] = {
        {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20", true, 20},
        {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21", false, 20},
        {"1.2.x.4", false, 2},
        {"1.2.79228162514264337593543950336", false, 2},  // 2^96
        {"", false, 0},
        {"...", false, 0},
        {"iso(1) member-body(2)", true, 2},
        {"iso(1) member-body (2) (3)", true, 3},
        {"iso(1) member-body", false, 1},
        {"iso(1) x(y)", false, 1},
        {"a(1)b(2)c(3)d(4)e(5)f(6)g(7)h(8)i(9)j(10)k(11)l(12)m(13)n(14)o(15)p(16)q(17)r(18)s(19)t(20)u(21)", false,
         20},
    };
    for (const Case &c : cases) {
        // Starts as the opposite of the expected verdict, so a result that was never written
        // cannot pass.
        bool ok = !c.ok;
        const oid o = decode(c.text, &ok);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(o.length, c.arcs) << c.text;
    }
    EXPECT_EQ(encode(decode("iso(1) member-body(2) (3)")), "1.2.3");
}

// Two OIDs compared by x400_compare_oid.
bool same(const oid &first, const oid &second) { return x400_compare_oid(&first, &second) != FALSE; }

TEST(Oid, CompareWithWildcardAndFind) {
    oid wild = decode("1.2.9");
    wild.arcs[2] = x400_any_oid_value;
    EXPECT_TRUE(same(decode("1.2.3"), wild));
    EXPECT_FALSE(same(wild, decode("1.2.3")));  // only second's wildcard matches
    EXPECT_FALSE(same(decode("1.2.3"), decode("1.2")));
    EXPECT_FALSE(same(decode("1.2.3"), decode("1.2.4")));
    oid negative = decode("1.2.3");
    negative.length = -3;  // the absolute value counts
    EXPECT_TRUE(same(negative, decode("1.2.3")));
    const oid table[] = {decode("2.5"), decode("1.2.3.4"), wild, decode("1.2.3")};
    const oid probes[] = {decode("1.2.3"), decode("2.5"), decode("2.6")};
    // The result is a position counted from 1, with 0 for no match, and the first match wins:
    // 1.2.3 stops at the wildcard entry in position 3, before its exact twin in position 4. The
    // wildcard works here because it stands in the table, not in the probe.
    EXPECT_EQ(x400_find_oid(&probes[0], table, 4), 3);
    EXPECT_EQ(x400_find_oid(&probes[1], table, 4), 1);
    EXPECT_EQ(x400_find_oid(&probes[2], table, 4), 0);
    EXPECT_EQ(pointer_to_oid_array(const_cast<oid *>(table)), table);
}

TEST(Oid, DisposeFreesTheWholeList) {
    oid_list *list = nullptr;
    for (int i = 0; i < 3; ++i) {
        auto *n = static_cast<oid_list *>(malloc(sizeof(oid_list)));
        n->value = decode("1.2");
        n->link = list;
        list = n;
    }
    x400_dispose_oid_list(&list);  // a leak shows under the sanitizer build
    EXPECT_EQ(list, nullptr);
    // The list is already null here, so this checks that disposing of an empty list is accepted.
    x400_dispose_oid_list(&list);
}

// Random OIDs with arcs up to 96 bits: our text is OpenSSL's text, and
// OpenSSL's text decodes to the same arcs.
TEST(Oid, AgreesWithOpenSsl) {
    std::mt19937_64 rng(1);
    int checked = 0;
    for (int round = 0; round < 4000; ++round) {
        oid o{};
        o.length = 2 + static_cast<int32_t>(rng() % 19);
        for (int i = 0; i < o.length; ++i) {
            const int bits = static_cast<int>(rng() % 97);
            for (int w = 0; w < 3; ++w) {
                // Word 0 is the least significant. For 40 bits the masks are 0xFFFFFFFF, 0xFF and
                // 0, as have runs 40, 8, -24. The two outer cases also keep the shift below 32,
                // where it is defined.
                const int have = bits - 32 * w;
                const uint32_t mask = have >= 32 ? 0xFFFFFFFFu : have <= 0 ? 0 : (1u << have) - 1;
                o.arcs[i].digits[w] = static_cast<uint32_t>(rng()) & mask;
            }
        }
        // The first arc may only be 0, 1 or 2, and under 0 or 1 the second must stay below 40,
        // because the binary encoding packs both into one number, 40 times the first plus the
        // second. OpenSSL refuses anything else.
        o.arcs[0] = oid_value{{static_cast<uint32_t>(rng() % 3), 0, 0}};
        if (o.arcs[0].digits[0] < 2) o.arcs[1] = oid_value{{static_cast<uint32_t>(rng() % 40), 0, 0}};
        const std::string text = encode(o);
        if (text.size() >= VSTRING_CAPACITY) continue;  // cut at the string's capacity
        ++checked;
        ASN1_OBJECT *obj = OBJ_txt2obj(text.c_str(), 1);
        ASSERT_NE(obj, nullptr) << text;
        char buf[512];
        const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
        ASN1_OBJECT_free(obj);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf), text);
        bool ok = false;
        const oid back = decode(buf, &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(same(back, o)) << buf;
    }
    // Long texts are skipped above, so this makes sure enough rounds were really compared.
    EXPECT_GT(checked, 1000);
}

TEST_F(OidTable, LabelledForm) {
    // Indentation gives the depth, one level for a blank or a tab alike: the tabbed 3 follows 840
    // at depth two, yet becomes a child of 1.
    ASSERT_TRUE(read("# labels\n1 iso\n 2 member-body\n  840 us\n\t3 identified-organization\n2 joint\n"))
        << reply_text();
    EXPECT_EQ(encode(decode("1.2.3"), true), "iso(1) member-body(2) (3)");
    EXPECT_EQ(encode(decode("1.2.840"), true), "iso(1) member-body(2) us(840)");
    EXPECT_EQ(encode(decode("1.3"), true), "iso(1) identified-organization(3)");
    EXPECT_EQ(encode(decode("1.5.840"), true), "iso(1) (5) (840)");  // no label after a missing arc
    EXPECT_EQ(encode(decode("2.2"), true), "joint(2) (2)");
    EXPECT_EQ(encode(decode("1.2.840")), "1.2.840");
    ch_master_table = nullptr;
    EXPECT_EQ(encode(decode("1.2"), true), "(1) (2)");
}

TEST_F(OidTable, ReaderFailuresNameTheLine) {
    struct Case {
        const char *text;
        int size;
        const char *error;
    };
    // A line may not jump several levels deeper, and the first must not be indented. Comment lines
    // count in the line number. The arc 2^96 - 1 decodes in an OID but is refused here: the tree
    // stores arc plus one, which would wrap to 0. With three slots, nil, the top head and arc 1
    // fill the table, so the next arc fails whether sibling or child.
    const Case cases[] = {
        {"1 iso\n   2 deep\n", 64, "Improper nesting -- line #2 of OID table file"},
        {"  1 first\n", 64, "Improper nesting -- line #1 of OID table file"},
        {"1 iso\n 2 x\nx bad\n", 64, "Invalid digit value -- line #3 of OID table file"},
        {"1 iso\n2a x\n", 64, "Invalid digit value -- line #2 of OID table file"},
        {"79228162514264337593543950335 max\n", 64, "Invalid digit value -- line #1 of OID table file"},
        {"1 iso\n! c\n1 again\n", 64, "Multiple labels given for the same OID digit -- line #3 of OID table file"},
        {"1 iso\n2 joint\n", 3, "Insufficient space in OID table -- line #2 of OID table file"},
        {"1 iso\n 2 mb\n", 3, "Insufficient space in OID table -- line #2 of OID table file"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(read(c.text, c.size)) << c.text;
        EXPECT_EQ(reply_value(), RP_NO) << c.text;
        EXPECT_EQ(reply_text(), c.error) << c.text;
    }
}

TEST_F(OidTable, SameArcTwiceIsOneNode) {
    // A label may arrive on a later mention of an arc that had none, and a bare repeat keeps the
    // label it has. The repeat also makes the arc current again, so 7 lands under the existing 2.
    ASSERT_TRUE(read("1\n 2\n1 iso\n 2 member-body\n 2\n  7 x\n")) << reply_text();
    EXPECT_EQ(m_.oid_table_use, 1 + 2 + 2 + 2);  // nil; head and 1; head and 2; head and 7
    EXPECT_EQ(encode(decode("1.2.7"), true), "iso(1) member-body(2) x(7)");
}

// 63 levels fit the level stack; the 64th is refused, not written past it.
TEST_F(OidTable, NestingBeyondTheLevelStackIsRefused) {
    std::string text;
    // Every line nests one deeper than the last. The 63 levels take 1 + 2 * 63 = 127 nodes of
    // 1024, so the refusal below comes from depth and not from table space.
    for (int level = 1; level <= 63; ++level) text += std::string(size_t(level - 1), ' ') + "1\n";
    ASSERT_TRUE(read(text)) << reply_text();
    EXPECT_FALSE(read(text + std::string(63, '\t') + "1\n"));
    EXPECT_EQ(reply_text(), "Improper nesting -- line #64 of OID table file");
}

TEST_F(OidTable, MissingFileLeavesTheTableEmpty) {
    // Fills the table first, so the second read has to clear old entries; a missing file counts as
    // success with only the nil node in use.
    ASSERT_TRUE(read("1 iso\n"));
    unlink((inst().table() + "/oids.dat").c_str());
    EXPECT_TRUE(vorl::charset::ch_read_oids(&m_));
    EXPECT_EQ(m_.oid_table_use, 1);
    EXPECT_EQ(node(0).n, 0);
    EXPECT_FALSE(node(0).red);
    EXPECT_EQ(encode(decode("1.2"), true), "(1) (2)");
}

// 10,000 random arcs under one parent and a few hundred under another:
// every sibling tree keeps the red-black rules and finds every value.
TEST_F(OidTable, RandomInsertsKeepTheRedBlackRules) {
    std::mt19937_64 rng(7);
    std::set<std::string> arcs;
    std::string text = "5 top\n";
    for (int i = 0; i < 10000; ++i) {
        // The top word is kept to 31 bits so that adding one for storage cannot overflow 96 bits.
        oid_value a{{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng() % 4 == 0 ? rng() : 0),
                     static_cast<uint32_t>(rng() % 8 == 0 ? rng() & 0x7FFFFFFF : 0)}};
        if (i % 3 == 0) a.digits[0] %= 50;  // many repeats
        arcs.insert(arc_text(a));
        text += " " + arc_text(a) + "\n";
    }
    text += "6\n";
    // 7919 shares no factor with 1000, so the 300 remainders (0, 919, 838, ...) are all different
    // and the count below is exact.
    for (int i = 0; i < 300; ++i) text += " " + std::to_string(i * 7919 % 1000) + "\n";
    // The nodes needed are at most 10,306: nil, three heads, arcs 5 and 6, and 10,000 and 300
    // children. The default size would be too small.
    ASSERT_TRUE(read(text, 20000)) << reply_text();
    const int32_t top_head = node(0).n;
    check_tree(top_head);
    // Lookups take the stored value, arc plus one, so arc 5 is sought as 6.
    const int32_t five = vorl::charset::ch_oid_child(&m_, top_head, oid_value{{6, 0, 0}}.digits);
    ASSERT_NE(five, 0);
    EXPECT_EQ(check_tree(node(five).n).size(), arcs.size());
    for (const std::string &a : arcs) {
        oid one = decode(a);
        uint32_t v[3];
        // Adds the one across all three words, so a low word of 0xFFFFFFFF carries into the next.
        multi_adddigit(v, one.arcs[0].digits, 1, 3);
        EXPECT_NE(vorl::charset::ch_oid_child(&m_, node(five).n, v), 0) << a;
    }
    const int32_t six = vorl::charset::ch_oid_child(&m_, top_head, oid_value{{7, 0, 0}}.digits);
    ASSERT_NE(six, 0);
    EXPECT_EQ(check_tree(node(six).n).size(), 300u);
}

// The committed table through a whole load of the database.
TEST_F(CharsetDatabase, OidLabelsOfTheInstallation) {
    VORL_CHARSET_NEED_TABLES();
    ASSERT_EQ(load(), RP_OK) << reply_text();
    // The same arc number gets its label from its own parent: the last two arcs are both 1 but
    // read pkcs and pkcs-1.
    EXPECT_EQ(encode(decode("1.2.840.113549.1.1"), true),
              "iso(1) member-body(2) us(840) rsadsi(113549) pkcs(1) pkcs-1(1)");
    EXPECT_EQ(encode(decode("2.6.1"), true), "joint-iso-itu-t(2) mhs(6) ipms(1)");
}

}  // namespace
}  // namespace vorl::test
