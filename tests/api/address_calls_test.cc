// address_calls_test.cc - the address calls on site-a: counting and
// indexing a list's addresses through groups, the properties of the
// handle and single-address forms, splitting one address, the bare
// address check and its 252-character bound, quoting a local part held
// against a dot-atom check of the test's own, the context switches, the
// refusal before start-up, and the counts, names and addresses of the
// address corpus held against Python's email package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "header/python_oracle.h"
#include "support/testkit.h"
#include "vorl/address/parse.h"
#include "vorl/api/address.h"
#include "vorl/api/enqueue.h"
#include "vorl/api/lifecycle.h"
#include "vorl/enqueue/context.h"
#include "vorl/status.h"
#include "vorl/x400/address.h"

namespace {

using vorl::test::from_hex;
using vorl::test::to_hex;

api_descriptor desc(std::string &s) { return {s.data(), static_cast<uint32_t>(s.size())}; }

int len(const std::string &s) { return static_cast<int>(s.size()); }

// A call's code and the text it delivered.
struct Answer {
    int32_t status;
    std::string text;
};
bool operator==(const Answer &a, const Answer &b) { return a.status == b.status && a.text == b.text; }
std::ostream &operator<<(std::ostream &o, const Answer &a) { return o << a.status << " \"" << a.text << "\""; }

// A camel-form call delivering into a buffer of 252 characters and a NUL.
template <typename Call>
Answer camel(Call call) {
    char out[253];
    int n = 252;
    const int32_t status = call(out, &n);
    return {status, status == VORL__OK ? std::string(out, static_cast<size_t>(n)) : ""};
}

Answer get(VORL_address_list h, int index) {
    return camel([&](char *out, int *n) { return VORLaddressGet(h, index, out, n); });
}

Answer get_property(VORL_address_list h, int index, int number) {
    return camel([&](char *out, int *n) { return VORLaddressGetProperty(h, index, number, out, n); });
}

Answer property(const std::string &text, int number) {
    return camel([&](char *out, int *n) { return VORLgetAddressProperty(text.data(), len(text), number, out, n); });
}

// A parsed list that frees itself.
struct List {
    VORL_address_list handle = nullptr;
    int count = -1;
    int32_t status = VORL__BAD;
    explicit List(const std::string &text) { status = VORLaddressParseList(&handle, &count, text.data(), len(text)); }
    ~List() { VORLaddressDispose(handle); }
};

class ApiAddress : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        ASSERT_EQ(VORL_initialize(0), VORL__OK);
    }
    void TearDown() override { VORL_done(); }
    vorl::test::Installation inst_;
};

// ---- handles ----

TEST_F(ApiAddress, GroupsCountEachMemberAndIndexesWalkThem) {
    List list("a@one.example, Team: b@two.example, Carl <c@three.example>;, Empty:;, d@four.example");
    ASSERT_EQ(list.status, VORL__OK);
    ASSERT_EQ(list.count, 4);
    struct Row {
        int index;
        int32_t status;
        const char *text;
    } rows[] = {
        {1, VORL__OK, "a@one.example"},     {2, VORL__OK, "b@two.example"},
        {3, VORL__OK, "Carl <c@three.example>"}, {4, VORL__OK, "d@four.example"},
        {5, VORL__NO, ""},                  {0, VORL__NO, ""},
        {-1, VORL__NO, ""},
    };
    for (const Row &r : rows) {
        const Answer a = get(list.handle, r.index);
        EXPECT_EQ(a.status, r.status) << r.index;
        EXPECT_EQ(a.text, r.text) << r.index;
    }
    EXPECT_EQ(get(nullptr, 1).status, VORL__NO);
    EXPECT_EQ(get_property(nullptr, 1, 1).status, VORL__NO);

    List only_empty("Nobody:;");
    EXPECT_EQ(only_empty.status, VORL__OK);
    EXPECT_EQ(only_empty.count, 0);
    EXPECT_EQ(get(only_empty.handle, 1).status, VORL__NO);
}

