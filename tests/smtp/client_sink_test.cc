// client_sink_test.cc - whole calls of the SMTP client over the socket
// layer's callbacks into smtp-sink (Debian's postfix) on loopback.
//
// The sink writes each message it takes into a file of its own (-d): its
// own lines (X-Client-Addr ... and a three-line Received field), then the
// message as it arrived, with CR LF turned into LF and dot-stuffing
// undone, then one empty line.  The transfer cases compare what arrived
// with the message text of the queue file, on the fast path and the
// slow one, with dot lines, wrapped lines and 8-bit text that a 7-bit
// channel must convert (read back by /usr/bin/python3's email package).
// The reply cases make the sink refuse (-f), defer (-r) or hang up on
// (-q) one command, over SMTP and LMTP (-L), and read back what became
// of the message: delivered (nothing left in the queue), requeued (the
// attempt record of the file) or returned (the failure report, read by
// tests/peers/dsn_check.py).
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "smtp/server_kit.h"
#include "support/dsn_check.h"
#include "support/msgfile_check.h"
#include "support/posix_mutexes.h"
#include "support/site_a.h"
#include "vorl/config/channel.h"
#include "vorl/queue/dequeue.h"
#include "vorl/smtp/client.h"
#include "vorl/util/strings.h"
#include "vorl/wkt.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::dsn_check_flat;
using vorl::test::run_command;
using vorl::test::shell_quote;
using vorl::test::str;
using vorl::test::vs;

const char kSink[] = "/usr/sbin/smtp-sink";
const std::string kBoundary = "\x01\x01" "Boundary_(ID_AbCdEfGhIjKlMnOpQrStUv)";
// The sink's replies to the commands it is told to refuse or defer.
const char kHard[] = "550 5.7.1 Refused by the sink";
#define SINK_SOFT "451 4.3.2 Deferred by the sink"
const char kSoft[] = SINK_SOFT;
// The requeue reasons of a temporary reply to a whole-message command and
// to DATA or the final dot.
#define RETURNED_SOFT "Temporary error returned by SMTP partner.\nsmtp;" SINK_SOFT
#define FROM_SOFT "Temporary error from SMTP partner: smtp;" SINK_SOFT
// Wider than any channel's line length: the fast path's condition.
constexpr int32_t kWide = 10000;

const std::vector<std::string> kTwo = {"one@[127.0.0.1]", "two@[127.0.0.1]"};

// Every regular file below dir, sorted.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (const auto &e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A message's text as the client reads it: the header lines, an empty
// line and the body, each ending with a line feed.
std::string message(const std::string &header, const std::string &body) { return header + "\n" + body; }

class ClientSink : public vorl::test::SiteASession {
  protected:
    void SetUp() override {
        SiteASession::SetUp();
        if (HasFatalFailure()) return;
        VORL_REQUIRE_PEER(access(kSink, X_OK) == 0, "smtp-sink (Debian postfix)");
        smtp_environment.max_line_length = kWide;
        channel_->cache = 0;
        // The sink writes its dumps as nobody.
        ASSERT_EQ(chmod(dumps_.path().c_str(), 0777), 0);
    }
    void TearDown() override {
        stop_sink();
        SiteASession::TearDown();
    }

