// wtend_test.cc - whole submissions through the context calls on site-a:
// the files written per run of like recipients, read back by the
// independent message-file reader and their text by python3's email
// package, the replies, the refusals that write nothing, the bitbucket
// channel's deliveries in the message log, message/partial parts put
// back together by a reassembler of our own, reason records and held
// files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "enqueue/submission_kit.h"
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
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::str;
using vorl::test::vs;
using Rows = std::vector<std::vector<std::string>>;

// The oracle over the reader's JSON (argv[1]) and the message as sent
// (argv[2]).  Mode "whole" prints one row per file: name, recipients,
// the verdict on its text, its reason records.  Mode "partial" prints a
// row per part (number, total, recipients), then the count of distinct
// part ids and of distinct Message-Ids, the fields of the enclosed header
// of part 1, and the verdict on the message put back together from the
// parts (RFC 2046, 5.2.2).  A verdict is "same" when the header holds our
// Received field first and then exactly the fields sent, and the body is
// the body sent.
constexpr char kOracle[] = R"PY(
import email.parser, email.policy, json, os, sys

POLICY = email.policy.default
DROPPED = ("message-id", "encrypted", "mime-version", "subject")

def parse(raw, headersonly=False):
    return email.parser.BytesParser(policy=POLICY).parsebytes(raw, headersonly=headersonly)

def fields_of(msg):
    return [(k, str(v)) for k, v in msg.items()]

def verdict(raw, original):
    copy, sent = parse(raw), parse(original)
    fields, problems = fields_of(copy), []
    if fields and fields[0][0].lower() == "received" and fields[0][1].startswith("from "):
        fields = fields[1:]
    else:
        problems.append("no Received field first")
    got = sorted((k.lower(), v) for k, v in fields)
    want = sorted((k.lower(), v) for k, v in fields_of(sent))
    if got != want:
        problems.append("extra %r missing %r" % ([f for f in got if f not in want], [f for f in want if f not in got]))
    if copy.get_payload() != sent.get_payload():
        problems.append("body differs: %r" % copy.get_payload()[:200])
    return "; ".join(problems) or "same"

def raw_text(t):
    return ("\n".join(t["header_lines"] + [""] + t["body_lines"]) + "\n").encode("latin-1")

def raw_fields(lines):
    out = []
    for line in lines:
        if line[:1] in (" ", "\t") and out:
            out[-1][1].append(line)
        else:
            out.append((line.split(":", 1)[0].strip().lower(), [line]))
    return out

def recipients(r):
    return ",".join(x["address"] for x in r["recipients"])

def records(r):
    return ";".join(x["when"] + "=" + x["why"].rstrip("\n") for x in r["records"])

data = json.load(open(sys.argv[1]))
original = open(sys.argv[2], "rb").read()
mode = sys.argv[3]
root = sys.argv[4]
if mode == "whole":
    for name in sorted(data):
        r = data[name]
        print("\t".join([os.path.relpath(name, root), recipients(r), verdict(raw_text(r["text"]), original), records(r)]))
    sys.exit(0)

parts = []
for name in sorted(data):
    r = data[name]
    outer = parse(raw_text(r["text"]), headersonly=True)
    ct = outer["Content-Type"]
    if ct.content_type != "message/partial":
        print("\t".join(["not a part", os.path.relpath(name, root), ct.content_type]))
        continue
    parts.append((int(ct.params["number"]), ct.params.get("total", "-"), ct.params["id"], str(outer["Message-ID"]), r))
parts.sort(key=lambda p: p[0])
for number, total, _, _, r in parts:
    print("\t".join(["part", str(number), total, recipients(r)]))
print("\t".join(["ids", str(len({p[2] for p in parts}))]))
print("\t".join(["message-ids", str(len({p[3] for p in parts}))]))
body = []
for _, _, _, _, r in parts:
    body += r["text"]["body_lines"]
enclosed = body[:body.index("")] if "" in body else body
print("\t".join(["enclosed", ",".join(sorted(n for n, _ in raw_fields(enclosed)))]))
outer = [l for n, ls in raw_fields(parts[0][4]["text"]["header_lines"])
         if not n.startswith("content-") and n not in DROPPED for l in ls]
whole = ("\n".join(outer + body) + "\n").encode("latin-1")
print("\t".join(["reassembled", verdict(whole, original)]))
)PY";

class Wtend : public vorl::test::SubmissionTest<> {
  protected:
    // Options a group of cases adds to site-a's.
    virtual std::string extra_options() const { return ""; }