TEST_F(ApiAddress, HandlePropertiesByNumber) {
    List list("\"Q. Public\" <@hop1.example,@hop2.example:q@x.example>, Joe <j@y.example>");
    ASSERT_EQ(list.count, 2);
    struct Row {
        int index, number;
        int32_t status;
        const char *text;
    } rows[] = {
        {1, 1, VORL__OK, "@hop1.example,@hop2.example:q@x.example"},  // the renderer's route form
        {1, 2, VORL__OK, "x.example"},
        {1, 4, VORL__OK, "q"},
        {1, 5, VORL__OK, "\"Q. Public\""},  // the handle form keeps the quotes
        {1, 6, VORL__OK, "\"Q. Public\" <@hop1.example,@hop2.example:q@x.example>"},
        {1, 7, VORL__OK, "@hop1.example,@hop2.example:"},
        {2, 2, VORL__OK, "y.example"},
        {2, 7, VORL__OK, ""},
        {2, 6, VORL__OK, "Joe <j@y.example>"},
        {2, 3, VORL__BAD, ""},
        {2, 8, VORL__BAD, ""},
        {2, 0, VORL__BAD, ""},
        {3, 1, VORL__NO, ""},
    };
    for (const Row &r : rows) {
        const Answer a = get_property(list.handle, r.index, r.number);
        EXPECT_EQ(a.status, r.status) << r.index << "/" << r.number;
        EXPECT_EQ(a.text, r.text) << r.index << "/" << r.number;
    }
    // A bare local part gets site-a's local host name.
    List bare("bare");
    EXPECT_EQ(get_property(bare.handle, 1, 1).text, "bare@site-a.example");
}

