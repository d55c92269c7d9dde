// The glue to the outside message store, against a small outside store of
// the test build (tests/plugins/drovenex_store.c) that keeps mailboxes as
// directories and counts its calls.

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mailcrib/store_fixture.h"
#include "vorl/mailcrib/accounts.h"
#include "vorl/mailcrib/glue.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"

namespace vorl::test {
namespace {

// Call counters of the outside store, by entry point.
enum Entry { kInit, kCreate, kDelete, kConf, kCtxCleanup, kCleanup, kError };

class Glue : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = store_.inst.tmp() + "/outside";
        std::filesystem::create_directories(root_);
        setenv("DROVENEX_TEST_ROOT", root_.c_str(), 1);
        store_.tailor("VORL_DROVENEX_LIBRARY", VORL_DROVENEX_STORE);
        start("USERNAME_STYLE=3\n");
    }
    void TearDown() override { MAILCRIB_end(); }
    void start(const std::string &options) {
        MAILCRIB_end();
        store_.options(options);
        ASSERT_EQ(MAILCRIB_init(0, nullptr, "glue", 4), 0);
    }
    // The outside store as the glue loaded it; null when it is not loaded.
    static void *loaded() { return dlopen(VORL_DROVENEX_STORE, RTLD_NOW | RTLD_NOLOAD); }
    static int calls(Entry e) {
        void *h = loaded();
        if (h == nullptr) return 0;
        auto f = reinterpret_cast<int (*)(int)>(dlsym(h, "drovenex_test_calls"));
        const int n = f(e);
        dlclose(h);
        return n;
    }
    static int most_inside() {
        void *h = loaded();
        auto f = reinterpret_cast<int (*)()>(dlsym(h, "drovenex_test_most_inside"));
        const int n = f();
        dlclose(h);
        return n;
    }
    bool mailbox(const std::string &user) const {
        return std::filesystem::is_directory(root_ + "/Other Users/" + user);
    }
    StoreInstallation store_;
    std::string root_;
};

TEST_F(Glue, CreatingNeedsNamingStyleThreeBeforeTheLibraryIsLoaded) {
    MAILCRIB__set_username_style(2);
    EXPECT_EQ(mglue_createinbox(nullptr, "", 0, "john", 4, nullptr), MSTORE_BADUSERSTYLE);
    EXPECT_EQ(loaded(), nullptr);
    EXPECT_STREQ(mglue_error(MSTORE_BADUSERSTYLE),
                 "To create Drovenex accounts, USERNAME_STYLE=3 must be set in the mailcrib option file");
}

