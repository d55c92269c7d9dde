// lquery_test.cc - the LDAP query layer of the directory channel: the
// search filter file (tags, value patterns, delimiters, templates with
// their words, descriptions, scopes, parse errors), the escaping of the
// name put into a filter (against libldap's own escaper, and on the server:
// "*", "(", ")" and "\" never change a filter), and, on the test's own two
// slapd instances (tests/support/slapd_fixture.sh, site-a's directory):
// ldapsearch -x -LLL with the same base, filter and attributes finds the
// same entries and first mail values as lquery_result, the server list
// with a host that refuses and one with "+" and a port, TRIM, hints and
// display values, an entry without mail, a small size limit (a cut search
// of one entry is ambiguous), the ACL that needs the bind, one bind for
// two searches (counted by the server's monitor), StartTLS with the
// fixture's CA and with one that signed nothing (set per connection), mode
// 1 going on unbound over a fresh plain connection and mode 2 refusing, a
// failed open, and debug output that never holds the bind password.
#define LDAP_DEPRECATED 1
#include <ldap.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "directory/lquery_filter.h"
#include "support/debug_capture.h"
#include "support/slapd_servers.h"
#include "support/testkit.h"
#include "vorl/directory/lquery.h"

namespace {

using vorl::directory::expanded_filter;
using vorl::directory::lquery_escape_value;
using vorl::directory::lquery_expand_filter;
using vorl::directory::lquery_filters;
using vorl::directory::lquery_parse_filters;
using vorl::test::TempDir;

constexpr const char *kBindDn = "cn=vorl,ou=services,dc=site-a,dc=example";
constexpr const char *kPassword = "site-a-directory-secret";
constexpr const char *kStaff = "ou=staffdir,o=site-a";

// What the layer wrote through the caller's debug routine.
std::string g_debug;
void capture(const char *text) { g_debug += text; }

struct FiltersFree {
    void operator()(lquery_filter_desc *d) const { delete d; }
};
using Filters = std::unique_ptr<lquery_filter_desc, FiltersFree>;

Filters parse(const std::string &text, std::string *error = nullptr) {
    std::string e;
    Filters f(lquery_parse_filters(text, &e));
    if (error != nullptr) *error = e;
    return f;
}

// ---- the filter file ----

const char *const kFilterText =
    "# people by name\n"
    "\n"
    "\"vorl_dirchan\"\n"
    "    \"^[0-9]+$\"  \" \"  \"(telephoneNumber=*%v)\"  \"phone number\"  \"base\"\n"
    "    \"@\"         \" \"  \"(mail=%v)\"              \"address\"\n"
    "    \".\"         \" .\" \"(cn=%v)\"                \"full name\"     \"subtree\"\n"
    "                      \"(sn=%v$)\"              \"last name\"    onelevel\n"
    "                      \"(cn=%v1*%v2-)\"          \"first and rest\"\n"
    "  # a comment inside\n"
    "display\n"
    "    .   \" \"   \"(|(cn=%v*)(sn=%v*))\"   \"choices \\\"starting\\\"\"\n";

TEST(LqueryFilter, TheFirstMatchingListOfTheTagGivesItsFiltersInOrder) {
    std::string error;
    const Filters f = parse(kFilterText, &error);
    ASSERT_NE(f, nullptr) << error;
    ASSERT_EQ(f->lists.size(), 4u);
    struct Case {
        const char *tag, *value;
        std::vector<expanded_filter> want;
    };
    auto same = [](const std::vector<expanded_filter> &a, const std::vector<expanded_filter> &b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].filter != b[i].filter || a[i].desc != b[i].desc || a[i].scope != b[i].scope) return false;
        return true;
    };
    const Case cases[] = {
        {"vorl_dirchan", "5550101", {{"(telephoneNumber=*5550101)", "phone number", 0}}},
        {"vorl_dirchan", "a@b", {{"(mail=a@b)", "address", 2}}},
        {"vorl_dirchan", "Dana.Q Smith",
         {{"(cn=Dana.Q Smith)", "full name", 2}, {"(sn=Smith)", "last name", 1},
          {"(cn=Dana*Q Smith)", "first and rest", 2}}},
        {"display", "Jo", {{"(|(cn=Jo*)(sn=Jo*))", "choices \"starting\"", 2}}},
        {"vorl_dirchan", "", {}},  // no pattern matches an empty value
        {"nosuchtag", "Dana", {}},
        {"vorl_", "Dana", {}},     // tags compare exactly
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " / " + c.value);
        EXPECT_TRUE(same(lquery_filters(f.get(), c.tag, c.value), c.want));
    }
}

