// wtend_convert_test.cc - copies that go through the streaming converter,
// written by whole submissions on site-a and read back by outside readers:
// the message-file reader takes each file apart (message/partial parts put
// together again the way RFC 2046 does it) and GMime parses the copy and
// the message as sent into their trees of parts.  A converted copy has the
// original's tree of content types, its leaves decode to the original's,
// or, for a text part the charset-conversion mapping relabels, to iconv's
// conversion of it; a copy for a 7-bit destination is 7-bit throughout,
// the enclosed message's header included; a destination's line limit
// holds for every body line; and a conversion that fails queues nothing.
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "enqueue/submission_kit.h"
#include "interop/gmime_tree.h"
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

// Over the reader's JSON (argv[1]): writes the text of every copy into
// the directory argv[2] and prints a row per copy: its file, the number of
// message files it came from, its longest body line and "8bit" when any
// byte of any of its files is not 7-bit ("7bit" else).  The parts of a
// message/partial copy are put together: the outer fields of part 1 but
// its Content-*, Message-ID, Encrypted, MIME-Version and Subject, then the
// bodies of the parts in number order (part 1's opens with the enclosed
// header).
constexpr char kCopies[] = R"PY(
import email.parser, json, os, sys
data = json.load(open(sys.argv[1]))
out = sys.argv[2]
DROPPED = ("message-id", "encrypted", "mime-version", "subject")

def fields(lines):
    result = []
    for line in lines:
        if line[:1] in (" ", "\t") and result:
            result[-1][1].append(line)
        else:
            result.append((line.split(":", 1)[0].strip().lower(), [line]))
    return result

def eight(lines):
    return any(ord(ch) > 127 for line in lines for ch in line)

copies, partial = [], {}
for name in sorted(data):
    t = data[name]["text"]
    head = email.parser.HeaderParser().parsestr("\n".join(t["header_lines"]) + "\n\n")
    if head.get_content_type() == "message/partial":
        partial.setdefault(head.get_param("id"), []).append((int(head.get_param("number")), t))
    else:
        copies.append((t["header_lines"] + [""], t["body_lines"], 1, eight(t["header_lines"] + t["body_lines"])))
for key in sorted(partial):
    parts = sorted(partial[key], key=lambda p: p[0])
    outer = [l for n, ls in fields(parts[0][1]["header_lines"])
             if not n.startswith("content-") and n not in DROPPED for l in ls]
    body = [l for _, t in parts for l in t["body_lines"]]
    copies.append((outer, body, len(parts), any(eight(t["header_lines"] + t["body_lines"]) for _, t in parts)))
for i, (header, body, files, eightbit) in enumerate(copies):
    path = os.path.join(out, "copy%d" % i)
    with open(path, "wb") as f:
        f.write(("\n".join(header + body) + "\n").encode("latin-1"))
    longest = max([len(l) for l in body] or [0])
    print("\t".join([path, str(files), str(longest), "8bit" if eightbit else "7bit"]))
)PY";

// The test's charset-conversion entries in place of site-a's: copies from
// tcp_local to l are converted, their cp1252 text into UTF-8 (the
// character-set tables know the Windows Latin-1 set by that name).
constexpr char kCharsetConversion[] =
    "CHARSET-CONVERSION\n"
    "  IN-CHAN=tcp_local;OUT-CHAN=l;CONVERT                   YES$Y\n"
    "  IN-CHAN=tcp_local;OUT-CHAN=l;IN-CHARSET=cp1252  OUT-CHARSET=utf-8$Y\n"
    "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=*                     $N\n"
    "\n";

// The service "breaker" for text parts of copies from tcp_local to l, run
// by the converter tests' service command in its variant that fails
// half-way.
constexpr char kFailingService[] =
    "\n\nin-chan=tcp_local; out-chan=l; in-type=text; in-subtype=plain; service=breaker;\n"
    "  service-command=\"/usr/bin/python3 " VORL_SOURCE_DIR "/tests/peers/line_service.py fail 'SERVICE'\"\n";

