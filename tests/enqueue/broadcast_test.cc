// broadcast_test.cc - SEND, SAML and SOML submissions on site-a: what the
// terminals of logged-in users show and what is mailed as well.  The
// logged-in users are records in a login file of the test's own
// (utmpname) whose lines are pseudo-terminals the test opens and reads
// back at the master side; the terminal text is taken after
// "Message from ... at <date>" and its header read by python3's email
// package.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enqueue/submission_kit.h"
#include "support/msgfile_check.h"
#include "support/terminal_logins.h"
#include "support/testkit.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/settings.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"

namespace {

using vorl::test::add_login;
using vorl::test::Pty;
using vorl::test::str;
using vorl::test::vs;

// The terminal text read apart: the sender and date of the "Message from"
// line, then the header fields (by python3's email package) and the body
// lines, every line of the text having ended in CR LF.
struct Shown {
    std::string sender, date;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> body;
    size_t text_length = 0;   // the text after the "Message from" line
    bool crlf = true;         // every line ended in CR LF
};

// Prints the header's fields (argv[1]) as "name<TAB>value", then the
// date of the "Message from" line (argv[2]) as "(date)<TAB>" and its
// seconds from now.
constexpr char kHeaderReader[] = R"PY(
import email.parser, email.policy, email.utils, sys, time
msg = email.parser.BytesParser(policy=email.policy.default).parsebytes(open(sys.argv[1], "rb").read())
for name, value in msg.items():
    print(name + "\t" + str(value))
when = email.utils.parsedate_to_datetime(sys.argv[2])
print("(date)\t%d" % abs(when.timestamp() - time.time()))
)PY";

Shown read_shown(const std::string &seen) {
    Shown s;
    const std::string lead = "Message from ";
    const size_t start = seen.find(lead), eol = seen.find("\r\n", start);
    if (start != 0 || eol == std::string::npos) return s;
    const std::string first = seen.substr(lead.size(), eol - lead.size());
    const size_t at = first.rfind(" at ");
    s.sender = first.substr(0, at);
    s.date = at == std::string::npos ? "" : first.substr(at + 4);
    const std::string text = seen.substr(eol + 2);
    s.text_length = text.size();
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        lines.push_back(text.substr(pos, end - pos));
    s.crlf = pos == text.size();
    const auto blank = std::find(lines.begin(), lines.end(), std::string());
    std::string header;
    for (auto l = lines.begin(); l != blank; ++l) header += *l + "\n";
    if (blank != lines.end()) s.body.assign(blank + 1, lines.end());
    vorl::test::TempDir dir;
    const std::string script = dir.write("reader.py", kHeaderReader), raw = dir.write("header", header + "\n");
    std::istringstream out(vorl::test::run_command("python3 " + script + " " + raw + " " +
                                                   vorl::test::shell_quote(s.date) + " 2>&1"));
    for (std::string row; std::getline(out, row);) {
        const size_t tab = row.find('\t');
        s.fields.emplace_back(row.substr(0, tab), tab == std::string::npos ? "" : row.substr(tab + 1));
    }
    return s;
}

std::string field(const Shown &s, const std::string &name) {
    for (const auto &[n, v] : s.fields)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return "(none)";
}

std::string body_lines(int from, int to, const std::string &filler = "") {
    std::string out;
    for (int i = from; i <= to; ++i) out += "body line " + std::to_string(i) + filler + "\n";
    return out;
}

constexpr char kHeader[] =
    "From: sender@site-a.example\nTo: someone@site-a.example\nSubject: hello\n"
    "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <b1@site-a.example>\n\n";

class Broadcast : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();
        start_site();
        logins_ = dir_.write("utmp", "");
        ASSERT_EQ(utmpname(logins_.c_str()), 0);
        ASSERT_FALSE(first_.line.empty());
        ASSERT_FALSE(second_.line.empty());
        add_login("vorlbc1", first_.line);
        add_login("vorlbc2", second_.line);
        add_login("vorlgone", "pts/vorl-none");  // a terminal that cannot be opened
    }
    void TearDown() override {
        SubmissionTest::TearDown();
        utmpname(_PATH_UTMP);
    }

    // One whole submission of the type to the recipients; the reply.
    rp_bufstruct submit(int32_t type, const std::vector<std::string> &recipients, const std::string &message) {
        open_context();
        mmc_set_submit_type(c_, type);
        begin();
        for (const std::string &r : recipients) {
            const auto own = characteristics_.find(r);
            vstring from = vs(own != characteristics_.end() ? own->second.first : ""),
                    comments = vs(own != characteristics_.end() ? own->second.second : ""), e{};
            mmc_set_list_char(c_, &from, &e, &e, &e, &comments, &e, &e, &e, &e, &e, &e, &e, &e, &e, 0,
                              c_->mm_delivery_flags);
            to(r);
        }
        text(message);
        rp_replyval result = 0;
        const rp_bufstruct reply = end(&result);
        EXPECT_EQ(result, RP_OK);
        return reply;
    }

    // The message files below the queue.
    size_t queued() const { return queue_files().size(); }

    // The envelope From and Comments of a recipient (none when absent).
    std::map<std::string, std::pair<std::string, std::string>> characteristics_;
    vorl::test::TempDir dir_;
    std::string logins_;
    Pty first_, second_;
};

