// header_instance_test.cc - the header of each copy on site-a: the list
// characteristics of its recipients with their markers, sequence numbers
// and list tags in the Subject, receipts, X-Envelope-to, the
// missing-recipient policies, the From a message lacks, trimming by a
// channel's header options, and whole submissions; every header is read
// back by python3's email package.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "enqueue/submission_kit.h"
#include "enqueue/wtend_internal.h"
#include "header/header_dump.h"
#include "support/debug_capture.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/settings.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/header/writer.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::str;
using vorl::test::vs;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Reads each header (argv[1], headers separated by a NUL byte) and prints
// its fields as "name<TAB>value", a line "--" after each header.  Address
// fields print their addr-specs comma-separated, and each group as
// "group:NAME"; every other field its unfolded, decoded text.
constexpr char kReader[] = R"PY(
import email.parser, email.policy, sys
data = open(sys.argv[1], "rb").read().split(b"\0")
for raw in data:
    msg = email.parser.BytesParser(policy=email.policy.default).parsebytes(raw + b"\n", headersonly=True)
    for name, value in msg.items():
        if hasattr(value, "groups"):
            parts = []
            for g in value.groups:
                if g.display_name is not None:
                    parts.append("group:" + g.display_name)
                parts += [a.addr_spec for a in g.addresses]
            text = ",".join(parts)
        else:
            text = str(value)
        print(name.lower() + "\t" + text)
    print("--")
)PY";

// Callback for he_write_aligned_header: context is the std::string that gathers the output, so it
// must outlive the call. The text is appended by its stated length, not up to a NUL, and the flags
// are ignored. RP_OK reports the line as accepted.
rp_replyval collect_line(void *context, const bigvstring *line, da_flags) {
    static_cast<std::string *>(context)->append(line->body, static_cast<size_t>(line->length));
    return RP_OK;
}

// Runs a header through the real writer and returns the text. Without a channel the layout is
// fixed at 80, 20 and 0; with one, its own three settings are used. Null options mean no trimming.
// The check on the result isn't fatal, so after a writer error the caller still gets whatever was
// collected.
std::string written(he_line_buffer **header, he_header_options *options = nullptr, const mm_channel *ch = nullptr) {
    std::string text;
    EXPECT_EQ(he_write_aligned_header(header, ch != nullptr ? ch->headerlinelength : 80,
                                      ch != nullptr ? ch->headerlineincrement : 20,
                                      ch != nullptr ? ch->headerlabelalignment : 0, options, &text, collect_line),
              RP_OK);
    return text;
}

// Every header read back by the reader, in order.
std::vector<Fields> read_back(const std::vector<std::string> &headers) {
    // The directory object must live until the command below has run, since both the script and
    // the data file are in it.
    vorl::test::TempDir dir;
    std::string joined;
    // Separators go between headers, not after the last: three headers give two NULs, which the
    // reader splits back into three. std::string(1, '\0') is needed because a "\0" literal would
    // convert to an empty string. An empty list still reads as one header, so the count check
    // further down would fail; pass at least one.
    for (size_t i = 0; i < headers.size(); ++i) joined += (i > 0 ? std::string(1, '\0') : "") + headers[i];
    const std::string script = dir.write("reader.py", kReader), data = dir.write("headers", joined);
    int status = -1;
    // With stderr folded into the output, a Python traceback shows up in the failure message of
    // the next line.
    const std::string out = vorl::test::run_command("python3 " + script + " " + data + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    // Starts with one open entry. Each "--" closes the current entry and opens another, so n
    // headers leave n + 1 entries and the last, empty one is popped after the loop. Field lines
    // hold a tab, so none can be mistaken for the end mark.
    std::vector<Fields> all(1);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line == "--") {
            all.emplace_back();
            continue;
        }
        // A line without a tab, such as part of an error message, becomes a name with an empty
        // value: substr(0, npos) takes the whole line.
        const size_t tab = line.find('\t');
        all.back().emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
    }
    all.pop_back();
    EXPECT_EQ(all.size(), headers.size()) << out;
    // Callers index the result by header number. Forcing the size keeps those accesses in range
    // even when the count check above has failed.
    all.resize(headers.size());
    return all;
}

// The values of one field name, in the order written.
std::vector<std::string> values(const Fields &fields, const std::string &name) {
    // The reader lowercases field names and the comparison is exact, so names are passed in lower
    // case. A missing field gives an empty vector, while a field present without content gives one
    // empty string; the Bcc expectations depend on that difference.
    std::vector<std::string> out;
    for (const auto &[n, v] : fields)
        if (n == name) out.push_back(v);
    return out;
}

using V = std::vector<std::string>;

