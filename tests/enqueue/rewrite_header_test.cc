// rewrite_header_test.cc - the header of a copy rewritten for its
// destination on site-a (tcp_local as source, l as destination, and the
// other way round), through mmc_rewrite_header on headers read by the
// header reader.  Written headers are read back by Python's email package
// (headerregistry addresses, parsedate_to_datetime, decode_header); the
// text of a converted word is held against iconv's conversion of the same
// bytes.
//
// The cases: addresses by site-a's rules, blank and emptied address
// fields; dates in normal form by datefour and dayofweek, a bad Date
// replaced with a warning, a bad Resent-date removed; encoded words
// converted through the test's "charset-conversion" entries, plain atoms
// and plain text written plainly, words left as written (33-character,
// unknown or unmapped charset, no OUT-CHARSET, a bad encoding letter, a
// word not closed by "?="), control bytes kept inside encoded words;
// Received dates and 8-bit bytes; Final-recipient types; Content-type and
// Content-language; headers that are not message headers.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "enqueue/header_lines.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/address/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/rewrite.h"
#include "vorl/header/model.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

// The test's "charset-conversion" entries in place of site-a's.
constexpr const char *kConversions =
    "CHARSET-CONVERSION\n"
    "  IN-CHAN=tcp_local;OUT-CHAN=l;IN-CHARSET=iso-8859-1  OUT-CHARSET=utf-8$Y\n"
    "  IN-CHAN=tcp_local;OUT-CHAN=l;IN-CHARSET=iso-8859-2  OUT-CHARSET=utf-8;OUT-ENCODING=BASE64$Y\n"
    "  IN-CHAN=tcp_local;OUT-CHAN=l;IN-CHARSET=us-ascii    OUT-CHARSET=us-ascii$Y\n"
    "  IN-CHAN=tcp_local;OUT-CHAN=l;IN-CHARSET=koi8-r      OUT-LANGUAGE=ru$Y\n"
    "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=*                   $N\n"
    "\n";

// Reads headers (hex of the written bytes, one a line) and prints, per
// header, one line per field: the name, a tab and what the package makes
// of it: addresses as "addr_spec" list, dates as epoch seconds with "W"
// when a day of the week is written, text fields as decode_header's
// (hex bytes, charset) pairs; "DEFECT" lines for parser defects; an empty
// line ends each header.
constexpr const char *kViewScript = R"PY(
import sys, binascii, re
from email.parser import BytesHeaderParser
from email import policy
from email.header import decode_header
from email.utils import parsedate_to_datetime
ADDR = {"from", "to", "cc", "bcc", "reply-to", "sender", "resent-from", "resent-to"}
DATE = {"date", "resent-date"}
for line in sys.stdin:
    raw = binascii.unhexlify(line.strip())
    msg = BytesHeaderParser(policy=policy.default).parsebytes(raw + b"\n")
    raw_msg = BytesHeaderParser(policy=policy.compat32).parsebytes(raw + b"\n")
    for d in msg.defects:
        print("DEFECT\t" + type(d).__name__)
    for name, value in msg.items():
        low = name.lower()
        for d in getattr(value, "defects", []):
            print("DEFECT\t" + name + ":" + type(d).__name__)
        if low in ADDR:
            out = ",".join(a.addr_spec for a in value.addresses)
        elif low in DATE:
            try:
                when = parsedate_to_datetime(str(value))
                out = str(int(when.timestamp())) + (" W" if re.match(r"\s*[A-Z][a-z][a-z],", raw_msg[name]) else "")
            except Exception:
                out = "?"
        elif low == "content-type":
            out = value.content_type + "".join(";%s=%s" % kv for kv in sorted(value.params.items()))
        elif low in ("subject", "comments"):
            parts = decode_header(raw_msg[name])
            out = " ".join((binascii.hexlify(p if isinstance(p, bytes) else p.encode()).decode()) + "/" + str(c)
                           for p, c in parts)
        else:
            out = str(value)
        print(name + "\t" + out)
    print()
)PY";