// The default domain only; the name with the prefix within 490
// characters; a name that would reach another mailbox is refused before
// the outside store sees it.
TEST_F(Glue, InboxesAreMadeAndRemovedForDefaultDomainNamesOnly) {
    struct Row {
        const char *domain;
        std::string user;
        mstore_err want;  // of the glue's checks; 0 lets the call through
    } rows[] = {
        {"", "John", MSTORE_OK},
        {"DEFAULT", "mary", MSTORE_OK},
        {"x.org", "ann", MSTORE_DOMAIN},
        {"", std::string(478, 'a'), MSTORE_OK},
        {"", std::string(479, 'a'), MSTORE_BADNAME},
        {"", "../root", MSTORE_BADPARAM},
        {"", "a/b", MSTORE_BADPARAM},
        {"", std::string("a\nb"), MSTORE_BADPARAM},
        {"", std::string("a\x7f"), MSTORE_BADPARAM},
    };
    for (const Row &r : rows) {
        const int before = calls(kCreate);
        const mstore_err st = mglue_createinbox(nullptr, r.domain, static_cast<int32_t>(strlen(r.domain)),
                                                r.user.data(), static_cast<int32_t>(r.user.size()), nullptr);
        const bool passed = calls(kCreate) == before + 1;
        if (r.want == MSTORE_OK) {
            EXPECT_TRUE(passed) << r.user.size();
            if (r.user.size() < 200) {
                EXPECT_EQ(st, MSTORE_OK) << r.user;
                EXPECT_TRUE(mailbox(r.user)) << r.user;
            }
        } else {
            EXPECT_EQ(st, r.want) << r.user.size();
            EXPECT_FALSE(passed) << r.user.size();
        }
    }
    EXPECT_EQ(calls(kInit), 1);
    // The outside store's own answers come back as they are, with its texts.
    EXPECT_EQ(mglue_createinbox(nullptr, "", 0, "John", 0, nullptr), -10002);
    EXPECT_STREQ(mglue_error(-10002), "Mailbox already exists");
    EXPECT_EQ(mglue_deleteinbox(nullptr, "default", 7, "John", 4), MSTORE_OK);
    EXPECT_FALSE(mailbox("John"));
    EXPECT_EQ(mglue_deleteinbox(nullptr, "", 0, "John", 4), -10003);
    EXPECT_EQ(mglue_deleteinbox(nullptr, "x.org", 5, "mary", 4), MSTORE_DOMAIN);
    EXPECT_EQ(mglue_deleteinbox(nullptr, "", 0, "../mary", 7), MSTORE_BADPARAM);
    EXPECT_TRUE(mailbox("mary"));
}

TEST_F(Glue, TextsOfTheGluesCodesAndTheOutsideStores) {
    const struct {
        mstore_err code;
        const char *text;
    } rows[] = {
        {MSTORE_OK, "Unknown Message Store error"},
        {MSTORE_NOMEM, "Out of Memory"},
        {MSTORE_OPTION, "Failed to read drovenex_option file"},
        {MSTORE_IMAPPOP, "Failed to read imappop.cnf file"},
        {MSTORE_CONFIGDIR, "Message Store Config Directory too long"},
        {MSTORE_MBOXLIST, "Failed to read mailboxes file"},
        {MSTORE_DYNLOAD, "Failed to access libdrovenex.so"},
        {MSTORE_DYNSYM, "Failed to find symbol in libdrovenex.so"},
        {MSTORE_BADPARAM, "Bad parameter in libdrovenex.so"},
        {MSTORE_DOMAIN, "Invalid domain specifier"},
        {-11, "Unknown Message Store error"},
        {-10000, "Unknown Message Store error"},
        {MSTORE_IOERROR, "Unknown Message Store error"},
    };
    for (const auto &r : rows) EXPECT_STREQ(mglue_error(r.code), r.text) << r.code;
    EXPECT_EQ(calls(kError), 0);
    EXPECT_STREQ(mglue_error(-10002), "Mailbox already exists");
    EXPECT_STREQ(mglue_error(MSTORE_BADNAME), "Outside store error");
    EXPECT_EQ(calls(kError), 2);
}