// Fixture that builds copies directly: a test loads the message header into the context c_, sets
// characteristics in state_, and calls instance() to get the written text. Every test method works
// on the same c_ and state_, so what one build leaves behind is there for the next unless it is
// reset.
class HeaderInstance : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();  // filters have their own tests
        start_site();
        // A copy by value, taken before a test changes anything, from which TearDown restores the
        // table. Pointers in it are copied as pointers, so an array a test installs in the live
        // table has to be released separately.
        master_ = *mm_master_table;
        begin();
        // Has to follow begin(), because it stores c_ in the state.
        reset_state();
        use_destination("l");
    }
    void TearDown() override {
        // The base class is torn down first, while the settings made by the test are still in the
        // master table; the saved record goes back last.
        SubmissionTest::TearDown();
        // A pointer that differs from the saved one means the test installed its own array. Only
        // that one is released here: first the options in each channel's slot, then the array,
        // which came from calloc. The site's own array is left alone.
        if (mm_master_table->channel_headertrim_options != master_.channel_headertrim_options) {
            for (int32_t i = 0; i < mm_master_table->channel_table_use; ++i)
                he_dispose_options(&mm_master_table->channel_headertrim_options[i]);
            free(mm_master_table->channel_headertrim_options);
        }
        *mm_master_table = master_;
    }

    void reset_state() {
        // Clears the characteristics of the previous case, along with the results a build stored
        // in the state, so those must be read beforehand. It doesn't touch the context: the
        // message header, the destination, mm_operation_type and the addresses set on c_ carry
        // over to the next build, and several tests rely on this.
        state_ = wtend_state{};
        state_.context = c_;
        state_.partial_maxblocks = state_.partial_maxlines = INT32_MAX;
        state_.previous_delivery_receipt = MM_RECEIPT_DEFAULT;
        state_.rough_size = 10;
    }
    void use_destination(const char *name) {
        // Both pointers are moved together: the trimming options are looked up through
        // mm_real_channel, while the layout for writing is taken from mm_destination_channel.
        c_->mm_destination_channel = channels_.get(name);
        c_->mm_real_channel = c_->mm_destination_channel;
    }
    // The header of the message being read.
    void message_header(const std::string &text) {
        // Drops the old header first, so that a case replaces the header of the case before it
        // instead of adding to it. The text is given without its final newline; the one added here
        // ends the last field.
        he_dispose_header(c_->mm_message_header[0]);
        c_->mm_readwhich = 0;
        push_pieces(c_->mm_message_header[0], text + "\n");
    }
    vstringl *node(const std::string &text) {
        // The state keeps bare pointers to these nodes. A deque doesn't move its elements when it
        // grows at the end, so earlier nodes stay valid while later ones are added; a vector could
        // relocate them. Each node is a list of one and lives as long as the fixture.
        vstringl &n = nodes_.emplace_back();
        n.link = n.prev = nullptr;
        n.index = nullptr;
        n.val = vs(text);
        return &n;
    }
    // The copy's header as written.
    std::string instance(bool x_env_to = false) {
        TestHeader out;
        // Besides filling out.h, the build leaves the priority, sensitivity and expiry date of the
        // copy in state_, where tests read them afterwards. The header is then written without
        // options, so nothing is trimmed from the returned text.
        vorl::enqueue::build_header_instance(out.h, x_env_to, false, &state_);
        return written(out.h);
    }

    mm_master_record master_{};
    wtend_state state_{};
    std::deque<vstringl> nodes_;
};

// Has no newline at the end: tests append further fields as "\nName: value", and message_header()
// adds the last line end.
constexpr char kBase[] = "From: sender@site-a.example\nTo: a@site-a.example\nSubject: hello";

// The markers on the address characteristics: keep, merge, replace,
// remove, and plain; a plain Reply-to beside one the message has becomes
// a Resent-reply-to.
TEST_F(HeaderInstance, MarkersOnErrorsToWarningsToAndReplyTo) {
    struct Case {
        const char *what;
        vstringl *wtend_state::*field;
        std::string value;
        bool existing;
        std::string name;
        V want, resent;
    } cases[] = {
        {"errors-to keep", &wtend_state::previous_errors_to, "new@list.example*", true, "errors-to", {"old@site-a.example"}, {}},
        {"errors-to keep, none there", &wtend_state::previous_errors_to, "new@list.example*", false, "errors-to", {"new@list.example"}, {}},
        {"errors-to merge", &wtend_state::previous_errors_to, "new@list.example&", true, "errors-to",
         {"old@site-a.example, new@list.example"}, {}},
        {"errors-to replace", &wtend_state::previous_errors_to, "new@list.example^", true, "errors-to", {"new@list.example"}, {}},
        {"errors-to plain replaces", &wtend_state::previous_errors_to, "new@list.example", true, "errors-to", {"new@list.example"}, {}},
        {"errors-to remove", &wtend_state::previous_errors_to, "new@list.example\\", true, "errors-to", {}, {}},
        {"warnings-to merge", &wtend_state::previous_warnings_to, "w@list.example&", true, "warnings-to",
         {"old@site-a.example, w@list.example"}, {}},
        {"warnings-to remove", &wtend_state::previous_warnings_to, "w@list.example\\", true, "warnings-to", {}, {}},
        {"reply-to plain adds a resent one", &wtend_state::previous_reply_to, "list@list.example", true, "reply-to",
         {"old@site-a.example"}, {"list@list.example"}},
        {"reply-to plain, none there", &wtend_state::previous_reply_to, "list@list.example", false, "reply-to",
         {"list@list.example"}, {}},
        {"reply-to merge", &wtend_state::previous_reply_to, "list@list.example&", true, "reply-to",
         {"old@site-a.example,list@list.example"}, {}},
        {"reply-to replace", &wtend_state::previous_reply_to, "list@list.example^", true, "reply-to", {"list@list.example"}, {}},
        {"reply-to keep", &wtend_state::previous_reply_to, "list@list.example*", true, "reply-to", {"old@site-a.example"}, {}},
        {"reply-to remove", &wtend_state::previous_reply_to, "list@list.example\\", true, "reply-to", {}, {}},
        // A single character is a value, never a marker.
        {"a lone backslash", &wtend_state::previous_errors_to, "\\", false, "errors-to", {"\\"}, {}},
    };
    std::vector<std::string> headers;
    for (const Case &k : cases) {
        reset_state();
        std::string h = kBase;
        // All three fields are present whichever one the case is about, so a case can't succeed
        // merely because the others were missing.
        if (k.existing) h += "\nErrors-to: old@site-a.example\nWarnings-to: old@site-a.example\nReply-to: old@site-a.example";
        message_header(h);
        state_.*k.field = node(k.value);
        headers.push_back(instance());
    }
    // The headers are gathered first and read back together, so one Python run serves the whole
    // table; headers[i] and back[i] belong to cases[i].
    const std::vector<Fields> back = read_back(headers);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Merged values are spelled in two ways because of the reader. Python parses Reply-to as
        // addresses, printed joined by a bare comma; Errors-to and Warnings-to are plain text to
        // it and keep the ", " the merge wrote.
        EXPECT_EQ(values(back[i], cases[i].name), cases[i].want) << headers[i];
        // Checked in every row, so it also proves that no Resent-reply-to turns up where none is
        // wanted; only the plain Reply-to beside an existing one expects it.
        EXPECT_EQ(values(back[i], "resent-reply-to"), cases[i].resent);
        EXPECT_EQ(values(back[i], "to"), V{"a@site-a.example"});
    }
}

