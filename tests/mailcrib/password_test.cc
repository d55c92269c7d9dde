// password_test.cc - the store accounts' passwords: the policy's
// reasonableness rules, the per-thread error text, and the checks, pushes
// and changes through the authentication layer, against its password
// database source (entries written as its maintenance programs write
// them) and, where built, the store's own source.  APOP digests come from
// python's hashlib.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "mailcrib/layer_fixture.h"
#include "mailcrib/session_fixture.h"
#include "sasl/sasl_internal.h"
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/password.h"
#include "vorl/mailcrib/update.h"
#include "vorl/sasl/sasl.h"
#include "vorl/sasl/saslplug.h"

namespace {

using vorl::test::AccountStore;

// ---- the policy's reasonableness rules ----

class PasswordPolicy : public AccountStore {};

MAILCRIB_user_data head_of(const std::string &user, const std::string &owner) {
    MAILCRIB_user_data head{};
    head.ulen = static_cast<uint8_t>(user.size());
    std::memcpy(head.username, user.data(), user.size());
    head.olen = static_cast<uint8_t>(owner.size());
    std::memcpy(head.owner, owner.data(), owner.size());
    return head;
}

TEST_F(PasswordPolicy, UserNameAndOwnerFieldRules) {
    const std::string identical = "Password identical to username";
    const std::string in_owner = "Password is substring of owner field";
    const struct {
        int level;
        const char *password;
        int32_t status;
        std::string text;
    } cases[] = {
        {0, "alice", 0, ""},
        {1, "alice", 146, identical},
        {1, "Alice", 0, ""},           // case counts in the first rule
        {1, "alice2", 0, ""},
        {1, "", 0, ""},                // an empty password passes
        {1, "liddell", 0, ""},         // the owner rule needs level 2
        {2, "LIDDELL", 146, in_owner},  // the surname in other case
        {2, "alice", 146, identical},  // the first rule comes first
        {2, "e liddell", 146, in_owner},
        {2, "liddells", 0, ""},
        {2, "wonderland", 0, ""},
    };
    const MAILCRIB_user_data head = head_of("alice", "Alice Liddell");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.password);
        mailcrib_info.pwd_reasonable = c.level;
        char text[64];
        std::memset(text, 'x', sizeof text);
        int32_t len = -1;
        EXPECT_EQ(pwd_reasonableness_checks(&head, c.password, static_cast<int32_t>(std::strlen(c.password)), text,
                                            &len, sizeof text),
                  c.status);
        EXPECT_EQ(std::string(text, static_cast<size_t>(len)), c.text);
        EXPECT_EQ(text[len], '\0');
    }
}

TEST_F(PasswordPolicy, LevelComesFromTheOptionFile) {
    start("PASSWORD_REASONABLENESS=2\n");
    const MAILCRIB_user_data head = head_of("bob", "Robert Builder");
    int32_t len = 0;
    EXPECT_EQ(pwd_reasonableness_checks(&head, "builder", 7, nullptr, &len, 0), 146);
    EXPECT_EQ(len, 0);
}

TEST_F(PasswordPolicy, OnlyTheFirst32CharactersMeetTheOwner) {
    mailcrib_info.pwd_reasonable = 2;
    const std::string owner = "abcdefghijklmnopqrstuvwxyz0123456789";  // 36 characters
    const MAILCRIB_user_data head = head_of("carol", owner);
    const std::string longer = owner.substr(0, 32) + "#!";               // 34, its first 32 in the owner
    int32_t len = 0;
    EXPECT_EQ(pwd_reasonableness_checks(&head, longer.data(), static_cast<int32_t>(longer.size()), nullptr, &len, 0),
              146);
    const std::string shifted = "#" + owner.substr(0, 31);
    EXPECT_EQ(pwd_reasonableness_checks(&head, shifted.data(), static_cast<int32_t>(shifted.size()), nullptr, &len, 0),
              0);
}

