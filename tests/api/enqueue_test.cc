// enqueue_test.cc - submitting through the interface's enqueue calls on
// site-a: the pieces the engine is handed, the From and Subject lines, the
// delivery-status words the setters store, the source channel, how a
// submission ends, and what happens to input that does not fit or to a
// call without a context.  The queued files are read back by the
// independent reader (tools/msgfile_reader.py, through the road kit).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/seams.h"
#include "e2e/road_kit.h"
#include "support/testkit.h"
#include "vorl/api/descriptor.h"
#include "vorl/api/enqueue.h"
#include "vorl/api/lifecycle.h"
#include "vorl/api/logging.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/os/environment.h"
#include "vorl/queue/log.h"
#include "vorl/status.h"

namespace {

using vorl::test::QueuedFile;

// The descriptor borrows the string's bytes and copies nothing, so the string must outlive it. The
// const_cast is needed because the descriptor's pointer is not const.
api_descriptor desc(const std::string &s) { return {const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())}; }

// A text with each run of blanks cut to one.
std::string squeezed(const std::string &s) {
    std::string out;
    // A blank is dropped only when the output already ends in one, so a run at the start or the
    // end also leaves one blank: "a   b " becomes "a b ".
    for (char c : s)
        if (c != ' ' || out.empty() || out.back() != ' ') out += c;
    return out;
}

// These are arrays and not pointers, so sizeof less one gives the length without the terminator.
constexpr char kSender[] = "sender@site-a.example";
constexpr char kLocal[] = "postmaster@site-a.example";
constexpr char kUser[] = "root@site-a.example";  // no alias: the engine keeps every bit
constexpr char kUnknown[] = "nosuch@site-a.example";

// What the engine was handed: each piece's text and flag.
std::vector<std::pair<std::string, int>> pieces;

// Takes the place of vorl::write_piece. It copies the text before passing the piece on to
// mmc_bigwtxt, so the message is still built and can be enqueued after recording. The list is
// shared by the whole process and has to be cleared before each measurement.
rp_replyval record_piece(mm_context *context, const bigvstring *text, da_flags flags) {
    pieces.emplace_back(std::string(text->body, static_cast<size_t>(text->length)), flags);
    return mmc_bigwtxt(context, text, flags);
}