TEST_F(ApiAddress, ParseListFormsAndHosts) {
    // Nothing parsable: no handle, no addresses, yet a success.
    List none(" , ,");
    EXPECT_EQ(none.status, VORL__OK);
    EXPECT_EQ(none.handle, nullptr);
    EXPECT_EQ(none.count, 0);

    // The caller's host for a bare local part; a host above 252 refused.
    VORL_address_list h = reinterpret_cast<VORL_address_list>(&h);
    int count = -1;
    ASSERT_EQ(VORLaddressParseList2(&h, &count, "postmaster", 10, "gw.example", 10), VORL__OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(get(h, 1).text, "postmaster@gw.example");
    VORLaddressDispose(h);
    const std::string long_host(253, 'h');
    EXPECT_EQ(VORLaddressParseList2(&h, &count, "postmaster", 10, long_host.data(), len(long_host)),
              VORL__STRTRUERR);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(count, 0);

    // The descriptor form, a text past 8192 characters (the chain), and
    // the output descriptors.
    std::string text;
    for (int i = 0; i < 700; ++i) text += (i ? ", " : "") + std::string("user") + std::to_string(i) + "@x.example";
    ASSERT_GT(text.size(), 8192u);
    api_descriptor in = desc(text);
    int32_t n = -1;
    ASSERT_EQ(VORL_address_parse_list(&h, &n, &in), VORL__OK);
    EXPECT_EQ(n, 700);
    char buf[40];
    api_descriptor out{buf, sizeof buf};
    os_uword got = 0;
    ASSERT_EQ(VORL_address_get(h, 700, &out, &got), VORL__OK);
    EXPECT_EQ(std::string(buf, got), "user699@x.example");
    out.dsc_w_length = 5;
    EXPECT_EQ(VORL_address_get_property(h, 700, 2, &out, &got), VORL__STRTRU);
    EXPECT_EQ(std::string(buf, got), "x.exa");
    api_descriptor no_pointer{nullptr, 10};
    EXPECT_EQ(VORL_address_get(h, 1, &no_pointer, &got), VORL__INVSTRDES);
    EXPECT_EQ(VORL_address_dispose(h), VORL__OK);
    EXPECT_EQ(VORL_address_dispose(nullptr), VORL__OK);
    n = 7;
    EXPECT_EQ(VORL_address_parse_list(&h, &n, &no_pointer), VORL__INVSTRDES);
    EXPECT_EQ(h, nullptr);
}

// ---- single addresses ----

TEST_F(ApiAddress, SingleAddressProperties) {
    struct Row {
        const char *text;
        int number;
        int32_t status;
        const char *result;
    } rows[] = {
        {"\"Joe Q\" <j@x.example>", 5, VORL__OK, "Joe Q"},  // quotes taken off
        {"Joe <j@x.example>", 2, VORL__OK, "x.example"},
        {"Joe <j@x.example>", 1, VORL__OK, "j@x.example"},
        {"Joe <j@x.example>", 6, VORL__OK, "Joe <j@x.example>"},
        {"<@r.example:j@x.example>", 7, VORL__OK, "@r.example:"},
        {"j@x.example", 7, VORL__OK, ""},
        {"Joe <j@x.example>", 3, VORL__OK, "Joe"},
        {"j@x.example (Joe Bloggs)", 3, VORL__OK, "Joe Bloggs"},
        {"(first) j@x.example (second)", 3, VORL__OK, "first second"},
        {"plain@x.example", 3, VORL__OK, "plain"},
        {"Team: m1@x.example, m2@x.example;", 1, VORL__OK, "m1@x.example"},  // a group is its first member
        {"Nobody:;", 1, VORL__OK, ""},
        {"a@x.example, b@x.example", 1, VORL__NO, ""},
        {"a@x.example, b@x.example", 3, VORL__NO, ""},
        {"", 1, VORL__PARSE, ""},
        {"\"Joe <joe@x>, b@c", 3, VORL__PARSE, ""},
        {"Joe <j@x.example>", 8, VORL__BAD, ""},
        {"Joe <j@x.example>", 0, VORL__BAD, ""},
    };
    for (const Row &r : rows) {
        const Answer a = property(r.text, r.number);
        EXPECT_EQ(a.status, r.status) << r.text << " / " << r.number;
        EXPECT_EQ(a.text, r.result) << r.text << " / " << r.number;
    }
    const std::string too_long(8193, 'a');
    EXPECT_EQ(property(too_long, 1).status, VORL__STRTRUERR);
    std::string text = "Joe <j@x.example>";
    api_descriptor in = desc(text);
    char buf[10];
    api_descriptor out{buf, sizeof buf};
    os_uword got = 0;
    EXPECT_EQ(VORL_get_address_property(&in, 2, &out, &got), VORL__OK);
    EXPECT_EQ(std::string(buf, got), "x.example");
    EXPECT_EQ(VORL_get_address_property(&in, 6, &out, &got), VORL__STRTRU);
    EXPECT_EQ(std::string(buf, got), "Joe <j@x.e");
}

// The name attributes of an X.400-style local part need the O/R reader;
// until the build has one, the personal name is the local part.
TEST_F(ApiAddress, PersonalNameOfAnOrLocalPart) {
    struct Row {
        const char *text, *name, *local;
    } rows[] = {
        {"/G=Given/S=Sur/GQ=Jr/@gw.example", "Given Sur Jr", "/G=Given/S=Sur/GQ=Jr/"},
        {"/PN=Given.Sur/@gw.example", "Given Sur", "/PN=Given.Sur/"},
        {"/S=Sur/G=Given/@gw.example", "Given Sur", "/S=Sur/G=Given/"},
    };
    const bigvstring probe = vorl::test::big(rows[0].text);
    ap_address_list *tree = x400_ap_parse(&probe);
    const bool reader = tree != nullptr;
    ap_dispose_address_list(tree);
    for (const Row &r : rows) {
        const Answer a = property(r.text, 3);
        EXPECT_EQ(a.status, VORL__OK) << r.text;
        EXPECT_EQ(a.text, reader ? r.name : r.local) << r.text;
    }
    if (!reader) GTEST_SKIP() << "no O/R address reader in this build: the local part stands for the name";
}

TEST_F(ApiAddress, ParseAddressDeliversRouteLocalPartAndDomain) {
    char route[10], local[253], domain[253];
    int rn = 9, ln = 252, dn = 252;
    const std::string text = "Joe <@relay.example:joe@x.example>";
    // The route is cut; the local part and the domain still arrive.
    EXPECT_EQ(VORLparseAddress(text.data(), len(text), route, &rn, local, &ln, domain, &dn), VORL__OK);
    EXPECT_EQ(std::string(route, rn), "@relay.ex");
    EXPECT_EQ(std::string(local, ln), "joe");
    EXPECT_EQ(std::string(domain, dn), "x.example");
    rn = 9, ln = 252, dn = 2;
    EXPECT_EQ(VORLparseAddress(text.data(), len(text), route, &rn, local, &ln, domain, &dn), VORL__STRTRU);
    EXPECT_EQ(std::string(domain, dn), "x.");

    const std::string two = "a@x.example, b@y.example";
    EXPECT_EQ(VORLparseAddress(two.data(), len(two), route, &rn, local, &ln, domain, &dn), VORL__NO);
    EXPECT_EQ(VORLparseAddress("", 0, route, &rn, local, &ln, domain, &dn), VORL__PARSE);

    std::string t = "user@host.example";
    api_descriptor in = desc(t);
    char r2[20], l2[20], d2[20];
    api_descriptor rd{r2, 20}, ld{l2, 20}, dd{d2, 20}, bad{nullptr, 20};
    os_uword rl = 9, ll = 9, dl = 9;
    EXPECT_EQ(VORL_parse_address(&in, &rd, &rl, &ld, &ll, &dd, &dl), VORL__OK);
    EXPECT_EQ(rl, 0);
    EXPECT_EQ(std::string(l2, ll), "user");
    EXPECT_EQ(std::string(d2, dl), "host.example");
    // A bad descriptor stops the deliveries after it.
    dl = 9;
    EXPECT_EQ(VORL_parse_address(&in, &rd, &rl, &bad, &ll, &dd, &dl), VORL__INVSTRDES);
    EXPECT_EQ(dl, 9);
}

// ---- the bare-address check ----

// The list written into a buffer of 8193 bytes, checked with the host
// given: the code, the length given back and the buffer after the call.
struct Checked {
    int32_t status;
    int length;
    std::string buffer;
    std::string text() const { return buffer.substr(0, static_cast<size_t>(std::max(length, 0))); }
    bool unchanged(const std::string &in) const {
        return length == static_cast<int>(in.size()) && buffer.compare(0, in.size(), in) == 0;
    }
};
Checked check(const std::string &text, int capacity = 8192, const std::string &host = "gw.example") {
    std::string buffer(8193, '\0');
    std::memcpy(buffer.data(), text.data(), std::min(text.size(), buffer.size()));
    int n = len(text);
    const int32_t status = VORLaddressCheck(buffer.data(), &n, capacity, host.data(), len(host));
    return {status, n, buffer};
}

TEST(ApiAddressCheck, JoinsBareAddresses) {
    EXPECT_EQ(check("Joe Bloggs <joe@x.example>, k@y.example").text(), "joe@x.example,k@y.example");
    EXPECT_EQ(check("Team: a@x.example, <@r.example:b@y.example>;, Nobody:;, c@z.example").text(),
              "a@x.example,@r.example:b@y.example,c@z.example");
    EXPECT_EQ(check("postmaster").text(), "postmaster@gw.example");
    // A list whose only element is an empty group has no bare addresses.
    const Checked empty = check("Nobody:;");
    EXPECT_EQ(empty.status, VORL__OK);
    EXPECT_EQ(empty.text(), "");
    // No list, or too much input: refused, the buffer as it was.
    for (const char *text : {" , ", "\"Joe <joe@x>, b@c"}) {
        const Checked c = check(text);
        EXPECT_EQ(c.status, VORL__NO) << text;
        EXPECT_TRUE(c.unchanged(text)) << text;
    }
    EXPECT_EQ(check(std::string(8193, 'a')).status, VORL__NO);
    EXPECT_EQ(check("a@x.example", 8192, std::string(253, 'h')).status, VORL__NO);
    // A result longer than the capacity is cut and refused.
    std::string buffer = "Joe <joe@x.example>";
    int n = len(buffer);
    EXPECT_EQ(VORLaddressCheck(buffer.data(), &n, 5, "h", 1), VORL__STRTRUERR);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(buffer.substr(0, 6), std::string("joe@x\0", 6));
}

TEST(ApiAddressCheck, RefusesAJoinedTextPast252) {
    // Eleven addresses of 20 characters, each with its comma, are 231
    // characters; the last address makes the text 252, then 253.
    auto list = [](int last_length) {
        std::string text;
        for (int i = 0; i < 11; ++i) text += "u" + std::to_string(10 + i) + "@domain.example.a,";
        const std::string tail = "v@" + std::string(static_cast<size_t>(last_length - 2), 'd');
        return std::make_pair(text + tail, text.size() + tail.size());
    };
    for (int last : {21, 22}) {
        const auto [text, joined] = list(last);
        ASSERT_EQ(joined, static_cast<size_t>(231 + last));
        const Checked c = check(text);
        if (joined <= 252) {
            EXPECT_EQ(c.status, VORL__OK);
            EXPECT_EQ(c.text(), text);
        } else {
            EXPECT_EQ(c.status, VORL__STRTRUERR);
            EXPECT_TRUE(c.unchanged(text)) << "the buffer stays unchanged";
        }
    }
}

// ---- quoting ----

// RFC 822: an atom is ASCII from 33 to 126 without the specials; a
// dot-atom local part is atoms between single dots.
bool dot_atom(const std::string &s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '.') {
            if (s[i + 1] == '.') return false;
            continue;
        }
        if (c < 33 || c > 126 || std::strchr("()<>@,;:\\\".[]", c) != nullptr) return false;
    }
    return true;
}

