// list_builtins_test.cc - the list built-ins: list, split, sort, pop, pull,
// push and put, compiled from source and run with the built-in evaluator in
// a context of our own whose external variables hand in values the
// language cannot write (lists with attribute characters, high and NUL
// bytes, empty lists).
//
// Oracles: python3's re.split over a character class (empty fields dropped
// for mode 2; the empty string gives the empty list here, where re.split
// gives one empty field) for split of strings and lists, and
// std::stable_sort with an unsigned byte comparison for sort, ascending
// and with the reversed comparison, with an exchange list that must follow
// its keys.  The variable built-ins are checked as tables of their cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "sieve/sieve_kit.h"
#include "sieve/sy_internal.h"
#include "sieve/sy_list_sort.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

using namespace vorl::sieve;
using vorl::test::str;

namespace {

// ---- values handed in as external variables (sieve_kit.h) ----

using vorl::test::clear_externals;
using vorl::test::set_external;

// Runs the list built-ins from source text and compares texts, attribute characters and lengths
// with known answers. Inputs come from make_string or make_list and are registered with
// set_external; Lang::eval parses and runs the statements, keeps the result in last_ and returns
// it as text. What that text does not show is read from last() through texts_of, attrs_of and
// nodes_of. Variables live as long as their Lang, so the rows of a table run in order and later
// rows see what earlier ones assigned. The large tests work out the wanted fields or order without
// the built-ins.
struct Element {
    std::string text;
    char attr = ' ';
};

sy_value make_string(const std::string &text, char attr = ' ') {
    sy_value v;
    sy_set_string(&v, text);
    v.un.sattr = attr;
    return v;
}

// Type, null chain and zero length are set before the first append, which extends the list as it
// stands. No elements gives the empty list: null lvalue and length 0.
sy_value make_list(const std::vector<Element> &elements, char attr = ' ') {
    sy_value v{};
    v.tvalue = sy_list_type;
    v.un.lvalue = nullptr;
    v.un.llength = 0;
    v.un.lattr = attr;
    for (const Element &e : elements) sy_list_append(&v, e.text, e.attr);
    return v;
}

// Copies by the stored length, so NUL bytes inside an element survive. lvalue is read without a
// look at the type, so the value has to be a list; an empty one gives an empty vector.
std::vector<std::string> texts_of(const sy_value &v) {
    std::vector<std::string> out;
    for (const bigvstringl *p = v.un.lvalue; p != nullptr; p = p->link)
        out.emplace_back(p->val.body, static_cast<size_t>(p->val.length));
    return out;
}

std::string attrs_of(const sy_value &v) {
    std::string out;
    for (const bigvstringl *p = v.un.lvalue; p != nullptr; p = p->link) out += sy_node_attr(p);
    return out;
}

// Counts by walking the chain, independently of llength, so that the stored length can be checked
// against the real one.
int32_t nodes_of(const sy_value &v) {
    int32_t n = 0;
    for (const bigvstringl *p = v.un.lvalue; p != nullptr; p = p->link) ++n;
    return n;
}

// ---- a context and its runs ----

// Without a context the parser knows no variables: the built-ins resolve as
// usual and every other name is left for the run to find.
boolean names_left_to_run_time(void *context, const vstring *name, int32_t cargs, int32_t *ref, vstring *reason) {
    if (sy_check_function(context, name, cargs, ref, reason)) return true;
    *ref = 0;
    // Accepting the name with ref at 0 lets pop(x) get through the parse and fail in the run,
    // where the message under test arises. A refusal would end as "parse: ..." instead.
    return true;
}

// Owns one context and the value of the latest run. Assignments stay in the context from one eval
// to the next, while last() is replaced each time. The destructor also clears the externals, which
// are not tied to one object, so values set for one test do not reach the next.
class Lang {
  public:
    // A size of 0 gives a context without a variable table; the tests use it for the "No variable
    // table" messages.
    explicit Lang(int32_t size = 64) : c_(sy_init_eval_context(size, 1, vorl::test::read_external)) {
        sy_set_integer(&last_, 0);
    }
    ~Lang() {
        sy_dispose_value(&last_);
        sy_dispose_eval_context(&c_);
        clear_externals();
    }
    Lang(const Lang &) = delete;
    Lang &operator=(const Lang &) = delete;

    sy_eval_context *context() { return c_; }
    // After this, eval finds c_ null and parses with names_left_to_run_time instead of
    // sy_check_function.
    void drop_context() { sy_dispose_eval_context(&c_); }

