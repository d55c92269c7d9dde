// Attribute-value lists: the node cache, the canonical order and its sort
// (against std::stable_sort over a vector), the comparison (against
// std::includes over sorted sets), key identification through key tables
// of the test's own, and the debug line.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/posix_mutexes.h"
#include "x400_kit.h"

using namespace x400kit;

namespace {

// The canonical order, written again from its definition.
int model_rank(const Attr &a, const Attr &b, bool values) {
    auto fold = [](const std::string &s) {
        std::string t = s;
        for (char &c : t)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return t;
    };
    auto cmp = [](const auto &x, const auto &y) { return x < y ? -1 : y < x ? 1 : 0; };
    if (int c = cmp(a.keycode, b.keycode)) return c;
    if (a.keycode == 0 || values)
        if (int c = cmp(fold(a.name), fold(b.name))) return c;  // std::string compares as unsigned octets
    if (int c = cmp(a.precedence, b.precedence)) return c;
    return values ? cmp(fold(a.value), fold(b.value)) : 0;
}

std::vector<Attr> model_sort(std::vector<Attr> v, bool nodup) {
    std::stable_sort(v.begin(), v.end(), [](const Attr &a, const Attr &b) { return model_rank(a, b, false) < 0; });
    if (nodup)
        v.erase(std::unique(v.begin(), v.end(), [](const Attr &a, const Attr &b) { return model_rank(a, b, true) == 0; }),
                v.end());
    return v;
}

std::vector<Attr> random_attrs(std::mt19937 &rng, size_t n) {
    static const char *names[] = {"C", "c", "ADMD", "admd", "O", "OU1", "\xe9x", "DD.x"};
    static const char *values[] = {"us", "US", "x", "Acme", "ACME", ""};
    static const int32_t codes[] = {0, 0, 1003, 1003, 2002, 2005, -7};
    std::vector<Attr> v(n);
    for (Attr &a : v) {
        a.name = names[rng() % 8];
        a.value = values[rng() % 6];
        a.keycode = codes[rng() % 7];
        a.precedence = static_cast<int32_t>(rng() % 3);
    }
    return v;
}

TEST(X400Sort, RandomListsMatchAStableSortModelAndKeepTheFirstNode) {
    std::mt19937 rng(11);
    for (size_t n : {1, 2, 3, 5, 17, 32, 33, 100, 1000, 10000}) {
        for (int round = 0; round < 3; ++round) {
            auto attrs = random_attrs(rng, n);
            if (round == 1) attrs = model_sort(attrs, false);  // one long run
            if (round == 2) std::reverse(attrs.begin(), attrs.end());
            for (bool nodup : {false, true}) {
                List list(attrs);
                ORattrvalue *first = list.head;
                x400_sort_avpl(list.head, nodup);
                EXPECT_EQ(list.head, first);
                ASSERT_EQ(list.attrs(), model_sort(attrs, nodup)) << n << " " << round << " " << nodup;
            }
        }
    }
    x400_sort_avpl(nullptr, true);  // nothing to do
}

TEST(X400Sort, PartsCases) {
    List keyed({{"a", "1", 2002}, {"b", "2", 1003}, {"c", "3", 0}});
    x400_sort_avpl(keyed.head, false);
    EXPECT_EQ(keyed.text(), "c=3/b=2/a=1");
    List folded({{"O", "Acme"}, {"O", "ACME"}, {"P", "x"}});
    x400_sort_avpl(folded.head, true);
    EXPECT_EQ(folded.text(), "O=Acme/P=x");
    List apart({{"O", "a"}, {"O", "b"}, {"O", "a"}});
    x400_sort_avpl(apart.head, true);
    EXPECT_EQ(apart.text(), "O=a/O=b/O=a");  // only neighbours collapse
}

x400_compare_result compare(const std::vector<Attr> &l, const std::vector<Attr> &r, const std::string &ignore) {
    List left(l), right(r);
    vstring ig = vs(ignore);
    return x400_compare_avpl(left.head, right.head, &ig);
}

TEST(X400Compare, SubsetsMatchStdIncludes) {
    std::vector<Attr> universe;
    for (const char *n : {"C", "ADMD", "PRMD", "O", "OU1", "S"})
        for (const char *v : {"a", "b", "c"}) universe.push_back({n, v});
    const auto less = [](const Attr &a, const Attr &b) { return model_rank(a, b, true) < 0; };
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
        std::vector<Attr> l, r;
        for (const Attr &a : universe) {
            const unsigned pick = rng() % 4;
            if (pick & 1) l.push_back(a);
            if (pick & 2) r.push_back(a);
        }
        std::shuffle(l.begin(), l.end(), rng);
        std::shuffle(r.begin(), r.end(), rng);
        auto ls = l, rs = r;
        std::sort(ls.begin(), ls.end(), less);
        std::sort(rs.begin(), rs.end(), less);
        const bool l_in_r = std::includes(rs.begin(), rs.end(), ls.begin(), ls.end(), less);
        const bool r_in_l = std::includes(ls.begin(), ls.end(), rs.begin(), rs.end(), less);
        const x400_compare_result want = l_in_r && r_in_l ? x400_equal
                                         : l_in_r         ? x400_left_subset
                                         : r_in_l         ? x400_right_subset
                                                          : x400_not_equal;
        ASSERT_EQ(compare(l, r, ""), want) << round;
    }
}

