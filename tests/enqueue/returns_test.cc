// returns_test.cc - returning a dequeued message to its sender: a message
// written by a whole submission to tcp_local, opened with the dequeue
// calls and returned with bad addresses; the entries one return records,
// the format lines the environment names, the debug lines, the operator
// message of a return that could not be made, and the lists freed.  The
// notification file itself is read by python3's email.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "enqueue/returns_internal.h"
#include "enqueue/submission_kit.h"
#include "support/debug_capture.h"
#include "support/operator_catcher.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/notary.h"
#include "vorl/enqueue/returns.h"
#include "vorl/os/environ.h"
#include "vorl/queue/dequeue.h"

namespace {

using vorl::enqueue::format_chain;
using vorl::test::str;
using vorl::test::vs;
namespace fs = std::filesystem;

constexpr char kMessage[] =
    "From: sender@site-a.example\nTo: bob@remote.example\nSubject: to be returned\n"
    "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <r1@site-a.example>\n\nfirst body line\nsecond body line\n";

// The four lists of a return, built in order; whatever the return left
// is freed at the end.
struct bad_lists {
    vstringl *orig = nullptr, *bad = nullptr, *why = nullptr;
    mm_action_list *kinds = nullptr;

    static void append(vstringl **head, const std::string &text, intptr_t index = 0) {
        vstringl *node = nullptr;
        new_vstringl_cache(&node);
        memset(node, 0, sizeof *node);
        node->val = vs(text);
        node->index = reinterpret_cast<void *>(index);
        while (*head != nullptr) head = &(*head)->link;
        *head = node;
    }
    void address(const std::string &orig_adr, const std::string &adr, intptr_t status, const std::string &reason) {
        append(&orig, orig_adr);
        append(&bad, adr, status);
        append(&why, reason);
    }
    // A kind node holding the number as a C caller stores it.
    void kind(int action) {
        mm_action_list **at = &kinds;
        while (*at != nullptr) at = &(*at)->link;
        *at = static_cast<mm_action_list *>(calloc(1, sizeof(mm_action_list)));
        std::underlying_type_t<mm_action_types> raw = action;
        memcpy(&(*at)->action, &raw, sizeof raw);
    }
    // The three addresses of the main case: 5.1.1 failed, 4.2.3 failed,
    // 4.2.3 delayed.
    void three_addresses() {
        address("rfc822;one@remote.example", "one@remote.example", 5001001, "no such user");
        address("two@remote.example", "two@remote.example", 4002003, "mailbox full");
        address("three@remote.example", "three@remote.example", 4002003, "over quota");
        kind(mm_action_failed);
        kind(mm_action_failed);
        kind(mm_action_delayed);
    }
    bool all_null() const { return orig == nullptr && bad == nullptr && why == nullptr && kinds == nullptr; }
    ~bad_lists() {
        dispose_vstringl_list(&orig);
        dispose_vstringl_list(&bad);
        dispose_vstringl_list(&why);
        vorl::enqueue::dispose_action_list(&kinds);
    }
};

// The texts of a chain with their tags ("3:text").
std::vector<std::string> chain_lines(const bigvstringl *l) {
    std::vector<std::string> out;
    for (; l != nullptr; l = l->link)
        out.push_back(std::to_string(reinterpret_cast<intptr_t>(l->index)) + ":" + str(l->val));
    return out;
}

// An environment variable set for the life of the object.
struct scoped_env {
    std::string name;
    scoped_env(std::string n, const std::string &value) : name(std::move(n)) { setenv(name.c_str(), value.c_str(), 1); }
    ~scoped_env() { unsetenv(name.c_str()); }
};

class Returns : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();
        start_site();
        mm_master_table->sndopr_priority = 3;
    }
    void TearDown() override {
        quc_deend(&q_);
        qu_end();
        SubmissionTest::TearDown();
    }

    // A format file of these lines in the installation's table directory.
    std::string format_file(const std::string &name, const std::vector<std::string> &lines) {
        const std::string path = inst_.table() + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const std::string &l : lines) out << l << "\n";
        return path;
    }
    std::vector<std::string> chain_for(const std::string &names, const std::string &detail = "") {
        format_chain chain;
        vstring n = vs(names), d = vs(detail);
        vorl::enqueue::build_format_chain(&chain, &n, &d);
        std::vector<std::string> out = chain_lines(chain.first);
        vorl::enqueue::dispose_format_chain(&chain);
        return out;
    }

    // The message submitted to tcp_local and opened as its channel
    // program opens it.
    void queue_and_open() {
        begin();
        to("bob@remote.example");
        text(kMessage);
        submit();
        const std::vector<std::string> files = vorl::test::files_below(inst_.queue() + "/tcp_local");
        ASSERT_EQ(files.size(), 1u);
        ASSERT_EQ(qu_init(), RP_OK);
        ASSERT_EQ(quc_deinit(&q_, "tcp_local"), RP_OK);
        vstring name = vs(files.front());
        ASSERT_EQ(quc_rinit(q_, &name, &from_, &envid_), RP_OK);
        ASSERT_EQ(str(from_), vorl::test::kSubmissionSender);
    }
    rp_replyval return_message(bad_lists *lists, const std::string &format_names = "TCP_LOCAL",
                               const std::string &detail = "", bool wipe = true) {
        vstring names = vs(format_names), d = vs(detail);
        return mm_return_bad_messages_reply(channels_.get("tcp_local"), &from_, &envid_, &lists->orig, &lists->bad,
                                            &lists->why, &lists->kinds, wipe ? TRUE : FALSE, &names, &d, q_,
                                            quci_rbtxt, quci_rtxt);
    }
    std::vector<std::string> process_queue() const { return vorl::test::files_below(inst_.queue() + "/process"); }

    qu_context *q_ = nullptr;
    vstring from_{}, envid_{};
};

