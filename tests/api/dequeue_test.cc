// dequeue_test.cc - taking messages queued on site-a through the
// interface's dequeue calls: the recipients with their flags and original
// addresses, the text by line and by block, the envelope values, what the
// calls give without a handle, a channel or room for their output, the
// calls for programs that manage queue files themselves and the names
// they refuse, the boundary markers, copying a message into a submission,
// and the default-context mode.  What the files hold is read by the
// independent reader (tools/msgfile_reader.py), the message log by the log
// line grammar (tests/peers/log_line_grammar.py).
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/seams.h"
#include "e2e/road_kit.h"
#include "support/leak_check.h"
#include "support/log_grammar.h"
#include "support/posix_mutexes.h"
#include "support/testkit.h"
#include "vorl/api/dequeue.h"
#include "vorl/api/enqueue.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/master.h"
#include "vorl/os/environment.h"
#include "vorl/queue/dequeue.h"
#include "vorl/queue/log.h"
#include "vorl/status.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::QueuedFile;
using vorl::test::read_file;
using vorl::test::run_command;
using vorl::test::shell_quote;

// Declared as an array, not a pointer, so that sizeof kSender - 1 gives the length without the
// terminating null.
constexpr char kSender[] = "sender@site-a.example";
constexpr char kLocalUser[] = "root@site-a.example";  // channel l, no alias

// The descriptor borrows the string's buffer, and the string's present size is the room offered. A
// string must be sized beforehand, and not resized while its descriptor is still in use.
api_descriptor desc(std::string &s) { return {s.data(), static_cast<uint32_t>(s.size())}; }
int length_of(const std::string &s) { return static_cast<int>(s.size()); }

struct Recipient {
    std::string address;
    // submit() makes no VORLsetNotary call for 0, so the recipient falls under whatever word the
    // submission has at that point.
    int32_t word = 0;  // the delivery-status word; 0: the one in force
};

// The message log's entries, read by the line grammar with the log's
// present settings.
std::vector<std::map<std::string, std::string>> log_entries(const std::string &path) {
    // A log that does not exist yet counts as one without entries; the grammar is not run on a
    // missing path.
    if (!fs::exists(path)) return {};
    const log_settings_record &s = log_settings;
    // A format outside 1 to 3 is moved to the nearer end: 0 is read as 1, and 7 as 3.
    std::string args = " --format " + std::to_string(std::clamp(s.log_format, 1, 3));
    // Which fields a log line carries depends on the settings, so the grammar must be told the
    // same ones. log_connection is a mask tested bit by bit: 33, which is 32 + 1, passes both
    // --source-system and --transport.
    const std::pair<bool, const char *> options[] = {{s.log_node != 0, "--node"},
                                                     {s.log_process != 0, "--process"},
                                                     {s.log_notary != 0, "--notary"},
                                                     {s.log_filename != 0, "--filename"},
                                                     {s.log_message_id != 0, "--message-id"},
                                                     {s.log_username != 0, "--username"},
                                                     {(s.log_connection & 1) != 0, "--source-system"},
                                                     {s.log_sensitivity != 0, "--sensitivity"},
                                                     {(s.log_connection & 32) != 0, "--transport"},
                                                     {(s.log_connection & 64) != 0, "--application"}};
    for (const auto &[on, option] : options)
        if (on) args += std::string(" ") + option;
    int status = 0;
    const std::string grammar = std::string(VORL_SOURCE_DIR) + "/tests/peers/log_line_grammar.py";
    const std::string out = run_command("python3 " + shell_quote(grammar) + args + " " + shell_quote(path), &status);
    // An expectation rather than an assertion, since the function returns a value; the grammar's
    // output is shown when it rejects the log.
    EXPECT_EQ(status, 0) << out;
    std::vector<std::map<std::string, std::string>> entries;
    // Records of other kinds are dropped. The reference is not const because operator[] may insert
    // an empty "kind".
    for (auto &record : vorl::test::grammar_records(out))
        if (record["kind"] == "entry") entries.push_back(record);
    return entries;
}

// One value of a file's envelope as the independent reader reads it.
std::string envelope_value(const std::string &path, const std::string &key) {
    std::string json;
    EXPECT_TRUE(vorl::test::msgfile_read({path}, &json));
    return vorl::test::json_text(json, key);
}

// "../" as often as dir has directories: the way from dir to "/".
std::string up_to_root(const std::string &dir) {
    // The result starts with dir itself: "/a/b" becomes "/a/b/../../". Empty parts, such as the
    // one a trailing slash leaves, add no step.
    std::string way = dir + "/";
    for (const auto &part : fs::path(dir).relative_path())
        if (!part.empty()) way += "../";
    return way;
}