    // Starts a sink with the options (the previous one stopped, its
    // dumps removed); the session connects to its port.
    void start_sink(const std::vector<std::string> &options = {}) {
        stop_sink();
        for (const std::string &f : files_in(dumps_.path())) fs::remove(f);
        const int port = vorl::test::free_port();
        ASSERT_GT(port, 0);
        std::vector<std::string> argv = {kSink};
        if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});  // it refuses to serve as root
        argv.insert(argv.end(), {"-d", dumps_.path() + "/msg.", "-B", kHard, "-b", kSoft});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(port), "5"});
        sink_ = std::make_unique<vorl::test::Peer>(argv, logs_.file("sink.log"));
        ASSERT_TRUE(sink_->wait_port(port)) << vorl::test::read_file(logs_.file("sink.log"));
        ctx_->smtp_port = port;
    }
    void stop_sink() {
        if (sink_ != nullptr) sink_->stop();
        sink_.reset();
    }

    // A message file in tcp_local's queue for the recipients, its text
    // given with LF line ends; envelope: lines to add before the return
    // address (each ending with CR LF).
    std::string place(const std::string &text, const std::vector<std::string> &rcpts = kTwo,
                      const std::string &envelope = "") {
        const std::string dir = inst_.queue() + "/tcp_local";
        fs::create_directories(dir);
        char unique[15];
        snprintf(unique, sizeof unique, "%014d", ++serial_);
        const std::string path = dir + "/ZZ" + unique + ".00";
        std::string f = "t;1798000000\r\nu;jdoe\r\nc;l\r\n" + envelope + "m;sender@site-a.example\r\n";
        for (const std::string &r : rcpts) f += r + "\r\n";
        f += kBoundary + "\r\n";
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            f += text.substr(at, end - at) + "\r\n";
            at = end + 1;
        }
        f += kBoundary + "\r\n";
        std::ofstream(path, std::ios::binary) << f;
        return path;
    }
    // One call for the message over the socket layer; with last, the
    // connection is closed with QUIT at its end.
    rp_replyval deliver(const std::string &path, boolean last = TRUE) {
        vstring file = vs(path);
        return smtpc_dequeue(&ctx_, &handle_, &channel_, &file, last, 0, TRUE, TRUE, smtp_wkt_getmx, wkt_smtp_open,
                             smtp_wkt_close, smtp_wkt_read, smtp_wkt_write);
    }

    // The files the sink wrote.  The call has read the reply to QUIT, so
    // the sink is past the end of every transaction of the session.
    std::vector<std::string> dumps() const { return files_in(dumps_.path()); }
    // The one dump's whole text.
    std::string dump() const {
        const std::vector<std::string> d = dumps();
        EXPECT_EQ(d.size(), 1u);
        return d.empty() ? "" : vorl::test::read_file(d.front());
    }
    // The message of a dump: below the Received field that ends the
    // sink's lines, without the empty line the sink adds.
    static std::string arrived(const std::string &dump) {
        size_t at = dump.find("\nReceived: ");
        if (at == std::string::npos) return "<no Received field in the dump>\n" + dump;
        at = dump.find('\n', at + 1) + 1;
        while (at < dump.size() && dump[at] == '\t') at = dump.find('\n', at) + 1;
        std::string text = dump.substr(at);
        if (text.size() >= 1 && text.back() == '\n') text.pop_back();
        return text;
    }
    // The sink line with label (e.g. "X-Mail-Args"), without the label.
    static std::string sink_field(const std::string &dump, const std::string &label) {
        const size_t at = dump.find(label + ": ");
        if (at == std::string::npos) return "";
        const size_t from = at + label.size() + 2;
        return dump.substr(from, dump.find('\n', from) - from);
    }

    // Message files still in tcp_local's queue, and every other queue
    // file (failure reports).
    std::vector<std::string> queued() const { return files_in(inst_.queue() + "/tcp_local"); }
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (const std::string &f : files_in(inst_.queue()))
            if (f.find("/tcp_local/") == std::string::npos) out.push_back(f);
        return out;
    }
    void clear_queue() {
        for (const std::string &f : files_in(inst_.queue())) fs::remove(f);
    }

    // The attempt records of a queued file, oldest first.
    std::vector<std::string> attempt_records(const std::string &path) {
        qu_context *q = ctx_->smtp_quc_context;
        vstring file = vs(path), from{}, envid{}, orig{}, address{}, when{};
        std::vector<std::string> out;
        if (quc_rinit(q, &file, &from, &envid) != RP_OK) return {"<cannot open " + path + ">"};
        rp_replyval r;
        while ((r = quc_radr(q, &orig, &address)) == RP_AOK || r == RP_HOK) {
        }
        bigvstring line{}, why{};
        da_flags flags = 0;
        while (quc_rtxt(q, &line, &flags) == RP_OK) {
        }
        while ((r = quc_rreason(q, &when, &why)) == RP_OK) out.push_back(str(why));
        quc_rkill(q, 0);
        return out;
    }

    vorl::test::TempDir dumps_, logs_;
    std::unique_ptr<vorl::test::Peer> sink_;
    int32_t handle_ = -1;
    int serial_ = 0;
};

// ---- the transfer ----

