// conversion_road_test.cc - the conversion road: a multipart message from
// the internet reaches a channel that takes only 7-bit text.
//
// On site-a with a channel "seven" of its own (keyword sevenbit, reached
// through seven.example), the message is submitted through the context
// calls from tcp_local to a recipient there and to one on l.  Its Subject
// holds an ISO-2022-JP and a Latin-1 encoded word; its parts are
// ISO-2022-JP, Shift_JIS and Latin-1 text, a base64 attachment whose file
// name is a PDF's, ISO-8859-15 text in quoted-printable, a plain text
// asking for the service "upper" and EUC-JP text.  The charset-conversion
// entries turn charset conversion on for tcp_local to seven and say per
// charset what each text becomes; site-a's conversion rules relabel the
// attachment; a service entry runs the demo's service command on the part
// that asks for it.
//
// Each queued copy is taken out of its message file by the message-file
// reader and read by GMime: the Subject's words and every part's type,
// charset and transfer encoding are what the entries say, each text
// decoded and converted back by iconv to the charset it was sent in is the
// text sent, and every byte of the 7-bit copy is 7-bit.  The copy for l,
// where no entry applies, keeps every part as sent and runs no service.
// The configuration starts from the text files, or from the compiled
// image when the run asks for image mode.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "charset/iconv_kit.h"
#include "e2e/road_kit.h"
#include "enqueue/submission_kit.h"
#include "interop/gmime_tree.h"
#include "support/legacy_tools.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/os/environment.h"

