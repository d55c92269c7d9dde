// line_flat_test.cc - the streaming converter's flat RFC 1154 and MailWorks
// output: one body of the parts' bodies separated by empty lines, its
// header carrying an Encoding list of each part's line count and keyword,
// in RFC 1154 output an X-MS-Attachment line for every part but a first
// text part and the X-Mailer line, in MailWorks output the file names
// inside the entries; the message read twice through the caller's rewind;
// the same output whether the caller or the converter writes the header;
// and this library's walk reading the output back to the same parts and
// bytes.  Attachments arrive in coreutils base64; uuencoded bodies are
// decoded by sharutils uudecode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "mime/legacy_kit.h"
#include "mime/line_flat_kit.h"
#include "vorl/util/options.h"

namespace {

using line_flat_kit::body_of;
using line_flat_kit::convert;
using line_flat_kit::header_of;
using line_flat_kit::settings;
using line_flat_kit::value;
using line_flat_kit::values;

// Dates are written in local time: the cases run under UTC.
void utc() {
    setenv("TZ", "UTC0", 1);
    tzset();
}

std::string numbered(int n, const char *prefix) { return legacy_kit::numbered(n, prefix); }

// One MIME part: its header lines and body.
struct mime_part {
    std::string header;
    std::string body;
};

std::string multipart(const std::vector<mime_part> &parts, const std::string &boundary = "XX",
                      const std::string &type = "multipart/mixed") {
    std::string s = "Content-Type: " + type + "; boundary=\"" + boundary + "\"\n\n";
    for (const mime_part &p : parts) s += "--" + boundary + "\n" + p.header + "\n" + p.body;
    return s + "--" + boundary + "--\n";
}

std::string message(const std::string &content) {
    return "From: a@example.org\nTo: b@example.org\nSubject: flat\nMIME-Version: 1.0\n" + content;
}

mime_part text_part(const std::string &body, const std::string &extra = "") {
    return {"Content-Type: text/plain; charset=us-ascii\n" + extra, body};
}

mime_part base64_part(const std::string &type, const std::string &bytes, const std::string &extra = "") {
    return {"Content-Type: " + type + "\nContent-Transfer-Encoding: base64\n" + extra,
            legacy_kit::tool_base64(bytes)};
}

// The worked example: 12 text lines and report.doc in 620 uuencoded lines
// (a begin line, 617 lines of data, "`" and "end").
const std::string report_text = numbered(12, "line ");
const std::string report_data = legacy_kit::payload(617 * 45 - 10, 3);

std::string report_message() {
    return message(multipart(
        {text_part(report_text),
         base64_part("application/msword; name=\"report.doc\"", report_data,
                     "Content-Disposition: attachment; filename=\"report.doc\";\n"
                     " creation-date=\"Tue, 3 Feb 2026 04:05:00 +0000\"\n")}));
}

// The body's parts as the Encoding list counts them: count lines each,
// one empty line between two parts, nothing left over.
std::vector<std::string> split_body(const std::string &body, const std::vector<int> &counts) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(body.substr(at, 1), "\n") << "no empty line before part " << i + 1;
            at += 1;
        }
        size_t end = at;
        for (int n = 0; n < counts[i]; ++n) end = body.find('\n', end) + 1;
        parts.push_back(body.substr(at, end - at));
        at = end;
    }
    EXPECT_EQ(at, body.size()) << "left over: " << body.substr(at, 200);
    return parts;
}

// sharutils uudecode of a uuencoded block: its bytes.
std::string uudecode(const std::string &text) {
    vorl::test::NamedBytes file;
    std::string error;
    if (!vorl::test::tool_uudecode(text, &file, &error)) ADD_FAILURE() << "uudecode: " << error;
    return file.bytes;
}

