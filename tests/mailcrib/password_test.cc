// password_test.cc - the store accounts' passwords: the policy's
// reasonableness rules and the per-thread error text.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>

#include "mailcrib/session_fixture.h"
#include "vorl/mailcrib/password.h"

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

}  // namespace
