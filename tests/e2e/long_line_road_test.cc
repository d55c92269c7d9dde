// long_line_road_test.cc - lines longer than any line buffer of the road,
// from the submission through the message file to the channel program's
// read.
//
// On site-a with a channel "seven" of its own (keyword sevenbit, reached
// through seven.example), a multipart message whose 7bit, 8bit,
// quoted-printable and base64 parts each hold one line of 100, 8191,
// 8192, 8193 or 20,000 bytes (and one message with lines of 1 MiB), and
// plain messages with such lines, are submitted from tcp_local to a local
// recipient and to one on seven.  A plain local copy must keep its body
// byte for byte in the queue file as tools/msgfile_reader.py reads it; a
// multipart one, which the converter rebuilds, must decode as python3's
// email decodes it to the bytes each part was sent with, no byte gained
// or lost at a part's end.  What the test channel program
// (tests/e2e/channel_program.cc, a separate process) reads with quc_rtxt
// and delivers must be the queue file's text byte for byte.  The copy for
// seven must be 7-bit and decode to the bytes each part was sent with.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/road_kit.h"
#include "enqueue/submission_kit.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::read_file;
using vorl::test::run_command;
using vorl::test::shell_quote;

constexpr char kSevenRule[] = "seven.example                  $U@seven.example\n";
constexpr char kSevenChannel[] =
    "! A channel that carries 7-bit text only.\n"
    "seven sevenbit single_sys\n"
    "seven.example\n\n";
constexpr char kSevenRecipient[] = "kenji@seven.example";
constexpr char kLocalRecipient[] = "a@site-a.example";

// Over the reader's JSON (argv[1]): the text of each file (header, empty
// line, body) into argv[2]/<its channel directory below the queue argv[3]>.
// Compares the parts of two messages (argv[1] sent, argv[2] received) as
// python3's email decodes them; with argv[3] "7bit" the received one must
// hold 7-bit bytes only.  Prints each difference.
constexpr char kJudge[] = R"PY(
import email, email.policy, sys
def parts(path):
    m = email.message_from_bytes(open(path, "rb").read(), policy=email.policy.compat32)
    return [p.get_payload(decode=True) for p in m.walk() if not p.is_multipart()]
sent, got = parts(sys.argv[1]), parts(sys.argv[2])
if len(sent) != len(got):
    print("parts: sent %d, got %d" % (len(sent), len(got)))
for n, (s, g) in enumerate(zip(sent, got)):
    if s != g:
        cut = next((i for i in range(min(len(s), len(g))) if s[i] != g[i]), min(len(s), len(g)))
        print("part %d: sent %d bytes, got %d, first difference at %d" % (n, len(s), len(g), cut))
if sys.argv[3] == "7bit" and any(b > 127 for b in open(sys.argv[2], "rb").read()):
    print("8-bit bytes in the 7-bit copy")
)PY";

// One line of n bytes that a shift or a lost byte cannot hide: a pattern
// of the given alphabet whose period does not divide the buffer sizes.
std::string line_of(size_t n, const std::string &alphabet) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = alphabet[i % alphabet.size()];
    return s;
}

const std::string kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,-";  // 65
const std::string kLatin1 = "caf\xe9" " cr\xe8" "me br\xfb" "l\xe9" "e \xe0" " la carte, na\xef" "ve fa\xe7" "ade ";
const std::string kQuoted = "caf=E9 cr=E8me br=FBl=E9e =E0 la carte=2C na=EFve=20";
const std::string kBase64 = "QmFzZTY0IGxpbmVzIG9mIGFueSBsZW5ndGgh";

// A well-formed quoted-printable line of n bytes: where the cut leaves an
// escape incomplete ("=E", which decoders resolve differently) or blanks
// at the end (which a decoder deletes), plain letters stand instead; a
// final lone "=" stays, a soft break into the next line.
std::string quoted_line_of(size_t n) {
    std::string s = line_of(n, kQuoted);
    if (n >= 2 && s[n - 2] == '=') s[n - 2] = 'x';
    for (size_t i = n; i > 0 && s[i - 1] == ' '; --i) s[i - 1] = '.';
    return s;
}

// A message without MIME structure whose body holds one line of n bytes.
std::string plain_message(size_t n) {
    return "From: sender@remote.example\nTo: a@site-a.example, kenji@seven.example\nSubject: long line\n"
           "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <plain@remote.example>\n\nfirst\n" +
           line_of(n, kLetters) + "\nlast\n";
}

// A multipart message; each kind of part given a length holds one line of
// that length between two short lines.
std::string message(size_t seven, size_t eight, size_t quoted, size_t base64) {
    std::string m =
        "From: sender@remote.example\nTo: a@site-a.example, kenji@seven.example\nSubject: long lines\n"
        "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <long@remote.example>\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"long-b\"\n\npreamble\n";
    auto part = [&m](const std::string &type, const std::string &encoding, const std::string &line) {
        m += "--long-b\nContent-Type: " + type + "\nContent-Transfer-Encoding: " + encoding + "\n\nfirst\n" + line +
             "\nlast\n";
    };
    if (seven > 0) part("text/plain; charset=us-ascii", "7bit", line_of(seven, kLetters));
    if (eight > 0) part("text/plain; charset=iso-8859-1", "8bit", line_of(eight, kLatin1));
    if (quoted > 0) part("text/plain; charset=iso-8859-1", "quoted-printable", quoted_line_of(quoted));
    if (base64 > 0) {
        m += "--long-b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
             line_of(base64 / 4 * 4, kBase64) + "\n";
    }
    return m + "--long-b--\n";
}

