// deferred_entry_test.cc - the deferred entry of a submission: recipients
// left for reprocessing (here every recipient of a message held by
// recipient count) written into one file in the reprocess channel's
// queue, its bytes checked line by line and read back by the independent
// reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enqueue/submission_kit.h"
#include "queue/dequeue_kit.h"
#include "support/debug_capture.h"

namespace {

using vorl::test::read_file;
using vorl::test::str;
using vorl::test::vs;
namespace fs = std::filesystem;

constexpr char kMessage[] =
    "From: sender@site-a.example\nTo: list@site-a.example\nSubject: deferred\n"
    "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <d1@site-a.example>\n\nbody line 1\nbody line 2\n";

// The envelope and recipient lines of a message file (up to the first
// boundary line), each without its CR LF.
std::vector<std::string> envelope_lines(const std::string &bytes) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < bytes.size();) {
        const size_t end = bytes.find("\r\n", at);
        const std::string line = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind("\x01\x01", 0) == 0 || end == std::string::npos) break;
        lines.push_back(line);
        at = end + 2;
    }
    return lines;
}

class DeferredEntry : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();
        start_site();
        channels_.get("l")->holdlimit = 1;  // two recipients hold the message
    }

    // Characteristics the recipients given next carry (the envelope From
    // and errors-to; empty ones are none).
    void characteristics(const std::string &from, const std::string &errors_to) {
        vstring f = vs(from), e = vs(errors_to), none{};
        mmc_set_list_char(c_, &f, &none, &e, &none, &none, &none, &none, &none, &none, &none, &none, &none, &none,
                          &none, 0, 0);
    }
    std::string reprocess_queue() const { return inst_.queue() + "/reprocess"; }
};

// Three recipients sharing one stored envelope From and errors-to, then
// one without either: the shared lines come once, before the first
// address; the last recipient gets both letters with empty values.  The
// envelope opens with "l;", has no "i;" line for an SMTP source without
// an original envelope id, and ends in "m;" with the return address as
// given.  The held message is one .HELD file with every recipient, and
// nothing else is queued.
TEST_F(DeferredEntry, AMessageHeldByCountIsOneHeldEntry) {
    channels_.get("l")->smtp = 1;
    begin("l", "Sender@Site-A.example");
    characteristics("owner@site-a.example", "errors@site-a.example");
    for (const char *a : {"one@remote.example", "two@remote.example", "three@remote.example"}) to(a);
    characteristics("", "");
    to("four@site-a.example");
    text(kMessage);
    vorl::test::debug_capture debug;
    c_->mm_context_debug = 1;
    submit();

    const std::vector<std::string> files = queue_files();
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
    const fs::path path(files.front());
    EXPECT_EQ(path.parent_path().string().rfind(reprocess_queue(), 0), 0u) << path;
    EXPECT_EQ(path.extension(), ".HELD");
    const std::vector<std::string> lines = envelope_lines(read_file(path.string()));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "l;");
    EXPECT_EQ(lines[1].rfind("t;", 0), 0u);
    size_t at = 2;
    std::vector<std::string> envelope_letters;
    for (; at < lines.size() && lines[at].rfind("m;", 0) != 0; ++at) envelope_letters.push_back(lines[at].substr(0, 2));
    EXPECT_EQ(envelope_letters, (std::vector<std::string>{"u;", "c;", "s;", "h;"}));  // no "i;"
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at], "m;Sender@Site-A.example");
    // The channels' recipients in list order (the remote channel's
    // first): the shared values once, the receipt word once, each
    // original address, and the absent values as empty letters.
    const std::vector<std::string> recipients(lines.begin() + static_cast<long>(at) + 1, lines.end());
    EXPECT_EQ(recipients, (std::vector<std::string>{
                              "m;owner@site-a.example", "e;errors@site-a.example", "d;20",
                              "j;rfc822", "f;one@remote.example", "one@remote.example",
                              "j;rfc822", "f;three@remote.example", "three@remote.example",
                              "j;rfc822", "f;two@remote.example", "two@remote.example",
                              "m;", "e;", "j;rfc822", "f;four@site-a.example", "four@site-a.example"}));

    std::string json;
    EXPECT_TRUE(vorl::test::msgfile_read({path.string()}, &json));
    EXPECT_NE(json.find("\"kind\":\"deferred\""), std::string::npos) << json;
    EXPECT_NE(json.find("body line 2"), std::string::npos) << json;
    EXPECT_NE(json.find("Received"), std::string::npos) << json;
    // Held: no queue cache entry.
    EXPECT_EQ(debug.text().find("Creating queue cache entry"), std::string::npos) << debug.text();
    EXPECT_NE(debug.text().find("  Writing deferred entry."), std::string::npos) << debug.text();
}

// A recipient's full delivery-receipt word, an original envelope id
// instead of the new one, and an original address: "d;" carries every
// bit, "i;" the original id, "j;" and "f;" the original recipient.
TEST_F(DeferredEntry, RecipientLinesCarryTheFullWords) {
    begin();
    vstring envid = vs("ENVID-7");
    copyvstring(&c_->mm_original_envelope_id, &envid);
    for (const char *a : {"one@site-a.example", "two@site-a.example", "three@site-a.example"}) to(a);
    for (const char *a : {"one@site-a.example", "two@site-a.example", "three@site-a.example"}) {
        mm_address *r = recipient(a);
        ASSERT_NE(r, nullptr) << a;
        r->delivery_receipt = 0x11F;
    }
    text(kMessage);
    submit();
    const std::vector<std::string> files = queue_files();
    ASSERT_EQ(files.size(), 1u);
    const std::vector<std::string> lines = envelope_lines(read_file(files.front()));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "i;ENVID-7"), lines.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "d;" + std::to_string(0x11F)), 1);
    EXPECT_TRUE(vorl::test::msgfile_read(files));
}

