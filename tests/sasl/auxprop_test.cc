// The "passwd" and "localmail" auxiliary-property plug-ins: account
// properties against getpwnam_r of real accounts, local mail addresses
// against Python's address parser, the choice of the mail domain, values
// already filled, and both plug-ins run by the framework after a real
// exchange as AUXPROP_ENABLE orders them.
#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sasl/sasl_auxprop.h"
#include "sasl/server_fixture.h"
#include "support/testkit.h"

namespace {

using sasl_test::ServerCase;

constexpr uint32_t kAll[] = {1, 2, 3, 4, 5, 6, 7, 8, 0};

// The CI test account (scripts/setup-accounts).
constexpr const char *kAccount = "vorltest";

struct Account {
    uint32_t uid, gid;
    std::string gecos, dir, shell;
};

std::optional<Account> account(const char *name) {
    const passwd *pw = getpwnam(name);
    if (!pw) return std::nullopt;
    return Account{static_cast<uint32_t>(pw->pw_uid), static_cast<uint32_t>(pw->pw_gid), pw->pw_gecos, pw->pw_dir,
                   pw->pw_shell};
}

sasl_auxprop_t *entry(sasl_conn_t *c, uint32_t id) {
    for (sasl_auxprop_t *p = sasl_auxprop_get(c); p && p->id; p++)
        if (p->id == id) return p;
    return nullptr;
}

// A text property without its NUL (which its length must count); nullopt
// when unset.
std::optional<std::string> text(sasl_conn_t *c, uint32_t id) {
    const sasl_auxprop_t *e = entry(c, id);
    if (!e || !e->data) return std::nullopt;
    EXPECT_GT(e->len, 0u) << id;
    if (e->len == 0) return std::string();
    EXPECT_EQ(e->data[e->len - 1], '\0') << id;
    EXPECT_EQ(std::strlen(e->data), e->len - 1) << id;
    return std::string(e->data, e->len - 1);
}

std::optional<uint32_t> number(sasl_conn_t *c, uint32_t id) {
    const sasl_auxprop_t *e = entry(c, id);
    if (!e || !e->data) return std::nullopt;
    EXPECT_EQ(e->len, 4u);
    EXPECT_EQ(e->data, e->databuf);
    uint32_t v = 0;
    std::memcpy(&v, e->data, sizeof v);
    return v;
}

void expect_account(sasl_conn_t *c, const Account &a, const std::string &mailbox) {
    EXPECT_EQ(number(c, 1), a.uid);
    EXPECT_EQ(number(c, 2), a.gid);
    EXPECT_EQ(text(c, 3), a.gecos);
    EXPECT_EQ(text(c, 4), a.dir);
    EXPECT_EQ(text(c, 5), a.shell);
    EXPECT_EQ(text(c, 7), "/var/spool/mail/" + mailbox);
}

void fill(sasl_auxprop_t *e, const char *value) {
    e->data = value;
    e->len = static_cast<unsigned>(std::strlen(value) + 1);
}

std::string build(const std::string &local, const std::string &domain, int size = 600, int *result = nullptr) {
    std::vector<char> out(static_cast<size_t>(size > 0 ? size : 1), '#');
    int n = -1;
    int r = create_mailaddr(out.data(), size, &n, local.data(), static_cast<int>(local.size()), domain.data(),
                            static_cast<int>(domain.size()));
    if (result) {
        *result = r;
    } else {
        EXPECT_EQ(r, 0) << local;
    }
    EXPECT_GE(n, 0);
    if (size > 0) {
        EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    }
    return std::string(out.data(), static_cast<size_t>(n));
}

class SaslAuxprop : public ServerCase {
  protected:
    sasl_conn_t *requesting(const uint32_t *ids = kAll) {
        sasl_conn_t *c = connect();
        EXPECT_EQ(sasl_auxprop_request(c, ids), SASL_OK);
        return c;
    }
};

TEST_F(SaslAuxprop, InitRoutinesRefuseVersionsBelowOne) {
    for (sasl_auxprop_init_t *init : {passwd_auxprop_init, localmail_auxprop_init}) {
        for (int max : {0, -1}) {
            int v = 7;
            sasl_auxprop_plug_t *plug = nullptr;
            EXPECT_EQ(init(nullptr, "x", max, &v, &plug), SASL_BADVERS);
            EXPECT_EQ(plug, nullptr);
        }
        int v = 0;
        sasl_auxprop_plug_t *plug = nullptr;
        ASSERT_EQ(init(nullptr, "x", 3, &v, &plug), SASL_OK);
        EXPECT_EQ(v, 1);
        ASSERT_NE(plug, nullptr);
        EXPECT_EQ(plug->features, 0);
        EXPECT_EQ(plug->glob_context, nullptr);
        EXPECT_EQ(plug->auxprop_free, nullptr);
        EXPECT_NE(plug->auxprop_lookup, nullptr);
    }
}

TEST_F(SaslAuxprop, PasswdGivesTheAccountsOfRealUsers) {
    for (const char *name : {"root", kAccount}) {
        SCOPED_TRACE(name);
        std::optional<Account> a = account(name);
        if (!a && std::strcmp(name, kAccount) == 0) VORL_REQUIRE_PEER(false, "the test account (scripts/setup-accounts)");
        ASSERT_TRUE(a);
        sasl_conn_t *c = requesting();
        passwd_auxprop_lookup(&c->sparams, 0, name, 0, nullptr);
        expect_account(c, *a, name);
        // Its own properties only.
        EXPECT_EQ(entry(c, 6)->data, nullptr);
        EXPECT_EQ(entry(c, 8)->data, nullptr);
    }
}

TEST_F(SaslAuxprop, PasswdRetriesInLowerCaseAndCutsLongNames) {
    std::optional<Account> a = account(kAccount);
    VORL_REQUIRE_PEER(a, "the test account (scripts/setup-accounts)");
    sasl_conn_t *c = requesting();
    // The length counts: the bytes behind it are not part of the name.
    passwd_auxprop_lookup(&c->sparams, 0, "VorlTEST-and-more", 8, nullptr);
    expect_account(c, *a, kAccount);

    // Unknown in both forms, or longer than 255 bytes even though its
    // first 255 name no account: nothing.
    for (const std::string &name : {std::string("NoSuchUserHere"), std::string(kAccount) + std::string(300, 'x')}) {
        sasl_conn_t *d = requesting();
        passwd_auxprop_lookup(&d->sparams, 0, name.c_str(), static_cast<unsigned>(name.size()), nullptr);
        for (uint32_t id : {1, 2, 3, 4, 5, 7}) EXPECT_EQ(entry(d, id)->data, nullptr) << id;
    }
}

// A given entry is used as it is, the name as given; a value already there
// stays unless overriding; an absent field is skipped.
TEST_F(SaslAuxprop, PasswdKeepsFilledValuesUnlessOverriding) {
    char gecos[] = "Jo Example", dir[] = "/h", shell[] = "/bin/sh";
    passwd pw{};
    pw.pw_uid = 4242;
    pw.pw_gid = 77;
    pw.pw_gecos = gecos;
    pw.pw_dir = dir;
    pw.pw_shell = shell;

    sasl_conn_t *c = requesting();
    fill(entry(c, 3), "earlier name");
    fill(entry(c, 7), "/elsewhere");
    passwd_auxprop_lookup(&c->sparams, 0, "JoE", 0, &pw);
    EXPECT_EQ(number(c, 1), 4242u);
    EXPECT_EQ(text(c, 3), "earlier name");
    EXPECT_EQ(text(c, 4), "/h");
    EXPECT_EQ(entry(c, 4)->data, entry(c, 4)->databuf); // three bytes and the NUL
    EXPECT_EQ(text(c, 7), "/elsewhere");

    pw.pw_gecos = nullptr;
    pw.pw_uid = 5;
    const char *home = entry(c, 4)->data;
    passwd_auxprop_lookup(&c->sparams, SASL_AUX_OVERRIDE, "JoE", 0, &pw);
    EXPECT_EQ(number(c, 1), 5u);
    EXPECT_EQ(text(c, 3), "earlier name"); // no field to take its place
    EXPECT_EQ(entry(c, 4)->data, home);    // the same text stays where it is
    EXPECT_EQ(text(c, 5), "/bin/sh");
    EXPECT_EQ(text(c, 7), "/var/spool/mail/JoE");
}

TEST_F(SaslAuxprop, OnlyTheMailAddressRequested) {
    const uint32_t ids[] = {6, 8, 0};
    sasl_conn_t *c = requesting(ids);
    passwd_auxprop_lookup(&c->sparams, SASL_AUX_OVERRIDE, "root", 0, nullptr);
    EXPECT_EQ(entry(c, 6)->data, nullptr);
    sasl_auxprop_localmail(&c->sparams, 0, "root", 0, "example.org", 0);
    EXPECT_EQ(text(c, 6), "root@example.org");
    EXPECT_EQ(entry(c, 8)->data, nullptr);
}

TEST(SaslAuxpropAddress, BuildsQuotesDropsAndFolds) {
    struct Row {
        std::string local, domain, address;
    } rows[] = {
        {"Joe.Smith", "Example.ORG", "Joe.Smith@example.org"},
        {"a!#$%&'*+-/=?^_`{|}~9", "x.y", "a!#$%&'*+-/=?^_`{|}~9@x.y"},
        {".joe", "d", "\".joe\"@d"},
        {"joe.", "d", "\"joe.\"@d"},
        {"jo..e", "d", "\"jo..e\"@d"},
        {"jo e", "d", "\"jo e\"@d"},
        {"a(b)c,d:e;f<g>h@i[j]", "d", "\"a(b)c,d:e;f<g>h@i[j]\"@d"},
        {"say\"hi\"", "d", "\"say\\\"hi\\\"\"@d"},
        {"back\\slash", "d", "\"back\\\\slash\"@d"},
        {"jo\te\x7f\x01\xc3\xa9", "D", "joe@d"},
        {".\x01.", "d", "\"..\"@d"}, // quoting is judged on what is kept
        {"", "d", "\"\"@d"},
        {"\x7f", "d", "\"\"@d"},
        {"ok", "D\xc3\x89.Com", "ok@d\xc3\x89.com"}, // only ASCII letters folded
    };
    for (const Row &r : rows) EXPECT_EQ(build(r.local, r.domain), r.address) << r.local;

    // Lengths of 0 or less count up to the NUL.
    char out[64];
    int n = 0;
    EXPECT_EQ(create_mailaddr(out, sizeof out, &n, "Ab\"c", -1, "X.Org", 0), 0);
    EXPECT_STREQ(out, "\"Ab\\\"c\"@x.org");
    EXPECT_EQ(n, 13);
    EXPECT_EQ(create_mailaddr(out, sizeof out, nullptr, "a", 0, "b", 0), 0);
    EXPECT_STREQ(out, "a@b");
}

// A cut address stops where the room ends, never inside an escape, and
// reports what the whole address needs.
TEST(SaslAuxpropAddress, CutsWhereTheRoomEnds) {
    struct Row {
        std::string local;
        int size;
        std::string written;
    } rows[] = {
        {"joe", 8, "joe@exa"},      // needs 11
        {"joe", 11, "joe@exampl"},  // one short
        {"a\"b", 4, "\"a"},         // the escape would not fit whole
        {"a\"b", 5, "\"a\\\""},
        {"joe", 1, ""},
    };
    for (const Row &r : rows) {
        int result = -1;
        EXPECT_EQ(build(r.local, "example", r.size, &result), r.written) << r.local << " " << r.size;
        const int whole = static_cast<int>(build(r.local, "example").size());
        EXPECT_EQ(result, whole) << r.local << " " << r.size;
    }
    int result = 0;
    EXPECT_EQ(build("joe", "example", 12, &result), "joe@example");
    EXPECT_EQ(result, 0);
    // No room at all: nothing written, the length needed.
    int n = 5;
    EXPECT_EQ(create_mailaddr(nullptr, 0, &n, "joe", 3, "d", 1), 5);
    EXPECT_EQ(n, 0);
}

// Python's own parser reads every address back to the local part as kept
// and the domain in lower case, quoted exactly when it must be.
TEST(SaslAuxpropAddress, PythonParsesTheAddressesBack) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"Joe.Smith", "Example.ORG"}, {".joe", "d.example"},   {"jo..e", "d.example"},
        {"jo e", "d.example"},        {"say\"hi\"", "Mx.Example"}, {"back\\slash", "d.example"},
        {"a(b)c,d:e;f<g>h@i[j]", "D"}, {"jo\te\x7f\xff", "d.example"}, {"", "d.example"},
    };
    std::mt19937 rng(81);
    const std::string alphabet = "aZ09.!#$%&'*+-/=?^_`{|}~ \"\\(),:;<>@[]\t\x7f\x80\xfe";
    for (int i = 0; i < 300; i++) {
        std::string local;
        const int len = 1 + static_cast<int>(rng() % 24);
        for (int j = 0; j < len; j++)
            local += (rng() % 4 == 0) ? alphabet[rng() % alphabet.size()] : static_cast<char>(0x20 + rng() % 95);
        cases.emplace_back(local, i % 2 ? "Mail.Example.NET" : "site-a.example");
    }
    auto hex = [](const std::string &s) {
        static const char digits[] = "0123456789abcdef";
        std::string h = "x";
        for (unsigned char ch : s) h += {digits[ch >> 4], digits[ch & 15]};
        return h;
    };
    vorl::test::TempDir dir;
    const std::string input = dir.file("addresses");
    {
        std::ofstream f(input);
        for (const auto &[local, domain] : cases)
            f << hex(local) << ' ' << hex(domain) << ' ' << hex(build(local, domain)) << '\n';
    }
    int status = -1;
    const std::string out = vorl::test::run_command(
        "/usr/bin/python3 " VORL_SOURCE_DIR "/tests/sasl/mailaddr_check.py < " + input + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
}