// Where two texts first differ, for a failure message.
std::string difference(const std::string &a, const std::string &b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    return "sent " + std::to_string(a.size()) + " bytes, got " + std::to_string(b.size()) + ", first difference at " +
           std::to_string(at) + ": sent \"" + a.substr(at, 20) + "\", got \"" + b.substr(at, 20) + "\"";
}

// The body of a message text: what follows its first empty line.
std::string body_of(const std::string &text) {
    const size_t at = text.find("\n\n");
    return at == std::string::npos ? std::string() : text.substr(at + 2);
}

class LongLineRoad : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();
        // seven's rule and channel block go in front of anchors of
        // site-a's configuration; l takes lines of any length as they
        // come (a line longer than a channel's line length would be
        // encoded to fit it).
        std::string cnf = read_file(inst_.table() + "/vorl.cnf");
        for (const auto &[anchor, text] : {std::pair<std::string, std::string>{"! The fax gateway.", kSevenChannel},
                                           {"filtered.site-a.example ", kSevenRule},
                                           {"\nl single_sys subaddresswild logging\n", ""}}) {
            const size_t at = cnf.find(anchor);
            ASSERT_NE(at, std::string::npos) << anchor;
            if (text.empty()) cnf.insert(at + anchor.size() - 1, " linelength 2000000");
            else cnf.insert(at, text);
        }
        inst_.write_table("vorl.cnf", cnf);
        start_site();
        fs::create_directories(sink());
    }

    std::string sink() const { return inst_.tmp() + "/sink"; }

    // What python3's email finds different between the sent message and
    // a text received.
    std::string judge(const std::string &sent, const std::string &got, const char *kind) {
        const std::string script = scratch_.write("judge.py", kJudge), a = scratch_.write("sent", sent),
                          b = scratch_.write("got", got);
        int status = -1;
        const std::string out = run_command("python3 " + script + " " + a + " " + b + " " + kind + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    // Runs the channel program of l, which delivers the local copy: the
    // text it read.
    std::string delivered_by_l() {
        int status = -1;
        const std::string out = run_command("VORL_CHANNEL=l " + shell_quote(VORL_E2E_CHANNEL) + " --tailor " +
                                                shell_quote(inst_.tailor_file()) + " --sink " + shell_quote(sink()) +
                                                " --mode 1 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        const std::vector<std::string> files = vorl::test::files_below(sink() + "/" + kLocalRecipient);
        EXPECT_EQ(files.size(), 1u) << out;
        return files.empty() ? std::string() : read_file(files.front());
    }

    void expect_road(const std::string &sent, bool multipart);

    vorl::test::TempDir scratch_;
};

// One submission of the text to both recipients: the local copy in the
// queue file and as the channel program reads it, the copy for seven
// decoding to the bytes sent.  A message without MIME structure reaches l
// byte for byte; a multipart is rebuilt by the converter (fresh
// boundaries, the quoted-printable part decoded for an 8-bit channel), so
// its local copy must decode to the bytes sent, and the channel program
// must read the queue file's text byte for byte.
void LongLineRoad::expect_road(const std::string &sent, bool multipart) {
    for (const std::string &d : {inst_.queue(), sink()})
        for (const auto &e : fs::directory_iterator(d)) fs::remove_all(e.path());
    begin("tcp_local", "sender@remote.example");
    to(kLocalRecipient);
    to(kSevenRecipient);
    text(sent);
    submit();
    const std::map<std::string, std::string> texts = vorl::test::queued_texts(inst_.queue());
    ASSERT_EQ(texts.count("l"), 1u);
    const std::string &local = texts.at("l");
    if (multipart) EXPECT_EQ(judge(sent, local, "8bit"), "");
    else EXPECT_TRUE(body_of(local) == body_of(sent)) << difference(body_of(sent), body_of(local));
    const std::string read = delivered_by_l();
    EXPECT_TRUE(body_of(read) == body_of(local)) << difference(body_of(local), body_of(read));
    ASSERT_EQ(texts.count("seven"), 1u);
    EXPECT_EQ(judge(sent, texts.at("seven"), "7bit"), "");
}

TEST_F(LongLineRoad, LongLinesReachTheQueueAndTheChannelProgramWhole) {
    for (const size_t n : {8191u, 8192u, 8193u, 20000u, 1u << 20}) {
        SCOPED_TRACE(n);
        expect_road(plain_message(n), false);
    }
}

TEST_F(LongLineRoad, LongLinesOfEveryEncodingInPartsReachTheirEnds) {
    struct Case {
        const char *what;
        size_t seven, eight, quoted, base64;
    } cases[] = {
        {"100", 100, 100, 100, 100},
        {"8191", 8191, 8191, 8191, 8191},
        {"8192", 8192, 8192, 8192, 8192},
        {"8193", 8193, 8193, 8193, 8193},
        {"20000", 20000, 20000, 20000, 20000},
        {"1 MiB", 0, 1 << 20, 0, 1 << 20},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        expect_road(message(k.seven, k.eight, k.quoted, k.base64), true);
    }
}

}  // namespace
