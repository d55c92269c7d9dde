// dequeue_read_test.cc - reading message files through a dequeue context,
// mapped and as a stream: envelopes, recipients with their option lines,
// text lines, attempt records, against the independent message-file reader
// (tools/msgfile_reader.py through tests/queue/dequeue_compare.py), and
// where the two ways of reading differ.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "queue/dequeue_kit.h"
#include "vorl/queue/log.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::crlf;
using vorl::test::DequeueSite;
using vorl::test::kBoundary;
using vorl::test::kMsgFixtures;
using vorl::test::slurp;
using vorl::test::str;

// A message file: envelope, recipient section, text between boundaries,
// whatever follows.
std::string message(const std::vector<std::string> &envelope, const std::vector<std::string> &recipients,
                    const std::vector<std::string> &text, const std::string &tail = "") {
    return crlf(envelope) + crlf(recipients) + kBoundary + "\r\n" + crlf(text) + kBoundary + "\r\n" + tail;
}

const std::vector<std::string> kEnvelope = {"t;1798000000", "u;jdoe", "c;tcp_local", "m;sender@example.org"};
const std::vector<std::string> kText = {"From: sender@example.org", "To: r@example.com", "Subject: s", "", "body"};

struct Got {
    rp_replyval reply;
    std::string original, address;
};

std::vector<Got> recipients(qu_context *c) {
    std::vector<Got> out;
    for (;;) {
        vstring o{}, a{};
        const rp_replyval r = quc_radr(c, &o, &a);
        out.push_back({r, str(o), str(a)});
        if (r != 96 && r != 97) return out;
    }
}

std::vector<std::string> text_lines(qu_context *c, rp_replyval *end = nullptr) {
    std::vector<std::string> out;
    bigvstring line;
    da_flags flags = 0;
    rp_replyval r;
    while ((r = quc_rtxt(c, &line, &flags)) == 9) out.push_back(str(line));
    if (end != nullptr) *end = r;
    return out;
}

int pending_entries(const qu_context *c) {
    int n = 0;
    for (const log_entry_type *e = c->qu_log_entries; e != nullptr; e = e->next) ++n;
    return n;
}

class Modes : public DequeueSite, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        DequeueSite::SetUp();
        set_map(GetParam());
    }
    int32_t kind() const { return GetParam() ? QU_FILE_MAPPED : QU_FILE_STREAM; }
    const char *mode() const { return GetParam() ? "mapped" : "stream"; }
    void expect_like_reader(const std::string &bytes) {
        const std::string path = place(bytes);
        ASSERT_EQ(open(path), 9);
        EXPECT_EQ(c_->qu_file_type, kind());
        const std::string reading = vorl::test::read_whole(c_);
        EXPECT_EQ(vorl::test::compare_with_reader(path, reading, mode()), "") << reading;
    }
};

TEST_P(Modes, GoldenFilesReadAsTheReaderReadsThem) {
    for (const char *name : {"full.00", "list.00", "marker.00", "nullsender.00", "deferred.00", "notification.00",
                             "legacy.00", "attempts.00", "upper.00"}) {
        SCOPED_TRACE(name);
        expect_like_reader(slurp(kMsgFixtures + name));
    }
}