    // Runs the statements; a string value as its text, a list as its
    // elements joined by "|" in parentheses, a failure as "!" and its text.
    std::string eval(const std::string &text) {
        // The old result is released first, and the integer 0 in its place keeps last_ a valid
        // value when the parse fails and no run writes to it.
        sy_dispose_value(&last_);
        sy_set_integer(&last_, 0);
        bigvstring source;
        biginitstring(&source, text.data(), static_cast<int32_t>(text.size()));
        sy_expression *exp = nullptr;
        vstringl *list = nullptr;
        vstring why = vorl::test::vs("");
        std::string out;
        if (!sy_parse_expression(c_, &source, nullptr, true, SY_PARSE_STATEMENTS, &exp, &list, &why,
                                 c_ != nullptr ? sy_check_function : names_left_to_run_time)) {
            // No run takes place after a failed parse, so the code of the previous run has to be
            // cleared here.
            code = 0;
            out = "parse: " + str(why);
        } else {
            sy_stack stack{0, nullptr, 0};
            boolean exitif = false;
            int32_t level = 0;
            code = sy_inner_eval(&stack, c_, exp, 1, INT32_MAX, sy_eval_function, &exitif, &level, nullptr, &last_,
                                 &why);
            sy_stack_release(&stack);
            out = code == 0 ? "!" + str(why) : show(last_);
        }
        // exp and list start as null and are released on both paths, since the code comes here
        // after a failed parse as well.
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&list);
        return out;
    }

    // Each element adds "|" and its text, and the first "|" is cut off: "", "a" becomes "||a" and
    // then "(|a)". A list of one empty element shows as "()", just like the empty list, so the two
    // have to be told apart by length.
    static std::string show(const sy_value &v) {
        if (v.tvalue != sy_list_type) return sy_value_text(v);
        std::string out;
        for (const std::string &t : texts_of(v)) out += "|" + t;
        return "(" + (out.empty() ? out : out.substr(1)) + ")";
    }

    const sy_value &last() const { return last_; }
    // Zero after a failed parse or run, nonzero after success.
    int32_t code = 0;

  private:
    sy_eval_context *c_;
    sy_value last_;
};

// Raises the list limit for one test and puts it back.
struct ListLimit {
    // Member initializers run before the constructor body, so this holds the old limit when the
    // new one is set.
    int32_t saved = sy_maxlistsize;
    explicit ListLimit(int32_t n) { sy_set_limits(2, n); }
    ~ListLimit() { sy_set_limits(2, saved); }
};

struct Case {
    std::string code, want;
};

// A failed row does not stop the table, so one wrong assignment can make the rows after it fail
// too.
void check_cases(Lang &lang, const std::vector<Case> &cases) {
    for (const Case &k : cases) EXPECT_EQ(lang.eval(k.code), k.want) << k.code;
}

// ---- list ----

TEST(ListBuiltins, ListRepeatsAValue) {
    Lang lang;
    set_external("empty", make_list({}));
    set_external("pair", make_list({{"a", '*'}, {"b", ' '}}, '+'));
    set_external("tagged", make_string("t", '!'));
    // One character more than an element may hold; full, next to it, is exactly at the limit of
    // 8192.
    set_external("long", make_string(std::string(8193, 'w')));
    set_external("full", make_string(std::string(8192, 'w')));
    // The limit of 64 counts elements and not repetitions: pair 32 times is 64 and passes, 33
    // times is 66 and fails. With a count of 0 or less the first argument is not evaluated at all,
    // since pop(nowhere) would otherwise fail on an undefined variable.
    check_cases(lang, {
                          {"list(\"x\", 3)", "(x|x|x)"},
                          {"list(\"x\")", "(x)"},
                          {"list(7, 2)", "(7|7)"},
                          {"list(pop(nowhere), 0)", "()"},
                          {"list(pop(nowhere), -3)", "()"},
                          {"list(pair, 3)", "(a|b|a|b|a|b)"},
                          {"list(pair, 32)", "(" + [] {
                               std::string s;
                               for (int i = 0; i < 32; ++i) s += std::string(i ? "|" : "") + "a|b";
                               return s;
                           }() + ")"},
                          {"list(pair, 33)", "!List would exceed maximum list size"},
                          {"list(\"x\", 64)", "(" + [] {
                               std::string s = "x";
                               for (int i = 1; i < 64; ++i) s += "|x";
                               return s;
                           }() + ")"},
                          {"list(\"x\", 65)", "!List length exceeds maximum list size"},
                          {"list(\"x\", \"3\")", "!List count value must be an integer"},
                          {"list(empty, 2)", "!List cannot expand empty list"},
                          {"list(long, 1)", "!String too long to convert to list"},
                          {"length(list(\"\", 2))", "2"},
                          {"l = list(full, 2); length(l[1])", "8192"},
                      });
    // Attributes: a string's goes to the list and to every element; a
    // repeated list keeps its own and its elements'.
    lang.eval("list(tagged, 2)");
    EXPECT_EQ(lang.last().un.lattr, '!');
    EXPECT_EQ(attrs_of(lang.last()), "!!");
    EXPECT_EQ(lang.last().un.llength, 2);
    lang.eval("list(pair, 2)");
    EXPECT_EQ(lang.last().un.lattr, '+');
    // The marks of pair are '*' and a blank, and the repetition copies them in step with the
    // texts: "* " twice.
    EXPECT_EQ(attrs_of(lang.last()), "* * ");
    EXPECT_EQ(lang.last().un.llength, 4);
    lang.eval("list(pair)");
    EXPECT_EQ(attrs_of(lang.last()), "* ");
}

