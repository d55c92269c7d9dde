// notify_kit.h - the fixture of the notification tests: a submission on
// site-a with the message log on, entries recorded on the context, and
// the process channel's files read back by tests/peers/dsn_check.py in
// the order they were written (the order of their log entries).
#ifndef VORL_TESTS_ENQUEUE_NOTIFY_KIT_H
#define VORL_TESTS_ENQUEUE_NOTIFY_KIT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "enqueue/submission_kit.h"
#include "support/debug_capture.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/enqueue/notary.h"

namespace vorl::test {

// Runs submissions on a test site and turns the notification files they leave in the process
// channel's queue into key/value records that tests can compare. SetUp() configures the site and
// its log, note() adds entries to the shared context c_, and notices() later pairs the queued
// files with the log. One run of the Python checker describes all the files, and its output is
// split up into Notice objects. Since the order comes from the log, clear_queue() empties queue
// and log together.
inline constexpr char kNotifyMessage[] =
    "From: sender@site-a.example\nTo: alice@site-a.example\nSubject: the original\n"
    "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <n1@site-a.example>\nMIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n\n"
    "body line 1\nbody line 2\nbody line 3\nbody line 4\nbody line 5\n";
// Must equal the number of body lines in kNotifyMessage; change the two together.
inline constexpr int kNotifyBodyLines = 5;

// The postmaster address notifications go to: the source channel l's
// returnaddress, else RETURN_ADDRESS.
inline std::string postmaster_address() {
    vstring address{};
    const mm_channel *l = nullptr;
    // Channel indexes run from 1 up to and including channel_table_use. The loop has no break, so
    // the last match wins, and the blank in "l " keeps longer names that start with l from
    // matching.
    for (int32_t i = 1; i <= mm_master_table->channel_table_use; ++i) {
        const mm_channel *ch = channel_index_to_ptr(i);
        if (ch != nullptr && std::strncmp(ch->chancode, "l ", 2) == 0) l = ch;
    }
    // An offset of 0 counts as no returnaddress; address then stays empty and the next line falls
    // back to the master table's value.
    if (l != nullptr && l->returnaddress > 0) mm_get_pool_string(&address, l->returnaddress);
    if (address.length <= 0) copyvstring(&address, &mm_master_table->return_address);
    return str(address);
}

// One notification file as the checker describes it.
struct Notice {
    std::string path;
    std::map<std::string, std::string> fields;
    std::string get(const std::string &key) const {
        const auto it = fields.find(key);
        return it == fields.end() ? std::string("<none>") : it->second;
    }
    std::string dump() const {
        std::string out = path + "\n";
        for (const auto &[k, v] : fields) out += "  " + k + "=" + v + "\n";
        return out;
    }
    // The returned part's kind ("whole", "lines", "header"; "plain" for a
    // plain report) and the recipients.
    std::string summary() const {
        const std::string type = get("returned.type");
        std::string out = type == "message/rfc822"       ? "whole"
                          : type == "text/plain"         ? "lines"
                          : type == "text/rfc822-headers" ? "header"
                          : get("content_type") == "text/plain" ? "plain"
                                                                : type;
        out += " to ";
        // Without a count the list is empty; a count that is not numeric makes std::stoi throw.
        const int n = std::stoi(fields.count("recipients.count") ? fields.at("recipients.count") : "0");
        for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + get("recipients." + std::to_string(i) + ".address");
        return out;
    }
};

class NotifyTest : public SubmissionTest<> {
  public:
    using SubmissionTest<>::c_;
    using SubmissionTest<>::channels_;

    void SetUp() override {
        lay_site();
        inst_.set_tailor("VORL_PRIMARY_LOG", log_path());
        // The options are added before start_site(). extra_options() is virtual and called from
        // SetUp(), not a constructor, so a derived fixture's override takes effect.
        add_options("LOG_FILENAME=1\n" + extra_options());
        start_site();
        channels_.get("process")->logging = TRUE;  // the notifications' log entries show their order
    }
    virtual std::string extra_options() const { return ""; }

    std::string log_path() const { return inst_.log() + "/mail.log_current"; }
    std::string process_queue() const { return inst_.queue() + "/process"; }
    std::vector<std::map<std::string, std::string>> log_records() const {
        if (!std::filesystem::exists(log_path())) return {};
        // The qualification is needed because this member hides the free function of the same
        // name.
        return vorl::test::log_records(log_path());
    }
    // Empties the queue and the log between the rows of a table.
    void clear_queue() {
        for (const std::string &f : queue_files()) std::filesystem::remove(f);
        std::filesystem::remove(log_path());
    }

    // Records one notification entry on the context.
    void note(mm_action_types kind, const std::string &address, mm_return_types return_ = 0,
              const std::string &sender = "", mm_status_value status = {5, 1, 1}, const std::string &comment = "",
              const std::string &original = "", const std::string &remote = "", const std::string &diagnostic = "",
              bigvstringl *detail = nullptr, he_line_buffer **extra = nullptr) {
        vstring from = vs(sender), orig = vs(original), a = vs(address), why = vs(comment), mta = vs(remote),
                diag = vs(diagnostic);
        char blank[41];
        std::memset(blank, ' ', 40);
        blank[40] = '\0';
        // ASSERT_EQ returns only from note(), so a calling test goes on after a failure here.
        ASSERT_EQ(mmc_wnadr(c_, &from, blank, &orig, blank, &a, kind, return_, &status, &why, &mta, &diag, detail,
                            extra, nullptr),
                  RP_OK);
    }

    // The process channel's files, in the order of their log entries.
    std::vector<Notice> notices() {
        std::vector<std::string> files;
        // Names ending in .tmp are skipped; the size test keeps substr from being given a
        // wrapped-around position for names under four characters.
        for (const std::string &f : files_below(process_queue()))
            if (f.size() < 4 || f.substr(f.size() - 4) != ".tmp") files.push_back(f);
        // Holds each file name once, at its first log entry, even if several entries name the same
        // file.
        std::vector<std::string> order;
        for (const auto &r : log_records())
            if (r.count("dest_channel") && r.at("dest_channel") == "process" && r.count("filename") &&
                std::find(order.begin(), order.end(), r.at("filename")) == order.end())
                order.push_back(r.at("filename"));
        // A file absent from the log compares as end() and sorts last, and the stable sort keeps
        // such files in listing order. With order {B, A}, files {A, B, C} become B, A, C.
        std::stable_sort(files.begin(), files.end(), [&](const std::string &a, const std::string &b) {
            return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
        });
        std::vector<Notice> out;
        if (files.empty()) return out;
        std::string command = "python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/dsn_check.py") +
                              " --flat";
        for (const std::string &f : files) command += " " + shell_quote(f);
        int status = -1;
        const std::string text = run_command(command + " 2>&1", &status);
        EXPECT_EQ(status, 0) << text;
        // Every file gets a Notice before the output is read, so one the checker says nothing
        // about still appears, with no fields.
        for (const std::string &f : files) out.push_back(Notice{f, {}});
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // Lines have the form path, tab, key=value. The search for '=' starts at the tab, so
            // one in the path does no harm and later ones stay in the value; lines lacking either
            // separator are ignored.
            const size_t tab = line.find('\t'), eq = line.find('=', tab);
            if (tab == std::string::npos || eq == std::string::npos) continue;
            const std::string file = line.substr(0, tab);
            for (Notice &n : out)
                if (n.path == file) n.fields[line.substr(tab + 1, eq - tab - 1)] = line.substr(eq + 1);
        }
        return out;
    }
};

}  // namespace vorl::test

#endif