// One installation and at most one open context per test. The helpers run in the order start,
// envelope, recipient, finish; a test that looks at the middle of a message calls to_body itself
// instead of finish.
class ApiEnqueue : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        std::filesystem::remove(inst_.table() + "/vorl.filter");  // site-a's own rules are not looked at here
        // A value inherited from the caller's environment or left by an earlier test would
        // otherwise decide the source channel.
        unsetenv("VORL_CHANNEL");
    }
    // Runs even after a failed ASSERT, so it puts the real writer back and aborts a context that
    // was left open. The abort comes before VORL_done, while the interface is still started.
    void TearDown() override {
        vorl::write_piece = mmc_bigwtxt;
        if (ctx_ != nullptr) VORL_abort_message(&ctx_);
        VORL_done();
    }
    // A failed ASSERT in this and the other helpers returns from the helper only; the test body
    // goes on with its next line.
    void start(int32_t ischannel = 0) {
        ASSERT_EQ(VORL_initialize(ischannel), VORL__OK);
        os_environment.queue_cache_mode = 1;  // no job controller: the directory scan finds the files
    }
    // Envelope from kSender on the empty channel, and one local recipient.
    void envelope(const std::string &channel = "") {
        // An empty std::string still gives a non-null data pointer, so the default channel is
        // passed as a valid text of length 0.
        ASSERT_EQ(VORLstartMessageEnvelope(&ctx_, channel.data(), static_cast<int>(channel.size()), kSender,
                                           sizeof kSender - 1),
                  VORL__OK);
    }
    void recipient(const char *address = kLocal) {
        // The null pointer with length 0 means that no original address is given.
        ASSERT_EQ(VORLaddRecipient(&ctx_, address, static_cast<int>(strlen(address)), nullptr, 0), VORL__OK);
    }
    // The header has to be opened before the body, even when the test writes no field of its own.
    void to_body() {
        ASSERT_EQ(VORL_start_message_header(&ctx_), VORL__OK);
        ASSERT_EQ(VORL_start_message_body(&ctx_), VORL__OK);
    }
    // The rest of a message after its recipients, enqueued.
    void finish(const std::string &body = "text\n") {
        to_body();
        ASSERT_EQ(VORLwriteText(&ctx_, body.data(), static_cast<int>(body.size())), VORL__OK);
        // The status is kept so that a failure can print its text. On success the call also clears
        // ctx_, which lets the same test begin another envelope.
        const int32_t status = VORL_enqueue_message(&ctx_);
        ASSERT_EQ(status, VORL__OK) << VORLerrorToText(status);
        EXPECT_EQ(ctx_, nullptr);
    }
    std::string source_channel() const {
        const mm_channel *source = ctx_ != nullptr ? ctx_->mm_source_channel : nullptr;
        if (source == nullptr) return "<none>";
        // The channel code is a fixed-width field filled with blanks, so its length comes from the
        // type and not from a terminator. The next line cuts the blanks: "l" and its filling gives
        // "l". A field of blanks alone gives an empty string, because npos + 1 is 0.
        std::string name(source->chancode, sizeof(ch_chancode));
        return name.substr(0, name.find_last_not_of(' ') + 1);
    }
    // The files queued, each removed once read.
    std::vector<QueuedFile> take_queued() {
        // The files are read before they are removed, and the results stay usable afterwards.
        // Removing them lets a loop expect exactly one file in its next round.
        std::vector<QueuedFile> files = vorl::test::queued_files(inst_.queue());
        for (const QueuedFile &f : files) std::filesystem::remove(f.path);
        return files;
    }
    // Whether the process holds a file of the log directory open.
    bool log_open() const {
        // Each entry here is a link to what the descriptor has open, so the check sees the real
        // state of the process and not what the logging code says of itself.
        for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            // The error code form does not throw when a descriptor has gone by the time its link
            // is read; such an entry is skipped.
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            // The slash after the directory name keeps a neighbour whose name merely begins the
            // same way from matching.
            if (!ec && target.rfind(inst_.log() + "/", 0) == 0) return true;
        }
        return false;
    }

    // Destroyed after TearDown has run, so the abort there still finds the site's directories.
    vorl::test::Installation inst_;
    mm_context *ctx_ = nullptr;
};