struct Copy {
    std::string text;
    int files = 0;
    int longest = 0;
    bool eightbit = false;
};

class WtendConvert : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();  // filters are not what is tested: the system filter stays out
        std::string maps = vorl::test::read_file(inst_.table() + "/mappings");
        const size_t at = maps.find("CHARSET-CONVERSION\n");
        ASSERT_NE(at, std::string::npos);
        maps.replace(at, maps.find("\n\n", at) + 2 - at, kCharsetConversion);
        inst_.write_table("mappings", maps);
        inst_.write_table("conversions", vorl::test::read_file(inst_.table() + "/conversions") + kFailingService);
        start_site();
        l_ = channels_.get("l");
    }

    // One submission from source to a@site-a.example, with the split
    // limits given; the reply, the result in *result.
    rp_bufstruct submit(const std::string &message, const char *source = "l", rp_replyval *result = nullptr,
                        int32_t maxlines = MM_NO_LIMIT_VALUE) {
        begin(source);
        // Raw 8-bit header text is taken as ISO-8859-1, as from a source
        // channel with that charset8.
        initstrings(&c_->mm_header_charset8, "iso-8859-1");
        to("a@site-a.example");
        c_->mm_maxlines = maxlines;
        text(message);
        return end(result);
    }

    // The queued copies (see kCopies).
    std::vector<Copy> copies() {
        const std::vector<std::string> names = vorl::test::msgfile_names(inst_.queue());
        std::string json;
        EXPECT_TRUE(vorl::test::msgfile_read(names, &json));
        const std::string script = scratch_.write("copies.py", kCopies), data = scratch_.write("data.json", json);
        int status = -1;
        const std::string out = vorl::test::run_command(
            "python3 " + script + " " + data + " " + scratch_.path() + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<Copy> result;
        std::istringstream rows(out);
        for (std::string row; std::getline(rows, row);) {
            std::istringstream cells(row);
            std::string path, files, longest, bits;
            std::getline(cells, path, '\t');
            std::getline(cells, files, '\t');
            std::getline(cells, longest, '\t');
            std::getline(cells, bits, '\t');
            result.push_back({vorl::test::read_file(path), std::stoi(files), std::stoi(longest), bits == "8bit"});
        }
        return result;
    }

    vorl::test::TempDir scratch_;
    mm_channel *l_ = nullptr;
};

std::string iconv_text(const std::string &text, const std::string &from, const std::string &to) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv knows no " << from << " or " << to;
        return text;
    }
    std::string out(text.size() * 4 + 16, '\0');
    char *in = const_cast<char *>(text.data()), *put = out.data();
    size_t in_left = text.size(), out_left = out.size();
    if (iconv(cd, &in, &in_left, &put, &out_left) == static_cast<size_t>(-1))
        ADD_FAILURE() << "iconv could not convert from " << from;
    iconv_close(cd);
    out.resize(out.size() - out_left);
    return out;
}

// The copy's tree against the original's: the same types and kinds in the
// same places, every leaf decoding to the original's, or to what
// expected_leaf makes of the original's leaf (the line end before a
// boundary line is the boundary's).
void expect_same_parts(const std::string &copy, const std::string &original,
                       const std::function<std::string(const gmime_tree::node &)> &expected_leaf = nullptr) {
    const std::vector<gmime_tree::node> got = gmime_tree::parse(copy), want = gmime_tree::parse(original);
    ASSERT_EQ(got.size(), want.size()) << copy;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("part " + want[i].index + " " + want[i].type);
        EXPECT_EQ(got[i].index, want[i].index);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].kind, want[i].kind);
        if (want[i].kind != gmime_tree::kind::leaf) continue;
        const std::string expected = expected_leaf ? expected_leaf(want[i]) : want[i].decoded;
        EXPECT_EQ(gmime_tree::normal(got[i].decoded), gmime_tree::normal(expected));
    }
}

