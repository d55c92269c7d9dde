// Sorted listings of the store's accounts and groups, held against a
// model: glibc's fnmatch over the names ("%" read as "?") and an ordering
// of signed bytes written apart from the library's.
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mailcrib/session_fixture.h"
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/userdb.h"
#include "vorl/unixdb/database.h"

namespace vorl::test {
namespace {

class Listing : public AccountStore {
  protected:
    static void add(const std::string &domain, const std::string &user, uint32_t return_after,
                    const std::string &group = "") {
        MAILCRIB_userdb_data r{};
        r.return_after = return_after;
        r.glen = static_cast<uint8_t>(group.size());
        memcpy(r.group, group.data(), group.size());
        ASSERT_EQ(put_userdb(domain.data(), static_cast<int32_t>(domain.size()), user.data(),
                             static_cast<int32_t>(user.size()), &r),
                  0);
    }
    // Every name the listing hands out, with its record's return_after, or
    // the status that ended it ("#116").
    static std::vector<std::string> list(const std::string &pattern, const std::string &domain = "",
                                         const char *group = nullptr, MAILCRIB_user_context *mgr = nullptr,
                                         int32_t dbtype = MAILCRIB_USERDB_NUMBER) {
        std::vector<std::string> out;
        MAILCRIB_list_context *ctx = nullptr;
        for (;;) {
            char user[40];
            int32_t ulen = -1;
            MAILCRIB_userdb_data r{};
            const auto plen = static_cast<int32_t>(pattern.size());
            const auto dlen = static_cast<int32_t>(domain.size());
            int32_t status;
            if (group != nullptr)
                status = MAILCRIB_user_list_d(&ctx, pattern.data(), plen, domain.data(), dlen, group,
                                              static_cast<int32_t>(strlen(group)), user, &ulen, sizeof user);
            else
                status = MAILCRIB_user_list_inner(&ctx, dbtype, pattern.data(), plen, domain.data(), dlen, user,
                                                  &ulen, sizeof user, &r, mgr, nullptr);
            if (status != 0) {
                EXPECT_EQ(ctx, nullptr);
                if (status != MAILCRIB_ERR_EOF) out.push_back("#" + std::to_string(status));
                return out;
            }
            EXPECT_EQ(ulen, static_cast<int32_t>(strlen(user)));
            out.push_back(std::string(user, static_cast<size_t>(ulen)) +
                          (dbtype == MAILCRIB_USERDB_NUMBER && group == nullptr ? "=" + std::to_string(r.return_after)
                                                                               : ""));
        }
    }
    static bool groups_built() {
        return MAILCRIB_group_add(nullptr, 0, "probe", 5, nullptr, 0, 1) != MAILCRIB_STATUS_NOT_BUILT;
    }
};

// Signed 8-bit bytes, a name before the longer names it begins.
bool model_before(const std::string &a, const std::string &b) {
    std::vector<signed char> x(a.begin(), a.end()), y(b.begin(), b.end());
    return x < y;
}

TEST_F(Listing, NamesMatchThePatternInSignedByteOrder) {
    const std::vector<std::string> names = {"ab", "a", "abc", "abd", "b", "ba", "\xe9t\xe9", "0x", "z9",
                                            "a\xf0", "bab", "ac", "abab"};
    for (size_t i = 0; i < names.size(); ++i) add("", names[i], static_cast<uint32_t>(i));
    add("other", "a", 100);
    add("other", "ax", 101);
    for (const std::string pattern : {"", "*", "a*", "*b*", "a?", "a%c", "?", "ab", "zz*", "*\xe9", "*b", "a*b*"}) {
        std::vector<std::string> want;
        const std::string glob = [&] {
            std::string g = pattern.empty() ? "*" : pattern;
            std::replace(g.begin(), g.end(), '%', '?');
            return g;
        }();
        std::vector<std::string> matched;
        for (const std::string &n : names)
            if (fnmatch(glob.c_str(), n.c_str(), 0) == 0) matched.push_back(n);
        std::sort(matched.begin(), matched.end(), model_before);
        for (const std::string &n : matched) {
            const auto at = std::find(names.begin(), names.end(), n) - names.begin();
            want.push_back(n + "=" + std::to_string(at));
        }
        EXPECT_EQ(list(pattern), want) << pattern;
    }
    EXPECT_EQ(list("a*", "other"), (std::vector<std::string>{"a=100", "ax=101"}));
}

// The search starts at the root of the pattern: a key before it, which a
// listing of every name reads (and, delivered cut to 80 characters, ends
// at), is never read for "a*".
TEST_F(Listing, SearchReadsOnlyKeysUnderTheRoot) {
    add("", "alpha", 1);
    add("", "amber", 2);
    vstring key;
    initstring(&key, ("default\x01" + std::string(90, '0')).data(), 98);
    bigvstring value;
    biginitstring(&value, std::string(24, '\0').data(), 24);
    ASSERT_EQ(os_bigmake_database_entry(mailcrib_user_database, &key, &value, TRUE, 1, FALSE, 0), 1);
    EXPECT_EQ(list("a*"), (std::vector<std::string>{"alpha=1", "amber=2"}));
    EXPECT_EQ(list("*"), std::vector<std::string>{});
    EXPECT_EQ(list("*a"), std::vector<std::string>{});
}

TEST_F(Listing, RefusalsAndEarlyEnd) {
    add("", "one", 1);
    add("", "two", 2);
    const std::string long_domain(65, 'd');
    EXPECT_EQ(list("*", long_domain), std::vector<std::string>{"#88"});
    // "default", 0x01 and 72 characters reach 80.
    EXPECT_EQ(list(std::string(72, 'x')), std::vector<std::string>{"#88"});
    EXPECT_EQ(list(std::string(71, 'x')), std::vector<std::string>{});
    EXPECT_EQ(MAILCRIB_user_list_d(nullptr, "*", 1, nullptr, 0, nullptr, 0, nullptr, nullptr, 0),
              MAILCRIB_ERR_BADARG);
    char user[3];
    int32_t ulen = 0;
    MAILCRIB_list_context *ctx = nullptr;
    ASSERT_EQ(MAILCRIB_user_list(&ctx, "", 0, user, &ulen, sizeof user), 0);
    EXPECT_EQ(std::string(user), "on");  // cut to the buffer, NUL-ended
    EXPECT_EQ(ulen, 2);
    EXPECT_EQ(MAILCRIB_user_list_abort(&ctx), 0);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(MAILCRIB_user_list_abort(&ctx), 0);
    EXPECT_EQ(MAILCRIB_user_list_d(&ctx, "*", 1, nullptr, 0, "g", 17, user, &ulen, sizeof user),
              MAILCRIB_ERR_TOOLONG);
}

TEST_F(Listing, MissingDatabaseGives116UntilItExists) {
    const std::string data = store_.inst.table() + "/mailcrib_user.pbl";
    ASSERT_FALSE(std::filesystem::exists(data));
    EXPECT_EQ(list("*"), std::vector<std::string>{"#116"});
    EXPECT_EQ(list("a*"), std::vector<std::string>{"#116"});
    add("", "first", 7);
    EXPECT_EQ(list("*"), std::vector<std::string>{"first=7"});
}

TEST_F(Listing, UnreachableDatabaseGives54) {
    add("", "first", 7);
    const std::string table = store_.inst.table();
    ASSERT_EQ(chmod(table.c_str(), 0), 0);
    auto listed = [&] { return list("*") == std::vector<std::string>{"#54"} ? 0 : 1; };
    int result;
    if (geteuid() != 0) {
        result = listed();
    } else {
        // Root reaches every file: the listing runs as the test account.
        passwd *pw = getpwnam("vorltest");
        if (pw == nullptr) GTEST_SKIP() << "no account vorltest (scripts/setup-accounts)";
        result = in_child([&] { return setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0 ? listed() : 2; });
    }
    chmod(table.c_str(), 0755);
    EXPECT_EQ(result, 0);
}

TEST_F(Listing, GroupSetsAndManagers) {
    if (!groups_built()) GTEST_SKIP() << "MAILCRIB_group_add still answers 1: the management groups are not built";
    ASSERT_EQ(MAILCRIB_group_add(nullptr, 0, "eng", 3, ",eng-sub", 8, 1), 0);
    add("", "ann", 1, "eng");
    add("", "bea", 2, "ENG-SUB");
    add("", "cal", 3, "sales");
    add("", "dot", 4);
    add("", "eve", 5, "eng-sub");
    EXPECT_EQ(list("*", "", "eng"), (std::vector<std::string>{"ann", "bea", "eve"}));
    EXPECT_EQ(list("*", "", "eng-sub"), (std::vector<std::string>{"bea", "eve"}));
    EXPECT_EQ(list("?e?", "", "eng"), (std::vector<std::string>{"bea"}));

    account("boss", "", "\"flags\": 8, \"group\": \"eng\"");
    MAILCRIB_user_context *mgr = begin("boss");
    ASSERT_NE(mgr, nullptr);
    ASSERT_EQ(MAILCRIB_group_enumerate(mgr), 0);
    EXPECT_EQ(list("*", "", nullptr, mgr), (std::vector<std::string>{"ann=1", "bea=2", "eve=5"}));
    EXPECT_EQ(list("*", "", nullptr, mgr, MAILCRIB_GROUPDB_NUMBER),
              (std::vector<std::string>{"eng", "eng-sub"}));
    EXPECT_EQ(MAILCRIB_user_end(mgr), 0);
}

}  // namespace
}  // namespace vorl::test
