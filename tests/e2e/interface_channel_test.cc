// interface_channel_test.cc - the road of a message through a channel
// program written against the public interface alone
// (tests/build/consumer/deliver.c, linked to the shared library): the
// test submits through the interface's enqueue calls on site-a to
// recipients on tcp_local and l, the program takes the files of each
// channel, and the independent readers judge what it read, what it
// delivered and what it left behind: tools/msgfile_reader.py the queued
// files, tests/peers/dsn_check.py the notifications.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/numbered_road.h"
#include "e2e/road_kit.h"
#include "enqueue/submission_kit.h"
#include "support/fixed_tailor.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/api/enqueue.h"
#include "vorl/api/lifecycle.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::descriptor_of;
using vorl::test::QueuedFile;
using vorl::test::run_command;
using vorl::test::shell_quote;

constexpr char kSender[] = "sender@site-a.example";

struct Recipient {
    std::string address;
    int32_t notary;  // the delivery-status word it is submitted with
};

// The per-file facts of a queued file that the program is held to, as the
// independent reader gives them: envelope identifier and message id.
constexpr char kIds[] = R"PY(
import json, sys
for name, f in sorted(json.load(open(sys.argv[1])).items()):
    e = f["envelope"]
    print("\t".join([name, e.get("envelope_id", ""), e.get("message_id", "")]))
)PY";

class InterfaceChannel : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();
        wake_ = vorl::test::wake_sink(inst_);
        ASSERT_EQ(VORL_initialize(0), VORL__OK);
        channels_.get("l")->validatelocal = 0;  // the test's users need no accounts
        os_environment.queue_cache_mode = 1;    // the directory scan finds the files
        sink_ = inst_.root() + "/delivered";
        fs::create_directories(sink_);
    }
    void TearDown() override {
        SubmissionTest::TearDown();
        EXPECT_EQ(VORL_done(), VORL__OK);
        if (wake_ >= 0) close(wake_);
    }

    // Submits one message through the interface: the envelope from l with
    // kSender and envelope identifier envid, the recipients with their
    // words, a short header and the body.
    void submit(const std::string &envid, const std::vector<Recipient> &recipients, const std::string &body) {
        mm_context *c = nullptr;
        ASSERT_EQ(VORLstartMessageEnvelope(&c, "l", 1, kSender, sizeof kSender - 1), VORL__OK);
        ASSERT_EQ(VORLsetEnvelopeId(&c, envid.data(), static_cast<int>(envid.size())), VORL__OK);
        for (const Recipient &r : recipients) {
            ASSERT_EQ(VORL_set_notary(&c, r.notary), VORL__OK);
            const api_descriptor a = descriptor_of(r.address);
            ASSERT_EQ(VORL_add_recipient(&c, &a, nullptr), VORL__OK) << r.address;
        }
        const std::string subject = "interface road " + envid;
        const api_descriptor text = descriptor_of(body);
        ASSERT_EQ(VORL_start_message_header(&c), VORL__OK);
        ASSERT_EQ(VORLwriteFrom(&c, kSender, sizeof kSender - 1), VORL__OK);
        ASSERT_EQ(VORLwriteSubject(&c, subject.data(), static_cast<int>(subject.size())), VORL__OK);
        ASSERT_EQ(VORL_write_date(&c), VORL__OK);
        ASSERT_EQ(VORL_start_message_body(&c), VORL__OK);
        ASSERT_EQ(VORL_write_text(&c, &text), VORL__OK);
        ASSERT_EQ(VORL_enqueue_message(&c), VORL__OK);
    }

    // Runs the program on a channel's queue; its output, status 0 asserted.
    std::string deliver(const std::string &channel, const std::string &args) {
        vorl::test::FixedTailorFile fixed(inst_.tailor_file());
        int status = -1;
        const std::string out = run_command("VORL_CHANNEL=" + channel + " " + shell_quote(VORL_E2E_DELIVER) +
                                                " -m 1 -d " + shell_quote(sink_) + " " + args + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    std::vector<QueuedFile> channel_files(const std::string &channel) {
        std::vector<QueuedFile> out;
        for (QueuedFile &f : vorl::test::queued_files(inst_.queue()))
            if (f.channel == channel) out.push_back(f);
        return out;
    }

    // file -> {envelope identifier, message id}, by the independent reader.
    std::map<std::string, std::pair<std::string, std::string>> ids() {
        std::string json;
        EXPECT_TRUE(vorl::test::msgfile_read(vorl::test::msgfile_names(inst_.queue()), &json));
        vorl::test::TempDir scratch;
        const std::string out = run_command("python3 " + shell_quote(scratch.write("ids.py", kIds)) + " " +
                                            shell_quote(scratch.write("files.json", json)));
        std::map<std::string, std::pair<std::string, std::string>> m;
        for (const std::string &line : vorl::test::split_on(out, '\n')) {
            const std::vector<std::string> f = vorl::test::split_on(line, '\t');
            if (f.size() == 3) m[f[0]] = {f[1], f[2]};
        }
        return m;
    }

    // dsn_check.py's flat lines for every file of the process channel:
    // path=value, the file's name left out.
    std::vector<std::string> notifications() {
        std::vector<std::string> files;
        for (const QueuedFile &f : channel_files("process")) files.push_back(f.path);
        if (files.empty()) return {};
        std::string command = "python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/dsn_check.py") +
                              " --flat";
        for (const std::string &f : files) command += " " + shell_quote(f);
        int status = -1;
        const std::string out = run_command(command + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> lines;
        for (const std::string &line : vorl::test::split_on(out, '\n')) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) lines.push_back(line.substr(tab + 1));
        }
        return lines;
    }

    static bool has(const std::vector<std::string> &lines, const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The lines of a notification that describe its recipients, for a
    // failure's message.
    static std::string recipient_lines(const std::vector<std::string> &lines) {
        std::string out;
        for (const std::string &l : lines)
            if (l.rfind("per_recipient.", 0) == 0 || l.rfind("errors.", 0) == 0) out += l + "\n";
        return out;
    }
    static size_t count_matching(const std::vector<std::string> &lines, const std::string &pattern) {
        const std::regex re(pattern);
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                                 [&](const std::string &l) { return std::regex_match(l, re); }));
    }

    int wake_ = -1;
    std::string sink_;
};