constexpr char kLatin1[] =
    "From: sender@site-a.example\nTo: a@site-a.example\nSubject: latin\n"
    "Message-ID: <c1@site-a.example>\nMIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\n"
    "Caf\xe9 cr\xe8me br\xfbl\xe9\x65\nsecond line \xe0 la carte\n";

// Every byte value once, in base64 at 76 columns.
std::string binary_attachment() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes, out;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
        for (size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
        if (out.size() % 77 == 76) out += '\n';
    }
    return out + "\n";
}

// A cp1252 text part, a binary attachment and an enclosed message
// whose header and body hold raw 8-bit text.
std::string multipart() {
    return "From: sender@site-a.example\nTo: a@site-a.example\nSubject: parts\n"
           "Message-ID: <c2@site-a.example>\nMIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\n\n"
           "preamble\n--b1\nContent-Type: text/plain; charset=cp1252\nContent-Transfer-Encoding: 8bit\n\n"
           "Price: 5 \x80, na\xefve \x93quoted\x94 text\n"
           "--b1\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
           "Content-Disposition: attachment; filename=\"bytes.bin\"\n\n" +
           binary_attachment() +
           "--b1\nContent-Type: message/rfc822\n\n"
           "From: inner@remote.example\nTo: a@site-a.example\nSubject: r\xe9sum\xe9 enclosed\n"
           "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <inner@remote.example>\n\n"
           "inner body \xe9t\xe9\n"
           "--b1--\n";
}

// The first enclosed message below object, null when none.
GMimeMessage *enclosed_message(GMimeObject *object) {
    if (GMIME_IS_MESSAGE_PART(object)) return g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (!GMIME_IS_MULTIPART(object)) return nullptr;
    GMimeMultipart *multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
        if (GMimeMessage *m = enclosed_message(g_mime_multipart_get_part(multipart, i))) return m;
    return nullptr;
}

// The enclosed message's Subject in the copy, as GMime reads it: a 7-bit
// field whose encoded words decode to iconv's reading of the raw bytes
// sent in the charset the words name.
void expect_enclosed_subject(const std::string &copy, const std::string &sent_bytes) {
    (void)gmime_tree::parse(copy);  // GMime started
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(copy.data(), copy.size());
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    GMimeMessage *inner = message != nullptr ? enclosed_message(g_mime_message_get_mime_part(message)) : nullptr;
    EXPECT_NE(inner, nullptr) << copy;
    if (inner != nullptr) {
        GMimeHeader *header = g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(inner)), "Subject");
        const char *raw = header != nullptr ? g_mime_header_get_raw_value(header) : nullptr;
        const char *decoded = g_mime_message_get_subject(inner);
        const std::string field = raw != nullptr ? raw : "", text = decoded != nullptr ? decoded : "";
        EXPECT_TRUE(std::all_of(field.begin(), field.end(), [](char ch) { return (ch & 0x80) == 0; })) << field;
        std::smatch word;
        EXPECT_TRUE(std::regex_search(field, word, std::regex(R"(=\?([^?*]+)[^?]*\?[QqBb]\?)"))) << field;
        if (!word.empty()) {
            EXPECT_EQ(text, iconv_text(sent_bytes, word[1].str(), "UTF-8"));
        }
    }
    if (message != nullptr) g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
}

// A 7-bit destination: 8-bit text is encoded, binary stays base64, and the
// enclosed message's header is rewritten into encoded words; every part
// reads back as sent.
TEST_F(WtendConvert, ASevenBitDestinationGetsASevenBitCopyOfTheSameParts) {
    l_->eightbit = seven_only;
    for (const std::string &message : {std::string(kLatin1), multipart()}) {
        SCOPED_TRACE(message.substr(0, message.find("\n\n")));
        const rp_bufstruct r = submit(message);
        ASSERT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
        const std::vector<Copy> got = copies();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got[0].eightbit) << got[0].text;
        expect_same_parts(got[0].text, message);
        if (::testing::Test::HasFailure()) ADD_FAILURE() << got[0].text;
        if (message.find("message/rfc822") != std::string::npos)
            expect_enclosed_subject(got[0].text, "r\xe9sum\xe9 enclosed");
        for (const std::string &f : vorl::test::msgfile_names(inst_.queue())) std::filesystem::remove(f);
    }
}