    void SetUp() override {
        lay_site();  // filters are not written yet: the system filter stays out
        inst_.set_tailor("VORL_PRIMARY_LOG", log_path());
        add_options("LOG_FILENAME=1\n" + extra_options());
        start_site();
    }

    std::string log_path() const { return inst_.log() + "/mail.log_current"; }

    // The oracle's rows over every file below the queue, each read first
    // by the independent reader; the message as sent is original.
    Rows oracle(const std::string &original, const char *mode) {
        const std::vector<std::string> files = queue_files();
        std::string json;
        EXPECT_FALSE(files.empty());
        EXPECT_TRUE(vorl::test::msgfile_read(files, &json));
        vorl::test::TempDir dir;
        const std::string script = dir.write("oracle.py", kOracle), data = dir.write("data.json", json),
                          sent = dir.write("sent", original);
        int status = -1;
        const std::string out = vorl::test::run_command("python3 " + script + " " + data + " " + sent + " " + mode +
                                                            " " + inst_.queue() + " 2>&1",
                                                        &status);
        EXPECT_EQ(status, 0) << out;
        return split_rows(out);
    }
    // The message log, read by the log line grammar.
    std::vector<std::map<std::string, std::string>> log_records() const { return vorl::test::log_records(log_path()); }
    static Rows split_rows(const std::string &out) {
        Rows rows;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> row;
            size_t start = 0;
            for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
                row.push_back(line.substr(start, tab - start));
            row.push_back(line.substr(start));
            rows.push_back(row);
        }
        return rows;
    }
};

constexpr char kMessage[] =
    "From: sender@site-a.example\nTo: a@site-a.example\nSubject: hello\n"
    "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <m1@site-a.example>\n\nbody line 1\nbody line 2\n";