// Sequence numbers and list tags in the Subject.
TEST_F(HeaderInstance, SequenceNumbersAndListTagsInTheSubject) {
    const std::string subject = "Subject: hello  [12] world [x]";
    const std::string plain = "From: sender@site-a.example\nTo: a@site-a.example";
    struct Case {
        const char *what;
        std::string header;
        // The number carries its mode. With 10000000 added, bracketed numbers already in the
        // Subject are removed and the rest is the new number: 10000005 turns "hello  [12] world
        // [x]" into "[5] hello world [x]". A negative number puts its tag at the end, a small
        // positive one in front, and both leave the old text alone. Zero adds nothing.
        int32_t sequence;
        // Tags are separated by "|" and looked up in the Subject without regard to case. For
        // "[list]|[other]|x-y" and "about [LIST] things", the first is found and skipped, and the
        // other two go in front with blanks between them. When there is no Subject, the value
        // isn't split and becomes the Subject with its bars.
        std::string tag;
        V want;
    } cases[] = {
        {"old numbers out, the tag in front", plain + "\n" + subject, 10000005, "", {"[5] hello world [x]"}},
        {"negative: numbers kept, the tag behind", plain + "\n" + subject, -5, "", {"hello  [12] world [x] [5]"}},
        {"plain: numbers kept, the tag in front", plain + "\n" + subject, 5, "", {"[5] hello  [12] world [x]"}},
        {"a number of 0: only the removal", plain + "\n" + subject, 10000000, "", {"hello world [x]"}},
        {"no Subject: the tag becomes one", plain, 7, "", {"[7]"}},
        {"list tags the Subject lacks go in front", plain + "\nSubject: about [LIST] things", 0, "[list]|[other]|x-y",
         {"[other] x-y about [LIST] things"}},
        {"list tags the Subject has leave it", plain + "\nSubject: [Other] about [LIST] things", 0, "[list]|[other]",
         {"[Other] about [LIST] things"}},
        {"no Subject: the whole tag", plain, 0, "[list]|[other]", {"[list]|[other]"}},
        {"both, number first", plain + "\nSubject: [3] news", 10000004, "[list]", {"[list] [4] news"}},
    };
    std::vector<std::string> headers;
    for (const Case &k : cases) {
        reset_state();
        message_header(k.header);
        state_.previous_sequence_number = k.sequence;
        // Without a tag the pointer stays null, which is the state of a recipient that has no list
        // tag, not one with an empty tag.
        if (!k.tag.empty()) state_.previous_list_tag = node(k.tag);
        headers.push_back(instance());
    }
    const std::vector<Fields> back = read_back(headers);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(values(back[i], "subject"), cases[i].want) << headers[i];
    }
}

