// settings_test.cc - steering a submission: the setters' normalisations,
// the header switches that are never cleared, the hand-over of collected
// lines; the fatal aborts, each in a child that must end with status 1
// having written its exact text; the queries on site-a.
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/fatal_exit.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/settings.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

// Holds a context for one scope: the constructor opens it and the destructor ends it, so mmc_sbend
// also runs when an ASSERT leaves the test early. The setters take the raw pointer c.c, while the
// arrow operator reads the fields they wrote.
struct Context {
    mm_context *c = nullptr;
    Context() { mmc_sbinit(&c); }
    ~Context() { mmc_sbend(&c); }
    mm_context *operator->() const { return c; }
};

// Passes the length explicitly, so the result does not depend on a terminating NUL in the text.
vstring v(const std::string &s) {
    vstring r{};
    initstring(&r, s.data(), static_cast<int32_t>(s.size()));
    return r;
}

// Copies exactly length bytes of the body; whatever lies behind them in the buffer has no part in
// a comparison.
std::string s(const vstring &x) { return std::string(x.body, static_cast<size_t>(x.length)); }

// ---- setters ----

TEST(Settings, MaximumsAndSizesAreNormalised) {
    constexpr int32_t N = MM_NO_LIMIT_VALUE;
    // Blocks and lines treat zero and negatives alike as no limit, but an expand limit of 0 is a
    // real value and stays 0; there only a negative becomes N. The last row covers both ends of
    // int32_t, the lowest written as -2147483647 - 1 so that the expression stays within int.
    struct Row {
        int32_t blocks, lines, expand;
        int32_t want_blocks, want_lines, want_expand;
    } rows[] = {
        {0, -5, 0, N, N, 0},
        {10, 10, -1, 10, 10, N},
        {1, 1, 1, 1, 1, 1},
        {-2147483647 - 1, 2147483647, -2147483647 - 1, N, N, N},
    };
    // One context serves all the rows, so each call must also replace what the row before it left:
    // blocks go from N to 10 to 1 and back to N.
    Context c;
    for (const Row &r : rows) {
        mmc_set_maximums(c.c, r.blocks, r.lines, r.expand);
        EXPECT_EQ(c->mm_maxblocks, r.want_blocks) << r.blocks;
        EXPECT_EQ(c->mm_maxlines, r.want_lines) << r.lines;
        EXPECT_EQ(c->mm_expandlimit, r.want_expand) << r.expand;
    }
    // The expected sizes are normalised differently from the maximums: a negative becomes 0
    // instead of N, so {-7, 3} is stored as 0 and 3.
    struct Size {
        int32_t blocks, lines, want_blocks, want_lines;
    } sizes[] = {{0, -1, 0, 0}, {-7, 3, 0, 3}, {12, 0, 12, 0}};
    for (const Size &z : sizes) {
        mmc_set_sizes(c.c, z.blocks, z.lines);
        EXPECT_EQ(c->mm_expectedblocks, z.want_blocks);
        EXPECT_EQ(c->mm_expectedlines, z.want_lines);
    }
}

TEST(Settings, DefaultFormsWorkOnTheDefaultContextOrDoNothing) {
    // The first half of the test means something only while no default context exists, so a
    // context left open by an earlier test must stop it here.
    ASSERT_EQ(mm_context_default, nullptr);
    mm_set_maximums(5, 5, 5);  // no default context: nothing to write, no crash
    mm_set_sizes(1, 1);
    mm_set_add(1, 1, 1, 1, 1);
    vstring host = v("relay.example");
    mm_set_source_system(&host);
    EXPECT_EQ(mm_set_miscellaneous(2), RP_OK);
    // From here the same calls have a context to write to, and the values are normalised as in the
    // context forms: 0 blocks become N while 7 lines stay 7.
    ASSERT_EQ(mm_sbinit(), RP_OK);
    mm_set_maximums(0, 7, -1);
    mm_set_source_system(&host);
    mm_set_submit_type(mm_submit_soml);
    EXPECT_EQ(mm_context_default->mm_maxblocks, MM_NO_LIMIT_VALUE);
    EXPECT_EQ(mm_context_default->mm_maxlines, 7);
    EXPECT_EQ(s(mm_context_default->mm_source_system), "relay.example");
    EXPECT_EQ(mm_context_default->mm_submit_type, 3);
    // Ends the default context again, because this test itself starts by requiring that there is
    // none.
    mm_sbend();
}