std::string quoted(const std::string &s) {
    std::string q = "\"";
    for (char c : s) q += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    return q + "\"";
}

Answer quote_camel(const std::string &local, int capacity = 252) {
    std::string buffer(static_cast<size_t>(capacity) + 1, 'X');
    std::memcpy(buffer.data(), local.c_str(), local.size() + 1);
    int n = capacity;
    const int32_t status = VORLquoteaddress(buffer.data(), &n);
    if (status == VORL__OK || status == VORL__STRTRU) {
        EXPECT_EQ(buffer[static_cast<size_t>(n)], '\0');
    }
    return {status, buffer.substr(0, static_cast<size_t>(n))};
}

TEST(ApiAddressQuote, QuotesWhatIsNoDotAtom) {
    std::vector<std::string> cases = {"given.sur", "a b", "a..b", ".a", "a.", "", "a\"b", "a\\b", "o'brien",
                                      "x+tag=1", "a,b", "a@b", "(c)", "[x]", "#!$%&*/?^_`{|}~", "tab\there"};
    // Random texts over an alphabet heavy in specials and dots.
    const std::string alphabet = "ab.. \"\\()<>@,;:[]!#~-";
    std::mt19937 rng(20261230);
    for (int i = 0; i < 400; ++i) {
        std::string s;
        for (int k = static_cast<int>(rng() % 8); k > 0; --k) s += alphabet[rng() % alphabet.size()];
        cases.push_back(s);
    }
    for (const std::string &local : cases) {
        const std::string expected = dot_atom(local) ? local : quoted(local);
        EXPECT_EQ(quote_camel(local), (Answer{VORL__OK, expected})) << local;
        std::string buffer = local + std::string(40, ' ');
        api_descriptor d = desc(buffer);
        os_uword n = static_cast<os_uword>(local.size());
        EXPECT_EQ(VORL_quote_address(&d, &n), VORL__OK) << local;
        EXPECT_EQ(buffer.substr(0, n), expected) << local;
    }
}