// Calls the removal function directly. Brackets holding nothing but digits go, and so do empty
// ones; "[d]" and "[e5]" stay because of their letters. Runs of blanks and tabs shrink to one
// space, with none left at either end. In "[[5] z" the second bracket breaks off the first
// collection without starting a new one, so the 5 stays.
TEST_F(HeaderInstance, SequenceNumberRemovalOverLongTexts) {
    struct Case {
        const char *what;
        std::string in;
        std::string want;
    } cases[] = {
        {"numbers and blanks", "  [1] a\t\t[22]  b [] c [d] [e5] ", "a b c [d] [e5]"},
        {"an unfinished collection stays", "a [123", "a [123"},
        {"a bracket inside a collection", "[[5] z", "[[5] z"},
        // A collection past 251 characters is text again.
        {"a long collection", "x [" + std::string(300, '7') + "] y", "x [" + std::string(300, '7') + "] y"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        bigvstring in = vorl::test::big(k.in), out{};
        // The overflow list starts out null and must still be null afterwards, since all these
        // results fit in the main string.
        bigvstringl *over = nullptr;
        vorl::enqueue::bigcompress_sequence_numbers(&in, nullptr, &out, &over, &state_);
        EXPECT_EQ(str(out), k.want);
        EXPECT_EQ(over, nullptr);
    }
    // The text continues in an overflow node past 8172 characters, and
    // the old overflow chain of the output goes.
    bigvstringl *tail = nullptr;
    // This node comes from the allocator and not the stack, because the function disposes of the
    // output's old chain, which here is the same list as the input.
    new_bigvstringl_cache(&tail);
    tail->link = tail->prev = nullptr;
    tail->val = vorl::test::big(std::string(1000, 'b') + " [9]");
    bigvstring text = vorl::test::big("[1] " + std::string(8000, 'a'));
    // Input and output are the same objects, so the result must not overwrite text still to be
    // read. "[1] " and " [9]" go, leaving 8000 + 1000 = 9000 characters: 8172 stay in the main
    // string, that is 8000 a's and 172 b's, and the remaining 828 b's go to one overflow node.
    vorl::enqueue::bigcompress_sequence_numbers(&text, tail, &text, &tail, &state_);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(text.length, 8172);
    EXPECT_EQ(str(text), std::string(8000, 'a') + std::string(172, 'b'));
    EXPECT_EQ(str(tail->val), std::string(828, 'b'));
    EXPECT_EQ(tail->link, nullptr);
    // The chain is now the one the function allocated, and the caller has to release it.
    dispose_bigvstringl_list(&tail);
}

// Comments, Priority, Sensitivity, Importance, Precedence and
// Expiry-date; the copy's priority and sensitivity come from the header
// as it stands.
TEST_F(HeaderInstance, TheListFieldsAndWhatTheCopyIsQueuedWith) {
    mm_master_table->log_sensitivity = TRUE;
    message_header(std::string(kBase) +
                   "\nComments: old one\nPriority: urgent\nImportance: low\nPrecedence: bulk\n"
                   "Expiry-date: Mon, 28 Dec 2026 10:00:00 +0000");
    // The same markers combine differently by field. Comments merge with a blank into "old one
    // added", Precedence with a comma into "bulk, list". A Priority without a marker is put in
    // front of the existing one, so both remain.
    state_.previous_comments = node("added&");
    state_.previous_priority = node("non-urgent");
    state_.previous_sensitivity = node("Private");
    state_.previous_importance = node("high^");
    state_.previous_precedence = node("list&");
    // Expiry-date without a marker replaces the old date. With "&", as in the second copy below,
    // the new date is put in front and the old one kept.
    state_.previous_expiry = node("Tue, 29 Dec 2026 10:00:00 +0000");
    const std::string merged = instance();
    // Saved now because the reset before the next copy clears the state.
    const int32_t priority = state_.priority, sensitivity = state_.sensitivity;
    const std::string expiry(state_.expiry_date, sizeof state_.expiry_date);

    reset_state();
    message_header(std::string(kBase) + "\nComments: old one\nExpiry-date: Mon, 28 Dec 2026 10:00:00 +0000");
    state_.previous_comments = node("plain");
    state_.previous_expiry = node("Wed, 30 Dec 2026 10:00:00 +0000&");
    const std::string added = instance();

    reset_state();
    message_header(kBase);
    // A newline in the value separates fields: this one gives two Comments fields, in the same
    // order.
    state_.previous_comments = node("first line\nsecond line");
    // A removal for a field the message doesn't have: nothing is written and no error arises.
    state_.previous_priority = node("urgent\\");
    const std::string fresh = instance();
    const std::vector<Fields> back = read_back({merged, added, fresh});

    EXPECT_EQ(values(back[0], "comments"), V{"old one added"}) << merged;
    EXPECT_EQ(values(back[0], "priority"), (V{"non-urgent", "urgent"}));
    EXPECT_EQ(values(back[0], "sensitivity"), V{"Private"});
    EXPECT_EQ(values(back[0], "importance"), V{"high"});
    EXPECT_EQ(values(back[0], "precedence"), V{"bulk, list"});
    EXPECT_EQ(values(back[0], "expiry-date"), V{"Tue, 29 Dec 2026 10:00:00 +0000"});
    EXPECT_EQ(priority, 2);     // the first Priority field: non-urgent
    EXPECT_EQ(sensitivity, 2);  // Private
    EXPECT_NE(expiry, std::string(23, ' '));

    EXPECT_EQ(values(back[1], "comments"), (V{"plain", "old one"})) << added;
    EXPECT_EQ(values(back[1], "expiry-date"), (V{"Wed, 30 Dec 2026 10:00:00 +0000", "Mon, 28 Dec 2026 10:00:00 +0000"}));

    EXPECT_EQ(values(back[2], "comments"), (V{"first line", "second line"})) << fresh;
    EXPECT_EQ(values(back[2], "priority"), V{});
    // No reset follows the third build, so the state still describes that copy. It has no
    // Priority, Sensitivity or Expiry-date, and these are the values that stand for their absence;
    // the date is 23 blanks, not an empty string.
    EXPECT_EQ(state_.priority, 3);      // none is normal
    EXPECT_EQ(state_.sensitivity, -1);  // none
    EXPECT_EQ(std::string(state_.expiry_date, 23), std::string(23, ' '));
}

// The expiry time the copy is queued with is the first Expiry-date in the
// local zone; python3's own conversion is the oracle.
TEST_F(HeaderInstance, ExpiryTimeIsTheFirstExpiryDateInLocalTime) {
    // The offset is deliberately explicit, so a conversion that ignored it would show unless the
    // local zone had the same one. The time is 22:45:30 in UTC, so in a UTC zone the state would
    // hold "29-Dec-2026 22:45:30.00", which fills the 23 characters exactly.
    message_header(std::string(kBase) + "\nExpiry-date: Tue, 29 Dec 2026 17:45:30 -0500");
    (void)instance();
    const std::string got(state_.expiry_date, 23);
    int status = -1;
    // The expected text is worked out when the test runs, so the test holds in whatever zone the
    // machine uses, provided the child process sees the same one. end="" suppresses the newline
    // that would spoil the exact comparison.
    const std::string want = vorl::test::run_command(
        "python3 -c 'import email.utils as u; print(u.parsedate_to_datetime(\"Tue, 29 Dec 2026 17:45:30 -0500\")"
        ".astimezone().strftime(\"%d-%b-%Y %H:%M:%S.00\"), end=\"\")'",
        &status);
    ASSERT_EQ(status, 0) << want;
    EXPECT_EQ(got, want);
}

// Crosses receipt fields already in the message with the request made for the recipient and with
// the kind of destination. Delivery-receipt-to and Read-receipt-to are the names written for "l";
// for "tcp_local" the same addresses appear as Return-receipt-to and
// Registered-mail-reply-requested-by.
TEST_F(HeaderInstance, ReceiptFields) {
    // Two different addresses, so the result shows which was used: requested delivery receipts and
    // disposition notifications go to the return address, Read-receipt-to gets the receipt
    // address.
    c_->mm_return_address = vs("sender@site-a.example");
    c_->mm_read_receipt_address = vs("reader@site-a.example");
    const std::string receipts = std::string(kBase) +
                                 "\nReturn-receipt-to: rr@site-a.example\nRegistered-mail-reply-requested-by: "
                                 "reg@site-a.example\nDisposition-notification-to: dn@site-a.example\nX-PMrqc: 1";
    struct Case {
        const char *what;
        std::string header;
        const char *destination;
        bool suppress;
        // For delivery, 1 adds a request and 2 drops those present. For read, 1 asks by
        // Disposition-notification-to, keeping an address already there, 2 asks by
        // Read-receipt-to, and -1 drops read receipts while delivery receipts stay. A 0 in either
        // leaves that kind as it is.
        int32_t delivery, read;
        // Only the fields listed are compared. An empty list is a check too: it demands that the
        // field be absent.
        std::map<std::string, V> want;
    } cases[] = {
        {"renamed for a channel without smtp", receipts, "l", false, MM_RECEIPT_DEFAULT, 0,
         {{"delivery-receipt-to", {"rr@site-a.example"}}, {"read-receipt-to", {"reg@site-a.example"}},
          {"return-receipt-to", {}}, {"x-pmrqc", {"1"}}}},
        {"and back for one with smtp", receipts, "tcp_local", false, MM_RECEIPT_DEFAULT, 0,
         {{"delivery-receipt-to", {}}, {"return-receipt-to", {"rr@site-a.example"}},
          {"registered-mail-reply-requested-by", {"reg@site-a.example"}}}},
        {"suppressed", receipts, "l", true, MM_RECEIPT_DEFAULT, 0,
         {{"return-receipt-to", {}}, {"delivery-receipt-to", {}}, {"disposition-notification-to", {}}, {"x-pmrqc", {}}}},
        {"delivery receipts dropped", receipts, "l", false, 2, 0, {{"delivery-receipt-to", {}}, {"return-receipt-to", {}}}},
        {"a delivery receipt asked for", kBase, "l", false, 1, 0, {{"delivery-receipt-to", {"sender@site-a.example"}}}},
        {"a read receipt by disposition notification", receipts, "tcp_local", false, 0, 1, {{"disposition-notification-to",
                                                                                   {"dn@site-a.example"}}}},
        {"a read receipt by disposition notification, none yet", kBase, "l", false, 0, 1,
         {{"disposition-notification-to", {"sender@site-a.example"}}}},
        {"a read receipt to the receipt address", kBase, "l", false, 0, 2, {{"read-receipt-to", {"reader@site-a.example"}}}},
        {"read receipts dropped", receipts, "l", false, 0, -1,
         {{"read-receipt-to", {}}, {"disposition-notification-to", {}}, {"x-pmrqc", {}},
          {"delivery-receipt-to", {"rr@site-a.example"}}}},
    };
    std::vector<std::string> headers;
    for (const Case &k : cases) {
        reset_state();
        use_destination(k.destination);
        message_header(k.header);
        // This flag is on the context, which the reset doesn't clear, so it is assigned in every
        // case; otherwise the "suppressed" case would affect those after it.
        c_->mm_suppress_receipts = k.suppress;
        state_.previous_delivery_receipt = k.delivery;
        state_.previous_read_receipt = k.read;
        headers.push_back(instance());
    }
    const std::vector<Fields> back = read_back(headers);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        for (const auto &[name, want] : cases[i].want) EXPECT_EQ(values(back[i], name), want) << name << "\n" << headers[i];
    }
}

