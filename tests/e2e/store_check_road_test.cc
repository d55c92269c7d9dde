// The store's recipient check on site-a's road: a rewrite rule for the
// store's domain calls the store's rewrite routine by name out of the
// shared library, so that a submission learns at the recipient whether
// the local part names an account that may receive mail; the address
// then goes to the mailcrib channel, whose test delivery program
// (tests/e2e/store_channel_program.cc) stores it, and mpop fetches it
// over the test POP server (tests/e2e/pop_server_program.cc).  A deleted
// account returns its unread message to the sender, read back by Python's
// email package (tests/peers/dsn_check.py).

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/pop_road.h"
#include "e2e/road_kit.h"
#include "enqueue/submission_kit.h"
#include "support/dsn_check.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/api/database.h"
#include "vorl/config/master.h"
#include "vorl/mailcrib/accounts.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/status.h"
#include "vorl/util/options.h"

namespace vorl::test {
namespace {

constexpr char kStore[] = "mailcrib.site-a.example";
constexpr char kRuleAnchor[] = "filtered.site-a.example        $U@tcp-filtered-daemon.site-a.example\n";
constexpr char kFull[] = "Recipient's mailbox is full";
// The security rules of POP logins: the store's own password check.
constexpr char kLoginSecurity[] =
    "[RULESET=default]\nLOG_LEVEL=1\nENABLE=DROVENEX/*,PASSDB/*\n[AUTH_SOURCE=PASSDB]\nADD_SERVICE=YES\n";

std::string in_source(const std::string &relative) { return shell_quote(std::string(VORL_SOURCE_DIR) + "/" + relative); }

class StoreCheckRoad : public SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();
        // POP logins are checked against the store's passwords.
        inst_.write_table("security.cnf", kLoginSecurity);
        inst_.set_tailor("VORL_PASSWORD_DATABASE", inst_.table() + "/password");
        // The store's domain asks the store first; a routine that does not
        // answer leaves the address to site-a's own rule after it.  A
        // second domain turns unknown names into local addresses.
        const std::string lib = VORL_SHARED_LIBRARY;
        ASSERT_TRUE(insert_after(inst_, "vorl.cnf", kRuleAnchor,
                                 std::string(kStore) + " $[" + lib + ",MAILCRIB_rewrite_roq,$U@$D]\n" +
                                     "local.mailcrib.site-a.example $[" + lib + ",MAILCRIB_rewrite_l,$U]\n" +
                                     "local.mailcrib.site-a.example $U@mailcrib-daemon.site-a.example\n"));
        start_site();
        inst_.write_table("mailcrib_option", "");
        ASSERT_TRUE(start_shared_copy(inst_.tailor_file()));
        ASSERT_EQ(MAILCRIB_init(0, nullptr, "road", 4), MAILCRIB_OK);
        // john and ann plain, dis without new mail, full at its quota; a
        // forwarding entry for jack, who has no account.
        accounts({{"john", ", \"password\": \"john-secret\""},
                  {"ann", ""},
                  {"dis", ", \"flags\": 2"},
                  {"full", ", \"quota\": 100, \"quota_used\": 100"}});
        const std::string key = "jack", value = "jack@elsewhere.example";
        ASSERT_EQ(VORLdatabaseAddEntry(13, key.data(), static_cast<int>(key.size()), value.data(),
                                       static_cast<int>(value.size()), 1, 1, 0, 0),
                  VORL__OK);
    }
    void TearDown() override {
        if (server_) {
            EXPECT_EQ(server_->stop(), 0) << server_->log();
        }
        MAILCRIB_end();
        SubmissionTest<>::TearDown();
    }
    void accounts(const std::vector<std::pair<std::string, std::string>> &specs) {
        std::string json = "{\"profiles\": [";
        for (const auto &[user, extra] : specs)
            json += std::string(json.back() == '[' ? "" : ", ") + "{\"path\": \"" + profile_path(user) +
                    "\", \"username\": \"" + user + "\"" + extra + "}";
        int status = -1;
        const std::string out = run_command("/usr/bin/python3 " + in_source("tests/peers/store_writer.py") +
                                                " profile " + shell_quote(dir_.write("profiles.json", json + "]}")) +
                                                " 2>&1",
                                            &status);
        ASSERT_EQ(status, 0) << out;
    }
    static std::string profile_path(const std::string &user) {
        vstring path{};
        EXPECT_EQ(MAILCRIB_user_to_file(nullptr, 0, user.data(), static_cast<int32_t>(user.size()), &path, nullptr),
                  MAILCRIB_OK);
        return str(path);
    }
    // The reply to one recipient of the open submission.
    rp_bufstruct reply_to(const std::string &address) {
        rp_bufstruct r{};
        EXPECT_EQ(try_to(address, &r), RP_OK) << address;
        return r;
    }
    // Submits text for the addresses and runs the store channel; the
    // stored message file's name.
    std::string deliver(const std::vector<std::string> &addresses, const std::string &text) {
        begin();
        for (const std::string &a : addresses) to(a);
        this->text(text);
        submit();
        const std::vector<std::string> queued = msgfile_names(inst_.queue() + "/mailcrib");
        EXPECT_EQ(queued.size(), 1u);
        if (queued.size() != 1) return "";
        int status = -1;
        const std::string out = run_command("VORL_CHANNEL=mailcrib " + shell_quote(VORL_E2E_STORE_CHANNEL) +
                                                " --tailor " + shell_quote(inst_.tailor_file()) + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        return std::filesystem::path(queued[0]).filename().string().substr(0, 19);
    }
    static std::string message_path(const std::string &name) {
        vstring path{};
        EXPECT_EQ(MAILCRIB_msg_to_file(name.c_str(), &path, nullptr), MAILCRIB_OK);
        return str(path);
    }
    // tools/store_check.py over the account's profile and every message
    // file: its problems and the message files it finds, as Python prints
    // them.
    std::string store_report(const std::string &user) {
        const std::string script =
            dir_.write("report.py", "import json, sys\nr = json.load(sys.stdin)\nprint(r['problems'], r['messages'])\n");
        return shell_line("/usr/bin/python3 " + in_source("tools/store_check.py") + " store " +
                          shell_quote(profile_path(user)) + " " + shell_quote(inst_.messages()) + " | /usr/bin/python3 " +
                          shell_quote(script) + " 2>&1");
    }
    TempDir dir_;
    std::unique_ptr<PopServer> server_;
};

// What the store's rule answers at the recipient, by local part.
TEST_F(StoreCheckRoad, TheStoreRuleAnswersAtTheRecipient) {
    begin();
    const struct {
        std::string user;
        const char *refusal;  // null: taken for the mailcrib channel
    } rows[] = {
        {"nobody", "No such recipient"},
        {"default", "No such recipient"},
        {"Default", "No such recipient"},
        {"dis", "Recipient not allowed to receive new mail messages"},
        {"dis+tag", "Recipient not allowed to receive new mail messages"},
        {"nobody+tag", "No such recipient"},
        {"john+tag", nullptr},
        {"john", nullptr},
        // A forwarding entry takes a name without an account, unless a
        // leading "_" skips the lookup.
        {"jack", nullptr},
        {"_jack", "No such recipient"},
        {"_john", nullptr},
    };
    for (const auto &r : rows) {
        const std::string address = r.user + "@" + kStore;
        const rp_bufstruct reply = reply_to(address);
        if (r.refusal == nullptr) {
            EXPECT_LT(reply.rp_val, 128) << address << ": " << str(reply.rp_line);
            EXPECT_NE(recipient(r.user + "@mailcrib-daemon.site-a.example", "mailcrib"), nullptr) << address;
        } else {
            EXPECT_GE(reply.rp_val, 128) << address;
            EXPECT_NE(reply.rp_val, RP_AGN) << address;  // a lasting refusal
            EXPECT_NE(str(reply.rp_line).find(r.refusal), std::string::npos) << address << ": " << str(reply.rp_line);
        }
    }
    // At its quota: refused for the moment (a reply to try again), with
    // 4.5.0.
    const rp_bufstruct full = reply_to(std::string("full@") + kStore);
    EXPECT_NE(str(full.rp_line).find(kFull), std::string::npos) << str(full.rp_line);
    EXPECT_EQ(full.os_val1, 4005000) << str(full.rp_line);
    EXPECT_EQ(full.rp_val, RP_AGN);
    EXPECT_EQ(c_->mm_rewrite_user_error, 4005000);
    EXPECT_EQ(geteuid(), getuid());
}

// The local form: an unknown name becomes the same local part at the
// local host (channel l); an account is left to the next rule.
TEST_F(StoreCheckRoad, TheLocalFormSendsUnknownNamesToTheLocalHost) {
    begin();
    to("nobody@local.mailcrib.site-a.example");
    EXPECT_NE(recipient("nobody@site-a.example", "l"), nullptr);
    to("john@local.mailcrib.site-a.example");
    EXPECT_NE(recipient("john@mailcrib-daemon.site-a.example", "mailcrib"), nullptr);
    submit();
    EXPECT_EQ(msgfile_names(inst_.queue() + "/l").size(), 1u);
    EXPECT_EQ(msgfile_names(inst_.queue() + "/mailcrib").size(), 1u);
}

// A profile that cannot be opened (a link to itself) sends the address
// back through the channel reprocess, with 4.5.0 noted: it is queued
// there as given, to be routed again later.
TEST_F(StoreCheckRoad, AnUnreadableProfileRoutesTheAddressToReprocess) {
    const std::filesystem::path file(profile_path("ann"));
    std::filesystem::remove(file);
    std::filesystem::create_symlink(file, file);
    begin();
    to(std::string("ann@") + kStore);
    EXPECT_EQ(c_->mm_rewrite_user_error, 4005000);
    text("Subject: later\n\nagain\n");
    submit();
    const std::vector<QueuedFile> queued = queued_files(inst_.queue());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].channel, "reprocess");
    ASSERT_EQ(queued[0].recipients.size(), 1u);
    EXPECT_EQ(queued[0].recipients[0].address, std::string("ann@") + kStore);
}