TEST(ApiAddressQuote, CutsAndLimits) {
    // A result that does not fit the caller's capacity is cut.
    const Answer cut = quote_camel("a b", 4);
    EXPECT_EQ(cut.status, VORL__STRTRU);
    EXPECT_EQ(cut.text, "\"a b");
    std::string buffer = "a b";
    api_descriptor d = desc(buffer);
    os_uword n = 3;
    EXPECT_EQ(VORL_quote_address(&d, &n), VORL__STRTRU);
    EXPECT_EQ(buffer, "\"a ");
    // More than 252 characters, or more than the descriptor holds.
    std::string long_text(253, 'a');
    api_descriptor l = desc(long_text);
    n = 253;
    EXPECT_EQ(VORL_quote_address(&l, &n), VORL__STRTRUERR);
    n = 254;
    EXPECT_EQ(VORL_quote_address(&d, &n), VORL__STRTRUERR);
    EXPECT_EQ(quote_camel(std::string(253, 'a'), 300).status, VORL__STRTRUERR);
}

// ---- the submission context's switches ----

TEST_F(ApiAddress, SetSpecialsEmptiesTheListAndSetsTheSwitches) {
    mm_context *context = nullptr;
    ASSERT_EQ(VORLstartMessageEnvelope(&context, "", 0, "sender@site-a.example", 21), VORL__OK);
    bigvstringl *list = nullptr;
    new_bigvstringl_cache(&list);
    ASSERT_NE(list, nullptr);
    list->link = nullptr;
    list->prev = nullptr;
    biginitstrings(&list->val, "special@site-a.example");
    context->mm_specials_first = context->mm_specials_last = list;

    EXPECT_EQ(VORLsetSpecials(&context, 3, 7), VORL__OK);
    EXPECT_EQ(context->mm_specials_first, nullptr);  // and the node freed: the leak check holds it
    EXPECT_EQ(context->mm_specials_last, nullptr);
    EXPECT_EQ(context->mm_aliases_allowed, 3);
    EXPECT_EQ(context->mm_keep_order, TRUE);
    EXPECT_EQ(VORL_set_specials(&context, 1, FALSE), VORL__OK);
    EXPECT_EQ(context->mm_aliases_allowed, 1);
    EXPECT_EQ(context->mm_keep_order, FALSE);
    EXPECT_EQ(VORLabortMessage(&context), VORL__OK);

    mm_context *none = nullptr;
    EXPECT_EQ(VORLsetSpecials(&none, 1, 1), VORL__BADCONTEXT);
    EXPECT_EQ(VORL_set_specials(nullptr, 1, 1), VORL__BADCONTEXT);
}