// The recipients of each file, in file and recipient order sorted, with
// every file's text checked against the message sent.
std::vector<std::string> files_of(const Rows &rows) {
    std::vector<std::string> files;
    for (const std::vector<std::string> &row : rows) {
        EXPECT_EQ(row.size(), 4u);
        if (row.size() < 4) continue;
        EXPECT_EQ(row[2], "same") << row[0];
        std::vector<std::string> rs;
        std::stringstream list(row[1]);
        for (std::string r; std::getline(list, r, ',');) rs.push_back(r);
        std::sort(rs.begin(), rs.end());
        std::string joined;
        for (const std::string &r : rs) joined += (joined.empty() ? "" : " ") + r;
        files.push_back(joined);
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST_F(Wtend, ASubmissionIsWrittenNamedAndRead) {
    begin();
    to("alice@site-a.example");
    to("bob@site-a.example");
    to("carol@site-a.example");
    to("someone@remote.example");
    text(kMessage);
    submit();
    const Rows rows = oracle(kMessage, "whole");
    EXPECT_EQ(files_of(rows), (std::vector<std::string>{"alice@site-a.example bob@site-a.example carol@site-a.example",
                                                        "someone@remote.example"}));
    // One "E" line per recipient, naming its file.
    std::map<std::string, std::string> file_of;
    for (const std::vector<std::string> &row : rows) {
        std::stringstream list(row[1]);
        for (std::string r; std::getline(list, r, ',');) file_of[r] = inst_.queue() + "/" + row[0];
    }
    const auto records = log_records();
    ASSERT_EQ(records.size(), 4u);
    for (const auto &r : records) {
        EXPECT_EQ(r.at("action"), "E");
        EXPECT_EQ(r.at("filename"), file_of[r.at("to")]) << r.at("to");
    }
}

// Which like recipients share a file, per channel setting.
TEST_F(Wtend, RunsOfLikeRecipientsShareFiles) {
    struct Case {
        const char *what;
        std::function<void(SavedChannels &)> channel;
        std::vector<std::pair<std::string, std::string>> recipients;  // envelope From (or empty), address
        std::vector<std::string> files;
    } cases[] = {
        {"addrsperfile 3, seven recipients", [](SavedChannels &ch) { ch.get("l")->addrsperfile = 3; },
         {{"", "u1@site-a.example"}, {"", "u2@site-a.example"}, {"", "u3@site-a.example"},
          {"", "u4@site-a.example"}, {"", "u5@site-a.example"}, {"", "u6@site-a.example"},
          {"", "u7@site-a.example"}},
         {"u1@site-a.example u2@site-a.example u3@site-a.example",
          "u4@site-a.example u5@site-a.example u6@site-a.example", "u7@site-a.example"}},
        {"multiplicity single", [](SavedChannels &ch) { ch.get("l")->multiplicity = 0; },
         {{"", "a@site-a.example"}, {"", "b@site-a.example"}, {"", "c@site-a.example"}},
         {"a@site-a.example", "b@site-a.example", "c@site-a.example"}},
        {"single_system, two remote hosts", [](SavedChannels &) {},
         {{"", "x@one.example"}, {"", "y@one.example"}, {"", "z@two.example"}},
         {"x@one.example y@one.example", "z@two.example"}},
        // The envelope From compares as an address: its domain without
        // regard to case, its local part exactly.
        {"envelope From differing in case", [](SavedChannels &) {},
         {{"Owner@site-a.example", "a@site-a.example"}, {"Owner@SITE-A.EXAMPLE", "b@site-a.example"},
          {"owner@site-a.example", "c@site-a.example"}},
         {"a@site-a.example b@site-a.example", "c@site-a.example"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (const std::string &f : queue_files()) std::filesystem::remove(f);
        k.channel(channels_);
        begin();
        for (const auto &[from, address] : k.recipients) {
            if (!from.empty()) envelope_from(from);
            to(address);
        }
        text(kMessage);
        submit();
        EXPECT_EQ(files_of(oracle(kMessage, "whole")), k.files);
        channels_.restore();
        channels_.get("l")->validatelocal = 0;
    }
}

// Refusals write nothing and say why.
TEST_F(Wtend, RefusalsWriteNothing) {
    const std::string eight = std::string(kMessage) + "caf\xe9\n";
    const std::string sensitive = "Sensitivity: Company-confidential\n" + std::string(kMessage);
    struct Case {
        const char *what;
        std::function<void(mm_context *, SavedChannels &)> before;  // after mmc_winit
        std::function<void(mm_context *)> after;                     // after the recipients
        bool recipients;
        std::string message;
        rp_replyval result, value;
        std::string line;
        int32_t status;
    } cases[] = {
        {"unnegotiated 8-bit text",
         [](mm_context *c, SavedChannels &ch) {
             ch.get("l")->eightbit = eight_strict;
             c->mm_8bitok = FALSE;
         },
         [](mm_context *) {}, true, eight, 9, 200, "message contains unnegotiated 8bit", 5006000},
        {"too sensitive", [](mm_context *, SavedChannels &) {}, [](mm_context *c) { c->mm_sensitivitylimit = 1; },
         true, sensitive, 9, 217, "message too sensitive for one or more paths used", 5007001},
        {"size limit", [](mm_context *, SavedChannels &) {}, [](mm_context *c) { c->mm_blocklimit = 0; }, true,
         kMessage, 9, 224, "message size exceeds the size limit of 0 blocks computed for this transaction", 5003004},
        {"line limit", [](mm_context *, SavedChannels &) {}, [](mm_context *c) { c->mm_linelimit = 3; }, true,
         kMessage, 9, 224, "a message exceeds the line limit of 3 lines computed for this transaction", 5003004},
        {"disk space", [](mm_context *, SavedChannels &) {}, [](mm_context *c) { c->mm_disklimit = 0; }, true,
         kMessage, 224, 224, "message exceeds disk space available at this time", 4003004},
        {"disk space, failures per recipient", [](mm_context *c, SavedChannels &) { c->mm_wadr_picky = 2; },
         [](mm_context *c) { c->mm_disklimit = 0; }, true, kMessage, 224, 224,
         "message exceeds disk space available at this time", 4003004},
        {"no recipient", [](mm_context *, SavedChannels &) {}, [](mm_context *) {}, false, kMessage, 9, 138,
         "no addressees", 5005000},
        {"no recipient, quietly", [](mm_context *c, SavedChannels &) { c->mm_wadr_picky = 32; },
         [](mm_context *) {}, false, kMessage, 9, 9, "no addressees", 2000000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        begin();
        k.before(c_, channels_);
        if (k.recipients) {
            to("alice@site-a.example");
            to("someone@remote.example");
        }
        k.after(c_);
        text(k.message);
        rp_replyval result = 0;
        const rp_bufstruct r = end(&result);
        EXPECT_EQ(result, k.result);
        EXPECT_EQ(r.rp_val, k.value);
        EXPECT_EQ(str(r.rp_line), k.line);
        EXPECT_EQ(r.os_val1, k.status);
        EXPECT_EQ(queue_files(), std::vector<std::string>{});
        channels_.restore();
        channels_.get("l")->validatelocal = 0;
    }
}

TEST_F(Wtend, BitbucketRecipientsAreLoggedAsDeliveredToTheNullDevice) {
    channels_.get("bitbucket")->logging = TRUE;  // site-a's defaults come after it
    begin();
    c_->mm_force_bitbucket = TRUE;
    to("alice@site-a.example");
    to("bob@site-a.example");
    text(kMessage);
    submit();
    EXPECT_EQ(queue_files(), std::vector<std::string>{});
    // Per recipient: entered from l into the bitbucket, delivered there.
    std::map<std::string, std::string> actions;
    for (const auto &r : log_records()) {
        EXPECT_EQ(r.at("filename"), "/dev/null");
        actions[r.at("to")] += r.at("action") + "(" + r.at("source_channel") + ">" + r.at("dest_channel") + ")";
    }
    const std::string entered_and_delivered = "E(l>bitbucket)D(bitbucket>)";
    EXPECT_EQ(actions, (std::map<std::string, std::string>{{"alice@site-a.example", entered_and_delivered},
                                                           {"bob@site-a.example", entered_and_delivered}}));
}

TEST_F(Wtend, ReasonRecordsFollowTheBodyOfEveryFile) {
    channels_.get("l")->multiplicity = 0;
    begin();
    to("alice@site-a.example");
    to("bob@site-a.example");
    reason("first when", "first why");
    reason("second when", "second why\n");
    text(kMessage);
    submit();
    const Rows rows = oracle(kMessage, "whole");
    ASSERT_EQ(rows.size(), 2u);
    for (const std::vector<std::string> &row : rows) {
        ASSERT_EQ(row.size(), 4u);
        EXPECT_EQ(row[2], "same");
        EXPECT_EQ(row[3], "first when=first why;second when=second why") << row[0];
    }
}

TEST_F(Wtend, AHeldMessageGetsAHeldFile) {
    begin();
    to("alice@site-a.example");
    text(kMessage);
    c_->mm_held = TRUE;  // as the header fix-up's loop check leaves it
    submit();
    const Rows rows = oracle(kMessage, "whole");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(files_of(rows), std::vector<std::string>{"alice@site-a.example"});
    EXPECT_TRUE(rows[0][0].ends_with(".HELD")) << rows[0][0];
}

// Sizes counted in bytes, so that a destination's maxblocks is a byte
// count.
class WtendBytes : public Wtend {
  protected:
    std::string extra_options() const override { return "BLOCK_SIZE=1\n"; }
};

TEST_F(WtendBytes, ACopyOverTheSplitLimitBecomesPartsThatReassemble) {
    std::string message =
        "From: sender@site-a.example\nTo: r1@remote.example\nSubject: big one\n"
        "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <big@site-a.example>\n"
        "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n\n";
    for (int i = 1; i <= 200; ++i)
        message += "line " + std::to_string(i) + " of a body long enough to need several parts\n";
    channels_.get("tcp_local")->maxblocks = 3000;
    begin();
    to("r1@remote.example");
    to("r2@remote.example");
    text(message);
    submit();
    const Rows rows = oracle(message, "partial");
    ASSERT_GE(rows.size(), 5u);
    const size_t parts = rows.size() - 4;
    EXPECT_GE(parts, 3u);
    for (size_t i = 0; i < parts; ++i) {
        ASSERT_EQ(rows[i].size(), 4u);
        EXPECT_EQ(rows[i][0], "part");
        EXPECT_EQ(rows[i][1], std::to_string(i + 1));
        EXPECT_EQ(rows[i][2], i + 1 == parts ? std::to_string(parts) : "-");
        EXPECT_EQ(rows[i][3], "r1@remote.example,r2@remote.example");
    }
    EXPECT_EQ(rows[parts], (std::vector<std::string>{"ids", "1"}));
    EXPECT_EQ(rows[parts + 1], (std::vector<std::string>{"message-ids", std::to_string(parts)}));
    // The enclosed header carries what a reassembler takes from it alone.
    EXPECT_EQ(rows[parts + 2], (std::vector<std::string>{
                                   "enclosed", "content-transfer-encoding,content-type,message-id,mime-version,subject"}));
    EXPECT_EQ(rows[parts + 3], (std::vector<std::string>{"reassembled", "same"}));
}

}  // namespace