class ApiDequeue : public ::testing::Test {
  protected:
    // The site's files and VORL_CHANNEL are put in place before start() initializes the library.
    void SetUp() override {
        inst_.lay_site_a();
        fs::remove(inst_.table() + "/vorl.filter");  // site-a's own rules are not looked at here
        setenv("VORL_CHANNEL", "tcp_local", 1);
        start();
    }
    // Kept apart from SetUp because some tests end the library, change its option file or plug in
    // mutexes, and then start it again. A failed assertion here leaves start() but not its caller.
    void start() {
        ASSERT_EQ(VORL_initialize(1), VORL__OK);
        os_environment.queue_cache_mode = 1;  // no job controller: the directory scan finds the files
    }
    // The finish function is put back first, since a test may have replaced it and it outlives the
    // fixture. The handle is then ended while the library is still up. The null check covers tests
    // that opened no handle or ended it themselves.
    void TearDown() override {
        vorl::finish_delivered = quc_rend;
        if (h_ != nullptr) (void)VORL_dequeue_end(&h_);
        VORL_done();
    }

    // Submits a message from the local channel: the recipients, a Subject
    // and a Message-ID line, and the body.
    void submit(const std::vector<Recipient> &recipients, const std::string &body = "abc\n",
                const std::string &envelope_id = "") {
        // Starts as null; the envelope call fills it in, and the later calls work on the same
        // context through its address. The assertions leave only submit(), so callers check the
        // queued files where the outcome matters.
        mm_context *c = nullptr;
        ASSERT_EQ(VORLstartMessageEnvelope(&c, "l", 1, kSender, sizeof kSender - 1), VORL__OK);
        if (!envelope_id.empty()) {
            ASSERT_EQ(VORLsetEnvelopeId(&c, envelope_id.data(), length_of(envelope_id)), VORL__OK);
        }
        for (const Recipient &r : recipients) {
            // The word has to be set before the recipient it is meant for is added.
            if (r.word != 0) {
                ASSERT_EQ(VORLsetNotary(&c, r.word), VORL__OK);
            }
            ASSERT_EQ(VORLaddRecipient(&c, r.address.data(), length_of(r.address), nullptr, 0), VORL__OK);
        }
        // The counter belongs to the fixture object, which GoogleTest makes anew for each test, so
        // the first message of a test is number 1 with the identifier m1@site-a.example.
        const std::string n = std::to_string(++submitted_);
        const std::string subject = "Subject: message " + n, id = "Message-ID: <m" + n + "@site-a.example>";
        ASSERT_EQ(VORLstartMessageHeader(&c), VORL__OK);
        ASSERT_EQ(VORLwriteLine(&c, subject.data(), length_of(subject)), VORL__OK);
        ASSERT_EQ(VORLwriteLine(&c, id.data(), length_of(id)), VORL__OK);
        ASSERT_EQ(VORLstartMessageBody(&c), VORL__OK);
        // The body is written as text and brings its own line feeds, whereas the two header lines
        // above are given without one.
        ASSERT_EQ(VORLwriteText(&c, body.data(), length_of(body)), VORL__OK);
        ASSERT_EQ(VORLenqueueMessage(&c), VORL__OK);
    }
    // The files queued for a channel, as the independent reader reads them.
    std::vector<QueuedFile> queued(const std::string &channel) const {
        // The queue directory is read again on each call, so the result shows the files as they
        // are at that moment and does not follow later changes.
        std::vector<QueuedFile> out;
        for (QueuedFile &f : vorl::test::queued_files(inst_.queue()))
            if (f.channel == channel) out.push_back(f);
        return out;
    }
    // Opens a handle for the channel.
    void open(const std::string &channel) {
        // The handle takes its channel from the environment when it is initialized, so the
        // variable is set first. A handle still held in h_ should be ended before this, as h_ is
        // written anew.
        setenv("VORL_CHANNEL", channel.c_str(), 1);
        ASSERT_EQ(VORL_dequeue_initialize(&h_), VORL__OK);
        ASSERT_NE(h_, nullptr);
        ASSERT_NE(h_->vorl_dq_context, nullptr);
    }
    // The next message: its file name and sender.
    std::pair<std::string, std::string> next() {
        // Each length goes in as the room available and comes back as the number of characters
        // used. Passing 299 for 300 bytes leaves one byte over.
        char file[300], from[300];
        int file_length = 299, from_length = 299;
        const int32_t status = VORLgetMessage(&h_, file, &file_length, from, &from_length);
        EXPECT_EQ(status, VORL__OK) << VORLerrorToText(status);
        // A failed fetch is recorded above and yields two empty strings, so the calling test goes
        // on to its own comparisons.
        if (status != VORL__OK) return {};
        return {std::string(file, static_cast<size_t>(file_length)),
                std::string(from, static_cast<size_t>(from_length))};
    }
    // Gives the action of the newest log entry held in the context. The head points to the tail
    // through last; where last is null the head is itself the newest. '-' stands for an empty
    // list.
    char pending_action() const {
        const log_entry_type *head = h_->vorl_dq_context->qu_log_entries;
        return head == nullptr ? '-' : (head->last != nullptr ? head->last : head)->action;
    }

    // Destroyed after TearDown has run, so the installation outlasts the call to VORL_done().
    vorl::test::Installation inst_;
    // The handle shared by open(), next() and the test bodies; null while none is open, which is
    // also how TearDown knows there is nothing to end.
    api_qu_context *h_ = nullptr;
    int submitted_ = 0;
};

