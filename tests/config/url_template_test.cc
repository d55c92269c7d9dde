// url_template_test.cc - URLs built from templates on site-a: the "$"
// sequences at every level, plain templates, the channel's own templates,
// the escaping of address values in LDAP URLs (checked with the LDAP
// library's own URL, DN and filter code), address values refused in file
// URLs, URLs too long, the default LDAP server put into "ldap:///" URLs,
// store URLs, and list items split out of lines read from a URL.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/config/url.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/util/config_text.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

struct Built {
    int32_t result;
    std::string url;
    bool operator==(const Built &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Built &b) { return o << b.result << " \"" << b.url << "\""; }

class UrlTemplate : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(inst_.start_site_a());  // SUBADDRESS_CHAR "-", LDAP_HOST 127.0.0.1, LDAP_PORT 389
    }
    void TearDown() override { mm_end(TRUE); }

    // mm_determine_url at level 3 or 5 (the caller's template) or at a
    // channel level; mbox and subaddress as given.
    static Built build(const mm_channel *channel, int32_t level, const std::string &tpl, const std::string &address,
                       const std::string &mbox = "", const std::string &subaddress = "") {
        vstring result = vs(tpl), x = vs(address), mb = vs(mbox), sub = vs(subaddress);
        const int32_t r = mm_determine_url(channel, level, &x, &mb, &sub, &result);
        return {r, str(result)};
    }
    static const mm_channel *channel_named(const std::string &name) {
        for (int32_t p = 1; p <= mm_master_table->channel_table_use; ++p) {
            const mm_channel *c = channel_index_to_ptr(p);
            if (std::string(c->chancode, name.size()) == name && (name.size() == sizeof c->chancode ||
                                                                  c->chancode[name.size()] == ' ' ||
                                                                  c->chancode[name.size()] == '\0'))
                return c;
        }
        return nullptr;
    }

    Installation inst_;
};

// ---- the sequences ----

struct SequenceCase {
    const char *tpl;
    const char *address, *mbox, *subaddress;
    int32_t result;
    const char *url;
};

// Site-a separates subaddresses with "-".
const SequenceCase kSequences[] = {
    {"file:/f/$A", "joe@a.b.c", "", "", 1, "file:/f/joe@a.b.c"},
    {"file:/f/$a", "joe@a.b.c", "", "", 1, "file:/f/joe@a.b.c"},
    {"file:/f/$D", "joe@a.b.c", "", "", 1, "file:/f/a.b.c"},
    {"file:/f/$d", "x@y@a.b", "", "", 1, "file:/f/a.b"},  // after the last at sign
    {"file:/f/$H", "joe@a.b.c", "", "", 1, "file:/f/a"},
    {"file:/f/$1H", "joe@a.b.c", "", "", 1, "file:/f/b"},
    {"file:/f/$2H", "joe@a.b.c", "", "", 1, "file:/f/c"},
    {"file:/f/$3h", "joe@a.b.c", "", "", 1, "file:/f/"},
    {"file:/f/$L", "joe-tag@a.b.c", "", "", 1, "file:/f/joe-tag"},
    {"file:/f/$L", "joe@a.b.c", "given", "", 1, "file:/f/given"},  // the caller's local part wins
    {"file:/f/$U.filter", "joe-tag@a.b.c", "", "tag", 1, "file:/f/joe.filter"},
    {"file:/f/$u", "~joe@a.b.c", "", "", 1, "file:/f/joe"},
    {"file:/f/$U", "_joe@a.b.c", "", "", 1, "file:/f/joe"},
    {"file:/f/$U", "`joe-x-y@a.b.c", "", "", 1, "file:/f/joe"},
    {"file:/f/$S", "joe-tag@a.b.c", "", "tag", 1, "file:/f/tag"},
    {"file:/f/$S", "joe@a.b.c", "", "", -1, ""},
    {"file:/f/$1S", "joe@a.b.c", "", "", 1, "file:/f/"},
    {"file:/f/$1s", "joe@a.b.c", "", "t", 1, "file:/f/t"},
    {"file:/f/$2S", "joe@a.b.c", "", "", -1, ""},
    {"file:/f/$$U", "joe@a.b.c", "", "", 1, "file:/f/$U"},
    {"file:/f/$%$", "joe@a.b.c", "", "", 1, "file:/f/%"},  // any other character stands for itself
    {"file:/f/$L", "not an address", "", "", -1, ""},
    {"file:/f/$U", "", "", "", -1, ""},
    {"mailto:$U-$S@$D", "joe@a.b", "", "x", 1, "mailto:joe-x@a.b"},
    {"\"file:/f/$U\"", "joe@a", "", "", 1, "\"file:/f/joe\""},
};