// The slow path writes the header through the header writer, which puts
// the fields in its own order; this header is already in that order.
const std::string kHeader =
    "From: sender@site-a.example\nSubject: dots and lines\nTo: one@[127.0.0.1], two@[127.0.0.1]\n";
// Lines that begin with dots, a lone dot (also as the last line), an
// empty line and a line of blanks.
const std::string kDotBody = ".\n.a\n..b\n...\nplain . text\n\n   \n. \n.\n";

// The text arrives as it is stored on the fast path and on the slow
// path (the line width at the channel's line length); with the header
// at the bottom it comes after the body, each behind an empty line.
TEST_F(ClientSink, TransferKeepsTheText) {
    struct Case {
        const char *name;
        int32_t width;     // smtp_environment.max_line_length
        int32_t headerinc; // 0 top, 1 bottom
        std::string expected;  // empty: the stored text
    } cases[] = {
        {"fast path", kWide, 0, ""},
        {"width at the line length", 8000, 0, ""},
        {"header at the bottom", kWide, 1, "\n" + kDotBody + "\n" + kHeader},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_sink());
        clear_queue();
        smtp_environment.max_line_length = c.width;
        channel_->linelength = 8000;
        channel_->headerinc = c.headerinc;
        EXPECT_EQ(deliver(place(message(kHeader, kDotBody))), RP_OK);
        EXPECT_TRUE(queued().empty());
        EXPECT_TRUE(reports().empty());
        const std::string d = dump();
        EXPECT_EQ(arrived(d), c.expected.empty() ? message(kHeader, kDotBody) : c.expected) << d;
        EXPECT_EQ(sink_field(d, "X-Mail-Args"), "<sender@site-a.example>");
        EXPECT_NE(d.find("X-Rcpt-Args: <one@[127.0.0.1]>"), std::string::npos) << d;
        EXPECT_NE(d.find("X-Rcpt-Args: <two@[127.0.0.1]>"), std::string::npos) << d;
    }
}