// The reprocess queue cannot take a file (its directory is a plain
// file): 169 "error creating queue entry for ..." and nothing queued.
TEST_F(DeferredEntry, AnEntryThatCannotBeCreatedFailsTheSubmission) {
    fs::remove_all(reprocess_queue());
    fs::create_directories(inst_.queue());
    { std::ofstream(reprocess_queue()) << "not a directory\n"; }
    begin();
    for (const char *a : {"one@site-a.example", "two@site-a.example", "three@site-a.example"}) to(a);
    text(kMessage);
    rp_replyval result = 0;
    const rp_bufstruct r = end(&result);
    EXPECT_EQ(result, RP_FCRT);
    EXPECT_EQ(r.rp_val, RP_FCRT);
    EXPECT_EQ(str(r.rp_line).rfind("error creating queue entry for ", 0), 0u) << str(r.rp_line);
    std::vector<std::string> left = queue_files();
    std::erase(left, reprocess_queue());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// The reprocess channel's program reads the entry through the dequeue
// calls as the independent reader reads it.
TEST_F(DeferredEntry, TheEntryIsReadByTheDequeueSide) {
    begin();
    characteristics("owner@site-a.example", "");
    for (const char *a : {"one@site-a.example", "two@remote.example"}) to(a);
    text(kMessage);
    submit();
    const std::vector<std::string> files = queue_files();
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(qu_init(), RP_OK);
    qu_context *q = nullptr;
    ASSERT_EQ(quc_deinit(&q, "reprocess"), RP_OK);
    vstring name = vs(files.front()), ret{}, envid{};
    ASSERT_EQ(quc_rinit(q, &name, &ret, &envid), RP_OK);
    const std::string reading = vorl::test::read_whole(q);
    EXPECT_EQ(str(ret), vorl::test::kSubmissionSender);
    EXPECT_EQ(vorl::test::compare_with_reader(files.front(), reading,
                                              mm_master_table->dequeue_map ? "mapped" : "stream"),
              "")
        << reading;
    EXPECT_NE(reading.find("\"address\": \"two@remote.example\""), std::string::npos) << reading;
    EXPECT_NE(reading.find("\"envelope_from\": \"owner@site-a.example\""), std::string::npos) << reading;
    quc_deend(&q);
    qu_end();
}

// Every characteristic a deferred entry carries, at the longest values a
// counted string holds and just below: the dequeue side gets each back
// whole, as the independent reader does.
TEST_F(DeferredEntry, OptionValuesOfEveryLengthReadBackWhole) {
    for (const int n : {250, 251, 252}) {
        SCOPED_TRACE(n);
        for (const std::string &f : queue_files()) fs::remove(f);
        begin();
        // One value per characteristic, told apart by its letter.
        std::vector<vstring> values;
        for (char letter = 'a'; letter < 'a' + 14; ++letter)
            values.push_back(vs(std::string(1, letter) + std::string(static_cast<size_t>(n - 2), 'x') + "@"));
        mmc_set_list_char(c_, &values[0], &values[1], &values[2], &values[3], &values[4], &values[5], &values[6],
                          &values[7], &values[8], &values[9], &values[10], &values[11], &values[12], &values[13], 7,
                          0);
        for (const char *a : {"one@site-a.example", "two@site-a.example", "three@site-a.example"}) to(a);
        text(kMessage);
        submit();
        const std::vector<std::string> files = queue_files();
        ASSERT_EQ(files.size(), 1u);
        ASSERT_EQ(qu_init(), RP_OK);
        for (const bool mapped : {false, true}) {
            SCOPED_TRACE(mapped ? "mapped" : "stream");
            mm_master_table->dequeue_map = mapped;
            qu_context *q = nullptr;
            ASSERT_EQ(quc_deinit(&q, "reprocess"), RP_OK);
            vstring name = vs(files.front()), ret{}, envid{};
            ASSERT_EQ(quc_rinit(q, &name, &ret, &envid), RP_OK);
            const std::string reading = vorl::test::read_whole(q);
            vstring got[14];
            int32_t sequence = 0, read = 0, delivery = 0, flags = 0;
            ASSERT_EQ(quc_radr_char(q, &got[0], &got[1], &got[2], &got[3], &got[4], &got[5], &got[6], &got[7],
                                    &got[8], &got[9], &got[10], &got[11], &got[12], &got[13], &sequence, &read,
                                    &delivery, &flags),
                      RP_OK);
            // The Bcc a recipient carries is its own address (index 5).
            for (size_t i = 0; i < 14; ++i)
                if (i != 5) {
                    EXPECT_EQ(str(got[i]), str(values[i])) << i;
                }
            EXPECT_EQ(vorl::test::compare_with_reader(files.front(), reading, mapped ? "mapped" : "stream"), "")
                << reading;
            quc_deend(&q);
        }
        qu_end();
    }
}

}  // namespace
