// filter_results_test.cc - what the users' and the system's filter
// actions do to a submission on site-a: the copies written on the
// filtered channel, the discard channels by FILTER_DISCARD, redirected
// recipients in the deferred entry (read back by the message file
// reader), fileinto copies, held files, the temporary vacation failure,
// the notification entries as recorded on the context, and the
// notifications made of them (read back by python3's email package; they
// wait for the notification writer).
//
// joe's own filter is reached through tcp_filtered's filter template
// (filters/joe.filter); his address there is kJoe.  The channel filter
// only discards internal traffic and the system filter is out unless a
// test writes its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enqueue/queue_effects.h"
#include "enqueue/submission_kit.h"
#include "enqueue/text_internal.h"
#include "enqueue/wtend_internal.h"
#include "support/debug_capture.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/notary.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/reply.h"

namespace {

using vorl::test::read_file;
using vorl::test::run_command;
using vorl::test::shell_quote;
using vorl::test::str;

constexpr char kJoe[] = "joe@tcp-filtered-daemon.site-a.example";

std::string message(const std::string &subject = "hello") {
    return "From: sender@site-a.example\nTo: joe@filtered.site-a.example\nSubject: " + subject +
           "\nDate: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <fr1@site-a.example>\n\nbody line\n";
}

class FilterResults : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override { lay_site(); }

    // joe's filter, then the site started.
    void filter(const std::string &script, const std::string &options = "") {
        inst_.write_table("filters/joe.filter", script);
        if (!options.empty()) add_options(options);
        start_site();
    }
    // One submission to joe (and the others given); the reply.  debug
    // holds the end's debug output at level 2.
    rp_bufstruct send(const std::string &text_ = message(), const std::vector<std::string> &more = {},
                      int32_t joe_flags = 0) {
        begin();
        to("joe@filtered.site-a.example");
        for (const std::string &a : more) to(a);
        if (joe_flags != 0) {
            mm_address *joe = recipient(kJoe, "tcp_filtered");
            EXPECT_NE(joe, nullptr);
            if (joe != nullptr) joe->delivery_flags |= joe_flags;
        }
        text(text_);
        vorl::test::debug_capture capture;
        c_->mm_context_debug = 2;
        const rp_bufstruct r = end();
        debug_ = capture.text();
        return r;
    }
    // What the queue holds (queue_effects.h).
    std::vector<std::string> queued() { return vorl::test::queue_effects(inst_.queue(), queue_files()); }
    size_t count(const std::string &what) const {
        size_t n = 0;
        for (size_t at = debug_.find(what); at != std::string::npos; at = debug_.find(what, at + 1)) ++n;
        return n;
    }
    std::string debug_;
};

struct Outcome {
    const char *why;
    const char *script;
    std::vector<std::string> queued;  // "queue address flags"
    int32_t joe_flags = 0;
};

// Per script, the recipients queued: keep, the implicit keep, a discard
// that keeps, a discard to filter_discard (FILTER_DISCARD 2) marked
// 0x20, a recipient discarded before that keeps its copy, a
// redirect to joe himself that keeps, several folders as copies on the
// same channel (the template's addresses, flag 1), none of them filtered
// again; a user's hold writes no held file.
TEST_F(FilterResults, EachActionPlacesTheCopies) {
    const std::string tcp = "tcp_filtered ";
    const std::string keep_joe = tcp + kJoe + " 0";
    const Outcome rows[] = {
        {"keep", "keep;\n", {keep_joe}},
        {"implicit keep", "if false { discard; }\n", {keep_joe}},
        {"a user's hold does nothing", "hold;\n", {keep_joe}},
        {"keep and discard", "discard;\nkeep;\n", {keep_joe}},
        {"discard", "discard;\n", {std::string("filter_discard ") + kJoe + " 32"}},
        {"discarded before", "discard;\n", {tcp + kJoe + " 32"}, 0x20},
        {"redirect to oneself", "redirect \"joe@tcp-filtered-daemon.site-a.example\";\n", {keep_joe}},
        {"two folders",
         "require \"fileinto\";\nfileinto \"A\";\nfileinto \"B\";\n",
         {tcp + "joe+A@tcp-filtered-daemon.site-a.example 0", tcp + "joe+B@tcp-filtered-daemon.site-a.example 0"}},
        {"folder and keep", "require \"fileinto\";\nfileinto \"A\";\nkeep;\n",
         {tcp + "joe+A@tcp-filtered-daemon.site-a.example 0", keep_joe}},
    };
    filter("keep;\n", "FILTER_DISCARD=2\n");
    for (const Outcome &row : rows) {
        SCOPED_TRACE(row.why);
        inst_.write_table("filters/joe.filter", row.script);
        const rp_bufstruct r = send(message(), {}, row.joe_flags);
        EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
        std::vector<std::string> got = queued();
        std::vector<std::string> want = row.queued;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << debug_;
        EXPECT_EQ(count("  Checking sieve results for address: "), 1u) << debug_;
        for (const std::string &f : queue_files()) EXPECT_FALSE(f.ends_with(".HELD")) << f;
        if (row.joe_flags != 0) {
            EXPECT_EQ(count("    Ignore discard disables discard action.\n"), 1u) << debug_;
        }
        for (const std::string &f : queue_files()) std::filesystem::remove(f);
    }
}