// A line wider than max_line_length goes as its first piece and pieces
// of three blanks and at most width - 3 further characters; a dot line's
// first piece carries its extra dot within the width.  A negative width
// also expands tabs to the next multiple of 8.
TEST_F(ClientSink, TransferWrapsLongLines) {
    const std::string header = "From: s@site-a.example\nSubject: wrap\nTo: one@[127.0.0.1]\n";
    const std::string body =
        "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh\n"  // 70
        ".bcdefghijklmnopqrstuvwxyz0123456789ABCD\n"                                // 40
        "exactly thirty characters wide\n"                                          // 30
        "a\tb\n";
    const std::string wrapped =
        "abcdefghijklmnopqrstuvwxyz0123\n   456789ABCDEFGHIJKLMNOPQRSTU\n   VWXYZabcdefgh\n"
        ".bcdefghijklmnopqrstuvwxyz012\n   3456789ABCD\n"
        "exactly thirty characters wide\n";
    struct Case {
        int32_t width;
        std::string tab_line;
    } cases[] = {{30, "a\tb\n"}, {-30, "a       b\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        ASSERT_NO_FATAL_FAILURE(start_sink());
        smtp_environment.max_line_length = c.width;
        EXPECT_EQ(deliver(place(message(header, body), {"one@[127.0.0.1]"})), RP_OK);
        EXPECT_TRUE(queued().empty());
        EXPECT_EQ(arrived(dump()), message(header, wrapped + c.tab_line));
    }
}

// The envelope's DSN settings reach a server that offers DSN as MAIL
// and RCPT parameters (the envelope id as xtext), and a server that does
// not offer it gets none.
TEST_F(ClientSink, DsnParametersFollowTheOffer) {
    struct Case {
        std::vector<std::string> sink;
        const char *mail, *rcpt;
    } cases[] = {
        {{}, "<sender@site-a.example> ENVID=id+2Bone+3D1 RET=FULL", "<one@[127.0.0.1]> NOTIFY=FAILURE,DELAY"},
        {{"-N"}, "<sender@site-a.example>", "<one@[127.0.0.1]>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mail);
        ASSERT_NO_FATAL_FAILURE(start_sink(c.sink));
        const std::string text = message("Subject: dsn\n", "body\n");
        EXPECT_EQ(deliver(place(text, {"one@[127.0.0.1]"}, "i;id+one=1\r\nn;F\r\n")), RP_OK);
        const std::string d = dump();
        EXPECT_EQ(sink_field(d, "X-Mail-Args"), c.mail);
        EXPECT_EQ(sink_field(d, "X-Rcpt-Args"), c.rcpt);
    }
}

// A width below 4 counts as 4: every piece after the first still carries
// a character, so the call ends.  A width the channel program never set
// (0) leaves the lines whole.  (A message without header keeps the
// header's lines out of the wrapping.)
TEST_F(ClientSink, TransferNarrowWidthEnds) {
    const std::string body = "abcdef\n.xyz\nabcd\n";
    struct Case {
        int32_t width;
        std::string arrives;
    } cases[] = {
        {1, "abcd\n   e\n   f\n.xy\n   z\nabcd\n"},
        {3, "abcd\n   e\n   f\n.xy\n   z\nabcd\n"},
        {-2, "abcd\n   e\n   f\n.xy\n   z\nabcd\n"},
        {0, body},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        ASSERT_NO_FATAL_FAILURE(start_sink());
        smtp_environment.max_line_length = c.width;
        EXPECT_EQ(deliver(place(message("", body), {"one@[127.0.0.1]"})), RP_OK);
        EXPECT_EQ(arrived(dump()), message("", c.arrives));
    }
}

// 8-bit text (latin-1 and UTF-8, declared 8bit): a 7-bit channel, or a
// negotiating one whose server does not offer 8BITMIME, converts it, so
// that every byte arrives below 128 and a MIME reader decodes the
// original text; a negotiating channel sends it as it is to a server
// that offers 8BITMIME, with BODY=8BITMIME.
TEST_F(ClientSink, TransferEightBitText) {
    const std::string latin1 = "caf\xe9 cr\xe8me br\xfbl\xe9" "e, na\xefve\n\xe0 la carte\n";
    const std::string latin1_as_utf8 =
        "caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e, na\xc3\xafve\n\xc3\xa0 la carte\n";
    const std::string utf8 = "\xce\xba\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1 \xe2\x82\xac 5\nok\n";
    struct Case {
        const char *name;
        int32_t eightbit;
        std::vector<std::string> sink;
        const char *charset;
        std::string body, decoded;
        bool converted;
    } cases[] = {
        {"latin-1, 7-bit channel", seven_only, {}, "ISO-8859-1", latin1, latin1_as_utf8, true},
        {"UTF-8, 7-bit channel", seven_only, {}, "UTF-8", utf8, utf8, true},
        {"latin-1, no 8BITMIME offered", eight_negotiate, {"-8"}, "ISO-8859-1", latin1, latin1_as_utf8, true},
        {"UTF-8, 8BITMIME offered", eight_negotiate, {}, "UTF-8", utf8, utf8, false},
    };
    const std::string decoder = logs_.write("decode.py",
                                            "import email, email.policy, sys\n"
                                            "data = open(sys.argv[1], 'rb').read()[:-1]  # the sink's empty line\n"
                                            "m = email.message_from_bytes(data,\n"
                                            "                             policy=email.policy.default)\n"
                                            "print(str(m['Content-Transfer-Encoding']).lower())\n"
                                            "sys.stdout.flush()\n"
                                            "sys.stdout.buffer.write(m.get_content().encode('utf-8'))\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_sink(c.sink));
        channel_->eightbit = c.eightbit;
        const std::string header = "From: sender@site-a.example\nTo: one@[127.0.0.1]\nSubject: eight bits\n"
                                   "MIME-Version: 1.0\nContent-Type: text/plain; charset=" +
                                   std::string(c.charset) + "\nContent-Transfer-Encoding: 8bit\n";
        EXPECT_EQ(deliver(place(message(header, c.body), {"one@[127.0.0.1]"}, "8;\r\n")), RP_OK);
        EXPECT_TRUE(queued().empty());
        const std::vector<std::string> d = dumps();
        ASSERT_EQ(d.size(), 1u);
        const std::string text = vorl::test::read_file(d.front());
        bool seven = true;
        for (unsigned char ch : text) seven = seven && ch < 128;
        EXPECT_EQ(seven, c.converted) << text;
        EXPECT_EQ(sink_field(text, "X-Mail-Args"),
                  c.converted ? "<sender@site-a.example>" : "<sender@site-a.example> BODY=8BITMIME");
        if (!c.converted) {
            EXPECT_EQ(arrived(text), message(header, c.body));
        }
        int status = -1;
        const std::string read =
            run_command("/usr/bin/python3 " + shell_quote(decoder) + " " + shell_quote(d.front()), &status);
        const std::string encoding = read.substr(0, read.find('\n'));
        if (c.converted) {
            EXPECT_TRUE(encoding == "quoted-printable" || encoding == "base64") << encoding;
        } else {
            EXPECT_EQ(encoding, "8bit");
        }
        EXPECT_EQ(read.substr(read.find('\n') + 1), c.decoded);
        EXPECT_EQ(status, 0);
    }
}

// A recipient that cannot be routed fails before the dialogue, so its
// failure report runs while the text goes out (the slow path): the good
// recipient gets the text as it is stored, and the report returns the
// same header fields and body.
TEST_F(ClientSink, TransferFeedsTheFailureReport) {
    ASSERT_NO_FATAL_FAILURE(start_sink());
    const std::string path = place(message(kHeader, kDotBody), {"two@@nowhere", "one@[127.0.0.1]"});
    EXPECT_EQ(deliver(path), RP_OK);
    EXPECT_FALSE(fs::exists(path));
    const std::string d = dump();
    EXPECT_EQ(arrived(d), message(kHeader, kDotBody));
    EXPECT_EQ(d.find("X-Rcpt-Args: <two"), std::string::npos) << d;
    const std::vector<std::string> notices = reports();
    ASSERT_EQ(notices.size(), 1u);
    vorl::test::DsnFlat dsn = dsn_check_flat(notices);
    auto &r = dsn[notices.front()];
    EXPECT_EQ(r.count("errors.0"), 0u) << r["errors.0"];
    EXPECT_EQ(r["per_recipient.0.action"], "failed");
    EXPECT_EQ(r.count("per_recipient.1.action"), 0u);
    EXPECT_EQ(r["per_recipient.0.final-recipient"], "rfc822;two@@nowhere");
    EXPECT_EQ(r["per_recipient.0.status"].substr(0, 6), "5.1.3 ");
    // The returned message: the submission's own fields come first, then
    // the message's header; its body is the stored body.
    std::vector<std::string> names;
    for (int i = 0; r.count("returned.header_names." + std::to_string(i)) > 0; i++) {
        const std::string name = r["returned.header_names." + std::to_string(i)];
        if (name == "From" || name == "Subject" || name == "To") names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"From", "Subject", "To"}));
    EXPECT_EQ(r["returned.body_lines"], "9");
}