using vorl::test::collect_line;
using vorl::test::LineSource;
using vorl::test::next_line;

std::string hex(const std::string &s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Python's view of one written header: field name and reading, in order.
using View = std::vector<std::pair<std::string, std::string>>;

std::vector<View> python_views(const std::vector<std::string> &headers) {
    TempDir dir;
    const std::string script = dir.write("view.py", kViewScript);
    std::string input;
    for (const auto &h : headers) input += hex(h) + "\n";
    const std::string in = dir.write("in.txt", input);
    int rc = -1;
    std::istringstream out(run_command("/usr/bin/python3 " + script + " < " + in, &rc));
    EXPECT_EQ(rc, 0);
    std::vector<View> views(1);
    for (std::string line; std::getline(out, line);) {
        if (line.empty()) {
            views.emplace_back();
            continue;
        }
        const size_t tab = line.find('\t');
        views.back().emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
    }
    views.pop_back();
    return views;
}

std::string lower(std::string s) {
    for (char &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// The reading of the first field of the name, in any case.
std::string reading(const View &v, const std::string &name) {
    for (const auto &[n, r] : v)
        if (lower(n) == lower(name)) return r;
    return "<none>";
}

std::string iconv_hex(const std::string &from, const std::string &bytes) {
    TempDir dir;
    const std::string in = dir.write("in.bin", bytes);
    int rc = -1;
    const std::string out = run_command("iconv -f " + from + " -t UTF-8 < " + in, &rc);
    EXPECT_EQ(rc, 0);
    return hex(out);
}

class RewriteHeader : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        std::string maps = read_file(inst_.table() + "/mappings");
        const size_t at = maps.find("CHARSET-CONVERSION\n");
        ASSERT_NE(at, std::string::npos);
        const size_t end = maps.find("\n\n", at);
        maps.replace(at, end + 2 - at, kConversions);
        inst_.write_table("mappings", maps);
        ASSERT_TRUE(start_configuration());
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
        mm_channel *tcp = mm_lookup_channel("tcp_local");
        mm_channel *l = mm_lookup_channel("l");
        ASSERT_NE(tcp, nullptr);
        ASSERT_NE(l, nullptr);
        tcp_ = *tcp;
        l_ = *l;
        route(&tcp_, &l_);
        he_init_header(header_);
    }
    void TearDown() override {
        he_dispose_header(header_);
        mmc_sbend(&c_);
    }

    void route(mm_channel *source, mm_channel *destination) {
        c_->mm_source_channel = source;
        c_->mm_destination_channel = destination;
        c_->mm_real_channel = destination;
    }

    // Reads the text into header_, rewrites it and returns it as written.
    std::string rewrite(const std::string &input, bool convert = true, bool is_message = true) {
        he_dispose_header(header_);
        he_init_header(header_);
        LineSource source{std::istringstream(input)};
        EXPECT_EQ(he_read_legal_header(header_, &source, next_line), RP_OK);
        he_check_header_for_8bit(header_);  // as the text intake marks it
        mmc_rewrite_header(c_, header_, convert ? TRUE : FALSE, is_message ? TRUE : FALSE);
        std::string out;
        EXPECT_EQ(he_write_aligned_header(header_, 80, 20, 0, nullptr, &out, collect_line), RP_OK);
        return out;
    }

    // The values of every line of a type, overflow included.
    std::vector<std::string> values(he_line_types type) const {
        std::vector<std::string> out;
        for (const he_line_buffer *l = header_[type]; l != nullptr; l = l->lnext) {
            std::string v = str(l->ltext);
            for (const bigvstringl *o = l->lover; o != nullptr; o = o->link) v += str(o->val);
            out.push_back(v);
        }
        return out;
    }
    std::string value(he_line_types type) const {
        const auto v = values(type);
        return v.empty() ? "<none>" : v.front();
    }

    Installation inst_;
    mm_context *c_ = nullptr;
    mm_channel tcp_{}, l_{};
    he_header header_{};
};

// ---- addresses ----

TEST_F(RewriteHeader, AddressesBySiteRules) {
    const std::string out = rewrite(
        "From: Joe Sender <joe@mail>\n"
        "To: ann@site-a, \"Bob B\" <bob@localhost>\n"
        "Cc: carol@Mail.Site-A.Example\n"
        "Reply-to: list@site-a\n"
        "Subject: hello\n");
    const auto views = python_views({out});
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(reading(views[0], "From"), "joe@site-a.example") << out;
    EXPECT_EQ(reading(views[0], "To"), "ann@site-a.example,bob@site-a.example") << out;
    EXPECT_EQ(reading(views[0], "Cc"), "carol@site-a.example") << out;
    EXPECT_EQ(reading(views[0], "Reply-To"), "list@site-a.example") << out;
    for (const auto &[n, r] : views[0]) EXPECT_NE(n, "DEFECT") << r << "\n" << out;
}

TEST_F(RewriteHeader, BlankAddressFields) {
    // A blank To stays unless the source drops blank fields; a blank Bcc
    // always stays.
    rewrite("To:\nBcc:\nSubject: x\n");
    EXPECT_EQ(values(he_to).size(), 1u);
    EXPECT_EQ(values(he_bcc).size(), 1u);
    tcp_.dropblank = TRUE;
    const std::string out = rewrite("To:\nBcc:\nSubject: x\n");
    EXPECT_TRUE(values(he_to).empty()) << out;
    EXPECT_EQ(values(he_bcc).size(), 1u);
    EXPECT_EQ(out.find("To:"), std::string::npos) << out;
}

// ---- dates ----

TEST_F(RewriteHeader, DatesInNormalForm) {
    const struct {
        bool four, day;
        const char *shape;  // what the written value looks like
    } cases[] = {
        {true, true, "Sun, 06 Jun 2021 10:00 +0200"},
        {true, false, "06 Jun 2021 10:00 +0200"},
        {false, true, "Sun, 06 Jun 21 10:00 +0200"},
    };
    std::vector<std::string> outs;
    for (const auto &k : cases) {
        l_.datefour = k.four ? TRUE : FALSE;
        l_.dayofweek = k.day ? TRUE : FALSE;
        outs.push_back(rewrite("Date: 6 Jun 2021 10:00 +0200\nResent-date: 6 Jun 21 10:00:00 +0200 (local)\n"));
        EXPECT_EQ(value(he_date), k.shape);
    }
    const auto views = python_views(outs);
    ASSERT_EQ(views.size(), outs.size());
    for (size_t i = 0; i < outs.size(); ++i) {
        SCOPED_TRACE(outs[i]);
        const std::string date = reading(views[i], "Date");
        EXPECT_EQ(date.substr(0, 10), "1622966400");
        EXPECT_EQ(date.find('W') != std::string::npos, cases[i].day);
        EXPECT_EQ(reading(views[i], "Resent-Date").substr(0, 10), "1622966400");
    }
}

TEST_F(RewriteHeader, BadDatesReplacedOrRemoved) {
    const long long before = static_cast<long long>(time(nullptr));
    const std::string out = rewrite("Date: sometime next week\nResent-date: never\nSubject: x\n");
    EXPECT_TRUE(values(he_resent_date).empty()) << out;
    EXPECT_EQ(value(he_date_warning),
              "Invalid date header replaced by site-a.example; original content: sometime next week");
    const auto views = python_views({out});
    ASSERT_EQ(views.size(), 1u);
    const std::string date = reading(views[0], "Date");
    ASSERT_NE(date, "?") << out;
    const long long when = std::atoll(date.c_str());
    EXPECT_GE(when, before - 2);
    EXPECT_LE(when, static_cast<long long>(time(nullptr)) + 2);
    EXPECT_EQ(reading(views[0], "Resent-Date"), "<none>");
}

// ---- encoded words ----

// The Subject as decode_header reads it: "hexbytes/charset" pairs.
TEST_F(RewriteHeader, WordConvertedToUtf8) {
    const std::string latin = "Caf\xe9 cr\xe8me";
    const std::string out = rewrite("Subject: =?ISO-8859-1?Q?Caf=E9_cr=E8me?=\n");
    const std::string subject = value(he_subject);
    // One UTF-8 word, still Q-encoded.
    EXPECT_EQ(subject.rfind("=?utf-8?Q?", 0), 0u) << subject;
    EXPECT_EQ(subject.find("=?", 2), std::string::npos) << subject;
    const auto views = python_views({out});
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(reading(views[0], "Subject"), iconv_hex("ISO-8859-1", latin) + "/utf-8") << out;
}

TEST_F(RewriteHeader, WordsConvertedOrLeft) {
    const struct {
        const char *in;
        const char *expect;  // the Subject value; "=" the input unchanged
    } cases[] = {
        // OUT-ENCODING chooses base64.
        {"=?iso-8859-2?q?=B1?=", "=?utf-8?B?xIU=?="},
        // Plain atoms, and in a text field plain text with blanks.
        {"=?us-ascii?q?hello?=", "hello"},
        {"a =?us-ascii?q?hello_world?= b", "a hello world b"},
        // A 33-character charset name, an unknown charset, an unmapped
        // one, an entry without OUT-CHARSET, a bad encoding letter, a word
        // not closed by "?=".
        {"=?iso-8859-1aaaaaaaaaaaaaaaaaaaaaa?q?x?=", "="},
        {"=?x-no-such-set?q?x?=", "="},
        {"=?iso-8859-5?q?=E9?=", "="},
        {"=?koi8-r?q?=E9?=", "="},
        {"=?iso-8859-1?x?=E9?=", "="},
        {"=?iso-8859-1?q?=E9?x", "="},
        // A word empty after decoding stays as written.
        {"=?iso-8859-1?q?" "?=", "="},
        // Words around plain text; the replacement carries on behind.
        {"x =?iso-8859-1?q?=E9?= y =?us-ascii?q?z?=", "x =?utf-8?Q?=C3=A9?= y z"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.in);
        rewrite(std::string("Subject: ") + k.in + "\n");
        EXPECT_EQ(value(he_subject), std::string(k.expect) == "=" ? std::string(k.in) : std::string(k.expect));
    }
}

TEST_F(RewriteHeader, ControlBytesStayEncoded) {
    // CR LF in a word that would otherwise be written plainly, in a text
    // field and in a structured one: never raw in the value.
    for (const char *field : {"Subject", "Keywords", "Comments"}) {
        SCOPED_TRACE(field);
        const std::string out =
            rewrite(std::string(field) + ": =?us-ascii?q?a=0D=0AInjected:_x=00y?= tail\n");
        for (int t = 0; t < HE_LINE_TYPES; ++t)
            for (const he_line_buffer *l = header_[t]; l != nullptr; l = l->lnext)
                for (char ch : str(l->ltext)) {
                    EXPECT_NE(ch, '\r');
                    EXPECT_NE(ch, '\n');
                    EXPECT_NE(ch, '\0');
                }
        const auto views = python_views({out});
        ASSERT_EQ(views.size(), 1u);
        EXPECT_EQ(reading(views[0], "Injected"), "<none>") << out;
        EXPECT_NE(out.find("=?us-ascii?Q?"), std::string::npos) << out;
    }
}

TEST_F(RewriteHeader, NoConversionWithoutTheFlagOrForOtherChannels) {
    const std::string word = "=?iso-8859-1?q?=E9?=";
    rewrite("Subject: " + word + "\n", false);
    EXPECT_EQ(value(he_subject), word);
    route(&l_, &tcp_);
    rewrite("Subject: " + word + "\n");
    EXPECT_EQ(value(he_subject), word);
}

// ---- trace, DSN, MIME and language fields ----

TEST_F(RewriteHeader, ReceivedDatesAndEightBitBytes) {
    const std::string out = rewrite(
        "Received: from a.example by b.example; 6 Jun 2021 10:00 +0200\n"
        "Received: from c.example by d.example; 6 Jun 2021 10:00 +0200 (note; here)\n"
        "Received: from h\xe9.example by e.example (x; 6 Jun 2021 10:00 +0200)\n");
    const auto v = values(he_received);
    ASSERT_EQ(v.size(), 3u) << out;
    EXPECT_EQ(v[0], "from a.example by b.example; Sun, 06 Jun 2021 10:00 +0200");
    // The ";" in the trailing comment is not taken; the comment is the
    // zone's and stays with the date.
    EXPECT_EQ(v[1], "from c.example by d.example; Sun, 06 Jun 2021 10:00 +0200 (note; here)");
    // No ";" outside the comment: no date; the 8-bit byte, low digit first.
    EXPECT_EQ(v[2], "from h$9E.example by e.example (x; 6 Jun 2021 10:00 +0200)");
}

TEST_F(RewriteHeader, FinalRecipientTypes) {
    rewrite("Final-recipient: RFC822; ann@site-a\nFinal-recipient: X-Local ; Foo\nFinal-recipient: ;\n");
    const auto v = values(he_final_recipient);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], "rfc822;ann@site-a.example");
    EXPECT_EQ(v[1].rfind("x-local;", 0), 0u) << v[1];
    EXPECT_EQ(v[1].substr(v[1].find_first_not_of(' ', 8)), "Foo");
    EXPECT_EQ(v[2], ";");
}