TEST(LqueryFilter, TemplatesTakeTheValueAndItsWordsEscaped) {
    struct Case {
        const char *tmpl, *value, *delims, *want;
    };
    const Case cases[] = {
        {"(cn=%v)", "Dana Smith", " ", "(cn=Dana Smith)"},
        {"(sn=%v2)", "Dana Smith", " ", "(sn=Smith)"},
        {"(sn=%v$)", "a b c", " ", "(sn=c)"},
        {"(x=%v2-)", "a b c d", " ", "(x=b c d)"},
        {"(x=%v2-3)", "a b c d", " ", "(x=b c)"},
        {"(x=%v2-9)", "a b c", " ", "(x=b c)"},
        {"(x=%v5)", "a b", " ", "(x=)"},         // a word that does not exist is empty
        {"(x=%v0)", "a b", " ", "(x=)"},
        {"(x=%v$)", "", " ", "(x=)"},
        {"(x=%v1)", "a..b", ".", "(x=a)"},        // empty words are dropped
        {"(x=%v2)", "a..b", ".", "(x=b)"},
        {"(x=%v1%v2)", "a.b c", ". ", "(x=ab)"},
        {"100%%", "v", " ", "100%"},
        {"(x=%y)", "v", " ", "(x=y)"},
        {"(x=%v)%", "v", " ", "(x=v)%"},          // a "%" at the end stands for itself
        {"(cn=%v)", "*", " ", "(cn=\\2a)"},
        {"(cn=%v)", "x)(cn=*", " ", "(cn=x\\29\\28cn=\\2a)"},
        {"(cn=%v)", "a\\b", " ", "(cn=a\\5cb)"},
        {"(cn=%v1*)", "(a b", " ", "(cn=\\28a*)"},
        {"(cn=%v$)", "a *", " ", "(cn=\\2a)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tmpl) + " / " + c.value);
        EXPECT_EQ(lquery_expand_filter(c.tmpl, c.value, c.delims), c.want);
    }
    EXPECT_EQ(lquery_expand_filter("(cn=%v)", std::string("a\0b", 3), " "), "(cn=a\\00b)");
}

// libldap's own escaper of filter values (RFC 4515) is the oracle.
TEST(LqueryFilter, EscapesAsLibldapDoes) {
    const std::string values[] = {"plain",  "*",       "(",   ")",           "\\",   "a*b(c)d\\e", "",
                                  "x)(|(cn=*", "\\2a",  "~=>", std::string("n\0l", 3), "O'Brien"};
    for (const std::string &v : values) {
        SCOPED_TRACE(v);
        berval in{static_cast<ber_len_t>(v.size()), const_cast<char *>(v.data())};
        berval out{0, nullptr};
        ASSERT_EQ(ldap_bv2escaped_filter_value(&in, &out), 0);
        std::string want(out.bv_val, out.bv_len);
        ber_memfree(out.bv_val);
        // libldap writes its hex digits in upper case for some and lower for
        // others; RFC 4515 takes either.
        std::string got = lquery_escape_value(v);
        std::transform(want.begin(), want.end(), want.begin(), ::tolower);
        std::transform(got.begin(), got.end(), got.begin(), ::tolower);
        EXPECT_EQ(got, want);
    }
}

TEST(LqueryFilter, ABrokenFileIsRefusedWithItsLine) {
    struct Case {
        const char *text, *want;
    };
    const Case cases[] = {
        {"tag\n  \"x  \" \" \" \"(cn=%v) d\n", "line 2: unclosed quote"},
        {"tag\n  \"(cn=%v)\" \"d\"\n", "line 2: filter outside a filter list"},
        {"\".\" \" \" \"(cn=%v)\" \"d\"\n", "line 1: filter list before any tag"},
        {"tag\n  a b c d e f\n", "line 2: too many tokens"},
        {"tag\n  . \" \" (cn=%v) d everywhere\n", "line 2: unknown scope \"everywhere\""},
        {"tag\n\n  \"([\" \" \" (cn=%v) d\n", "line 3: bad value pattern \"([\""},
        {"tag\n  . \" \" (cn=%v) d\nother\n  (sn=%v) d\n", "line 4: filter outside a filter list"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_EQ(parse(c.text, &error), nullptr);
        EXPECT_EQ(error, c.want);
    }
    std::string error;
    EXPECT_NE(parse("", &error), nullptr) << error;
    EXPECT_NE(parse("# only a comment\n\ntag\n", &error), nullptr) << error;
}

// site-a's filter file, which the directory channel reads.
TEST(LqueryFilter, SiteAsFilterFileTurnsLocalPartsIntoFilters) {
    std::string error;
    const std::string path = std::string(VORL_SOURCE_DIR) + "/tests/fixtures/site-a/ldap/ldapfilter.conf";
    std::unique_ptr<lquery_filter_desc, FiltersFree> f(vorl::directory::lquery_read_filters(path.c_str(), &error));
    ASSERT_NE(f, nullptr) << error;
    struct Case {
        const char *tag, *value;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"vorl_dirchan", "dana.smith", {"(cn=dana smith)", "(&(givenName=dana)(sn=smith))"}},
        {"vorl_dirchan", "Pat_Paren_Quinn", {"(cn=Pat Paren Quinn)", "(&(givenName=Pat)(sn=Quinn))"}},
        {"vorl_dirchan", "Smith", {"(uid=Smith)", "(cn=Smith)", "(sn=Smith)"}},
        {"vorl_dirchan", "x)(uid=*", {"(uid=x\\29\\28uid=\\2a)", "(cn=x\\29\\28uid=\\2a)", "(sn=x\\29\\28uid=\\2a)"}},
        {"vorl_dirchan", "dana@site-a.example", {"(mail=dana@site-a.example)"}},
        {"vorl_display", "d.smith", {"(|(sn=smith*)(cn=d*))"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<std::string> got;
        for (const expanded_filter &e : lquery_filters(f.get(), c.tag, c.value)) got.push_back(e.filter);
        EXPECT_EQ(got, c.want);
    }
}

// ---- the layer without a server ----

class LqueryOffline : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("LDAPNOINIT", "1", 1);
        g_debug.clear();
        filters_ = dir_.write("ldapfilter.conf", kFilterText);
    }
    TempDir dir_;
    std::string filters_;
};

TEST_F(LqueryOffline, TheServerListReachesTheLibraryWithBlanksAndColons) {
    lquery *lq = lquery_init("h1|h2+636", TRUE, nullptr, nullptr, 50, filters_.c_str(), FALSE, 0, nullptr, TRUE,
                             capture);
    ASSERT_NE(lq, nullptr) << g_debug;
    EXPECT_NE(g_debug.find("ldap: ldap_init('h1 h2:636')\n"), std::string::npos) << g_debug;
    EXPECT_NE(g_debug.find("ldap: Query connecting to 'h1|h2+636' as <NULL> using TCP  . . .\n"),
              std::string::npos)
        << g_debug;
    lquery_finit(lq);
    g_debug.clear();
    // The connectionless mode never binds (the library makes no connection
    // before the first search).
    lq = lquery_init("a,b+1|c", FALSE, kBindDn, kPassword, 50, filters_.c_str(), TRUE, 0, nullptr, TRUE, capture);
    ASSERT_NE(lq, nullptr) << g_debug;
    EXPECT_NE(g_debug.find("ldap: ldap_init('a b:1 c')\n"), std::string::npos) << g_debug;
    EXPECT_NE(g_debug.find(std::string("as ") + kBindDn + " using UDP  . . .\n"), std::string::npos) << g_debug;
    EXPECT_EQ(lq->bound, FALSE);
    EXPECT_EQ(lq->cldap, TRUE);
    lquery_setretryinfo(lq, 3, 10);
    EXPECT_NE(g_debug.find("ldap: lquery_setretryinfo()\n"), std::string::npos);
    EXPECT_EQ(lquery_finit(lq), 0);
    EXPECT_EQ(lquery_finit(nullptr), 0);
    // StartTLS that reaches no server at all fails the open in mode 1 as
    // well: nothing refused TLS, and an unbound connection kept open would
    // search anonymously once a server answers.
    g_debug.clear();
    const std::string closed = "127.0.0.1+" + std::to_string(vorl::test::free_port());
    EXPECT_EQ(lquery_init(closed.c_str(), FALSE, kBindDn, kPassword, 50, filters_.c_str(), FALSE, 1, nullptr, TRUE,
                          capture),
              nullptr);
    EXPECT_NE(g_debug.find("ldap: ldap_start_tls_s: Can't contact LDAP server\n  returning\n"), std::string::npos)
        << g_debug;
}

TEST_F(LqueryOffline, ATagWithoutFiltersForTheValueFindsNothingWithoutASearch) {
    // Nobody listens on the port: a search would fail with -1.
    const std::string host = "127.0.0.1+" + std::to_string(vorl::test::free_port());
    lquery *lq = lquery_init(host.c_str(), TRUE, nullptr, nullptr, 50, filters_.c_str(), FALSE, 0, nullptr, TRUE,
                             capture);
    ASSERT_NE(lq, nullptr);
    EXPECT_EQ(lquery_search(lq, "Dana", "o=site-a", "nosuchtag", nullptr, nullptr, nullptr), 0);
    EXPECT_NE(g_debug.find("ldap: No filter patterns matched under filtertag nosuchtag\n"), std::string::npos);
    EXPECT_EQ(lquery_search(lq, "", "o=site-a", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(lquery_search(lq, "Dana", "o=site-a", nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_NE(g_debug.find("ldap: Error during search.\n"), std::string::npos);
    char *rdn = reinterpret_cast<char *>(1);
    EXPECT_EQ(lquery_result(lq, &rdn, -1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(rdn, nullptr);
    lquery_finit(lq);
}

TEST_F(LqueryOffline, AMissingOrBrokenFilterFileFailsTheOpen) {
    EXPECT_EQ(lquery_init(nullptr, TRUE, nullptr, nullptr, 50, dir_.file("none").c_str(), FALSE, 0, nullptr, TRUE,
                          capture),
              nullptr);
    EXPECT_NE(g_debug.find("ldap: Cannot open filter file (" + dir_.file("none") + ")\n"), std::string::npos);
    const std::string broken = dir_.write("broken.conf", "tag\n  x y z w v u\n");
    EXPECT_EQ(lquery_init(nullptr, TRUE, nullptr, nullptr, 50, broken.c_str(), FALSE, 0, nullptr, FALSE, nullptr),
              nullptr);
    EXPECT_EQ(lquery_init(nullptr, TRUE, nullptr, nullptr, 50, nullptr, FALSE, 0, nullptr, FALSE, nullptr), nullptr);
}

TEST(Lquery, CopiesTexts) {
    char *p = lq_strdup("Dana Smith");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "Dana Smith");
    lquery_free(p);
    EXPECT_EQ(lq_strdup(nullptr), nullptr);
    lquery_free(nullptr);
}

// ---- on the directory servers ----

// One entry as lquery_result hands it out.
struct Entry {
    std::string name, mail, display, hint;
    bool has_mail = false, has_display = false, has_hint = false;
};

std::string take(char *p, bool *had) {
    *had = p != nullptr;
    std::string s = p != nullptr ? p : "";
    lquery_free(p);
    return s;
}

std::vector<Entry> walk(lquery *lq, int32_t trim, const char *mail = nullptr, const char *display = nullptr,
                        const char *hint = nullptr) {
    std::vector<Entry> out;
    char *rdn, *m, *d, *h;
    while (lquery_result(lq, &rdn, trim, mail, &m, display, &d, hint, &h) == 0) {
        Entry e;
        bool had;
        e.name = take(rdn, &had);
        e.mail = take(m, &e.has_mail);
        e.display = take(d, &e.has_display);
        e.hint = take(h, &e.has_hint);
        out.push_back(e);
    }
    return out;
}

// The DN's values joined with ", " (what trim 0 names), made by libldap's
// DN parser from the DN that ldapsearch printed.
std::string dn_values(const std::string &dn) {
    char **parts = ldap_explode_dn(dn.c_str(), 1);
    if (parts == nullptr) return "<bad DN " + dn + ">";
    std::string out;
    for (int i = 0; parts[i] != nullptr; ++i) out += (i > 0 ? ", " : "") + std::string(parts[i]);
    ldap_value_free(parts);
    return out;
}

class LquerySlapd : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("LDAPNOINIT", "1", 1);
        g_debug.clear();
        servers_ = std::make_unique<vorl::test::SlapdServers>(dir_.file("slapd.state"));
        const vorl::test::SlapdState &s = servers_->state();
        VORL_REQUIRE_PEER(s.unavailable.empty(), s.unavailable);
        plain_ = "127.0.0.1+" + std::to_string(s.plain_port);
        tls_ = "127.0.0.1+" + std::to_string(s.tls_port);
        filters_ = dir_.write("ldapfilter.conf",
                              "vorl_dirchan\n"
                              "  .  \" \"  \"(cn=%v)\"  \"full name\"\n"
                              "            \"(sn=%v)\"  \"last name\"\n");
    }
    void TearDown() override {
        for (lquery *lq : open_) lquery_finit(lq);
    }
    lquery *open(const std::string &host, bool no_bind, const char *dn, const char *password, int32_t tls_mode = 0,
                 const std::string &ca = "", int32_t sizelimit = 50) {
        lquery *lq = lquery_init(host.c_str(), no_bind ? TRUE : FALSE, dn, password, sizelimit, filters_.c_str(),
                                 FALSE, tls_mode, ca.empty() ? nullptr : ca.c_str(), TRUE, capture);
        if (lq != nullptr) open_.push_back(lq);
        return lq;
    }
    // (name at trim 0, first mail) of each entry ldapsearch finds, sorted.
    std::vector<std::pair<std::string, std::string>> ldapsearch(int port, const std::string &base,
                                                                const std::string &filter) {
        const std::string command = "LDAPNOINIT=1 ldapsearch -x -LLL -o ldif-wrap=no -l 10 -H ldap://127.0.0.1:" +
                                    std::to_string(port) + " -b '" + base + "' '" + filter + "' mail 2>&1";
        int status = 0;
        const std::string out = vorl::test::run_command(command, &status);
        EXPECT_EQ(status, 0) << command << "\n" << out;
        std::vector<std::pair<std::string, std::string>> found;
        size_t pos = 0;
        bool mail_seen = false;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(pos, end - pos);
            pos = end + 1;
            if (line.rfind("dn:: ", 0) == 0) found.push_back({dn_values(vorl::test::ldif_base64_decode(line.substr(5))), ""});
            else if (line.rfind("dn: ", 0) == 0) found.push_back({dn_values(line.substr(4)), ""});
            else if (line.rfind("mail: ", 0) == 0 && !found.empty() && !mail_seen) found.back().second = line.substr(6);
            if (line.rfind("dn:", 0) == 0) mail_seen = false;
            else if (line.rfind("mail: ", 0) == 0) mail_seen = true;
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    // The binds the server has completed, from its monitor (the reading
    // itself binds once, before the count is taken).
    int binds(int port) {
        const std::string out = vorl::test::run_command(
            "LDAPNOINIT=1 ldapsearch -x -LLL -l 10 -H ldap://127.0.0.1:" + std::to_string(port) +
            " -b cn=Bind,cn=Operations,cn=Monitor -s base '(objectClass=*)' monitorOpCompleted 2>&1");
        const size_t at = out.find("monitorOpCompleted: ");
        EXPECT_NE(at, std::string::npos) << out;
        return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 20);
    }

    TempDir dir_;
    std::unique_ptr<vorl::test::SlapdServers> servers_;
    std::string plain_, tls_, filters_;
    std::vector<lquery *> open_;
};

TEST_F(LquerySlapd, FindsWhatLdapsearchFinds) {
    lquery *lq = open(plain_, true, nullptr, nullptr);
    ASSERT_NE(lq, nullptr) << g_debug;
    struct Case {
        const char *target;
        int want;
    };
    const Case cases[] = {
        {"Dana Smith", 1},  // by the full name
        {"Smith", 3},       // no full name: by the last name
        {"Jones", 2},
        {"Erin Nomail", 1},  // an entry without mail
        {"Pat (Paren) Quinn", 1},
        {"Star*Quinn", 1},
        {"Nobody Here", 0},
    };
    const int port = servers_->state().plain_port;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        const int n = lquery_search(lq, c.target, kStaff, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(n, c.want) << g_debug;
        std::vector<std::pair<std::string, std::string>> got;
        for (const Entry &e : walk(lq, 0)) got.push_back({e.name, e.mail});
        std::sort(got.begin(), got.end());
        const std::string value = lquery_escape_value(c.target);
        auto want = ldapsearch(port, kStaff, "(cn=" + value + ")");
        if (want.empty()) want = ldapsearch(port, kStaff, "(sn=" + value + ")");
        EXPECT_EQ(got, want);
        EXPECT_EQ(static_cast<int>(got.size()), n);
    }
    // The walk is over and stays over.
    char *rdn = nullptr;
    EXPECT_EQ(lquery_result(lq, &rdn, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}

// site-a's filter file on site-a's directory: names as local parts.
TEST_F(LquerySlapd, SiteAsFilterFileFindsPeopleByTheirLocalParts) {
    filters_ = std::string(VORL_SOURCE_DIR) + "/tests/fixtures/site-a/ldap/ldapfilter.conf";
    lquery *lq = open(plain_, true, nullptr, nullptr);
    ASSERT_NE(lq, nullptr) << g_debug;
    struct Case {
        const char *tag, *target;
        std::vector<std::string> names;  // sorted
    };
    const Case cases[] = {
        {"vorl_dirchan", "dana.smith", {"Dana Smith"}},
        {"vorl_dirchan", "Dana_Smith", {"Dana Smith"}},
        {"vorl_dirchan", "smith", {"Dana Smith", "Derek Smith", "Frank Smith"}},
        {"vorl_dirchan", "gail.jones@site-a.example", {"Gail Jones"}},
        {"vorl_dirchan", "nobody.here", {}},
        {"vorl_display", "d.smith", {"Dana Smith", "Derek Smith", "Frank Smith"}},
        {"vorl_display", "jo", {"Gail Jones", "Hal Jones"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(lquery_search(lq, c.target, kStaff, c.tag, nullptr, nullptr, nullptr),
                  static_cast<int>(c.names.size()));
        std::vector<std::string> got;
        for (const Entry &e : walk(lq, -1)) got.push_back(e.name);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.names);
    }
}

// The name put into a filter cannot widen it: "*" is a star in a name,
// not a wildcard, and parentheses and backslashes are characters.
TEST_F(LquerySlapd, ANameNeverRewritesTheFilter) {
    lquery *lq = open(plain_, true, nullptr, nullptr);
    ASSERT_NE(lq, nullptr) << g_debug;
    struct Case {
        const char *target;
        int want;
        const char *name;  // of the one entry found
    };
    const Case cases[] = {
        {"*", 0, ""},
        {"Star*Quinn", 1, "Star*Quinn"},  // and not every "Star...Quinn"
        {"D*", 0, ""},
        {"x)(cn=*", 0, ""},
        {"*)(|(objectClass=*", 0, ""},
        {"\\", 0, ""},
        {"\\2a", 0, ""},
        {"Pat (Paren) Quinn", 1, "Pat (Paren) Quinn"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(lquery_search(lq, c.target, kStaff, nullptr, nullptr, nullptr, nullptr), c.want) << g_debug;
        const std::vector<Entry> found = walk(lq, -1);
        if (c.want == 1) {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].name, c.name);
        }
    }
    EXPECT_NE(g_debug.find("ldap: Filter: (cn=\\2a) [full name]\n"), std::string::npos) << g_debug;
    EXPECT_NE(g_debug.find("ldap: Filter: (sn=x\\29\\28cn=\\2a) [last name]\n"), std::string::npos) << g_debug;
}

TEST_F(LquerySlapd, TrimNamesTheEntryByItsFirstComponents) {
    lquery *lq = open(plain_, true, nullptr, nullptr);
    ASSERT_NE(lq, nullptr) << g_debug;
    struct Case {
        int32_t trim;
        const char *want;
    };
    // cn=Dana Smith,ou=sales,ou=staffdir,o=site-a: four components.
    const Case cases[] = {
        {0, "Dana Smith, sales, staffdir, site-a"},
        {1, "Dana Smith, sales, staffdir"},
        {3, "Dana Smith"},
        {4, "Dana Smith"},  // at least one
        {9, "Dana Smith"},
        {-1, "Dana Smith"},
        {-2, "Dana Smith, sales"},
        {-4, "Dana Smith, sales, staffdir, site-a"},
        {-9, "Dana Smith, sales, staffdir, site-a"},  // no more than there are
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trim);
        ASSERT_EQ(lquery_search(lq, "Dana Smith", kStaff, nullptr, nullptr, nullptr, nullptr), 1);
        const std::vector<Entry> found = walk(lq, c.trim);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].name, c.want);
    }
    EXPECT_NE(g_debug.find("ldap: Result DN 'cn=Dana Smith,ou=sales,ou=staffdir,o=site-a'\n"), std::string::npos);
}

TEST_F(LquerySlapd, HandsOutTheFirstValueOfEachAttributeAskedFor) {
    lquery *lq = open(plain_, true, nullptr, nullptr);
    ASSERT_NE(lq, nullptr) << g_debug;
    // Derek's first mail value of two; Dana's telephone number as display
    // value and title as hint.
    ASSERT_EQ(lquery_search(lq, "Smith", kStaff, nullptr, "mail", "telephoneNumber", "title"), 3);
    std::vector<Entry> found = walk(lq, -1, "mail", "telephoneNumber", "title");
    std::sort(found.begin(), found.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].name, "Dana Smith");
    EXPECT_EQ(found[0].mail, "dana.smith@site-a.example");
    EXPECT_EQ(found[0].display, "+1 555 0101");
    EXPECT_EQ(found[0].hint, "Sales lead");
    EXPECT_EQ(found[1].name, "Derek Smith");
    EXPECT_EQ(found[1].mail, "derek.smith@site-a.example");
    EXPECT_FALSE(found[1].has_display);
    EXPECT_EQ(found[1].hint, "Engineer");
    EXPECT_EQ(found[2].name, "Frank Smith");
    EXPECT_FALSE(found[2].has_hint);
    // Only the attributes asked for come back from the server.
    ASSERT_EQ(lquery_search(lq, "Dana Smith", kStaff, nullptr, "mail", nullptr, nullptr), 1);
    found = walk(lq, -1, "mail", "telephoneNumber", "title");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].has_display);
    EXPECT_FALSE(found[0].has_hint);
    // Without types: the address is "mail" and the display address the
    // address; no hint without a hint type.
    ASSERT_EQ(lquery_search(lq, "Dana Smith", kStaff, nullptr, nullptr, nullptr, "title"), 1);
    found = walk(lq, -1, nullptr, nullptr, nullptr);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].mail, "dana.smith@site-a.example");
    EXPECT_EQ(found[0].display, "dana.smith@site-a.example");
    EXPECT_FALSE(found[0].has_hint);
    // An entry without mail; null out-pointers skip their items.
    ASSERT_EQ(lquery_search(lq, "Erin Nomail", kStaff, nullptr, "mail", nullptr, "title"), 1);
    char *hint = nullptr;
    ASSERT_EQ(lquery_result(lq, nullptr, -1, "mail", nullptr, nullptr, nullptr, "title", &hint), 0);
    EXPECT_STREQ(hint, "Intern");
    lquery_free(hint);
    ASSERT_EQ(lquery_search(lq, "Erin Nomail", kStaff, nullptr, "mail", nullptr, nullptr), 1);
    found = walk(lq, -1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "Erin Nomail");
    EXPECT_FALSE(found[0].has_mail);
}

