// filter_eval_test.cc - the filters and the message description at the
// end of a submission, on site-a with its system filter, tcp_filtered's
// channel filter and the users' own filters: copies written when every
// filter ends in keep, the other actions taken per recipient; one emptied evaluation context shared by the
// filters of a recipient; a failing filter left with the error action
// alone; the analysis made once per handling pair; a part limit holding
// the message; the sample collector; and the conversion pass at the
// source running a service on a part, the copy read back by python3's
// email package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "enqueue/submission_kit.h"
#include "enqueue/wtend_internal.h"
#include "support/msgfile_check.h"
#include "support/operator_catcher.h"
#include "support/testkit.h"
#include "vorl/config/readers.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/enqueue/settings.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::str;
using vorl::test::vs;
using vorl::enqueue::describe_it;
using vorl::enqueue::evaluate_sieve;

// Service entries of the test's copy of site-a's conversions: text parts
// of messages from l that ask for the "tagger" service go through the
// converter tests' service command, which relabels the part and puts the
// service's name in front of every body line; "breaker" runs the variant
// that fails half-way.
std::string service_entries() {
    std::string entries;
    for (const char *name : {"tagger", "breaker"})
        entries += std::string("\n\nin-chan=l; in-type=text; in-subtype=plain; service=") + name +
                   ";\n  service-command=\"/usr/bin/python3 " VORL_SOURCE_DIR "/tests/peers/line_service.py " +
                   (std::string(name) == "tagger" ? "changed" : "fail") + " 'SERVICE'\"\n";
    return entries;
}

class FilterEval : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site(true);
        // Two filters of one recipient: the channel's sets a variable,
        // vic's reads it.
        inst_.write_table("filters/vic.filter", "if marker == \"one\" {\n    discard;\n}\n");
        inst_.write_table("conversions", vorl::test::read_file(inst_.table() + "/conversions") + service_entries());
        start_site();
    }

    // The filter of the recipient's chain whose name ends in suffix.
    static mm_expression *filter(const mm_address *a, const std::string &suffix) {
        for (const mm_sieve *s = a->sieve; s != nullptr; s = s->next)
            if (s->exp != nullptr && str(s->exp->name).ends_with(suffix)) return s->exp;
        return nullptr;
    }
    wtend_state state() {
        wtend_state s{};
        s.context = c_;
        return s;
    }
};

constexpr char kPlain[] =
    "From: sender@site-a.example\nTo: joe@filtered.site-a.example\nSubject: %s\n"
    "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <f1@site-a.example>\n%s\nbody line\n";

std::string plain(const std::string &subject, const std::string &extra = "") {
    char buf[512];
    snprintf(buf, sizeof buf, kPlain, subject.c_str(), extra.c_str());
    return buf;
}

// site-a's system filter, the channel filter and joe's own filter all run
// and none of them asks for anything on a plain message: both copies are
// written as usual.
TEST_F(FilterEval, FiltersEndingInKeepWriteTheCopies) {
    begin();
    to("joe@filtered.site-a.example");
    to("alice@site-a.example");
    mm_address *joe = recipient("joe@tcp-filtered-daemon.site-a.example", "tcp_filtered");
    ASSERT_NE(joe, nullptr);
    ASSERT_NE(filter(joe, "joe.filter"), nullptr);
    ASSERT_NE(filter(joe, "channel.filter"), nullptr);
    text(plain("hello"));
    rp_replyval result = 0;
    const rp_bufstruct r = end(&result);
    EXPECT_EQ(result, RP_OK);
    EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    const std::vector<std::string> files = queue_files(true);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[0].starts_with("l/")) << files[0];
    EXPECT_TRUE(files[1].starts_with("tcp_filtered/")) << files[1];
    std::vector<std::string> paths;
    for (const std::string &f : files) paths.push_back(inst_.queue() + "/" + f);
    EXPECT_TRUE(vorl::test::msgfile_read(paths));
}