TEST_F(Broadcast, SendShowsHeaderAndFirstLinesAndMailsNothing) {
    const std::string text = kHeader + body_lines(1, 20);
    const rp_bufstruct r = submit(mm_submit_send, {"vorlbc1@site-a.example", "vorlbc2@site-a.example"}, text);
    EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    EXPECT_EQ(r.os_val1, 2005000);
    EXPECT_EQ(queued(), 0u);
    for (Pty *t : {&first_, &second_}) {
        const Shown s = read_shown(t->drain());
        EXPECT_EQ(s.sender, "sender@site-a.example site-a.example");
        const std::string off = field(s, "(date)");  // seconds from now
        EXPECT_TRUE(off != "(none)" && std::stoi(off) < 600) << s.date;
        EXPECT_TRUE(s.crlf);
        EXPECT_EQ(field(s, "Subject"), "hello");
        EXPECT_EQ(field(s, "Message-ID"), "<b1@site-a.example>");
        EXPECT_EQ(field(s, "Received"), "(none)");  // the copy's own header, no Received line
        std::istringstream want(body_lines(1, 15));
        std::vector<std::string> lines;
        for (std::string l; std::getline(want, l);) lines.push_back(l);
        EXPECT_EQ(s.body, lines);
    }
}

// Recipients of other characteristics are runs of their own: each
// terminal shows the header built for its recipient and names its sender,
// the envelope From, or the return address for one with a marker.
TEST_F(Broadcast, EachRunShowsItsOwnHeaderAndSender) {
    characteristics_["vorlbc1@site-a.example"] = {"owner@site-a.example", "first list"};
    characteristics_["vorlbc2@site-a.example"] = {"owner@site-a.example^", "second list"};
    const rp_bufstruct r =
        submit(mm_submit_send, {"vorlbc1@site-a.example", "vorlbc2@site-a.example"}, kHeader + body_lines(1, 2));
    EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    const Shown one = read_shown(first_.drain()), two = read_shown(second_.drain());
    EXPECT_EQ(one.sender, "owner@site-a.example site-a.example");
    EXPECT_EQ(field(one, "Comments"), "first list");
    EXPECT_EQ(two.sender, "sender@site-a.example site-a.example");
    EXPECT_EQ(field(two, "Comments"), "second list");
    EXPECT_EQ(one.body, two.body);
}

// Body lines are appended until 15 are in or the text passes 799
// characters, whichever comes first; a message shorter than both is
// shown whole.
TEST_F(Broadcast, TheTextStopsAtFifteenLinesOrPast799Characters) {
    struct Case {
        const char *what;
        int lines;
        std::string filler;
        int shown;
    } cases[] = {
        {"short lines", 30, "", 15},
        {"a short message", 3, "", 3},
        {"long lines", 30, std::string(80, 'x'), -1},  // the character limit stops it
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Pty fresh;
        add_login("vorlbc1", fresh.line);
        const rp_bufstruct r =
            submit(mm_submit_send, {"vorlbc1@site-a.example"}, kHeader + body_lines(1, k.lines, k.filler));
        EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
        const Shown s = read_shown(fresh.drain());
        ASSERT_FALSE(s.body.empty());
        if (k.shown > 0) {
            EXPECT_EQ(static_cast<int>(s.body.size()), k.shown);
            continue;
        }
        const size_t last = s.body.back().size() + 2;
        EXPECT_LT(s.body.size(), 15u);
        EXPECT_GT(s.text_length, 799u);
        EXPECT_LE(s.text_length - last, 799u);  // the line before the last kept it within
        EXPECT_EQ(s.body.back(), "body line " + std::to_string(s.body.size()) + k.filler);
    }
}