// FILTER_DISCARD 1 sends a discarded recipient to the bitbucket: nothing
// is queued, the delivery is logged to the bitbucket channel, and joe is
// never filtered twice.
TEST_F(FilterResults, DiscardToTheBitbucketIsLogged) {
    const std::string log = inst_.log() + "/mail.log_current";
    inst_.set_tailor("VORL_PRIMARY_LOG", log);
    inst_.write_table("filters/joe.filter", "discard;\n");
    add_options("LOG_FILENAME=1\nFILTER_DISCARD=1\n");
    start_site();
    channels_.get("bitbucket")->logging = TRUE;
    const rp_bufstruct r = send();
    EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    EXPECT_TRUE(queue_files().empty()) << ::testing::PrintToString(queue_files());
    EXPECT_EQ(count("Sieve discard result:\n"), 1u) << debug_;
    ASSERT_TRUE(std::filesystem::exists(log)) << debug_;
    std::string actions;
    for (const auto &rec : vorl::test::log_records(log)) {
        EXPECT_EQ(rec.at("filename"), "/dev/null");
        actions += rec.at("to") + ":" + rec.at("action") + "(" + rec.at("source_channel") + ">" +
                   rec.at("dest_channel") + ")";
    }
    EXPECT_EQ(actions, std::string(kJoe) + ":E(l>bitbucket)" + kJoe + ":D(bitbucket>)");
}

// A redirect makes a new recipient with flag 0x100 in the deferred entry
// (the reprocess channel's queue); joe himself keeps no copy.
TEST_F(FilterResults, RedirectDefersANewRecipient) {
    filter("redirect \"carol@remote.example\";\n");
    const rp_bufstruct r = send();
    EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    EXPECT_EQ(queued(), (std::vector<std::string>{"reprocess carol@remote.example 256"})) << debug_;
    EXPECT_NE(debug_.find("  adding carol@remote.example to list of addresses to send to\n"), std::string::npos);
}

// A system filter's hold writes the copy held: a ".HELD" file without a
// queue cache entry.
TEST_F(FilterResults, SystemHoldWritesAHeldFile) {
    inst_.write_table("vorl.filter", "hold;\n");
    filter("keep;\n");
    const rp_bufstruct r = send();
    EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    const std::vector<std::string> files = queue_files(true);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("tcp_filtered/")) << files[0];
    EXPECT_TRUE(files[0].ends_with(".HELD")) << files[0];
    EXPECT_EQ(debug_.find("Creating queue cache entry"), std::string::npos) << debug_;
}

// The notice history cannot be written (its name is a directory): the
// vacation check fails for now, so joe's copy is deferred to be filtered
// again, and none is written on tcp_filtered.
TEST_F(FilterResults, ATemporaryVacationFailureDefersTheRecipient) {
    filter("require \"vacation\";\nvacation :subject \"Away\" :addresses [\"joe@filtered.site-a.example\"] "
           "\"I am away\";\n");
    ASSERT_EQ(mkdir((inst_.table() + "/filters/joe.filter-vnhf").c_str(), 0700), 0);
    const rp_bufstruct r = send();
    EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    EXPECT_EQ(queued(), (std::vector<std::string>{std::string("reprocess ") + kJoe + " 0"})) << debug_;
    EXPECT_NE(debug_.find("  temporary sieve vacation failure; reprocess later\n"), std::string::npos) << debug_;
}

// An error result on a non-delivery notification is ignored: the implicit
// keep writes the copy.
TEST_F(FilterResults, AnErrorOnANotificationIsIgnored) {
    filter("x = nothere;\n");
    const rp_bufstruct r = send(message(), {}, 0x200);
    EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    EXPECT_EQ(queued(), (std::vector<std::string>{std::string("tcp_filtered ") + kJoe + " 512"})) << debug_;
    EXPECT_NE(debug_.find("Sieve error result, but ignoring since this is an NDN\n"), std::string::npos) << debug_;
}