TEST_F(RewriteHeader, ContentTypeAndLanguage) {
    const std::string out = rewrite(
        "Content-type: TEXT/Plain ;charset = \"us-ascii\" (comment); format=flowed\n"
        "Content-language: ENG, de-CH (Swiss)\n");
    const auto views = python_views({out});
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(value(he_content_type).find("(comment)"), std::string::npos) << out;
    std::string language = value(he_content_language);
    language.erase(language.find_last_not_of(' ') + 1);
    EXPECT_EQ(language, "en, de-ch") << out;
    EXPECT_EQ(reading(views[0], "Content-type"), "text/plain;charset=us-ascii;format=flowed") << out;
    for (const auto &[n, r] : views[0]) EXPECT_NE(n, "DEFECT") << r << "\n" << out;
}

TEST_F(RewriteHeader, NotAMessageHeader) {
    const std::string in =
        "From: joe@mail\nDate: sometime\nReceived: from a by b; 6 Jun 2021 10:00 +0200\n"
        "Message-id: <x@mail>\nSubject: =?iso-8859-1?q?=E9?=\n";
    rewrite(in, true, false);
    EXPECT_EQ(value(he_from), "joe@mail");
    EXPECT_EQ(value(he_date), "sometime");
    EXPECT_EQ(value(he_received), "from a by b; 6 Jun 2021 10:00 +0200");
    EXPECT_EQ(value(he_message_id), "<x@mail>");
    EXPECT_TRUE(values(he_date_warning).empty());
    EXPECT_EQ(value(he_subject), "=?utf-8?Q?=C3=A9?=");
}