// ---- split against python3's re.split ----

// Draws subjects (strings and lists) over a small alphabet with NUL and a
// high byte, separator sets and modes, and writes each case with the fields
// that re.split over the class gives.  Items are "x" and their hex,
// joined by "/"; "-" is no items.
const char kSplitCases[] = R"PY(
import random, re
random.seed(3134)
ALPHA = b'ab,; \x00\xe9'
def pick(n):
    return bytes(random.choice(ALPHA) for _ in range(n))
def split_all(s, seps):
    return re.split(b'[' + b''.join(re.escape(bytes([c])) for c in seps) + b']', s)
def cut(s, seps):
    return split_all(s, seps) if s else []
def items(xs):
    return '/'.join('x' + x.hex() for x in xs) if xs else '-'
for i in range(1500):
    seps = bytes(random.sample(ALPHA, random.randint(1, 3)))
    if i % 2 == 0:
        kind, mode = 'S', random.choice([0, 2, 1, 3, -1])
        elems = [pick(random.randint(0, 12))]
        fields = cut(elems[0], seps)
        if mode in (2, 3):
            fields = [f for f in fields if f]
    else:
        kind, mode = 'L', random.choice([0, 1, 2, 3])
        elems = [pick(random.randint(0, 6)) for _ in range(random.randint(0, 4))]
        if mode & 1:
            fields = [f for e in elems for f in split_all(e, seps)]
        else:
            fields = cut(b''.join(elems), seps)
        if mode & 2:
            fields = [f for f in fields if f]
    print(kind, mode, seps.hex(), items(elems), items(fields))
)PY";

// "-" means no items, whereas a lone "x" is one item with empty text. The leading "x" keeps an
// empty item visible between the slashes and is skipped by starting at index 1: "x612c" gives the
// bytes 61 and 2c, which is "a,".
std::vector<std::string> parse_items(const std::string &field) {
    std::vector<std::string> out;
    if (field == "-") return out;
    std::stringstream in(field);
    for (std::string item; std::getline(in, item, '/');) {
        std::string bytes;
        for (size_t i = 1; i + 1 < item.size(); i += 2)
            bytes += static_cast<char>(std::stoi(item.substr(i, 2), nullptr, 16));
        out.push_back(bytes);
    }
    return out;
}