// ---- the entries of one return ----

// Each final address becomes one entry: the status from its index
// number, the class from the kind (a missing kind node is failed), 5.2.3
// returned as the header only; the reason becomes the status comment;
// the format chain goes to the last entry alone.
TEST_F(Returns, EachAddressBecomesOneEntry) {
    begin();
    bad_lists lists;
    lists.three_addresses();
    lists.address("four@remote.example", "four@remote.example", 2000000, "");
    format_chain chain;
    ASSERT_TRUE(vorl::enqueue::append_format_line(&chain, "format line", 11, 3));
    vstring from = vs("owner@site-a.example");
    ASSERT_EQ(vorl::enqueue::record_return_entries(c_, &from, lists.orig, lists.bad, lists.why, lists.kinds, &chain),
              RP_OK);
    EXPECT_EQ(chain.first, nullptr);
    struct Want {
        const char *adr, *orig, *orig_type, *comment;
        mm_action_types action;
        int32_t cls, subject, detail, return_;
        bool has_detail;
    } const wants[] = {
        {"one@remote.example", "one@remote.example", "rfc822", "no such user", mm_action_failed, 5, 1, 1, 0, false},
        {"two@remote.example", "two@remote.example", "rfc822", "mailbox full", mm_action_failed, 5, 2, 3, 1, false},
        {"three@remote.example", "three@remote.example", "rfc822", "over quota", mm_action_delayed, 4, 2, 3, 0, false},
        // no kind node left: failed
        {"four@remote.example", "four@remote.example", "rfc822", nullptr, mm_action_failed, 5, 0, 0, 0, true},
    };
    int found = 0;
    for (const Want &w : wants) {
        SCOPED_TRACE(w.adr);
        const mm_notary *n = c_->mm_notary_recipients;
        while (n != nullptr && str(n->val) != w.adr) n = n->link;
        ASSERT_NE(n, nullptr);
        ++found;
        EXPECT_EQ(str(n->orig_val), w.orig);
        EXPECT_EQ(std::string(n->orig_val_type, sizeof(shortalfa)).substr(0, 6), w.orig_type);
        EXPECT_EQ(std::string(n->val_type, sizeof(shortalfa)).substr(0, 6), "rfc822");
        EXPECT_EQ(n->action, w.action);
        EXPECT_EQ(n->status_value.class_, w.cls);
        EXPECT_EQ(n->status_value.subject, w.subject);
        EXPECT_EQ(n->status_value.detail, w.detail);
        EXPECT_EQ(n->return_, w.return_);
        if (w.comment == nullptr) {
            EXPECT_EQ(n->status_comment, nullptr);
        } else {
            ASSERT_NE(n->status_comment, nullptr);
            EXPECT_EQ(str(n->status_comment->val), w.comment);
        }
        EXPECT_EQ(n->remote_mta, nullptr);
        EXPECT_EQ(n->diagnostic_code, nullptr);
        EXPECT_EQ(n->extra_headers, nullptr);
        EXPECT_EQ(chain_lines(n->detail), w.has_detail ? std::vector<std::string>{"3:format line"}
                                                        : std::vector<std::string>{});
        ASSERT_NE(n->envelope_from, nullptr);
        EXPECT_EQ(str(n->envelope_from->val), "owner@site-a.example");
    }
    EXPECT_EQ(found, 4);
}