// Letters of either case, letters no reader knows, long values, long
// lines: the reader and the dequeue calls still agree.
TEST_P(Modes, VariantsReadAsTheReaderReadsThem) {
    const std::string full = slurp(kMsgFixtures + "full.00");
    const std::string long_value(300, 'v');
    struct Variant {
        const char *what;
        std::string bytes;
    } variants[] = {
        {"letters in either case",
         message({"T;1798000000", "*;7", "u;jdoe", "J;auth@example.org", "c;tcp_local", "S;mx.example.org", "I;ENV-9",
                  "n;H", "H;<id@example.org>", "D;tcp_relay", "V;TAG2", "M;sender@example.org"},
                 {"D;280", "*;3", "J;RFC822", "F;first@example.org", "a@example.com", "d;276", "b@example.com"},
                 kText)},
        {"unknown letters",
         message({"t;1798000000", "l;", "z;whatever", "%;x", "u;jdoe", "c;tcp_local", "m;sender@example.org"},
                 {"z;ignored", "?;", "l;x", "a@example.com"}, kText)},
        {"300-character values",
         message({"t;1798000000", "u;" + long_value, "c;" + long_value, "s;" + long_value, "h;" + long_value,
                  "i;" + long_value, "m;" + long_value},
                 {long_value + "@example.com"}, kText)},
        {"lines of 8191 to 20000 bytes",
         message(kEnvelope, {"r@example.com"},
                 {"From: s@example.org", "", std::string(8190, 'a'), std::string(8191, 'b'), std::string(8192, 'c'),
                  std::string(8193, 'd'), std::string(20000, 'e'), "last"})},
        {"submit types", message({"t;1", "u;x", "c;l", "O;soml@example.org"}, {"r@example.com"}, kText)},
        {"send letter", message({"t;1", "u;x", "c;l", "e;send@example.org"}, {"r@example.com"}, kText)},
        {"last line without LF", full.substr(0, full.size() - 2)},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.what);
        expect_like_reader(v.bytes);
    }
}

TEST_P(Modes, EnvelopeValuesAndTheirResets) {
    const std::string long_value(300, 'h');
    // The return-address line alone: every other value at its reset value.
    ASSERT_EQ(open(place(crlf({"m;only@example.org"}) + crlf({"r@example.com", kBoundary}) + crlf(kText))), 9);
    EXPECT_EQ(c_->qu_encoding, QU_ENCODING_NONE);
    EXPECT_EQ(c_->qu_content_return, 0);
    EXPECT_EQ(std::string(c_->qu_source_channel, 32), std::string(32, ' '));
    EXPECT_EQ(std::string(c_->qu_destination_channel, 32), std::string(32, ' '));
    EXPECT_EQ(str(c_->qu_return_address), "only@example.org");

    // Flags and a conversion tag, then a file without them.
    ASSERT_EQ(open(place(message({"*;12", "v;TAG", "n;f", "8;", "c;" + std::string(40, 'c'), "h;" + long_value,
                                  "m;a@example.org"},
                                 {"r@example.com"}, kText))),
              9);
    EXPECT_EQ(c_->qu_delivery_flags, 12);
    EXPECT_EQ(str(c_->qu_conversion_tag), "TAG");
    EXPECT_EQ(c_->qu_content_return, 2);
    EXPECT_EQ(c_->qu_encoding, QU_ENCODING_8BIT);
    EXPECT_EQ(std::string(c_->qu_source_channel, 32), std::string(32, 'c'));
    EXPECT_EQ(c_->qu_message_id.length, 252);
    ASSERT_EQ(open(place(message({"n;f", "n;", "m;a@example.org"}, {"r@example.com"}, kText))), 9);
    EXPECT_EQ(c_->qu_delivery_flags, 0);
    EXPECT_EQ(c_->qu_conversion_tag.length, 0);
    EXPECT_EQ(c_->qu_content_return, 2);  // "n;" leaves it alone
    EXPECT_EQ(c_->qu_message_id.length, 0);
    ASSERT_EQ(open(place(message({"n;x", "b;", "*;77abc", "t;12x", "e;a@example.org"}, {"r@example.com"}, kText))), 9);
    EXPECT_EQ(c_->qu_content_return, 0);
    EXPECT_EQ(c_->qu_encoding, QU_ENCODING_BINARY);
    EXPECT_EQ(c_->qu_delivery_flags, 77);
    EXPECT_EQ(c_->qu_log_misc.message_start_time, 12);
    EXPECT_EQ(c_->qu_submit_type, 1);
}

TEST_P(Modes, AttemptCountdownAndFirstFailureNotices) {
    const std::string bytes = message(kEnvelope, {"d;404", "a@example.com", "d;276", "b@example.com", "d;128",
                                                  "c@example.com"},
                                      kText);
    ASSERT_EQ(open(place(bytes, "ZZ")), 9);
    EXPECT_EQ(c_->qu_process_first, 1);
    recipients(c_);
    EXPECT_EQ(c_->qu_process_first, 3);  // two recipients ask for a first-failure notice
    ASSERT_EQ(open(place(bytes, "ZY")), 9);
    EXPECT_EQ(c_->qu_process_first, 0);
    recipients(c_);
    EXPECT_EQ(c_->qu_process_first, 0);
}

