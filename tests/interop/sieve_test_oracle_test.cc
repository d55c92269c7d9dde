// sieve_test_oracle_test.cc - filters run on real messages against an
// outside Sieve interpreter.
//
// Debian's sieve-test (dovecot-sieve) runs each script of the shared table
// (interop/sieve_table.h) on its message.  Our side compiles the same
// script with the quick interface and runs it on a submission context
// built from the same bytes (header through the header reader, body in
// chunks, sizes from the bytes, block_size 1), with the same envelope
// sender and recipient.  Both sides are reduced to the table's outcome
// line and judged by the row.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interop/sieve_table.h"
#include "sieve/filter_run_kit.h"
#include "support/filter_message.h"
#include "support/testkit.h"
#include "vorl/config/master.h"
#include "vorl/sieve/filter.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::str;
using namespace vorl::test::sieve_table;

// What the quick run recorded, its lists put in the order made.
Evaluated evaluated(const mm_expression_eval_results &res) {
    Evaluated e;
    e.handling = res.handling;
    e.folders = vorl::test::texts(res.fileintolist);
    std::reverse(e.folders.begin(), e.folders.end());
    e.redirects = vorl::test::texts(res.redirectlist);
    std::reverse(e.redirects.begin(), e.redirects.end());
    e.reject = str(res.reject);
    e.days = res.vacation.days;
    e.subject = str(res.vacation.stext);
    e.text = vorl::test::chain_text(res.vacation.atext);
    return e;
}

// The configuration the size test and the action limits read: block_size
// 1, the default limits.  A started configuration is kept as it is, with
// block_size checked.
void configure() {
    static mm_master_record record{};
    if (mm_master_table == nullptr) {
        record.block_size = 1;
        record.max_redirectops = 32;
        record.max_fileintoops = 10;
        mm_master_table = &record;
    }
    ASSERT_EQ(mm_master_table->block_size, 1);
}

// Our outcome of script on the message, and the failure text if any.
Outcome run_ours(const Message &msg, const std::string &script, std::string *why) {
    vorl::test::FilterMessage fm(msg.raw, msg.sender);
    vorl::test::QuickFilter quick(fm.context());
    if (quick.context() == nullptr || quick.context()->econtext == nullptr ||
        quick.context()->econtext->mm_exp_eval_res == nullptr) {
        ADD_FAILURE() << "no quick evaluation context";
        Outcome failed;
        failed.error = true;
        return failed;
    }
    vstring rcpt = vorl::test::vs(kRecipient);
    quick.context()->envelope_to = &rcpt;
    const vorl::test::FilterOutcome run = quick.run(script);
    mm_expression_eval_results &res = quick.results();
    if (!run.ok) {
        res.handling |= MM_HANDLING_ERROR;
        res.reason = vorl::test::vs(run.reason);
        *why = run.reason;
    }
    Outcome o = outcome_of(evaluated(res));
    quick.context()->envelope_to = nullptr;
    return o;
}

class SieveTestOracle : public ::testing::TestWithParam<Row> {};

TEST_P(SieveTestOracle, SameOutcomeUnlessRecorded) {
    SieveTest peer;
    VORL_REQUIRE_PEER(!peer.program.empty(), "sieve-test (dovecot-sieve)");
    configure();
    const Row &row = GetParam();
    const Message &msg = message(row.message);
    std::string report;
    const std::string theirs = peer.outcome(row, &report);
    std::string why;
    const std::string ours = run_ours(msg, row.ours.empty() ? row.script : row.ours, &why).line();
    expect_row(row, theirs, ours, report, why);
}

INSTANTIATE_TEST_SUITE_P(Rfc5228, SieveTestOracle, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// The messages are what they claim to be: a header line over 8192
// characters, a body over 32 KB, CR LF line ends, an empty sender.
TEST(SieveTestMessages, CoverTheCases) {
    EXPECT_GT(message("long-header").raw.find(" needle"), 8192u);
    EXPECT_GT(message("big-body").raw.size(), 3u * 32768u);
    EXPECT_NE(message("crlf").raw.find("\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(message("empty-sender").sender.empty());
    EXPECT_EQ(messages().size(), 12u);
}

}  // namespace
