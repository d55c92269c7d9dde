// fixup_header_test.cc - the primary header fix-ups on site-a: headers
// read by the header reader, fixed up, written out by the header writer
// and read again by Python's email package (tests/peers/header_check.py),
// which must find every header readable without defects, every added Date
// within a minute of now and every identifier an RFC 5322 msg-id.
//
// Each fix-up is a table: the loop counts (with HELDMSG at the operator
// catcher), operation type 3, identifiers and dates, the forced sender,
// content return, the fruit warning on site-a's fruits list, the language,
// the recipient lines and the missing-recipient policies, the
// Defragment-failed line, report, fragment and transfer-encoding
// detection, the deferral time; and the forced blind copies over trees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "enqueue/header_lines.h"
#include "support/operator_catcher.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/fixup.h"
#include "vorl/header/model.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

// SetUp stores this as the context's delivery identifier, so an identifier the fix-ups make reads
// "<0KABCDEF12345678@site-a.example>" as long as no id domain is configured.
constexpr const char *kUniqueId = "0KABCDEF12345678";
constexpr const char *kLocalHost = "site-a.example";  // the l channel's official name

// ---- reading and writing headers ----

using vorl::test::collect_line;
using vorl::test::LineSource;
using vorl::test::next_line;

// The write is checked with EXPECT because a gtest ASSERT cannot stand in a function that returns
// a value. After a failed write the caller still gets whatever text was collected, and the case
// goes on with a failure recorded.
std::string written(he_line_buffer **header) {
    std::string out;
    EXPECT_EQ(he_write_aligned_header(header, 80, 20, 0, nullptr, &out, collect_line), RP_OK);
    return out;
}

// The length is signed, so it is clamped at zero before the cast: a negative one would turn into a
// huge size_t.
std::string text(const vstring &v) { return std::string(v.body, static_cast<size_t>(std::max(v.length, 0))); }

// The values of every line of one type, in list order, each with its
// overflow nodes.
std::vector<std::string> values(he_line_buffer **header, he_line_types type) {
    std::vector<std::string> out;
    for (const he_line_buffer *l = header[type]; l != nullptr; l = l->lnext) {
        std::string v(l->ltext.body, static_cast<size_t>(l->ltext.length));
        for (const bigvstringl *o = l->lover; o != nullptr; o = o->link) v.append(o->val.body, static_cast<size_t>(o->val.length));
        out.push_back(v);
    }
    return out;
}

// What Python's email package makes of one written header.
struct PythonView {
    // Starts at -1 for "not parsed". A column that is no number becomes 0 through atoi, and
    // TearDown asks for more than 0, so both are reported as failures.
    int fields = -1;
    std::string defects;
    std::vector<std::string> dates;  // seconds from now, "?" unreadable
    std::string ids;                 // one 0/1 per identifier field
};

// getline yields nothing after a final separator, so that empty last part is added by hand: "a,"
// gives "a" and "", while "a" gives one part and an empty string gives none. Without it a line
// whose last column is empty would come out one column short.
std::vector<std::string> split(const std::string &s, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, by)) parts.push_back(part);
    if (!s.empty() && s.back() == by) parts.emplace_back();
    return parts;
}

// Runs the script once for all headers. Each header goes in as one line of hex digits, so its own
// line ends cannot be mistaken for the end of the record, and each output line is one view with
// four tab-separated columns: field count, defects, dates, identifiers. Views come back in input
// order; a caller has to compare the sizes before it pairs them by index.
std::vector<PythonView> python_views(const std::vector<std::string> &headers) {
    TempDir dir;
    std::string input;
    for (const auto &h : headers) {
        static constexpr char digits[] = "0123456789abcdef";
        // The byte must be unsigned, since a negative char would index before the digits table.
        // "A" (0x41) is written as "41" and 0xE9 as "e9".
        for (unsigned char c : h) {
            input += digits[c >> 4];
            input += digits[c & 15];
        }
        input += '\n';
    }
    const std::string in = dir.write("in.txt", input);
    // Starts as a failure value, so a run that leaves it unset cannot pass the check for 0.
    int rc = -1;
    std::istringstream out(
        run_command(std::string("/usr/bin/python3 ") + VORL_SOURCE_DIR "/tests/peers/header_check.py < " + in, &rc));
    EXPECT_EQ(rc, 0);
    std::vector<PythonView> views;
    for (std::string line; std::getline(out, line);) {
        std::vector<std::string> p = split(line, '\t');
        // Short lines are padded with empty columns, which makes the fixed indexes 0 to 3 below
        // valid for whatever the script prints.
        p.resize(4);
        PythonView v;
        v.fields = std::atoi(p[0].c_str());
        v.defects = p[1];
        if (!p[2].empty()) v.dates = split(p[2], ',');
        v.ids = p[3];
        views.push_back(v);
    }
    return views;
}

// ---- the fixture ----