TEST_F(RewriteHeader, SplitAddressFieldsComeFirst) {
    // Past the destination's address limit the field is split: the parts
    // split off are lines of their own ahead of the one keeping the rest.
    l_.maxheaderaddrs = 2;
    const std::string out = rewrite("Subject: s\nTo: a1@mail, a2@mail, a3@mail, a4@mail, a5@mail\nCc: c@mail\n");
    const auto to = values(he_to);
    ASSERT_EQ(to.size(), 3u) << out;
    EXPECT_EQ(to[2], "a5@site-a.example");
    const auto views = python_views({out});
    ASSERT_EQ(views.size(), 1u);
    std::string all;
    for (const auto &[n, r] : views[0])
        if (lower(n) == "to") all += r + ";";
    EXPECT_EQ(all, "a1@site-a.example,a2@site-a.example;a3@site-a.example,a4@site-a.example;a5@site-a.example;")
        << out;
    // The woven list holds every line once, the split-off ones at its end.
    int woven = 0;
    for (const he_line_buffer *l = header_[he_weave_first]; l != nullptr; l = l->lwnex) ++woven;
    EXPECT_EQ(woven, 5);
}

TEST_F(RewriteHeader, RawEightBitTextAndDestinationSets) {
    // Raw 8-bit text: encoded words in the header set of 8-bit text, and
    // "*" in a field that is not rewritten.
    initstrings(&c_->mm_header_charset8, "iso-8859-1");
    const std::string out = rewrite("Subject: caf\xe9 au lait\nX-note: caf\xe9\n", false);
    const auto views = python_views({out});
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(reading(views[0], "Subject"), hex("caf\xe9 au") + "/iso-8859-1 " + hex(" lait") + "/None") << out;
    EXPECT_EQ(value(he_xother), "X-note: caf*");
    // Words in the destination's own header sets are written as their text.
    initstrings(&c_->mm_dest_charset8, "utf-8");
    rewrite("Subject: =?utf-8?q?caf=C3=A9?= =?iso-8859-1?q?=E9?=\n", false);
    EXPECT_EQ(value(he_subject), "caf\xc3\xa9 =?iso-8859-1?q?=E9?=");
}