TEST(LineFlat, TheWorkedExample) {
    utc();
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string msg = report_message();
    for (int format : {da_format_rfc1154, da_format_mailworks}) {
        std::string first_output;
        for (bool caller : {false, true}) {
            SCOPED_TRACE("format " + std::to_string(format) + (caller ? ", caller header" : ", own header"));
            settings s;
            s.format = format;
            s.caller_header = caller;
            // Whatever encoding the caller asks for, the flat formats uuencode.
            s.output_encoding = 7;
            const line_flat_kit::result r = convert(msg, s);
            ASSERT_EQ(r.init, 9);
            EXPECT_EQ(r.last, 139);
            EXPECT_EQ(r.handovers, caller ? 1 : 0);
            EXPECT_EQ(r.resets, 1);
            EXPECT_GE(r.reads_before_reset, legacy_kit::line_count(msg))
                << "the counting pass reads the whole message";
            const std::string head = header_of(r.output);
            EXPECT_EQ(value(r.output, "From"), "a@example.org") << head;
            EXPECT_EQ(value(r.output, "Subject"), "flat") << head;
            for (const char *gone : {"MIME-Version", "Content-Type", "Content-Transfer-Encoding",
                                     "Content-Disposition"})
                EXPECT_TRUE(values(r.output, gone).empty()) << gone << "\n" << head;
            if (format == da_format_rfc1154) {
                EXPECT_EQ(values(r.output, "Encoding"), std::vector<std::string>{"12 TEXT, 620 UUENCODE"});
                EXPECT_EQ(values(r.output, "X-Mailer"), std::vector<std::string>{"Microsoft Mail V3.0"});
                const std::vector<std::string> att = values(r.output, "X-MS-Attachment");
                ASSERT_EQ(att.size(), 1u) << head;
                // The part's character count: the bytes it carries and the
                // uuencoded lines written for them.
                const std::vector<std::string> parts = split_body(body_of(r.output), {12, 620});
                ASSERT_EQ(parts.size(), 2u);
                const size_t chars = report_data.size() + parts[1].size();
                EXPECT_EQ(att[0], "report.doc " + std::to_string(chars) + " 02-03-2026 04:05");
            } else {
                EXPECT_EQ(values(r.output, "Encoding"),
                          std::vector<std::string>{"12 TEXT, 620 report.doc UUENCODE"});
                EXPECT_TRUE(values(r.output, "X-MS-Attachment").empty()) << head;
                EXPECT_TRUE(values(r.output, "X-Mailer").empty()) << head;
            }
            const std::vector<std::string> parts = split_body(body_of(r.output), {12, 620});
            ASSERT_EQ(parts.size(), 2u);
            EXPECT_EQ(parts[0], report_text);
            EXPECT_EQ(parts[1].substr(0, 21), "begin 600 report.doc\n");
            EXPECT_TRUE(uudecode(parts[1]) == report_data);
            // The caller writes the header as the converter would.
            if (!caller)
                first_output = r.output;
            else
                EXPECT_EQ(r.output, first_output);
        }
    }
}