TEST(Settings, AddNeverClearsAReplaceOrDeleteSwitch) {
    Context c;
    // For To and Cc, 1 | 4 turns on all three switches. Bcc gets 4 alone, which sets delete but
    // leaves replace off.
    mmc_set_add(c.c, 1 | 4, 1 | 4, 4, 3, 1);
    EXPECT_TRUE(c->mm_replace_to && c->mm_delete_to && c->mm_add_to);
    EXPECT_TRUE(c->mm_replace_cc && c->mm_delete_cc && c->mm_add_cc);
    EXPECT_TRUE(c->mm_delete_bcc);
    EXPECT_FALSE(c->mm_replace_bcc);
    // To gets no bits and loses just its add switch. Cc gets 8, which still counts as add, and Bcc
    // gets 2, which now sets replace beside the delete switch kept from the first call.
    mmc_set_add(c.c, 0, 8, 2, 0, 0);
    EXPECT_TRUE(c->mm_replace_to && c->mm_delete_to) << "set switches stay";
    EXPECT_FALSE(c->mm_add_to) << "the add switches follow the bits";
    EXPECT_TRUE(c->mm_replace_cc && c->mm_delete_cc && c->mm_add_cc);
    EXPECT_TRUE(c->mm_replace_bcc && c->mm_delete_bcc);
    EXPECT_EQ(c->mm_add_local, 0);
    // For Bcc the add field holds the two low bits as a number, not a yes or no: 7 is stored as 3,
    // and 8 or 12 as 0.
    for (int32_t bcc = 0; bcc < 16; ++bcc) {
        mmc_set_add(c.c, 0, 0, bcc, 0, 0);
        EXPECT_EQ(c->mm_add_bcc, bcc & 3) << bcc;
    }
}

TEST(Settings, AddWritesItsDebugLineFromLevelTwo) {
    debug_capture d;
    Context c;
    // The level is set on the context itself, so the same context can be taken from below the
    // threshold to just on it.
    c->mm_context_debug = 1;
    mmc_set_add(c.c, 1, 8, 3, 1, 0);
    EXPECT_EQ(d.text(), "");
    c->mm_context_debug = 2;
    // The line reports the state after the call, not the arguments: add_cc falls back to 0 because
    // the 8 of the first call is gone, and add_bcc is 2 because 6 & 3 is 2.
    mmc_set_add(c.c, 4, 0, 6, 0, 1);
    const std::string t = d.text();
    EXPECT_NE(t.find("mmc_set_add:  add_to:0, replace_to:1, delete_to:1, add_cc:0, replace_cc:0, delete_c:0, "
                     "add_bcc:2, add_local:0, add_envelope:1\n"),
              std::string::npos)
        << t;
}