// Each recipient comes with its original address in its typed form and
// its flags: the notice bits of its word, failure notices when it asks
// for none of its own.  Taking them turns the reader's pending success
// notice ('d') over to the program ('D').
TEST_F(ApiDequeue, RecipientsWithTheirFlagsAndOriginalAddresses) {
    submit({{"a@remote.example", 256}, {"b@remote.example", 320}, {"c@remote.example", 264}});
    const std::vector<QueuedFile> files = queued("tcp_local");
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files[0].recipients.size(), 3u);
    open("tcp_local");
    EXPECT_EQ(next(), std::make_pair(files[0].path, std::string(kSender)));
    // Both start at -1 to tell a written value from an untouched one: with no recipient read, the
    // flags call stores 0 while the notary call stores nothing.
    int32_t flags = -1, word = -1;
    EXPECT_EQ(VORLgetRecipientFlags(&h_, &flags), VORL__NO) << "no recipient read yet";
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(VORL_get_notary(&h_, &word), VORL__NO);
    EXPECT_EQ(word, -1) << "nothing written";
    // Worked from the words submitted: 256 has no notice bit of its own and gives 4; 320 is 256 +
    // 64 and gives 64 alone; 264 is 256 + 8 and gives 12, which is 8 + 4.
    const int32_t expected_flags[] = {4, 64, 12};
    for (size_t i = 0; i < 3; ++i) {
        const vorl::test::QueuedRecipient &r = files[0].recipients[i];
        SCOPED_TRACE(r.address);
        std::string address(300, '\0'), original(300, '\0');
        // Even recipients are read by descriptor and odd ones by pointer and length. The flags
        // call further down uses the opposite spelling, so one message covers both forms of both
        // calls.
        if (i % 2 == 0) {
            api_descriptor d_address = desc(address), d_original = desc(original);
            os_uword address_length = 0, original_length = 0;
            ASSERT_EQ(VORL_get_recipient(&h_, &d_address, &address_length, &d_original, &original_length), VORL__OK);
            // Cut to the returned length so that the padding does not spoil the comparison. The
            // descriptors describe the old size and go out of scope with this block.
            address.resize(address_length);
            original.resize(original_length);
        } else {
            int address_length = 299, original_length = 299;
            ASSERT_EQ(VORLgetRecipient(&h_, address.data(), &address_length, original.data(), &original_length),
                      VORL__OK);
            address.resize(static_cast<size_t>(address_length));
            original.resize(static_cast<size_t>(original_length));
        }
        EXPECT_EQ(address, r.address);
        EXPECT_EQ(original, r.original);
        EXPECT_EQ(original, "rfc822;" + r.address);
        // Must come before the flags are fetched, because fetching them changes the entry. The
        // third recipient, with word 264, shows 'd' here and 'D' after the call; the other two
        // show 'D' both times.
        EXPECT_EQ(pending_action(), i == 2 ? 'd' : 'D') << "the reader owes a success notice for 8";
        EXPECT_EQ(i % 2 == 0 ? VORLgetRecipientFlags(&h_, &flags) : VORL_get_recipient_flags(&h_, &flags), VORL__OK);
        EXPECT_EQ(flags, expected_flags[i]);
        EXPECT_EQ(pending_action(), 'D');
        // The flags call translates the word, while this one hands it over as the file holds it,
        // so it is compared with the independent reader's value.
        EXPECT_EQ(VORLgetNotary(&h_, &word), VORL__OK);
        EXPECT_EQ(word, r.delivery_receipt) << "the word unchanged";
        EXPECT_EQ(VORLgetDeliveryFlags(&h_, &flags), VORL__OK);
        EXPECT_EQ(flags, r.delivery_flags);
    }
    // All three recipients have been read, so a fourth request reports the end of the list.
    char address[10];
    int length = 9;
    EXPECT_EQ(VORLgetRecipient(&h_, address, &length, nullptr, nullptr), VORL__EOF);
}

// The reader sends the success notice a recipient asked for only when the
// program did not take the recipient's flags or word.
TEST_F(ApiDequeue, TakingTheFlagsLeavesTheSuccessNoticeToTheProgram) {
    // Both calls have the same signature and fit one function type. The null entry makes an empty
    // std::function, which tests false below and stands for a program that takes neither value.
    const std::pair<const char *, std::function<int32_t(api_qu_context **, int *)>> cases[] = {
        {"flags taken", VORLgetRecipientFlags},
        {"word taken", VORLgetNotary},
        {"nothing taken", nullptr},
    };
    for (const auto &[name, take] : cases) {
        SCOPED_TRACE(name);
        submit({{"c@remote.example", 264}});
        open("tcp_local");
        next();
        char address[300];
        int length = 299, value = 0;
        ASSERT_EQ(VORLgetRecipient(&h_, address, &length, nullptr, nullptr), VORL__OK);
        if (take) {
            ASSERT_EQ(take(&h_, &value), VORL__OK);
        }
        // Finishing the message is what settles the notice, so it comes after the flags or word
        // were taken and before the handle is ended and the queue counted.
        ASSERT_EQ(quc_rend(h_->vorl_dq_context), RP_OK);
        ASSERT_EQ(VORL_dequeue_end(&h_), VORL__OK);
        size_t notices = 0;
        // Every file found is removed after it is counted, so the next case starts with an empty
        // queue and counts its own notices.
        for (const QueuedFile &f : vorl::test::queued_files(inst_.queue())) {
            EXPECT_NE(f.channel, "tcp_local") << "finished";
            if (f.kind == "notification") ++notices;
            fs::remove(f.path);
        }
        EXPECT_EQ(notices, take ? 0u : 1u);
    }
}