// Three messages for one host over a connection kept open: the second
// and third start with RSET.  A refused or deferred RSET, or one the
// server drops the connection on after a single finished message,
// requeues the second message; the third is delivered over a new
// connection.
TEST_F(ClientSink, ResetBetweenMessages) {
    struct Case {
        std::vector<std::string> sink;
        const char *requeued;  // the second message's attempt record; null: delivered
    } cases[] = {
        {{}, nullptr},
        {{"-r", "RSET"}, "Temporary error returned by SMTP partner."},
        {{"-f", "RSET"}, "Temporary error returned by SMTP partner."},
        {{"-q", "RSET"}, "RSET response expected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sink));
        ASSERT_NO_FATAL_FAILURE(start_sink(c.sink));
        clear_queue();
        std::vector<std::string> texts, paths;
        for (int m = 1; m <= 3; m++) {
            texts.push_back(message("From: sender@site-a.example\nSubject: number " + std::to_string(m) + "\n",
                                    "body " + std::to_string(m) + "\n"));
            paths.push_back(place(texts.back()));
        }
        EXPECT_EQ(deliver(paths[0], FALSE), RP_OK);
        EXPECT_GT(ctx_->smtp_open_connection.length, 0);
        const rp_replyval second = deliver(paths[1], FALSE);
        EXPECT_EQ(deliver(paths[2]), RP_OK);
        std::vector<std::string> got;
        for (const std::string &d : dumps()) got.push_back(arrived(vorl::test::read_file(d)));
        std::sort(got.begin(), got.end());
        const std::vector<std::string> left = queued();
        if (c.requeued == nullptr) {
            EXPECT_EQ(second, RP_OK);
            EXPECT_EQ(got, texts);
            EXPECT_TRUE(left.empty());
            continue;
        }
        EXPECT_NE(second, RP_OK);
        EXPECT_EQ(got, (std::vector<std::string>{texts[0], texts[2]}));
        ASSERT_EQ(left.size(), 1u);
        const std::vector<std::string> records = attempt_records(left.front());
        ASSERT_FALSE(records.empty());
        EXPECT_NE(records.back().find(c.requeued), std::string::npos) << records.back();
    }
}

// Sessions on threads of their own, each with a copy of the context,
// deliver their messages side by side: every message arrives once, whole,
// on the slow path that reads each header into its session's store, and
// each session holds its own message's subject (the process-wide
// settings are not written).
class ClientSinkParallel : public ClientSink {
  protected:
    void SetUp() override {
        vorl::test::posix_mutexes::plug();
        ClientSink::SetUp();
    }
    void TearDown() override {
        ClientSink::TearDown();
        vorl::test::posix_mutexes::unplug();
    }
};

TEST_F(ClientSinkParallel, SessionsKeepTheirMessages) {
    constexpr int kThreads = 8, kEach = 3;
    ASSERT_NO_FATAL_FAILURE(start_sink());
    smtp_environment.max_line_length = channel_->linelength;
    std::vector<std::string> texts;
    std::vector<std::vector<std::string>> files(kThreads);
    for (int t = 0; t < kThreads; t++)
        for (int m = 0; m < kEach; m++) {
            const std::string n = std::to_string(t) + "." + std::to_string(m);
            texts.push_back(message("From: sender@site-a.example\nSubject: message " + n + "\n",
                                    ".line one of " + n + "\n\nline two of " + n + "\n"));
            files[t].push_back(place(texts.back(), {"one@[127.0.0.1]"}));
        }
    std::vector<std::vector<rp_replyval>> results(kThreads);
    std::vector<std::vector<std::string>> subjects(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            smtp_context *copy = nullptr;
            smtpc_copy(&copy, &ctx_);
            int32_t handle = -1;
            mm_channel *channel = channel_;
            for (const std::string &path : files[t]) {
                vstring file = vs(path);
                results[t].push_back(smtpc_dequeue(&copy, &handle, &channel, &file, TRUE, 0, TRUE, TRUE,
                                                   smtp_wkt_getmx, wkt_smtp_open, smtp_wkt_close, smtp_wkt_read,
                                                   smtp_wkt_write));
                subjects[t].push_back(str(copy->smtp_subject));
            }
            smtpc_end(&copy);
        });
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(results[t], std::vector<rp_replyval>(kEach, RP_OK)) << t;
        // Each session knows the subject of its own last message.
        for (int m = 0; m < kEach; m++)
            EXPECT_EQ(subjects[t][m], "message " + std::to_string(t) + "." + std::to_string(m));
    }
    EXPECT_EQ(smtp_environment.subject.length, 0);
    EXPECT_TRUE(queued().empty());
    std::vector<std::string> got;
    for (const std::string &d : dumps()) got.push_back(arrived(vorl::test::read_file(d)));
    std::sort(got.begin(), got.end());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(got, texts);
}