// A channel whose filter, destination filter, source filter and fileinto
// templates are all tpl (stored in the pool as the main configuration
// stores them; the personal pool when the main one is a mapped image's,
// which is read-only).
mm_channel channel_with(const std::string &tpl) {
    mm_channel c{};
    const vstring v = vs(tpl);
    const int32_t item = mm_put_pool_string(&v, mm_environment.config_status == config_mapped, FALSE);
    EXPECT_GT(item, 0);
    c.sieve = c.destinationsieve = c.sourcesieve = c.fileinto = item;
    return c;
}

TEST_F(UrlTemplate, EverySequenceAtEveryLevel) {
    for (const SequenceCase &c : kSequences) {
        const mm_channel channel = channel_with(c.tpl);
        for (int32_t level = 0; level <= 5; ++level) {
            const bool own = level == 3 || level == 5;
            EXPECT_EQ(build(own ? nullptr : &channel, level, own ? c.tpl : "not this", c.address, c.mbox, c.subaddress),
                      (Built{c.result, c.url}))
                << c.tpl << " for " << c.address << " at level " << level;
        }
    }
}

TEST_F(UrlTemplate, TheLocalPartParsedIsHandedBack) {
    vstring result = vs("file:/f/$U"), x = vs("ann-list@site-a.example"), mb = vs(""), sub = vs("");
    EXPECT_EQ(mm_determine_url(nullptr, 3, &x, &mb, &sub, &result), 1);
    EXPECT_EQ(str(result), "file:/f/ann");
    EXPECT_EQ(str(mb), "ann-list");
}

// "$~" is the home directory of the account named by the local part; the
// account is the test account of scripts/setup-accounts, and its home is
// read from the password database by getent.
TEST_F(UrlTemplate, HomeDirectoryOfTheLocalUser) {
    const std::string home = vorl::test::shell_line("getent passwd vorltest | cut -d: -f6");
    if (home.empty()) GTEST_SKIP() << "the test account vorltest is missing: run scripts/setup-accounts as root";
    EXPECT_EQ(build(nullptr, 3, "file:$~/.filter", "vorltest@site-a.example"), (Built{1, "file:" + home + "/.filter"}));
    // The subaddress is cut off; USER_CASE 1 (the default) keeps the case.
    EXPECT_EQ(build(nullptr, 5, "$~/Mail", "vorltest-box@site-a.example"), (Built{1, home + "/Mail"}));
    EXPECT_EQ(build(nullptr, 5, "$~/Mail", "VorlTest@site-a.example"), (Built{0, ""}));
    EXPECT_EQ(build(nullptr, 3, "file:$~/.filter", "nosuchaccounthere@site-a.example"), (Built{0, ""}));
}

// ---- levels and plain templates ----

TEST_F(UrlTemplate, PlainTemplatesAreKeptUpToLevelThreeAndExpandedAbove) {
    const char *plain[] = {"/plain/$U", "ssrx:$U", "joe", "\"/plain/$U\""};
    for (const char *t : plain) {
        const mm_channel channel = channel_with(t);
        for (int32_t level : {0, 1, 2}) EXPECT_EQ(build(&channel, level, "", "joe@a"), (Built{1, t})) << t << level;
        EXPECT_EQ(build(nullptr, 3, t, "joe@a"), (Built{1, t})) << t;
        EXPECT_EQ(build(&channel, 4, "", "joe@a").result, 1) << t;
        EXPECT_EQ(build(nullptr, 5, t, "joe@a").result, 1) << t;
    }
    const mm_channel channel = channel_with("/plain/$U");
    EXPECT_EQ(build(&channel, 4, "", "joe@a"), (Built{1, "/plain/joe"}));
    EXPECT_EQ(build(nullptr, 5, "/plain/$U", "joe@a"), (Built{1, "/plain/joe"}));
    for (const char *scheme : {"ldap:", "FILE:", "ssr:", "ssrd:", "MailTo:", "\"file:"})
        EXPECT_EQ(build(nullptr, 3, std::string(scheme) + "$U", "joe@a").url.find("$U"), std::string::npos)
            << scheme;
    EXPECT_EQ(build(nullptr, 3, "file:/x/$U", "joe@a"), (Built{1, "file:/x/joe"}));
    EXPECT_EQ(build(nullptr, 3, "", "joe@a"), (Built{0, ""}));
    EXPECT_EQ(build(nullptr, 6, "file:/x/$U", "joe@a"), (Built{0, ""}));
    EXPECT_EQ(build(nullptr, -1, "file:/x/$U", "joe@a"), (Built{0, ""}));
}