// The program reads each recipient with its original address, flags and
// notary word, the text twice (with and without line feeds, after a
// rewind), the envelope identifier and the message id as the reader of
// the file gives them, and delivers the text unchanged; the one recipient
// that asked for success notices gets exactly one, from the program, of
// the delivered kind, since taking the flags stops the reader's own.  The
// l side runs in the camel form on the default context.
TEST_F(InterfaceChannel, TheProgramReadsAndDeliversWhatTheInterfaceSubmitted) {
    submit("env-one", {{"n256@remote.example", 256}, {"n320@remote.example", 320}, {"n264@remote.example", 264},
                       {"local@site-a.example", 256}},
           "first line\nabc\n");
    const std::vector<QueuedFile> remote = channel_files("tcp_local"), local = channel_files("l");
    ASSERT_EQ(remote.size(), 1u);
    ASSERT_EQ(local.size(), 1u);
    ASSERT_EQ(remote[0].recipients.size(), 3u);
    const auto before = ids();
    const std::map<std::string, std::string> texts = vorl::test::queued_texts(inst_.queue());

    const std::string out = deliver("tcp_local", "");
    const auto id = before.at(remote[0].path);
    EXPECT_NE(out.find("message " + remote[0].path + " from " + kSender + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("envelope-id " + id.first + "\n"), std::string::npos) << out;
    EXPECT_EQ(id.first, "env-one");
    EXPECT_NE(out.find("message-id " + id.second + "\n"), std::string::npos) << out;
    const std::map<std::string, std::pair<int, int>> flags = {
        {"n256@remote.example", {4, 256}}, {"n320@remote.example", {64, 320}}, {"n264@remote.example", {12, 264}}};
    for (const vorl::test::QueuedRecipient &r : remote[0].recipients) {
        SCOPED_TRACE(r.address);
        EXPECT_EQ(r.original.rfind("rfc822;", 0), 0u) << r.original;
        const auto [f, w] = flags.at(r.address);
        EXPECT_NE(out.find("recipient " + r.address + " original " + r.original + " flags " + std::to_string(f) +
                           " notary " + std::to_string(w) + "\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(r.address + ": delivered: "), std::string::npos) << out;
        EXPECT_EQ(vorl::test::read_file(sink_ + "/" + r.address + "/" + remote[0].name), texts.at("tcp_local"));
    }
    // The last line "abc": three characters by line, four by text.
    EXPECT_NE(out.find(", last line 3+1 (read_line agrees)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("end: "), std::string::npos) << out;
    EXPECT_TRUE(channel_files("tcp_local").empty());

    const std::vector<std::string> dsn = notifications();
    EXPECT_EQ(count_matching(dsn, R"(per_recipient\.\d+\.action=.*)"), 1u) << recipient_lines(dsn);
    EXPECT_TRUE(has(dsn, "per_recipient.0.action=delivered")) << recipient_lines(dsn);
    EXPECT_TRUE(has(dsn, "per_recipient.0.original-recipient=rfc822;n264@remote.example"))
        << recipient_lines(dsn);

    const std::string camel = deliver("l", "-c -0");
    EXPECT_NE(camel.find("recipient local@site-a.example original "), std::string::npos) << camel;
    EXPECT_NE(camel.find("local@site-a.example: delivered: "), std::string::npos) << camel;
    EXPECT_EQ(vorl::test::read_file(sink_ + "/local@site-a.example/" + local[0].name), texts.at("l"));
    EXPECT_TRUE(channel_files("l").empty());
}

// One recipient fails, one is deferred, one is delivered: the sender gets
// one failure notice with the program's status and reason and the
// original message returned; the deferred recipient goes on in a new
// file of the channel with the same return address and envelope
// identifier, and the original file is gone.
TEST_F(InterfaceChannel, AFailedAndADeferredRecipientSplitTheMessage) {
    submit("env-two", {{"good@remote.example", 256}, {"bad@remote.example", 256}, {"slow@remote.example", 256}},
           "a body line\n");
    const std::vector<QueuedFile> original = channel_files("tcp_local");
    ASSERT_EQ(original.size(), 1u);

    const std::string out = deliver("tcp_local", "-f bad@remote.example -q slow@remote.example");
    EXPECT_NE(out.find("bad@remote.example: failed: "), std::string::npos) << out;
    EXPECT_NE(out.find("slow@remote.example: deferred: "), std::string::npos) << out;

    const std::vector<QueuedFile> left = channel_files("tcp_local");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].name, original[0].name);
    EXPECT_EQ(left[0].return_address, kSender);
    ASSERT_EQ(left[0].recipients.size(), 1u);
    EXPECT_EQ(left[0].recipients[0].address, "slow@remote.example");
    EXPECT_EQ(ids().at(left[0].path).first, "env-two");
    EXPECT_FALSE(fs::exists(original[0].path));

    const std::vector<std::string> dsn = notifications();
    EXPECT_EQ(count_matching(dsn, R"(per_recipient\.\d+\.action=.*)"), 1u) << recipient_lines(dsn);
    EXPECT_TRUE(has(dsn, "per_recipient.0.action=failed")) << recipient_lines(dsn);
    // The program's status and reason, the reason as the status's comment.
    EXPECT_TRUE(has(dsn, "per_recipient.0.status=5.1.1 (no such user)")) << recipient_lines(dsn);
    EXPECT_TRUE(has(dsn, "per_recipient.0.original-recipient=rfc822;bad@remote.example"))
        << recipient_lines(dsn);
    EXPECT_TRUE(has(dsn, "returned.type=message/rfc822")) << recipient_lines(dsn);
    EXPECT_EQ(count_matching(dsn, R"(errors\.\d+=.*)"), 0u) << recipient_lines(dsn);
}

}  // namespace