// The class comes from the kind alone, whatever the number held; a kind
// outside the table is taken as failed.  Without a reason list no entry
// has a status comment.
TEST_F(Returns, TheKindSetsTheClass) {
    begin();
    const struct {
        int kind;
        mm_action_types recorded;
        int32_t cls;
    } rows[] = {
        {mm_action_failed, mm_action_failed, 5},       {mm_action_bounced, mm_action_bounced, 5},
        {mm_action_timedout, mm_action_timedout, 5},   {mm_action_security, mm_action_security, 5},
        {mm_action_delayed, mm_action_delayed, 4},     {mm_action_vacation, mm_action_vacation, 4},
        {mm_action_deferred, mm_action_deferred, 4},   {mm_action_delivered, mm_action_delivered, 2},
        {mm_action_read, mm_action_read, 2},           {mm_action_forwarded, mm_action_forwarded, 2},
        {mm_action_monitor, mm_action_monitor, 2},     {mm_action_prefix, mm_action_failed, 5},
        {mm_action_suffix, mm_action_forwarded, 5},    {77, mm_action_failed, 5},
        {-3, mm_action_failed, 5},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.kind);
        (void)mmc_wkill(c_);
        begin();
        bad_lists lists;
        lists.address("x@remote.example", "x@remote.example", 9005006, "why");
        lists.kind(row.kind);
        format_chain chain;
        vstring from{};
        ASSERT_EQ(vorl::enqueue::record_return_entries(c_, &from, lists.orig, lists.bad, nullptr, lists.kinds, &chain),
                  RP_OK);
        const mm_notary *n = c_->mm_notary_recipients;
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->action, row.recorded);
        EXPECT_EQ(n->status_value.class_, row.cls);
        EXPECT_EQ(n->status_value.subject, 5);
        EXPECT_EQ(n->status_value.detail, 6);
        EXPECT_EQ(n->status_comment, nullptr);
    }
}

// ---- the format lines ----

