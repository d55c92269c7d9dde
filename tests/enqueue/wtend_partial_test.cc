// wtend_partial_test.cc - copies too large for their split limits, written
// as message/partial parts by whole submissions on site-a: the parts, put
// together again by an independent reading (the message-file reader's
// sections and Python's email package for the Content-Type parameters),
// give back the body that was sent, each line once and none lost, over a
// range of line limits and with a block limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enqueue/submission_kit.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

// Reads the parts of every copy with the message-file reader's sections
// (the reader's own check would parse a part's body as the message a
// message/* type announces, which only the first part opens) and Python's
// header parser, and prints, per part id, "ok" and the body put together
// (the inner header that opens the first part left out), or what is
// wrong with the parts.
constexpr char kJoin[] = R"PY(
import email.parser, os, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import msgfile_reader as reader
copies = {}
for name in sys.argv[2:]:
    with open(name, "rb") as f:
        lines = reader.split_lines(f.read())
    env, pos = reader.read_envelope(lines, 0)
    recipients, line, pos = reader.read_recipients(lines, pos, env)
    boundary, form = reader.boundary_of(line)
    section, pos = reader.read_text(lines, pos, boundary, form == "legacy")
    if reader.read_records(lines, pos, boundary):
        print("records in " + name); sys.exit(0)
    text = [reader.text(l) for l, _ in section]
    empty = text.index("")
    m = email.parser.HeaderParser().parsestr("\n".join(text[:empty]) + "\n\n")
    if m.get_content_type() != "message/partial":
        print("not a part: " + name); sys.exit(0)
    copies.setdefault(m.get_param("id"), []).append(
        (int(m.get_param("number")), m.get_param("total"), [r["address"] for r in recipients], text[empty + 1:]))
for key in sorted(copies):
    parts = sorted(copies[key], key=lambda p: p[0])
    n = len(parts)
    if [p[0] for p in parts] != list(range(1, n + 1)) or [p[1] for p in parts] != [None] * (n - 1) + [str(n)]:
        print("numbers %s totals %s" % ([p[0] for p in parts], [p[1] for p in parts])); continue
    if any(p[2] != parts[0][2] for p in parts):
        print("recipients differ: %s" % [p[2] for p in parts]); continue
    lines = [l for p in parts for l in p[3]]
    print("ok %d parts to %s" % (n, ",".join(parts[0][2])))
    print("\n".join(lines[lines.index("") + 1:]))
)PY";

class WtendPartial : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();  // filters are not written yet: the system filter stays out
        start_site();
        script_ = scratch_.file("join.py");
        std::ofstream(script_) << kJoin;
    }

    // One submission to two recipients on l with the split limits given;
    // the reply.
    rp_bufstruct submit(const std::string &message, int32_t maxlines, int32_t maxblocks) {
        begin();
        for (const char *a : {"alice@site-a.example", "bob@site-a.example"}) to(a);
        c_->mm_maxlines = maxlines;
        c_->mm_maxblocks = maxblocks;
        text(message);
        rp_replyval result = 0;
        const rp_bufstruct reply = end(&result);
        EXPECT_EQ(result, RP_OK);
        return reply;
    }

    // The copies' parts put together (see kJoin); the files removed.
    std::string joined() {
        const std::vector<std::string> names = vorl::test::msgfile_names(inst_.queue());
        std::string command = "python3 " + vorl::test::shell_quote(script_) + " " +
                              vorl::test::shell_quote(std::string(VORL_SOURCE_DIR) + "/tools/msgfile_reader.py");
        for (const std::string &n : names) command += " " + vorl::test::shell_quote(n);
        const std::string out = vorl::test::run_command(command);
        for (const std::string &n : names) std::filesystem::remove(n);
        return out;
    }

    vorl::test::TempDir scratch_;
    std::string script_;
};

constexpr char kHeader[] = "From: sender@site-a.example\nSubject: parts\nMessage-ID: <p1@site-a.example>\n\n";

std::string numbered_lines(int n) {
    std::string body;
    for (int i = 0; i < n; ++i) body += "line " + std::to_string(i) + " of the body\n";
    return body;
}

// A limit the header alone passes (each part then holds one line), and
// every line limit from one that leaves a line or two per part to one
// that takes the body in two parts: each puts the last line of a part at
// another place, the place where the last part's longer Content-Type (it
// carries the total) tips a part over its limit among them.
TEST_F(WtendPartial, PartsGiveBackTheBodyAtEveryLineLimit) {
    const std::string body = numbered_lines(60);
    std::vector<int32_t> limits = {3};
    for (int32_t maxlines = 12; maxlines <= 45; ++maxlines) limits.push_back(maxlines);
    for (int32_t maxlines : limits) {
        SCOPED_TRACE("maxlines " + std::to_string(maxlines));
        const rp_bufstruct r = submit(kHeader + body, maxlines, MM_NO_LIMIT_VALUE);
        ASSERT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
        const std::string out = joined();
        ASSERT_EQ(out.compare(0, 3, "ok "), 0) << out;
        EXPECT_EQ(out.substr(out.find('\n') + 1), body);
    }
}

// Long lines against a block limit: the lines that open the body come
// once, in order, in the first parts.
TEST_F(WtendPartial, PartsGiveBackLongLinesUnderABlockLimit) {
    // No line limit on l: a line longer than the limit would have the copy
    // converted (encoded), which is not what is tested here.
    channels_.get("l")->linelength = 0;
    const std::string body =
        std::string(5000, 'a') + "\nshort\n" + std::string(10000, 'b') + "\n" + numbered_lines(30);
    const rp_bufstruct r = submit(kHeader + body, MM_NO_LIMIT_VALUE, 3);
    ASSERT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    const std::string out = joined();
    ASSERT_EQ(out.compare(0, 3, "ok "), 0) << out;
    EXPECT_EQ(out.substr(out.find('\n') + 1), body);
}

}  // namespace