// Site-a's tcp_filtered: filter "file:<root>/table/filters/$U.filter",
// destinationfilter "file:<root>/table/channel.filter", fileinto
// "$U+$S@$D", no sourcefilter.
TEST_F(UrlTemplate, TheChannelsOwnTemplatesAtLevelsZeroToFour) {
    const mm_channel *c = channel_named("tcp_filtered");
    ASSERT_NE(c, nullptr);
    const std::string table = inst_.root() + "/table/";
    EXPECT_EQ(build(c, 0, "ignored", "joe-x@site-a.example"), (Built{1, "file:" + table + "filters/joe.filter"}));
    EXPECT_EQ(build(c, 1, "ignored", "joe-x@site-a.example"), (Built{1, "file:" + table + "channel.filter"}));
    EXPECT_EQ(build(c, 2, "ignored", "joe-x@site-a.example"), (Built{0, ""}));
    EXPECT_EQ(build(c, 4, "ignored", "joe-x@site-a.example", "", "box"), (Built{1, "joe+box@site-a.example"}));
    EXPECT_EQ(build(c, 4, "ignored", "joe-x@site-a.example"), (Built{-1, ""}));
    for (int32_t level : {0, 1, 2, 4}) EXPECT_EQ(build(nullptr, level, "file:/x", "joe@a"), (Built{0, ""})) << level;
    // A channel without templates.
    const mm_channel *l = channel_named("l");
    ASSERT_NE(l, nullptr);
    for (int32_t level : {0, 1, 2, 4}) EXPECT_EQ(build(l, level, "file:/x", "joe@a"), (Built{0, ""})) << level;
}

// ---- safe forms ----

TEST_F(UrlTemplate, AddressValuesThatWouldWalkTheFileTreeAreRefused) {
    struct Case {
        const char *tpl, *address, *mbox;
        int32_t result;
    };
    const Case cases[] = {
        {"file:/f/$U.filter", "x@a", "../../etc/passwd", -1},
        {"file:/f/$U.filter", "x@a", ".profile", -1},
        {"file:/f/$L", "x@a", "a/b", -1},
        {"file:/f/$D", "x@a/b", "", -1},
        {"file:/f/$D", "x@.a", "", -1},
        {"file:/f/$A", "/x@a", "", -1},
        {"file:/f/$S", "x@a", "", -1},  // subaddress "../x" below
        {"file:/f/$U.$D", "x@a.b", "x.y", 1},  // dots inside are harmless
        {"/plain/$U", "x@a", "../x", 1},       // level 5 on a plain text: not a file URL
    };
    for (const Case &c : cases) {
        vstring result = vs(c.tpl), x = vs(c.address), mb = vs(c.mbox), sub = vs("../x");
        EXPECT_EQ(mm_determine_url(nullptr, 5, &x, &mb, &sub, &result), c.result) << c.tpl << " " << c.mbox;
    }
    // A NUL inside a value.
    vstring result = vs("file:/f/$L"), x = vs("x@a"), mb = vs("ab"), sub = vs("");
    mb.body[1] = '\0';
    EXPECT_EQ(mm_determine_url(nullptr, 3, &x, &mb, &sub, &result), -1);
}

TEST_F(UrlTemplate, AUrlLongerThanTheStringIsRefusedNotCut) {
    const std::string tpl = "file:/" + std::string(200, 'd') + "/$U.filter";  // 214 without the user
    const std::string fits(38, 'u'), too_long(39, 'u');
    EXPECT_EQ(build(nullptr, 3, tpl, "x@a", fits), (Built{1, "file:/" + std::string(200, 'd') + "/" + fits + ".filter"}));
    EXPECT_EQ(build(nullptr, 3, tpl, "x@a", too_long), (Built{-1, ""}));
}

