// filter_table_test.cc - the scripts and messages of the sieve-test table
// (interop/sieve_table.h) run inside real submissions.
//
// Each row runs on a copy of site-a without its system filter and its
// tcp_filtered channel filter, where example.net is routed through
// tcp_filtered (keeping the address as written), block_size is 1 and the
// whole body stays in memory (the body tests search the body held there,
// not a part spilled to the scratch file).  The row's script is bob's own
// filter (filters/bob.filter); the row's message is submitted from l with
// the row's envelope sender to bob@example.net through the enqueue calls
// and mmc_wtend.  What bob's filter recorded is read from the listing of
// the filter results (debug level 2) and reduced to the table's outcome
// line; a size test's debug line shows the intake's count.  The outcome
// is judged against sieve-test's as the table says, less the differences
// a submission adds (below).  What the submission then did for bob,
// read from the queue (FILTER_DISCARD 2: discards are files too), is the
// same outcome; a script that does not compile refuses the recipient.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "enqueue/queue_effects.h"
#include "enqueue/submission_kit.h"
#include "interop/sieve_table.h"
#include "sieve/filter_run_kit.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

using namespace vorl::test::sieve_table;
using vorl::test::str;
using vorl::test::vs;

// A text of the filter listing with its backslash escapes undone.
std::string unescaped(const std::string &t) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (t[i] == '\\' && i + 3 < t.size() && t[i + 1] == 'x') {
            out += static_cast<char>(std::strtol(t.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += t[i];
        }
    }
    return out;
}

// The handling bits of the words of a "Sieve result: [ ... ]" line.
int32_t handling_of(const std::string &words) {
    static const std::map<std::string, int32_t> bits = {
        {"discard", MM_HANDLING_DISCARD}, {"bitbucket", MM_HANDLING_BITBUCKET}, {"reject", MM_HANDLING_REJECT},
        {"redirect", MM_HANDLING_REDIRECT}, {"vacation", MM_HANDLING_VACATION}, {"monitor", MM_HANDLING_MONITOR},
        {"hold", MM_HANDLING_HOLD}, {"keep", MM_HANDLING_KEEP}, {"reply", MM_HANDLING_REPLY},
        {"error", MM_HANDLING_ERROR}, {"fileinto", MM_HANDLING_FILEINTO}};
    int32_t handling = 0;
    std::istringstream in(words);
    for (std::string w; in >> w;) {
        const auto bit = bits.find(w);
        EXPECT_NE(bit, bits.end()) << w;
        if (bit != bits.end()) handling |= bit->second;
    }
    return handling;
}

// What the listing of the filter results says bob's filter recorded;
// found false when the listing has no such filter.
Evaluated listed(const std::string &debug, bool *found, std::string *why) {
    Evaluated e;
    *found = false;
    bool in = false;
    for (const std::string &line : vorl::test::unstamped_lines(debug)) {
        if (line.starts_with("   Sieve file: ")) {
            in = line.ends_with("/bob.filter");
            *found |= in;
            continue;
        }
        if (in && line.starts_with("    Sieve result: [ ") && line.ends_with("]")) {
            e.handling = handling_of(line.substr(20, line.size() - 21));
            continue;
        }
        if (!in || !line.starts_with("      ")) {
            in = false;
            continue;
        }
        const std::string item = line.substr(6);
        const std::string what = item.substr(0, item.find(' '));
        const std::string text = unescaped(item.substr(std::min(item.size(), what.size() + 1)));
        if (what == "fileinto") e.folders.push_back(text);
        else if (what == "redirect") e.redirects.push_back(text);
        else if (what == "reject") e.reject = text;
        else if (what == "reason") *why = text;
        else if (what == "vacation") e.days = std::atoi(text.c_str());
        else if (what == "subject") e.subject = text;
        else if (what == "text") e.text = text;
    }
    return e;
}

// What the submission did for bob as an outcome line: the folders of his
// copies on tcp_filtered (his own address is INBOX, "bob+F@..." folder
// F), the recipients redirected into the deferred entry in the order made
// (the entry lists them newest first), a discard to filter_discard, and
// the process channel's notifications: a failed report for a reject (its
// text as the filter gave it) or an error, a text/plain notice for a
// vacation (its days, subject and text as the filter gave them).
std::string effect_of(const std::vector<std::string> &effects, const Evaluated &e) {
    Outcome o;
    bool failed_report = false;
    for (const std::string &line : effects) {
        std::istringstream in(line);
        std::string queue, what, flags, status;
        in >> queue >> what >> flags >> status;
        if (queue == "tcp_filtered" && what.starts_with("bob")) {
            const size_t plus = what.find('+'), at = what.rfind('@');
            o.stores.push_back(plus != std::string::npos && plus < at ? what.substr(plus + 1, at - plus - 1) : "INBOX");
        } else if (queue == "reprocess" && flags == "256") {
            o.redirects.insert(o.redirects.begin(), what);
        } else if (queue == "filter_discard" && what.starts_with("bob")) {
            o.discard = true;
        } else if (queue == "process" && what == "multipart/report" && flags == "failed") {
            failed_report = true;
        } else if (queue == "process" && what == "text/plain") {
            o.vacation = true;
            o.days = e.days;
            o.subject = e.subject;
            o.text = printable(e.text);
        }
    }
    if (failed_report && (e.handling & MM_HANDLING_ERROR) != 0) return "error";
    if (failed_report) {
        o.reject = true;
        o.reject_text = printable(e.reject);
    }
    return o.line();
}