// The Encoding entries and attachment lines of smaller messages.
TEST(LineFlat, EntriesAndAttachmentLines) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string bytes = legacy_kit::payload(100, 5);  // 6 uuencoded lines: begin, 3 of data, "`", end
    const std::string plain = numbered(3, "t");
    struct row {
        const char *what;
        std::string message;
        int format;
        std::string encoding;
        std::vector<std::string> attachments;  // without the character counts
    } rows[] = {
        {"an unnamed second part", message(multipart({text_part(plain), base64_part("image/gif", bytes)})),
         da_format_rfc1154, "3 TEXT, 6 UUENCODE", {"P2.BIN"}},
        {"an unnamed second part", message(multipart({text_part(plain), base64_part("image/gif", bytes)})),
         da_format_mailworks, "3 TEXT, 6 UUENCODE", {}},
        {"a first part that is not text",
         message(multipart({base64_part("image/gif; name=\"pic.gif\"", bytes), text_part(plain)})),
         da_format_rfc1154, "6 UUENCODE, 3 TEXT", {"pic.gif", "P2.BIN"}},
        {"a first part that is not text",
         message(multipart({base64_part("image/gif; name=\"pic.gif\"", bytes), text_part(plain)})),
         da_format_mailworks, "6 pic.gif UUENCODE, 3 TEXT", {}},
        {"a single attachment", message(base64_part("application/pdf; name=\"a.pdf\"", bytes).header + "\n" +
                                        legacy_kit::tool_base64(bytes)),
         da_format_rfc1154, "6 UUENCODE", {"a.pdf"}},
        {"a single text", message("Content-Type: text/plain\n\n" + plain), da_format_rfc1154, "3 TEXT", {}},
        // A level of one part (which MIME output merges away).
        {"a multipart of one part", message(multipart({text_part(plain)})), da_format_rfc1154, "3 TEXT", {}},
        // 8-bit text for this 7-bit destination needs an encoding: uuencoded
        // (begin, one line of data, "`", end), it is no text part.
        {"8-bit text", message(multipart({{"Content-Type: text/plain; charset=iso-8859-1\n", "caf\xE9\n"}})),
         da_format_rfc1154, "4 UUENCODE", {"P1.BIN"}},
        {"an empty part",
         message(multipart({text_part(plain), text_part("", "Content-Disposition: attachment; filename=e.txt\n"),
                            text_part("x\n")})),
         da_format_rfc1154, "3 TEXT, 0 TEXT, 1 TEXT", {"e.txt", "P3.BIN"}},
        {"an empty part",
         message(multipart({text_part(plain), text_part("", "Content-Disposition: attachment; filename=e.txt\n"),
                            text_part("x\n")})),
         da_format_mailworks, "3 TEXT, 0 e.txt TEXT, 1 TEXT", {}},
        {"nested levels",
         message(multipart({text_part(plain),
                            {multipart({text_part("alt\n"), {"Content-Type: text/html\n", "<p>alt</p>\n"}}, "YY",
                                       "multipart/alternative"),
                             ""},
                            base64_part("application/octet-stream; name=\"d.bin\"", bytes)})),
         da_format_rfc1154, "3 TEXT, 1 TEXT, 1 TEXT, 6 UUENCODE", {"P2.BIN", "P3.BIN", "d.bin"}},
    };
    for (const row &r : rows) {
        for (bool caller : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + ", format " + std::to_string(r.format) +
                         (caller ? ", caller header" : ""));
            settings s;
            s.format = r.format;
            s.caller_header = caller;
            const line_flat_kit::result out = convert(r.message, s);
            ASSERT_EQ(out.init, 9);
            EXPECT_EQ(out.last, 139);
            EXPECT_EQ(out.resets, 1);
            EXPECT_EQ(values(out.output, "Encoding"), std::vector<std::string>{r.encoding}) << out.output;
            EXPECT_TRUE(values(out.output, "Content-Type").empty()) << header_of(out.output);
            std::vector<std::string> names;
            for (const std::string &a : values(out.output, "X-MS-Attachment")) names.push_back(a.substr(0, a.find(' ')));
            EXPECT_EQ(names, r.attachments) << header_of(out.output);
            EXPECT_EQ(values(out.output, "X-Mailer").size(), r.format == da_format_rfc1154 ? 1u : 0u);
            // The body holds exactly the counted lines and separators.
            std::vector<int> counts;
            for (size_t at = 0; at < r.encoding.size();) {
                counts.push_back(std::atoi(r.encoding.c_str() + at));
                const size_t comma = r.encoding.find(',', at);
                at = comma == std::string::npos ? r.encoding.size() : comma + 1;
            }
            split_body(body_of(out.output), counts);
        }
    }
}

