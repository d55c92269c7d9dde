// dequeue_text_test.cc - the message text of an open file: as one block of
// a mapped file (quc_rptr and its skip-table search), by lines after a
// rewind, read into the header model, and the attempt records behind it;
// the whole recipient list at once (quc_rlist).  python3's email package
// reads the block and the lines, and its header fields must equal the
// header model's (tests/queue/dequeue_email_check.py).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "queue/dequeue_kit.h"
#include "queue/dequeue_search.h"
#include "vorl/header/model.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::crlf;
using vorl::test::DequeueSite;
using vorl::test::kBoundary;
using vorl::test::kMsgFixtures;
using vorl::test::slurp;
using vorl::test::spit;
using vorl::test::str;

std::string head(const std::vector<std::string> &recipients = {"r@example.com"}) {
    return crlf({"t;1798000000", "u;jdoe", "c;tcp_local", "m;sender@example.org"}) + crlf(recipients) + kBoundary +
           "\r\n";
}

// ---- the skip-table search ----

int32_t search(std::string_view text, std::string_view pattern) {
    int32_t skip[256];
    const auto *p = reinterpret_cast<const unsigned char *>(pattern.data());
    vorl::queue::build_skip(p, static_cast<int32_t>(pattern.size()), skip);
    return vorl::queue::boyer_moore(reinterpret_cast<const unsigned char *>(text.data()),
                                    static_cast<int32_t>(text.size()), p, static_cast<int32_t>(pattern.size()), skip);
}

TEST(DequeueSkipSearch, AgreesWithAPlainSearch) {
    const std::string pattern = "\r\n" + kBoundary;
    std::mt19937 rng(46);
    // Texts of the pattern's own bytes, with near-boundaries planted: the
    // pattern with one byte changed, cut short, or shifted by one.
    const std::string alphabet = "\r\n\x01" "Boundary_(ID_AbCdEf)";
    for (int round = 0; round < 4000; ++round) {
        const size_t length = rng() % 400;
        std::string text;
        for (size_t i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
        for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
            std::string near = pattern;
            switch (rng() % 4) {
            case 0: near[rng() % near.size()] ^= 0x20; break;
            case 1: near.resize(rng() % near.size()); break;
            case 2: near = near.substr(1); break;
            default: break;  // the pattern itself
            }
            text.insert(text.empty() ? 0 : rng() % text.size(), near);
        }
        const size_t want = std::string_view(text).find(pattern);
        ASSERT_EQ(search(text, pattern), want == std::string_view::npos ? -1 : static_cast<int32_t>(want))
            << "round " << round;
    }
    // The pattern at both ends, alone, and a text shorter than it.
    EXPECT_EQ(search(pattern, pattern), 0);
    EXPECT_EQ(search("xx" + pattern, pattern), 2);
    EXPECT_EQ(search(pattern.substr(0, 10), pattern), -1);
    EXPECT_EQ(search("", pattern), -1);
}

// ---- the block ----

class Text : public DequeueSite, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        DequeueSite::SetUp();
        set_map(GetParam());
    }
};

class Mapped : public DequeueSite {};

TEST_F(Mapped, BlockEndsWithTheCRLFBeforeTheBoundaryAndRecordsFollow) {
    const std::string bytes = slurp(kMsgFixtures + "attempts.00");
    ASSERT_EQ(open(place(bytes)), 9);
    char *text = nullptr;
    int32_t length = -1;
    ASSERT_EQ(quc_rptr(c_, &text, &length), 9);
    const size_t start = bytes.find(kBoundary) + kBoundary.size() + 2;
    const size_t end = bytes.find("\r\n" + kBoundary, start) + 2;
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), bytes.substr(start, end - start));
    EXPECT_TRUE(c_->qu_eof_flag);
    // The read point is behind the closing boundary line.
    EXPECT_EQ(c_->qu_position, static_cast<int32_t>(end + kBoundary.size() + 2));
    vstring when{};
    bigvstring why{};
    ASSERT_EQ(quc_rreason(c_, &when, &why), 9);
    EXPECT_EQ(str(when), "28-Dec-2026 10:00:01.00");
    EXPECT_EQ(str(why), "converted\n");
    // Once the text is read the block is empty.
    EXPECT_EQ(quc_rptr(c_, &text, &length), 9);
    EXPECT_EQ(length, 0);
}