// A library that cannot be loaded gives -6 on every call, without looking
// for it again once it has been missed.
TEST_F(Glue, AMissingLibraryIsRememberedForTheProcess) {
    const std::string later = store_.inst.tmp() + "/later.so";
    store_.tailor("VORL_DROVENEX_LIBRARY", later);
    EXPECT_EQ(mglue_createinbox(nullptr, "", 0, "john", 4, nullptr), MSTORE_DYNLOAD);
    std::filesystem::copy_file(VORL_DROVENEX_STORE, later);
    drovenex_config *cfg = nullptr;
    EXPECT_EQ(mglue_getconf(&cfg), MSTORE_DYNLOAD);
    EXPECT_EQ(cfg, nullptr);
    EXPECT_STREQ(mglue_error(-10002), "Failed to access libdrovenex.so");
    EXPECT_EQ(dlopen(later.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(Glue, AFailedStartIsReturnedAndTriedAgain) {
    setenv("DROVENEX_TEST_INIT_FAIL", "1", 1);
    EXPECT_EQ(mglue_init(nullptr, nullptr, 0), -10005);
    EXPECT_EQ(mglue_createinbox(nullptr, "", 0, "john", 4, nullptr), -10005);
    EXPECT_EQ(calls(kCreate), 0);
    unsetenv("DROVENEX_TEST_INIT_FAIL");
    EXPECT_EQ(mglue_createinbox(nullptr, "", 0, "john", 4, nullptr), MSTORE_OK);
    EXPECT_EQ(calls(kInit), 3);
    void *h = loaded();
    auto program = reinterpret_cast<const char *(*)()>(dlsym(h, "drovenex_test_program"));
    EXPECT_STREQ(program(), "libvorl-drovenex");
    dlclose(h);
}

TEST_F(Glue, ConfigurationContextsAndTheEnd) {
    EXPECT_EQ(mglue_getconf(nullptr), MSTORE_BADPARAM);
    drovenex_config *cfg = nullptr;
    ASSERT_EQ(mglue_getconf(&cfg), MSTORE_OK);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(std::string(cfg->postuser, static_cast<size_t>(cfg->postulen)), "postmaster");

    mboxlist_ctx *own = nullptr;
    ASSERT_EQ(mglue_createinbox(&own, "", 0, "own", 3, nullptr), MSTORE_OK);
    ASSERT_NE(own, nullptr);
    mglue_ctxdispose(&own);
    EXPECT_EQ(own, nullptr);
    EXPECT_EQ(calls(kCtxCleanup), 1);
    mglue_ctxdispose(&own);
    mglue_ctxdispose(nullptr);
    EXPECT_EQ(calls(kCtxCleanup), 1);

    ASSERT_EQ(mglue_createinbox(nullptr, "", 0, "shared", 6, nullptr), MSTORE_OK);
    MAILCRIB_end();  // ends the glue too: the shared context, then the store
    EXPECT_EQ(calls(kCtxCleanup), 2);
    EXPECT_EQ(calls(kCleanup), 1);
    mglue_cleanup();
    EXPECT_EQ(calls(kCleanup), 1);
}

// Deleting a name that has no profile removes its outside mailbox when
// there is one (0), else answers that there is no such account.
TEST_F(Glue, AnAccountWithOnlyAnOutsideMailboxIsDeleted) {
    ASSERT_EQ(mglue_createinbox(nullptr, "", 0, "imapuser", 8, nullptr), MSTORE_OK);
    EXPECT_EQ(MAILCRIB_user_delete("imapuser", 8, 0), MAILCRIB_OK);
    EXPECT_FALSE(mailbox("imapuser"));
    EXPECT_EQ(MAILCRIB_user_delete("imapuser", 8, 0), MAILCRIB_ERR_NOSUCHUSER);
}

// Callers of the shared context go through the outside store one at a
// time; callers with contexts of their own are not held up by each other
// (the outside store lets a create wait until a second one is inside).
TEST_F(Glue, TheSharedContextIsUsedByOneThreadAtATime) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string user = "s" + std::to_string(t) + "_" + std::to_string(i);
                if (mglue_createinbox(nullptr, "", 0, user.data(), static_cast<int32_t>(user.size()), nullptr) != 0)
                    ++failed;
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(calls(kCreate), 160);
    EXPECT_EQ(most_inside(), 1);

    setenv("DROVENEX_TEST_PAIR", "1", 1);
    threads.clear();
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            mboxlist_ctx *own = nullptr;
            const std::string user = "own" + std::to_string(t);
            if (mglue_createinbox(&own, "", 0, user.data(), static_cast<int32_t>(user.size()), nullptr) != 0)
                ++failed;
            mglue_ctxdispose(&own);
        });
    for (std::thread &t : threads) t.join();
    unsetenv("DROVENEX_TEST_PAIR");
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(most_inside(), 2);
}

}  // namespace
}  // namespace vorl::test