// The attachment lines' character counts: an empty part counts 0, a text
// part its lines with their line feeds.
TEST(LineFlat, AttachmentCharacterCounts) {
    const std::string msg = message(multipart(
        {text_part("a\n"), text_part("", "Content-Disposition: attachment; filename=e.txt\n"),
         text_part("hello\nworld\n", "Content-Disposition: attachment; filename=w.txt\n")}));
    const line_flat_kit::result r = convert(msg);
    ASSERT_EQ(r.init, 9);
    EXPECT_EQ(values(r.output, "X-MS-Attachment"), (std::vector<std::string>{"e.txt 0", "w.txt 12"}));
    EXPECT_EQ(body_of(r.output), "a\n\n\nhello\nworld\n");
}

// Lines are counted as a reader counts them: a part's last line without a
// line break gets one (the separator would end it instead), a line longer
// than a record counts once, and a level without parts writes nothing.
// A flat conversion in one of the two formats.
line_flat_kit::result converted(const std::string &message, int format) {
    settings s;
    s.format = format;
    return convert(message, s);
}

TEST(LineFlat, LinesAsAReaderCountsThem) {
    const std::string longline = std::string(20000, 'x') + "\n";
    const std::string empty_level = "Content-Type: multipart/mixed; boundary=\"YY\"\n\n--YY--\n";
    struct row {
        const char *what;
        std::string message;
        std::string encoding, body;
    } rows[] = {
        // Quoted-printable text ending in a soft line break decodes to a
        // last line without a line break.
        {"no line break at the end",
         message(multipart({text_part("no line end=\n\n", "Content-Transfer-Encoding: quoted-printable\n"),
                            text_part("next\n")})),
         "1 TEXT, 1 TEXT", "no line end\n\nnext\n"},
        {"no line break at the very end", message("Content-Type: text/plain\n\nlast"), "1 TEXT", "last\n"},
        {"a long line", message(multipart({text_part(longline), text_part("next\n")})), "1 TEXT, 1 TEXT",
         longline + "\nnext\n"},
        {"an empty level between parts",
         message(multipart({text_part("a\n"), {empty_level, ""}, text_part("b\n")})), "1 TEXT, 1 TEXT",
         "a\n\nb\n"},
        {"an empty level at the end", message(multipart({text_part("a\n"), {empty_level, ""}})), "1 TEXT", "a\n"},
        {"an empty level first", message(multipart({{empty_level, ""}, text_part("a\n")})), "1 TEXT", "a\n"},
    };
    for (const row &r : rows) {
        for (int format : {da_format_rfc1154, da_format_mailworks}) {
            SCOPED_TRACE(std::string(r.what) + ", format " + std::to_string(format));
            const line_flat_kit::result out = converted(r.message, format);
            ASSERT_EQ(out.init, 9);
            EXPECT_EQ(values(out.output, "Encoding"), std::vector<std::string>{r.encoding});
            EXPECT_TRUE(body_of(out.output) == r.body) << body_of(out.output).substr(0, 200);
        }
    }
}