// The LDAP library's own parsers read the URL back: every value lands, as
// it was, in the one field its template put it in.
class LdapUrl {
  public:
    explicit LdapUrl(const std::string &url) { ok_ = ldap_url_parse(url.c_str(), &d_) == LDAP_URL_SUCCESS; }
    ~LdapUrl() {
        if (d_ != nullptr) ldap_free_urldesc(d_);
    }
    bool ok() const { return ok_; }
    std::string dn() const { return d_->lud_dn ? d_->lud_dn : ""; }
    std::string filter() const { return d_->lud_filter ? d_->lud_filter : ""; }
    int scope() const { return d_->lud_scope; }
    std::vector<std::string> attrs() const {
        std::vector<std::string> a;
        for (char **p = d_->lud_attrs; p != nullptr && *p != nullptr; ++p) a.push_back(*p);
        return a;
    }
    // The values of the DN's RDNs, first to last, as the DN parser reads them.
    std::vector<std::string> rdn_values() const {
        std::vector<std::string> v;
        LDAPDN parsed = nullptr;
        if (ldap_str2dn(dn().c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return {"<unparsable>"};
        for (LDAPRDN *r = parsed; r != nullptr && *r != nullptr; ++r)
            for (LDAPAVA **a = *r; *a != nullptr; ++a) v.emplace_back((*a)->la_value.bv_val, (*a)->la_value.bv_len);
        ldap_dnfree(parsed);
        return v;
    }

  private:
    LDAPURLDesc *d_ = nullptr;
    bool ok_ = false;
};

std::string filter_value(const std::string &raw) {
    berval in{static_cast<ber_len_t>(raw.size()), const_cast<char *>(raw.data())}, out{};
    EXPECT_EQ(ldap_bv2escaped_filter_value(&in, &out), 0);
    std::string v(out.bv_val, out.bv_len);
    ldap_memfree(out.bv_val);
    return v;
}

TEST_F(UrlTemplate, AddressValuesInLdapUrlsStayInsideTheirField) {
    const std::string hostile[] = {"*)(uid=*", "a,o=evil+cn=b", "x?base?(objectClass=*)", "50%25 off",
                                   "#lead", " both ", "back\\slash", "quote\"d<>;", "plain"};
    for (const std::string &v : hostile) {
        SCOPED_TRACE(v);
        const Built f = build(nullptr, 3, "ldap:///o=site?mail?sub?(uid=$U)", "x@a", v);
        ASSERT_EQ(f.result, 1);
        const LdapUrl fu(f.url);
        ASSERT_TRUE(fu.ok()) << f.url;
        EXPECT_EQ(fu.dn(), "o=site");
        EXPECT_EQ(fu.attrs(), std::vector<std::string>{"mail"});
        EXPECT_EQ(fu.scope(), LDAP_SCOPE_SUBTREE);
        EXPECT_EQ(fu.filter(), "(uid=" + filter_value(v) + ")");

        const Built d = build(nullptr, 3, "\"ldap:///uid=$U,o=site?mail\"", "x@a", v);
        ASSERT_EQ(d.result, 1);
        ASSERT_EQ(d.url.front(), '"');
        const LdapUrl du(d.url.substr(1, d.url.size() - 2));
        ASSERT_TRUE(du.ok()) << d.url;
        EXPECT_EQ(du.rdn_values(), (std::vector<std::string>{v, "site"}));
        EXPECT_EQ(du.attrs(), std::vector<std::string>{"mail"});

        const Built a = build(nullptr, 3, "ldap:///o=site?$U?one", "x@a", v);
        const LdapUrl au(a.url);
        ASSERT_TRUE(au.ok()) << a.url;
        EXPECT_EQ(au.scope(), LDAP_SCOPE_ONELEVEL);
    }
    // The domain and the subaddress are escaped the same way.
    const Built s = build(nullptr, 5, "ldap:///o=$D?cn?sub?(&(cn=$S)(mail=$A))", "j@a,b", "", "*");
    const LdapUrl su(s.url);
    ASSERT_TRUE(su.ok()) << s.url;
    EXPECT_EQ(su.rdn_values(), std::vector<std::string>{"a,b"});
    EXPECT_EQ(su.filter(), "(&(cn=" + filter_value("*") + ")(mail=" + filter_value("j@a,b") + "))");
}

// ---- the default LDAP server ----

TEST_F(UrlTemplate, AnLdapUrlWithoutAHostGetsTheConfiguredServer) {
    mm_master_record *m = mm_master_table;
    auto translate = [](const std::string &url) {
        vstring v = vs(url);
        const int32_t r = mmc_translate_url(nullptr, &v);
        return Built{r, str(v)};
    };
    EXPECT_EQ(translate("ldap:///o=x??sub?(uid=y)"), (Built{1, "ldap://127.0.0.1:389/o=x??sub?(uid=y)"}));
    EXPECT_EQ(translate("\"LDAP:///o=x\""), (Built{1, "\"ldap://127.0.0.1:389/o=x\""}));
    EXPECT_EQ(translate("ldap://h:1/o=x"), (Built{1, "ldap://h:1/o=x"}));
    EXPECT_EQ(translate("file:/x ldap:///"), (Built{1, "file:/x ldap:///"}));
    m->ldap_port_default = 0;
    EXPECT_EQ(translate("ldap:///o=x"), (Built{1, "ldap://127.0.0.1/o=x"}));
    m->ldap_port_default = -5;
    EXPECT_EQ(translate("ldap:///o=x"), (Built{1, "ldap://127.0.0.1/o=x"}));
    // Start-up's default server: the local host name, kept with a negative length.
    initstrings(&m->ldap_host_default, "site-a.example");
    m->ldap_host_default.length = -m->ldap_host_default.length;
    m->ldap_port_default = 389;
    EXPECT_EQ(translate("ldap:///o=x"), (Built{1, "ldap://site-a.example:389/o=x"}));
    // Past 252 characters: refused, the URL unchanged.
    const std::string fits = "ldap:///" + std::string(252 - 26, 'o');  // "ldap://site-a.example:389/" is 26
    EXPECT_EQ(translate(fits).result, 1);
    EXPECT_EQ(translate(fits).url.size(), 252u);
    const std::string too_long = fits + "o";
    EXPECT_EQ(translate(too_long), (Built{-2, too_long}));
}

// ---- store URLs ----

TEST_F(UrlTemplate, AStoreUrlBecomesTheUsersFilterFile) {
    EXPECT_EQ(build(nullptr, 3, "file:/x/$U", "joe@a"), (Built{1, "file:/x/joe"}));  // no store: unchanged
    vstring plain = vs("file:/x");
    EXPECT_EQ(mm_fixup_url(&plain, nullptr), 1);
    // The filter lies beside the user's profile file, named in the store's
    // default style.
    const std::string profile = "file:" + inst_.profiles() + "/default/j/o/e/";
    EXPECT_EQ(build(nullptr, 3, "mailcrib:$U", "joe@a"), (Built{1, profile + "joe.filter"}));
    EXPECT_EQ(build(nullptr, 5, "MailCrib:$U", "Jo.E@a"), (Built{1, profile + "jo$e.filter"}));
    EXPECT_TRUE(mm_mailcrib_naming_init);
    vstring store = vs("mailcrib:joe");
    EXPECT_EQ(mm_fixup_url(&store, nullptr), 1);
    EXPECT_EQ(str(store), profile + "joe.filter");
    // A name the store refuses: no URL.
    EXPECT_EQ(build(nullptr, 3, "mailcrib:$U", "jo+e@a").result, -2);
    vstring refused = vs("mailcrib:jo e");
    EXPECT_EQ(mm_fixup_url(&refused, nullptr), 0);
}

// ---- list items from URL lines ----

// Each case splits the lines of a file at "," twice: through a URL
// context and through a file stack with the alias file's item reader; both
// must give the items expected.
struct ItemCase {
    const char *text;
    boolean cont, blank_ignore;
    std::vector<std::string> items;  // "" for an item that came back empty
};

const ItemCase kItems[] = {
    {"\"a, b\" <x@y>, (x, y) text, <@r1,@r2:u@d>, last\n", FALSE, TRUE,
     {"\"a, b\" <x@y>", "(x, y) text", "<@r1,@r2:u@d>", "last"}},
    {"a,,b\n", FALSE, TRUE, {"a", "b"}},
    {"a,,b\n", FALSE, FALSE, {"a", "", "b"}},
    {"a, b,\\\n  c\n", TRUE, TRUE, {"a", "b", "c"}},
    {"a he\\\n  tail, z\n", TRUE, TRUE, {"a hetail", "z"}},  // the backslash joins the lines
    {"a, b !rest, of it\n", TRUE, TRUE, {"a", "b"}},
    {"a, b !rest\n", FALSE, TRUE, {"a", "b !rest"}},
    {"a, b\\\n\nc\n", TRUE, TRUE, {"a", "b"}},     // a blank continuation ends the item
    {"a, b\\\n", TRUE, TRUE, {"a", "b"}},          // so does the end of the source
    {"\"q\\\" ,x\", y\n", FALSE, TRUE, {"\"q\\\" ,x\"", "y"}},
};

// Reads every item of the first line; an empty item is recorded as "".
template <class Next>
std::vector<std::string> items_of(bigvstring line, Next next) {
    std::vector<std::string> out;
    int32_t ptr = 1;
    while (out.size() < 20) {
        vstring s;
        const bool got = next(&s, &line, &ptr);
        if (got) out.push_back(str(s));
        else if (ptr <= line.length) out.push_back("");
        else break;
    }
    return out;
}

TEST_F(UrlTemplate, ListItemsFromUrlLinesAsFromTheAliasFile) {
    vorl::test::TempDir dir;
    for (const ItemCase &c : kItems) {
        SCOPED_TRACE(c.text);
        const std::string path = dir.write("items", c.text);
        vstring url = vs("file:" + path);
        int32_t uind = 0;
        ASSERT_EQ(mmc_open_url(nullptr, &uind, &url, MM_URL_NO_COMMENTS), 1);
        bigvstring line;
        ASSERT_EQ(mmc_read_url(uind, &line), 1);
        const auto from_url = items_of(line, [&](vstring *s, bigvstring *l, int32_t *p) {
            return mmc_bigget_url_string(nullptr, uind, c.cont, s, ',', l, p, c.blank_ignore) != FALSE;
        });
        mmc_close_url(uind, mm_url_same);
        EXPECT_EQ(from_url, c.items);

        indirect_file_stack stack{};
        stack.files[0] = fopen(path.c_str(), "r");
        ASSERT_NE(stack.files[0], nullptr);
        stack.index = 1;
        stack.trim = FILE_STACK_TRIM_TRAILING;
        stack.maxind = 5;
        charset no_comments{};
        ASSERT_EQ(bigread_file_stack(&stack, &no_comments, &line, nullptr, nullptr), 1);
        const auto from_file = items_of(line, [&](vstring *s, bigvstring *l, int32_t *p) {
            return mm_bigget_string(&stack, c.cont, s, ',', l, p, c.blank_ignore) != FALSE;
        });
        close_file_stack(&stack);
        EXPECT_EQ(from_file, c.items);
    }
}

TEST_F(UrlTemplate, AContinuationPassesOverAnAnnouncedIncludeAndEndsAtAFailedRead) {
    vorl::test::TempDir dir;
    const std::string inc = dir.write("inc", "  c, d\n");
    const std::string path = dir.write("top", "a, b\\\n<" + inc + "\n");
    vstring url = vs("file:" + path);
    int32_t uind = 0;
    ASSERT_EQ(mmc_open_url(nullptr, &uind, &url, MM_URL_REPORT_OPENED), 1);
    bigvstring line;
    ASSERT_EQ(mmc_read_url(uind, &line), 1);
    const auto items = items_of(line, [&](vstring *s, bigvstring *l, int32_t *p) {
        return mmc_bigget_url_string(nullptr, uind, TRUE, s, ',', l, p, TRUE) != FALSE;
    });
    EXPECT_EQ(items, (std::vector<std::string>{"a", "bc", "d"}));
    mmc_close_url(uind, mm_url_same);
    // A context that is not open ends the item at the backslash.
    bigvstring again = vorl::test::big("x\\");
    int32_t ptr = 1;
    vstring s;
    EXPECT_TRUE(mmc_bigget_url_string(nullptr, uind, TRUE, &s, ',', &again, &ptr, TRUE));
    EXPECT_EQ(str(s), "x");
}

}  // namespace