// From, a header addition, the envelope From override, Bcc, X-Envelope-to.
TEST_F(HeaderInstance, FromBccAndEnvelopeTo) {
    c_->mm_return_address = vs("sender@site-a.example");
    // All three copies are built from this one header. It has no From and carries an old
    // X-Envelope-to, and the third copy still shows both facts, so the builds before it must not
    // have altered the message's own header.
    message_header("To: a@site-a.example\nX-Envelope-to: stale@site-a.example\nX400-MTS-identifier: [x;y]");
    const std::string added_from = instance();
    reset_state();
    // The addition belongs to the test. The state only points to it, so it is disposed of after
    // the build, and the reset that follows drops the pointer before the next one.
    mm_header_addition_record addition{};
    he_init_header(addition.header);
    push_pieces(addition.header, "X-List: members\nTo: list-view@site-a.example\n\n");
    state_.previous_header_addition = &addition;
    // With "^" the list's address is written as the From in place of the return address that the
    // first copy received.
    state_.previous_envelope_from = node("owner@list.example^");
    state_.previous_bcc = node("hidden@site-a.example");
    c_->mm_envelope_to_text = vorl::test::big("a@site-a.example,b@site-a.example");
    const std::string overridden = instance(true);
    he_dispose_header(addition.header);
    reset_state();
    // Set after the reset merely for clarity, as the reset leaves the context alone. With this
    // type no From is supplied and the old X-Envelope-to stays.
    c_->mm_operation_type = 3;  // the header as it came
    const std::string kept = instance();
    const std::vector<Fields> back = read_back({added_from, overridden, kept});
    EXPECT_EQ(values(back[0], "from"), V{"sender@site-a.example"});
    EXPECT_EQ(values(back[0], "x-envelope-to"), V{});
    EXPECT_EQ(values(back[0], "x400-mts-identifier"), V{"[x;y]"});
    EXPECT_EQ(values(back[1], "from"), V{"owner@list.example"});
    EXPECT_EQ(values(back[1], "x400-mts-identifier"), V{});
    EXPECT_EQ(values(back[1], "bcc"), V{"hidden@site-a.example"});
    EXPECT_EQ(values(back[1], "x-envelope-to"), V{"a@site-a.example,b@site-a.example"});
    EXPECT_EQ(values(back[1], "x-list"), V{"members"});  // the header addition, behind the lines it meets
    EXPECT_EQ(values(back[1], "to"), (V{"a@site-a.example", "list-view@site-a.example"}));
    EXPECT_EQ(values(back[2], "from"), V{});
    EXPECT_EQ(values(back[2], "x-envelope-to"), V{"stale@site-a.example"});
}