TEST_F(SaslAuxprop, TheDomainGivenThenMailDomainThenTheHostName) {
    const uint32_t ids[] = {6, 0};
    // Given, with a length that stops it.
    sasl_conn_t *c = requesting(ids);
    opts.values["MAIL_DOMAIN"] = "Option.Example";
    sasl_auxprop_localmail(&c->sparams, 0, "Joe", 0, "Given.Example.and-not-this", 13);
    EXPECT_EQ(text(c, 6), "Joe@given.example");
    // None or an empty one: MAIL_DOMAIN.
    for (const char *none : {static_cast<const char *>(nullptr), ""}) {
        sasl_conn_t *d = requesting(ids);
        sasl_auxprop_localmail(&d->sparams, 0, "Joe", 0, none, 0);
        EXPECT_EQ(text(d, 6), "Joe@option.example");
    }
    // Without MAIL_DOMAIN (or with an empty one), and without a
    // configuration to name the host: no address.
    for (bool empty : {false, true}) {
        if (empty) opts.values["MAIL_DOMAIN"] = "";
        else opts.values.erase("MAIL_DOMAIN");
        sasl_conn_t *d = requesting(ids);
        sasl_auxprop_localmail(&d->sparams, 0, "Joe", 0, nullptr, 0);
        EXPECT_EQ(entry(d, 6)->data, nullptr);
    }
    // With one: the official local host name.
    vorl::test::Installation inst;
    ASSERT_TRUE(inst.start_site_a());
    sasl_conn_t *d = requesting(ids);
    sasl_auxprop_localmail(&d->sparams, 0, "Joe", 0, nullptr, 0);
    EXPECT_EQ(text(d, 6), "Joe@site-a.example");
}