TEST_F(PasswordPolicy, TextsAreCutToTheBuffer) {
    mailcrib_info.pwd_reasonable = 1;
    const MAILCRIB_user_data head = head_of("dave", "");
    const struct {
        int32_t max;
        std::string kept;
    } cases[] = {{5, "Passw"}, {0, ""}, {-3, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max);
        char text[8];
        std::memset(text, 'x', sizeof text);
        int32_t len = -1;
        EXPECT_EQ(pwd_reasonableness_checks(&head, "dave", 4, text, &len, c.max), 146);
        EXPECT_EQ(len, static_cast<int32_t>(c.kept.size()));
        EXPECT_EQ(std::string(text, c.kept.size()), c.kept);
        EXPECT_EQ(text[c.kept.size()], 'x');  // a full buffer is not terminated, nothing beyond written
    }
}

// ---- the per-thread error text ----

class ErrorText : public AccountStore {};

TEST_F(ErrorText, KeptPerThreadCutTo512) {
    EXPECT_EQ(MAILCRIB_get_sasl_errmsg(), nullptr);  // never had one
    const std::string longer(600, 'e');
    set_sasl_errmsg(longer.c_str());
    ASSERT_NE(MAILCRIB_get_sasl_errmsg(), nullptr);
    EXPECT_EQ(std::string(MAILCRIB_get_sasl_errmsg()), longer.substr(0, 512));
    set_sasl_errmsg("short");
    EXPECT_STREQ(MAILCRIB_get_sasl_errmsg(), "short");

    // Two threads set their texts in turn and each reads its own back.
    std::latch both_set(2), both_read(2);
    std::string seen[2];
    const char *had_before[2] = {"", ""};
    auto worker = [&](int i) {
        had_before[i] = MAILCRIB_get_sasl_errmsg();
        set_sasl_errmsg(i == 0 ? "first thread" : "second thread");
        both_set.arrive_and_wait();
        seen[i] = MAILCRIB_get_sasl_errmsg();
        both_read.arrive_and_wait();
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(had_before[0], nullptr);
    EXPECT_EQ(had_before[1], nullptr);
    EXPECT_EQ(seen[0], "first thread");
    EXPECT_EQ(seen[1], "second thread");
    EXPECT_STREQ(MAILCRIB_get_sasl_errmsg(), "short");
}

TEST_F(ErrorText, NothingIsKeptWhileTheStoreIsDown) {
    MAILCRIB_end();
    set_sasl_errmsg("lost");
    EXPECT_EQ(MAILCRIB_get_sasl_errmsg(), nullptr);
}

// ---- checks through the authentication layer ----

// The layer over the password database source (mailcrib/layer_fixture.h)
// and the store's sessions on it.
class LayerStore : public vorl::test::PasswordLayer<> {
  protected:
    // The profile file of path_user holding the account user.
    void profile_as(const std::string &path_user, const std::string &user) const {
        write_json("{\"profiles\": [{\"path\": \"" + profile_path(path_user) + "\", \"username\": \"" + user +
                   "\", \"refs\": []}]}");
    }
    static int32_t plain(MAILCRIB_user_context *ctx, const std::string &pw) {
        return MAILCRIB_user_pw_check(ctx, pw.data(), static_cast<int32_t>(pw.size()), MAILCRIB_PW_PLAIN, nullptr, 0,
                                      nullptr, 0);
    }
    // The APOP digest of secret under challenge, as python's hashlib makes it.
    static std::string apop_digest(const std::string &challenge, const std::string &secret) {
        return vorl::test::shell_line("/usr/bin/python3 -c 'import hashlib, sys; "
                                      "print(hashlib.md5((sys.argv[1] + sys.argv[2]).encode()).hexdigest())' '" +
                                      challenge + "' '" + secret + "'");
    }
    // The profile of user in domain, with a password in its field.
    void domain_account(const std::string &domain, const std::string &user, const std::string &password) const {
        vstring path;
        ASSERT_EQ(MAILCRIB_user_to_file(domain.data(), static_cast<int32_t>(domain.size()), user.data(),
                                        static_cast<int32_t>(user.size()), &path, nullptr),
                  0);
        write_json("{\"profiles\": [{\"path\": \"" + vorl::test::str(path) + "\", \"username\": \"" + user +
                   "\", \"password\": \"" + password + "\", \"refs\": []}]}");
    }
    // A plain check on a session of user in domain.
    static int32_t domain_check(const std::string &domain, const std::string &user, const std::string &pw) {
        MAILCRIB_user_context *ctx = nullptr;
        const int32_t begun = MAILCRIB_user_begin_dd(&ctx, domain.data(), static_cast<int32_t>(domain.size()),
                                                     user.data(), static_cast<int32_t>(user.size()), 0, nullptr, 0, 0);
        if (begun != 0) return 1000 + begun;
        const int32_t status = plain(ctx, pw);
        MAILCRIB_user_end(ctx);
        return status;
    }
    // Whether the layer, once started, holds the store's own password source.
    static bool store_source_registered() {
        if (MAILCRIB_sasl_initialize() != 0 || sasl_server == nullptr) return false;
        for (int i = 0; i < sasl_server->splug_count; ++i)
            if (std::string(sasl_server->spluglist[i].name) == "DROVENEX") return true;
        return false;
    }
};

// The session's checks: the head's name (not the one the session was
// opened with) and the service of its store type decide; a disabled or
// template account never reaches the layer's answer.
TEST_F(LayerStore, SessionsAreCheckedUnderTheHeadsNameAndService) {
    entry("alice.default.clear", "alice-secret");
    entry("carol.default.clear", "carol-secret");
    entry("bob.imap.clear", "bob-imap");
    entry("bob.pop.clear", "bob-pop");
    entry("default.default.clear", "template");
    entry("dora.default.clear", "dora-secret");
    account("alice");
    profile_as("carol", "alice");            // carol's profile file holds the account alice
    account("bob", "", "\"store_type\": 1");  // the IMAP store
    profile_as("robert", "bob");             // bob again, in the own store
    account("default");
    account("dora", "", "\"flags\": 1");      // DISUSER
    const struct {
        const char *session, *password;
        int32_t status;
    } cases[] = {
        {"alice", "alice-secret", 0}, {"alice", "wrong", 64},       {"alice", "", 64},
        {"carol", "alice-secret", 0}, {"carol", "carol-secret", 64}, {"bob", "bob-imap", 0},
        {"bob", "bob-pop", 64},       {"robert", "bob-pop", 0},      {"robert", "bob-imap", 64},
        {"default", "template", 64},  {"dora", "dora-secret", 36},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.session) + " " + c.password);
        MAILCRIB_user_context *ctx = begin(c.session);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(plain(ctx, c.password), c.status);
        EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    }
}