// ---- before start-up ----

TEST(ApiAddressUnstarted, HostDefaultingCallsRefuse) {
    VORL_address_list h = reinterpret_cast<VORL_address_list>(&h);
    int count = 9;
    EXPECT_EQ(VORLaddressParseList(&h, &count, "a@b.example", 11), VORL__NO);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(count, 0);
    std::string text = "a@b.example";
    api_descriptor in = desc(text);
    int32_t n = 9;
    h = reinterpret_cast<VORL_address_list>(&h);
    EXPECT_EQ(VORL_address_parse_list(&h, &n, &in), VORL__NO);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(n, 0);
    char r[253], l[253], d[253];
    int rn = 252, ln = 252, dn = 252;
    EXPECT_EQ(VORLparseAddress("a@b.example", 11, r, &rn, l, &ln, d, &dn), VORL__NO);
    api_descriptor rd{r, 252}, ld{l, 252}, dd{d, 252};
    os_uword rl = 0, ll = 0, dl = 0;
    EXPECT_EQ(VORL_parse_address(&in, &rd, &rl, &ld, &ll, &dd, &dl), VORL__NO);
    EXPECT_EQ(property("a@b.example", 1).status, VORL__NO);
    os_uword got = 0;
    EXPECT_EQ(VORL_get_address_property(&in, 1, &rd, &got), VORL__NO);
    // The calls given a host need no configuration.
    ASSERT_EQ(VORLaddressParseList2(&h, &count, "a", 1, "gw.example", 10), VORL__OK);
    EXPECT_EQ(get(h, 1).text, "a@gw.example");
    VORLaddressDispose(h);
    EXPECT_EQ(check("Joe <a@b.example>").text(), "a@b.example");
    EXPECT_EQ(quote_camel("a b").text, "\"a b\"");
}