// The text comes line by line, header, empty line and body, as the
// independent reader reads it, without or with each line's line feed;
// a rewind starts it again.  The envelope identifier and the message
// identifier are the envelope's.
TEST_F(ApiDequeue, TheTextByLineAndTheEnvelopeValues) {
    submit({{"a@remote.example"}}, "abc\nsecond line\n", "env-17@site-a.example");
    const std::vector<QueuedFile> files = queued("tcp_local");
    ASSERT_EQ(files.size(), 1u);
    // Read from disk before the message is dequeued, as the text to compare every later read with.
    const std::string oracle = vorl::test::queued_texts(inst_.queue()).at("tcp_local");
    open("tcp_local");
    next();
    std::string text, line(9000, '\0');
    os_uword n = 0;
    // d_line points into line's 9000 bytes for the rest of the test. That is why results are
    // copied out with substr and line itself is not resized.
    api_descriptor d_line = desc(line);
    int32_t status;
    while ((status = VORL_read_text(&h_, &d_line, &n)) == VORL__OK) text += line.substr(0, n);
    EXPECT_EQ(status, VORL__EOF);
    EXPECT_EQ(text, oracle);
    // The line and text calls share one position: once one has reached the end the other reports
    // it too, until a rewind.
    EXPECT_EQ(VORL_read_line(&h_, &d_line, &n), VORL__EOF);

    ASSERT_EQ(VORLrewindMessage(&h_), VORL__OK);
    std::vector<std::string> lines;
    int length = 0;
    // The length is set again before every call because the call overwrites it. Otherwise the
    // three characters of "abc" would leave room for only three of "second line".
    while ((status = VORLreadLine(&h_, line.data(), &(length = 8999))) == VORL__OK)
        lines.push_back(line.substr(0, static_cast<size_t>(length)));
    EXPECT_EQ(status, VORL__EOF);
    ASSERT_GE(lines.size(), 2u);
    // The body has two lines, so its first is the last but one of the whole text; the size check
    // above keeps the index in range.
    EXPECT_EQ(lines.end()[-2], "abc") << "three characters";
    ASSERT_EQ(VORL_rewind_message(&h_), VORL__OK);
    // Reads past everything before "abc": with nine lines in all, seven are read here and the
    // eighth is next. The text call then continues where the line calls stopped.
    for (int i = 0; i < static_cast<int>(lines.size()) - 2; ++i) ASSERT_EQ(VORL_read_line(&h_, &d_line, &n), VORL__OK);
    ASSERT_EQ(VORL_read_text(&h_, &d_line, &n), VORL__OK);
    EXPECT_EQ(line.substr(0, n), "abc\n") << "four characters, the last a line feed";

    // One envelope value: its key in the independent reader's output and the two spellings of the
    // call that returns it.
    struct Case {
        const char *key;
        std::function<int32_t(char *, int *)> camel;
        std::function<int32_t(api_descriptor *, os_uword *)> underscore;
    };
    const Case cases[] = {
        {"envelope_id", [&](char *b, int *l) { return VORLgetEnvelopeId(&h_, b, l); },
         [&](api_descriptor *d, os_uword *l) { return VORL_get_envelope_id(&h_, d, l); }},
        {"message_id", [&](char *b, int *l) { return VORLgetMessageId(&h_, b, l); },
         [&](api_descriptor *d, os_uword *l) { return VORL_get_message_id(&h_, d, l); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const std::string expected = envelope_value(files[0].path, c.key);
        EXPECT_NE(expected, "(absent)");
        ASSERT_EQ(c.camel(line.data(), &(length = 299)), VORL__OK);
        EXPECT_EQ(line.substr(0, static_cast<size_t>(length)), expected);
        ASSERT_EQ(c.underscore(&d_line, &n), VORL__OK);
        EXPECT_EQ(line.substr(0, n), expected);
        // Without a descriptor there is nowhere to put the value, and the call says so rather than
        // reporting success.
        EXPECT_EQ(c.underscore(nullptr, &n), VORL__INVSTRDES);
    }
    // The loop compares the interface with the file only; this ties the file to the identifier
    // that was submitted.
    EXPECT_EQ(envelope_value(files[0].path, "envelope_id"), "env-17@site-a.example");
}

// A file mapped whole gives its remaining text as one block; a file read
// as a stream gives none.
TEST_F(ApiDequeue, TheTextOfAMappedFileAsOneBlock) {
    submit({{"a@remote.example"}}, "abc\nsecond line\n");
    const std::string oracle = vorl::test::queued_texts(inst_.queue()).at("tcp_local");
    open("tcp_local");
    next();
    int length = -1;
    const char *text = VORLgetMessageHandle(&h_, &length);
    ASSERT_NE(text, nullptr);
    // The block is copied into a string while the message is still open. Any CR LF in it becomes a
    // bare line feed first, which is how the oracle ends its lines.
    EXPECT_EQ(std::regex_replace(std::string(text, static_cast<size_t>(length)), std::regex("\r\n"), "\n"), oracle)
        << "the lines as the file holds them";
    EXPECT_EQ(VORLgetMessageHandle(nullptr, &length), nullptr);
    // Killing the read, unlike finishing it with quc_rend, leaves the message in the queue, so the
    // second half of the test can open it again.
    ASSERT_EQ(quc_rkill(h_->vorl_dq_context, 0), RP_OK);
    ASSERT_EQ(VORL_dequeue_end(&h_), VORL__OK);

    ASSERT_EQ(VORL_done(), VORL__OK);
    // Written between VORL_done and start(), so that the new initialization reads the option.
    std::ofstream(inst_.table() + "/option.dat", std::ios::app) << "DEQUEUE_MAP=0\n";
    start();
    open("tcp_local");
    next();
    EXPECT_EQ(VORLgetMessageHandle(&h_, &length), nullptr) << "a stream file";
}

// What the calls give without room, a handle, a channel or a message.
TEST_F(ApiDequeue, OutputsThatDoNotFitAndCallsWithoutAHandle) {
    submit({{"a@remote.example"}});
    const std::vector<QueuedFile> files = queued("tcp_local");
    ASSERT_EQ(files.size(), 1u);
    const std::string path = files[0].path;
    open("tcp_local");
    // Ten bytes are too few for the file name, while a hundred are enough for the sender. The
    // invalid descriptor claims ten bytes of room at a null address.
    std::string file(10, '\0'), from(100, '\0');
    api_descriptor d_file = desc(file), d_from = desc(from), invalid{nullptr, 10};
    os_uword file_length = 0, from_length = 0;
    // Truncation is a warning about the output, not a refusal: the name is cut to ten characters,
    // yet the message is open and has to be put back below.
    ASSERT_EQ(VORL_get_message(&h_, &d_file, &file_length, &d_from, &from_length), VORL__STRTRU);
    EXPECT_EQ(file.substr(0, file_length), path.substr(0, 10));
    EXPECT_EQ(from.substr(0, from_length), kSender) << "the sender is still delivered";
    ASSERT_EQ(quc_rkill(h_->vorl_dq_context, 0), RP_OK);

    ASSERT_EQ(VORL_dequeue_end(&h_), VORL__OK);
    open("tcp_local");
    // Unlike a short buffer, an unusable descriptor keeps the message from being handed out at
    // all, so the program has nothing to close.
    EXPECT_EQ(VORL_get_message(&h_, &invalid, &file_length, &d_from, &from_length), VORL__INVSTRDES);
    EXPECT_TRUE(fs::exists(path)) << "put back untouched";
    EXPECT_EQ(h_->vorl_dq_context->qu_entry_info.filename.length, 0) << "closed";
    ASSERT_EQ(VORL_dequeue_end(&h_), VORL__OK);
    open("tcp_local");
    EXPECT_EQ(next().first, path) << "handed out again";
    // Finishing the only message empties the queue, which the next expectation relies on.
    ASSERT_EQ(quc_rend(h_->vorl_dq_context), RP_OK);
    EXPECT_EQ(VORL_get_message(&h_, &d_file, &file_length, &d_from, &from_length), VORL__EOF) << "empty queue";

    api_qu_context *none = nullptr;
    int32_t flags = 0;
    // Each call is tried with no handle pointer and with a pointer to a null handle. The envelope
    // call is also given the invalid descriptor: the expected VORL__BADCONTEXT shows that the
    // handle is checked before the output.
    const std::vector<std::pair<const char *, std::function<int32_t(api_qu_context **)>>> calls = {
        {"get message",
         [&](api_qu_context **h) { return VORL_get_message(h, &d_file, &file_length, &d_from, &from_length); }},
        {"get recipient",
         [&](api_qu_context **h) { return VORL_get_recipient(h, &d_file, &file_length, nullptr, nullptr); }},
        {"flags", [&](api_qu_context **h) { return VORLgetRecipientFlags(h, &flags); }},
        {"notary", [&](api_qu_context **h) { return VORLgetNotary(h, &flags); }},
        {"delivery flags", [&](api_qu_context **h) { return VORLgetDeliveryFlags(h, &flags); }},
        {"read line", [&](api_qu_context **h) { return VORL_read_line(h, &d_file, &file_length); }},
        {"rewind", [&](api_qu_context **h) { return VORLrewindMessage(h); }},
        {"envelope id", [&](api_qu_context **h) { return VORL_get_envelope_id(h, &invalid, &file_length); }},
        {"end", [&](api_qu_context **h) { return VORLdequeueEnd(h); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(nullptr), VORL__BADCONTEXT);
        EXPECT_EQ(call(&none), VORL__BADCONTEXT);
    }

    ASSERT_EQ(VORL_dequeue_end(&h_), VORL__OK);
    EXPECT_EQ(h_, nullptr);
    // The first end set h_ to null, so this call meets a null handle; TearDown then has nothing
    // left to end.
    EXPECT_EQ(VORL_dequeue_end(&h_), VORL__BADCONTEXT) << "the second end";

    unsetenv("VORL_CHANNEL");
    // An address used only as a recognizable non-null value. It is compared and not followed, and
    // shows that a failed initialization does not write to the caller's pointer.
    api_qu_context *kept = reinterpret_cast<api_qu_context *>(&flags);
    EXPECT_EQ(VORL_dequeue_initialize(&kept), VORL__NOCHANNEL);
    EXPECT_EQ(kept, reinterpret_cast<api_qu_context *>(&flags)) << "left as it was";
}

// The file calls name every queued file of the channel once and open a
// named one; deleting a file finishes it, logged under its channel.
TEST_F(ApiDequeue, TheFileCallsOfProgramsThatManageQueueFiles) {
    char name[300], from[300];
    int length = 299, from_length = 299, size = -1;
    api_qu_context *none = nullptr;
    // The same null handle gives two answers in this test: VORL__NO while no dequeue context
    // exists, and VORL__BADCONTEXT once open() has made one.
    EXPECT_EQ(VORLgetMessageFile(&none, name, &length, &size), VORL__NO) << "no dequeue context yet";
    EXPECT_EQ(VORLgetMessageAccess(&none, "x", 1, from, &from_length), VORL__NO);
    for (const char *host : {"one.example", "two.example", "three.example"}) submit({{std::string("a@") + host}});
    std::map<std::string, std::string> expected;  // each file's recipient
    for (const QueuedFile &f : queued("tcp_local")) expected[f.path] = f.recipients.at(0).address;
    ASSERT_EQ(expected.size(), 3u);
    open("tcp_local");
    EXPECT_EQ(VORLgetMessageFile(&none, name, &length, &size), VORL__BADCONTEXT);
    // A multiset, because a set would hide a file that was named twice.
    std::multiset<std::string> named;
    int32_t status;
    while ((status = VORLgetMessageFile(&h_, name, &(length = 299), &size)) == VORL__OK) {
        named.insert(std::string(name, static_cast<size_t>(length)));
        EXPECT_EQ(size, 0);
    }
    EXPECT_EQ(status, VORL__EOF);
    std::multiset<std::string> queued_names;
    for (const auto &[path, recipient] : expected) queued_names.insert(path);
    EXPECT_EQ(named, queued_names);
    // The end of one pass makes the next call begin again at the first file. With room for ten
    // characters the name does not fit, and this call reports that as an error.
    EXPECT_EQ(VORLgetMessageFile(&h_, name, &(length = 10), &size), VORL__STRTRUERR) << "a new pass, cut";

    // The map is ordered by path, so these are the two lowest names. The first stays open in the
    // handle while the second is deleted by name.
    const std::string first = expected.begin()->first, second = std::next(expected.begin())->first;
    ASSERT_EQ(VORLgetMessageAccess(&h_, first.data(), length_of(first), from, &(from_length = 299)), VORL__OK);
    EXPECT_EQ(std::string(from, static_cast<size_t>(from_length)), kSender);
    ASSERT_EQ(VORLgetRecipient(&h_, name, &(length = 299), nullptr, nullptr), VORL__OK);
    EXPECT_EQ(std::string(name, static_cast<size_t>(length)), expected[first]);
    // A name of 253 characters is refused for its length, with a status other than the VORL__FOPN
    // given for names outside the queue.
    const std::string long_name(253, 'x');
    EXPECT_EQ(VORLgetMessageAccess(&h_, long_name.data(), 253, from, &from_length), VORL__STRTRUERR);
    EXPECT_EQ(VORLmessageDelete(long_name.data(), 253), VORL__STRTRUERR);

    ASSERT_EQ(VORLmessageDelete(second.data(), length_of(second)), VORL__OK);
    EXPECT_FALSE(fs::exists(second));
    const auto entries = log_entries(inst_.log() + "/mail.log");
    // The address alone would not do, since the submission is logged as well; action "D" picks out
    // the deletion.
    const auto logged = std::find_if(entries.begin(), entries.end(), [&](const auto &e) {
        return e.at("to") == expected[second] && e.at("action") == "D";
    });
    ASSERT_NE(logged, entries.end());
    EXPECT_EQ(logged->at("source_channel"), "tcp_local");
    EXPECT_TRUE(fs::exists(first)) << "still open in the handle";
}

// A name that does not lie in a channel's directory of the queue is
// refused before anything opens it, wherever its links lead; a queue file
// reached through a link to the queue is taken, under the queue's name.
TEST_F(ApiDequeue, NamesOutsideTheQueueAreRefused) {
    submit({{"a@remote.example"}});
    const std::vector<QueuedFile> files = queued("tcp_local");
    ASSERT_EQ(files.size(), 1u);
    const std::string queued_path = files[0].path, channel_dir = fs::path(queued_path).parent_path().string();
    vorl::test::TempDir outside;
    const std::string stranger = outside.write("stranger", "not a message file\n");
    // Each of these has a name inside the queue that must not be enough: a link to a file
    // elsewhere, a link to a directory elsewhere, a real message copied to the queue's root
    // instead of a channel's directory, and a directory named like a message.
    fs::create_symlink(stranger, channel_dir + "/ZZlink.00");
    fs::create_symlink(outside.path(), channel_dir + "/out");
    fs::copy_file(queued_path, inst_.queue() + "/ZZroot.00");
    fs::create_directory(channel_dir + "/ZZdir.00");
    open("tcp_local");
    // The second name climbs from the channel's directory to the root and down again. With "/q/c"
    // and "/t/s" it is "/q/c/../../t/s"; substr(1) drops the slash that up_to_root already
    // supplies. The last two are a file that does not exist and an empty name.
    const std::string names[] = {
        stranger,
        up_to_root(channel_dir) + stranger.substr(1),
        channel_dir + "/ZZlink.00",
        channel_dir + "/out/stranger",
        inst_.queue() + "/ZZroot.00",
        channel_dir + "/ZZdir.00",
        channel_dir + "/ZZmissing.00",
        "",
    };
    char from[300];
    int from_length = 299;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(VORLgetMessageAccess(&h_, name.data(), length_of(name), from, &(from_length = 299)), VORL__FOPN);
        EXPECT_EQ(VORLmessageDelete(name.data(), length_of(name)), VORL__FOPN);
        // Checked after every name, so a call that wrote to or removed the outside file through a
        // link shows up under the name that caused it.
        EXPECT_EQ(read_file(stranger), "not a message file\n");
    }
    EXPECT_TRUE(fs::exists(inst_.queue() + "/ZZroot.00"));

    // The link leads to the queue as a whole, so a path through it still ends in the channel's
    // directory.
    const std::string link = outside.file("queue");
    fs::create_symlink(inst_.queue(), link);
    const std::string through = link + "/tcp_local/" + fs::path(queued_path).filename().string();
    ASSERT_EQ(VORLmessageDelete(through.data(), length_of(through)), VORL__OK);
    EXPECT_FALSE(fs::exists(queued_path));
    const auto entries = log_entries(inst_.log() + "/mail.log");
    // The count also shows that none of the refused names left an entry in the log.
    ASSERT_EQ(entries.size(), 2u) << "the submission's and the deletion's";
    EXPECT_EQ(entries[1].at("source_channel"), "tcp_local");
}

// A finish that fails is not reported as success.
TEST_F(ApiDequeue, MessageDeleteReportsAFailedFinish) {
    submit({{"a@remote.example"}});
    const std::string path = queued("tcp_local").at(0).path;
    // The replacement puts the message back and reports a failure, so the file must survive and
    // RP_FOPN must reach the caller as VORL__FOPN. TearDown restores quc_rend.
    vorl::finish_delivered = [](qu_context *c) -> rp_replyval {
        (void)quc_rkill(c, 0);
        return RP_FOPN;
    };
    // Works by name alone; no handle is opened in this test.
    EXPECT_EQ(VORLmessageDelete(path.data(), length_of(path)), VORL__FOPN);
    EXPECT_TRUE(fs::exists(path));
}

// A boundary marker, whole or cut to the caller's length; no two alike
// among many made on several threads.
TEST_F(ApiDequeue, BoundaryMarkers) {
    // A whole marker has 36 characters: 13 up to and including "ID_", 22 that vary, and the
    // closing parenthesis.
    const std::regex shape(R"(Boundary_\(ID_[A-Za-z0-9+/]{22}\))");
    // The buffer is both input and output: its text serves as the seed and is then overwritten by
    // the marker.
    char buffer[100] = "seed text of the caller's own, longer than sixty characters in all, to be sure";
    // Ten characters hold exactly "Boundary_(". The comparison as a C string shows that a null
    // follows them, so a buffer needs one byte more than the length passed.
    EXPECT_EQ(VORLcreateBoundary(buffer, 10), VORL__STRTRU);
    EXPECT_EQ(std::string(buffer), "Boundary_(");
    snprintf(buffer, sizeof buffer, "another seed");
    EXPECT_EQ(VORLcreateBoundary(buffer, 60), VORL__OK);
    EXPECT_TRUE(std::regex_match(std::string(buffer), shape)) << buffer;

    VORL_done();  // mutexes are plugged before the configuration loads
    // Real locks are needed because the threads below call into the library at the same time.
    ASSERT_EQ(VORL_set_mutex(vorl::test::posix_mutexes::create, vorl::test::posix_mutexes::lock,
                             vorl::test::posix_mutexes::unlock, vorl::test::posix_mutexes::remove, nullptr),
              VORL__OK);
    start();
    constexpr int kThreads = 8, kEach = 12500;
    // Sized before the threads start, and each thread appends only to its own list, so the lists
    // need no lock of their own.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            char marker[40];
            for (int i = 0; i < kEach; ++i) {
                // The marker overwrote the seed, so the seed is written afresh each time. With the
                // same text everywhere, it cannot be what makes the markers differ.
                snprintf(marker, sizeof marker, "same seed");
                // A thread that meets an error just stops; its short list then fails the count
                // after the join. The length 36 is exactly a whole marker, and the 40 bytes leave
                // room for the null.
                if (VORLcreateBoundary(marker, 36) != VORL__OK) return;
                made[t].emplace_back(marker);
            }
        });
    for (std::thread &t : threads) t.join();
    std::set<std::string> distinct;
    for (const auto &list : made) {
        EXPECT_EQ(list.size(), static_cast<size_t>(kEach));
        distinct.insert(list.begin(), list.end());
    }
    // The set keeps one of each marker, so a single repeat among the 8 * 12500 = 100000 would make
    // it smaller.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_TRUE(std::regex_match(*distinct.begin(), shape));
}