// The actions take effect per recipient (the filter results' own tests
// show each one): the channel filter's discard sends joe to the
// bitbucket (FILTER_DISCARD's default) while alice keeps her copy; joe's
// fileinto gives a copy to his folder's address instead of his own; the
// system filter's hold writes every copy held.
TEST_F(FilterEval, OtherActionsTakeEffectPerRecipient) {
    struct Row {
        const char *why;
        std::string message;
        std::vector<std::string> recipients;  // per file: directory and addresses
    } rows[] = {
        {"channel filter discards", plain("hello", "X-Site-A-Internal: yes\n"), {"l: alice@site-a.example"}},
        {"joe's filter files into a folder", plain("the invoice"),
         {"l: alice@site-a.example", "tcp_filtered: joe+Invoices@tcp-filtered-daemon.site-a.example"}},
        {"the system filter holds", plain("hello", "X-Site-A-Scan: infected\n"),
         {"l: alice@site-a.example (held)", "tcp_filtered: joe@tcp-filtered-daemon.site-a.example (held)"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        begin();
        to("joe@filtered.site-a.example");
        to("alice@site-a.example");
        text(row.message);
        rp_replyval result = 0;
        const rp_bufstruct r = end(&result);
        EXPECT_EQ(result, RP_OK);
        EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
        std::vector<std::string> got;
        for (const std::string &f : queue_files(true)) {
            const std::string bytes = vorl::test::read_file(inst_.queue() + "/" + f);
            std::string line = f.substr(0, f.find('/')) + ":";
            // The recipient lines: those after the envelope's "m;" line
            // that are no option lines.
            size_t at = bytes.find("\r\nm;");
            for (at = bytes.find("\r\n", at + 2); at != std::string::npos && bytes.compare(at + 2, 2, "\x01\x01") != 0;
                 at = bytes.find("\r\n", at + 2)) {
                const std::string l = bytes.substr(at + 2, bytes.find("\r\n", at + 2) - at - 2);
                if (l.size() < 2 || l[1] != ';') line += " " + l;
            }
            got.push_back(line + (f.ends_with(".HELD") ? " (held)" : ""));
            std::filesystem::remove(inst_.queue() + "/" + f);
        }
        EXPECT_EQ(got, row.recipients);
    }
}

// The filters of one recipient run in one evaluation context, emptied in
// between: the variable the channel's filter set is undefined in vic's,
// whose run fails; the failure leaves the error action alone and the text.
TEST_F(FilterEval, FiltersOfARecipientShareOneEmptiedContext) {
    inst_.write_table("channel.filter", "marker = \"one\";\nkeep;\n");
    begin();
    to("vic@filtered.site-a.example");
    text(plain("hello"));
    mm_address *vic = recipient("vic@tcp-filtered-daemon.site-a.example", "tcp_filtered");
    ASSERT_NE(vic, nullptr);
    mm_expression *first = filter(vic, "channel.filter"), *second = filter(vic, "vic.filter");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    wtend_state s = state();
    const vstring address = vs("vic@tcp-filtered-daemon.site-a.example");
    evaluate_sieve(first, &s, &address);
    ASSERT_NE(first->mm_exp_eval_res, nullptr);
    EXPECT_EQ(first->mm_exp_eval_res->handling, MM_HANDLING_KEEP);
    mm_eval_context *shared = c_->mm_int_eval_context;
    ASSERT_NE(shared, nullptr);
    evaluate_sieve(second, &s, &address);
    EXPECT_EQ(c_->mm_int_eval_context, shared);
    ASSERT_NE(second->mm_exp_eval_res, nullptr);
    EXPECT_EQ(second->mm_exp_eval_res->handling, MM_HANDLING_ERROR);
    EXPECT_EQ(str(second->mm_exp_eval_res->reason), "Undefined function or variable \"marker\" referenced");
    // The context points at no filter or recipient of this run afterwards.
    EXPECT_NE(shared->econtext, first);
    EXPECT_NE(shared->econtext, second);
    EXPECT_EQ(shared->envelope_to, nullptr);
}

// Actions taken before a run fails do not count: only the error action
// and its text are left, and a second run of the same filter starts from
// an empty record.
TEST_F(FilterEval, AFailingFilterLeavesOnlyTheError) {
    inst_.write_table("filters/vic.filter", "discard;\nkeep;\nx = nothere;\n");
    begin();
    to("vic@filtered.site-a.example");
    text(plain("hello"));
    mm_address *vic = recipient("vic@tcp-filtered-daemon.site-a.example", "tcp_filtered");
    ASSERT_NE(vic, nullptr);
    mm_expression *x = filter(vic, "vic.filter");
    ASSERT_NE(x, nullptr);
    wtend_state s = state();
    const vstring address = vs("vic@tcp-filtered-daemon.site-a.example");
    for (int run = 0; run < 2; ++run) {
        evaluate_sieve(x, &s, &address);
        ASSERT_NE(x->mm_exp_eval_res, nullptr);
        EXPECT_EQ(x->mm_exp_eval_res->handling, MM_HANDLING_ERROR);
        EXPECT_EQ(str(x->mm_exp_eval_res->reason), "Undefined function or variable \"nothere\" referenced");
    }
}

constexpr char kTwoParts[] =
    "From: sender@site-a.example\nTo: alice@site-a.example\nSubject: parts\n"
    "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <p1@site-a.example>\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\n\n"
    "preamble\n--b1\nContent-Type: text/plain; charset=utf-8\nContent-service: tagger\n\nfirst line\nsecond line\n"
    "--b1\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nAAECAwQF\n"
    "--b1--\n";

// The analysis is made once for a handling pair and again when the pair
// changes; a record the caller marked survives only the first case.
TEST_F(FilterEval, TheMessageIsDescribedOncePerHandlingPair) {
    begin();
    to("alice@site-a.example");
    text(kTwoParts);
    wtend_state s = state();
    describe_it(&s);
    ASSERT_NE(s.describe_first, nullptr);
    int parts = 0;
    for (const da_describe *d = s.describe_first; d != nullptr; d = d->next) ++parts;
    EXPECT_EQ(parts, 3);  // the multipart and its two parts
    EXPECT_EQ(str(s.describe_first->next->csubtype), "plain");
    s.describe_first->new_charset_index = 4242;
    describe_it(&s);
    EXPECT_EQ(s.describe_first->new_charset_index, 4242);
    s.use_da_message_handling = da_message_delete;
    describe_it(&s);
    ASSERT_NE(s.describe_first, nullptr);
    EXPECT_EQ(s.describe_first->new_charset_index, -1);
    EXPECT_EQ(s.prev_da_message_handling, da_message_delete);
    EXPECT_FALSE(c_->mm_held);
    da_dispose_describe_list(&s.describe_first);
}

// A part limit given as a negative number holds the message instead of
// failing it: the operator hears of it, and with service conversions on
// the whole submission writes its copy held.
TEST_F(FilterEval, APartLimitHoldsTheMessage) {
    mm_master_table->max_mime_parts = -1;
    mm_master_table->held_sndopr = TRUE;
    vorl::test::OperatorCatcher operator_;
    ASSERT_TRUE(operator_.ok());
    begin();
    to("alice@site-a.example");
    text(kTwoParts);
    ASSERT_EQ(mmc_set_miscellaneous(c_, 2), RP_OK);
    rp_replyval result = 0;
    const rp_bufstruct r = end(&result);
    EXPECT_EQ(result, RP_OK);
    EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    const std::vector<std::string> files = queue_files(true);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].ends_with(".HELD")) << files[0];
    const std::optional<std::string> message = operator_.next();
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find("HELDMSG, Max MIME part/level limit exceeded; message has been marked .HELD automatically."),
              std::string::npos)
        << *message;
}

