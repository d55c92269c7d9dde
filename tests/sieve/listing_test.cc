// listing_test.cc - the listing of compiled code for debug output, on
// blocks filled element by element and read back through a line writer
// that collects the lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sieve/sieve_kit.h"
#include "sieve/sy_internal.h"
#include "sieve/sy_interp.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

namespace {

using vorl::sieve::sy_new_block;
using vorl::test::str;
using vorl::test::vs;

struct Lines {
    std::vector<std::string> got;
    int stop_after = -1; // writer answers false after this many lines
};

boolean collect(void *context1, const vstring *line) {
    auto *lines = static_cast<Lines *>(context1);
    lines->got.push_back(str(*line));
    return lines->stop_after < 0 || static_cast<int>(lines->got.size()) < lines->stop_after;
}

class Code {
  public:
    Code() : exp_(sy_new_block()) {}
    ~Code() {
        sy_dispose_expression(&exp_);
        dispose_vstringl_list(&list_);
    }
    sy_element &add(int32_t token) {
        sy_element &e = exp_->body[exp_->length++];
        e = sy_element{};
        e.token = token;
        return e;
    }
    Code &num(int32_t n) {
        add(sy_numbop).nval = n;
        return *this;
    }
    Code &op(int32_t token) {
        add(token);
        return *this;
    }
    Code &call(const std::string &name, int32_t fref, bool flist) {
        sy_element &e = add(sy_funcop);
        e.fval = slice(name);
        e.fref = fref;
        e.flist = flist;
        return *this;
    }
    Code &tmpl(const std::string &text, const std::string &bytes) {
        sy_element &e = add(sy_templateop);
        e.tval = slice(text);
        e.tchr = slice(bytes);
        return *this;
    }
    segstring slice(const std::string &text) { return vorl::test::text_slice(&list_, text); }
    std::vector<std::string> list(int32_t start = 1, int32_t max = 1000, int stop_after = -1) {
        Lines lines;
        lines.stop_after = stop_after;
        sy_dump_expression(exp_, start, max, nullptr, &lines, collect);
        return lines.got;
    }
    sy_expression *exp_;
    vstringl *list_ = nullptr;
};

using L = std::vector<std::string>;

TEST(Listing, ElementTexts) {
    Code c;
    c.num(1).num(2).op(sy_addop);
    EXPECT_EQ(c.list(), L{"1  2  +"});

    Code calls;
    calls.call("abs", SY_BUILTIN_REFERENCE, true).call("x", 0, false);
    EXPECT_EQ(calls.list(1, 1), L{"(abs):32768;0  "});
    EXPECT_EQ(calls.list(2, 1), L{"x;0"});

    Code misc;
    sy_element &s = misc.add(sy_stringop);
    s.sval = misc.slice("hi");
    sy_element &set = misc.add(sy_setop);
    set.scval.count = 8;
    set.scval.bits['b' / 32] |= 1u << ('b' % 32);
    set.scval.bits['a' / 32] |= 1u << ('a' % 32);
    misc.add(sy_debugop).dval = 3;
    misc.add(sy_keywordop).kval = misc.slice("over");
    misc.add(sy_setundefinedop).nval = 2;
    misc.op(sy_stopop).op(sy_assrshop).op(sy_orop).op(99);
    EXPECT_EQ(misc.list(), L{"\"hi\"  'ab'  debug[3]  :over  setundefined2    >>=  ||  "});
}

TEST(Listing, TemplatesEscapeTheirText) {
    Code c;
    c.tmpl("a\tb%c<>", std::string("\x01\xff", 2));
    EXPECT_EQ(c.list(), L{"<a%09b%25c%3C%3E> <<1 255>>"});
}

TEST(Listing, LongListingsWrapAndAWriterCanStopIt) {
    Code c;
    for (int k = 0; k < 40; ++k) c.num(1000 + k);
    L all = c.list();
    ASSERT_GE(all.size(), 3u);
    for (const std::string &line : all) EXPECT_LE(line.size(), 66u) << line;
    EXPECT_EQ(all[0].substr(0, 12), "1000  1001  ");
    EXPECT_EQ(c.list(1, 1000, 1), L{all[0]});

    Code t;
    t.tmpl(std::string(100, '%'), "");
    L wrapped = t.list();
    ASSERT_EQ(wrapped.size(), 6u);
    EXPECT_EQ(wrapped[1].substr(0, 4), " %25");
    EXPECT_EQ(t.list(1, 1000, 1).size(), 1u);
}

TEST(Listing, ContinuesIntoTheNextBlock) {
    Code c;
    for (int k = 0; k < SY_BLOCK_ELEMENTS; ++k) c.num(k % 10);
    sy_expression *second = sy_new_block();
    c.exp_->link = second;
    second->body[0] = sy_element{};
    second->body[0].token = sy_semiop;
    second->length = 1;
    EXPECT_EQ(c.list(SY_BLOCK_ELEMENTS, 2), L{"1  ;"});
}

}  // namespace