// ---- the corpus against Python's email package ----

// For each text, one line: "ok" or "bad" (the header registry's verdict),
// then "R" tokens (registry mailboxes, groups flattened: name, local
// part, domain) and "P" tokens (getaddresses: name, address), fields in
// hex after ":".
constexpr char kOracle[] = R"PY(
import sys
from email import policy
from email.utils import getaddresses

def hx(s):
    return (s or '').encode('utf-8', 'surrogateescape').hex()

for line in sys.stdin:
    text = bytes.fromhex(line.strip()).decode('utf-8', 'surrogateescape')
    out = ['bad']
    try:
        h = policy.default.header_factory('To', text)
        if not any(type(d).__name__ == 'InvalidHeaderDefect' for d in h.defects):
            out = ['ok']
            for g in h.groups:
                for a in g.addresses:
                    out.append('R:%s:%s:%s' % (hx(a.display_name), hx(a.username), hx(a.domain)))
    except Exception:
        out = ['bad']
    try:
        try:
            pairs = getaddresses([text], strict=False)
        except TypeError:
            pairs = getaddresses([text])
        for n, a in pairs:
            if n or a:
                out.append('P:%s:%s' % (hx(n), hx(a)))
    except Exception:
        pass
    print(' '.join(out))
)PY";

struct PyMailbox {
    std::string name, local, domain;
};
struct PyView {
    bool ok = false;
    std::vector<PyMailbox> registry;
    std::vector<std::pair<std::string, std::string>> pairs;
};