// The policies of a source channel with mrplast, and without it, for a
// copy whose header has no To, Cc or Bcc.
TEST_F(HeaderInstance, MissingRecipientPolicies) {
    mm_channel *source = channels_.get("l");
    // The To list is one text spread over two linked nodes, the first ending in the comma, so a
    // correct result has to join them. Cc fits in a single node.
    bigvstringl to_list{}, cc_list{}, to_rest{};
    to_list.val = vorl::test::big("t1@site-a.example,");
    to_rest.val = vorl::test::big("t2@site-a.example");
    to_list.link = &to_rest;
    cc_list.val = vorl::test::big("c1@site-a.example");
    c_->mm_to_line_first = &to_list;
    c_->mm_cc_line_first = &cc_list;
    struct Case {
        bool mrplast;
        // With mrplast, 0 writes the collected To and Cc, 4 an empty group, 5 an empty Bcc and 6
        // refuses the copy, while 1 and 7 add nothing. Without it, 0 and 6 both give an empty Bcc
        // and nothing is refused. A wanted {""} is a Bcc field with no address; {} is no field.
        int32_t policy;
        V to, cc, bcc;
        bool refused;
    } cases[] = {
        {true, 0, {"t1@site-a.example", "t2@site-a.example"}, {"c1@site-a.example"}, {}, false},
        {true, 1, {}, {}, {}, false},
        {true, 4, {"group:Recipients removed"}, {}, {}, false},
        {true, 5, {}, {}, {""}, false},
        {true, 6, {}, {}, {}, true},
        {true, 7, {}, {}, {}, false},
        {false, 1, {}, {}, {}, false},
        {false, 4, {"group:Recipients removed"}, {}, {}, false},
        {false, 6, {}, {}, {""}, false},
        {false, 0, {}, {}, {""}, false},
    };
    std::vector<std::string> headers;
    std::vector<bool> refused;
    for (const Case &k : cases) {
        reset_state();
        source->mrplast = k.mrplast;
        source->missingrecipientpolicy = k.policy;
        // Set again for each case, because the refusal under policy 6 clears it and would
        // otherwise mark the cases after it as refused.
        c_->mm_fixup_result = TRUE;
        message_header("From: sender@site-a.example\nSubject: no recipients");
        headers.push_back(instance());
        rp_bufstruct r{};
        mmc_rrply(c_, &r);
        // A refusal counts only if the flag, the reply value and the reply text all agree, so a
        // reply alone isn't taken for one.
        refused.push_back(!c_->mm_fixup_result && r.rp_val == 200 &&
                          str(r.rp_line) == "message is missing required recipient header fields");
    }
    // Every copy got the collected lists whole.
    EXPECT_EQ(to_list.link, &to_rest);
    // The context must not keep pointers to these local nodes, which are gone by the time TearDown
    // runs.
    c_->mm_to_line_first = c_->mm_cc_line_first = nullptr;
    const std::vector<Fields> back = read_back(headers);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].mrplast ? "mrplast" : "no mrplast") + " policy " +
                     std::to_string(cases[i].policy));
        // The reader prints a To field as one string, so the wanted addresses are joined the same
        // way: "t1@site-a.example,t2@site-a.example". An empty list means no To field at all.
        EXPECT_EQ(values(back[i], "to"), cases[i].to.empty() ? V{} : V{[&] {
            std::string j;
            for (const std::string &a : cases[i].to) j += (j.empty() ? "" : ",") + a;
            return j;
        }()}) << headers[i];
        EXPECT_EQ(values(back[i], "cc"), cases[i].cc);
        EXPECT_EQ(values(back[i], "bcc"), cases[i].bcc);
        EXPECT_EQ(refused[i], cases[i].refused);
    }
}

// Operation type 2 takes the header as it came unless the copy changed
// it: only then is it rewritten and the policy applied.
TEST_F(HeaderInstance, OperationTypeTwoRewritesOnlyAChangedCopy) {
    mm_channel *source = channels_.get("l");
    source->mrplast = TRUE;
    // Policy 4 serves as the tell-tale: the "Recipients removed" group appears in To exactly when
    // the policy was applied. The operation type and the message header are on the context, so the
    // resets between the three copies leave them in place.
    source->missingrecipientpolicy = 4;
    c_->mm_operation_type = 2;
    message_header("From: sender@site-a.example\nSubject: no recipients");
    const std::string unchanged = instance();
    reset_state();
    state_.previous_precedence = node("list");
    const std::string changed = instance();
    reset_state();
    state_.previous_precedence = node("list\\");  // a removal changes nothing that needs rewriting
    const std::string removal = instance();
    const std::vector<Fields> back = read_back({unchanged, changed, removal});
    EXPECT_EQ(values(back[0], "to"), V{}) << unchanged;
    EXPECT_EQ(values(back[1], "to"), V{"group:Recipients removed"}) << changed;
    EXPECT_EQ(values(back[2], "to"), V{}) << removal;
}

