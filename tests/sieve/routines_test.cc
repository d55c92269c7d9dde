// routines_test.cc - joining chains, conversions to strings and lists, and
// equality, ordering and containment of strings across pieces and of lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "sieve/sy_interp.h"
#include "sieve/sy_routines.h"
#include "sieve/sieve_kit.h"
#include "vorl/util/strings.h"

using namespace vorl::sieve;

namespace {

using vorl::test::chain;

std::string text(const bigvstringl *c) {
    std::string out;
    for (; c != nullptr; c = c->link) out.append(c->val.body, static_cast<size_t>(c->val.length));
    return out;
}

int32_t pieces(const bigvstringl *c) {
    int32_t n = 0;
    for (; c != nullptr; c = c->link) ++n;
    return n;
}

struct Chain {
    bigvstringl *head;
    explicit Chain(const std::vector<std::string> &t) : head(chain(t)) {}
    ~Chain() { dispose_bigvstringl_list(&head); }
};

TEST(Routines, SeqAndSrankAcrossPieces) {
    Chain one({"abc"}), split({"a", "", "bc"}), abd({"abd"}), ab({"ab"}), b({"b"}), hi({"\xc8"}), A({"A"});
    EXPECT_EQ(seq(one.head, split.head, 3, 3, 1), 1);
    EXPECT_EQ(seq(one.head, split.head, 3, 3, 0), 0);
    EXPECT_EQ(seq(one.head, abd.head, 3, 3, 1), 0);
    EXPECT_EQ(seq(one.head, abd.head, 3, 3, 0), 1);
    EXPECT_EQ(seq(nullptr, nullptr, 0, 0, 1), 1);
    EXPECT_EQ(seq(one.head, split.head, 5, 5, 1), -2);  // stated lengths exceed the chains
    EXPECT_EQ(srank(one.head, abd.head, 3, 3), -1);
    EXPECT_EQ(srank(ab.head, one.head, 2, 3), -1);
    EXPECT_EQ(srank(b.head, one.head, 1, 3), 1);
    EXPECT_EQ(srank(split.head, one.head, 3, 3), 0);
    EXPECT_EQ(srank(hi.head, A.head, 1, 1), 1);  // bytes compare unsigned
    EXPECT_EQ(srank(one.head, split.head, 4, 4), -2);
}

TEST(Routines, ListEqualityOrderAndMembership) {
    Chain xyz({"x", "y", "z"}), qy({"q", "y"}), q({"q"}), ab({"a", "b"}), ac({"a", "c"}), a({"a"});
    EXPECT_EQ(lis(xyz.head, qy.head), 2);
    EXPECT_EQ(lis(xyz.head, q.head), 0);
    EXPECT_EQ(lrank(ab.head, ac.head), -1);
    EXPECT_EQ(lrank(a.head, ab.head), -1);
    EXPECT_EQ(lrank(ab.head, a.head), 1);
    EXPECT_EQ(lrank(ab.head, ab.head), 0);
    EXPECT_EQ(leq(ab.head, ab.head, 1), 1);
    EXPECT_EQ(leq(ab.head, a.head, 1), 0);
    EXPECT_EQ(leq(ab.head, ac.head, 0), 1);
    EXPECT_EQ(leq(nullptr, nullptr, 1), 1);
}

TEST(Routines, FindUnderComparators) {
    Chain list({"abc", "xyz"}), Y({"Y"}), empty({""});
    EXPECT_EQ(lfind(list.head, Y.head, sy_ascii_comparator), 2);
    EXPECT_EQ(lfind(list.head, Y.head, sy_octet_comparator), 0);
    EXPECT_EQ(lfind(list.head, empty.head, sy_octet_comparator), 1);
    EXPECT_EQ(lfind(list.head, Y.head, 7), 0);

    Chain hello({"hello"}), ll({"ll"}), a({"a"}), split({"abcd", "efgh"}), de({"d", "e"});
    EXPECT_EQ(sfind(hello.head, ll.head, 5, 2, 1), 3);
    EXPECT_EQ(sfind(hello.head, nullptr, 5, 0, 1), 1);
    EXPECT_EQ(sfind(nullptr, a.head, 0, 1, 1), 0);
    EXPECT_EQ(sfind(split.head, de.head, 8, 2, 1), 4);  // spans the piece boundary
    Chain LL({"LL"});
    EXPECT_EQ(sfind(hello.head, LL.head, 5, 2, 2), 3);
    EXPECT_EQ(sfind(hello.head, LL.head, 5, 2, 1), 0);
}

TEST(Routines, NtosAndNtol) {
    sy_value list{};
    list.tvalue = sy_list_type;
    list.un.lvalue = nullptr;
    for (const char *t : {"a", "b", "c"}) sy_list_append(&list, t);
    list.un.lattr = 'k';
    sy_ntos(&list);
    EXPECT_EQ(list.tvalue, sy_string_type);
    EXPECT_EQ(sy_value_text(list), "abc");
    EXPECT_EQ(list.un.slength, 3);
    EXPECT_EQ(list.un.sattr, 'k');
    EXPECT_EQ(pieces(list.un.svalue), 1);
    sy_dispose_value(&list);

    sy_value n{};
    sy_set_integer(&n, -12);
    sy_ntos(&n);
    EXPECT_EQ(sy_value_text(n), "-12");
    EXPECT_EQ(n.un.sattr, ' ');
    sy_dispose_value(&n);

    sy_value set{};
    set.tvalue = sy_charset_type;
    set.un.scvalue.count = 8;
    set.un.scvalue.bits[3] = (1u << ('b' % 32)) | (1u << ('a' % 32));
    sy_ntos(&set);
    EXPECT_EQ(sy_value_text(set), "ab");
    sy_dispose_value(&set);

    sy_value seven{};
    sy_set_integer(&seven, 7);
    vorl::sieve::ntol(&seven);
    EXPECT_EQ(seven.tvalue, sy_list_type);
    EXPECT_EQ(seven.un.llength, 1);
    EXPECT_EQ(sy_value_text(seven), "7");
    sy_dispose_value(&seven);
}

TEST(Routines, NtosKeepsLargeElementsApart) {
    sy_value list{};
    list.tvalue = sy_list_type;
    const std::string big(5000, 'x');
    for (int k = 0; k < 3; ++k) sy_list_append(&list, big);
    sy_ntos(&list);
    EXPECT_EQ(list.un.slength, 15000);
    EXPECT_EQ(pieces(list.un.svalue), 3);
    EXPECT_EQ(sy_value_text(list), big + big + big);
    sy_dispose_value(&list);
}

// Copying and moving, one piece or all, merging into the last node up to
// 8191 characters.
TEST(Routines, StringcatCopiesAndMoves) {
    for (bool copy : {true, false}) {
        for (bool mult : {true, false}) {
            SCOPED_TRACE(std::to_string(copy) + std::to_string(mult));
            bigvstringl *dst = chain({"ab"}), *src = chain({"cd", std::string(8190, 'e'), "f"});
            const std::string whole = "cd" + std::string(8190, 'e') + "f";
            int32_t dlength = 2;
            ASSERT_TRUE(stringcat(&dst, &src, &dlength, 8193, copy, mult));
            const std::string added = mult ? whole : "cd";
            EXPECT_EQ(text(dst), "ab" + added);
            EXPECT_EQ(dlength, 2 + static_cast<int32_t>(added.size()));
            EXPECT_EQ(pieces(dst), mult ? (copy ? 2 : 3) : 1);  // moving keeps the moved nodes
            EXPECT_EQ(text(src), copy ? whole : (mult ? "" : whole.substr(2)));
            dispose_bigvstringl_list(&dst);
            dispose_bigvstringl_list(&src);
        }
    }
    bigvstringl *dst = nullptr, *src = chain({"xy"});
    int32_t dlength = 99;
    EXPECT_TRUE(stringcat(&dst, &src, &dlength, 2, FALSE, FALSE));
    EXPECT_EQ(text(dst), "xy");
    EXPECT_EQ(dlength, 2);
    EXPECT_EQ(src, nullptr);
    EXPECT_TRUE(stringcat(&dst, &src, &dlength, 0, TRUE, TRUE));  // null source
    dispose_bigvstringl_list(&dst);
}

TEST(Routines, StringcatRefusesOverLimitAndLeavesChainsUsable) {
    const int32_t saved = sy_maxstringsize;
    sy_maxstringsize = 10;
    for (bool copy : {true, false}) {
        bigvstringl *dst = chain({"abcdef"}), *src = chain({"ghij", "kl"});
        int32_t dlength = 6;
        EXPECT_FALSE(stringcat(&dst, &src, &dlength, 6, copy, TRUE));
        EXPECT_EQ(text(dst), "abcdef");
        EXPECT_EQ(text(src), "ghijkl");
        EXPECT_EQ(dlength, 6);
        EXPECT_TRUE(stringcat(&dst, &src, &dlength, 6, copy, FALSE));  // one piece of 4 fits
        EXPECT_EQ(text(dst), "abcdefghij");
        EXPECT_EQ(text(src), copy ? "ghijkl" : "kl");
        dispose_bigvstringl_list(&dst);
        dispose_bigvstringl_list(&src);
    }
    bigvstringl *dst = chain({"abcdefgh"}), *src = chain({"ijk", "l"});
    int32_t dlength = 8;
    EXPECT_FALSE(stringcat(&dst, &src, &dlength, 4, FALSE, FALSE));
    EXPECT_EQ(text(dst), "abcdefgh");
    EXPECT_EQ(text(src), "ijkl");
    EXPECT_EQ(dlength, 8);
    dispose_bigvstringl_list(&dst);
    dispose_bigvstringl_list(&src);
    sy_maxstringsize = saved;
}

}  // namespace