// Separators come without the leading "x", because the script draws at least one and the column is
// therefore not empty.
std::string from_hex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(ListBuiltins, SplitAgreesWithPythonReSplit) {
    VORL_REQUIRE_PEER(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
    vorl::test::TempDir dir;
    const std::string script = dir.write("split_cases.py", kSplitCases);
    int status = -1;
    std::istringstream lines(vorl::test::run_command("/usr/bin/python3 " + script, &status));
    ASSERT_EQ(status, 0);
    Lang lang;
    std::string kind, seps, elems, fields;
    int mode = 0, count = 0, lists = 0;
    // The columns are read by whitespace, which works because none of them is ever blank: an empty
    // item list is written as "-".
    while (lines >> kind >> mode >> seps >> elems >> fields) {
        ++count;
        std::vector<std::string> subject = parse_items(elems);
        if (kind == "S") {
            set_external("subject", make_string(subject.at(0)));
        } else {
            ++lists;
            std::vector<Element> e;
            for (const std::string &t : subject) e.push_back({t});
            set_external("subject", make_list(e));
        }
        set_external("seps", make_string(from_hex(seps)));
        // For lists, bit 0 splits each element by itself, while without it the elements are joined
        // first, so a field can run across them; bit 1 drops empty fields. For a string there is
        // nothing to join, so 1 acts like 0 and 3 like 2. The script also keeps the empty fields
        // of a string for mode -1.
        std::string call = "split(subject, seps, " + std::to_string(mode) + ")";
        lang.eval(call);
        ASSERT_NE(lang.code, 0) << call;
        EXPECT_EQ(texts_of(lang.last()), parse_items(fields)) << kind << " " << mode << " " << elems;
        EXPECT_EQ(lang.last().un.llength, nodes_of(lang.last()));
    }
    // A line that cannot be read would end the loop quietly, so the totals are checked: 1500
    // cases, with every second one a list.
    EXPECT_EQ(count, 1500);
    EXPECT_EQ(lists, 750);
}

TEST(ListBuiltins, SplitCases) {
    Lang lang;
    set_external("empty", make_string(""));
    set_external("listed", make_list({{"a,b"}, {"c"}}));
    set_external("holes", make_list({{"a"}, {""}, {",b,"}}));
    // A field longer than an element holds keeps its first 8192 characters.
    set_external("wide", make_string(std::string(9000, 'x') + ",y"));
    // Without a mode a list is split element by element: listed gives a, b and c, while mode 0
    // joins it to "a,bc" and gives a and bc. In holes the empty second element yields one empty
    // field and ",b," yields three, hence "(a|||b|)". A number is split as its text, so 12345 cut
    // at 3 gives 12 and 45.
    check_cases(lang, {
                          {"split(\"a,b,,c\")", "(a|b||c)"},
                          {"split(\"a,b,,c\", \",\", 2)", "(a|b|c)"},
                          {"split(\",a\")", "(|a)"},
                          {"split(\",a\", \",\", 2)", "(a)"},
                          {"split(\"a,\")", "(a|)"},
                          {"split(\"a,\", \",\", 2)", "(a)"},
                          {"split(\"a,b\", \",\", 1)", "(a|b)"},
                          {"split(\",,a,\", \",\", 3)", "(a)"},
                          {"split(\"a b\", \" \")", "(a|b)"},
                          {"split(\"a;b,c\", {\";\", \",\"})", "(a|b|c)"},
                          {"split(12345, 3)", "(12|45)"},
                          {"split(empty)", "()"},
                          {"split(empty, \",\", 2)", "()"},
                          {"split(listed)", "(a|b|c)"},
                          {"split(listed, \",\", 0)", "(a|bc)"},
                          {"split(holes)", "(a|||b|)"},
                          {"split(holes, \",\", 3)", "(a|b)"},
                          {"split(holes, \",\", 2)", "(a|b)"},
                          {"split(\"a\", \",\", \"2\")", "!Split characteristic argument must be an integer"},
                      });
    lang.eval("split(wide)");
    std::vector<std::string> f = texts_of(lang.last());
    // The size is asserted before the elements are indexed. Characters of the first field beyond
    // 8192 are dropped and do not become a field of their own.
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], std::string(8192, 'x'));
    EXPECT_EQ(f[1], "y");
    // A string of several pieces splits as the same text held short.
    std::string text;
    // 1200 times 6 characters is 7200. The ";" is no separator here, so each round gives one empty
    // field, dropped by mode 2, and "ab;c".
    for (int i = 0; i < 1200; ++i) text += ",,ab;c";
    set_external("longtext", make_string(text));
    std::vector<std::string> want(1200, "ab;c");
    {
        // 1200 fields need more than the usual 64. The block ends the raised limit before the next
        // eval.
        ListLimit room(2000);
        lang.eval("split(longtext, \",\", 2)");
        EXPECT_EQ(texts_of(lang.last()), want);
        EXPECT_EQ(lang.last().un.llength, 1200);
    }
    EXPECT_EQ(lang.eval("split(\",ab;c,,ab;c\", \",\", 2)"), "(ab;c|ab;c)");
}