// The whole road: checked at the recipient, stored, fetched and deleted
// by mpop, and no message file left behind.
TEST_F(StoreCheckRoad, AStoreAddressIsCheckedStoredAndFetchedByMpop) {
    VORL_REQUIRE_PEER(!find_program("mpop").empty(), "mpop (Debian package mpop)");
    const std::string name = deliver({std::string("john@") + kStore},
                                     "From: sender@site-a.example\nSubject: checked\n\nfetched by mpop\n");
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(std::filesystem::exists(message_path(name)));
    server_ = std::make_unique<PopServer>(inst_.tailor_file(), dir_);
    ASSERT_TRUE(server_->started()) << server_->log();
    const std::string maildir = dir_.file("Maildir");
    for (const char *sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(maildir + "/" + sub);
    const std::string config = dir_.write(
        "mpoprc", "defaults\ntls off\nreceived_header off\n\naccount john\nhost 127.0.0.1\nport " +
                      std::to_string(server_->port()) + "\nauth user\nuser john\npassword john-secret\ndelivery maildir " +
                      maildir + "\nuidls_file " + dir_.file("uidls") + "\nkeep off\n");
    std::filesystem::permissions(config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    int status = -1;
    const std::string out = run_command(
        "HOME=" + shell_quote(dir_.path()) + " timeout 60 mpop -C " + shell_quote(config) + " john 2>&1", &status);
    ASSERT_EQ(status, 0) << out << server_->log();
    const std::vector<std::string> fetched = files_below(maildir + "/new");
    ASSERT_EQ(fetched.size(), 1u);
    const std::string text = read_file(fetched[0]);
    EXPECT_NE(text.find("Subject: checked\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nfetched by mpop\n"), std::string::npos) << text;
    EXPECT_TRUE(server_->wait_log("end john quit status 0")) << server_->log();
    EXPECT_FALSE(std::filesystem::exists(message_path(name)));
    EXPECT_EQ(store_report("john"), "[] {}");
}

// An account deleted with its unread message: the failure notification
// is queued for the sender.
TEST_F(StoreCheckRoad, ADeletedAccountReturnsItsUnreadMessage) {
    const std::string name =
        deliver({std::string("john@") + kStore},
                "From: sender@site-a.example\nSubject: unread\nMessage-ID: <unread@site-a.example>\n\nnever read\n");
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(MAILCRIB_user_delete_d(nullptr, 0, "john", 4, 1), MAILCRIB_OK);
    EXPECT_FALSE(std::filesystem::exists(profile_path("john")));
    EXPECT_FALSE(std::filesystem::exists(message_path(name)));
    // The notification is a message file of the process channel, for the
    // sender and, by site-a's settings, postmaster.
    const std::vector<std::string> notices = msgfile_names(inst_.queue() + "/process");
    ASSERT_EQ(notices.size(), 1u);
    const std::vector<QueuedFile> queued = queued_files(inst_.queue());
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_EQ(queued[0].recipients.size(), 2u);
    EXPECT_EQ(queued[0].recipients[0].address, "sender@site-a.example");
    EXPECT_EQ(queued[0].recipients[1].address, "postmaster@site-a.example");
    DsnFlat flat = dsn_check_flat(notices);
    auto &r = flat[notices[0]];
    EXPECT_EQ(r["errors.count"], "0");
    EXPECT_EQ(r["report_type"], "delivery-status");
    EXPECT_EQ(r["per_recipient.0.action"], "failed");
    EXPECT_EQ(r["per_recipient.0.status"].substr(0, 2), "5.");
    EXPECT_NE(r["per_recipient.0.final-recipient"].find("john"), std::string::npos) << r["per_recipient.0.final-recipient"];
    EXPECT_EQ(store_report("ann"), "[] {}");
}

}  // namespace
}  // namespace vorl::test
