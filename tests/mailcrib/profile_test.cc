// profile_test.cc - the profile file and its records against profiles
// written from the format by a separate writer (tests/peers/store_writer.py)
// and read back by a separate checker (tools/store_check.py, its profile half): field
// offsets, the password field in both directions, old versions, short and
// over-long lists, the user-database record and key, group names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "mailcrib/session_fixture.h"
#include "vorl/mailcrib/password_field.h"

namespace {

using vorl::test::AccountStore;
using vorl::test::shell_line;

class Profile : public AccountStore {
  protected:
    MAILCRIB_user_data head(const std::string &user) const {
        MAILCRIB_user_data h{};
        int fd = open(profile_path(user).c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(MAILCRIB_read_profile_head(fd, &h), 0);
        close(fd);
        return h;
    }
    static std::string password_of(const MAILCRIB_user_data &h) {
        char clear[33];
        int32_t len = -1;
        MAILCRIB_profile_password(&h, clear, &len);
        return std::string(clear, static_cast<size_t>(len));
    }
};

// Every field lands where the writer put it, and the scrambled password
// comes back under names of every length and byte.
TEST_F(Profile, FieldsAndPasswordAsTheWriterWroteThem) {
    account("ann", ref_json(1) + ", " + ref_json(2, 3, 250, 1),
            "\"password\": \"s3cret\", \"quota\": 5000, \"flags\": 257, \"group\": \"staff\", \"owner\": \"Ann A\", "
            "\"accounting\": [1, 2, 3, 4, 5, 6, 7, 8], \"received_messages\": 9, \"received_bytes\": 10");
    const MAILCRIB_user_data h = head("ann");
    EXPECT_EQ(h.version, 3);
    EXPECT_EQ(std::string(h.username, h.ulen), "ann");
    EXPECT_EQ(std::string(h.owner, h.olen), "Ann A");
    EXPECT_EQ(std::string(h.group, h.glen), "staff");
    EXPECT_EQ(h.flags, 257);
    EXPECT_EQ(h.quota, 5000u);
    EXPECT_EQ(h.acc.last_billing, 1u);
    EXPECT_EQ(h.acc.past_block_days_remainder, 8u);
    EXPECT_EQ(h.counters.message_count, 2u);
    EXPECT_EQ(h.counters.quota_used, 350u);
    EXPECT_EQ(h.counters.received_bytes, 10u);
    EXPECT_NE(std::string(h.password, 6), "s3cret");
    EXPECT_EQ(password_of(h), "s3cret");

    // The other way: scrambled here, unscrambled by the checker.
    for (const std::string &name : {std::string("b"), std::string(32, 'z'), std::string("\xe9t\xe9")}) {
        for (const std::string &pw : {std::string(""), std::string("x"), std::string(32, '#')}) {
            MAILCRIB_user_data made{};
            made.ulen = static_cast<uint8_t>(name.size());
            memcpy(made.username, name.data(), name.size());
            ASSERT_EQ(MAILCRIB_profile_set_password(&made, pw.data(), static_cast<int32_t>(pw.size())), 0);
            EXPECT_EQ(made.version, 3);
            EXPECT_EQ(password_of(made), pw);
            const std::string file = store_.inst.tmp() + "/made";
            int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_EQ(write(fd, &made, sizeof made), static_cast<ssize_t>(sizeof made));
            close(fd);
            std::string hex;
            char two[3];
            for (unsigned char c : pw) snprintf(two, sizeof two, "%02x", c), hex += two;
            EXPECT_EQ(shell_line("/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" VORL_SOURCE_DIR
                                 "/tools'); import store_profiles as s; print(s.read_head(open('" +
                                 file + "', 'rb').read())['password'].encode('latin-1').hex())\""),
                      hex);
        }
    }
    EXPECT_EQ(MAILCRIB_profile_set_password(nullptr, "x", 1), 76);
    MAILCRIB_user_data too_long{};
    EXPECT_EQ(MAILCRIB_profile_set_password(&too_long, std::string(33, 'p').data(), 33), 88);
}

// Old versions hold the password in clear; a scrambled length byte above
// 32 is taken as 32.
TEST_F(Profile, OldVersionsAndWildLengths) {
    for (int version : {0, 1, 2}) {
        account("old", "", "\"version\": " + std::to_string(version) + ", \"password\": \"plain\"");
        EXPECT_EQ(password_of(head("old")), "plain") << version;
    }
    MAILCRIB_user_data h{};
    h.ulen = 3;
    memcpy(h.username, "abc", 3);
    h.version = 3;
    for (int plen = 0; plen < 256; ++plen) {
        char field[32] = {};
        uint8_t len = static_cast<uint8_t>(plen);
        pw_dec("abc", 3, field, &len);
        EXPECT_LE(len, 32);
    }
}

TEST_F(Profile, UserDatabaseRecordAndKey) {
    MAILCRIB_user_data h{};
    h.store_type = 2;
    h.return_after = 77;
    h.glen = 20;  // damaged: capped, and the cap written back
    memcpy(h.group, "abcdefghijklmnop", 16);
    MAILCRIB_userdb_data db;
    memset(&db, 0xee, sizeof db);
    set_userdb(&h, &db);
    EXPECT_EQ(h.glen, 16);
    const unsigned char want[24] = {0, 2, 16, 0, 77, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                                    'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
    EXPECT_EQ(memcmp(&db, want, 24), 0);
    h.glen = 0;
    set_userdb(&h, &db);
    EXPECT_EQ(db.glen, 0);
    EXPECT_EQ(db.group[0], 0);

    char a[80], b[80];
    int32_t alen = 0, blen = 0;
    ASSERT_EQ(MAILCRIB_userdb_key(nullptr, 0, "joe", 3, a, &alen), 0);
    ASSERT_EQ(MAILCRIB_userdb_key("default", 7, "joe", 3, b, &blen), 0);
    EXPECT_EQ(std::string(a, alen), std::string("default\x01joe", 11));
    EXPECT_EQ(std::string(a, alen), std::string(b, blen));
    const std::string domain(64, 'd');
    EXPECT_EQ(MAILCRIB_userdb_key(domain.data(), 64, "0123456789abcde", 15, a, &alen), 0);
    EXPECT_EQ(alen, 80);
    EXPECT_EQ(MAILCRIB_userdb_key(domain.data(), 64, "0123456789abcdef", 16, a, &alen), 88);
}

TEST_F(Profile, GroupWorldIsStoredEmpty) {
    struct Case {
        std::string group;
        int32_t status;
        int glen;
    };
    for (const Case &c : {Case{"world", 0, 0}, Case{"WoRlD", 0, 0}, Case{"worlds", 0, 6}, Case{"worl", 0, 4},
                          Case{std::string(16, 'g'), 0, 16}, Case{std::string(17, 'g'), 88, 3}}) {
        MAILCRIB_user_data h{};
        h.glen = 3;
        memcpy(h.group, "old", 3);
        EXPECT_EQ(MAILCRIB_profile_set_group(&h, c.group.data(), static_cast<int32_t>(c.group.size())), c.status);
        EXPECT_EQ(h.glen, c.glen) << c.group;
    }
}

// A list that ends early gives the whole references there; bytes after
// the last valid reference are never read as references.
TEST_F(Profile, ShortListsAndStaleTails) {
    account("cut", ref_json(1, 0, 10) + ", " + ref_json(2, 0, 20),
            "\"message_count\": 5, \"quota_used\": 999, \"tail\": \"" + std::string(20, 'f') + "\"");
    int fd = open(profile_path("cut").c_str(), O_RDONLY);
    MAILCRIB_message_ref refs[5];
    uint32_t got = 9;
    EXPECT_EQ(MAILCRIB_read_message_refs(fd, refs, 5, &got), 0);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(MAILCRIB_refs_size(refs, got), 30u);
    close(fd);
    EXPECT_EQ(check("sorted(x[0] for x in r['problems'])"), "['gone_file', 'gone_file', 'quota_sum', 'short_list']");

    // The session sees the repaired head, in memory.
    MAILCRIB_user_context *ctx = begin("cut");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->profile->counters.message_count, 2u);
    EXPECT_EQ(ctx->profile->counters.quota_used, 30u);
    EXPECT_EQ(ctx->update_pwd, 0);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);

    // A huge count and a file that ends inside the head.
    account("huge", ref_json(1), "\"message_count\": 4294967295");
    ctx = begin("huge");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->profile->counters.message_count, 1u);
    MAILCRIB_user_end(ctx);
    ASSERT_EQ(truncate(profile_path("huge").c_str(), 255), 0);
    MAILCRIB_user_context *none = nullptr;
    EXPECT_EQ(MAILCRIB_user_begin(&none, "huge", 4, 0, nullptr, 0), 84);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