// The default's file alone; a further name without a variable brings the
// default after it; a further name with a file replaces the default; the
// detail text comes first with tag 2.  Each file's lines end in an empty
// line.
TEST_F(Returns, FormatLinesComeFromTheNamedFiles) {
    scoped_env def("VORL_TCP_LOCAL_ADDRESS_FORMAT", format_file("default.fmt", {"Default one", "Default two"}));
    scoped_env other("VORL_OTHER_ADDRESS_FORMAT", format_file("other.fmt", {"Other line"}));
    scoped_env empty_var("VORL_EMPTY_ADDRESS_FORMAT", "");
    scoped_env missing("VORL_GONE_ADDRESS_FORMAT", inst_.table() + "/no-such.fmt");
    const std::vector<std::string> deflines = {"3:Default one", "3:Default two", "3:"};
    const struct {
        const char *names, *detail;
        std::vector<std::string> want;
    } rows[] = {
        {"TCP_LOCAL", "", deflines},
        {"TCP_LOCAL,L", "", deflines},
        {"TCP_LOCAL,OTHER", "", {"3:Other line", "3:"}},
        {"TCP_LOCAL,OTHER,GONE", "", {"3:Other line", "3:", "3:Default one", "3:Default two", "3:"}},
        {"TCP_LOCAL,EMPTY", "", deflines},
        {"TCP_LOCAL", "Delivery was tried by tcp_local.",
         {"2:Delivery was tried by tcp_local.", "3:Default one", "3:Default two", "3:"}},
        {"", "only detail", {"2:only detail"}},
        {"NOTHING", "", {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.names);
        EXPECT_EQ(chain_for(row.names, row.detail), row.want);
    }
}

// A line past 8191 characters is cut and the reading goes on at the next
// line; no more than 1000 lines are taken from a file.
TEST_F(Returns, FormatFilesAreReadWithinBounds) {
    const std::string longest(8191, 'x');
    std::vector<std::string> lines = {longest + "tail dropped", longest, "after"};
    scoped_env def("VORL_TCP_LOCAL_ADDRESS_FORMAT", format_file("long.fmt", lines));
    EXPECT_EQ(chain_for("TCP_LOCAL"), (std::vector<std::string>{"3:" + longest, "3:" + longest, "3:after", "3:"}));

    std::vector<std::string> many;
    for (int i = 0; i < 1500; ++i) many.push_back("line " + std::to_string(i));
    scoped_env big("VORL_MANY_ADDRESS_FORMAT", format_file("many.fmt", many));
    const std::vector<std::string> got = chain_for("MANY");
    ASSERT_EQ(got.size(), 1001u);
    EXPECT_EQ(got[999], "3:line 999");
    EXPECT_EQ(got[1000], "3:");
}

// A variable naming a symbolic link (even to a good file), a directory or
// a device gives nothing, and the default is read in its place.
TEST_F(Returns, FormatFilesMustBeRegularFiles) {
    const std::string good = format_file("good.fmt", {"Good"});
    const std::string link = inst_.table() + "/link.fmt";
    fs::create_symlink(good, link);
    const std::string dir = inst_.table() + "/dir.fmt";
    fs::create_directory(dir);
    scoped_env def("VORL_TCP_LOCAL_ADDRESS_FORMAT", good);
    for (const std::string &target : {link, dir, std::string("/dev/null")}) {
        SCOPED_TRACE(target);
        scoped_env named("VORL_ODD_ADDRESS_FORMAT", target);
        EXPECT_EQ(chain_for("ODD"), std::vector<std::string>{});
        EXPECT_EQ(chain_for("TCP_LOCAL,ODD"), (std::vector<std::string>{"3:Good", "3:"}));
    }
}

// A process whose effective group differs from its real one does not
// trust its environment: the variables are not looked at.
TEST_F(Returns, AnUntrustedEnvironmentNamesNoFormatFile) {
    if (geteuid() != 0) GTEST_SKIP() << "changing the effective group needs root";
    scoped_env def("VORL_TCP_LOCAL_ADDRESS_FORMAT", format_file("trusted.fmt", {"Trusted"}));
    ASSERT_EQ(chain_for("TCP_LOCAL"), (std::vector<std::string>{"3:Trusted", "3:"}));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setegid(getgid() + 1) != 0) _exit(2);
        if (os_environment_trusted()) _exit(3);
        format_chain chain;
        vstring names = vs("TCP_LOCAL"), detail{};
        vorl::enqueue::build_format_chain(&chain, &names, &detail);
        _exit(chain.first == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: lines were read; 2: setegid failed; 3: still trusted";
}

// ---- whole returns ----

// The dequeued message returned with three bad addresses: the steps in
// their debug lines, the lists freed, and the notification in the
// process channel's queue (multipart/report, one Status per recipient,
// the text part ending in the format lines).  Until the notification
// writer exists the end of the submission fails: the return then reports
// 169 and tells the operator.
TEST_F(Returns, TheMessageGoesBackWithItsBadAddresses) {
    ASSERT_NO_FATAL_FAILURE(queue_and_open());
    scoped_env def("VORL_TCP_LOCAL_ADDRESS_FORMAT", format_file("default.fmt", {"Format line one", "Format line two"}));
    bad_lists lists;
    lists.three_addresses();
    channels_.get("tcp_local")->master_debug = TRUE;
    vorl::test::OperatorCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    vorl::test::debug_capture debug;
    const rp_replyval result = return_message(&lists);
    const std::string lines = debug.text();
    EXPECT_TRUE(lists.all_null());
    EXPECT_TRUE(q_->qu_eof_flag);  // the whole message was copied
    size_t at = 0;
    for (const char *step : {"mm_return_bad_messages called.\n", "  Initializing MM for submission.\n",
                             "  Initializing message to be returned.\n", "  Format processing.\n",
                             "  Address list processing.\n", "  Address list complete.\n", "  Copy message.\n",
                             "  Finish submission.\n"}) {
        at = lines.find(step, at);
        ASSERT_NE(at, std::string::npos) << step << lines;
    }
    const std::vector<std::string> messages = catcher.drain();
    EXPECT_TRUE(rp_isgood(result)) << result << lines;
    EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(messages);
    EXPECT_EQ(lines.find("Unexpected error"), std::string::npos) << lines;
    std::string files;
    for (const std::string &f : process_queue()) files += " " + vorl::test::shell_quote(f);
    ASSERT_FALSE(files.empty());
    int status = -1;
    const std::string out = vorl::test::run_command(
        "python3 " + vorl::test::shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/enqueue/returns_check.py") + files +
            " --status one@remote.example=5.1.1 --status two@remote.example=5.2.3"
            " --status three@remote.example=4.2.3 --last 'Format line one' --last 'Format line two' 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
}

// An empty final-address list submits nothing: no context, no debug line
// past the first two, nothing queued, no operator message; the other
// lists are still freed.  The plain form has the same effect.
TEST_F(Returns, AnEmptyListMakesNothing) {
    ASSERT_NO_FATAL_FAILURE(queue_and_open());
    channels_.get("tcp_local")->master_debug = TRUE;
    vorl::test::OperatorCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "mm_return_bad_messages" : "reply form");
        bad_lists lists;
        bad_lists::append(&lists.orig, "rfc822;one@remote.example");
        bad_lists::append(&lists.why, "no such user");
        lists.kind(mm_action_failed);
        lists.kind(mm_action_delayed);
        vorl::test::debug_capture debug;
        if (plain) {
            vstring names = vs("TCP_LOCAL"), d{};
            mm_return_bad_messages(channels_.get("tcp_local"), &from_, &envid_, &lists.orig, &lists.bad, &lists.why,
                                   &lists.kinds, TRUE, &names, &d, q_, quci_rbtxt, quci_rtxt);
        } else {
            EXPECT_EQ(return_message(&lists), RP_NOOP);
        }
        EXPECT_TRUE(lists.all_null());
        const std::string lines = debug.text();
        EXPECT_NE(lines.find("  Initializing MM for submission.\n"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("  Initializing message to be returned."), std::string::npos) << lines;
        EXPECT_TRUE(process_queue().empty());
        EXPECT_TRUE(catcher.drain().empty());
    }
}

// A step that fails ends the return at once: the early exit's debug line,
// no further step, the failure returned and told to the operator, the
// lists freed.  Without wipe the caller keeps its lists.
TEST_F(Returns, AFailedStepEndsTheReturn) {
    ASSERT_NO_FATAL_FAILURE(queue_and_open());
    channels_.get("tcp_local")->master_debug = TRUE;
    vorl::test::OperatorCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    const auto refuse = [](void *) -> rp_replyval { return RP_FOPN; };
    for (bool wipe : {true, false}) {
        SCOPED_TRACE(wipe);
        bad_lists lists;
        lists.address("one@remote.example", "one@remote.example", 5001001, "no such user");
        vstring names = vs("TCP_LOCAL"), d{};
        vorl::test::debug_capture debug;
        EXPECT_EQ(mm_return_bad_messages_reply(channels_.get("tcp_local"), &from_, &envid_, &lists.orig, &lists.bad,
                                               &lists.why, &lists.kinds, wipe ? TRUE : FALSE, &names, &d, q_, refuse,
                                               quci_rtxt),
                  RP_FOPN);
        const std::string lines = debug.text();
        EXPECT_NE(lines.find("  Initializing message to be returned.\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find("Unexpected error in mm_return_bad_messages.\n"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("  Format processing."), std::string::npos) << lines;
        EXPECT_EQ(lists.all_null(), wipe);
        const std::vector<std::string> messages = catcher.drain();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find("RETURNFAIL, Undeliverable message from <sender@site-a.example>"),
                  std::string::npos)
            << messages[0];
        EXPECT_TRUE(process_queue().empty());
    }
    // Without master_debug the return writes no debug line of its own.
    channels_.get("tcp_local")->master_debug = FALSE;
    bad_lists lists;
    lists.address("one@remote.example", "one@remote.example", 5001001, "no such user");
    vorl::test::debug_capture debug;
    vstring names = vs("TCP_LOCAL"), d{};
    EXPECT_EQ(mm_return_bad_messages_reply(channels_.get("tcp_local"), &from_, &envid_, &lists.orig, &lists.bad,
                                           &lists.why, &lists.kinds, TRUE, &names, &d, q_, refuse, quci_rtxt),
              RP_FOPN);
    EXPECT_EQ(debug.text().find("mm_return_bad_messages"), std::string::npos) << debug.text();
}

}  // namespace
