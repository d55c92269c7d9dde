// Making and removing store accounts: creation through a creation
// context, deletion with its message references, copy and rename, read
// back by the independent store check (tools/store_profiles.py), and what
// a kill at each step between two writes leaves.  Passwords also go to
// the authentication layer's password database source.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mailcrib/layer_fixture.h"
#include "mailcrib/session_fixture.h"
#include "util/crash_points.h"
#include "vorl/mailcrib/accounts.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/session.h"
#include "vorl/mailcrib/update.h"
#include "vorl/mailcrib/userdb.h"

namespace vorl::test {
namespace {

class Accounts : public PasswordLayer<> {
  protected:
    // Creates user through a creation context: owner and password set,
    // store type (49 own, 50 IMAP, 51 native), optional domain.
    int32_t create(const std::string &user, const std::string &password, int32_t type_code = 49,
                   const std::string &domain = "") {
        MAILCRIB_user_context *ctx = nullptr;
        EXPECT_EQ(MAILCRIB_user_create_set(&ctx, 9, static_cast<int32_t>(user.size()), user.data()), MAILCRIB_OK);
        EXPECT_EQ(MAILCRIB_user_create_set(&ctx, 11, static_cast<int32_t>(user.size()), user.data()), MAILCRIB_OK);
        EXPECT_EQ(MAILCRIB_user_create_set(&ctx, -2, static_cast<int32_t>(password.size()), password.data()),
                  MAILCRIB_OK);
        EXPECT_EQ(MAILCRIB_user_create_set(&ctx, type_code), MAILCRIB_OK);
        if (!domain.empty()) {
            EXPECT_EQ(MAILCRIB_user_create_set(&ctx, 60, static_cast<int32_t>(domain.size()), domain.data()),
                      MAILCRIB_OK);
        }
        return MAILCRIB_user_create(&ctx);
    }
    static int32_t count(int32_t type) {
        int32_t n = -1;
        EXPECT_EQ(MAILCRIB_user_count(type, &n), MAILCRIB_OK);
        return n;
    }
    std::string domain_path(const std::string &domain, const std::string &user) const {
        vstring path{};
        EXPECT_EQ(MAILCRIB_user_to_file(domain.data(), static_cast<int32_t>(domain.size()), user.data(),
                                        static_cast<int32_t>(user.size()), &path, nullptr),
                  MAILCRIB_OK);
        return str(path);
    }
    // The profile's password, name, version and list as the check reads them.
    std::string summary(const std::string &user) const {
        return check("[p['username'], p['password'], p['version'], len(p['refs'])]", user);
    }
    static bool exists(const std::string &user) {
        return MAILCRIB_user_exists(user.data(), static_cast<int32_t>(user.size())) == MAILCRIB_ERR_USEREXISTS;
    }
};

TEST_F(Accounts, ACreatedAccountIsWholeAndCountedOnce) {
    const int32_t before = count(0);
    ASSERT_EQ(create("John", "secret77"), MAILCRIB_OK);
    EXPECT_EQ(summary("john"), "['john', 'secret77', 3, 0]");
    EXPECT_EQ(check("[p['owner'], p['store_type'], r['problems']]", "john"), "['John', 0, []]");
    EXPECT_EQ(count(0), before + 1);
    // No clear copy of the password in the file.
    std::ifstream in(profile_path("john"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("secret77"), std::string::npos);
    MAILCRIB_user_context *ctx = nullptr;
    ASSERT_EQ(MAILCRIB_user_begin(&ctx, "john", 4, 0, "", 0), MAILCRIB_OK);
    ASSERT_EQ(MAILCRIB_user_get_userdb(ctx), MAILCRIB_OK);
    EXPECT_EQ(ctx->userdb_data->store_type, 0);
    MAILCRIB_user_end(ctx);

    EXPECT_TRUE(has_entry("john.pop.clear"));

    EXPECT_EQ(create("john", "other"), MAILCRIB_ERR_USEREXISTS);
    EXPECT_EQ(count(0), before + 1);
    EXPECT_EQ(summary("john"), "['john', 'secret77', 3, 0]");
}

TEST_F(Accounts, CreationRefusalsAndDomains) {
    MAILCRIB_user_context *ctx = nullptr;
    ASSERT_EQ(MAILCRIB_user_create_set(&ctx, 9, 4, "boss"), MAILCRIB_OK);
    ASSERT_EQ(MAILCRIB_user_create_set(&ctx, 7), MAILCRIB_ERR_SETMANAGE);
    MAILCRIB_manage(1);
    ASSERT_EQ(MAILCRIB_user_create_set(&ctx, 7), MAILCRIB_OK);
    MAILCRIB_manage(0);
    EXPECT_EQ(MAILCRIB_user_create(&ctx), MAILCRIB_ERR_SETMANAGE);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_FALSE(exists("boss"));

    EXPECT_EQ(MAILCRIB_user_create(nullptr), MAILCRIB_ERR_NULLCONTEXT);
    EXPECT_EQ(MAILCRIB_user_create_set(nullptr, 22), MAILCRIB_ERR_NULLCONTEXT);
    ASSERT_EQ(MAILCRIB_user_create_set(&ctx, 22), MAILCRIB_OK);
    EXPECT_EQ(MAILCRIB_user_create(&ctx), MAILCRIB_ERR_BADUSERNAME);  // no name
    ASSERT_EQ(MAILCRIB_user_create_set(&ctx, 60, 65, std::string(65, 'd').data()), MAILCRIB_ERR_TOOLONG);
    ASSERT_EQ(MAILCRIB_user_create_set(&ctx, 60, -1, "x"), MAILCRIB_ERR_BADLEN);
    ASSERT_EQ(MAILCRIB_user_create_set(&ctx, 60, 7, "DEFAULT"), MAILCRIB_OK);
    EXPECT_EQ(ctx->dlen, 0);
    ASSERT_EQ(MAILCRIB_user_create_set(&ctx, 60, 0, ""), MAILCRIB_OK);
    EXPECT_EQ(std::string(ctx->domain, static_cast<size_t>(ctx->dlen)), "default");
    EXPECT_EQ(MAILCRIB_user_create_dispose(&ctx), MAILCRIB_OK);
    EXPECT_EQ(ctx, nullptr);

    ASSERT_EQ(create("ann", "pw", 51, "example.org"), MAILCRIB_OK);
    EXPECT_TRUE(std::filesystem::exists(domain_path("example.org", "ann")));
    EXPECT_FALSE(exists("ann"));
}

// Deleting drops every reference (the message file goes with its last),
// removes the profile, its record, its companion files and its count, but
// never another account's profile that shares the name's prefix.
TEST_F(Accounts, DeletionDropsEveryReferenceAndTheCompanions) {
    message(1, 2, "1,1");
    message(2, 1);
    account("ann", ref_json(1, 0) + ", " + ref_json(2, 0, 100, 1));
    account("ann.smith");
    ASSERT_EQ(create("bob", "pw1"), MAILCRIB_OK);
    std::filesystem::create_directories(profile_path("ann") + ".dir/sub");
    std::ofstream(profile_path("ann") + ".filter") << "x";
    const int32_t before = count(0);
    EXPECT_EQ(MAILCRIB_user_delete("ann", 3, 0), MAILCRIB_OK);
    EXPECT_FALSE(std::filesystem::exists(profile_path("ann")));
    EXPECT_FALSE(std::filesystem::exists(profile_path("ann") + ".dir"));
    EXPECT_FALSE(std::filesystem::exists(profile_path("ann") + ".filter"));
    EXPECT_TRUE(std::filesystem::exists(profile_path("ann.smith")));
    EXPECT_EQ(check("r['messages']['" + file_name(1) + "']['reference_count']"), "1");
    EXPECT_FALSE(std::filesystem::exists(message_path(2)));
    EXPECT_EQ(count(0), before - 1);
    // Slot 1 of message 1 belongs to an account this case never made.
    EXPECT_EQ(check("r['problems']"), "[['unreferenced_file', '" + file_name(1) + "', [1]]]");
    EXPECT_EQ(MAILCRIB_user_delete("ann", 3, 0), MAILCRIB_ERR_NOSUCHUSER);
}

// A deletion killed once the profile is taken away leaves no account, and
// the next deletion of the name finishes it.
TEST_F(Accounts, ADeletionCutShortIsFinishedByTheNext) {
    message(1, 1);
    account("cat", ref_json(1, 0));
    const int status = in_child([] {
        vorl::set_crash_point("mc_delete_moved", 1);
        MAILCRIB_user_delete("cat", 3, 0);
        return 0;
    });
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(exists("cat"));
    EXPECT_TRUE(std::filesystem::exists(message_path(1)));
    MAILCRIB_user_context *ctx = nullptr;
    EXPECT_EQ(MAILCRIB_user_begin(&ctx, "cat", 3, 0, "", 0), MAILCRIB_ERR_NOSUCHUSER);
    EXPECT_EQ(MAILCRIB_user_delete("cat", 3, 0), MAILCRIB_OK);
    EXPECT_FALSE(std::filesystem::exists(message_path(1)));
    EXPECT_EQ(check("r['problems']"), "[]");
}

// A kill before the new profile is linked leaves no account; after, a
// whole one.
TEST_F(Accounts, ACreationKilledLeavesNoHalfAccount) {
    for (const char *point : {"mc_account_written", "mc_account_linked"}) {
        SCOPED_TRACE(point);
        const std::string user = point[11] == 'w' ? "dan" : "eve";
        const int status = in_child([&] {
            vorl::set_crash_point(point, 1);
            create(user, "pw2");
            return 0;
        });
        EXPECT_EQ(status, -1);
        EXPECT_EQ(exists(user), user == "eve");
        if (user == "eve") {
            EXPECT_EQ(summary("eve"), "['eve', 'pw2', 3, 0]");
        }
        EXPECT_EQ(check("r['problems']"), "[]");
        EXPECT_EQ(create(user, "pw3"), user == "eve" ? MAILCRIB_ERR_USEREXISTS : MAILCRIB_OK);
    }
}

TEST_F(Accounts, ARenameMovesListAccountingPasswordAndCompanions) {
    account("old", ref_json(1, 0) + ", " + ref_json(2, 1), "\"password\": \"pw4\", \"accounting\": [5, 7, 0, 0, 0, 0, 0, 0]");
    std::filesystem::create_directories(profile_path("old") + ".dir");
    const int32_t before = count(0);
    EXPECT_EQ(MAILCRIB_user_copy("old", 3, "New", 3, nullptr, 0, 1), MAILCRIB_OK);
    EXPECT_FALSE(exists("old"));
    EXPECT_EQ(summary("new"), "['new', 'pw4', 3, 2]");
    EXPECT_EQ(check("[x['filename'] for x in p['refs']]", "new"),
              "['" + file_name(1) + "', '" + file_name(2) + "']");
    EXPECT_TRUE(has_entry("new.pop.clear"));
    EXPECT_TRUE(std::filesystem::exists(profile_path("new") + ".dir"));
    EXPECT_FALSE(std::filesystem::exists(profile_path("old") + ".dir"));
    EXPECT_EQ(count(0), before);

    // Onto a name in use: 90, both accounts as they were.
    account("third", "", "\"password\": \"pw5\"");
    EXPECT_EQ(MAILCRIB_user_copy("new", 3, "third", 5, nullptr, 0, 1), MAILCRIB_ERR_USEREXISTS);
    EXPECT_EQ(summary("new"), "['new', 'pw4', 3, 2]");
    EXPECT_EQ(summary("third"), "['third', 'pw5', 3, 0]");
    EXPECT_EQ(count(0), before);

    account("imap", "", "\"store_type\": 1");
    EXPECT_EQ(MAILCRIB_user_copy("imap", 4, "imap2", 5, nullptr, 0, 1), MAILCRIB_ERR_STORETYPE);
    EXPECT_TRUE(exists("imap"));
    EXPECT_FALSE(exists("imap2"));
}

// Copies of the template: across domains under the same name the password
// still reads; under another name without a password the scrambled field
// is carried over and no longer gives the source's password.
TEST_F(Accounts, CopiesOfTheTemplateAccount) {
    account("default", ref_json(1, 0), "\"password\": \"tmpl\", \"quota\": 500");
    EXPECT_EQ(MAILCRIB_user_copy_d(nullptr, 0, nullptr, 0, "b.example", 9, "default", 7, nullptr, 0, 0), MAILCRIB_OK);
    const std::string copy = domain_path("b.example", "default");
    ASSERT_TRUE(std::filesystem::exists(copy));
    EXPECT_EQ(MAILCRIB_user_copy(nullptr, 0, "fred", 4, nullptr, 0, 0), MAILCRIB_OK);
    EXPECT_EQ(check("[p['username'], p['quota'], len(p['refs']), p['message_count']]", "fred"), "['fred', 500, 0, 0]");
    EXPECT_NE(check("p['password']", "fred"), "tmpl");
    EXPECT_EQ(MAILCRIB_user_copy(nullptr, 0, "gus", 3, "given", 5, 0), MAILCRIB_OK);
    EXPECT_EQ(check("p['password']", "gus"), "given");
    EXPECT_EQ(MAILCRIB_user_copy(nullptr, 0, "hal", 3, nullptr, -1, 0), MAILCRIB_OK);
    EXPECT_EQ(check("p['flags'] & 0x80", "hal"), "128");
    EXPECT_TRUE(exists("default"));  // the template stays
    EXPECT_EQ(MAILCRIB_user_copy(nullptr, 0, std::string(33, 'x').data(), 33, nullptr, 0, 0), MAILCRIB_ERR_TOOLONG);
    EXPECT_EQ(MAILCRIB_user_copy(nullptr, 0, "x", 0, nullptr, 0, 0), MAILCRIB_ERR_BADLEN);
    EXPECT_EQ(MAILCRIB_user_copy("nobody", 6, "x", 1, nullptr, 0, 0), MAILCRIB_ERR_NOSUCHUSER);
}

}  // namespace
}  // namespace vorl::test