TEST_F(LayerStore, ApopResponseMustNameTheSessionsAccount) {
    entry("alice.default.clear", "alice-secret");
    entry("mallory.default.clear", "mallory-secret");
    account("alice");
    account("mallory");
    profile_as("carol", "alice");
    const std::string challenge = "<1896.697170952@dbc.mtview.ca.us>";
    const std::string good = "alice " + apop_digest(challenge, "alice-secret");
    const std::string mallorys = "mallory " + apop_digest(challenge, "mallory-secret");
    ASSERT_EQ(good.size(), 6u + 32u);
    const struct {
        const char *session;
        std::string response, challenge;
        int32_t status;
    } cases[] = {
        {"alice", good, challenge, 0},
        {"carol", good, challenge, 0},        // the head's name, not the file's
        {"alice", "ALICE " + apop_digest(challenge, "alice-secret"), challenge, 0},  // the name fixed up
        {"alice", "alice " + apop_digest(challenge, "alice-secret") + "0", challenge, 64},
        {"mallory", mallorys, challenge, 0},  // the layer accepts mallory's digest...
        {"alice", mallorys, challenge, 64},   // ...but not for alice's session
        {"alice", "alice " + apop_digest(challenge, "mallory-secret"), challenge, 64},
        {"alice", good, "<other.1@dbc.mtview.ca.us>", 64},
        {"alice", apop_digest(challenge, "alice-secret"), challenge, 64},  // no name
        {"alice", " " + apop_digest(challenge, "alice-secret"), challenge, 64},
        {"alice", good, "", 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.session) + " " + c.response);
        MAILCRIB_user_context *ctx = begin(c.session);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(MAILCRIB_user_pw_check(ctx, nullptr, 0, MAILCRIB_PW_APOP, c.challenge.data(),
                                         static_cast<int32_t>(c.challenge.size()), c.response.data(),
                                         static_cast<int32_t>(c.response.size())),
                  c.status);
        EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    }
    // A null challenge would make the layer only probe for an APOP source.
    MAILCRIB_user_context *ctx = begin("alice");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(MAILCRIB_user_pw_check(ctx, nullptr, 0, MAILCRIB_PW_APOP, nullptr, 0, good.data(),
                                     static_cast<int32_t>(good.size())),
              64);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
}