// The destination's header options trim what is counted: the size is
// that of the header the trimmed writer gives, line ends as CR LF.
TEST_F(HeaderInstance, HeaderSizeFollowsTheChannelsTrimming) {
    inst_.write_table("l_headers.opt", "Comments: MAXIMUM=0\nKeywords: MAXIMUM=0\n");
    mm_master_table->headertrimused = TRUE;
    // One null slot per channel, so the options found later were loaded after this point and not
    // left from the site's start. It must come from calloc, as TearDown passes it to free().
    mm_master_table->channel_headertrim_options = static_cast<he_header_options **>(
        calloc(static_cast<size_t>(mm_master_table->channel_table_use), sizeof(he_header_options *)));
    mm_master_table->block_size = 1;
    message_header(std::string(kBase) + "\nComments: a comment that goes\nKeywords: so, does, this");
    // Having no marker, this becomes a second Comments field beside the old one. The untrimmed
    // text therefore has two, and trimming has to remove both.
    state_.previous_comments = node("and this one too");
    TestHeader out;
    vorl::enqueue::build_header_instance(out.h, false, false, &state_);
    he_header_options *options = vorl::enqueue::channel_trim_options(c_->mm_real_channel);
    ASSERT_NE(options, nullptr);
    // The same header written twice: once with the options and the channel's layout, as it is
    // counted, and once in full, to prove the fields were there to be trimmed.
    const std::string trimmed = written(out.h, options, c_->mm_destination_channel), whole = written(out.h);
    const std::vector<Fields> back = read_back({trimmed, whole});
    EXPECT_EQ(values(back[0], "comments"), V{});
    EXPECT_EQ(values(back[0], "keywords"), V{});
    EXPECT_EQ(values(back[1], "keywords"), V{"so, does, this"});
    EXPECT_EQ(values(back[1], "comments").size(), 2u);
    mm_size_record size{};
    vorl::enqueue::compute_header_size(out.h, true, false, &size, &state_);
    // The writer ends lines with a single newline, while the size counts two bytes for each line
    // end and includes the blank line after the header. A trimmed text of 70 characters in 3 lines
    // thus has to give 4 lines and 70 + 3 + 2 = 75 bytes.
    const auto lines = static_cast<int32_t>(std::count(trimmed.begin(), trimmed.end(), '\n'));
    EXPECT_EQ(size.lines, lines + 1);
    EXPECT_EQ(size.bytes, static_cast<int32_t>(trimmed.size()) + lines + 2);
}

// ---- whole submissions ----