TEST(X400Compare, PartsCasesAndIgnoredNames) {
    struct Case {
        std::vector<Attr> l, r;
        std::string ignore;
        x400_compare_result want;
    };
    const Attr c_us{"C", "US"}, admd{"ADMD", "X"}, prmd{"PRMD", "Y"}, bar{"BAR", "1"};
    for (const Case &c : std::vector<Case>{
             {{c_us, admd}, {c_us, admd, prmd}, "", x400_left_subset},
             {{c_us, admd, prmd}, {c_us, admd}, "", x400_right_subset},
             {{c_us}, {{"C", "DE"}}, "", x400_not_equal},
             {{admd, c_us}, {admd, bar, c_us}, "|BAR|", x400_equal},
             {{admd, bar, c_us}, {admd, c_us}, "|bar|", x400_equal},
             {{admd}, {admd, bar}, "|BAR|", x400_left_subset},  // left over at the end still counts
             {{admd, bar}, {admd}, "|BAR|", x400_right_subset},
             {{admd, c_us}, {admd, bar, c_us}, "|BA|", x400_left_subset},
             {{}, {}, "", x400_equal},
             // Two values of one attribute, met in either order.
             {{{"O", "a"}, {"O", "b"}}, {{"O", "b"}, {"O", "a"}}, "", x400_equal},
             {{{"O", "b"}, {"O", "c"}}, {{"O", "c"}, {"O", "a"}, {"O", "b"}}, "", x400_left_subset},
         })
        EXPECT_EQ(compare(c.l, c.r, c.ignore), c.want) << c.ignore << " " << c.l.size() << "/" << c.r.size();
}

// A key table of the test: C group 1, A and ADMD group 2, DD. group 9.
struct Table {
    std::vector<ORkeyname> keys;
    int32_t first = 1;
    int32_t last() const { return first + static_cast<int32_t>(keys.size()) - 1; }
    const ORkeyname *data() const { return keys.data(); }
};

Table parts_table() {
    return {{key("A", enc_ps, 2), key("ADMD", enc_ps, 2), key("C", enc_ps, 1), key("DD.", enc_as, 9),
             key("LI", enc_li, 6), key("N", enc_ns, 5), key("PD", enc_pd, 7), key("T", enc_tp, 8)},
            1};
}

// What every key table must satisfy.
void check_table(const Table &t) {
    for (size_t i = 0; i < t.keys.size(); ++i) {
        const std::string word(t.keys[i].body, t.keys[i].length);
        const size_t dot = word.find('.');
        EXPECT_TRUE(dot == std::string::npos || dot + 1 == word.size()) << word;
        if (i + 1 < t.keys.size()) {
            shortvstring name = vs<shortvstring>(word);
            EXPECT_LT(x400_strrank(&name, &t.keys[i + 1]), 0) << word;
        }
    }
}