// The sample collector takes the line end off and puts CR LF back once
// for a complete line; a piece goes on without one; the sample stops at
// 8192 characters.
TEST_F(FilterEval, TheSampleCollectorEndsEachCompleteLineOnce) {
    begin();
    struct Piece {
        std::string text;
        da_flags flags;
    } pieces[] = {{"Subject: hi\r\n", 0}, {"From: a", 1}, {"@b\n", 0}, {"", 0}, {"body\r", 0}};
    c_->mm_body_line.length = 0;
    c_->mm_send_line_count = 0;
    for (const Piece &p : pieces) {
        bigvstring b = vorl::test::big(p.text);
        EXPECT_EQ(mm_send_line(c_, &b, p.flags), RP_OK);
    }
    EXPECT_EQ(std::string(c_->mm_body_line.body, c_->mm_body_line.length),
              "Subject: hi\r\nFrom: a@b\r\n\r\nbody\r\n");
    EXPECT_EQ(c_->mm_send_line_count, 4);
    EXPECT_EQ(c_->mm_body_line_flags, 0);
    const bigvstring longline = vorl::test::big(std::string(BIGVSTRING_CAPACITY, 'x'));
    EXPECT_EQ(mm_send_line(c_, &longline, 1), RP_OK);
    EXPECT_EQ(c_->mm_body_line.length, BIGVSTRING_CAPACITY);
    EXPECT_EQ(c_->mm_body_line_flags, 1);
}