// A session's domain is its connection's realm: the password database,
// which serves no domains, answers for alice of the default domain only.
TEST_F(LayerStore, DomainOfTheSessionIsTheRealm) {
    start("USER_DOMAINS=1\n");
    entry("alice.default.clear", "alice-secret");
    account("alice");
    domain_account("east.example", "alice", "");
    EXPECT_EQ(domain_check("", "alice", "alice-secret"), 0);
    EXPECT_EQ(domain_check("east.example", "alice", "alice-secret"), 64);
}

// A source that registers no mechanisms, to fill the layer's table.
int no_mechanisms(const sasl_utils_t *, const char *, int, int *out_version, const sasl_server_plug_t **list,
                  int *count) {
    *out_version = 1;
    *list = nullptr;
    *count = 0;
    return SASL_OK;
}

// A layer whose table of sources is already full cannot register its own
// and does not start: what is decided before the layer still answers.
TEST_F(LayerStore, RefusalsBeforeTheLayerNeedNoLayer) {
    ASSERT_EQ(sasl_server_init(nullptr, "full"), SASL_OK);
    for (int i = 0; sasl_server_add_plugin(("FILL" + std::to_string(i)).c_str(), no_mechanisms) == SASL_OK; ++i)
        ASSERT_LT(i, 64);
    account("alice");
    account("default");
    account("dora", "", "\"flags\": 1");
    EXPECT_EQ(MAILCRIB_user_pw_check(nullptr, "pw", 2, 0, nullptr, 0, nullptr, 0), 72);
    MAILCRIB_user_context headless{};
    EXPECT_EQ(MAILCRIB_user_pw_check(&headless, "pw", 2, 0, nullptr, 0, nullptr, 0), 76);
    const struct {
        const char *session;
        int32_t mechanism, status;
    } cases[] = {{"dora", 0, 36}, {"default", 0, 64}, {"alice", 2, 6}, {"alice", -1, 6},
                 {"alice", 0, 126}, {"alice", 1, 126}, {"alice", 0, 126}};  // the failure is remembered
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.session) + " " + std::to_string(c.mechanism));
        MAILCRIB_user_context *ctx = begin(c.session);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(MAILCRIB_user_pw_check(ctx, "pw", 2, c.mechanism, "<c@h>", 5, "alice 0123", 10), c.status);
        EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    }
    const char *errmsg = "untouched";
    EXPECT_EQ(MAILCRIB_user_pw_check_private(nullptr, 0, "alice", 5, "pw", 2, &errmsg), 126);
    EXPECT_EQ(errmsg, nullptr);
    const MAILCRIB_user_data head = head_of("alice", "");
    EXPECT_EQ(set_passwd(&head, nullptr, 0, "pw", 2), 126);
    EXPECT_EQ(del_passwd(&head, nullptr, 0), 126);
}