namespace {

using vorl::test::read_file;

// The 7-bit channel and the rewrite rule that reaches it, added to the
// test's copy of site-a's configuration.
constexpr char kSevenRule[] = "seven.example                  $U@seven.example\n";
constexpr char kSevenChannel[] =
    "! Only 7-bit text passes here.\n"
    "seven sevenbit single_sys\n"
    "seven.example\n\n";

// Charset conversion from tcp_local to seven, ahead of site-a's entries:
// ISO-2022-JP becomes Shift_JIS in base64, Shift_JIS becomes ISO-2022-JP
// (7 bits of its own; the converter still encodes it, as the text it reads
// holds 8-bit bytes), Latin-1 becomes UTF-8 in quoted-printable; EUC-JP
// asks for UTF-8, which the charset tables have no map to, so it stays as
// it is; other charsets stay as they are.
constexpr char kCharsetEntries[] =
    "  IN-CHAN=tcp_local;OUT-CHAN=seven;CONVERT                          YES$Y\n"
    "  IN-CHAN=tcp_local;OUT-CHAN=seven;IN-CHARSET=iso-2022-jp  OUT-CHARSET=shift_jis;OUT-ENCODING=base64$Y\n"
    "  IN-CHAN=tcp_local;OUT-CHAN=seven;IN-CHARSET=shift_jis    OUT-CHARSET=iso-2022-jp$Y\n"
    "  IN-CHAN=tcp_local;OUT-CHAN=seven;IN-CHARSET=iso-8859-1   OUT-CHARSET=utf-8;OUT-ENCODING=quoted-printable$Y\n"
    "  IN-CHAN=tcp_local;OUT-CHAN=seven;IN-CHARSET=euc-jp       OUT-CHARSET=utf-8$Y\n";

// The service "upper" for text parts from tcp_local to seven, run by the
// demo's service command.
constexpr char kServiceEntry[] =
    "\n\nin-chan=tcp_local; out-chan=seven; in-type=text; in-subtype=plain; service=upper;\n"
    "  service-command=\"/bin/sh " VORL_SOURCE_DIR "/examples/demo_service.sh 'SERVICE'\"\n";

constexpr char kSevenRecipient[] = "kenji@seven.example";
constexpr char kLocalRecipient[] = "a@site-a.example";

// Over the reader's JSON (argv[1]): writes the text of every file (header,
// empty line, body) into the directory argv[2] and prints a row per file:
// the channel directory it lies in and the path of its text.
// iconv's conversion of text; a refusal fails the test.
std::string iconv_text(const std::string &text, const char *from, const char *to) {
    const std::optional<std::string> out = vorl::test::convert_text(from, to, text);
    if (!out) ADD_FAILURE() << "iconv refuses " << from << " to " << to;
    return out.value_or("");
}

// coreutils' base64 of bytes, at 76 columns or (wrap 0) on one line
// without its line end.
std::string base64(const std::string &bytes, int wrap = 76) {
    std::string text, error;
    EXPECT_TRUE(vorl::test::tool_base64_encode(bytes, wrap, &text, &error)) << error;
    if (wrap == 0 && !text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The texts sent, each in its charset.
struct Texts {
    std::string jis = iconv_text("日本語のテキストです。\n二行目には漢字とかなが混ざります。\n", "UTF-8", "ISO-2022-JP");
    std::string sjis = iconv_text("シフトJISの本文です。\n全角カタカナも入ります。\n", "UTF-8", "SHIFT_JIS");
    std::string latin1 = iconv_text("Café crème brûlée à la carte,\nnaïve façade über alles.\n", "UTF-8", "ISO-8859-1");
    std::string binary;  // every byte value once, then the same backwards
    std::string euro = iconv_text("Prix: 5 €, déjà payé.\n", "UTF-8", "ISO-8859-15");
    std::string service = "please shout this text\nand this line too\n";
    std::string euc = iconv_text("EUC-JPの本文は変換されません。\n", "UTF-8", "EUC-JP");
    Texts() {
        for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
        for (int i = 255; i >= 0; --i) binary += static_cast<char>(i);
    }
};

// The message: a Subject of an ISO-2022-JP and a Latin-1 encoded word,
// seven parts of multipart/mixed.
std::string message(const Texts &t) {
    return std::string("From: sender@remote.example\nTo: ") + kSevenRecipient + ", " + kLocalRecipient +
           "\nSubject: =?ISO-2022-JP?B?" + base64(iconv_text("件名", "UTF-8", "ISO-2022-JP"), 0) +
           "?= =?ISO-8859-1?Q?caf=E9?=\nMessage-ID: <road-e@remote.example>\nMIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"road-e\"\n\n"
           "preamble\n"
           "--road-e\nContent-Type: text/plain; charset=iso-2022-jp\nContent-Transfer-Encoding: 7bit\n\n" +
           t.jis +
           "--road-e\nContent-Type: text/plain; charset=shift_jis\nContent-Transfer-Encoding: 8bit\n\n" + t.sjis +
           "--road-e\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\n" + t.latin1 +
           "--road-e\nContent-Type: application/octet-stream; name=\"report.pdf\"\n"
           "Content-Transfer-Encoding: base64\n\n" +
           base64(t.binary) +
           "--road-e\nContent-Type: text/plain; charset=iso-8859-15\nContent-Transfer-Encoding: quoted-printable\n\n"
           "Prix: 5 =A4, d=E9j=E0 pay=E9.\n"
           "--road-e\nContent-Type: text/plain; charset=us-ascii\nContent-service: upper\n\n" + t.service +
           "--road-e\nContent-Type: text/plain; charset=euc-jp\nContent-Transfer-Encoding: 8bit\n\n" + t.euc +
           "--road-e--\n";
}

// A leaf of a message as GMime reads it: its type, charset, transfer
// encoding, description and file name (empty when it has none), and its
// decoded content.
struct Leaf {
    std::string type, charset, encoding, description, filename, decoded;
};

std::string text_or_empty(const char *text) { return text != nullptr ? text : ""; }

void collect_leaves(GMimeObject *object, std::vector<Leaf> *out) {
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            collect_leaves(g_mime_multipart_get_part(multipart, i), out);
        return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart *part = GMIME_PART(object);
    GMimeContentType *ct = g_mime_object_get_content_type(object);
    out->push_back({gmime_tree::lower(g_mime_content_type_get_media_type(ct)) + "/" +
                        gmime_tree::lower(g_mime_content_type_get_media_subtype(ct)),
                    gmime_tree::lower(g_mime_content_type_get_parameter(ct, "charset")),
                    gmime_tree::lower(g_mime_content_encoding_to_string(g_mime_part_get_content_encoding(part))),
                    text_or_empty(g_mime_part_get_content_description(part)),
                    text_or_empty(g_mime_part_get_filename(part)),
                    gmime_tree::normal(gmime_tree::decoded_content(part))});
}

// GMime's reading of a message text, handed to read.
template <class Read>
void read_message(const std::string &text, Read read) {
    g_mime_init();  // the calls after the first only count
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    if (message != nullptr) {
        read(message);
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
}

// The leaves of the message text in document order.
std::vector<Leaf> leaves(const std::string &text) {
    std::vector<Leaf> out;
    read_message(text, [&](GMimeMessage *message) {
        if (GMimeObject *body = g_mime_message_get_mime_part(message)) collect_leaves(body, &out);
    });
    return out;
}

// The message's Subject as written and as GMime decodes it.
struct Subject {
    std::string raw, decoded;
};

Subject subject(const std::string &text) {
    Subject out;
    read_message(text, [&](GMimeMessage *message) {
        GMimeHeader *h = g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(message)), "Subject");
        out = {text_or_empty(h != nullptr ? g_mime_header_get_raw_value(h) : nullptr),
               text_or_empty(g_mime_message_get_subject(message))};
    });
    return out;
}

bool seven_bit(const std::string &text) {
    return std::none_of(text.begin(), text.end(), [](char ch) { return (ch & 0x80) != 0; });
}

class ConversionRoad : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();  // filters are not on this road
        inst_.set_tailor("VORL_PRIMARY_LOG", log_path());
        add_options("LOG_FILENAME=1\n");
        std::string cnf = read_file(inst_.table() + "/vorl.cnf");
        const size_t rule_at = cnf.find("filtered.site-a.example "), channel_at = cnf.find("! The fax gateway.");
        ASSERT_NE(rule_at, std::string::npos);
        ASSERT_NE(channel_at, std::string::npos);
        cnf.insert(channel_at, kSevenChannel);
        const size_t local_at = cnf.find("\nl single_sys subaddresswild logging\n");
        ASSERT_NE(local_at, std::string::npos);
        cnf.insert(cnf.find('\n', local_at + 1), " validatelocalnone");
        cnf.insert(rule_at, kSevenRule);
        inst_.write_table("vorl.cnf", cnf);
        std::string maps = read_file(inst_.table() + "/mappings");
        const size_t table_at = maps.find("CHARSET-CONVERSION\n");
        ASSERT_NE(table_at, std::string::npos);
        maps.insert(table_at + sizeof "CHARSET-CONVERSION\n" - 1, kCharsetEntries);
        inst_.write_table("mappings", maps);
        inst_.write_table("conversions", read_file(inst_.table() + "/conversions") + kServiceEntry);
        // The configuration as a site starts it, from the text files or
        // from the compiled image, whose channel records are read-only:
        // l's users need no accounts by its own keyword, and no record is
        // changed after the start.
        ASSERT_TRUE(vorl::test::start_configuration());
        os_environment.queue_cache_mode = 1;  // the directory scan finds the files
    }

