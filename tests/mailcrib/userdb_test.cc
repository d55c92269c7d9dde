// The store's user database: records written, read with repair, copied and
// deleted, the existence test, keys and the per-type account counters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mailcrib/session_fixture.h"
#include "vorl/api/database.h"
#include "vorl/mailcrib/userdb.h"
#include "vorl/status.h"

namespace vorl::test {
namespace {

class UserDatabase : public AccountStore {
  protected:
    // The value stored under (domain, user), "" when there is none.
    static std::string stored(const std::string &domain, const std::string &user) {
        char key[81];
        int32_t klen = 0;
        if (MAILCRIB_userdb_key(domain.data(), static_cast<int32_t>(domain.size()), user.data(),
                                static_cast<int32_t>(user.size()), key, &klen) != 0)
            return "";
        char value[253];
        int kl = klen, vl = 252;
        if (VORLdatabaseGetEntry(MAILCRIB_USERDB_NUMBER, 1, key, &kl, value, &vl, nullptr) != VORL__OK) return "";
        return std::string(value, static_cast<size_t>(vl));
    }
    static MAILCRIB_userdb_data record(uint8_t store_type, uint32_t return_after, const std::string &group) {
        MAILCRIB_userdb_data r{};
        r.store_type = store_type;
        r.return_after = return_after;
        r.glen = static_cast<uint8_t>(group.size());
        memcpy(r.group, group.data(), group.size());
        return r;
    }
    static int32_t put(const char *domain, int32_t dlen, const char *user, int32_t ulen, MAILCRIB_userdb_data r) {
        return put_userdb(domain, dlen, user, ulen, &r);
    }
    static std::string bytes(const MAILCRIB_userdb_data &r) {
        return std::string(reinterpret_cast<const char *>(&r), sizeof r);
    }
    MAILCRIB_user_data head_of(const std::string &user) const {
        MAILCRIB_user_context *ctx = begin(user, 0, MAILCRIB_BEGIN_HEAD_ONLY);
        MAILCRIB_user_data head{};
        if (ctx != nullptr) head = *ctx->profile;
        MAILCRIB_user_end(ctx);
        return head;
    }
};

TEST_F(UserDatabase, MissingRecordIsRebuiltFromTheProfileAndWritten) {
    account("alice", "", "\"group\": \"sales\", \"store_type\": 1, \"return_after\": 77");
    EXPECT_EQ(stored("", "alice"), "");
    MAILCRIB_user_context *ctx = begin("alice", 0, MAILCRIB_BEGIN_HEAD_ONLY);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(MAILCRIB_user_get_userdb(ctx), 0);
    ASSERT_NE(ctx->userdb_data, nullptr);
    const MAILCRIB_userdb_data want = record(1, 77, "sales");
    EXPECT_EQ(bytes(*ctx->userdb_data), bytes(want));
    EXPECT_EQ(stored("", "alice"), bytes(want));
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(MAILCRIB_user_get_userdb(nullptr), MAILCRIB_ERR_NULLCONTEXT);
}

// A record behind its profile (a writer killed between the profile and the
// record) is written again from the profile; a caller's head older than
// the file never undoes a newer record.
TEST_F(UserDatabase, RecordDisagreeingWithTheProfileIsRewrittenFromTheFile) {
    account("bob", "", "\"group\": \"eng\", \"return_after\": 5");
    ASSERT_EQ(put(nullptr, 0, "bob", 3, record(2, 9, "old")), 0);
    MAILCRIB_user_data head = head_of("bob");
    MAILCRIB_userdb_data got{};
    int32_t err = -1;
    EXPECT_EQ(get_userdb(nullptr, 0, &got, &head, &err), &got);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(bytes(got), bytes(record(0, 5, "eng")));
    EXPECT_EQ(stored("", "bob"), bytes(record(0, 5, "eng")));

    // The profile and the record move on together; the old snapshot
    // reads the new record and leaves it.
    account("bob", "", "\"group\": \"ops\", \"return_after\": 6");
    ASSERT_EQ(put(nullptr, 0, "bob", 3, record(0, 6, "ops")), 0);
    EXPECT_EQ(get_userdb(nullptr, 0, &got, &head, &err), &got);
    EXPECT_EQ(bytes(got), bytes(record(0, 6, "ops")));
    EXPECT_EQ(stored("", "bob"), bytes(record(0, 6, "ops")));
}

TEST_F(UserDatabase, ValueOfAnotherLengthAndOverlongKeysAreRefused) {
    account("carol");
    ASSERT_EQ(VORLdatabaseAddEntry(MAILCRIB_USERDB_NUMBER, "default\x01" "carol", 13, "short", 5, 1, 1, 0, 0),
              VORL__OK);
    MAILCRIB_user_data head = head_of("carol");
    int32_t err = -1;
    EXPECT_EQ(get_userdb(nullptr, 0, nullptr, &head, &err), nullptr);
    EXPECT_EQ(err, MAILCRIB_ERR_DBRECLEN);

    // 64 + 1 + 32 characters: every writer refuses the key, none cuts it.
    const std::string domain(64, 'd'), user(32, 'u');
    const auto dl = static_cast<int32_t>(domain.size()), ul = static_cast<int32_t>(user.size());
    EXPECT_EQ(put(domain.data(), dl, user.data(), ul, record(0, 0, "")), MAILCRIB_ERR_TOOLONG);
    EXPECT_EQ(copy_userdb(nullptr, 0, &head, domain.data(), dl, user.data(), ul, nullptr, -1),
              MAILCRIB_ERR_DBRECLEN);
    ASSERT_EQ(VORLdatabaseDeleteEntry(MAILCRIB_USERDB_NUMBER, "default\x01" "carol", 13), VORL__OK);
    EXPECT_EQ(copy_userdb(nullptr, 0, &head, domain.data(), dl, user.data(), ul, nullptr, -1),
              MAILCRIB_ERR_TOOLONG);
    memcpy(head.username, user.data(), user.size());
    head.ulen = 32;
    EXPECT_EQ(get_userdb(domain.data(), dl, nullptr, &head, &err), nullptr);
    EXPECT_EQ(err, MAILCRIB_ERR_TOOLONG);
    // Cut to 80 characters the key would name this account.
    const std::string cut = domain.substr(0, 47);
    ASSERT_EQ(put(cut.data(), 47, user.data(), ul, record(0, 1, "")), 0);
    del_userdb(domain.data(), dl, user.data(), ul);
    EXPECT_NE(stored(cut, user), "");
}

TEST_F(UserDatabase, CopyReplacesTheGroupAndDeleteRemovesTheRecord) {
    account("dave", "", "\"group\": \"sales\", \"return_after\": 3");
    MAILCRIB_user_data head = head_of("dave");
    EXPECT_EQ(copy_userdb(nullptr, 0, &head, "ex", 2, "erin", 4, nullptr, 0), 0);
    EXPECT_EQ(stored("ex", "erin"), bytes(record(0, 3, "sales")));
    EXPECT_EQ(copy_userdb(nullptr, 0, &head, "ex", 2, "fay", 3, "eng", 3), 0);
    EXPECT_EQ(stored("ex", "fay"), bytes(record(0, 3, "eng")));
    EXPECT_EQ(copy_userdb(nullptr, 0, &head, "ex", 2, "gus", 3, "", 0), 0);
    EXPECT_EQ(stored("ex", "gus"), bytes(record(0, 3, "")));
    EXPECT_EQ(copy_userdb(nullptr, 0, &head, "ex", 2, "hal", 3, "g", 17), MAILCRIB_ERR_TOOLONG);
    del_userdb("ex", 2, "fay", 3);
    EXPECT_EQ(stored("ex", "fay"), "");
    EXPECT_EQ(stored("ex", "erin"), bytes(record(0, 3, "sales")));
}

TEST_F(UserDatabase, ExistenceFollowsTheProfileFile) {
    account("ivy");
    vstring path;
    int32_t dir = 0;
    EXPECT_EQ(user_exists(nullptr, 0, "ivy", 3, &path, &dir), MAILCRIB_ERR_USEREXISTS);
    EXPECT_EQ(str(path), profile_path("ivy"));
    EXPECT_GT(dir, 0);
    EXPECT_EQ(MAILCRIB_user_exists("ivy", 3), MAILCRIB_ERR_USEREXISTS);
    EXPECT_EQ(MAILCRIB_user_exists("ivx", 3), MAILCRIB_ERR_NOSUCHUSER);
    EXPECT_EQ(MAILCRIB_user_exists_d("ex", 2, "ivy", 3), MAILCRIB_ERR_NOSUCHUSER);
    EXPECT_EQ(MAILCRIB_user_exists_d(nullptr, 0, "ivy", -1), MAILCRIB_ERR_BADARG);
}

TEST_F(UserDatabase, CountersPerStoreType) {
    int32_t n = -1;
    EXPECT_EQ(adjust_user_count(0, 1), 0);
    EXPECT_EQ(adjust_user_count(0, 1), 0);
    EXPECT_EQ(adjust_user_count(2, 1), 0);
    EXPECT_EQ(decrement_user_count(1), 0);  // never below 0
    const int32_t want[] = {2, 0, 1};
    for (int32_t type = 0; type < 3; ++type) {
        EXPECT_EQ(MAILCRIB_user_count(type, &n), 0);
        EXPECT_EQ(n, want[type]) << type;
    }
    EXPECT_EQ(decrement_user_count(0), 0);
    EXPECT_EQ(MAILCRIB_user_count(0, &n), 0);
    EXPECT_EQ(n, 1);
    // The counter records' keys, as the format gives them.
    char value[253];
    int kl = 10, vl = 252;
    char key[81] = "\x01mailcrib\x01";
    EXPECT_EQ(VORLdatabaseGetEntry(MAILCRIB_USERDB_NUMBER, 1, key, &kl, value, &vl, nullptr), VORL__OK);
    kl = 8;
    memcpy(key, "\x01native\x01", 8);
    EXPECT_EQ(VORLdatabaseGetEntry(MAILCRIB_USERDB_NUMBER, 1, key, &kl, value, &vl, nullptr), VORL__OK);
    EXPECT_EQ(MAILCRIB_user_count(3, &n), MAILCRIB_ERR_BADARG);
    EXPECT_EQ(MAILCRIB_user_count(0, nullptr), MAILCRIB_ERR_BADARG);
    EXPECT_EQ(adjust_user_count(-1, 1), MAILCRIB_ERR_BADARG);
}

// Keys fold to lower case, except under naming style 3, which keeps case.
TEST_F(UserDatabase, NamingStyleThreeKeepsKeyCase) {
    for (int style : {2, 3}) {
        ASSERT_EQ(MAILCRIB__set_username_style(style), 0);
        ASSERT_EQ(put("ex", 2, "Zed", 3, record(0, 1, "")), 0);
        ASSERT_EQ(put("ex", 2, "zed", 3, record(0, 2, "")), 0);
        MAILCRIB_list_context *list = nullptr;
        std::string names;
        char user[40];
        int32_t ulen = 0;
        while (MAILCRIB_user_list_d(&list, "?ed", 3, "ex", 2, nullptr, 0, user, &ulen, sizeof user) == 0)
            names += std::string(user, static_cast<size_t>(ulen)) + " ";
        EXPECT_EQ(names, style == 3 ? "Zed zed " : "zed ") << style;
        del_userdb("ex", 2, "zed", 3);
        del_userdb("ex", 2, "Zed", 3);
    }
}

}  // namespace
}  // namespace vorl::test