TEST(ListBuiltins, SplitFieldLimitAndAttributes) {
    Lang lang;
    std::string sixty_four, sixty_five;
    // The text is 128 characters and ends in a comma, which makes the 65th field an empty one.
    // Cutting it to 127 removes that comma and with it the field.
    for (int i = 0; i < 64; ++i) sixty_four += "a,";
    set_external("s64", make_string(sixty_four));                  // 65 fields, the last empty
    set_external("s63", make_string(sixty_four.substr(0, 127)));   // 64 fields
    EXPECT_EQ(lang.eval("length(split(s63))"), "64");
    EXPECT_EQ(lang.eval("split(s64)"), "!Split list length exceeds maximum list size");
    // The empty last field is dropped before it counts, so the text that failed above now fits.
    EXPECT_EQ(lang.eval("length(split(s64, \",\", 2))"), "64");

    set_external("tagged", make_string("a,b", '*'));
    lang.eval("split(tagged)");
    EXPECT_EQ(lang.last().un.lattr, '*');
    EXPECT_EQ(attrs_of(lang.last()), "**");
    // Fields of a list take their element's mark with bit 0, else the list's.
    set_external("marked", make_list({{"a,b", '!'}, {"c", ' '}, {"d", '+'}}, '*'));
    lang.eval("split(marked)");
    EXPECT_EQ(texts_of(lang.last()), (std::vector<std::string>{"a", "b", "c", "d"}));
    // a and b both come from the element marked '!'. The blank mark of c is kept as it is and not
    // replaced by the list's '*'.
    EXPECT_EQ(attrs_of(lang.last()), "!! +");
    EXPECT_EQ(lang.last().un.lattr, '*');
    lang.eval("split(marked, \",\", 0)");
    // The joined text is "a,bcd", so the second field is made of three elements with different
    // marks, and the list's mark is used instead.
    EXPECT_EQ(texts_of(lang.last()), (std::vector<std::string>{"a", "bcd"}));
    EXPECT_EQ(attrs_of(lang.last()), "**");
}

// ---- sort against std::stable_sort ----

bool byte_less(const std::string &a, const std::string &b) {
    // memcmp compares bytes as unsigned, so "\xff" sorts after the ASCII letters. If the common
    // part is equal, the shorter text comes first: "ab" before "abc".
    int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c != 0 ? c < 0 : a.size() < b.size();
}

TEST(ListBuiltins, SortAgreesWithStableSort) {
    ListLimit room(2000);
    std::mt19937 rng(3134);
    // The length 8 is given explicitly, and the NUL is added as a separate string because a C
    // string would end at it.
    const std::string alphabet = std::string("aAbB\x01\x7f\xe9\xff", 8) + std::string(1, '\0');
    for (int round = 0; round < 120; ++round) {
        Lang lang;
        // The + 1 belongs to the last arm alone. Rounds 0 to 2 have exactly 0, 1 and 2 keys,
        // rounds up to 99 have 1 to 40, and the rest have up to 1500, which is why the list limit
        // is raised.
        int n = round < 3 ? round : static_cast<int>(rng() % (round < 100 ? 40 : 1500)) + 1;
        std::vector<std::string> keys;
        std::vector<Element> key_elements, partners;
        for (int i = 0; i < n; ++i) {
            std::string k;
            // Keys of 0 to 3 characters repeat often, so the order of equal keys is really put to
            // the test.
            for (int len = rng() % 4; len > 0; --len) k += alphabet[rng() % alphabet.size()];
            keys.push_back(k);
            key_elements.push_back({k, static_cast<char>('A' + i % 26)});
            partners.push_back({std::to_string(i), static_cast<char>('a' + i % 26)});
        }
        set_external("keys", make_list(key_elements, '+'));
        set_external("partners", make_list(partners));
        // 0 is the descending order; 7 stands beside 1 to show that a nonzero number other than 1
        // sorts ascending.
        for (int order : {1, 0, 7}) {
            SCOPED_TRACE("round " + std::to_string(round) + " order " + std::to_string(order));
            std::vector<int> index(n);
            std::iota(index.begin(), index.end(), 0);
            // Indexes are sorted instead of keys, so the result also gives the wanted order of the
            // partners. Descending swaps the arguments of the comparison and does not reverse the
            // result, because a reversed result would turn equal keys round.
            std::stable_sort(index.begin(), index.end(), [&](int a, int b) {
                return order == 0 ? byte_less(keys[b], keys[a]) : byte_less(keys[a], keys[b]);
            });
            std::vector<std::string> want_keys, want_partners;
            std::string want_key_attrs, want_partner_attrs;
            for (int i : index) {
                want_keys.push_back(keys[i]);
                want_partners.push_back(std::to_string(i));
                want_key_attrs += static_cast<char>('A' + i % 26);
                want_partner_attrs += static_cast<char>('a' + i % 26);
            }
            // The exchange argument has to be a variable of the context and is reordered in place,
            // so partners is copied into x afresh for each order. The key list is read from the
            // external again, in its input order.
            lang.eval("x = partners; sort(keys, " + std::to_string(order) + ", x)");
            ASSERT_NE(lang.code, 0);
            EXPECT_EQ(texts_of(lang.last()), want_keys);
            EXPECT_EQ(attrs_of(lang.last()), want_key_attrs);
            EXPECT_EQ(lang.last().un.lattr, '+');
            EXPECT_EQ(lang.last().un.llength, n);
            lang.eval("x");
            EXPECT_EQ(texts_of(lang.last()), want_partners);
            EXPECT_EQ(attrs_of(lang.last()), want_partner_attrs);
            EXPECT_EQ(lang.last().un.llength, n);
            if (order == 1) {
                lang.eval("sort(keys)");
                EXPECT_EQ(texts_of(lang.last()), want_keys);
            }
        }
    }
}

