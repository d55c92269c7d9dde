// The store's road: a message for two store accounts is routed by site-a
// to the mailcrib channel (an unknown local part is refused at the
// submission, the store being asked), whose test delivery program
// (tests/e2e/store_channel_program.cc) stores it as one message file
// (read back by tools/store_check.py) with a reference in each account;
// dropping the references through the store removes the file with the
// last one.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "enqueue/submission_kit.h"
#include "mailcrib/message_fixture.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/session.h"

namespace vorl::test {
namespace {

// Each test gets a laid-out and started site with the store opened in this process, so it can
// submit through the site and then read the store with library calls. SetUp also creates the
// profiles of ann and bob; a test that needs another account has to add it there.
class StoreRoad : public SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();
        start_site();
        inst_.write_table("mailcrib_option", "");
        // The last number is the length of "road", so the two change together.
        ASSERT_EQ(MAILCRIB_init(0, nullptr, "road", 4), MAILCRIB_OK);
        std::string spec = "{\"profiles\": [";
        for (const char *user : {"ann", "bob"}) {
            vstring path{};
            // The 3 is the length of the name and fits both ann and bob; a name of another length
            // needs its own value here.
            ASSERT_EQ(MAILCRIB_user_to_file(nullptr, 0, user, 3, &path, nullptr), MAILCRIB_OK);
            // Only before the first entry does the text end in "[", so ann's entry gets no comma
            // and bob's is preceded by one.
            spec += std::string(spec.back() == '[' ? "" : ", ") + "{\"path\": \"" +
                    std::string(path.body, static_cast<size_t>(path.length)) + "\", \"username\": \"" + user + "\"}";
        }
        const std::string spec_file = dir_.write("profiles.json", spec + "]}");
        int status = -1;
        const std::string out = run_command("/usr/bin/python3 " +
                                                shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/store_writer.py") +
                                                " profile " + shell_quote(spec_file) + " 2>&1",
                                            &status);
        ASSERT_EQ(status, 0) << out;
    }
    void TearDown() override {
        // The store is closed before the base class takes down the site it was opened on.
        MAILCRIB_end();
        SubmissionTest<>::TearDown();
    }
    // The references of an account, as a session reads them.
    std::vector<MAILCRIB_message_ref> references(const std::string &user) {
        MAILCRIB_user_context *ctx = nullptr;
        std::vector<MAILCRIB_message_ref> out;
        // EXPECT, because an ASSERT cannot be used in a function that returns a value; on failure
        // the caller gets an empty list, which its size check reports.
        EXPECT_EQ(MAILCRIB_user_begin(&ctx, user.data(), static_cast<int32_t>(user.size()), 0, "", 0), MAILCRIB_OK);
        if (ctx == nullptr) return out;
        for (uint32_t i = 0; ctx->messages != nullptr && i < ctx->profile->counters.message_count; ++i)
            out.push_back(ctx->messages[i]);
        // The entries were copied into the result first, so nothing is read through the context
        // after it ends.
        MAILCRIB_user_end(ctx);
        return out;
    }
    TempDir dir_;
};

TEST_F(StoreRoad, AMessageIsStoredOnceWithAReferenceForEachAccount) {
    begin();
    to("ann@mailcrib.site-a.example");
    rp_bufstruct refused{};
    // The call itself succeeds even for a refused recipient; the refusal is in the reply. Adding
    // bob afterwards shows that the submission goes on.
    ASSERT_EQ(try_to("nobody@mailcrib.site-a.example", &refused), RP_OK);
    EXPECT_EQ(refused.rp_val, 218) << str(refused.rp_line);
    EXPECT_NE(str(refused.rp_line).find("unknown or illegal user"), std::string::npos) << str(refused.rp_line);
    to("bob@mailcrib.site-a.example");
    text("From: sender@site-a.example\nSubject: stored\nMessage-ID: <road1@site-a.example>\n\nhello\n.dot line\n");
    submit();
    const std::vector<std::string> queued = msgfile_names(inst_.queue() + "/mailcrib");
    // Both accepted recipients share one queue file, which also makes the access to the first
    // element sound.
    ASSERT_EQ(queued.size(), 1u);
    const std::string name = std::filesystem::path(queued[0]).filename().string();

    int status = -1;
    const std::string out = run_command("VORL_CHANNEL=mailcrib " + shell_quote(VORL_E2E_STORE_CHANNEL) + " --tailor " +
                                            shell_quote(inst_.tailor_file()) + " 2>&1",
                                        &status);
    ASSERT_EQ(status, 0) << out;
    // The slots follow the queue file's recipients (the engine's order).
    EXPECT_NE(out.find(name + ": ann=A bob=A -> stored"), std::string::npos) << out;
    EXPECT_TRUE(msgfile_names(inst_.queue() + "/mailcrib").empty());

    vstring path{};
    // The first 19 characters of the queue file's name are the name of the message in the store.
    ASSERT_EQ(MAILCRIB_msg_to_file(name.substr(0, 19).c_str(), &path, nullptr), MAILCRIB_OK);
    const std::string file(path.body, static_cast<size_t>(path.length));
    auto f = MessageFiles::check(file);
    EXPECT_EQ(f["errors.count"], "0");
    EXPECT_EQ(f["recipient_count"], "2");
    EXPECT_EQ(f["reference_count"], "2");
    // These are strings joined, not numbers added: "1" and "1" give "11".
    EXPECT_EQ(f["refbytes.0"] + f["refbytes.1"], "11");
    EXPECT_EQ(f["recipients.0.0"] + "," + f["recipients.1.0"], "ann,bob");
    EXPECT_EQ(f["msg_id"], "<road1@site-a.example>");
    // The reader shows line ends as visible escapes, hence the doubled backslashes. The submitted
    // ".dot line" is stored with its leading dot doubled.
    EXPECT_NE(f["text"].find("\\r\\nhello\\r\\n..dot line\\r\\n"), std::string::npos) << f["text"];

    // Each number is the account's place in the recipient list checked above: ann 0, bob 1.
    const std::vector<std::pair<std::string, int32_t>> accounts = {{"ann", 0}, {"bob", 1}};
    for (const auto &[user, slot] : accounts) {
        const auto refs = references(user);
        ASSERT_EQ(refs.size(), 1u) << user;
        EXPECT_EQ(std::string(refs[0].filename, 19), name.substr(0, 19));
        // Starting at -1 keeps an unset result from passing as ann's slot 0.
        int32_t encoded = -1;
        MAILCRIB_uidl_to_int(refs[0].uidl, &encoded);
        EXPECT_EQ(encoded, slot) << user;
    }
    for (const auto &[user, slot] : accounts) {
        int32_t deleted = 0;
        EXPECT_EQ(MAILCRIB_message_ref_decrement(file.c_str(), slot, &deleted), MAILCRIB_OK);
        // Expected for ann too, while bob's reference remains, so the value does not tell that the
        // file is gone; that is checked after both calls.
        EXPECT_EQ(deleted, 1);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace vorl::test