// An address that would stand for another user, or that was cut, is not
// stored: the SMTP server could force it as the sender.
TEST_F(SaslAuxprop, NoAddressForADroppedByteOrACutAddress) {
    const uint32_t ids[] = {6, 0};
    struct Row {
        std::string name;
        std::optional<size_t> length; // of the address stored
    } rows[] = {
        {"jo\x7f" "e", std::nullopt},
        {"joe\xc3\xa9", std::nullopt},
        {std::string("jo\0e", 4), std::nullopt},
        {"\x01", std::nullopt},
        {"", std::nullopt},
        {std::string(255, '"'), std::nullopt}, // 514 characters quoted, "@d" and all
        {std::string(510, 'a'), std::nullopt}, // 512: no room for the NUL
        {std::string(600, 'a'), std::nullopt},
        {std::string(509, 'a'), 511},
        {std::string(253, '"'), 510},
    };
    for (const Row &r : rows) {
        sasl_conn_t *c = requesting(ids);
        sasl_auxprop_localmail(&c->sparams, SASL_AUX_OVERRIDE, r.name.data(), static_cast<unsigned>(r.name.size()),
                               "d", 0);
        std::optional<std::string> got = text(c, 6);
        EXPECT_EQ(got ? std::optional<size_t>(got->size()) : std::nullopt, r.length) << r.name.size();
    }
}