TEST_F(RewriteHeader, InnerHeaders) {
    inst_.write_table("l_headers.opt", "Comments: MAXIMUM=0\nReceived: MAXIMUM=1\n");
    const std::string in =
        "From: joe@mail\nComments: drop me\nReceived: from a by b; 6 Jun 2021 10:00 +0200\n"
        "Received: from c by d; 6 Jun 2021 11:00 +0200\nSubject: =?iso-8859-1?q?=E9?=\n";
    auto read = [&] {
        he_dispose_header(header_);
        he_init_header(header_);
        LineSource source{std::istringstream(in)};
        EXPECT_EQ(he_read_legal_header(header_, &source, next_line), RP_OK);
    };
    // Neither rewritten nor trimmed.
    l_.rewriteinner = FALSE;
    l_.innertrim = FALSE;
    read();
    mm_da_rewrite_header(c_, header_, TRUE);
    EXPECT_EQ(value(he_from), "joe@mail");
    EXPECT_EQ(values(he_comments).size(), 1u);
    EXPECT_EQ(values(he_received).size(), 2u);
    // Rewritten (the words converted with the context's switch) and
    // trimmed by the real channel's header options.
    l_.rewriteinner = TRUE;
    l_.innertrim = TRUE;
    c_->mm_convert_charset = TRUE;
    read();
    mm_da_rewrite_header(c_, header_, TRUE);
    EXPECT_EQ(value(he_from), "joe@site-a.example");
    EXPECT_TRUE(values(he_comments).empty());
    EXPECT_EQ(values(he_received).size(), 1u);
    EXPECT_EQ(value(he_subject), "=?utf-8?Q?=C3=A9?=");
    EXPECT_EQ(c_->mm_local_alias.length, 0);
    int woven = 0;
    // (The incremental reader leaves one empty catch-all line in front.)
    for (const he_line_buffer *l = header_[he_weave_first]; l != nullptr; l = l->lwnex)
        if (l->ltype != he_other || l->ltext.length > 0) ++woven;
    EXPECT_EQ(woven, 3);
}

}  // namespace
}  // namespace vorl::test