// Both forms of the ordering, on keys that share long prefixes and hold
// NUL and high bytes, so that texts equal in their first 8 bytes are
// common.
TEST(ListBuiltins, SortFormsAgreeWithStableSort) {
    std::mt19937 rng(2219);
    const std::string alphabet = std::string("a\0\xff", 3);
    // The second and third stems differ in their eighth byte, and the last continues the second
    // past 8 bytes, so some keys are decided early and others only in their tails.
    const std::string stems[] = {"", "abcdefgh", std::string("abcdefg\0", 8), "abcdefghijk"};
    for (int round = 0; round < 60; ++round) {
        int n = static_cast<int>(rng() % 3000);
        std::vector<std::string> keys;
        for (int i = 0; i < n; ++i) {
            std::string k = stems[rng() % 4];
            for (int len = rng() % 4; len > 0; --len) k += alphabet[rng() % alphabet.size()];
            keys.push_back(k);
        }
        // Presorted shapes, with their equal keys, give long runs both ways.
        if (round % 3 == 1) std::stable_sort(keys.begin(), keys.end(), byte_less);
        if (round % 3 == 2)
            std::stable_sort(keys.begin(), keys.end(), [](auto &a, auto &b) { return byte_less(b, a); });
        for (bool descending : {false, true}) {
            std::vector<int> index(n);
            std::iota(index.begin(), index.end(), 0);
            std::stable_sort(index.begin(), index.end(), [&](int a, int b) {
                return descending ? byte_less(keys[b], keys[a]) : byte_less(keys[a], keys[b]);
            });
            std::vector<std::string> want;
            for (int i : index) want.push_back(std::to_string(i));
            // Each function and direction gets a newly built chain, since the previous one was
            // sorted in place and then disposed of.
            for (auto sort : {sy_sort_elements, sy_sort_chain}) {
                std::vector<Element> elements;
                for (int i = 0; i < n; ++i) elements.push_back({keys[i]});
                sy_value v = make_list(elements);
                // The node's attribute field carries nothing here, so mark
                // each node through its prev field with its input index.
                int i = 0;
                // The index is stored plus 1, so that no mark is a null pointer, and 1 is taken
                // off when it is read back. The marks are not real addresses, so each prev is set
                // to null again before the value is disposed of.
                for (bigvstringl *p = v.un.lvalue; p != nullptr; p = p->link, ++i)
                    p->prev = reinterpret_cast<bigvstringl *>(static_cast<uintptr_t>(i + 1));
                sort(&v.un.lvalue, descending);
                std::vector<std::string> got;
                for (bigvstringl *p = v.un.lvalue; p != nullptr; p = p->link) {
                    got.push_back(std::to_string(reinterpret_cast<uintptr_t>(p->prev) - 1));
                    p->prev = nullptr;
                }
                EXPECT_EQ(got, want) << "round " << round << (descending ? " descending" : "")
                                     << (sort == sy_sort_chain ? " on the chain" : "");
                sy_dispose_value(&v);
            }
        }
    }
}

