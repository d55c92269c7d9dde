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
// a submission adds (below).  The reply agrees: a plain keep queues one
// copy, anything else is refused (169) naming bob, since filter actions
// are not carried out yet; a script that does not compile refuses the
// recipient.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// What the listing of the filter results says bob's filter recorded;
// found false when the listing has no such filter.
Evaluated listed(const std::string &debug, bool *found, std::string *why) {
    Evaluated e;
    *found = false;
    bool in = false;
    for (const std::string &line : vorl::test::unstamped_lines(debug)) {
        if (line.starts_with("    Filter ")) {
            const size_t colon = line.rfind(": 0x");
            in = colon != std::string::npos && line.substr(0, colon).ends_with("/bob.filter");
            if (in) {
                *found = true;
                e.handling = static_cast<int32_t>(std::strtol(line.c_str() + colon + 4, nullptr, 16));
            }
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
        add_options("BLOCK_SIZE=1\nMAX_INTERNAL_BLOCKS=1000000\n");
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
    // The reply follows the outcome.
    if (ours == "store[INBOX]") {
        EXPECT_EQ(reply.rp_val, RP_MOK) << str(reply.rp_line);
        const std::vector<std::string> files = queue_files(true);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(files[0].starts_with("tcp_filtered/")) << files[0];
    } else if (!refused_recipient) {
        EXPECT_EQ(reply.rp_val, RP_FCRT);
        EXPECT_EQ(str(reply.rp_line), std::string("filter actions are not available in this version for ") + kRecipient);
        EXPECT_TRUE(queue_files().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc5228, FilterTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

}  // namespace