class FixupHeader : public ::testing::Test {
  protected:
    // Brings every case to one baseline: site-a started, a fresh context, a source channel with
    // its special handling off, and known loop limits. The site has to be up first, because the
    // local channel and the master table used here are reached through globals that it fills.
    void SetUp() override {
        ASSERT_TRUE(inst_.start_site_a());
        ASSERT_NE(mm_local_channel, nullptr);
        ASSERT_EQ(text(mm_local_channel->official_hostname), kLocalHost);
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
        // The context is pointed at this member, not at the configured channel. A case can
        // therefore set a switch on source_ and the next fix() sees it, while the local channel's
        // own record keeps its values.
        source_ = *mm_local_channel;  // a copy the cases may change
        source_.opertype = 0;
        source_.authrewrite = 0;
        // With policy 1 a header without recipient lines is accepted and gets none added, so cases
        // about other fix-ups are not disturbed by this one.
        source_.missingrecipientpolicy = 1;
        source_.dropblank = FALSE;
        source_.language = 0;
        c_->mm_source_channel = &source_;
        initstrings(&c_->mm_deliver_unique_id, kUniqueId);
        mm_master_record *m = mm_master_table;
        // The loop-count rows are built around these limits: a count equal to its limit passes and
        // one more holds the message. A change here means recounting the rows of the loop test.
        m->max_received_lines = 20;
        m->max_local_received_lines = 10;
        m->max_mr_received_lines = 5;
        m->max_x400_received_lines = 5;
        m->max_total_received_lines = 25;
        m->held_sndopr = FALSE;
        // With both domains empty the local host's official name is used in new identifiers and in
        // the date warning. The identifier case fills them in at its end to see them take over.
        m->id_domain.length = 0;
        m->received_domain.length = 0;
    }

    // The header and the context go first; the collected outputs are plain strings and do not
    // depend on them. Cases that call no fix(), such as the direct blind-copy ones, have no
    // outputs and start no Python process.
    void TearDown() override {
        he_dispose_header(header_);
        mmc_sbend(&c_);
        if (outputs_.empty()) return;
        // Every header the case produced, read back by the email package.
        const std::vector<PythonView> views = python_views(outputs_);
        // A size mismatch has to stop here, as the loop below pairs views and outputs by index.
        ASSERT_EQ(views.size(), outputs_.size());
        for (size_t i = 0; i < views.size(); ++i) {
            SCOPED_TRACE(outputs_[i]);
            EXPECT_GT(views[i].fields, 0);
            EXPECT_EQ(views[i].defects, "");
            EXPECT_EQ(views[i].ids.find('0'), std::string::npos) << "an identifier that is no msg-id";
            // Only readability is asked for here, since many inputs carry a fixed date of 2024.
            // How close an added date is to the present is checked in
            // AddedDatesAgreeWithPythonsReading.
            for (const std::string &d : views[i].dates) EXPECT_NE(d, "?");
        }
    }

    // Reads text with the header reader, runs the fix-ups and returns the
    // written header; the header stays in header_ for the case to look at.
    std::string fix(const std::string &input) {
        // The header of the previous call is released first, so a case can call fix() as often as
        // it likes on the same context. Whatever the earlier call left in the context stays there,
        // which is why several cases reset their switches between calls.
        he_dispose_header(header_);
        he_init_header(header_);
        LineSource source{std::istringstream(input)};
        EXPECT_EQ(he_read_legal_header(header_, &source, next_line), RP_OK);
        mmc_fixup_header(c_, header_);
        std::string out = written(header_);
        // An empty result is left out, because TearDown requires at least one field in each output
        // it checks.
        if (!out.empty()) outputs_.push_back(out);
        return out;
    }

    std::vector<std::string> lines(he_line_types type) { return values(header_, type); }

    // A collected address line of the context (first node and a chain).
    void collect(bigvstringl **first, bigvstringl **last, const std::vector<std::string> &nodes) {
        for (const std::string &n : nodes) {
            bigvstringl *node = nullptr;
            new_bigvstringl_cache(&node);
            node->link = node->prev = nullptr;
            node->index = nullptr;
            biginitstring(&node->val, n.data(), static_cast<int32_t>(n.size()));
            if (*first == nullptr)
                *first = node;
            else
                (*last)->link = node;
            *last = node;
        }
    }

    void set_language(const std::string &language) {
        vstring v;
        initstrings(&v, language.c_str());
        // The channel holds a language as an index into the string pool, with 0 used in these
        // cases for no language; hence the check for an index above 0. That ASSERT leaves only
        // this helper, not the calling test.
        source_.language = mm_put_pool_string(&v, TRUE, FALSE);
        ASSERT_GT(source_.language, 0);
    }

    // Declared first and so destroyed last, after the members below that were set up from the
    // running site.
    Installation inst_;
    mm_context *c_ = nullptr;
    mm_channel source_{};
    // Zeroed from the start, because fix() and TearDown dispose of it even when nothing has been
    // read into it yet.
    he_header header_{};
    std::vector<std::string> outputs_;
};

std::string repeat(const std::string &line, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += line;
    return s;
}

// The default relay name does not contain the local host's name, so these lines count toward the
// Received limit but not toward the lower limit for lines that name the local host. Passing a name
// under site-a.example makes them count for both.
std::string received(int n, const std::string &by = "relay.example.org") {
    std::string s;
    for (int i = 0; i < n; ++i) s += "Received: from hop" + std::to_string(i) + " by " + by + "; Mon, 1 Jan 2024 00:00:00 +0000\n";
    return s;
}

// A header complete enough that type 0 adds neither identifier nor date. It ends with a line end,
// so cases can put further lines before or after it.
const std::string kBase = "From: a@example.org\nTo: b@example.org\nSubject: test\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n"
                          "Message-id: <given@example.org>\n";

// ---- loop counts ----