// The part a service entry names is converted once at the source: the
// queued copy is the converted message, its text part relabelled and
// rewritten by the service (with no line break of its own at its end, as
// sent), its other part as sent.
constexpr char kPartsOracle[] = R"PY(
import email.parser, email.policy, json, sys
data = json.load(open(sys.argv[1]))
assert len(data) == 1, data
t = list(data.values())[0]["text"]
raw = ("\n".join(t["header_lines"] + [""] + t["body_lines"]) + "\n").encode("latin-1")
msg = email.parser.BytesParser(policy=email.policy.default).parsebytes(raw)
print("subject", msg["subject"])
for part in msg.iter_parts():
    body = part.get_payload(decode=True)
    print(part.get_content_type(), part.get("content-description", "-"), repr(body))
)PY";

TEST_F(FilterEval, TheSourcePassRunsTheServiceOfAPart) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0);
    begin();
    to("alice@site-a.example");
    text(kTwoParts);
    ASSERT_EQ(mmc_set_miscellaneous(c_, 2), RP_OK);
    rp_replyval result = 0;
    const rp_bufstruct r = end(&result);
    EXPECT_EQ(result, RP_OK);
    EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    const std::vector<std::string> files = queue_files(true);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].ends_with(".HELD"));
    std::string json;
    ASSERT_TRUE(vorl::test::msgfile_read({inst_.queue() + "/" + files[0]}, &json));
    vorl::test::TempDir dir;
    int status = -1;
    const std::string out = vorl::test::run_command(
        "python3 " + dir.write("oracle.py", kPartsOracle) + " " + dir.write("data.json", json) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "subject parts\n"
              "text/plain tagger b'tagger: first line\\ntagger: second line'\n"
              "application/octet-stream - b'\\x00\\x01\\x02\\x03\\x04\\x05'\n");
    // Nothing of the service is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(inst_.tmp()) || !std::filesystem::exists(inst_.tmp()));
}

// A service that fails leaves no copy cut short: the submission fails
// and nothing is queued or left behind.
TEST_F(FilterEval, AFailingServiceQueuesNothing) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0);
    std::string message = kTwoParts;
    message.replace(message.find("Content-service: tagger"), 23, "Content-service: breaker");
    begin();
    to("alice@site-a.example");
    text(message);
    ASSERT_EQ(mmc_set_miscellaneous(c_, 2), RP_OK);
    rp_replyval result = 0;
    const rp_bufstruct r = end(&result);
    EXPECT_EQ(result, RP_FCRT);
    EXPECT_EQ(r.rp_val, RP_FCRT);
    EXPECT_EQ(str(r.rp_line), "error converting the message with the services it asks for");
    EXPECT_TRUE(queue_files().empty());
    EXPECT_TRUE(std::filesystem::is_empty(inst_.tmp()) || !std::filesystem::exists(inst_.tmp()));
}

}  // namespace