TEST_F(SaslAuxprop, AFilledAddressStaysUnlessOverriding) {
    const uint32_t ids[] = {6, 0};
    sasl_conn_t *c = requesting(ids);
    fill(entry(c, 6), "joe@source.example");
    sasl_auxprop_localmail(&c->sparams, 0, "joe", 0, "other.example", 0);
    EXPECT_EQ(text(c, 6), "joe@source.example");
    // The same address (counted with or without its NUL) stays where it is.
    for (unsigned nul : {0u, 1u}) {
        static const char held[] = "joe@other.example";
        entry(c, 6)->data = held;
        entry(c, 6)->len = sizeof held - 1 + nul;
        sasl_auxprop_localmail(&c->sparams, SASL_AUX_OVERRIDE, "joe", 0, "Other.Example", 0);
        EXPECT_EQ(entry(c, 6)->data, held);
    }
    sasl_auxprop_localmail(&c->sparams, SASL_AUX_OVERRIDE, "ann", 0, "other.example", 0);
    EXPECT_EQ(text(c, 6), "ann@other.example");
    // Short enough for the entry itself.
    sasl_auxprop_localmail(&c->sparams, SASL_AUX_OVERRIDE, "a", 0, "b", 0);
    EXPECT_EQ(text(c, 6), "a@b");
    EXPECT_EQ(entry(c, 6)->data, entry(c, 6)->databuf);
}