TEST_F(Mapped, NearBoundariesInTheBodyAreNotTheEnd) {
    const std::vector<std::string> body = {
        "Subject: near", "", kBoundary.substr(0, 20), "x" + kBoundary, kBoundary.substr(0, kBoundary.size() - 1) + "w",
        "\x01" + kBoundary.substr(2), "last"};
    const std::string bytes = head() + crlf(body) + kBoundary + "\r\n";
    ASSERT_EQ(open(place(bytes)), 9);
    char *text = nullptr;
    int32_t length = -1;
    ASSERT_EQ(quc_rptr(c_, &text, &length), 9);
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), crlf(body));
}

TEST_F(Mapped, NoClosingBoundaryGives202AndTheRest) {
    const std::string rest = crlf({"Subject: cut", "", "body"}) + "tail without end";
    ASSERT_EQ(open(place(head() + rest)), 9);
    char *text = nullptr;
    int32_t length = -1;
    EXPECT_EQ(quc_rptr(c_, &text, &length), 202);
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), rest);
    EXPECT_EQ(c_->qu_position, c_->qu_file_length);
    EXPECT_TRUE(c_->qu_eof_flag);
    bigvstring line;
    da_flags flags = 0;
    EXPECT_EQ(quc_rtxt(c_, &line, &flags), 139);
    EXPECT_EQ(quc_rptr(c_, nullptr, nullptr), 9);
}

TEST_P(Text, BlockOfAStreamOrLegacyFileIs201) {
    ASSERT_EQ(open(place(GetParam() ? slurp(kMsgFixtures + "legacy.00") : slurp(kMsgFixtures + "full.00"))), 9);
    int32_t length = -1;
    EXPECT_EQ(quc_rptr(c_, nullptr, &length), 201);
    EXPECT_EQ(length, 0);
    // The recipients were read on the way, each with its entry.
    EXPECT_NE(c_->qu_log_entries, nullptr);
    EXPECT_GT(c_->qu_boundary_string.length, 0);
}

// ---- python3's email reads the block and the lines ----