// A copy takes what the handle has not read yet, header and body, into a
// submission.
TEST_F(ApiDequeue, CopyingTheRestOfAMessageIntoASubmission) {
    submit({{"a@remote.example"}}, "abc\nsecond line\n");
    const std::string oracle = vorl::test::queued_texts(inst_.queue()).at("tcp_local");
    open("tcp_local");
    next();
    mm_context *c = nullptr;
    ASSERT_EQ(VORLstartMessageEnvelope(&c, "l", 1, kSender, sizeof kSender - 1), VORL__OK);
    // A local recipient sends the copy to channel l, where it can be told from the original still
    // queued for tcp_local.
    ASSERT_EQ(VORLaddRecipient(&c, kLocalUser, sizeof kLocalUser - 1, nullptr, 0), VORL__OK);
    // No VORLstartMessageBody call follows: the copy supplies the header, the empty line and the
    // body itself.
    ASSERT_EQ(VORLstartMessageHeader(&c), VORL__OK);
    api_qu_context *none = nullptr;
    mm_context *no_submission = nullptr;
    // A missing side is refused, whichever it is, and the refusals leave both the handle and the
    // submission usable for the real copy below.
    EXPECT_EQ(VORLcopyMessage(&none, &c), VORL__BADCONTEXT);
    EXPECT_EQ(VORL_copy_message(&h_, &no_submission), VORL__BADCONTEXT);
    EXPECT_EQ(VORL_copy_message(&h_, nullptr), VORL__BADCONTEXT);
    ASSERT_EQ(VORLcopyMessage(&h_, &c), VORL__OK);
    ASSERT_EQ(VORLenqueueMessage(&c), VORL__OK);
    const std::string copy = vorl::test::queued_texts(inst_.queue()).at("l");
    // The first header line is searched for rather than compared in place, so other header lines
    // may stand around it. From the empty line on, the text has to match exactly.
    EXPECT_NE(copy.find(oracle.substr(0, oracle.find('\n') + 1)), std::string::npos) << copy;
    EXPECT_EQ(copy.substr(copy.find("\n\n")), "\n\nabc\nsecond line\n");
}