// ---- notifications ----

// The entries recorded for joe, read off the context before any
// notification is written: his filters are evaluated and acted on for
// tcp_filtered the way the end of the submission does it.
class FilterEntries : public FilterResults {
  protected:
    const mm_notary *act(const std::string &text_ = message()) {
        begin();
        to("joe@filtered.site-a.example");
        text(text_);
        EXPECT_LT(vorl::enqueue::finish_text(c_), 128);
        const int32_t index = channel_ptr_to_index(channels_.get("tcp_filtered"));
        mm_address *head = c_->mm_channel_addresses[index];
        mmc_flatten_addresses(c_, head);
        mm_address *joe = recipient(kJoe, "tcp_filtered");
        EXPECT_NE(joe, nullptr);
        if (joe == nullptr) return nullptr;
        state_.context = c_;
        state_.pending = &pending_;
        const vstring address = vorl::test::vs(kJoe);
        for (mm_sieve *f = joe->sieve; f != nullptr; f = f->next) {
            vorl::enqueue::evaluate_sieve(f->exp, &state_, &address);
            f->mm_exp_eval_res = f->exp->mm_exp_eval_res;
            f->exp->mm_exp_eval_res = nullptr;
        }
        c_->mm_destination_channel = channels_.get("tcp_filtered");
        c_->mm_reprocessing = reprocessing_ ? TRUE : FALSE;
        vorl::enqueue::act_on_filter_results(&state_, head, index);
        processed_ = joe->processed;
        return c_->mm_notary_recipients;
    }
    static std::string text_of(const vstringl *v) { return v != nullptr ? str(v->val) : std::string(); }
    wtend_pending pending_;
    wtend_state state_{};
    int processed_ = -1;
    bool reprocessing_ = false;
};

struct Entry {
    const char *why;
    const char *script;
    mm_action_types action;
    int32_t status_class;
    const char *comment;
    const char *detail;  // the one detail line, tagged 2 for the failures
    bool processed;      // joe gets no copy
};

// reject and error: failed, 5.0.0, the Part's comment, the text as the
// reason detail; vacation: 4.0.0 with the subject as comment and the
// notice text, whose lines now belong to the entry.  All to the sender
// (the return address: stored as none), return type 1, of joe.
TEST_F(FilterEntries, NotificationActionsRecordTheirEntries) {
    const Entry rows[] = {
        {"reject", "require \"reject\";\nreject \"Not wanted here\";\n", mm_action_failed, 5,
         "Rejected by filter processing", "Not wanted here", true},
        {"error", "x = nothere;\n", mm_action_failed, 5, "Mailbox filter evaluation error",
         "Undefined function or variable \"nothere\" referenced", true},
        {"vacation",
         "require \"vacation\";\nvacation :subject \"Away\" :addresses [\"joe@filtered.site-a.example\"] "
         "\"I am away\";\n",
         mm_action_vacation, 4, "Away", "I am away", false},
    };
    filter("keep;\n");
    for (const Entry &row : rows) {
        SCOPED_TRACE(row.why);
        inst_.write_table("filters/joe.filter", row.script);
        vorl::test::debug_capture capture;
        const mm_notary *n = act();
        ASSERT_NE(n, nullptr) << capture.text();
        EXPECT_EQ(n->link, nullptr);
        EXPECT_EQ(n->action, row.action);
        EXPECT_EQ(n->return_, 1);
        EXPECT_EQ(n->status_value.class_, row.status_class);
        EXPECT_EQ(n->status_value.subject, 0);
        EXPECT_EQ(n->status_value.detail, 0);
        EXPECT_EQ(str(n->val), kJoe);
        EXPECT_EQ(str(n->orig_val), "joe@filtered.site-a.example");
        EXPECT_EQ(text_of(n->envelope_from), "");
        EXPECT_EQ(text_of(n->status_comment), row.comment);
        ASSERT_NE(n->detail, nullptr);
        EXPECT_EQ(std::string(n->detail->val.body, static_cast<size_t>(n->detail->val.length)), row.detail);
        if (row.action == mm_action_failed) {
            EXPECT_EQ(n->detail->index, reinterpret_cast<void *>(2));
            EXPECT_EQ(n->detail->link, nullptr);
        }
        EXPECT_EQ(processed_ != 0, row.processed);
        mmc_wkill(c_);
    }
}