TEST(Settings, ListCharacteristicsReceiptsAndMiscellaneous) {
    Context c;
    // All the values differ, so two arguments stored in each other's fields would change the
    // joined strings compared below.
    const vstring f = v("from@x"), r = v("reply@x"), e = v("errors@x"), w = v("warn@x"), cm = v("comment"),
                  b = v("bcc@x"), u = v("user"), pr = v("urgent"), se = v("private"), im = v("high"),
                  pc = v("bulk"), de = v("1 Jan 2027 00:00 +0000"), ex = v("2 Jan 2027 00:00 +0000*"),
                  lt = v("list-1");
    mmc_set_list_char(c.c, &f, &r, &e, &w, &cm, &b, &u, &pr, &se, &im, &pc, &de, &ex, &lt, 17, 33);
    EXPECT_EQ(s(c->mm_envelope_from) + s(c->mm_reply_to) + s(c->mm_errors_to) + s(c->mm_warnings_to) +
                  s(c->mm_comments) + s(c->mm_bcc) + s(c->mm_username) + s(c->mm_list_tag),
              "from@xreply@xerrors@xwarn@xcommentbcc@xuserlist-1");
    EXPECT_EQ(s(c->mm_arguments.priority) + "|" + s(c->mm_arguments.sensitivity) + "|" +
                  s(c->mm_arguments.importance) + "|" + s(c->mm_arguments.precedence) + "|" +
                  s(c->mm_arguments.deferred) + "|" + s(c->mm_arguments.expiry),
              "urgent|private|high|bulk|1 Jan 2027 00:00 +0000|2 Jan 2027 00:00 +0000*");
    EXPECT_EQ(c->mm_sequence_number, 17);
    EXPECT_EQ(c->mm_delivery_flags, 33);
    // Null pointers are accepted and empty the fields that held text, so a second call does not
    // leave values of the first behind.
    mmc_set_list_char(c.c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
    EXPECT_EQ(c->mm_envelope_from.length + c->mm_list_tag.length + c->mm_arguments.expiry.length, 0);

    mmc_set_receipts(c.c, 3, 276, TRUE, FALSE, TRUE);
    EXPECT_EQ(c->mm_read_receipts, 3);
    EXPECT_EQ(c->mm_delivery_receipts, 276);
    EXPECT_TRUE(c->mm_read_comment_control && !c->mm_delivery_comment_control && c->mm_suppress_receipts);
    const vstring rr = v("rr@x"), dr = v("dr@x");
    mmc_set_receipt_addresses(c.c, &rr, &dr);
    EXPECT_EQ(s(c->mm_read_receipt_address) + s(c->mm_delivery_receipt_address), "rr@xdr@x");

    // Two calls with different bits show accumulation: 2 and then 8 must give 10, where a plain
    // assignment would give 8.
    EXPECT_EQ(mmc_set_miscellaneous(c.c, 2), RP_OK);
    EXPECT_EQ(mmc_set_miscellaneous(c.c, 8), RP_OK);
    EXPECT_EQ(c->mm_miscellaneous_level, 10) << "levels are ORed in";
}

// Builds a list in the order of lines and reports its last node in *last, which stays null for an
// empty vector. The zeroed memory from calloc leaves each new link null, so the list is terminated
// after every step.
bigvstringl *chain(const std::vector<std::string> &lines, bigvstringl **last) {
    bigvstringl *first = nullptr;
    *last = nullptr;
    // The conditional picks the place to store the node: first for the opening one, the link of
    // the previous node after that.
    for (const std::string &l : lines) {
        auto *n = static_cast<bigvstringl *>(calloc(1, sizeof(bigvstringl)));
        biginitstring(&n->val, l.data(), static_cast<int32_t>(l.size()));
        (*last != nullptr ? (*last)->link : first) = n;
        *last = n;
    }
    return first;
}

// Copies the texts out by their lengths and leaves the list as it was, so the caller still has to
// dispose of it.
std::vector<std::string> lines_of(const bigvstringl *l) {
    std::vector<std::string> out;
    for (; l != nullptr; l = l->link) out.emplace_back(l->val.body, static_cast<size_t>(l->val.length));
    return out;
}

TEST(Settings, SpecialsAndLocalLinesAreHandedOver) {
    Context c;
    // Fills the context's lists by hand, as if lines had been collected; both ends must be set,
    // since the hand-over is checked on both.
    c->mm_specials_first = chain({"s1", "s2"}, &c->mm_specials_last);
    c->mm_local_line_first = chain({"l1"}, &c->mm_local_line_last);
    bigvstringl *specials = nullptr, *local = nullptr;
    mmc_set_specials(c.c, &specials, 5, TRUE);
    mmc_get_local(c.c, &local);
    EXPECT_EQ(lines_of(specials), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(lines_of(local), (std::vector<std::string>{"l1"}));
    // Both ends have to be cleared. A last pointer left standing would refer to a node of a list
    // that the caller is about to free.
    EXPECT_TRUE(c->mm_specials_first == nullptr && c->mm_specials_last == nullptr);
    EXPECT_TRUE(c->mm_local_line_first == nullptr && c->mm_local_line_last == nullptr);
    EXPECT_EQ(c->mm_aliases_allowed, 5);
    EXPECT_TRUE(c->mm_keep_order);
    // The lists belong to the caller after the hand-over, so this test frees them itself before
    // the context is cleared by mmc_wkill.
    dispose_bigvstringl_list(&specials);
    mmc_set_specials(c.c, &specials, 111, FALSE);  // nothing collected since: the caller gets none
    EXPECT_EQ(specials, nullptr);
    dispose_bigvstringl_list(&local);
    mmc_wkill(c.c);  // the caller's lists are no longer the context's to free (ASan shows a double free)
}

TEST(Settings, DebugLevelIsTakenByNewContexts) {
    // The level has to be set before the context is opened, since the context takes its copy at
    // that moment.
    mm_set_debug(4);
    Context c;
    EXPECT_EQ(c->mm_context_debug, 4);
    // The level applies to the whole process; left at 4 it would be taken by the contexts of later
    // tests.
    mm_set_debug(0);
}

// ---- fatal aborts ----

struct Ended {
    int status = -1;  // the exit status; -1 when the child did not exit
    std::string text;
};

// Runs body in a child with a stream of its own; what the child wrote and
// how it ended.
Ended in_child(const std::function<void(FILE *)> &body) {
    // The directory belongs to the parent: the child leaves through an exit that does not unwind
    // this frame, and the parent reads the file before dir goes out of scope.
    TempDir dir;
    const std::string path = dir.file("out");
    // Buffered output is copied by fork, so text still waiting here could be written a second time
    // by a child that ends through exit.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        FILE *f = fopen(path.c_str(), "w");
        // 97 and 98 tell a stream that could not be opened from an abort that came back; neither
        // can be mistaken for the expected status 1.
        if (f == nullptr) _exit(97);
        body(f);
        _exit(98);  // an abort that returned
    }
    Ended e;
    int st = 0;
    // A failed fork or wait returns the initial -1 with no text, which fails the status check in
    // expect_abort. A child killed by a signal also keeps -1, but what it wrote is still read.
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return e;
    if (WIFEXITED(st)) e.status = WEXITSTATUS(st);
    e.text = read_file(path);
    return e;
}

// The time stamp that opens every abort line: day (two places), month,
// year, then hours, minutes, seconds and hundredths, a colon and a blank.
const std::string kStamp =
    R"([ 123]\d-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{4} \d\d:\d\d:\d\d\.\d\d: )";

// t as a regular expression that matches only itself.
std::string quoted(const std::string &t) {
    // In the replacement, $& stands for the matched character and the backslash before it is
    // literal, so "(2)." becomes "\(2\)\.".
    return std::regex_replace(t, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// regex_match has to cover the whole text, so a missing or additional line feed at the end fails
// as surely as a wrong word. The line feed before the stamp is part of what an abort writes.
void expect_abort(const Ended &e, const std::string &text) {
    EXPECT_EQ(e.status, 1) << e.text;
    EXPECT_TRUE(std::regex_match(e.text, std::regex("\n" + kStamp + quoted(text))))
        << "got: [" << e.text << "]\nwant after the stamp: [" << text << "]";
}

// Sets the process-wide reply that the aborts append when asked; v1 and v2 are the numbers that
// may follow its text.
void reply(rp_replyval value, const char *text, int32_t v1, int32_t v2) {
    mm_wrply(value, text, static_cast<int32_t>(strlen(text)), v1, v2);
}

TEST(Aborts, ProgramAbortWithTheReply) {
    // The wording comes from the C library at run time, so the expectation does not depend on how
    // it phrases error 2.
    const std::string enoent = strerror(2);
    struct Row {
        rp_replyval value;
        int32_t v1, v2;
        bool default_context;
        std::string want;
    } rows[] = {
        {170, 2, 0, false, "Stop -- Cannot open x: " + enoent + " (2).\n\n"},
        {170, 1, 0, false, "Stop -- Cannot open x.\n\n"},  // an odd value is not an error number
        {169, 2, 4, true, "Stop -- Cannot open x: " + enoent + " (2) (4).\n\n"},
        {169, 2, 3, false, "Stop -- Cannot open x: " + enoent + " (2).\n\n"},
        {168, 2, 0, false, "Stop -- Cannot open x.\n\n"},  // only 169 and 170 name the error
        {170, 0, 0, false, "Stop -- Cannot open x.\n\n"},
    };
    for (const Row &r : rows) {
        expect_abort(in_child([&](FILE *f) {
                         // The context and the reply are made inside the child, which keeps the
                         // parent's process-wide state untouched from row to row.
                         if (r.default_context) mm_sbinit();
                         reply(r.value, "Cannot open x", r.v1, r.v2);
                         // The length 4 cuts "Stop here" to "Stop", which shows that the count is
                         // used and not the end of the string.
                         mm_abort_program(f, "Stop here", 4, TRUE);
                     }),
                     r.want);
    }
    expect_abort(in_child([](FILE *f) {
                     reply(170, "ignored", 2, 0);
                     // With FALSE the reply set just before must not appear: the message ends with
                     // its own full stop and two line feeds.
                     mm_abort_program_string(f, "No reply", FALSE);
                 }),
                 "No reply.\n\n");
}

TEST(Aborts, ContextAbortWritesOneLineFeedAndNoSystemText) {
    expect_abort(in_child([](FILE *f) {
                     mm_context *c = nullptr;
                     mmc_sbinit(&c);
                     // Both replies are set, and the context's own must win. Its value 170 and
                     // error number 2 would add the system text in the program form, but here they
                     // add nothing.
                     mmc_wrply(c, 170, "Context reply", 13, 2, 0);
                     reply(170, "Global reply", 2, 0);
                     mmc_abort_program(c, f, "Failed", 6, TRUE);
                 }),
                 "Failed -- Context reply.\n");
    // With a null context the abort falls back to the process-wide reply instead of leaving the
    // reply out.
    expect_abort(in_child([](FILE *f) {
                     reply(201, "Global reply", 0, 0);
                     mmc_abort_program(nullptr, f, "Failed", 6, TRUE);
                 }),
                 "Failed -- Global reply.\n");
    expect_abort(in_child([](FILE *f) { mmc_abort_program(nullptr, f, "Failed", 6, FALSE); }), "Failed.\n");
}

TEST(Aborts, IntAndCodeForms) {
    // The first 18 characters are "Queue write failed"; the two X behind them must not be written.
    expect_abort(in_child([](FILE *f) { mm_abort_program_int(f, "Queue write failedXX", 18, -3); }),
                 "Queue write failed, status = -3.\n");
    // The kind chooses where the text for the number comes from: 0 the program's own codes, 1 the
    // system errors, 2 the run-time status values. Kinds outside these, such as 3 and -1, leave
    // the text empty but keep the dashes and the blank.
    struct Row {
        int32_t kind, number;
        std::string want;
    } rows[] = {
        {0, 139, "Reading (139) -- End of file\n"},
        {0, 57, "Reading (57) -- Unknown VORL error code 57\n"},
        {1, 13, "Reading (13) -- " + std::string(strerror(13)) + "\n"},
        {2, 77, "Reading (77) -- unrecognised run-time status value 77\n"},
        {3, 5, "Reading (5) -- \n"},
        {-1, 5, "Reading (5) -- \n"},
    };
    for (const Row &r : rows)
        expect_abort(in_child([&](FILE *f) { mm_abort_program_code(f, "Reading", r.kind, r.number); }), r.want);
}

TEST(Aborts, RecoveryPointRegainsControl) {
    int code = 0;
    debug_capture d;  // a null stream writes to the debug output
    // The recovery point turns the abort into a return value, so this case needs no child: the
    // call gives 1 and code receives the exit status 1.
    EXPECT_EQ(vorl::os::with_recovery_point([] { mm_abort_program(nullptr, "Caught", 6, FALSE); }, &code), 1);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(std::regex_match(d.text(), std::regex("\n" + kStamp + "Caught\\.\n\n"))) << d.text();
}

// ---- queries ----

class Queries : public ::testing::Test {
  protected:
    // Starts the configuration afresh for each test; when that fails the test body is not run.
    void SetUp() override { ASSERT_TRUE(inst_.start_site_a()); }
    // The variable lives in the process environment and would name the running channel for later
    // tests. The member inst_ is destroyed after this, so the installation is still in place while
    // mm_end runs.
    void TearDown() override {
        unsetenv("VORL_CHANNEL");
        mm_end(TRUE);
    }
    Installation inst_;
};

TEST(QueriesWithoutConfiguration, AnswerNo) {
    ASSERT_EQ(mm_master_table, nullptr);
    EXPECT_FALSE(mm_log_connection());
    // A stale value goes in to show that the name is emptied and not merely left alone when there
    // is nothing to answer with.
    vstring host = v("stale");
    mm_local_hostname(&host);
    EXPECT_EQ(host.length, 0);
    host = v("site-a.example");
    EXPECT_FALSE(mm_is_local_host(&host));
}

TEST_F(Queries, ConnectionLoggingAndTheLocalHost) {
    EXPECT_TRUE(mm_log_connection());  // LOG_CONNECTION=3
    // The answer goes with the bit of value 2: 3 and 2 say yes, 1 says no.
    mm_master_table->log_connection = 1;
    EXPECT_FALSE(mm_log_connection());
    mm_master_table->log_connection = 2;
    EXPECT_TRUE(mm_log_connection());
    vstring host{};
    mm_local_hostname(&host);
    EXPECT_EQ(s(host), "site-a.example");
    for (const char *h : {"site-a.example", "mail.site-a.example", "localhost"}) {
        vstring x = v(h);
        EXPECT_TRUE(mm_is_local_host(&x)) << h;
    }
    // A name below site-a.example is not local just for its ending: mail.site-a.example above is,
    // this one is not.
    for (const char *h : {"tcp-relay-daemon.site-a.example", "elsewhere.example.org"}) {
        vstring x = v(h);
        EXPECT_FALSE(mm_is_local_host(&x)) << h;
    }
}

// The callback for mm_mailbox_action. The value is handed back untyped, so the caller must have
// passed a vector of strings; the mailbox is copied at once.
void collect(void *value, const vstring *mailbox) {
    static_cast<std::vector<std::string> *>(value)->push_back(s(*mailbox));
}

TEST_F(Queries, MailboxActionVisitsGroupMembersInOrder) {
    // Mixes a bare address, a group with two members and a named address. The group's name and the
    // separators around its end must not produce entries of their own.
    const std::string text = "a@one.example, Team: b@two.example, \"C\" <c@three.example>;, Dee <d@four.example>";
    bigvstring t{};
    t = big(text);
    std::vector<std::string> got;
    mm_mailbox_action(&t, nullptr, &got, collect, FALSE, FALSE);
    EXPECT_EQ(got, (std::vector<std::string>{"a@one.example", "b@two.example", "c@three.example",
                                             "d@four.example"}));
    got.clear();
    // The last argument asks for the mailbox with its phrase. Name and address are looked for
    // separately, so the exact layout between them is left open.
    mm_mailbox_action(&t, nullptr, &got, collect, FALSE, TRUE);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[3].find("Dee"), std::string::npos) << got[3];
    EXPECT_NE(got[3].find("d@four.example"), std::string::npos) << got[3];
    got.clear();
    // Text that cannot be parsed must lead to no call at all, not to a call with part of it.
    const std::string bad = "<<<";
    t = big(bad);
    mm_mailbox_action(&t, nullptr, &got, collect, FALSE, FALSE);
    EXPECT_TRUE(got.empty());
}

TEST_F(Queries, MyChannelFindsTheRunningChannel) {
    // The name is given in capitals while the record has it in small letters, so the lookup must
    // ignore case.
    setenv("VORL_CHANNEL", "TCP_LOCAL", 1);
    char name[32];
    mm_channel *c = mm_my_channel(name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c->chancode, 9), "tcp_local");
    // Reading ten characters takes in the first blank of the padding, which shows that the name is
    // filled with blanks rather than ended after its ninth character.
    EXPECT_EQ(std::string(name, 10), "tcp_local ");
    EXPECT_EQ(mm_environment.debug, 0) << "no debugging asked for";
}

TEST_F(Queries, MyChannelSwitchesDebuggingOnWhenTheChannelAsks) {
    setenv("VORL_CHANNEL", "tcp_local", 1);
    // The variable's name contains the channel's name, so it asks for debugging on this one
    // channel. The level then comes from mm_debug, 5, and not from the variable's value.
    setenv("VORL_tcp_local_DEBUG", "1", 1);
    mm_master_table->mm_debug = 5;
    mm_master_table->ap_debug = 0;
    char name[32];
    ASSERT_NE(mm_my_channel(name), nullptr);
    unsetenv("VORL_tcp_local_DEBUG");
    EXPECT_EQ(mm_environment.debug, 5);
    mm_environment.debug = 7;
    setenv("VORL_CHANNEL", "l", 1);  // the local channel wants both keywords, which site-a does not give
    ASSERT_NE(mm_my_channel(name), nullptr);
    EXPECT_EQ(mm_environment.debug, 7) << "never lowered";
    // The level belongs to the process, and the test before this one relies on finding 0 when it
    // runs in the same process.
    mm_environment.debug = 0;
}

TEST_F(Queries, MyChannelOnAnUnknownChannelEndsTheProgram) {
    // The name is cut at its first blank, so "nosuch thing" is reported as "nosuch". An empty
    // value is reported as an empty name, which leaves two blanks in a row in the message.
    for (const char *value : {"nosuch thing", ""}) {
        TempDir dir;
        const std::string out = dir.file("debug");
        const pid_t pid = fork();
        if (pid == 0) {
            // Set after the fork, so the debug output is redirected in the child alone;
            // mm_my_channel takes no stream that could be passed instead.
            os_environment.output_file = fopen(out.c_str(), "w");
            setenv("VORL_CHANNEL", value, 1);
            char name[32];
            mm_my_channel(name);
            _exit(98);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 1);
        const std::string want = std::string("Cannot find channel ") + (*value ? "nosuch" : "") +
                                 " in the configuration file.\n";
        // Two stamps are expected, divided by a line feed, and the message follows the second one.
        EXPECT_TRUE(std::regex_match(read_file(out), std::regex(kStamp + "\n" + kStamp + quoted(want))))
            << read_file(out);
    }
}

}  // namespace
}  // namespace vorl::test