std::vector<Attr> decoded(const std::vector<Attr> &attrs, const Table &t, int32_t stem) {
    List list(attrs);
    x400_avpl_key_decode(list.head, t.first, t.last(), t.data(), stem);
    return list.attrs();
}

TEST(X400Keys, PartsTableIdentifiesByPrefixClassAndFallback) {
    const Table t = parts_table();
    check_table(t);
    struct Case {
        Attr in;
        int32_t stem;
        Attr out;
    };
    for (const Case &c : std::vector<Case>{
             {{"DD.RFC822", "u@h"}, 0, {"RFC822", "u@h", 9004}},
             {{"admd", "X"}, 0, {"", "X", 2002}},
             {{"A", "X"}, 0, {"", "X", 2001}},
             {{"X.121", "1"}, 0, {"X.121", "1", 0}},
             {{"X.121", "1"}, 4, {"X.121", "1", 9004}},
             {{"N", "US"}, 0, {"N", "US", 0}},
             {{"N", "123"}, 0, {"", "123", 5006}},
             {{"C", "a@b"}, 0, {"C", "a@b", 0}},
             {{"T", "abc*\xe9"}, 0, {"", "abc*\xe9", 8008}},
             {{"T", "*@@"}, 0, {"", "*@@", 8008}},
             {{"T", "a@*x"}, 0, {"T", "a@*x", 0}},
             {{"PD", "l1||l2*@"}, 0, {"", "l1||l2*@", 7007}},
             {{"PD", "l1|l@2"}, 0, {"PD", "l1|l@2", 0}},
             {{"LI", "ab(12)"}, 0, {"", "ab(12)", 6005}},
             {{"LI", "12"}, 0, {"LI", "12", 0}},
             {{"C", "us", 1003}, 0, {"C", "us", 1003}},  // identified nodes stay
         }) {
        EXPECT_EQ(decoded({c.in}, t, c.stem), std::vector<Attr>{c.out}) << c.in.name << "=" << c.in.value;
    }
}

TEST(X400Keys, DDKeyWholeIsFoundAsItself) {
    // A name that is just the prefix key is looked up whole and found.
    EXPECT_EQ(decoded({{"DD.", "v"}}, parts_table(), 0), (std::vector<Attr>{{"", "v", 9004}}));
}

TEST(X400Keys, GeneratedTablesDecodeEveryKeyAndEncodeBack) {
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> words;
        while (words.size() < 72) {
            std::string w(1 + rng() % 6, 'a');
            for (char &c : w) c = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-"[rng() % 37];
            if (rng() % 8 == 0) w += '.';
            words.push_back(w);
        }
        std::sort(words.begin(), words.end());
        words.erase(std::unique(words.begin(), words.end()), words.end());
        Table t;
        t.first = 1 + static_cast<int32_t>(rng() % 50);
        for (size_t i = 0; i < words.size(); ++i) t.keys.push_back(key(words[i], enc_as, 1 + static_cast<int32_t>(i)));
        check_table(t);
        for (size_t i = 0; i < words.size(); ++i) {
            const std::string w = words[i];
            const bool prefix = w.back() == '.';
            std::string lower = w;
            for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::string name = prefix ? lower + "Type" : lower;
            List list(std::vector<Attr>{{name, "v", 0, 3}});
            x400_avpl_key_decode(list.head, t.first, t.last(), t.data(), 0);
            const int32_t k = t.first + static_cast<int32_t>(i);
            ASSERT_EQ(list.attrs(), (std::vector<Attr>{{prefix ? "Type" : "", "v", (static_cast<int32_t>(i) + 1) * 1000 + k, 3}}))
                << name;
            x400_key_set set;
            EXPECT_TRUE(x400_check_avpl_decode(list.head, &set));
            if (k < 256) {
                EXPECT_TRUE(set.bits[k / 32] & (1u << (k % 32)));
            }
            EXPECT_FALSE(x400_check_avpl_encode(list.head));
            x400_avpl_key_encode(list.head, t.first, t.last(), t.data());
            EXPECT_EQ(list.attrs(), (std::vector<Attr>{{prefix ? w + "Type" : w, "v", (static_cast<int32_t>(i) + 1) * 1000, 3}}));
            EXPECT_TRUE(x400_check_avpl_encode(list.head));
        }
    }
}