// The sender's escape sequences and other control bytes, in the header and
// the body, never reach the terminal; their printable rest does.
TEST_F(Broadcast, ControlBytesOfTheSenderAreDropped) {
    const std::string text =
        "From: sender@site-a.example\nTo: someone@site-a.example\nSubject: \x1b[2Jcleared\x07\n\n"
        "line \x1b]0;title\x07 one\nover\rwrite\nrub\x7f out\x01\n"
        "c1 \xc2\x9b" "2J and \x9b" "2J; caf\xc3\xa9 \xe2\x82\xac \xe9t\xe9\n";
    const rp_bufstruct r = submit(mm_submit_send, {"vorlbc1@site-a.example"}, text);
    EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    const std::string seen = first_.drain();
    for (const char bad : {'\x1b', '\x07', '\x7f', '\x01', '\x9b'})
        EXPECT_EQ(seen.find(bad), std::string::npos) << int(bad);
    for (size_t cr = seen.find('\r'); cr != std::string::npos; cr = seen.find('\r', cr + 1))
        EXPECT_EQ(seen[cr + 1], '\n') << "a bare CR at " << cr;
    const Shown s = read_shown(seen);
    // The copy's header keeps them inside an encoded word, which a
    // terminal shows as it stands.
    EXPECT_NE(seen.find("\r\nSubject: =?"), std::string::npos) << seen;
    EXPECT_EQ(field(s, "Subject"), "\x1b[2Jcleared\x07");
    // C1 controls go too, in UTF-8 and as single bytes; other 8-bit text
    // stays, UTF-8 or not.
    EXPECT_EQ(s.body, (std::vector<std::string>{"line ]0;title one", "overwrite", "rub out",
                                                "c1 2J and 2J; caf\xc3\xa9 \xe2\x82\xac \xe9t\xe9"}));
}

// A SEND that reaches no terminal fails the recipient with the reply of
// its kind; same kinds share one segment, a new kind opens the next.
TEST_F(Broadcast, SendFailuresAreRepliedAndNothingIsMailed) {
    struct Case {
        std::vector<std::string> recipients;
        rp_replyval value;
        std::string text;
    } cases[] = {
        {{"vorlnobody@site-a.example"}, RP_USER, "system error locating user vorlnobody@site-a.example"},
        {{"vorlnobody@site-a.example", "vorlnone@site-a.example"},
         RP_USER,
         "system error locating user vorlnobody@site-a.example, vorlnone@site-a.example"},
        {{"vorlgone@site-a.example"}, RP_USER, "unavailable user vorlgone@site-a.example (Cannot send to terminal)"},
        {{"\"+box\"@site-a.example"}, RP_USER, "unavailable user +box@site-a.example"},
        {{"\"x:y\"@site-a.example"}, RP_PROT, "cannot broadcast to remote user \"x:y\"@site-a.example"},
        // In tree order; the reply is the last kind's.
        {{"vorlnobody@site-a.example", "\"x:y\"@site-a.example"},
         RP_USER,
         "cannot broadcast to remote user \"x:y\"@site-a.example; system error locating user "
         "vorlnobody@site-a.example"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        const rp_bufstruct r = submit(mm_submit_send, k.recipients, kHeader + body_lines(1, 2));
        EXPECT_EQ(r.rp_val, k.value);
        EXPECT_EQ(str(r.rp_line), k.text);
        EXPECT_EQ(r.os_val1, 5005000);
        EXPECT_EQ(queued(), 0u);
    }
    EXPECT_EQ(first_.drain(), "");
}

// SAML shows and mails; SOML mails only what it could not show.
TEST_F(Broadcast, SamlAlsoMailsAndSomlMailsWhenNotShown) {
    struct Case {
        int32_t type;
        const char *recipient;
        bool shown;
        size_t files;
    } cases[] = {
        {mm_submit_saml, "vorlbc1@site-a.example", true, 1},
        {mm_submit_saml, "vorlnobody@site-a.example", false, 1},
        {mm_submit_saml, "vorlgone@site-a.example", false, 1},
        {mm_submit_soml, "vorlbc1@site-a.example", true, 0},
        {mm_submit_soml, "vorlnobody@site-a.example", false, 1},
        {mm_submit_soml, "\"x:y\"@site-a.example", false, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.type) + " " + k.recipient);
        const size_t before = queued();
        Pty fresh;
        add_login("vorlbc1", fresh.line);
        const rp_bufstruct r = submit(k.type, {k.recipient}, kHeader + body_lines(1, 2));
        EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
        EXPECT_EQ(str(r.rp_line), "submitted");
        EXPECT_EQ(queued() - before, k.files);
        const std::string seen = fresh.drain();
        EXPECT_EQ(seen.rfind("Message from sender@site-a.example", 0) == 0, k.shown) << seen;
    }
    EXPECT_TRUE(vorl::test::msgfile_check_tree(inst_.queue()));  // the mailed copies read back
}

}  // namespace