class HeaderInstanceSubmission : public HeaderInstance {
  protected:
    // The header of every queued file, read back through the message-file
    // reader and then the header reader.
    std::vector<Fields> queued_headers() {
        // Headers come back in the sorted order of the JSON keys, not in the order the recipients
        // were given, so a test with several copies has to tell them apart by content. An empty
        // queue gives one entry without fields, not an empty vector; check queue_files() to prove
        // that nothing was queued.
        const std::vector<std::string> files = queue_files();
        std::string json;
        EXPECT_TRUE(vorl::test::msgfile_read(files, &json));
        vorl::test::TempDir dir;
        const std::string data = dir.write("data.json", json);
        int status = -1;
        // The doubled backslashes leave "\0" and "\n" for Python to interpret inside its own
        // string literals, so the shell never sees a NUL or a line break in the command.
        const std::string out = vorl::test::run_command(
            "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
            "sys.stdout.write(\"\\0\".join(\"\\n\".join(d[k][\"text\"][\"header_lines\"]) for k in sorted(d)))' " +
                data,
            &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> headers;
        std::string::size_type start = 0;
        // Cuts the output at each NUL; the piece after the last one has no terminator and is added
        // after the loop. A newline is put back on each because the join leaves the final line
        // without one.
        for (std::string::size_type nul; (nul = out.find('\0', start)) != std::string::npos; start = nul + 1)
            headers.push_back(out.substr(start, nul - start) + "\n");
        headers.push_back(out.substr(start) + "\n");
        return read_back(headers);
    }
};

// The Subject holds a number to be removed and Errors-to an address to merge with, so both
// characteristics of the list leave a visible trace.
constexpr char kMessage[] =
    "From: sender@site-a.example\nTo: a@site-a.example\nSubject: [12] hello\nErrors-to: old@site-a.example\n"
    "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <m1@site-a.example>\n\nbody\n";

// A recipient reached through a list carries its characteristics into
// its copy; one without them gets the header as sent; X-Envelope-to goes
// to a destination that asks for it with one recipient per file.
TEST_F(HeaderInstanceSubmission, ListCharacteristicsReachTheirCopy) {
    mm_channel *l = channels_.get("l");
    l->x_env_to = TRUE;
    l->multiplicity = single_;
    // Starts the submission over once the channel has been changed, since SetUp had already begun
    // one under the old settings.
    begin();
    to("plain@site-a.example");
    vstring from = vs("owner@site-a.example"), errors = vs("bounces@site-a.example&"), tag = vs("[list]"),
            e{};
    // Applies to recipients named after it, so the order of calls matters: "plain" came before and
    // has no characteristics, "member" comes after and gets them. The string arguments go by
    // position; e fills those that aren't wanted.
    mmc_set_list_char(c_, &from, &e, &errors, &e, &e, &e, &e, &e, &e, &e, &e, &e, &e, &tag, 10000005,
                      c_->mm_delivery_flags);
    to("member@site-a.example");
    text(kMessage);
    rp_bufstruct r{};
    // RP_OK here doesn't say that the message was accepted, as a refused submission returns it as
    // well. The outcome is in the reply fetched next.
    EXPECT_EQ(mmc_wtend(c_), RP_OK);
    mmc_rrply(c_, &r);
    ASSERT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    std::vector<Fields> back = queued_headers();
    ASSERT_EQ(back.size(), 2u);
    // Puts the plain recipient's copy first, whichever file came first in the sorted order.
    if (values(back[0], "x-envelope-to") != V{"plain@site-a.example"}) std::swap(back[0], back[1]);
    EXPECT_EQ(values(back[0], "x-envelope-to"), V{"plain@site-a.example"});
    EXPECT_EQ(values(back[0], "subject"), V{"[12] hello"});
    EXPECT_EQ(values(back[0], "errors-to"), V{"old@site-a.example"});
    EXPECT_EQ(values(back[1], "x-envelope-to"), V{"member@site-a.example"});
    // 10000005 removes "[12]" and gives "[5] hello"; then the list tag goes in front of that.
    EXPECT_EQ(values(back[1], "subject"), V{"[list] [5] hello"});
    EXPECT_EQ(values(back[1], "errors-to"), V{"old@site-a.example, bounces@site-a.example"});
    for (const Fields &f : back) {
        // The from address given for the list has no marker, so it leaves the From field of both
        // copies as the sender wrote it.
        EXPECT_EQ(values(f, "from"), V{"sender@site-a.example"});
        EXPECT_EQ(values(f, "received").size(), 1u);
    }
}

// A copy refused by the missing-recipient policy refuses the whole
// submission: nothing is queued, the reply is the refusal.  The header
// fix-up saw policy 1, which leaves the header alone; the policy the copy
// meets is 6.
TEST_F(HeaderInstanceSubmission, ACopyRefusedByThePolicyQueuesNothing) {
    mm_channel *l = channels_.get("l");
    // In force while text() takes in the header. The stricter setting is made after that and
    // before the write-out, so the refusal can only arise while copies are being built.
    l->missingrecipientpolicy = 1;
    begin();
    to("one@site-a.example");
    to("someone@remote.example");
    text("From: sender@site-a.example\nSubject: no recipients\n\nbody\n");
    l->mrplast = TRUE;
    l->missingrecipientpolicy = 6;
    const rp_replyval result = mmc_wtend(c_);
    rp_bufstruct r{};
    mmc_rrply(c_, &r);
    // The call itself succeeds; the refusal is found in the reply alone.
    EXPECT_EQ(result, RP_OK);
    EXPECT_EQ(r.rp_val, 200);
    EXPECT_EQ(str(r.rp_line), "message is missing required recipient header fields");
    EXPECT_EQ(r.os_val1, 5006000);
    // Covers the remote recipient too: no file remains for it, although the policy was set on the
    // local channel.
    EXPECT_EQ(queue_files(), std::vector<std::string>{});
}

// Forcing blind copies while the copies are written moves every
// recipient onto the reprocessing list: the channel's write-out stops
// there and nothing is written for recipients it no longer holds; they
// go into the deferred entry in the reprocess channel's queue.
TEST_F(HeaderInstanceSubmission, ForcedBlindCopiesStopTheWriteOut) {
    mm_channel *l = channels_.get("l");
    l->missingrecipientpolicy = 1;
    // With one recipient per file, "l" would need a separate copy for each of its two recipients,
    // so a write-out that failed to stop would show as more than one build in the debug text.
    l->multiplicity = single_;
    begin();
    for (const char *a : {"one@site-a.example", "two@site-a.example", "someone@remote.example"}) to(a);
    text("From: sender@site-a.example\nSubject: no recipients\n\nbody\n");
    // Changed after the text was taken in, so that blind copies are forced during the write-out
    // and not earlier.
    l->mrplast = TRUE;
    l->missingrecipientpolicy = 3;
    // The capture has to exist before debugging is switched on and until its text is read below.
    vorl::test::debug_capture debug;
    c_->mm_context_debug = 1;
    const rp_replyval result = mmc_wtend(c_);
    rp_bufstruct r{};
    mmc_rrply(c_, &r);
    // Only the first copy was started: no file for recipients that left
    // the channel.
    const std::string lines = debug.text();
    size_t files = 0;
    // Counts occurrences of the message logged when a copy is begun; ++at moves past the start of
    // a match so the search doesn't find it again.
    for (size_t at = 0; (at = lines.find("  Building header instance.", at)) != std::string::npos; ++at) ++files;
    EXPECT_EQ(files, 1u) << lines;
    EXPECT_EQ(result, RP_OK);
    EXPECT_EQ(str(r.rp_line), "submitted");
    const std::vector<std::string> queued = queue_files(true);
    ASSERT_EQ(queued.size(), 1u) << ::testing::PrintToString(queued);
    // rfind with position 0 tests for a prefix: the single entry must be in the reprocess queue.
    EXPECT_EQ(queued.front().rfind("reprocess/", 0), 0u) << queued.front();
    std::string json;
    ASSERT_TRUE(vorl::test::msgfile_read(queue_files(), &json));
    EXPECT_NE(json.find("\"kind\":\"deferred\""), std::string::npos) << json;
    // All three addresses must be in that one entry, including the remote one, which shows that
    // recipients of other channels were moved as well.
    for (const char *a : {"one@site-a.example", "two@site-a.example", "someone@remote.example"})
        EXPECT_NE(json.find(std::string("\"address\":\"") + a + "\""), std::string::npos) << a;
}

}  // namespace