// The events of the checks as the site's reporter receives them.
struct Seen {
    int32_t type, stat;
    bool operator==(const Seen &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Seen &s) { return o << s.type << "/" << s.stat; }

// What an in-process reporter saw of the head of password events.
std::vector<std::string> heads_seen;
void head_reporter(const char *, uint32_t, int32_t type, const void *record, int32_t) {
    if (type != MAILCRIB_EVENT_PASSWORD_OK && type != MAILCRIB_EVENT_PASSWORD_BAD) return;
    const auto *log = static_cast<const MAILCRIB_user_log *>(record);
    bool blank = log->profile->plen == 0;
    for (char c : log->profile->password) blank = blank && c == 0;
    heads_seen.push_back(std::string(log->username, static_cast<size_t>(log->ulen)) + (blank ? " blank" : " PASSWORD"));
}

TEST_F(LayerStore, PasswordEventsFollowTheMask) {
    entry("alice.default.clear", "alice-secret");
    account("alice", "", "\"password\": \"field-secret\"");
    account("dora", "", "\"flags\": 1");
    vorl::test::SiteLibrary site(VORL_MAILCRIB_SITE_FULL);
    const struct {
        const char *mask;
        std::vector<Seen> seen;
    } cases[] = {
        {"2", {{4, 0}}},
        {"4", {{5, 64}, {5, 36}}},
        {"6", {{4, 0}, {5, 64}, {5, 36}}},
        {"1", {}},
    };
    size_t from = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        start("log_activity=" VORL_MAILCRIB_SITE_FULL "\nLOG_ACTIVITY_MASK=" + std::string(c.mask) + "\n");
        MAILCRIB_user_context *alice = begin("alice"), *dora = begin("dora");
        ASSERT_NE(alice, nullptr);
        ASSERT_NE(dora, nullptr);
        EXPECT_EQ(plain(alice, "alice-secret"), 0);
        EXPECT_EQ(plain(alice, "wrong"), 64);
        EXPECT_EQ(plain(dora, "any"), 36);
        EXPECT_EQ(MAILCRIB_user_end(alice), 0);
        EXPECT_EQ(MAILCRIB_user_end(dora), 0);
        std::vector<Seen> seen;
        const std::vector<vorl::test::SiteEvent> events = site.events();
        for (size_t i = from; i < events.size(); ++i) {
            if (events[i].type != 4 && events[i].type != 5) continue;
            int32_t stat;
            std::memcpy(&stat, events[i].record, sizeof stat);
            seen.push_back({events[i].type, stat});
            EXPECT_EQ(events[i].size, static_cast<int32_t>(sizeof(MAILCRIB_user_log)));
        }
        from = events.size();
        EXPECT_EQ(seen, c.seen);
    }
    // The head a reporter is shown carries no password.
    mailcrib_info.log_activity_proc = head_reporter;
    mailcrib_info.log_activity = 0x006;
    MAILCRIB_user_context *alice = begin("alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(plain(alice, "alice-secret"), 0);
    EXPECT_EQ(plain(alice, "field-secret"), 64);
    EXPECT_EQ(MAILCRIB_user_end(alice), 0);
    mailcrib_info.log_activity_proc = nullptr;
    EXPECT_EQ(heads_seen, (std::vector<std::string>{"alice blank", "alice blank"}));
}

TEST_F(LayerStore, CheckWithoutASessionKeepsTheLayersErrorText) {
    entry("alice.default.clear", "alice-secret");
    entry("eve.default.clear", "hidden.example");
    const char *errmsg = "untouched";
    EXPECT_EQ(check_private("", "alice", "alice-secret", &errmsg), 0);
    EXPECT_EQ(errmsg, nullptr);
    EXPECT_EQ(MAILCRIB_get_sasl_errmsg(), nullptr);
    // A null name would make the layer only probe for a source.
    EXPECT_EQ(MAILCRIB_user_pw_check_private(nullptr, 0, nullptr, 0, "alice-secret", 12, nullptr), 64);
    EXPECT_EQ(MAILCRIB_user_pw_check_private(nullptr, 0, "alice", 5, nullptr, 0, nullptr), 64);
    // The domain is the connection's realm: the password database, which
    // serves no domains, is not asked for an account of one.
    EXPECT_EQ(check_private("site-a.example", "alice", "alice-secret", &errmsg), 64);

    const std::string foreign = "Attempt to use account in unauthorized domain: 'alice@other.example'";
    EXPECT_EQ(check_private("", "alice@other.example", "alice-secret", &errmsg), 64);
    ASSERT_NE(errmsg, nullptr);
    EXPECT_EQ(errmsg, MAILCRIB_get_sasl_errmsg());
    EXPECT_EQ(std::string(errmsg), foreign);
    // A success leaves the text; the next failure replaces it.
    EXPECT_EQ(check_private("", "alice", "alice-secret", &errmsg), 0);
    EXPECT_EQ(errmsg, nullptr);
    EXPECT_EQ(std::string(MAILCRIB_get_sasl_errmsg()), foreign);
    EXPECT_EQ(check_private("", "alice", "wrong", nullptr), 64);
    EXPECT_EQ(std::string(MAILCRIB_get_sasl_errmsg()), "Authentication failed");

    // Another thread's failure keeps its own text.
    std::string other;
    std::thread([&] {
        check_private("", "alice@third.example", "alice-secret", nullptr);
        other = MAILCRIB_get_sasl_errmsg();
    }).join();
    EXPECT_EQ(other, "Attempt to use account in unauthorized domain: 'alice@third.example'");
    EXPECT_EQ(std::string(MAILCRIB_get_sasl_errmsg()), "Authentication failed");

    // A detail that would show the password is not kept: the result's
    // own text stands in for it.
    EXPECT_EQ(check_private("", "eve@hidden.example", "hidden.example", &errmsg), 64);
    ASSERT_NE(errmsg, nullptr);
    EXPECT_EQ(std::string(errmsg), sasl_errstring(SASL_NOAUTHZ, nullptr, nullptr));
    EXPECT_EQ(std::string(errmsg).find("hidden"), std::string::npos);
}

TEST_F(LayerStore, PasswordsArePushedAndRemovedForTheAccountsService) {
    const MAILCRIB_user_data frank = head_of("frank", ""), hank = head_of("hank", "");
    MAILCRIB_user_data gina = head_of("gina", "");
    gina.store_type = MAILCRIB_STORE_IMAP;
    EXPECT_EQ(set_passwd(&frank, nullptr, 0, "frank-new", 9), 0);
    EXPECT_TRUE(has_entry("frank.pop.clear"));
    EXPECT_EQ(check_private("", "frank", "frank-new", nullptr), 0);
    EXPECT_EQ(set_passwd(&gina, nullptr, 0, "gina-new", 8), 0);
    EXPECT_TRUE(has_entry("gina.imap.clear"));
    EXPECT_FALSE(has_entry("gina.pop.clear"));
    // Refusals of the sources are not the caller's: nothing is made for a
    // domain the database does not serve, or for a negative length.
    EXPECT_EQ(set_passwd(&hank, "site-a.example", 14, "hank-new", 8), 0);
    EXPECT_EQ(set_passwd(&hank, nullptr, 0, "hank-new", -1), 10);
    EXPECT_FALSE(has_entry("hank.pop.clear"));

    EXPECT_EQ(del_passwd(&frank, nullptr, 0), 0);
    EXPECT_FALSE(has_entry("frank.pop.clear"));
    EXPECT_EQ(check_private("", "frank", "frank-new", nullptr), 64);
    EXPECT_EQ(del_passwd(&frank, nullptr, 0), 0);  // nothing left to remove
    EXPECT_EQ(set_passwd(nullptr, nullptr, 0, "x", 1), 6);
}

// ---- changes ----

bool update_built() { return MAILCRIB_user_update(nullptr, nullptr, nullptr, nullptr, 0) != MAILCRIB_STATUS_NOT_BUILT; }
bool groups_built() { return MAILCRIB_group_ismember(nullptr, nullptr, 0, nullptr, 0) == MAILCRIB_ERR_NULLCONTEXT; }

// The store's own source in front of the password database, as a store
// site runs it (once that source is built).
class StoreSourceStore : public LayerStore {
  protected:
    std::string enable() const override { return "DROVENEX/*,PASSDB/*"; }
};

TEST_F(StoreSourceStore, ChangedPasswordLogsIn) {
    if (!update_built()) GTEST_SKIP() << "the item-list update is not built yet";
    account("ivy", "", "\"password\": \"ivy-old-pass\"");
    account("lock", "", "\"flags\": 4");  // LOCKPWD
    char text[64];
    int32_t len = -1;
    EXPECT_EQ(MAILCRIB_user_pw_change("ivy", 3, "ivy-new-pass", 12, text, &len, sizeof text), 0);
    MAILCRIB_user_context *ctx = begin("ivy");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(plain(ctx, "ivy-new-pass"), 0);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(MAILCRIB_user_pw_change("lock", 4, "lock-new-pass", 13, text, &len, sizeof text), 80);
    EXPECT_EQ(MAILCRIB_user_pw_change("nobody", 6, "new-pass", 8, text, &len, sizeof text), 68);
    if (!store_source_registered()) GTEST_SKIP() << "the store's own password source is not built yet";
    ctx = begin("ivy");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(plain(ctx, "ivy-old-pass"), 64);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(check("[p['version'], p['password']]", "ivy"), "[3, 'ivy-new-pass']");
    const std::string file = vorl::test::read_file(profile_path("ivy"));
    EXPECT_EQ(file.find("ivy-new-pass"), std::string::npos);
    EXPECT_EQ(file.find("ivy-old-pass"), std::string::npos);
}

TEST_F(StoreSourceStore, DomainAccountsPassInTheirDomain) {
    start("USER_DOMAINS=1\n");
    if (!store_source_registered()) GTEST_SKIP() << "the store's own password source is not built yet";
    account("default");
    domain_account("east.example", "default", "");
    domain_account("east.example", "alice", "domain-secret");
    account("alice", "", "\"password\": \"plain-secret\"");
    EXPECT_EQ(domain_check("east.example", "alice", "domain-secret"), 0);
    EXPECT_EQ(domain_check("east.example", "alice", "plain-secret"), 64);
    EXPECT_EQ(domain_check("", "alice", "plain-secret"), 0);
    EXPECT_EQ(domain_check("", "alice", "domain-secret"), 64);
}

TEST_F(LayerStore, ManagerMustManageTheAccountsGroup) {
    if (!groups_built()) GTEST_SKIP() << "the management groups are not built yet";
    ASSERT_EQ(MAILCRIB_group_add(nullptr, 0, "sales", 5, ",east", 5, 1), 0);
    account("boss", "", "\"flags\": 8, \"group\": \"sales\"");
    account("ed", "", "\"group\": \"east\"");
    account("sue", "", "\"group\": \"support\"");
    MAILCRIB_user_context *boss = begin("boss");
    ASSERT_NE(boss, nullptr);
    ASSERT_EQ(MAILCRIB_group_enumerate(boss), 0);
    char text[64];
    int32_t len = -1;
    EXPECT_EQ(MAILCRIB_user_pw_change_dd(nullptr, 0, "sue", 3, "sue-new-pass", 12, boss, text, &len, sizeof text), 120);
    EXPECT_EQ(MAILCRIB_user_pw_change_dd(nullptr, 0, "ed", 2, "ed-new-pass", 11, boss, text, &len, sizeof text),
              update_built() ? 0 : MAILCRIB_STATUS_NOT_BUILT);
    EXPECT_EQ(MAILCRIB_user_pw_change_dd(nullptr, 0, "nobody", 6, "new-pass", 8, boss, text, &len, sizeof text), 68);
    EXPECT_EQ(MAILCRIB_user_end(boss), 0);
}
}  // namespace