TEST_P(Modes, BlockEstimate) {
    mm_master_table->block_size = 1024;
    // 3000 bytes: the open of a stream reports 5 blocks of 512, a mapping 5 as well.
    ASSERT_EQ(open(place(message(kEnvelope, {"r@example.com"}, kText) + std::string(3000 - 150, 'x'))), 9);
    EXPECT_EQ(c_->qu_block_estimate, 2);
    ASSERT_EQ(open(place(message(kEnvelope, {"r@example.com"}, kText))), 9);
    EXPECT_EQ(c_->qu_block_estimate, GetParam() ? 1 : 1);
    mm_master_table->block_size = 1;
    ASSERT_EQ(open(place(message(kEnvelope, {"r@example.com"}, kText) + std::string(3000 - 150, 'x'))), 9);
    EXPECT_EQ(c_->qu_block_estimate, 5 * 512);
    int32_t blocks = -1, lines = -1;
    EXPECT_EQ(quc_get_sizes(c_, &blocks, &lines), 9);
    EXPECT_EQ(blocks, 5 * 512);
    EXPECT_EQ(lines, 0);
}

// Option values stay in force; the original address and its type belong
// to the next address only; "R;" is no override, "D;" is.
TEST_P(Modes, RecipientOptionsCarryOver) {
    const std::string long_value(300, 'e');
    ASSERT_EQ(open(place(message(kEnvelope,
                                 {"p;urgent", "a@example.com", "b@example.com", "f;orig@example.com", "J; RFC822 ",
                                  "c@example.com", "d@example.com", "f;only@example.com", "e@example.com",
                                  "j;rfc822", "g@example.com", "r;", "h@example.com", "d;", "i@example.com", "r;5",
                                  "D;12x", "j@example.com", "\"q;quoted", "e;" + long_value, "#;42", "k@example.com"},
                                 kText))),
              9);
    struct Expect {
        rp_replyval reply;
        const char *original, *address;
        int32_t read_receipts, delivery_receipts;
    } expected[] = {
        {97, "", "a@example.com", 0, 276},
        {96, "", "b@example.com", 0, 276},
        {96, "rfc822;orig@example.com", "c@example.com", 0, 276},
        {96, "", "d@example.com", 0, 276},
        {96, "only@example.com", "e@example.com", 0, 276},
        {96, "", "g@example.com", 0, 276},
        {96, "", "h@example.com", 0, 276},
        {97, "", "i@example.com", 0, 276},
        {97, "", "j@example.com", 5, 276},
        {96, "", "\"q;quoted", 5, 276},
        {97, "", "k@example.com", 5, 276},
    };
    for (const Expect &x : expected) {
        SCOPED_TRACE(x.address);
        vstring o{}, a{}, priority{}, errors_to{};
        int32_t seq = -1, rr = -1, dr = -1, flags = -1;
        ASSERT_EQ(quc_radr(c_, &o, &a), x.reply);
        EXPECT_EQ(str(o), x.original);
        EXPECT_EQ(str(a), x.address);
        quc_radr_char(c_, nullptr, nullptr, &errors_to, nullptr, nullptr, nullptr, nullptr, &priority, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, &seq, &rr, &dr, &flags);
        EXPECT_EQ(str(priority), "urgent");
        EXPECT_EQ(rr, x.read_receipts);
        EXPECT_EQ(dr, x.delivery_receipts);
    }
    // An option value holds 252 characters after its "e;", the rest cut.
    EXPECT_EQ(str(c_->qu_errors_to), long_value.substr(0, 252));
    EXPECT_EQ(c_->qu_sequence_number, 42);
    vstring o{}, a{};
    EXPECT_EQ(quc_radr(c_, &o, &a), 139);
    EXPECT_EQ(str(c_->qu_local_reply.rp_line), "Address list exhausted");
    EXPECT_EQ(quc_radr(c_, &o, &a), 139);
}