// ---- the replies ----

enum class outcome { delivered, requeued, returned };

struct ReplyCase {
    const char *name;               // the case's name in the suite
    std::vector<std::string> sink;  // the sink's options
    outcome what;
    // requeued: a text of the newest attempt record; returned: the status
    // comment (the kind of failure) of each recipient.
    const char *text;
    const char *status;      // returned: the status code
    rp_replyval result;      // the call's, 0 when not checked
    int32_t smtp = 0;        // the channel's protocol; 0 leaves site-a's
    const char *proto = "";  // delivered: the protocol the sink saw
};

const ReplyCase kReplyCases[] = {
    {"Accepted", {}, outcome::delivered, "", "", RP_OK, 0, "ESMTP"},
    {"GreetingRefused", {"-f", "CONNECT"}, outcome::returned, "Rejection greeting returned by server.", "5.0.0", 216},
    {"GreetingDeferred", {"-r", "CONNECT"}, outcome::requeued, RETURNED_SOFT, "", 136},
    {"NoGreeting", {"-q", "CONNECT"}, outcome::requeued, "initial status response expected", "", 0},
    {"EhloRefusedHeloTaken", {"-f", "EHLO"}, outcome::delivered, "", "", RP_OK, 0, "SMTP"},
    // The EHLO reply's text goes without the "smtp;" of the others.
    {"EhloDeferred", {"-r", "EHLO"}, outcome::requeued, "Temporary error returned by SMTP partner.\n" SINK_SOFT, "",
     224},
    {"NoEhloReplyHeloAnew", {"-q", "EHLO"}, outcome::delivered, "", "", RP_OK, 0, "SMTP"},
    {"HeloRefused", {"-f", "EHLO,HELO"}, outcome::returned, "Remote server rejected HELO command.", "5.0.0", RP_OK},
    {"HeloDeferred", {"-f", "EHLO", "-r", "HELO"}, outcome::requeued, RETURNED_SOFT, "", 136},
    // After a refused EHLO the HELO reply is lost (also on the new
    // connection greeted with HELO alone): the call ends, requeued.
    {"NoHeloReply", {"-f", "EHLO", "-q", "HELO"}, outcome::requeued, "HELO response expected", "", 0},
    {"MailRefused", {"-f", "MAIL"}, outcome::returned, "Server rejected MAIL FROM address.", "5.0.0", RP_OK},
    {"MailDeferred", {"-r", "MAIL"}, outcome::requeued, RETURNED_SOFT, "", 136},
    {"NoMailReply", {"-q", "MAIL"}, outcome::requeued, "MAIL FROM response expected", "", 0},
    {"RcptRefused", {"-f", "RCPT"}, outcome::returned, "Remote SMTP server has rejected address", "5.7.1", RP_OK},
    // Every recipient deferred: the whole file again, each with its reply.
    {"RcptDeferred", {"-r", "RCPT"}, outcome::requeued,
     "one@[127.0.0.1]: smtp;" SINK_SOFT "\ntwo@[127.0.0.1]: smtp;" SINK_SOFT,
     "", RP_OK},
    {"NoRcptReply", {"-q", "RCPT"}, outcome::requeued, "response to RCPT TO command expected", "", 0},
    {"DataRefused", {"-f", "DATA"}, outcome::returned, "SMTP data accept failure has occurred", "5.7.1", RP_OK},
    {"DataDeferred", {"-r", "DATA"}, outcome::requeued, FROM_SOFT, "", 224},
    {"NoDataReply", {"-q", "DATA"}, outcome::requeued, "response to DATA command expected", "", 0},
    {"DotRefused", {"-f", "."}, outcome::returned, "SMTP transmission failure has occurred", "5.7.1", RP_OK},
    {"DotDeferred", {"-r", "."}, outcome::requeued, FROM_SOFT, "", 224},
    {"NoDotReply", {"-q", "."}, outcome::requeued, "response to dot-stuffed message expected", "", 0},
    {"LmtpAccepted", {"-L"}, outcome::delivered, "", "", RP_OK, 6, "LMTP"},
    // With EHLO and HELO refused only LHLO gets through.
    {"LmtpGreetsWithLhlo", {"-L", "-f", "EHLO,HELO"}, outcome::delivered, "", "", RP_OK, 6, "LMTP"},
    {"LmtpSetting7Accepted", {"-L", "-f", "EHLO,HELO"}, outcome::delivered, "", "", RP_OK, 7, "LMTP"},
    {"LmtpSetting8Accepted", {"-L", "-f", "EHLO,HELO"}, outcome::delivered, "", "", RP_OK, 8, "LMTP"},
    {"LmtpDotRefused", {"-L", "-f", "."}, outcome::returned, "LMTP transmission failure has occurred", "5.7.1",
     RP_OK, 6},
    {"LmtpDotDeferred", {"-L", "-r", "."}, outcome::requeued, "Temporary error from LMTP partner: smtp;" SINK_SOFT,
     "", 224, 6},
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class ClientSinkReplies : public ClientSink, public ::testing::WithParamInterface<ReplyCase> {
  protected:
    // What the queue holds besides what the case expects, for messages.
    std::string left_over() {
        std::string out;
        for (const std::string &f : queued())
            for (const std::string &r : attempt_records(f)) out += f + ": " + r + "\n";
        for (const std::string &f : reports()) out += "report " + f + "\n";
        return out;
    }
};

// What a refusal, a deferral or a lost connection at one command makes
// of a message to two recipients.
TEST_P(ClientSinkReplies, SettleTheMessage) {
    const ReplyCase &c = GetParam();
    const std::string text = message("From: sender@site-a.example\nSubject: replies\n", "the body\n");
    ASSERT_NO_FATAL_FAILURE(start_sink(c.sink));
    if (c.smtp != 0) channel_->smtp = c.smtp;
    const rp_replyval result = deliver(place(text));
    if (c.result != 0) {
        EXPECT_EQ(result, c.result);
    }
    const std::vector<std::string> left = queued(), notices = reports();
    switch (c.what) {
    case outcome::delivered: {
        EXPECT_TRUE(left.empty() && notices.empty()) << left_over();
        const std::string d = dump();
        EXPECT_EQ(sink_field(d, "X-Client-Proto"), c.proto);
        EXPECT_EQ(arrived(d), text);
        break;
    }
    case outcome::requeued: {
        EXPECT_TRUE(notices.empty()) << left_over();
        ASSERT_EQ(left.size(), 1u) << left_over();
        const std::vector<std::string> records = attempt_records(left.front());
        ASSERT_FALSE(records.empty());
        EXPECT_NE(records.back().find(c.text), std::string::npos) << records.back();
        break;
    }
    case outcome::returned: {
        ASSERT_TRUE(left.empty()) << left_over();
        ASSERT_EQ(notices.size(), 1u) << left_over();
        vorl::test::DsnFlat dsn = dsn_check_flat(notices);
        auto &d = dsn[notices.front()];
        EXPECT_EQ(d.count("errors.0"), 0u) << d["errors.0"];
        for (const std::string block : {"per_recipient.0.", "per_recipient.1."}) {
            EXPECT_EQ(d[block + "action"], "failed");
            const std::string status = d[block + "status"];
            EXPECT_EQ(status.substr(0, status.find(' ')), c.status) << status;
            EXPECT_NE(status.find(c.text), std::string::npos) << status;
            EXPECT_EQ(d[block + "diagnostic-code"], "smtp;" + std::string(kHard));
        }
        EXPECT_EQ(d.count("per_recipient.2.action"), 0u);
        // The message goes back with the report.
        EXPECT_EQ(d["returned.type"], "message/rfc822");
        EXPECT_EQ(d["returned.body_lines"], "1");
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, ClientSinkReplies, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

// A server that answers DATA and leaves at once: the text cannot be
// written, and the message is requeued (the process survives the broken
// connection).
TEST_F(ClientSink, ServerLeavesDuringTheText) {
    ASSERT_NO_FATAL_FAILURE(start_sink({"-A", "0"}));
    std::string body;
    for (int i = 0; i < 40000; i++) body += "line " + std::to_string(i) + " of a message longer than any buffer\n";
    EXPECT_NE(deliver(place(message("Subject: long\n", body))), RP_OK);
    EXPECT_TRUE(dumps().empty());
    const std::vector<std::string> left = queued();
    ASSERT_EQ(left.size(), 1u);
    const std::vector<std::string> records = attempt_records(left.front());
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.back().find("Error writing SMTP packet"), std::string::npos) << records.back();
}

// A reply that never came ends the connection for good: the call that
// lost it keeps no connection, and the next message for the host is
// delivered over a new one (here to a sink that answers).
TEST_F(ClientSink, LostReplyIsNeverReused) {
    const std::string text = message("From: sender@site-a.example\nSubject: lost\n", "the body\n");
    for (const char *command : {"MAIL", "RCPT", "DATA", "."}) {
        SCOPED_TRACE(command);
        ASSERT_NO_FATAL_FAILURE(start_sink({"-q", command}));
        clear_queue();
        EXPECT_NE(deliver(place(text), FALSE), RP_OK);
        EXPECT_EQ(queued().size(), 1u);
        EXPECT_LE(ctx_->smtp_open_connection.length, 0);
        ASSERT_NO_FATAL_FAILURE(start_sink());
        const std::string next = place(text);
        EXPECT_EQ(deliver(next), RP_OK);
        EXPECT_FALSE(fs::exists(next));
        EXPECT_EQ(arrived(dump()), text);
    }
}

}  // namespace