// A plug-in ahead of localmail that fills the address.
void earlier_lookup(void *, sasl_server_params_t *sp, unsigned, const char *, unsigned, const char *, unsigned) {
    for (sasl_auxprop_t *p = sp->proplist; p && p->id; p++)
        if (p->id == 6) fill(p, "first@source.example");
}
sasl_auxprop_plug_t earlier_plug{0, 0, nullptr, nullptr, earlier_lookup, nullptr, nullptr};
int earlier_init(const sasl_utils_t *, const char *, int, int *v, sasl_auxprop_plug_t **p) {
    *v = 1;
    *p = &earlier_plug;
    return SASL_OK;
}

// After a real PLAIN exchange the framework runs the plug-ins that
// AUXPROP_ENABLE names, in its order, "+" overriding.
TEST_F(SaslAuxprop, AnExchangeFillsThePropertiesAuxpropEnableNames) {
    std::optional<Account> a = account(kAccount);
    VORL_REQUIRE_PEER(a, "the test account (scripts/setup-accounts)");
    ASSERT_EQ(sasl_auxprop_add_plugin("earlier", earlier_init), SASL_OK);
    source("SYSTEM").add_user(kAccount, "secret");
    opts.values["MAIL_DOMAIN"] = "Mail.Example";
    struct Row {
        const char *enable;
        std::optional<std::string> address;
        bool account;
    } rows[] = {
        {"passwd localmail", std::string(kAccount) + "@mail.example", true},
        {"default", std::string(kAccount) + "@mail.example", true}, // drovenex is not registered
        {"earlier,passwd,localmail", "first@source.example", true},
        {"earlier, +localmail", std::string(kAccount) + "@mail.example", false},
        {"localmail,earlier", "first@source.example", false},
        {"passwd", std::nullopt, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.enable);
        opts.values["AUXPROP_ENABLE"] = r.enable;
        sasl_conn_t *c = requesting();
        ASSERT_EQ(start_plain(c, "", kAccount, "secret"), SASL_OK);
        EXPECT_EQ(text(c, 6), r.address);
        if (r.account) {
            expect_account(c, *a, kAccount);
        } else {
            EXPECT_EQ(entry(c, 1)->data, nullptr);
        }
        EXPECT_EQ(entry(c, 8)->data, nullptr);
    }
}

} // namespace