// The server cuts a search at the size limit the connection asks for: two
// entries received are two choices; a single entry of a cut search is
// not known to be the only one and counts as too many.
TEST_F(LquerySlapd, ASearchCutByTheSizeLimitIsNeverAUniqueMatch) {
    lquery *two = open(plain_, true, nullptr, nullptr, 0, "", 2);
    lquery *one = open(plain_, true, nullptr, nullptr, 0, "", 1);
    ASSERT_NE(two, nullptr);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(lquery_search(two, "Smith", kStaff, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(walk(two, -1).size(), 2u);
    EXPECT_NE(g_debug.find("ldap: Partial results: size limit exceeded, 2 entries\n"), std::string::npos) << g_debug;
    EXPECT_EQ(lquery_search(two, "Jones", kStaff, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(lquery_search(one, "Smith", kStaff, nullptr, nullptr, nullptr, nullptr), -2);
    EXPECT_EQ(walk(one, -1).size(), 0u);
    EXPECT_EQ(lquery_search(one, "Jones", kStaff, nullptr, nullptr, nullptr, nullptr), -2);
    // Exactly one match fits a limit of one.
    EXPECT_EQ(lquery_search(one, "Dana Smith", kStaff, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(walk(one, -1).size(), 1u);
}

// ou=private shows only to the service account.
TEST_F(LquerySlapd, TheBindOpensWhatTheAclKeepsFromOthers) {
    lquery *anonymous = open(plain_, true, nullptr, nullptr);
    lquery *bound = open(plain_, false, kBindDn, kPassword);
    ASSERT_NE(anonymous, nullptr) << g_debug;
    ASSERT_NE(bound, nullptr) << g_debug;
    EXPECT_EQ(bound->bound, TRUE);
    EXPECT_STREQ(bound->user, kBindDn);
    EXPECT_NE(g_debug.find("ldap: bind success\n"), std::string::npos);
    EXPECT_EQ(lquery_search(anonymous, "board", "o=site-a", nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(lquery_search(bound, "board", "o=site-a", nullptr, nullptr, nullptr, nullptr), 1);
    const std::vector<Entry> found = walk(bound, -1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "board");
    EXPECT_EQ(found[0].mail, "board@site-a.example");
    g_debug.clear();
    EXPECT_EQ(open(plain_, false, kBindDn, "not-the-password"), nullptr);
    EXPECT_NE(g_debug.find("ldap: service is unavailable.\nldap: ldap_simple_bind_s: Invalid credentials\n"),
              std::string::npos)
        << g_debug;
}

TEST_F(LquerySlapd, OneBindServesManySearches) {
    const int port = servers_->state().plain_port;
    const int before = binds(port);
    lquery *lq = open(plain_, false, kBindDn, kPassword);
    ASSERT_NE(lq, nullptr) << g_debug;
    EXPECT_EQ(lquery_search(lq, "board", "o=site-a", nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(lquery_search(lq, "Jones", kStaff, nullptr, nullptr, nullptr, nullptr), 2);
    // Ours and the reading's own.
    EXPECT_EQ(binds(port) - before, 2);
    // Without the bind only the reading binds.
    const int again = binds(port);
    lquery *unbound = open(plain_, true, kBindDn, kPassword);
    ASSERT_NE(unbound, nullptr);
    EXPECT_EQ(lquery_search(unbound, "Jones", kStaff, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(binds(port) - again, 1);
}

// The first server refuses the connection; the library goes on to the
// second.  A list of servers that all refuse fails the open (it binds).
TEST_F(LquerySlapd, TheNextServerIsTriedAndAFailedOpenCanBeRepeated) {
    const std::string closed = "127.0.0.1+" + std::to_string(vorl::test::free_port());
    EXPECT_EQ(open(closed, false, kBindDn, kPassword), nullptr);
    EXPECT_NE(g_debug.find("ldap: service is unavailable.\nldap: ldap_simple_bind_s: Can't contact LDAP server\n"),
              std::string::npos)
        << g_debug;
    lquery *lq = open(closed + "|" + plain_, false, kBindDn, kPassword);
    ASSERT_NE(lq, nullptr) << g_debug;
    EXPECT_EQ(lquery_search(lq, "board", "o=site-a", nullptr, nullptr, nullptr, nullptr), 1);
    lquery *comma = open(closed + "," + plain_, true, nullptr, nullptr);
    ASSERT_NE(comma, nullptr);
    EXPECT_EQ(lquery_search(comma, "Jones", kStaff, nullptr, nullptr, nullptr, nullptr), 2);
}

// StartTLS with the fixture's CA, and with a CA that signed nothing here,
// one after the other in one process: each connection's own CA file
// applies.
TEST_F(LquerySlapd, StartTlsChecksTheServerAgainstEachConnectionsCaFile) {
    const vorl::test::SlapdState &s = servers_->state();
    lquery *good = open(tls_, false, kBindDn, kPassword, 2, s.ca_file);
    ASSERT_NE(good, nullptr) << g_debug;
    // Over TLS and bound, the private list shows.
    EXPECT_EQ(lquery_search(good, "board", "o=site-a", nullptr, nullptr, nullptr, nullptr), 1);
    g_debug.clear();
    EXPECT_EQ(open(tls_, false, kBindDn, kPassword, 2, s.wrong_ca_file), nullptr);
    EXPECT_NE(g_debug.find("ldap: ldap_start_tls_s: Connect error\n  returning\n"), std::string::npos) << g_debug;
    lquery *again = open(tls_, false, kBindDn, kPassword, 2, s.ca_file);
    ASSERT_NE(again, nullptr) << g_debug;
    EXPECT_EQ(again->downgraded, FALSE);
    // Without TLS the bound connection does not see it (the ACL wants TLS).
    lquery *clear = open(tls_, false, kBindDn, kPassword, 0);
    ASSERT_NE(clear, nullptr) << g_debug;
    EXPECT_EQ(lquery_search(clear, "board", "o=site-a", nullptr, nullptr, nullptr, nullptr), 0);
    // A process-wide TLS context that trusts the server (as another part
    // of the process may have made) lends its trust to no connection of
    // ours: one whose CA file is missing or wrong still fails.
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, s.ca_file.c_str()), LDAP_OPT_SUCCESS);
    const int client = 0;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &client), LDAP_OPT_SUCCESS);
    g_debug.clear();
    EXPECT_EQ(open(tls_, false, kBindDn, kPassword, 2, dir_.file("no-such-ca.pem")), nullptr);
    EXPECT_NE(g_debug.find("CA cert file (" + dir_.file("no-such-ca.pem") + ") not found\n"), std::string::npos);
    EXPECT_EQ(open(tls_, false, kBindDn, kPassword, 2, s.wrong_ca_file), nullptr);
    EXPECT_NE(open(tls_, false, kBindDn, kPassword, 2, s.ca_file), nullptr) << g_debug;
}

// A server without TLS: mode 2 refuses; mode 1 goes on over a fresh plain
// connection that is never bound, so the password does not go out in
// clear (the server counts no bind of ours, and the ACL hides ou=private).
TEST_F(LquerySlapd, ARefusedStartTlsFailsModeTwoAndLeavesModeOneUnbound) {
    const vorl::test::SlapdState &s = servers_->state();
    EXPECT_EQ(open(plain_, false, kBindDn, kPassword, 2, s.ca_file), nullptr);
    EXPECT_NE(g_debug.find("  returning\n"), std::string::npos) << g_debug;
    g_debug.clear();
    const int before = binds(s.plain_port);
    lquery *lq = open(plain_, false, kBindDn, kPassword, 1, s.ca_file);
    ASSERT_NE(lq, nullptr) << g_debug;
    EXPECT_NE(g_debug.find("  continuing without tls\n"), std::string::npos) << g_debug;
    EXPECT_EQ(lq->downgraded, TRUE);
    EXPECT_EQ(lq->bound, FALSE);
    EXPECT_EQ(lquery_search(lq, "board", "o=site-a", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(lquery_search(lq, "Jones", kStaff, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(binds(s.plain_port) - before, 1);  // the reading's own
    // Mode 1 where StartTLS works binds over TLS.
    lquery *tls = open(tls_, false, kBindDn, kPassword, 1, s.ca_file);
    ASSERT_NE(tls, nullptr) << g_debug;
    EXPECT_EQ(tls->bound, TRUE);
    EXPECT_EQ(lquery_search(tls, "board", "o=site-a", nullptr, nullptr, nullptr, nullptr), 1);
}

// The debug output (ours and the library's trace, which goes through our
// debug output) and standard error never hold the bind password.
TEST_F(LquerySlapd, DebugOutputNeverHoldsThePassword) {
    vorl::test::debug_capture library;
    ::testing::internal::CaptureStderr();
    lquery *lq = open(plain_, false, kBindDn, kPassword);
    ASSERT_NE(lq, nullptr);
    EXPECT_EQ(lquery_search(lq, "board", "o=site-a", nullptr, nullptr, nullptr, nullptr), 1);
    walk(lq, -1);
    lquery_finit(lq);
    open_.clear();
    // A failed bind too.
    EXPECT_EQ(open(plain_, false, kBindDn, "wrong-secret-value"), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string lib = library.text();
    EXPECT_NE(g_debug.find("ldap: lquery_init() debugging on\n"), std::string::npos);
    EXPECT_NE(g_debug.find(std::string("as ") + kBindDn + " using TCP"), std::string::npos);
    // The library's trace of the bind and the search reached our debug
    // output.
    EXPECT_NE(lib.find("ldap_sasl_bind"), std::string::npos) << lib.substr(0, 2000);
    EXPECT_NE(lib.find("put_filter: \"(cn=board)\""), std::string::npos) << lib.substr(0, 2000);
    for (const std::string &secret : {std::string(kPassword), std::string("wrong-secret-value")}) {
        EXPECT_EQ(g_debug.find(secret), std::string::npos);
        EXPECT_EQ(lib.find(secret), std::string::npos);
        EXPECT_EQ(err.find(secret), std::string::npos);
    }
}

// The library's trace, which an opening with debugging turned on, is off
// again for a connection opened without it (the trace level is the
// library's, for the whole process).
TEST_F(LquerySlapd, AnOpeningWithoutDebugTurnsTheLibrarysTraceOff) {
    lquery *traced = open(plain_, false, kBindDn, kPassword);
    ASSERT_NE(traced, nullptr);
    lquery_finit(traced);
    open_.clear();
    vorl::test::debug_capture library;
    lquery *quiet = lquery_init(plain_.c_str(), FALSE, kBindDn, kPassword, 50, filters_.c_str(), FALSE, 0, nullptr,
                                FALSE, capture);
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(lquery_search(quiet, "board", "o=site-a", nullptr, nullptr, nullptr, nullptr), 1);
    lquery_finit(quiet);
    EXPECT_EQ(library.text().find("put_filter"), std::string::npos) << library.text().substr(0, 2000);
}

}  // namespace