// The walk reads the output back to the parts and bytes it came from.
TEST(LineFlat, TheWalkReadsTheOutputBack) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string bytes = legacy_kit::payload(3000, 9);
    const std::string plain = numbered(4, "p");
    struct leaf {
        std::string type, name, bytes;
    };
    struct row {
        const char *what;
        std::string message;
        std::vector<leaf> leaves;
    } rows[] = {
        {"the worked example", report_message(),
         {{"text/plain", "", report_text}, {"application/octet-stream", "report.doc", report_data}}},
        {"three parts",
         message(multipart({text_part(plain), base64_part("application/zip; name=\"z.zip\"", bytes),
                            text_part("last\n", "Content-Disposition: attachment; filename=n.txt\n")})),
         {{"text/plain", "", plain}, {"application/octet-stream", "z.zip", bytes}, {"text/plain", "n.txt", "last\n"}}},
        {"an empty part",
         message(multipart({text_part(plain), text_part("", "Content-Disposition: attachment; filename=e.txt\n"),
                            base64_part("application/zip; name=\"z.zip\"", bytes)})),
         {{"text/plain", "", plain}, {"text/plain", "e.txt", ""}, {"application/octet-stream", "z.zip", bytes}}},
        // A first part that is not the text has its own attachment line
        // (the unnamed text after it is "P2.BIN" in one format only).
        {"a first part that is not text",
         message(multipart({base64_part("application/zip; name=\"z.zip\"", bytes), text_part(plain)})),
         {{"application/octet-stream", "z.zip", bytes}, {"text/plain", "*", plain}}},
    };
    for (const row &r : rows) {
        for (int format : {da_format_rfc1154, da_format_mailworks}) {
            SCOPED_TRACE(std::string(r.what) + ", format " + std::to_string(format));
            const line_flat_kit::result out = converted(r.message, format);
            ASSERT_EQ(out.init, 9);
            walk_kit::walk w(out.output);
            const std::vector<legacy_kit::part> ps = legacy_kit::parts(w);
            ASSERT_EQ(ps.size(), r.leaves.size() + 1) << legacy_kit::types(ps) << out.output.substr(0, 600);
            for (size_t i = 0; i < r.leaves.size(); ++i) {
                const legacy_kit::part &p = ps[i + 1];
                SCOPED_TRACE("part " + std::to_string(i + 1));
                EXPECT_EQ(p.type, r.leaves[i].type);
                if (r.leaves[i].name != "*") {
                    EXPECT_EQ(p.name, r.leaves[i].name);
                }
                const std::string got = p.type == "text/plain" ? p.text : legacy_kit::decode(p.encoding, p.text);
                EXPECT_TRUE(got == r.leaves[i].bytes) << got.substr(0, 80);
            }
        }
    }
}

// The counting pass reads the message to its end, then the caller's
// rewind starts the real pass; a caller that cannot rewind is refused, and
// a rewind that fails ends the conversion with its failure.
TEST(LineFlat, TheInputIsReadTwice) {
    const std::string msg = message(multipart({text_part("a\n"), text_part("b\n")}));
    struct row {
        int format;
        bool rewind;
        rp_replyval rewind_result;
        rp_replyval init;
        int resets;
    } rows[] = {
        {da_format_rfc1154, true, 9, 9, 1},      {da_format_mailworks, true, 9, 9, 1},
        {da_format_mime, true, 9, 9, 0},         {da_format_rfc1154, false, 9, 201, 0},
        {da_format_mailworks, true, 170, 170, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("format " + std::to_string(r.format) + " rewind " + std::to_string(r.rewind_result));
        settings s;
        s.format = r.format;
        s.rewind = r.rewind;
        s.rewind_result = r.rewind_result;
        const line_flat_kit::result out = convert(msg, s);
        EXPECT_EQ(out.init, r.init);
        EXPECT_EQ(out.resets, r.resets);
        if (r.init == 9 && r.format != da_format_mime) {
            EXPECT_EQ(body_of(out.output), "a\n\nb\n");
            // The real pass read the message from its start again.
            EXPECT_EQ(value(out.output, "From"), "a@example.org");
        }
        if (r.init != 9) {
            EXPECT_EQ(out.output, "");
        }
    }
}

// A file name's CR, LF and NUL never reach the header; blanks, and in a
// MailWorks entry the characters that would split the entry or the list,
// are replaced, and the walk reads the replaced name back with the part.
TEST(LineFlat, FileNamesStayInsideTheirLines) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string bytes = legacy_kit::payload(200, 4);
    const std::string msg = message(multipart({text_part("a\n"), base64_part("application/octet-stream", bytes)}));
    const std::string evil("my report (v2),\r\nX-Injected: yes\0.doc", 37);
    auto relabel = [&](analysis_kit::analysis &a) {
        da_describe *d = a.first;
        while (d && !(d->is_structured == da_part_monolithic && d->prev && d->prev->is_structured == da_part_monolithic))
            d = d->next;
        ASSERT_NE(d, nullptr);
        initstrings(&d->new_cdisposition, "attachment");
        vstring n, v;
        initstrings(&n, "filename");
        initstring(&v, evil.data(), static_cast<int32_t>(evil.size()));
        put_option_string(&d->new_cdparameters, &n, &v);
    };
    for (int format : {da_format_rfc1154, da_format_mailworks}) {
        SCOPED_TRACE("format " + std::to_string(format));
        settings s;
        s.format = format;
        s.relabel = relabel;
        const line_flat_kit::result out = convert(msg, s);
        ASSERT_EQ(out.init, 9);
        const std::string head = header_of(out.output);
        EXPECT_EQ(head.find("\nX-Injected"), std::string::npos) << head;
        EXPECT_EQ(head.find('\r'), std::string::npos) << head;
        EXPECT_EQ(head.find('\0'), std::string::npos) << head;
        if (format == da_format_rfc1154) {
            const std::vector<std::string> att = values(out.output, "X-MS-Attachment");
            ASSERT_EQ(att.size(), 1u) << head;
            EXPECT_EQ(att[0].substr(0, 35), "my_report_(v2),X-Injected:_yes.doc ") << att[0];
            // The walk reads the name back whole.
            walk_kit::walk w(out.output);
            const std::vector<legacy_kit::part> ps = legacy_kit::parts(w);
            ASSERT_EQ(ps.size(), 3u) << legacy_kit::types(ps);
            EXPECT_EQ(ps[2].name, "my_report_(v2),X-Injected:_yes.doc");
            EXPECT_TRUE(legacy_kit::decode(ps[2].encoding, ps[2].text) == bytes);
        } else {
            EXPECT_EQ(values(out.output, "Encoding"),
                      std::vector<std::string>{"1 TEXT, 8 my_report__v2__X-Injected:_yes.doc UUENCODE"});
            walk_kit::walk w(out.output);
            const std::vector<legacy_kit::part> ps = legacy_kit::parts(w);
            ASSERT_EQ(ps.size(), 3u) << legacy_kit::types(ps);
            EXPECT_EQ(ps[2].name, "my_report__v2__X-Injected:_yes.doc");
            EXPECT_TRUE(legacy_kit::decode(ps[2].encoding, ps[2].text) == bytes);
        }
    }
}