// In default-context mode each fetch makes the handle; the one it made
// before is freed, a pointer it did not make is left alone, and the
// shared context lasts until the end of the library.
TEST_F(ApiDequeue, DefaultContextMode) {
    submit({{"a@remote.example", 264}});
    submit({{"b@remote.example", 256}});
    // Passing no handle pointer is what turns the mode on.
    ASSERT_EQ(VORL_dequeue_initialize(nullptr), VORL__OK);
    api_qu_context own{};
    // The pointer starts at a record on the stack, so a library that freed whatever it was given
    // would fail at the first fetch.
    api_qu_context *h = &own;
    char file[300], from[300], address[300];
    int length = 299, from_length = 299, flags = 0;
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(VORLgetMessage(&h, file, &(length = 299), from, &(from_length = 299)), VORL__OK);
        ASSERT_NE(h, &own);
        EXPECT_EQ(h->vorl_dq_context, qu_context_default);
        seen.insert(std::string(file, static_cast<size_t>(length)));
        ASSERT_EQ(VORLgetRecipient(&h, address, &(length = 299), nullptr, nullptr), VORL__OK);
        ASSERT_EQ(VORLgetRecipientFlags(&h, &flags), VORL__OK);
        // The order in which the two messages arrive is not assumed; the address decides. Word 264
        // gives 12 and word 256 gives 4.
        EXPECT_EQ(flags, address[0] == 'a' ? 12 : 4);
        // Both handles share one context, so each message is finished before the next fetch uses
        // it.
        ASSERT_EQ(quc_rend(h->vorl_dq_context), RP_OK);
    }
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(own.vorl_dq_context, nullptr) << "the caller's own record untouched";
    EXPECT_EQ(VORLgetMessage(nullptr, file, &length, from, &from_length), VORL__BADCONTEXT);

    // Reads the bytes the allocator has handed out, from glibc's own statistics.
    auto heap_in_use = [] { return mallinfo2().uordblks; };
    // A fetch that finds the queue empty still makes a handle. These first twenty let one-time
    // allocations happen before the measurement.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(VORLgetMessage(&h, file, &(length = 299), from, &from_length), VORL__EOF);
    const size_t before = heap_in_use();
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(VORLgetMessage(&h, file, &(length = 299), from, &from_length), VORL__EOF);
    // The allowance of 4096 bytes absorbs small variations, yet a loss of even 8 bytes per fetch
    // would come to 16000 over the 2000 calls.
    EXPECT_LE(heap_in_use(), before + 4096) << "2,000 handles of " << sizeof(api_qu_context) << " bytes are gone";
#ifdef VORL_TEST_LEAK_CHECK
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    // Noted before the handle is ended, because h is null afterwards and the shared context could
    // no longer be reached through it.
    qu_context *shared = h->vorl_dq_context;
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(VORL_dequeue_end(&h), VORL__OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(qu_context_default, shared) << "left for the end of the library";
    EXPECT_EQ(VORL_done(), VORL__OK);
    EXPECT_EQ(qu_context_default, nullptr);
}

}  // namespace