// A vacation check that fails for now while the message is being
// reprocessed defers nothing: joe keeps his copy.
TEST_F(FilterEntries, ATemporaryVacationFailureWhileReprocessingKeeps) {
    filter("require \"vacation\";\nvacation :subject \"Away\" :addresses [\"joe@filtered.site-a.example\"] "
           "\"I am away\";\n");
    ASSERT_EQ(mkdir((inst_.table() + "/filters/joe.filter-vnhf").c_str(), 0700), 0);
    reprocessing_ = true;
    EXPECT_EQ(act(), nullptr);
    EXPECT_EQ(c_->mm_wadr_deferred, nullptr);
    EXPECT_EQ(processed_, 0);
}

// A system filter's monitor: an entry per monitor address with the
// address as envelope from, monitor 2.0.0 "Copied by monitor filter",
// return type 2; joe keeps his copy.  A user's monitor records nothing.
TEST_F(FilterEntries, SystemMonitorRecordsAnEntryPerAddress) {
    inst_.write_table("vorl.filter", "monitor \"audit@site-a.example\";\nmonitor \"second@site-a.example\";\n");
    filter("monitor \"user@site-a.example\";\n");
    std::vector<std::string> got;
    for (const mm_notary *n = act(); n != nullptr; n = n->link)
        got.push_back(text_of(n->envelope_from) + " " + std::to_string(n->action) + " " + std::to_string(n->return_) +
                      " " + std::to_string(n->status_value.class_) + "." +
                      std::to_string(n->status_value.subject) + "." +
                      std::to_string(n->status_value.detail) + " " + text_of(n->status_comment) + " " +
                      str(n->val));
    std::sort(got.begin(), got.end());
    const std::string tail = std::string(" 10 2 2.0.0 Copied by monitor filter ") + kJoe;
    EXPECT_EQ(got, (std::vector<std::string>{"audit@site-a.example" + tail, "second@site-a.example" + tail}));
    EXPECT_EQ(processed_, 0);
}


struct Notice {
    const char *why;
    const char *script;
    std::string effect;   // the notification's line in queue_effects
    std::string comment;  // the status comment, found in the notification
};

// The queue holds the row's notification, its comment in it, and joe's
// copy on tcp_filtered when kept.
void expect_notice(const std::vector<std::string> &effects, const std::vector<std::string> &files, const Notice &row,
                   bool kept) {
    EXPECT_NE(std::find(effects.begin(), effects.end(), row.effect), effects.end()) << ::testing::PrintToString(effects);
    bool commented = false;
    for (const std::string &f : files)
        commented |= f.find("/process/") != std::string::npos && read_file(f).find(row.comment) != std::string::npos;
    EXPECT_TRUE(commented) << row.comment;
    const std::string copy = std::string("tcp_filtered ") + kJoe + " 0";
    EXPECT_EQ(std::find(effects.begin(), effects.end(), copy) != effects.end(), kept);
}

// reject and error fail joe with 5.0.0 and their comment and write no
// copy; a system filter's monitor reports 2.0.0 and keeps it; vacation
// sends a text/plain notice to the sender.
TEST_F(FilterResults, NotificationActionsRecordTheirEntries) {
    const Notice rows[] = {
        {"reject", "require \"reject\";\nreject \"Not wanted here\";\n", "process multipart/report failed 5.0.0",
         "Rejected by filter processing"},
        {"error", "x = nothere;\n", "process multipart/report failed 5.0.0", "Mailbox filter evaluation error"},
        {"vacation",
         "require \"vacation\";\nvacation :subject \"Away\" :addresses [\"joe@filtered.site-a.example\"] "
         "\"I am away\";\n",
         "process text/plain - -", "I am away"},
    };
    filter("keep;\n");
    for (const Notice &row : rows) {
        SCOPED_TRACE(row.why);
        inst_.write_table("filters/joe.filter", row.script);
        const rp_bufstruct r = send();
        EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
        const std::vector<std::string> files = queue_files();
        expect_notice(queued(), files, row, std::string(row.why) == "vacation");
        for (const std::string &f : files) std::filesystem::remove(f);
    }
}

TEST_F(FilterResults, SystemMonitorReportsAndKeeps) {
    inst_.write_table("vorl.filter", "monitor \"audit@site-a.example\";\n");
    filter("keep;\n");
    const rp_bufstruct r = send();
    ASSERT_NE(debug_.find("    Sieve result: [ "), std::string::npos) << debug_;
    EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    expect_notice(queued(), queue_files(),
                  Notice{"monitor", "", "process multipart/report monitor 2.0.0", "Copied by monitor filter"}, true);
}

}  // namespace
