// language_test.cc - language tags made canonical by the committed
// languages table (and by a small table of the test's own where a code
// must exist that the published lists lack).  Every case runs from the
// tables and through an image.
#include <string>
#include <vector>

#include "charset/charset_fixture.h"
#include "vorl/charset/language.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::big;
using vorl::test::str;

// A chain of nodes holding the pieces.
bigvstringl *chain(const std::vector<std::string> &pieces) {
    bigvstringl *head = nullptr, *tail = nullptr;
    for (const std::string &p : pieces) {
        bigvstringl *n = nullptr;
        new_bigvstringl_cache(&n);
        n->link = nullptr;
        n->prev = tail;
        n->index = nullptr;
        n->val = big(p);
        (tail != nullptr ? tail->link : head) = n;
        tail = n;
    }
    return head;
}

std::string text(const bigvstring &first, const bigvstringl *rest) {
    std::string s = str(first);
    for (; rest != nullptr; rest = rest->link) s += str(rest->val);
    return s;
}

std::string canonical(const std::string &value) {
    bigvstring in = big(value), out;
    bigvstringl *over = nullptr;
    ch_canonicalize_language(&in, nullptr, &out, &over);
    EXPECT_EQ(over, nullptr);
    return str(out);
}

class Languages : public vorl::test::CharsetDatabase {
  protected:
    void SetUp() override {
        CharsetDatabase::SetUp();
        VORL_CHARSET_NEED_TABLES();
    }
};

TEST_F(Languages, CommittedTable) {
    ASSERT_EQ(load(), 9) << reply_text();
    struct Case {
        const char *in;
        const char *out;
    };
    for (const Case &c : {
             Case{"EN (British)", "en "},
             Case{"en-US", "en-US"},
             Case{"ENG, fre, Ger", "en, fr, de"},
             Case{"x-klingon", "x-klingon"},
             Case{"(a (nested) comment)fra", "fr"},
             Case{"(escaped \\) paren)deu", "de"},
             Case{"de\\(gone)x", "de\\x"},
             Case{"en)fr", "en)fr"},
             Case{"fr\xe9nch fr\xe9", "frnch fr"},
             Case{"en1eng;ENG", "en1en;en"},
             Case{"", ""},
             Case{"(unclosed en", ""},
         }) {
        EXPECT_EQ(canonical(c.in), c.out) << c.in;
    }
}

// Each letter run is looked up alone: with "us" in the table the region
// becomes lower case too.
TEST_F(Languages, EachLetterRunIsLookedUp) {
    write_table("languages.txt", "! a table of the test\nen,eng English\nus,usx Test code\n");
    ASSERT_EQ(load(), 9) << reply_text();
    EXPECT_EQ(canonical("en-US"), "en-us");
    EXPECT_EQ(canonical("ENG-USX (x)"), "en-us ");
}

TEST_F(Languages, LongValuesAndChains) {
    ASSERT_EQ(load(), 9) << reply_text();
    std::string value;
    for (int i = 0; i < 750; ++i) value += "EN, ";
    EXPECT_EQ(value.size(), 3000u);
    std::string want;
    for (int i = 0; i < 750; ++i) want += "en, ";
    EXPECT_EQ(canonical(value), want) << "3,000 characters are read whole";

    // 8,192 characters in the first part and two more nodes: the result
    // runs over 8,192 and continues in a fresh chain; the chain that stood
    // in the result pointer is given back.
    std::string first, second;
    for (int i = 0; i < 2048; ++i) first += "ENG,";
    second = std::string(5000, 'x') + " fre";
    bigvstring in = big(first), out;
    bigvstringl *over_in = chain({second, "(c) ger"});
    bigvstringl *over_out = chain({"old"});
    ch_canonicalize_language(&in, over_in, &out, &over_out);
    std::string expect;
    for (int i = 0; i < 2048; ++i) expect += "en,";
    expect += std::string(5000, 'x') + " fr de";
    EXPECT_EQ(text(out, over_out), expect);
    EXPECT_EQ(out.length, 8192);
    ASSERT_NE(over_out, nullptr);
    EXPECT_EQ(over_out->val.length, static_cast<int32_t>(expect.size()) - 8192);
    EXPECT_EQ(over_out->link, nullptr);
    dispose_bigvstringl_list(&over_out);

    // vs1 may be vs2 and vo1 the chain at vo2.
    ch_canonicalize_language(&in, over_in, &in, &over_in);
    EXPECT_EQ(text(in, over_in), expect);
    dispose_bigvstringl_list(&over_in);

    // A short result frees the chain and leaves none.
    over_out = chain({"old", "older"});
    bigvstring small = big("Fra");
    ch_canonicalize_language(&small, nullptr, &small, &over_out);
    EXPECT_EQ(str(small), "fr");
    EXPECT_EQ(over_out, nullptr);
}

}  // namespace