// A destination whose line limit the message passes: every body line of
// the copy is within it, and the text reads back as sent.
TEST_F(WtendConvert, ALineLimitHoldsForEveryBodyLine) {
    l_->linelength = 100;
    const std::string message = std::string("From: sender@site-a.example\nTo: a@site-a.example\nSubject: long\n") +
                                "Message-ID: <c3@site-a.example>\n\nshort first line\n" + std::string(400, 'x') +
                                " end of the long line\nlast line\n";
    const rp_bufstruct r = submit(message);
    ASSERT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    const std::vector<Copy> got = copies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LE(got[0].longest, 100) << got[0].text;
    expect_same_parts(got[0].text, message);
}

// The charset-conversion mapping relabels the cp1252 part to UTF-8:
// its text is iconv's conversion, the other parts as sent.
TEST_F(WtendConvert, ACharsetConversionRelabelsTheTextPart) {
    const std::string message = multipart();
    const rp_bufstruct r = submit(message, "tcp_local");
    ASSERT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    const std::vector<Copy> got = copies();
    ASSERT_EQ(got.size(), 1u);
    expect_same_parts(got[0].text, message, [](const gmime_tree::node &n) {
        return n.charset == "cp1252" ? iconv_text(n.decoded, "CP1252", "UTF-8") : n.decoded;
    });
    const std::vector<gmime_tree::node> tree = gmime_tree::parse(got[0].text);
    ASSERT_GE(tree.size(), 2u);
    EXPECT_EQ(tree[1].charset, "utf-8");
}

// A converted copy too large for its split limit: the converter goes on
// across the parts, which put together read as the message sent, every
// part 7-bit.
TEST_F(WtendConvert, ASplitCopyIsConvertedAcrossItsParts) {
    l_->eightbit = seven_only;
    const std::string message = multipart();
    const rp_bufstruct r = submit(message, "l", nullptr, 20);
    ASSERT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    const std::vector<Copy> got = copies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GT(got[0].files, 1);
    EXPECT_FALSE(got[0].eightbit);
    expect_same_parts(got[0].text, message);
}

// A conversion service that fails, on the top-level part before the
// header is final, or on the enclosed message's text at the end of the
// body, of a whole copy or of the last parts of a split one: the
// submission fails with 169 and a text naming the recipient, and nothing
// is queued or left behind, no part and no copy cut short.
TEST_F(WtendConvert, AFailingConversionQueuesNothing) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0);
    std::string top = kLatin1, enclosed = multipart();
    top.insert(top.find("Content-Transfer-Encoding"), "Content-service: breaker\n");
    enclosed.insert(enclosed.find("Message-ID: <inner@"), "Content-service: breaker\n");
    const struct {
        const char *what;
        std::string message;
        int32_t maxlines;
    } cases[] = {
        {"top-level part", top, MM_NO_LIMIT_VALUE},
        {"enclosed text", enclosed, MM_NO_LIMIT_VALUE},
        {"enclosed text in the last parts", enclosed, 20},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        rp_replyval result = 0;
        const rp_bufstruct r = submit(k.message, "tcp_local", &result, k.maxlines);
        EXPECT_EQ(result, RP_FCRT);
        EXPECT_EQ(r.rp_val, RP_FCRT);
        EXPECT_EQ(str(r.rp_line), "error converting message for a@site-a.example");
        EXPECT_TRUE(queue_files().empty());
        EXPECT_TRUE(std::filesystem::is_empty(inst_.tmp()) || !std::filesystem::exists(inst_.tmp()));
    }
}

}  // namespace