TEST(X400Keys, CheckDecodeStopsAtTheFirstUnidentifiedNode) {
    List list({{"", "a", 1003}, {"", "b", 2005}, {"X", "c", 1000}, {"", "d", 1007}});
    x400_key_set set;
    EXPECT_FALSE(x400_check_avpl_decode(list.head, &set));
    EXPECT_EQ(set.bits[0], (1u << 3) | (1u << 5));
    // Outside the table's range a node stays as it is when encoding.
    x400_avpl_key_encode(list.head, 1, 4, parts_table().data());
    EXPECT_EQ(list.attrs()[0], (Attr{"C", "a", 1000}));
    EXPECT_EQ(list.attrs()[1], (Attr{"", "b", 2005}));
}

TEST(X400Dump, LinesByteForByte) {
    const Table t = parts_table();
    List list({{"", "X", 2002, 5}, {"Foo", "bar", 0, 1234}, {"RFC822", "u@h", 9004, -3}});
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    x400_dump_avpl(out, list.head, t.first, t.last(), t.data());
    std::fclose(out);
    const std::string want = "ADMD" + std::string(14, ' ') + "   5 " + std::string(40, ' ') + "X\n" +
                             "  0" + std::string(15, ' ') + " 234 Foo" + std::string(37, ' ') + "bar\n" +
                             "DD." + std::string(15, ' ') + "  -3 RFC822" + std::string(34, ' ') + "u@h\n";
    EXPECT_EQ(std::string(buf, size), want);
    std::free(buf);
}

TEST(X400Cache, ThreeHundredGivenBackLeave201) {
    x400_init_lookaside_caches();
    ASSERT_EQ(avpl_cache_use, 0);
    std::vector<ORattrvalue *> nodes(300);
    for (auto &n : nodes) x400_new_avpl_cache(&n);
    for (auto &n : nodes) {
        x400_dispose_avpl_cache(&n);
        EXPECT_EQ(n, nullptr);
    }
    EXPECT_EQ(avpl_cache_use, 201);
    ORattrvalue *none = nullptr;
    x400_dispose_avpl_cache(&none);
    EXPECT_EQ(avpl_cache_use, 201);
}

TEST(X400Cache, EightThreadsLoseNoNodeAndShareNone) {
    vorl::test::posix_mutexes::plug();
    x400_init_lookaside_caches();
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &clashes] {
            std::vector<ORattrvalue *> held(50);
            for (int round = 0; round < 100000 / 50; ++round) {
                for (auto &n : held) {
                    x400_new_avpl_cache(&n);
                    n->precedence = t;
                }
                for (auto &n : held) {
                    if (n->precedence != t) ++clashes;
                    x400_dispose_avpl_cache(&n);
                }
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(clashes, 0);
    int32_t length = 0;
    for (const ORattrvalue *n = avpl_cache; n != nullptr; n = n->link) ++length;
    EXPECT_EQ(length, avpl_cache_use);
    EXPECT_EQ(avpl_cache_use, 201);
    vorl::test::posix_mutexes::unplug();
}

TEST(X400Copy, CopyAndCatKeepEveryFieldInOrder) {
    List a({{"C", "us", 1003, 2}, {"O", "x", 0, 5}});
    List b({{"S", "y", 7, 1}});
    List copy;
    x400_copy_avpl(&copy.head, a.head);
    EXPECT_EQ(copy.attrs(), a.attrs());
    EXPECT_NE(copy.head, a.head);
    x400_cat_avpl(&copy.head, b.head);
    EXPECT_EQ(copy.text(), "C=us/O=x/S=y");
    List empty;
    x400_cat_avpl(&empty.head, b.head);
    EXPECT_EQ(empty.attrs(), b.attrs());
}

}  // namespace