TEST_F(FixupHeader, LoopCountsHoldPastEachLimitAndTellTheOperator) {
    // The hop count is added to the Received lines: 18 + 3 = 21 is past 20, while 18 + 2 = 20 is
    // not, and comments around the number are skipped. Eleven lines naming the local host hold
    // although 11 is far below 20. In the last row each kind is within its own limit (20, 3 and
    // 3), but the sum of 26 is past the total of 25.
    struct Row {
        const char *name;
        std::string lines;
        bool held;
    } rows[] = {
        {"20 Received pass", received(20), false},
        {"21 Received hold", received(21), true},
        {"18 and a hop count of 3 hold", received(18) + "Hop-count: 3\n", true},
        {"18 and a hop count of 2 with a comment pass", received(18) + "Hop-count: (two) 2 (hops)\n", false},
        {"a negative hop count adds nothing", received(20) + "Hop-count: -5\n", false},
        {"a hop count that is no number adds nothing", received(20) + "Hop-count: 3x\n", false},
        {"10 naming the local host pass", received(10, "MX.Site-A.Example"), false},
        {"11 naming the local host hold", received(11, "mx.site-a.example"), true},
        {"6 MR-Received hold", repeat("MR-Received: by relay; Mon, 1 Jan 2024 00:00:00 +0000\n", 6), true},
        {"6 X400-Received hold", repeat("X400-Received: by relay; Mon, 1 Jan 2024 00:00:00 +0000\n", 6), true},
        {"the sum past the total holds", received(20) + repeat("MR-Received: by a\nX400-Received: by b\n", 3), true},
    };
    mm_master_table->held_sndopr = TRUE;
    mm_master_table->sndopr_priority = 3;
    OperatorCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fix(row.lines + kBase);
        // All rows share one context and passing rows follow held ones, so this also shows that
        // each call judges the header anew and does not keep the mark of the call before.
        EXPECT_EQ(c_->mm_held, row.held);
        EXPECT_TRUE(c_->mm_fixup_result);
        // Draining after each row keeps an operator message from being counted for the next row.
        // The ASSERT on the size guards the access to the first message.
        const std::vector<std::string> messages = catcher.drain();
        if (row.held) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_NE(messages[0].find("HELDMSG, Header count exceeded; message has been marked .HELD automatically."),
                      std::string::npos)
                << messages[0];
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
    // Without HELD_SNDOPR the message is held in silence.
    mm_master_table->held_sndopr = FALSE;
    fix(received(21) + kBase);
    EXPECT_TRUE(c_->mm_held);
    // Silence can only be seen by waiting, so the case gives a late message 200 ms to turn up.
    EXPECT_FALSE(catcher.next(std::chrono::milliseconds(200)).has_value());
}

// ---- operation type 3 ----

TEST_F(FixupHeader, OperationTypeThreeTouchesNothingItGuards) {
    // The input is chosen so that other operation types would change it: it lacks a Date and a
    // Message-id, and it carries transport fields that types 0 and 1 remove. The content return
    // request set below would, under type 0, replace "allowed" by "prohibited".
    const std::string input = "From: a@example.org\nSubject: relayed\nContent-return: allowed\nContent-length: 12\n"
                              "Status: RO\nX-UID: 7\nOriginal-recipient: rfc822;x@example.org\nReturn-path: <r@example.org>\n"
                              "To: b@example.org\n";
    source_.opertype = 3;
    c_->mm_content_return = 1;
    // The expected text is the same input read and written without the fix-ups. Comparing with the
    // raw input would also bring in the layout the header writer gives the lines; this way only a
    // change made by the fix-ups can show.
    const std::string before = [&] {
        he_header h;
        he_init_header(h);
        LineSource source{std::istringstream(input)};
        he_read_legal_header(h, &source, next_line);
        std::string out = written(h);
        he_dispose_header(h);
        return out;
    }();
    EXPECT_EQ(fix(input), before);
    EXPECT_TRUE(c_->mm_fixup_result);
    EXPECT_EQ(text(c_->mm_message_id), "") << "no identifier in the header, none made";
}

// ---- identifiers and dates ----