TEST_F(ApiEnqueue, TextReachesTheEngineInPiecesOfAtMost8192) {
    start();
    envelope();
    recipient();
    to_body();
    // Set only once the body is open, so whatever the envelope and header steps write stays out of
    // the list.
    vorl::write_piece = record_piece;
    // 20,000 characters make two full pieces of 8,192 and a rest of 3,616.
    const std::string line(20000, 'x');
    using Pieces = std::vector<std::pair<std::string, int>>;
    // In the expected pieces the flag is 0 when the piece ends with a line feed and 1 when its
    // line is still open. "one\ntwo" goes as one piece with flag 1, since only its end counts. The
    // line calls add their line feed as a piece of its own, even after a text that already ends in
    // one, so "abc\n" written as a line is followed by an empty line. A negative length counts as
    // an empty text.
    struct Case {
        const char *name;
        std::function<int32_t()> call;
        Pieces expected;
    };
    const std::string abc = "abc\n", two = "one\ntwo", empty;
    // The calls take the address of a descriptor, so these are named variables that live as long
    // as the lambdas using them.
    api_descriptor d_line = desc(line), d_empty = desc(empty);
    const Case cases[] = {
        {"20,000 characters",
         [&] { return VORL_write_text(&ctx_, &d_line); },
         {{line.substr(0, 8192), 1}, {line.substr(8192, 8192), 1}, {line.substr(16384), 1}}},
        {"the same as a line",
         [&] { return VORLwriteLine(&ctx_, line.data(), static_cast<int>(line.size())); },
         {{line.substr(0, 8192), 1}, {line.substr(8192, 8192), 1}, {line.substr(16384), 1}, {"\n", 0}}},
        {"abc and a line feed", [&] { return VORLwriteText(&ctx_, abc.data(), 4); }, {{abc, 0}}},
        {"a line feed inside", [&] { return VORLwriteText(&ctx_, two.data(), 7); }, {{two, 1}}},
        {"a line that ends itself", [&] { return VORLwriteLine(&ctx_, abc.data(), 4); }, {{abc, 0}, {"\n", 0}}},
        {"an empty text", [&] { return VORL_write_text(&ctx_, &d_empty); }, {}},
        {"an empty line", [&] { return VORL_write_line(&ctx_, &d_empty); }, {{"\n", 0}}},
        {"a negative length", [&] { return VORLwriteText(&ctx_, abc.data(), -4); }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the pieces of the case before would be compared again.
        pieces.clear();
        EXPECT_EQ(c.call(), VORL__OK);
        EXPECT_EQ(pieces, c.expected);
    }
    pieces.clear();
    // A null pointer with a length above 0 is invalid, unlike the empty text above, whose pointer
    // is good. A null descriptor gets the same status, and the empty list afterwards shows that
    // nothing reached the engine.
    api_descriptor invalid{nullptr, 4};
    EXPECT_EQ(VORL_write_text(&ctx_, &invalid), VORL__INVSTRDES);
    EXPECT_EQ(VORL_write_line(&ctx_, nullptr), VORL__INVSTRDES);
    EXPECT_TRUE(pieces.empty());
}

// A From the call accepts is written whole, and neither value can add a
// header field or end the header early.
TEST_F(ApiEnqueue, FromAndSubjectStayOneHeaderLine) {
    start();
    // "@site-a.example" is 15 characters, so 237 of "f" bring the address to 252.
    const std::string long_from = std::string(252 - 15, 'f') + "@site-a.example";  // the longest accepted
    // Written as it stands, this would make a Content-Type field, then end the header with the
    // empty line and turn "fake" into the first line of the body.
    const std::string forged = "x\nContent-Type: text/html\n\nfake";
    const std::string subject = forged + std::string(600, 's');
    // Both name forms of the calls must behave alike; the round for each builds and queues a
    // message of its own.
    for (bool camel : {false, true}) {
        SCOPED_TRACE(camel ? "camel" : "underscore");
        envelope();
        recipient();
        ASSERT_EQ(VORL_start_message_header(&ctx_), VORL__OK);
        // Installed after the header was opened, so the first recorded piece is the one from the
        // From call.
        vorl::write_piece = record_piece;
        pieces.clear();
        api_descriptor d_from = desc(long_from), d_subject = desc(subject);
        ASSERT_EQ(camel ? VORLwriteFrom(&ctx_, long_from.data(), 252) : VORL_write_from(&ctx_, &d_from), VORL__OK);
        ASSERT_EQ(pieces.size(), 1u);
        // The piece is 6 + 252 + 1 = 259 characters with flag 0: a finished line, neither folded
        // nor split.
        EXPECT_EQ(pieces[0], std::make_pair("From: " + long_from + "\n", 0)) << "one complete piece";
        ASSERT_EQ(camel ? VORLwriteSubject(&ctx_, subject.data(), static_cast<int>(subject.size()))
                        : VORL_write_subject(&ctx_, &d_subject),
                  VORL__OK);
        // The real writer goes back before the body is written, as the remaining checks read only
        // the queued file.
        vorl::write_piece = mmc_bigwtxt;
        ASSERT_EQ(VORL_start_message_body(&ctx_), VORL__OK);
        ASSERT_EQ(VORLwriteLine(&ctx_, "body", 4), VORL__OK);
        ASSERT_EQ(VORL_enqueue_message(&ctx_), VORL__OK);

        const auto texts = vorl::test::queued_texts(inst_.queue());
        ASSERT_EQ(texts.size(), 1u);
        const std::string &text = texts.begin()->second;
        // Each line feed is expected as a blank. The two before "fake" become a run of two blanks,
        // which is the reason for comparing through squeezed below.
        std::string blanked = forged;
        for (char &c : blanked)
            if (c == '\n') c = ' ';
        EXPECT_NE(text.find("\nFrom: " + long_from + "\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("\nContent-Type:"), std::string::npos) << "no field of its own: " << text;
        EXPECT_NE(text.find("\n\nbody\n"), std::string::npos) << "the header ends where the body starts: " << text;
        // The raw text was read above, before this call removes the file. The next round relies on
        // finding an empty queue.
        const std::vector<QueuedFile> files = take_queued();
        ASSERT_EQ(files.size(), 1u);
        // Folding may fall on the run of blanks, and the header writer
        // drops the blanks that end a folded line.
        EXPECT_EQ(squeezed(files[0].subject), squeezed(blanked + std::string(600, 's'))) << "whole, on one field";
    }
}

// The delivery-status word a setter stores is what each recipient of the
// queued file carries, but for the two lowest bits, which the message file
// does not keep; without a setter it is 20.
TEST_F(ApiEnqueue, TheDeliveryStatusWordOfEachSetter) {
    start();
    struct Case {
        const char *name;
        std::function<int32_t(mm_context **)> set;
        long word;
    };
    const Case cases[] = {
        {"none", [](mm_context **) { return VORL__OK; }, 20},
        {"receipt control 0", [](mm_context **c) { return VORL_receipt_control(c, 0, 0, 0, 0, 0); }, 276},
        {"receipt control 1", [](mm_context **c) { return VORLreceiptControl(c, 0, 1, 0, 0, 0); }, 21},
        {"receipt control 2", [](mm_context **c) { return VORL_receipt_control(c, 0, 2, 0, 0, 0); }, 284},
        {"receipt control -1", [](mm_context **c) { return VORLreceiptControl(c, 0, -1, 0, 0, 0); }, 278},
        {"recipient flags 3", [](mm_context **c) { return VORL_set_recipient_flags(c, 3); }, 257},
        {"recipient flags 72", [](mm_context **c) { return VORLsetRecipientFlags(c, 72); }, 320},
        {"recipient flags 12", [](mm_context **c) { return VORL_set_recipient_flags(c, 12); }, 268},
        {"notary 5", [](mm_context **c) { return VORLsetNotary(c, 5); }, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        envelope();
        // The setter needs an open context, so it follows the envelope, and it runs before the
        // recipient that is to carry the word is added.
        ASSERT_EQ(c.set(&ctx_), VORL__OK);
        EXPECT_EQ(ctx_->mm_delivery_receipts, c.word) << "stored as named";
        // The default recipient is not used here, because the exact word is compared and kUser is
        // the address that is no alias.
        recipient(kUser);
        finish();
        const std::vector<QueuedFile> files = take_queued();
        ASSERT_EQ(files.size(), 1u);
        ASSERT_EQ(files[0].recipients.size(), 1u);
        // The division drops the two lowest bits: 278 is read back as 276, 21 as 20, 257 as 256
        // and 5 as 4, while 284 and 320 come back unchanged.
        EXPECT_EQ(files[0].recipients[0].delivery_receipt, c.word / 4 * 4) << "the file keeps no bit below 4";
    }
}

TEST_F(ApiEnqueue, ABlankSourceChannel) {
    // The cases fix the order of choice. A channel that is not blank is used as given. For a blank
    // one, a channel program takes the name stored by VORLsetChannelName, then VORL_CHANNEL, then
    // "l". A program that is not a channel program gets "l" whatever the stored name or the
    // environment says, as the first and last cases show.
    struct Case {
        const char *name;
        int32_t ischannel;
        const char *environment;  // VORL_CHANNEL, null for none
        const char *given;        // the channel passed
        const char *source;
    };
    // VORLsetChannelName cannot be undone in a process: its cases come last.
    const Case cases[] = {
        {"not a channel program", 0, "tcp_local", "", "l"},
        {"a channel program", 1, "tcp_local", "", "tcp_local"},
        {"in blanks", 1, "tcp_local", "   ", "tcp_local"},
        {"named", 1, "tcp_local", "l", "l"},
        {"no channel anywhere", 1, nullptr, "", "l"},
        {"the stored name wins", 1, "tcp_local", "", "tcp_intranet"},
        {"not a channel program still", 0, "tcp_local", "", "l"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The stored name is set when this case is reached, and it is found by the text of its
        // name. If the case is renamed in the table alone, nothing is stored and the source would
        // be tcp_local.
        if (std::string(c.name) == "the stored name wins") {
            ASSERT_EQ(VORLsetChannelName("tcp_intranet", 12), VORL__OK);
        }
        if (c.environment != nullptr) {
            setenv("VORL_CHANNEL", c.environment, 1);
        } else {
            unsetenv("VORL_CHANNEL");
        }
        // The interface is started again for each case, with no VORL_done in between, so the
        // channel-program setting has to follow the latest call.
        start(c.ischannel);
        envelope(c.given);
        EXPECT_EQ(source_channel(), c.source);
        // Nothing is submitted here. The abort clears ctx_, so the next case starts from a fresh
        // context.
        ASSERT_EQ(VORL_abort_message(&ctx_), VORL__OK);
        EXPECT_EQ(ctx_, nullptr);
    }
}

// Success and no-operation end the context; any other failure leaves it
// for the abort.  A program that is not a channel program has its logs
// closed after every submission.
TEST_F(ApiEnqueue, HowASubmissionEnds) {
    start();
    envelope();
    recipient();
    finish();
    EXPECT_FALSE(log_open()) << "closed after the submission";

    envelope();
    // A refused recipient does not spoil the context: the header and body can still be opened, and
    // the missing recipient shows only when the message is enqueued.
    EXPECT_EQ(VORLaddRecipient(&ctx_, kUnknown, sizeof kUnknown - 1, nullptr, 0), VORL__USER);
    to_body();
    EXPECT_EQ(VORL_enqueue_message(&ctx_), VORL__NOOP) << "no recipient was left";
    EXPECT_EQ(ctx_, nullptr);

    envelope();
    recipient();
    to_body();
    // Set on the open context itself. The text below is still accepted, and the failure comes only
    // from the enqueue call.
    ctx_->mm_disklimit = 0;  // the queue has no room for the message
    ASSERT_EQ(VORLwriteText(&ctx_, "text\n", 5), VORL__OK);
    EXPECT_EQ(VORL_enqueue_message(&ctx_), VORL__NO) << "could not deliver";
    ASSERT_NE(ctx_, nullptr) << "the context stays open";
    char text[253];
    // The length passed in leaves out the terminator, so the buffer is one byte larger.
    int length = 252;
    ASSERT_EQ(VORLgetErrorText(&ctx_, text, &length), VORL__OK);
    EXPECT_GT(length, 0);
    EXPECT_EQ(VORL_abort_message(&ctx_), VORL__OK);
    EXPECT_EQ(ctx_, nullptr);
    // No file was removed earlier in this test, so the count covers all three submissions.
    EXPECT_TRUE(take_queued().size() == 1u) << "only the first message was queued";
    EXPECT_FALSE(log_open());
}

TEST_F(ApiEnqueue, AChannelProgramKeepsItsLogsOpen) {
    start(1);
    // The channel is named outright, since with a blank one a channel program would take a name
    // that an earlier test in the process had stored.
    envelope("l");
    recipient();
    finish();
    EXPECT_TRUE(log_open());
    // The logs survived the submission, so here it is this call that closes them.
    EXPECT_EQ(VORL_close_log_file(), VORL__OK);
    EXPECT_FALSE(log_open());
}

// An input that does not fit fails the call before the engine is asked;
// the longest that fits is taken.
TEST_F(ApiEnqueue, InputThatDoesNotFit) {
    start();
    // The two addresses lie on either side of the limit: 237 + 15 = 252 characters fit, and one
    // more makes 253. The 33-character channel is already too long.
    const std::string channel33(33, 'c'), at252 = std::string(252 - 15, 'a') + "@site-a.example",
                      at253 = "a" + at252;
    api_descriptor d33 = desc(channel33), d252 = desc(at252), d253 = desc(at253);
    // The address fits here, so the refusal can only come from the channel. The next start turns
    // this round, with an empty channel and an address that is too long.
    EXPECT_EQ(VORL_start_message_envelope(&ctx_, &d33, &d252), VORL__STRTRUERR);
    ASSERT_NE(ctx_, nullptr) << "the context was made before the channel was read";
    EXPECT_EQ(VORL_abort_message(&ctx_), VORL__OK);
    EXPECT_EQ(VORLstartMessageEnvelope(&ctx_, "", 0, at253.data(), 253), VORL__STRTRUERR);
    EXPECT_EQ(VORL_abort_message(&ctx_), VORL__OK);
    // Null with a length is a bad descriptor and not a long text, so it gets a different status
    // from the cases above.
    api_descriptor invalid{nullptr, 3};
    EXPECT_EQ(VORL_start_message_envelope(&ctx_, &invalid, &d252), VORL__INVSTRDES);
    EXPECT_EQ(VORL_abort_message(&ctx_), VORL__OK);

    api_descriptor empty{const_cast<char *>(""), 0};
    ASSERT_EQ(VORL_start_message_envelope(&ctx_, &empty, &d252), VORL__OK);
    EXPECT_EQ(VORL_add_recipient(&ctx_, &d253, nullptr), VORL__STRTRUERR);
    // The recipient itself is good here; the original address is held to the same limit.
    EXPECT_EQ(VORLaddRecipient(&ctx_, kLocal, sizeof kLocal - 1, at253.data(), 253), VORL__STRTRUERR);
    EXPECT_EQ(VORL_set_envelope_id(&ctx_, &d253), VORL__STRTRUERR);
    // Only the second address is too long, which shows that it is checked as well as the first.
    EXPECT_EQ(VORL_set_receipt_addresses(&ctx_, &d252, &d253), VORL__STRTRUERR);
    EXPECT_EQ(ctx_->mm_original_envelope_id.length, 0) << "nothing set";
    // The refused call left the field usable, so a fitting value can still be set.
    EXPECT_EQ(VORLsetEnvelopeId(&ctx_, "id-1", 4), VORL__OK);
    EXPECT_EQ(vorl::test::str(ctx_->mm_original_envelope_id), "id-1");
    // An invalid descriptor is refused as the recipient, but as the original address, a few lines
    // below, it merely counts as not given.
    EXPECT_EQ(VORL_add_recipient(&ctx_, &invalid, nullptr), VORL__INVSTRDES);
    const std::string local = kLocal;
    api_descriptor d_local = desc(local);
    EXPECT_EQ(VORL_add_recipient(&ctx_, &d_local, &invalid), VORL__OK) << "an absent original address";
    ASSERT_EQ(VORL_start_message_header(&ctx_), VORL__OK);
    EXPECT_EQ(VORL_write_from(&ctx_, &d253), VORL__STRTRUERR);
    EXPECT_EQ(VORL_write_from(&ctx_, &d252), VORL__OK);
    ASSERT_EQ(VORL_start_message_body(&ctx_), VORL__OK);
    // The refusals along the way have not harmed the submission; it still goes through with the
    // one good recipient.
    EXPECT_EQ(VORL_enqueue_message(&ctx_), VORL__OK);
    const std::vector<QueuedFile> files = take_queued();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].return_address, at252);
}

// This test lays no site and starts nothing itself, since the calls have to refuse on the missing
// context alone.
TEST(ApiEnqueueContext, EveryCallNeedsAContext) {
    const std::string text = "x";
    api_descriptor d = desc(text);
    // Functions that take only the context address are entered directly. The others are wrapped to
    // supply arguments that would be valid, so that the context is the one thing wrong.
    const std::vector<std::pair<const char *, std::function<int32_t(mm_context **)>>> calls = {
        {"add_recipient", [&](mm_context **c) { return VORL_add_recipient(c, &d, nullptr); }},
        {"addRecipient", [&](mm_context **c) { return VORLaddRecipient(c, "x", 1, nullptr, 0); }},
        {"start_message_header", VORL_start_message_header},
        {"write_date", VORL_write_date},
        {"write_from", [&](mm_context **c) { return VORL_write_from(c, &d); }},
        {"write_subject", [&](mm_context **c) { return VORL_write_subject(c, &d); }},
        {"writeSubject", [&](mm_context **c) { return VORLwriteSubject(c, "x", 1); }},
        {"start_message_body", VORLstartMessageBody},
        {"write_text", [&](mm_context **c) { return VORL_write_text(c, &d); }},
        {"writeLine", [&](mm_context **c) { return VORLwriteLine(c, "x", 1); }},
        {"enqueue_message", VORL_enqueue_message},
        {"abort_message", VORLabortMessage},
        {"set_limits", [](mm_context **c) { return VORL_set_limits(c, 1, 1, 1); }},
        {"set_recipient_type", [](mm_context **c) { return VORLsetRecipientType(c, 1, 1, 1, 1); }},
        {"set_receipt_addresses", [&](mm_context **c) { return VORL_set_receipt_addresses(c, &d, &d); }},
        {"receipt_control", [](mm_context **c) { return VORL_receipt_control(c, 1, 1, 1, 1, 1); }},
        {"set_notary", [](mm_context **c) { return VORL_set_notary(c, 4); }},
        {"set_recipient_flags", [](mm_context **c) { return VORLsetRecipientFlags(c, 4); }},
        {"alias_no_expansion", VORL_alias_no_expansion},
        {"set_envelope_id", [&](mm_context **c) { return VORL_set_envelope_id(c, &d); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        // Two ways of having no context are tried: a good address holding a null pointer, and no
        // address at all.
        mm_context *none = nullptr;
        EXPECT_EQ(call(&none), VORL__BADCONTEXT);
        EXPECT_EQ(call(nullptr), VORL__BADCONTEXT);
    }
    // Starting an envelope accepts a null context pointer, since it makes the context itself, so
    // only the missing address is an error here.
    EXPECT_EQ(VORL_start_message_envelope(nullptr, &d, &d), VORL__BADCONTEXT);
    EXPECT_EQ(VORL_enqueue_initialize(), VORL__OK);
    EXPECT_EQ(VORLenqueueInitialize(), VORL__OK);
}

// Replaces the routine behind vorl::close_logs and reports a failure without closing anything.
boolean failing_close() { return FALSE; }

TEST(ApiLogClose, AFailedCloseIsEndOfFile) {
    vorl::close_logs = failing_close;
    EXPECT_EQ(VORL_close_log_file(), VORL__EOF);
    EXPECT_EQ(VORLcloseLogFile(), VORL__EOF);
    // The pointer is shared by the whole process and would fail later tests if it stayed. The
    // checks above are EXPECTs, so this line is reached even when one of them fails.
    vorl::close_logs = log_close_log;
    EXPECT_EQ(VORL_close_log_file(), VORL__OK);
}

}  // namespace