// Every recipient read queues its pending log entry, also when the text is
// asked for first; "d" when a success notice is wanted.
TEST_P(Modes, TextBeforeRecipientsStillQueuesTheirEntries) {
    ASSERT_EQ(open(place(message(kEnvelope, {"d;284", "F;Orig@Example.com", "j;RFC822", "a@example.com", "d;276",
                                             "b@example.com"},
                                 kText))),
              9);
    bigvstring line;
    da_flags flags = 0;
    ASSERT_EQ(quc_rtxt(c_, &line, &flags), 9);
    EXPECT_EQ(str(line), "From: sender@example.org\n");
    ASSERT_EQ(pending_entries(c_), 2);
    const log_entry_type *e = c_->qu_log_entries;
    EXPECT_EQ(e->action, 'd');
    EXPECT_EQ(e->delivery_receipts, 284);
    EXPECT_EQ(std::string(e->source_channel, 32), (std::string("l") + std::string(31, ' ')));
    EXPECT_EQ(e->next->action, 'D');
    EXPECT_EQ(e->next->delivery_receipts, 276);
    EXPECT_EQ(c_->qu_log_entries->last, e->next);
}

// Where the mapped reader and the stream reader differ.
class DequeueModesDiffer : public DequeueSite {};

TEST_F(DequeueModesDiffer, TextLines) {
    struct Row {
        const char *what;
        std::string text;  // the bytes after the boundary line
        std::vector<std::string> mapped, stream;
    } rows[] = {
        {"an unterminated last line in a cut text", "Subject: s\r\n\r\nfirst\r\nsecond",
         {"Subject: s\n", "\n", "first\n", "****** MESSAGE DAMAGED IN TRANSIT ******\n"},
         {"Subject: s\n", "\n", "first\n", "second\n", "****** MESSAGE DAMAGED IN TRANSIT ******\n"}},
        {"a closing boundary without LF", "Subject: s\r\n\r\nbody\r\n" + kBoundary,
         {"Subject: s\n", "\n", "body\n", "****** MESSAGE DAMAGED IN TRANSIT ******\n"},
         {"Subject: s\n", "\n", "body\n"}},
        // Both read a long line in the same pieces, the first without LF.
        {"a line of 9000 bytes", "Subject: s\r\n\r\n" + std::string(9000, 'x') + "\r\nend\r\n" + kBoundary + "\r\n",
         {"Subject: s\n", "\n", std::string(8191, 'x'), std::string(809, 'x') + "\n", "end\n"},
         {"Subject: s\n", "\n", std::string(8191, 'x'), std::string(809, 'x') + "\n", "end\n"}},
        {"LF line ends", "Subject: s\n\nbody\n" + kBoundary + "\n",
         {"Subject: s\n", "\n", "body\n"},
         {"Subject: s\n", "\n", "body\n"}},
    };
    for (const Row &row : rows) {
        for (bool map : {true, false}) {
            SCOPED_TRACE(std::string(row.what) + (map ? " (mapped)" : " (stream)"));
            set_map(map);
            ASSERT_EQ(open(place(crlf(kEnvelope) + crlf({"r@example.com", kBoundary}) + row.text)), 9);
            rp_replyval end = 0;
            EXPECT_EQ(text_lines(c_, &end), map ? row.mapped : row.stream);
            EXPECT_EQ(end, 139);
        }
    }
}