TEST(ListBuiltins, SortCases) {
    Lang lang;
    set_external("empty", make_list({}));
    set_external("ext", make_list({{"q"}}));
    // The rows build on each other. With k as b, a, b, a the ascending order takes positions 2, 4,
    // 1, 3, so x becomes (2|4|1|3). k itself is left as it was, so the descending sort takes
    // positions 1, 3, 2, 4 of the reordered x and gives (2|1|4|3). The last row shows that unequal
    // lengths are noticed before y is touched.
    check_cases(lang, {
                          {"sort({\"b\", \"A\", \"a\", \"ab\"})", "(A|a|ab|b)"},
                          {"sort({\"b\", \"A\", \"a\", \"ab\"}, 0)", "(b|ab|a|A)"},
                          {"sort(empty)", "()"},
                          {"k = {\"b\", \"a\", \"b\", \"a\"}; x = {\"1\", \"2\", \"3\", \"4\"}; sort(k, 1, x)",
                           "(a|a|b|b)"},
                          {"x", "(2|4|1|3)"},
                          {"sort(k, 0, x)", "(b|b|a|a)"},
                          {"x", "(2|1|4|3)"}, // x was already reordered once
                          {"sort(\"ba\")", "!Nonlist key argument given to sort"},
                          {"sort(k, \"1\")", "!Nonnumeric ordering argument given to sort"},
                          {"sort(k, 1, 5)", "!Sort exchange argument must be a variable"},
                          {"sort(k, 1, nothere)", "!sort exchange argument must be a defined variable"},
                          {"sort(k, 1, ext)", "!Sort exchange argument cannot be an external variable"},
                          {"s = \"abcd\"; sort(k, 1, s)", "!sort exchange argument must be list variable"},
                          {"y = {\"1\"}; sort(k, 1, y)", "!sort key and exchange list lengths are unequal"},
                          {"y", "(1)"},
                      });
    Lang bare(0);
    EXPECT_EQ(bare.eval("sort({\"b\", \"a\"}, 1, x)"), "!No variable table to store sort result");
    // Without an exchange list no variable table is needed, so the same context sorts normally.
    EXPECT_EQ(bare.eval("sort({\"b\", \"a\"})"), "(a|b)");
}

// ---- pop, pull, push and put ----

TEST(ListBuiltins, PopAndPull) {
    Lang lang;
    set_external("empty", make_list({}));
    set_external("marked", make_list({{"m", '!'}, {"n", ' '}}, '*'));
    // pop takes the first element and pull the last. The emptied x is still a defined list of
    // length 0, so the next call complains about missing elements and not about the variable.
    // Pulling the empty text out of {"a", ""} is a success whose result happens to be empty.
    check_cases(lang, {
                          {"x = {\"x\", \"y\", \"z\"}; pop(x)", "x"},
                          {"x", "(y|z)"},
                          {"pull(x)", "z"},
                          {"x", "(y)"},
                          {"pop(x)", "y"},
                          {"x", "()"},
                          {"length(x)", "0"},
                          {"pop(x)", "!pop list must contain at least one element"},
                          {"pull(x)", "!pull list must contain at least one element"},
                          {"x = {\"a\", \"\"}; pull(x)", ""},
                          {"pop(5)", "!pop argument must be a variable"},
                          {"pull(\"x\")", "!pull argument must be a variable"},
                          {"pop(nothere)", "!pop argument must be a defined variable"},
                          {"pull(nothere)", "!pull argument must be a defined variable"},
                          {"pop(empty)", "!pop argument must be a defined variable"}, // externals are not asked
                          {"s = \"abc\"; pop(s)", "!pop argument must be a list"},
                          {"pull(s)", "!pull argument must be a list"},
                          {"x = {\"a\", \"b\"}; pop(x[2])", "a"}, // subscripts are ignored
                      });
    // The external is assigned to m first, because pop and pull accept variables of the context
    // and do not look at externals.
    lang.eval("m = marked; pop(m)");
    EXPECT_EQ(lang.last().tvalue, sy_string_type);
    EXPECT_EQ(lang.last().un.sattr, '!');
    lang.eval("pull(m)");
    EXPECT_EQ(lang.last().un.sattr, '*'); // a blank element takes the list's mark
    lang.eval("x = {\"a\", \"b\", \"c\"}; pull(x); x");
    EXPECT_EQ(lang.last().un.llength, 2);

    Lang bare(0);
    EXPECT_EQ(bare.eval("pop(x)"), "!No variable table to pop value out of");
    EXPECT_EQ(bare.eval("pull(x)"), "!No variable table to pull value out of");
}