    std::string log_path() const { return inst_.log() + "/mail.log_current"; }

    // The message submitted from tcp_local to both recipients.
    void submit_message(const std::string &text) {
        begin("tcp_local", "sender@remote.example");
        to(kSevenRecipient);
        to(kLocalRecipient);
        this->text(text);
        submit();
    }
};

// The copy for seven: 7-bit throughout, the Subject's words and each part
// labelled and encoded as the entries say, each text the text sent once iconv converts it back, the
// attachment's bytes as sent, the service's result in place of its part;
// both copies logged.
TEST_F(ConversionRoad, ASevenBitChannelGetsEachPartAsItsEntriesSay) {
    ASSERT_EQ(access("/bin/sh", X_OK), 0);
    const mm_channel *seven = mm_lookup_channel("seven");
    ASSERT_NE(seven, nullptr);
    ASSERT_EQ(seven->eightbit, seven_only);
    const Texts t;
    submit_message(message(t));
    const std::map<std::string, std::string> texts = vorl::test::queued_texts(inst_.queue());
    ASSERT_EQ(texts.size(), 2u);
    ASSERT_EQ(texts.count("seven"), 1u);
    const std::string &copy = texts.at("seven");
    EXPECT_TRUE(seven_bit(copy)) << copy;

    // The Subject's words in the charsets the entries say, reading as sent.
    const Subject sent = subject(message(t)), seen = subject(copy);
    EXPECT_EQ(seen.decoded, sent.decoded);
    EXPECT_EQ(sent.decoded, "件名café");
    std::vector<std::string> charsets;
    const std::regex word(R"(=\?([^?*]+)[^?]*\?[BbQq]\?)");
    for (auto it = std::sregex_iterator(seen.raw.begin(), seen.raw.end(), word); it != std::sregex_iterator(); ++it)
        charsets.push_back(gmime_tree::lower((*it)[1].str().c_str()));
    EXPECT_EQ(charsets, (std::vector<std::string>{"shift_jis", "utf-8"})) << seen.raw;

    const std::vector<Leaf> got = leaves(copy);
    ASSERT_EQ(got.size(), 7u) << copy;
    // ISO-2022-JP: Shift_JIS in base64.
    EXPECT_EQ(got[0].type, "text/plain");
    EXPECT_EQ(got[0].charset, "shift_jis");
    EXPECT_EQ(got[0].encoding, "base64");
    EXPECT_EQ(iconv_text(got[0].decoded + "\n", "SHIFT_JIS", "ISO-2022-JP"), t.jis);
    // Shift_JIS: ISO-2022-JP, 7-bit text in quoted-printable.
    EXPECT_EQ(got[1].charset, "iso-2022-jp");
    EXPECT_EQ(got[1].encoding, "quoted-printable");
    EXPECT_TRUE(seven_bit(got[1].decoded)) << got[1].decoded;
    EXPECT_EQ(iconv_text(got[1].decoded + "\n", "ISO-2022-JP", "SHIFT_JIS"), t.sjis);
    // Latin-1: UTF-8 in quoted-printable.
    EXPECT_EQ(got[2].charset, "utf-8");
    EXPECT_EQ(got[2].encoding, "quoted-printable");
    EXPECT_EQ(iconv_text(got[2].decoded + "\n", "UTF-8", "ISO-8859-1"), t.latin1);
    // The attachment: relabelled by its file name, its bytes as sent.
    EXPECT_EQ(got[3].type, "application/pdf");
    EXPECT_EQ(got[3].filename, "report.pdf");
    EXPECT_EQ(got[3].encoding, "base64");
    EXPECT_EQ(got[3].decoded, gmime_tree::normal(t.binary));
    // ISO-8859-15: no entry, as sent.
    EXPECT_EQ(got[4].charset, "iso-8859-15");
    EXPECT_EQ(got[4].encoding, "quoted-printable");
    EXPECT_EQ(got[4].decoded + "\n", t.euro);
    // The service's result in place of its part.
    EXPECT_EQ(got[5].type, "text/plain");
    EXPECT_EQ(got[5].charset, "us-ascii");
    EXPECT_EQ(got[5].description, std::string("upper-cased by the service upper for ") + kSevenRecipient);
    std::string upper = t.service;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    EXPECT_EQ(got[5].decoded + "\n", upper);
    // EUC-JP: no map to UTF-8, so its own charset and text, encoded.
    EXPECT_EQ(got[6].charset, "euc-jp");
    EXPECT_EQ(got[6].encoding, "quoted-printable");
    EXPECT_EQ(got[6].decoded + "\n", t.euc);

    // Each copy logged once as entered, with the file it lies in.
    const std::vector<std::string> names = vorl::test::msgfile_names(inst_.queue());
    std::vector<std::string> entered;
    for (const auto &r : vorl::test::log_records(log_path())) {
        if (r.count("action") == 0 || r.at("action") != "E") continue;
        entered.push_back(r.at("dest_channel") + " " + r.at("to"));
        EXPECT_NE(std::find(names.begin(), names.end(), r.at("filename")), names.end()) << r.at("filename");
    }
    std::sort(entered.begin(), entered.end());
    EXPECT_EQ(entered, (std::vector<std::string>{std::string("l ") + kLocalRecipient,
                                                 std::string("seven ") + kSevenRecipient}));
}

// The copy for l, where no charset-conversion entry applies: every part
// keeps its label, charset, file name and content (its transfer encoding
// may go: l takes 8 bits, and quoted-printable text goes out decoded), and
// no service runs; the Subject stays as written.
TEST_F(ConversionRoad, TheCopyForAnEightBitChannelKeepsThePartsAsSent) {
    const Texts t;
    const std::string sent = message(t);
    submit_message(sent);
    const std::map<std::string, std::string> texts = vorl::test::queued_texts(inst_.queue());
    ASSERT_EQ(texts.count("l"), 1u);
    EXPECT_EQ(subject(texts.at("l")).raw, subject(sent).raw);
    const std::vector<Leaf> got = leaves(texts.at("l")), want = leaves(sent);
    ASSERT_EQ(got.size(), want.size()) << texts.at("l");
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("part " + std::to_string(i + 1));
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].charset, want[i].charset);
        EXPECT_EQ(got[i].description, want[i].description);
        EXPECT_EQ(got[i].filename, want[i].filename);
        EXPECT_EQ(got[i].decoded, want[i].decoded);
    }
}

}  // namespace