std::vector<std::string> fields(const std::string &token) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : token.substr(2)) {
        if (c == ':') {
            out.push_back(from_hex(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(from_hex(cur));
    return out;
}

PyView py_view(const std::string &line) {
    PyView v;
    std::istringstream in(line);
    std::string token;
    in >> token;
    v.ok = token == "ok";
    while (in >> token) {
        const std::vector<std::string> f = fields(token);
        if (token[0] == 'R' && f.size() == 3) v.registry.push_back({f[0], f[1], f[2]});
        if (token[0] == 'P' && f.size() == 2) v.pairs.emplace_back(f[0], f[1]);
    }
    return v;
}

// The address texts of tests/fixtures/addresses: the second field of
// each case line ("\x" and two hex digits stand for a byte in
// rfc_cases.txt).
std::vector<std::string> corpus() {
    std::vector<std::string> out;
    for (const char *file : {"rfc_cases.txt", "broken.txt"}) {
        std::istringstream in(vorl::test::read_file(std::string(VORL_SOURCE_DIR) + "/tests/fixtures/addresses/" + file));
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            const size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            const bool escapes = std::strcmp(file, "rfc_cases.txt") == 0;
            std::string text = line.substr(tab + 1);
            if (!escapes) text = text.substr(0, text.find('\t'));
            std::string bytes;
            for (size_t i = 0; i < text.size(); ++i) {
                if (escapes && text.compare(i, 2, "\\x") == 0 && i + 3 < text.size() &&
                    isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                    isxdigit(static_cast<unsigned char>(text[i + 3]))) {
                    bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
                    i += 3;
                } else {
                    bytes += text[i];
                }
            }
            out.push_back(bytes);
        }
    }
    return out;
}

// A rendered phrase or local part with its quoting taken off.
std::string dequoted(const std::string &s) {
    vstring in = vorl::test::vs(s), out;
    ap_dequote_vstring(&out, &in);
    return vorl::test::str(out);
}

std::string without_blanks(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

bool strict_parse(const std::string &text) {
    const bigvstring b = vorl::test::big(text);
    ap_address_list *list = ap_parse(&b, nullptr);
    ap_dispose_address_list(list);
    return list != nullptr;
}

TEST_F(ApiAddress, CorpusAgreesWithPythonEmail) {
    VORL_REQUIRE_PEER(vorl::test::python_has("email.headerregistry"), "python3 email package");
    const std::vector<std::string> cases = corpus();
    ASSERT_GE(cases.size(), 100u);
    std::vector<std::string> hex;
    for (const std::string &c : cases) hex.push_back(to_hex(c));
    int rc = -1;
    const std::vector<std::string> lines = vorl::test::python_lines(kOracle, hex, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(lines.size(), cases.size());
    int compared = 0, repaired = 0, routes = 0, eight_bit = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string &text = cases[i];
        const PyView py = py_view(lines[i]);
        List list(text);
        ASSERT_EQ(list.status, VORL__OK) << text;
        if (!py.ok || list.handle == nullptr) continue;
        // Where only the repair reads a text, the repaired reading is ours
        // by design (a bare local part gets the local host, a dotted phrase
        // is quoted, ...): not compared.
        if (!strict_parse(text)) {
            ++repaired;
            continue;
        }
        // Python reads bytes above 127 in its own way (as undecodable
        // text); ours takes them as atom characters.
        if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 127; })) {
            ++eight_bit;
            continue;
        }
        ++compared;
        ASSERT_EQ(list.count, static_cast<int>(py.registry.size())) << text;
        const bool route = text.find("<@") != std::string::npos;
        routes += route;
        // getaddresses takes route hops for mailboxes of their own.
        if (!route) {
            ASSERT_EQ(list.count, static_cast<int>(py.pairs.size())) << text;
        }
        for (int k = 1; k <= list.count; ++k) {
            const PyMailbox &m = py.registry[static_cast<size_t>(k - 1)];
            const std::string where = text + " #" + std::to_string(k);
            const std::string local = get_property(list.handle, k, 4).text;
            const std::string domain = get_property(list.handle, k, 2).text;
            EXPECT_EQ(dequoted(get_property(list.handle, k, 5).text), m.name) << where;
            EXPECT_EQ(dequoted(local), m.local) << where;
            // Python drops the blanks inside a domain literal; ours keeps
            // the literal as written.
            EXPECT_EQ(domain.find('[') == std::string::npos ? domain : without_blanks(domain), m.domain) << where;
            if (route) continue;
            // getaddresses keeps each quoted word as written; ours quotes
            // the local part once: the same mailbox.
            const std::string address = get_property(list.handle, k, 1).text;
            const std::string &theirs = py.pairs[static_cast<size_t>(k - 1)].second;
            const size_t at = theirs.rfind('@');
            ASSERT_NE(at, std::string::npos) << where;
            EXPECT_EQ(address, local + "@" + domain) << where;
            EXPECT_EQ(dequoted(local), dequoted(theirs.substr(0, at))) << where;
            EXPECT_EQ(without_blanks(domain), without_blanks(theirs.substr(at + 1))) << where;
        }
    }
    std::cout << compared << " compared, " << repaired << " read by repair only, " << routes << " with routes, "
              << eight_bit << " with 8-bit bytes\n";
    EXPECT_GE(compared, 60);
}

}  // namespace