// A message that is already flat gets a fresh list: its old Encoding and
// attachment lines describe the old body and go.
TEST(LineFlat, AFlatInputGetsAFreshList) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string bytes = legacy_kit::payload(90, 6);
    const std::string uu = legacy_kit::tool_uuencoded(bytes, "OLD.BIN");
    const std::string msg = "From: a@example.org\nX-Mailer: Microsoft Mail V3.0\nEncoding: 2 TEXT, " +
                            std::to_string(legacy_kit::line_count(uu)) +
                            " UUENCODE\nX-MS-Attachment: OLD.BIN 90 01-02-2003 04:05\n\nhello\nthere\n\n" + uu;
    for (int format : {da_format_rfc1154, da_format_mailworks}) {
        SCOPED_TRACE("format " + std::to_string(format));
        settings s;
        s.format = format;
        const line_flat_kit::result out = convert(msg, s);
        ASSERT_EQ(out.init, 9);
        const std::string n = std::to_string(legacy_kit::line_count(uu));
        EXPECT_EQ(values(out.output, "Encoding"),
                  std::vector<std::string>{format == da_format_rfc1154 ? "2 TEXT, " + n + " UUENCODE"
                                                                       : "2 TEXT, " + n + " OLD.BIN UUENCODE"});
        if (format == da_format_rfc1154) {
            EXPECT_EQ(values(out.output, "X-MS-Attachment").size(), 1u);
        }
        const std::vector<std::string> parts = split_body(body_of(out.output), {2, legacy_kit::line_count(uu)});
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0], "hello\nthere\n");
        EXPECT_TRUE(uudecode(parts[1]) == bytes);
    }
}

}  // namespace