TEST_F(FixupHeader, IdentifiersAndDatesAreAddedWhereMissing) {
    const std::string own = std::string("<") + kUniqueId + "@" + kLocalHost + ">";
    struct Row {
        const char *name;
        int operation;
        std::string input;
        std::vector<std::string> message_id, resent_message_id;
        std::string recorded;
        bool date_added, warning;
    } rows[] = {
        {"identifier and date kept", 0, kBase, {"<given@example.org>"}, {}, "<given@example.org>", false, false},
        {"identifier and date added", 0, "From: a@example.org\nTo: b@example.org\n", {own}, {}, own, true, true},
        {"resent without any identifier gets both", 0,
         "From: a@example.org\nTo: b@example.org\nResent-from: c@example.org\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n",
         {own}, {own}, own, false, false},
        {"resent keeps the original identifier", 0,
         "From: a@example.org\nTo: b@example.org\nResent-to: c@example.org\nMessage-id: <old@example.org>\n"
         "Date: Mon, 1 Jan 2024 10:00:00 +0000\n",
         {"<old@example.org>"}, {own}, own, false, false},
        {"a resent identifier is recorded when there is no other", 3,
         "From: a@example.org\nTo: b@example.org\nResent-message-id: <r@example.org>\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n",
         {}, {"<r@example.org>"}, "<r@example.org>", false, false},
        {"type 1 adds a date without warning", 1, "From: a@example.org\nTo: b@example.org\nMessage-id: <m@x.org>\n",
         {"<m@x.org>"}, {}, "<m@x.org>", true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        source_.opertype = row.operation;
        fix(row.input);
        EXPECT_TRUE(c_->mm_fixup_result);
        EXPECT_EQ(lines(he_message_id), row.message_id);
        EXPECT_EQ(lines(he_resent_message_id), row.resent_message_id);
        EXPECT_EQ(text(c_->mm_message_id), row.recorded);
        EXPECT_EQ(lines(he_date).size(), 1u);
        // This tells only that the date is not the fixed one of the inputs; the next case compares
        // an added date with the clock.
        if (row.date_added) {
            EXPECT_NE(lines(he_date)[0], "Mon, 1 Jan 2024 10:00:00 +0000");
        }
        EXPECT_EQ(lines(he_date_warning),
                  row.warning ? std::vector<std::string>{std::string("Date header was inserted by ") + kLocalHost}
                              : std::vector<std::string>{});
    }
    // The domain options take the local host's place.
    initstrings(&mm_master_table->id_domain, "ids.site-a.example");
    initstrings(&mm_master_table->received_domain, "mx.site-a.example");
    source_.opertype = 0;
    // The same input as in the "identifier and date added" row, so the changed domains are the one
    // cause of the different identifier and warning.
    fix("From: a@example.org\nTo: b@example.org\n");
    EXPECT_EQ(lines(he_message_id), std::vector<std::string>{std::string("<") + kUniqueId + "@ids.site-a.example>"});
    EXPECT_EQ(lines(he_date_warning), std::vector<std::string>{"Date header was inserted by mx.site-a.example"});
}

TEST_F(FixupHeader, AddedDatesAgreeWithPythonsReading) {
    fix("From: a@example.org\nTo: b@example.org\n");
    fix("From: a@example.org\nTo: b@example.org\nResent-from: r@example.org\n");
    // The two outputs are read here as well as in TearDown, since this case needs the distances
    // from now and not just readable dates.
    const std::vector<PythonView> views = python_views(outputs_);
    ASSERT_EQ(views.size(), 2u);
    for (const PythonView &v : views) {
        ASSERT_EQ(v.dates.size(), 1u);
        ASSERT_NE(v.dates[0], "?");
        // The script reports signed seconds from now. The minute allows for the time between the
        // fix-up and the script's reading of the clock, in either direction.
        EXPECT_LE(std::abs(std::atoi(v.dates[0].c_str())), 60) << "the Date line is now";
        // The plain header has one identifier and the resent one two, so "1" and "11" are the
        // accepted strings. A header without any identifier is compared with "1" and fails.
        EXPECT_EQ(v.ids, v.ids.size() == 2 ? "11" : "1");
    }
}

// Where types 0 and 1 add a Date, type 2 refuses the message: the result turns false, the reason
// goes into the context's local reply and the header stays without a Date. The input has its
// identifier and recipients, so the missing Date is the one ground for refusal.
TEST_F(FixupHeader, TypeTwoRefusesAMessageWithoutDate) {
    source_.opertype = 2;
    fix("From: a@example.org\nTo: b@example.org\nMessage-id: <m@x.org>\n");
    EXPECT_FALSE(c_->mm_fixup_result);
    EXPECT_EQ(c_->mm_local_reply.rp_val, 200);
    EXPECT_EQ(text(c_->mm_local_reply.rp_line), "message is missing required Date: header field");
    EXPECT_TRUE(lines(he_date).empty());
    fix(kBase);
    EXPECT_TRUE(c_->mm_fixup_result) << "every call starts accepted";
}

TEST_F(FixupHeader, TransportFieldsGoReturnPathOnlyUnderTypeOne) {
    const std::string input = kBase + "Content-length: 12\nStatus: RO\nX-UID: 7\nOriginal-recipient: rfc822;x@example.org\n"
                                      "Return-path: <r@example.org>\n";
    for (int operation : {0, 1}) {
        SCOPED_TRACE(operation);
        source_.opertype = operation;
        fix(input);
        // These four go under both types, whereas the type 3 case above expects the very same
        // fields to survive. Only Return-path tells types 0 and 1 apart.
        for (he_line_types t : {he_content_length, he_status, he_x_uid, he_original_recipient}) EXPECT_TRUE(lines(t).empty());
        EXPECT_EQ(lines(he_return_path).size(), operation == 1 ? 0u : 1u);
    }
}

// ---- forced sender and content return ----

TEST_F(FixupHeader, ForcedSenderReplacesTheSenderItMayReplace) {
    // Value 1 replaces the sender of the latest sending: Sender in a plain message, Resent-sender
    // in a resent one, leaving the other line alone. Value 2 replaces Sender even when the message
    // was resent. With 0 and 3 both lines stay as they came, although a forced sender is set.
    struct Row {
        int authrewrite;
        bool resent;
        std::vector<std::string> sender, resent_sender;
    } rows[] = {
        {0, false, {"old@example.org"}, {}},
        {1, false, {"forced@site-a.example"}, {}},
        {1, true, {"old@example.org"}, {"forced@site-a.example"}},
        {2, true, {"forced@site-a.example"}, {"rs@example.org"}},
        {3, false, {"old@example.org"}, {}},
    };
    initstrings(&c_->mm_forced_sender, "forced@site-a.example");
    for (const Row &row : rows) {
        // The trace number packs both inputs: 11 is authrewrite 1 on a resent message, 20 would be
        // authrewrite 2 on a plain one.
        SCOPED_TRACE(row.authrewrite * 10 + row.resent);
        source_.authrewrite = row.authrewrite;
        fix(kBase + "Sender: old@example.org\n" +
            (row.resent ? "Resent-from: r@example.org\nResent-sender: rs@example.org\nResent-message-id: <r@x.org>\n"
                          "Resent-date: Mon, 1 Jan 2024 10:00:00 +0000\n"
                        : ""));
        EXPECT_EQ(lines(he_sender), row.sender);
        EXPECT_EQ(lines(he_resent_sender), row.resent_sender);
    }
}

// A request in the context is applied to the header: 1 writes "prohibited", 2 writes "allowed" and
// 3 removes the line, and the X400 line goes in all three. With 0 the header is left alone and
// read into the context instead: 1 for prohibited, 2 for allowed, in any letter case, 0 for
// neither. An X400 value that is not understood, such as "maybe", gives way to the Content-return
// line.
TEST_F(FixupHeader, ContentReturnIsAppliedOrRead) {
    struct Row {
        int request;
        std::string lines;
        std::vector<std::string> content_return, x400;
        int after;
    } rows[] = {
        {1, "Content-return: allowed\nX400-Content-return: allowed\n", {"prohibited"}, {}, 1},
        {2, "X400-Content-return: prohibited\n", {"allowed"}, {}, 2},
        {3, "Content-return: allowed\nX400-Content-return: allowed\n", {}, {}, 3},
        {0, "X400-Content-return: prohibited\n", {}, {"prohibited"}, 1},
        {0, "Content-return: allowed\n", {"allowed"}, {}, 2},
        {0, "X400-Content-return: maybe\nContent-return: Prohibited\n", {"Prohibited"}, {"maybe"}, 1},
        {0, "", {}, {}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.request * 100 + row.after);
        // Has to be set for every row: a row with request 0 leaves the value it read in the
        // context, and the next call would take that for a request.
        c_->mm_content_return = row.request;
        fix(kBase + row.lines);
        EXPECT_EQ(lines(he_content_return), row.content_return);
        EXPECT_EQ(lines(he_x400_content_return), row.x400);
        EXPECT_EQ(c_->mm_content_return, row.after);
    }
}

// ---- fruit, language ----

TEST_F(FixupHeader, AFruitNotOnTheListGetsAWarning) {
    ASSERT_GT(mm_master_table->fruits_use, 10) << "site-a's fruits list";
    // Letter case and extra blanks do not matter when a name is looked up. A name that is not
    // found is reported with a suggestion only if one entry is clearly the closest, as Apple is
    // for "Aple"; otherwise the warning stands without one. A warning already in the header is
    // kept as it is, and types 2 and 3 add none.
    struct Row {
        int operation;
        std::string lines;
        std::vector<std::string> warning;
    } rows[] = {
        {0, "Fruit-of-the-day: APPLE\n", {}},
        {0, "Fruit-of-the-day:   blood    orange \n", {}},
        {0, "Fruit-of-the-day: Aple\n", {"Fruit is not valid; closest valid fruit is Apple"}},
        {0, "Fruit-of-the-day: Plumm\n", {"Fruit is not valid; closest valid fruit is Plum"}},
        {0, "Fruit-of-the-day: Blueberry\n", {"Fruit is not valid"}},  // Blackberry and Elderberry tie
        {0, "Fruit-of-the-day: Berry\n", {"Fruit is not valid"}},      // Cherry 3, Raspberry 4: too close
        {0, "Fruit-of-the-day: Aple\nFruit-of-the-day-warning: judged\n", {"judged"}},
        {2, "Fruit-of-the-day: Aple\n", {}},
        {3, "Fruit-of-the-day: Aple\n", {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lines);
        source_.opertype = row.operation;
        fix(kBase + row.lines);
        EXPECT_EQ(lines(he_fruit_of_the_day_warning), row.warning);
    }
    // Without a fruits list no fruit is judged.
    const int32_t use = mm_master_table->fruits_use;
    // A use count of 0 stands for a site without the list. Nothing between this line and the
    // restore below can leave the test early, so the saved count does come back.
    mm_master_table->fruits_use = 0;
    source_.opertype = 0;
    fix(kBase + "Fruit-of-the-day: Aple\n");
    EXPECT_TRUE(lines(he_fruit_of_the_day_warning).empty());
    mm_master_table->fruits_use = use;
}

TEST_F(FixupHeader, TheLanguageComesFromTheChannelOrTheHeader) {
    // A plain channel value is used as it stands with its blanks squeezed, so "  fr   CA " becomes
    // "fr CA". A leading "*" turns to the header: Preferred-Language goes before
    // X-Accept-Language, and the first entry of a list counts, so "de, en" gives "de". What
    // follows the "*" is the fallback when the header names no language.
    struct Row {
        const char *channel;
        std::string lines;
        const char *language;
    } rows[] = {
        {"", "Preferred-Language: de\n", ""},
        {"  fr   CA ", "", "fr CA"},
        {"*", "Preferred-Language: de, en\nX-Accept-Language: it\n", "de"},
        {"*", "X-Accept-Language:  it  ,en\n", "it"},
        {"*", "", ""},
        {"*en", "", "en"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.channel + std::string("|") + row.lines);
        // Index 0 is set directly for a channel without a language, which also clears the index
        // left by the row before.
        if (*row.channel != 0)
            set_language(row.channel);
        else
            source_.language = 0;
        fix(kBase + row.lines);
        EXPECT_EQ(text(c_->mm_language), row.language);
    }
}

// ---- recipient lines and the missing-recipient policies ----

TEST_F(FixupHeader, RecipientLinesAreDroppedAndReplacedByTheSwitches) {
    const std::string head = "From: a@example.org\nSubject: s\nDate: Mon, 1 Jan 2024 10:00:00 +0000\nMessage-id: <m@x.org>\n";
    // Deleting.
    c_->mm_delete_to = c_->mm_delete_cc = c_->mm_delete_bcc = TRUE;
    fix(head + "To: t@example.org\nResent-to: rt@example.org\nCc: c@example.org\nResent-cc: rc@example.org\n"
               "Bcc: b@example.org\nResent-bcc: rb@example.org\nResent-from: r@example.org\n");
    for (he_line_types t : {he_to, he_resent_to, he_cc, he_resent_cc, he_bcc, he_resent_bcc}) EXPECT_TRUE(lines(t).empty());
    // The switches live in the context and would delete the recipient lines of the next headers
    // too.
    c_->mm_delete_to = c_->mm_delete_cc = c_->mm_delete_bcc = FALSE;
    // Blank lines dropped with dropblank only.
    const std::string blanks = head + "To:\nTo: t@example.org\nCc:\nBcc: b@example.org\n";
    fix(blanks);
    EXPECT_EQ(lines(he_to).size(), 2u);
    EXPECT_EQ(lines(he_cc).size(), 1u);
    source_.dropblank = TRUE;
    fix(blanks);
    EXPECT_EQ(lines(he_to), std::vector<std::string>{"t@example.org"});
    EXPECT_TRUE(lines(he_cc).empty());
    source_.dropblank = FALSE;
}

TEST_F(FixupHeader, CollectedLinesReplaceToAndCcWithTheirContinuations) {
    const std::string head = "From: a@example.org\nDate: Mon, 1 Jan 2024 10:00:00 +0000\nMessage-id: <m@x.org>\n";
    collect(&c_->mm_to_line_first, &c_->mm_to_line_last, {"x@example.org, ", "y@example.org"});
    collect(&c_->mm_cc_line_first, &c_->mm_cc_line_last, {"z@example.org"});
    c_->mm_replace_to = 1;
    c_->mm_replace_cc = 1;
    fix(head + "To: old@example.org\nResent-to: older@example.org\n");
    EXPECT_EQ(c_->mm_replace_to, 2) << "a To line was there: the collected one goes to Resent-to";
    EXPECT_EQ(lines(he_to), std::vector<std::string>{"old@example.org"});
    EXPECT_EQ(lines(he_resent_to), std::vector<std::string>{"x@example.org, y@example.org"});
    EXPECT_EQ(lines(he_cc), std::vector<std::string>{"z@example.org"});
    ASSERT_NE(c_->mm_to_line_first, nullptr);
    // The continuation nodes move into the header with the first use, and the context keeps a
    // chain of one node. A second header made from the same context therefore gets the first piece
    // alone, which is what the next call shows.
    EXPECT_EQ(c_->mm_to_line_first->link, nullptr) << "the context keeps the first node alone";
    EXPECT_EQ(c_->mm_to_line_last, c_->mm_to_line_first);

    // The first call changed the switch to 2 because a To line was present. It is set back to 1 so
    // that a header without a To line can be tried, and there the value stays 1.
    c_->mm_replace_to = 1;
    fix(head + "Cc: c@example.org\n");
    EXPECT_EQ(c_->mm_replace_to, 1);
    EXPECT_EQ(lines(he_to), std::vector<std::string>{"x@example.org, "});
    EXPECT_EQ(lines(he_resent_cc), std::vector<std::string>{"z@example.org"});
}

TEST_F(FixupHeader, MissingRecipientPoliciesZeroToSix) {
    const std::string input = "From: a@example.org\nSubject: s\nDate: Mon, 1 Jan 2024 10:00:00 +0000\nMessage-id: <m@x.org>\n";
    // Policies 0 and 2 add the collected To and Cc lines; 1, 3 and the unknown 7 add nothing to
    // the header. Policy 4 writes an empty address group, 5 a Bcc line without a value, and 6
    // refuses the message. Policy 3 acts on the recipient records instead, as the last case of the
    // file shows.
    struct Row {
        int policy;
        std::vector<std::string> to, cc, bcc;
        bool accepted;
    } rows[] = {
        {0, {"x@example.org"}, {"z@example.org"}, {}, true},
        {1, {}, {}, {}, true},
        {2, {"x@example.org"}, {"z@example.org"}, {}, true},
        {3, {}, {}, {}, true},
        {4, {"Recipients not specified: ;"}, {}, {}, true},
        {5, {}, {}, {""}, true},
        {6, {}, {}, {}, false},
        {7, {}, {}, {}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.policy);
        // Collected afresh for each row, since a policy that adds the lines may hand nodes over to
        // the header.
        collect(&c_->mm_to_line_first, &c_->mm_to_line_last, {"x@example.org"});
        collect(&c_->mm_cc_line_first, &c_->mm_cc_line_last, {"z@example.org"});
        source_.missingrecipientpolicy = row.policy;
        const std::string out = fix(input);
        EXPECT_EQ(lines(he_to), row.to);
        EXPECT_EQ(lines(he_cc), row.cc);
        EXPECT_EQ(lines(he_bcc), row.bcc);
        EXPECT_EQ(c_->mm_fixup_result, row.accepted);
        if (!row.accepted) {
            EXPECT_EQ(c_->mm_local_reply.rp_val, 200);
            EXPECT_EQ(text(c_->mm_local_reply.rp_line), "message is missing required recipient header fields");
        }
        if (row.policy == 4) {
            EXPECT_NE(out.find("To: Recipients not specified: ;\n"), std::string::npos) << out;
        }
        dispose_bigvstringl_list(&c_->mm_to_line_first);
        dispose_bigvstringl_list(&c_->mm_cc_line_first);
        // The last pointers would otherwise still name nodes that have just been released.
        c_->mm_to_line_last = c_->mm_cc_line_last = nullptr;
    }
    // A header with a Bcc line has recipients.
    source_.missingrecipientpolicy = 6;
    // Even a Bcc line without a value counts as a recipient line, so policy 6 accepts this header
    // where the same one without it was refused. Blank lines are kept here because dropblank is
    // off.
    fix(input + "Bcc:\n");
    EXPECT_TRUE(c_->mm_fixup_result);
}

// ---- Defragment-failed, reports, fragments, transfer encodings ----

TEST_F(FixupHeader, ADefragmentFailedLineStaysOnlyWhenItNamesTheLocalHost) {
    // The name is compared without regard to letter case and to blanks around it, so "
    // SITE-A.Example " is kept. Another host's name or a missing value removes the line.
    struct Row {
        std::string value;
        bool kept;
    } rows[] = {{"site-a.example", true}, {"  SITE-A.Example ", true}, {"other.example", false}, {"", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        fix(kBase + "Defragment-failed: " + row.value + "\n");
        EXPECT_EQ(lines(he_defragment_failed).size(), row.kept ? 1u : 0u);
    }
}

TEST_F(FixupHeader, ReportsFragmentsAndTransferEncodingsAreRecognised) {
    // A report is recognised by its report-type, in any letter case and quoted or not. On
    // multipart and message types base64 and quoted-printable are removed, while 8bit and BINARY
    // stay exactly as written, comment included; on text/plain base64 is left in place. The last
    // row is a fragment by its type but is not marked, as no defragmentation channel is set here.
    struct Row {
        std::string lines;
        int report;
        bool partial;
        std::vector<std::string> cte;
    } rows[] = {
        {"Content-type: multipart/report; report-type=delivery-status; boundary=b\n", 1, false, {}},
        {"Content-type: Multipart/Report; Report-Type=\"Delivery-Status\"; boundary=b\n", 1, false, {}},
        {"Content-type: multipart/report; report-type=disposition-notification; boundary=b\n", 0, false, {}},
        {"Content-type: multipart/mixed; boundary=b\nContent-transfer-encoding: base64\n", 0, false, {}},
        {"Content-type: multipart/mixed; boundary=b\nContent-transfer-encoding: 8bit\n", 0, false, {"8bit"}},
        {"Content-type: message/rfc822\nContent-transfer-encoding: quoted-printable\n", 0, false, {}},
        {"Content-type: message/rfc822\nContent-transfer-encoding: (c) BINARY\n", 0, false, {"(c) BINARY"}},
        {"Content-type: text/plain\nContent-transfer-encoding: base64\n", 0, false, {"base64"}},
        {"Content-type: message/partial; id=\"ab@x\"; number=2; total=3\n", 0, false, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lines);
        fix(kBase + "MIME-version: 1.0\n" + row.lines);
        EXPECT_EQ(c_->mm_report_type, row.report);
        EXPECT_EQ(static_cast<bool>(c_->mm_partial_message), row.partial);
        EXPECT_EQ(lines(he_content_transfer_encoding), row.cte);
    }
}

TEST_F(FixupHeader, FragmentsAreRecognisedOnlyWithADefragmentationChannel) {
    struct Row {
        std::string lines;
        bool partial;
    } rows[] = {
        {"Content-type: message/partial; id=\"ab@x\"; number=2; total=3\n", true},
        {"Content-type: message/partial; id=a; number=2\n", false},
        {"Content-type: message/partial; id=ab\n", false},
        {"Content-type: message/partial; id=ab; number=1\nDefragment-failed: site-a.example\n", false},
        {"Content-type: message/rfc822; id=ab; number=1\n", false},
    };
    const int32_t saved = mm_master_table->defragment_channel_index;
    // The first row has the same content type that the previous case expects not to be marked, so
    // the channel index alone makes the difference.
    mm_master_table->defragment_channel_index = mm_master_table->channel_table_use;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lines);
        fix(kBase + "MIME-version: 1.0\n" + row.lines);
        EXPECT_EQ(static_cast<bool>(c_->mm_partial_message), row.partial);
    }
    mm_master_table->defragment_channel_index = saved;
}

// ---- deferral time ----

TEST_F(FixupHeader, TheDeferralTimeIsTakenFromAReadableLine) {
    // The readable row comes first on purpose of the ones after it: they expect a blank stamp,
    // which shows that each call clears the time taken from an earlier header.
    struct Row {
        std::string lines;
        bool set;
    } rows[] = {
        {"Deferred-delivery: Tue, 2 Jan 2035 10:30:00 +0000\n", true},
        {"Deferred-delivery: next week\n", false},
        {"", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lines);
        fix(kBase + row.lines);
        // The field is a fixed array read by its size, not as a terminated string. Its 23
        // characters are, for example, a 2-digit day, "-Jan-2035 " and 11 characters of time; 23
        // blanks mean no deferral. The pattern fixes only the year, and no time zone can move
        // 10:30 UTC on 2 January out of 2035.
        const std::string stamp(c_->mm_header_deferred_delivery, sizeof c_->mm_header_deferred_delivery);
        if (row.set)
            EXPECT_TRUE(std::regex_match(stamp, std::regex("[ 0-9]{2}-[A-Za-z]{3}-2035 [0-9 :.]{11}"))) << stamp;
        else
            EXPECT_EQ(stamp, std::string(23, ' '));
    }
}

// ---- forced blind copies ----

class ForceBcc : public FixupHeader {
  protected:
    // Builds a recipient record by hand. calloc leaves the link and the blind-copy value null, and
    // a record with no such value is one the forced copies have to fill. Empty branches must point
    // to the context's zero address, not to null, because that is how the end of a tree is marked.
    mm_address *record(const std::string &address) {
        auto *a = static_cast<mm_address *>(calloc(1, sizeof(mm_address)));
        vstring v;
        initstrings(&v, address.c_str());
        copysegstring(&a->val, &c_->mm_last_val, &v);
        a->left = a->right = c_->mm_zero_address;
        a->delivery_receipt = MM_RECEIPT_DEFAULT;
        return a;
    }
    // A tree of two records under a head for channel index.
    std::vector<mm_address *> tree(int32_t index, const std::string &first, const std::string &second) {
        // The head carries an empty address and is no recipient itself; the tree hangs on its
        // right branch. The second record is the right child of the first, so a walk in order
        // meets them as given. The returned pointers let a case look at the records after the
        // trees have been emptied.
        mm_address *head = record("");
        mm_address *root = record(first), *right = record(second);
        head->right = root;
        root->right = right;
        c_->mm_channel_addresses[index] = head;
        return {root, right};
    }
    static std::string value(const vstringl *v) { return v == nullptr ? "(none)" : text(v->val); }
};

TEST_F(ForceBcc, EveryRecipientBecomesItsOwnBlindCopy) {
    // With at least three entries, index 1 and the last index are different, so the two trees
    // cannot overwrite each other.
    ASSERT_GE(c_->mm_channel_addresses_count, 3);
    const int32_t last_index = c_->mm_channel_addresses_count - 1;
    std::vector<mm_address *> one = tree(1, "a@example.org", "b@example.org");
    std::vector<mm_address *> two = tree(last_index, "B@EXAMPLE.ORG", "c@example.org");
    mm_address *waiting = record("w@example.org");
    vstringl given{};
    initstrings(&given.val, "kept@example.org");
    mm_address *with_bcc = record("v@example.org");
    with_bcc->bcc = &given;
    waiting->link = with_bcc;
    c_->mm_wadr_deferred = waiting;

    mmc_good_force_bcc(c_);
    for (int32_t i = 0; i < c_->mm_channel_addresses_count; ++i) EXPECT_EQ(c_->mm_channel_addresses[i], nullptr) << i;
    std::vector<std::string> order, bcc;
    for (mm_address *a = c_->mm_wadr_deferred; a != nullptr; a = a->link) {
        vstring v;
        segcopystring(&v, &a->val);
        order.push_back(text(v));
        bcc.push_back(value(a->bcc));
    }
    // The tree of the higher channel index comes out first, each tree keeps its own order, and the
    // records that were already waiting stay at the end.
    EXPECT_EQ(order, (std::vector<std::string>{"B@EXAMPLE.ORG", "c@example.org", "a@example.org", "b@example.org",
                                              "w@example.org", "v@example.org"}));
    EXPECT_EQ(bcc, (std::vector<std::string>{"B@EXAMPLE.ORG", "c@example.org", "a@example.org", "b@example.org",
                                            "w@example.org", "kept@example.org"}));
    // Equal mailboxes one after the other share the node; others do not.
    EXPECT_NE(one[0]->bcc, one[1]->bcc);
    EXPECT_NE(two[0]->bcc, two[1]->bcc);
    // The value is a local variable of this test, gone by the time TearDown ends the context, so
    // the record must not point at it any longer.
    with_bcc->bcc = nullptr;  // not the context's node
}

TEST_F(ForceBcc, SameMailboxInARowSharesTheValueAndReprocessingKeepsTheTrees) {
    c_->mm_reprocessing = TRUE;
    std::vector<mm_address *> one = tree(1, "x@Example.ORG", "x@example.org");
    mmc_good_force_bcc(c_);
    ASSERT_NE(c_->mm_channel_addresses[1], nullptr) << "reprocessing leaves the tree";
    EXPECT_EQ(c_->mm_wadr_deferred, nullptr);
    // The two addresses differ only in the letter case of the domain. They share one node, and it
    // holds the spelling of the first record.
    EXPECT_EQ(one[0]->bcc, one[1]->bcc) << "equal as addresses: one value";
    EXPECT_EQ(value(one[0]->bcc), "x@Example.ORG");
}

// The policy runs the forced copies: the trees empty onto the list.
TEST_F(ForceBcc, PolicyThreeForcesTheBlindCopies) {
    tree(2, "a@example.org", "b@example.org");
    // The header has no recipient line, which brings the policy into play. fix() is used here
    // instead of a direct call, so the case covers the way from the policy to the forced copies:
    // the tree at index 2 is gone and its first record heads the deferred list with its own
    // address as blind copy.
    source_.missingrecipientpolicy = 3;
    fix("From: a@example.org\nSubject: s\nDate: Mon, 1 Jan 2024 10:00:00 +0000\nMessage-id: <m@x.org>\n");
    EXPECT_EQ(c_->mm_channel_addresses[2], nullptr);
    ASSERT_NE(c_->mm_wadr_deferred, nullptr);
    EXPECT_EQ(value(c_->mm_wadr_deferred->bcc), "a@example.org");
}

}  // namespace
}  // namespace vorl::test