// Where a submission gives another outcome than sieve-test by what the
// intake does to the text: the row's outcome here.  The size the filters
// see is the intake's count: header lines without their line ends, the
// empty line ending the header not at all, CR bytes dropped, and every
// body line with the CR LF it has in the message file.  So "plain" is
// 197 here against its 199 bytes, "crlf" 85 against 93.
const std::map<std::string, std::string> &submission_differences() {
    static const std::map<std::string, std::string> all = {
        {"SizeOverLess", "store[INBOX]"},
        {"SizeUnderEqual", "discard"},
        {"SizeCountsCarriageReturns", "store[INBOX]"},
    };
    return all;
}

// Where what the submission did differs from what bob's filter recorded:
// the channel's recipient tree holds one copy per address, so a folder
// named twice is one copy (as sieve-test stores it once); a reject ends
// what is done for the recipient, so a discard beside it has no effect.
const std::map<std::string, std::string> &effect_differences() {
    static const std::map<std::string, std::string> all = {
        {"DuplicateFileinto", "store[A]"},
        {"RejectThenDiscard", "reject[Not wanted]"},
    };
    return all;
}

// The size the intake counts for a message, worked out from its bytes.
int64_t counted_size(const std::string &raw) {
    int64_t size = 0;
    bool header = true;
    std::istringstream in(raw);
    for (std::string line; std::getline(in, line);) {
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (header && line.empty()) header = false;
        else size += static_cast<int64_t>(line.size()) + (header ? 0 : 2);
    }
    return size;
}

class FilterTable : public vorl::test::SubmissionTest<::testing::TestWithParam<Row>> {
  protected:
    void SetUp() override {
        lay_site();
        // bob's own filter is his only one.
        std::filesystem::remove(inst_.table() + "/channel.filter");
        const std::string cnf = vorl::test::read_file(inst_.table() + "/vorl.cnf");
        const size_t at = cnf.find("filtered.site-a.example ");
        ASSERT_NE(at, std::string::npos);
        inst_.write_table("vorl.cnf", cnf.substr(0, at) +
                                          "example.net                    "
                                          "$U%example.net@tcp-filtered-daemon.site-a.example\n" +
                                          cnf.substr(at));
        add_options("BLOCK_SIZE=1\nMAX_INTERNAL_BLOCKS=1000000\nFILTER_DISCARD=2\n");
        const Row &row = GetParam();
        inst_.write_table("filters/bob.filter", row.ours.empty() ? row.script : row.ours);
        start_site();
    }

    // Submits the message to bob: our outcome line; the failure text if
    // any, the last reply, whether the recipient was refused (the filter
    // did not compile), and the debug output of the end of the submission.
    std::string submit(const Message &msg, std::string *why, rp_bufstruct *reply, bool *refused_recipient,
                       std::string *debug) {
        *refused_recipient = false;
        begin("l", msg.sender);
        std::string loading;
        {
            vorl::test::debug_capture capture;
            c_->mm_context_debug = 2;
            EXPECT_EQ(try_to(kRecipient, reply), RP_OK);
            c_->mm_context_debug = 0;
            loading = capture.text();
        }
        if (reply->rp_val >= 128) {  // the filter did not compile: the compiler's reason
            EXPECT_EQ(str(reply->rp_line), std::string("Filter syntax error: ") + kRecipient);
            *why = after(loading, "Error parsing filter expression: ");
            *refused_recipient = true;
            return "error";
        }
        text(msg.raw);
        vorl::test::debug_capture capture;
        c_->mm_context_debug = 2;
        *reply = end();
        *debug = capture.text();
        bool found = false;
        const Evaluated e = listed(*debug, &found, why);
        EXPECT_TRUE(found) << *debug;
        return outcome_of(e).line();
    }

};

TEST_P(FilterTable, SieveTestsOutcomeInASubmission) {
    SieveTest peer;
    VORL_REQUIRE_PEER(!peer.program.empty(), "sieve-test (dovecot-sieve)");
    const Row &row = GetParam();
    const Message &msg = message(row.message);
    std::string report;
    const std::string theirs = peer.outcome(row, &report);
    std::string why;
    rp_bufstruct reply{};
    bool refused_recipient = false;
    std::string debug;
    const std::string ours = submit(msg, &why, &reply, &refused_recipient, &debug);
    if (row.script.find("size :") != std::string::npos) {
        EXPECT_NE(debug.find("  message size (" + std::to_string(counted_size(msg.raw)) + ") "), std::string::npos)
            << debug;
    }
    const auto differs = submission_differences().find(row.name);
    if (differs != submission_differences().end()) {
        EXPECT_EQ(ours, differs->second) << "our failure: " << why;
        EXPECT_NE(ours, theirs) << "the submission's difference is gone";
    } else {
        expect_row(row, theirs, ours, report, why);
    }
    // What the submission did for bob is that outcome too; the actions
    // that make notifications wait for the notification writer.
    if (refused_recipient) {
        EXPECT_TRUE(queue_files().empty());
        return;
    }
    EXPECT_EQ(reply.rp_val, RP_MOK) << str(reply.rp_line);
    bool found = false;
    std::string ignored;
    const Evaluated e = listed(debug, &found, &ignored);
    const auto effect_differs = effect_differences().find(row.name);
    EXPECT_EQ(effect_of(vorl::test::queue_effects(inst_.queue(), queue_files()), e),
              effect_differs != effect_differences().end() ? effect_differs->second : ours)
        << debug;
}

INSTANTIATE_TEST_SUITE_P(Rfc5228, FilterTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

}  // namespace