TEST(ListBuiltins, PushAndPut) {
    Lang lang;
    set_external("long", make_string(std::string(8193, 'w')));
    set_external("full", make_string(std::string(8192, 'w')));
    set_external("tagged", make_string("t", '+'));
    // push puts its arguments in front one after another, so the last one ends up first: "a", "b"
    // on (old) gives (b|a|old). put appends them in the given order. split("") serves as the way
    // to get an empty list into a variable, and the numbers 5 and 25 are stored as text.
    check_cases(lang, {
                          {"x = {\"old\"}; push(x, \"a\", \"b\")", "(b|a|old)"},
                          {"x", "(b|a|old)"},
                          {"put(x, \"c\", \"d\")", "(b|a|old|c|d)"},
                          {"e = split(\"\"); push(e, \"one\")", "(one)"},
                          {"length(e)", "1"},
                          {"e = split(\"\"); put(e, \"one\")", "(one)"},
                          {"length(e)", "1"},
                          {"n = split(\"\"); push(n, 5, 25)", "(25|5)"},
                          {"push(5, \"a\")", "!push list argument must be a variable"},
                          {"put(5, \"a\")", "!put list argument must be a variable"},
                          {"push(nothere, \"a\")", "!push list argument must be a defined variable"},
                          {"put(nothere, \"a\")", "!put list argument must be a defined variable"},
                          {"s = \"abc\"; push(s, \"a\")", "!first push argument must be a list"},
                          {"put(s, \"a\")", "!first put argument must be a list"},
                          {"y = {\"z\"}; push(y, \"a\", {\"b\"})", "!second push argument must be a string"},
                          {"y", "(a|z)"}, // what went in before the failure stays
                          {"put(y, \"b\", {\"c\"})", "!second put argument must be a string"},
                          {"y", "(a|z|b)"},
                          {"push(y, long)", "!push string is too long to insert into list"},
                          {"put(y, long)", "!put string too long to insert into list"},
                          {"put(y, full); length(y[4])", "8192"},
                          {"y", "(a|z|b|" + std::string(8192, 'w') + ")"},
                      });
    lang.eval("t = split(\"\"); push(t, tagged)");
    // The new element takes the mark of the pushed string.
    EXPECT_EQ(attrs_of(lang.last()), "+");

    // Up to the list limit and no further; what went in first stays.
    std::string up_to_63 = "f = {\"0\"}";
    // "0" and the numbers 1 to 62 make 63 elements, one below the limit.
    for (int i = 1; i < 63; ++i) up_to_63 += "; put(f, \"" + std::to_string(i) + "\")";
    lang.eval(up_to_63);
    EXPECT_EQ(lang.eval("length(f)"), "63");
    // "63" still fits as the 64th element and "64" is refused. The call fails, yet the list keeps
    // length 64 with "63" at its end.
    EXPECT_EQ(lang.eval("put(f, \"63\", \"64\")"), "!put would exceed maximum list size");
    EXPECT_EQ(lang.eval("length(f)"), "64");
    EXPECT_EQ(lang.eval("f[-1]"), "63");
    EXPECT_EQ(lang.eval("push(f, \"x\")"), "!push would exceed maximum list size");
    // The refused push has left the front of the list alone.
    EXPECT_EQ(lang.eval("f[1]"), "0");

    Lang bare(0);
    EXPECT_EQ(bare.eval("push(x, \"a\")"), "!No variable table to push value into");
    EXPECT_EQ(bare.eval("put(x, \"a\")"), "!No variable table to put value into");
}

// An argument that assigns something else to the variable being filled
// ends the call instead of writing into a value that is no longer a list.
TEST(ListBuiltins, PushNoticesTheVariableChanging) {
    Lang lang;
    // "b" goes in first, then the third argument turns x into the integer 5. The type is checked
    // again before the next insertion, so the call fails, and the assignment is not undone.
    EXPECT_EQ(lang.eval("x = {\"a\"}; push(x, \"b\", x = 5)"), "!first push argument must be a list");
    EXPECT_EQ(lang.eval("x"), "5");
    // The arguments take both elements out of the list that is being filled, and put returns them
    // in the same order, so y ends as it began.
    EXPECT_EQ(lang.eval("y = {\"a\", \"b\"}; put(y, pop(y), pop(y))"), "(a|b)");
}

TEST(ListBuiltins, VariablesNeedAContext) {
    Lang lang;
    // With the context gone the names still get through the parse, so the "!" in the expected text
    // shows that the run refused them. sort is on the list because of its exchange variable.
    lang.drop_context();
    for (const char *code : {"pop(x)", "pull(x)", "push(x, \"a\")", "put(x, \"a\")", "sort({\"a\"}, 1, x)"})
        EXPECT_EQ(lang.eval(code), "!Variables not allowed") << code;
}

}  // namespace