// A text line of any length comes back in pieces that join to its bytes:
// every piece but the last has flags 1 and no LF, the last flags 0 and a
// LF; a tail that looks like the boundary, or a CR of the text at a piece's
// end, stays text.  The same through both text readers and both modes.
TEST_P(Modes, LongTextLinesComeInPiecesThatJoinToTheLine) {
    const std::string tail = kBoundary;  // a line's tail equal to the boundary
    const std::vector<std::string> bodies = {
        std::string(8190, 'a'), std::string(8191, 'b'), std::string(8192, 'c'), std::string(8193, 'd'),
        std::string(20000, 'e'), std::string(10239, 'f'), std::string(10240, 'g'),
        std::string(8191, 'h') + tail, std::string(8190, 'i') + "\r" + std::string(50, 'i'),
        std::string(8191, 'j') + "\r" + std::string(9, 'j'), std::string(1 << 20, 'k'),
    };
    std::string text = "Subject: s\r\n\r\n";
    for (const std::string &b : bodies) text += b + "\r\n";
    ASSERT_EQ(open(place(crlf(kEnvelope) + crlf({"r@example.com", kBoundary}) + text + kBoundary + "\r\n" +
                         "Mon, 28 Dec 2026 10:00:00 +0000\n" + std::string(9000, 'w') + "\n" + kBoundary + "\n")),
              9);
    // Joins the pieces of one reader into lines, checking their flags.
    auto lines_of = [&](auto *line, auto reader) {
        std::vector<std::string> out;
        std::string joined;
        da_flags flags = 0;
        while (reader(c_, line, &flags) == 9) {
            const std::string piece = str(*line);
            const bool ends = !piece.empty() && piece.back() == '\n';
            EXPECT_EQ(flags, ends ? 0 : 1) << out.size();
            EXPECT_LE(piece.size(), sizeof line->body - 2);
            joined += piece;
            if (ends) {
                out.push_back(joined.substr(0, joined.size() - 1));
                joined.clear();
            }
        }
        EXPECT_EQ(joined, "");
        return out;
    };
    std::vector<std::string> want = {"Subject: s", ""};
    want.insert(want.end(), bodies.begin(), bodies.end());
    bigvstring big;
    EXPECT_EQ(lines_of(&big, quc_rtxt), want);
    // The record's long reason joins as well (cut to what the why text holds).
    vstring when{};
    bigvstring why{};
    EXPECT_EQ(quc_rreason(c_, &when, &why), 9);
    EXPECT_EQ(str(why), std::string(BIGVSTRING_CAPACITY, 'w'));
    EXPECT_EQ(quc_rreason(c_, &when, &why), 139);
    ASSERT_EQ(quc_rbtxt(c_), 9);
    hugevstring huge;
    EXPECT_EQ(lines_of(&huge, quc_hugertxt), want);
}

// The line finder hands out the stream's line with its CR; the readers
// into counted strings drop it in both modes.
TEST_F(DequeueModesDiffer, LineFinderKeepsTheStreamsCR) {
    for (bool map : {true, false}) {
        SCOPED_TRACE(map ? "mapped" : "stream");
        set_map(map);
        ASSERT_EQ(open(place(message(kEnvelope, {"r@example.com"}, kText))), 9);
        recipients(c_);
        char *line = nullptr;
        int32_t length = -1;
        da_flags flags = 1;
        ASSERT_EQ(quc_next_line(c_, &line, &length, &flags), 9);
        EXPECT_EQ(flags, 0);
        EXPECT_EQ(std::string(line, static_cast<size_t>(length)),
                  map ? "From: sender@example.org" : "From: sender@example.org\r");
        bigvstring big;
        ASSERT_TRUE(quc_bigread_line(c_, &big, &flags));
        EXPECT_EQ(str(big), "To: r@example.com");
    }
}

// A cut text ends with the damage line once; the records cannot follow.
TEST_P(Modes, CutTextEndsWithTheDamageLine) {
    const std::string full = message(kEnvelope, {"r@example.com"}, kText);
    const std::string cut = full.substr(0, full.find("body"));
    ASSERT_EQ(open(place(cut)), 9);
    rp_replyval end = 0;
    std::vector<std::string> want = {"From: sender@example.org\n", "To: r@example.com\n", "Subject: s\n", "\n",
                                     "****** MESSAGE DAMAGED IN TRANSIT ******\n"};
    EXPECT_EQ(text_lines(c_, &end), want);
    EXPECT_EQ(end, 139);
    EXPECT_EQ(str(c_->qu_local_reply.rp_line), "end of message forced");
    vstring when{};
    bigvstring why{};
    EXPECT_EQ(quc_rreason(c_, &when, &why), 139);
}

INSTANTIATE_TEST_SUITE_P(Read, Modes, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Mapped" : "Stream"; });

}  // namespace