TEST_P(Text, EmailReadsTheTextAsTheHeaderModelDoes) {
    for (const char *name : {"full.00", "list.00", "marker.00", "nullsender.00", "deferred.00", "notification.00",
                             "legacy.00", "attempts.00", "upper.00"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(open(place(slurp(kMsgFixtures + name))), 9);
        vorl::test::email_check(c_, GetParam());
    }
}

TEST_P(Text, MessageIdFromTheHeaderWhenTheEnvelopeHasNone) {
    struct Case {
        const char *what;
        std::vector<std::string> envelope_extra, header;
        const char *id;
    } cases[] = {
        {"Message-ID", {}, {"Resent-Message-ID: <resent@x>", "Message-ID: <first@x>", "Message-ID: <second@x>"},
         "<first@x>"},
        {"Resent-Message-ID", {}, {"Resent-Message-ID: <resent@x>", "Subject: s"}, "<resent@x>"},
        {"neither", {}, {"Subject: s"}, ""},
        {"the envelope's", {"h;<envelope@x>"}, {"Message-ID: <first@x>"}, "<envelope@x>"},
        {"a long one", {}, {"Message-ID: <" + std::string(300, 'i') + "@x>"}, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> envelope = {"t;1", "u;jdoe", "c;l"};
        envelope.insert(envelope.end(), k.envelope_extra.begin(), k.envelope_extra.end());
        envelope.push_back("m;sender@example.org");
        std::vector<std::string> text = k.header;
        text.insert(text.end(), {"", "body"});
        ASSERT_EQ(open(place(crlf(envelope) + crlf({"r@example.com", kBoundary}) + crlf(text) + kBoundary + "\r\n")),
                  9);
        he_header header{};
        he_init_header(header);
        EXPECT_EQ(quc_rheader(c_, header), 9);
        if (k.id != nullptr)
            EXPECT_EQ(str(c_->qu_message_id), k.id);
        else
            EXPECT_EQ(c_->qu_message_id.length, 252);
        // The header was read through the text reader: its lines counted.
        EXPECT_EQ(c_->qu_log_size.lines, static_cast<int32_t>(k.header.size()) + 1);
        he_dispose_header(header);
    }
}

// ---- rewind, sizes and records ----

TEST_P(Text, RewindReadsTheSameLinesAgainAndCountsAfresh) {
    mm_master_table->block_size = 16;
    ASSERT_EQ(open(place(slurp(kMsgFixtures + "full.00"))), 9);
    // The rewind reads the recipients first.
    ASSERT_EQ(quc_rbtxt(c_), 9);
    EXPECT_GT(c_->qu_boundary_string.length, 0);
    std::vector<std::string> first, second;
    bigvstring line;
    da_flags flags = 0;
    while (quc_rtxt(c_, &line, &flags) == 9) first.push_back(str(line));
    const mm_size_record after_first = c_->qu_log_size;
    ASSERT_EQ(quci_rbtxt(c_), 9);
    EXPECT_EQ(c_->qu_log_size.bytes, 0);
    EXPECT_EQ(c_->qu_log_size.lines, 0);
    EXPECT_FALSE(c_->qu_eof_flag);
    while (quci_rtxt(c_, &line, &flags) == 9) second.push_back(str(line));
    EXPECT_EQ(first, second);
    EXPECT_EQ(c_->qu_log_size.lines, after_first.lines);
    // Lines and the boundary line, each with 2 for its line end, in blocks of 16.
    int64_t bytes = 0;
    for (const std::string &l : first) bytes += static_cast<int64_t>(l.size()) - 1 + 2;
    bytes += kBoundary.size() + 2;
    EXPECT_EQ(after_first.lines, static_cast<int32_t>(first.size()) + 1);
    EXPECT_EQ(int64_t{after_first.blocks} * 16 + after_first.bytes, bytes);
    EXPECT_LE(after_first.bytes, 16);
}

TEST_P(Text, AttemptRecords) {
    const std::string tail = "when one\nwhy\n\n\nmore\n" + kBoundary + "\n" + "\n" + "text of an empty when\n" + kBoundary +
                             "\n" + "last\n";
    ASSERT_EQ(open(place(head() + crlf({"Subject: s", "", "b"}) + kBoundary + "\r\n" + tail)), 9);
    vstring when{};
    bigvstring why{};
    EXPECT_EQ(quc_rreason(c_, &when, &why), 201);  // the text is not read yet
    bigvstring line;
    da_flags flags = 0;
    while (quc_rtxt(c_, &line, &flags) == 9) {
    }
    ASSERT_EQ(quc_rreason(c_, &when, &why), 9);
    EXPECT_EQ(str(when), "when one");
    EXPECT_EQ(str(why), "why\nmore\n");
    ASSERT_EQ(quc_rreason(c_, &when, &why), 201);  // an empty when line; its why still comes back
    EXPECT_EQ(str(why), "text of an empty when\n");
    ASSERT_EQ(quc_rreason(c_, &when, &why), 9);  // a record the end of file closes
    EXPECT_EQ(str(when), "last");
    EXPECT_EQ(quc_rreason(c_, &when, &why), 139);
}

// ---- the whole list ----

TEST_P(Text, ListTakesTheRecipientsTheMaskAllows) {
    ASSERT_EQ(open(place(head({"d;284", "a@example.com", "d;276", "b@example.com", "f;orig@example.com", "j;RFC822",
                               "d;8", "c@example.com"}))),
              9);
    vstringl *originals = nullptr, *addresses = nullptr;
    ASSERT_EQ(quc_rlist(c_, &originals, &addresses, 'Q', 8), 9);
    std::vector<std::string> got, got_originals;
    std::vector<intptr_t> receipts, replies;
    for (vstringl *a = addresses, *o = originals; a != nullptr; a = a->link, o = o->link) {
        ASSERT_NE(o, nullptr);
        got.push_back(str(a->val));
        got_originals.push_back(str(o->val));
        replies.push_back(reinterpret_cast<intptr_t>(a->index));
        receipts.push_back(reinterpret_cast<intptr_t>(o->index));
        EXPECT_EQ(o->prev, nullptr);
        const auto *entry = reinterpret_cast<const log_entry_type *>(a->prev);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->action, 'Q');
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a@example.com", "c@example.com"}));
    EXPECT_EQ(got_originals, (std::vector<std::string>{"", "rfc822;orig@example.com"}));
    EXPECT_EQ(replies, (std::vector<intptr_t>{97, 97}));
    EXPECT_EQ(receipts, (std::vector<intptr_t>{284, 8}));
    // The one the mask left out is logged as "K".
    ASSERT_NE(c_->qu_log_entries, nullptr);
    EXPECT_EQ(c_->qu_log_entries->next->action, 'K');
    dispose_vstringl_list(&originals);
    dispose_vstringl_list(&addresses);
    // Nothing left: 138 and no chains.
    EXPECT_EQ(quc_rlist(c_, &originals, &addresses, ' ', 0), 138);
    EXPECT_EQ(originals, nullptr);
    EXPECT_EQ(addresses, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Read, Text, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Mapped" : "Stream"; });

}  // namespace
