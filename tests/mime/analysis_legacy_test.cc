// analysis_legacy_test.cc - the older attachment conventions end to end
// through the message analysis: one message per convention, each part's
// description carrying the type, disposition, file names and decoded
// bytes (blobs for binary parts, chunk lines for text) that went in.
// Encoded bodies come from sharutils uuencode, GNU tar and coreutils
// base64, BinHex blocks from the core encoder; the rest is hand-written.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "legacy_kit.h"
#include "mime/analysis_kit.h"

namespace {

using legacy_kit::core_binhex;
using legacy_kit::numbered;
using legacy_kit::payload;
using legacy_kit::tool_base64;
using legacy_kit::tool_tar_base64;
using legacy_kit::tool_uuencoded;
using vorl::test::NamedBytes;

// How a part's body came back: decoded bytes in blobs, text in chunk
// lines, or nothing (a container).
enum class body { blob, lines, none };

struct described {
    int level;
    std::string type;  // "type/subtype", lower case
    std::string disposition, name, filename;
    body kind;
    std::string bytes;  // blob bytes, or the lines each with its LF
    std::string description = "";
    std::string digest = "";  // MD5 of the decoded body in Base64, when asked for
};

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string option_value(option *list, const char *name) {
    vstring key, value;
    initstrings(&key, name);
    return get_option_string(&list, &key, &value) ? analysis_kit::str(value) : "";
}

std::string lines_of(da_chunk *first) {
    std::string s;
    for (const auto &r : analysis_kit::records(first)) s += r.text + ((r.flags & DA_FLAG_NO_BREAK) ? "" : "\n");
    return s;
}

struct run {
    int32_t brindle = 0;
    int32_t interpret_encoding = 7;  // as a walk starts: Encoding: lists read
    int32_t suppress_cdisp = 0;
    int32_t digest = 0;  // the digest operation
};

// Analyses the message with every part described, bodies read into chunks
// and blobs, no header chunks, digests as the run asks.
std::vector<described> analyse(const std::string &message, const run &r = run()) {
    analysis_kit::start_caches();
    analysis_kit::source src;
    src.text = message;
    da_describe *first = nullptr, *last = nullptr;
    vstringl *digests = nullptr;
    vstring empty;
    empty.length = 0;
    const rp_replyval s =
        da_gmessage(&first, &last, &digests, true, DA_SAVE_DESCRIBE_ALL, true, r.digest, 80, nullptr, &empty, &empty,
                    &empty, &empty, &empty, &empty, &empty, &empty, da_message_keep, da_multipart_keep, 0, 0,
                    r.brindle, 0, 0, r.interpret_encoding, r.suppress_cdisp, &src, analysis_kit::read_line, nullptr,
                    nullptr, nullptr, 0);
    EXPECT_EQ(s, 9);
    std::vector<described> out;
    for (da_describe *d = first; d != nullptr; d = d->next) {
        described x{d->level_count,
                    lower(analysis_kit::str(d->ctype) + "/" + analysis_kit::str(d->csubtype)),
                    analysis_kit::str(d->cdisposition),
                    option_value(d->cparameters, "NAME"),
                    option_value(d->cdparameters, "filename"),
                    body::none,
                    "",
                    analysis_kit::str(d->cdescription),
                    analysis_kit::str(d->digest)};
        if (d->first_blob_ptr != nullptr) {
            x.kind = body::blob;
            x.bytes = analysis_kit::blob_bytes(d->first_blob_ptr);
        } else if (d->is_structured == da_part_monolithic) {
            x.kind = body::lines;
            x.bytes = lines_of(d->first_chunk_ptr);
        } else {
            EXPECT_EQ(d->first_chunk_ptr, nullptr) << "a container with body lines";
        }
        out.push_back(x);
    }
    da_dispose_describe_list(&first);
    dispose_vstringl_list(&digests);
    return out;
}

std::string printable(const std::string &s) {
    if (s.size() > 200) return "(" + std::to_string(s.size()) + " bytes)";
    std::string o;
    for (unsigned char c : s) {
        if (c == '\n') {
            o += "\\n";
        } else if (c < 32 || c > 126) {
            static const char digits[] = "0123456789abcdef";
            o += std::string("\\x") + digits[c >> 4] + digits[c & 15];
        } else {
            o += static_cast<char>(c);
        }
    }
    return o;
}

std::string summary(const std::vector<described> &ds) {
    std::string s;
    for (const described &d : ds)
        s += std::to_string(d.level) + " " + d.type + " [" + d.disposition + "] name=" + d.name +
             " filename=" + d.filename + " description=" + d.description + " " +
             (d.kind == body::blob ? "blob" : d.kind == body::lines ? "lines" : "-") +
             " " + printable(d.bytes) + "\n";
    return s;
}

void expect_descriptions(const std::vector<described> &got, const std::vector<described> &want) {
    ASSERT_EQ(got.size(), want.size()) << summary(got);
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("part " + std::to_string(i) + "\n" + summary(got));
        EXPECT_EQ(got[i].level, want[i].level);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].disposition, want[i].disposition);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].filename, want[i].filename);
        EXPECT_EQ(got[i].description, want[i].description);
        EXPECT_EQ(got[i].kind, want[i].kind);
        EXPECT_TRUE(got[i].bytes == want[i].bytes)
            << "got " << printable(got[i].bytes) << "\nwant " << printable(want[i].bytes);
    }
}

// The type of a part without a content type: text by default.
const char *const untyped = "/";

// A leaf of text (no disposition, no names) and a named binary attachment.
described text(int level, const std::string &lines, const char *type = untyped) {
    return {level, type, "", "", "", body::lines, lines};
}
described attachment(int level, const char *type, const std::string &name, const std::string &bytes) {
    return {level, type, "attachment", name, name, body::blob, bytes};
}
described container(const char *type) { return {0, type, "", "", "", body::none, ""}; }

// The lines as the binary reader keeps them: each line break as CR LF.
std::string crlf(const std::string &lines) {
    std::string s;
    for (char c : lines) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return s;
}

// ---- RFC 1154 ----

TEST(AnalysisLegacy, Rfc1154EncodingList) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string data = payload(22 * 45 - 7, 11);
    const std::string uu = tool_uuencoded(data, "data.bin");
    ASSERT_EQ(legacy_kit::line_count(uu), 25);
    const std::string lines = numbered(10, "line ");
    struct row {
        std::string header;
        std::string name;  // the attachment's name in the analysis
        bool mailer;       // without the list: an attachment list whose name no begin line has
    } rows[] = {
        // The name comes from the begin line.
        {"Encoding: 10 TEXT, 25 UUENCODE\n", "data.bin", false},
        // A file name in the entry (before the keyword) names the part.
        {"Encoding: 10 TEXT, 25 report.doc UUENCODE\n", "report.doc", false},
        // Attachment lines name the entries from the second on.
        {"X-Mailer: Microsoft Mail V3.0\nEncoding: 10 TEXT, 25 UUENCODE\n"
         "X-MS-Attachment: C:\\DOCS\\REPORT.DOC 983 12-31-99 23:59\n",
         "REPORT.DOC", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.header);
        const std::string message = "From: a@b\n" + r.header + "\n" + lines + "\n" + uu;
        expect_descriptions(analyse(message), {container("/"), text(1, lines, "text/plain"),
                                               attachment(1, "application/octet-stream", r.name, data)});
        // Told not to read Encoding: lists, the body is one text.
        run plain;
        plain.interpret_encoding = 0;
        if (r.mailer) {
            expect_descriptions(analyse(message, plain), {container("/"), text(1, lines + "\n" + uu)});
        } else {
            expect_descriptions(analyse(message, plain), {text(0, lines + "\n" + uu)});
        }
    }
}

// ---- Microsoft Mail, Pegasus Mail, PATHWORKS ----

TEST(AnalysisLegacy, MicrosoftMailAttachments) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string a = payload(100, 1), b = payload(2000, 2);
    expect_descriptions(analyse("X-Mailer: Microsoft Mail V3.0 (beta)\n"
                                "X-MS-Attachment: A.DOC 100 12-31-99 23:59\n"
                                "X-MS-Attachment: ../../B.XLS 2000 01-02-03 04:05\n\nHello\n" +
                                tool_uuencoded(a, "A.DOC") + tool_uuencoded(b, "B.XLS") + "\nBye\n"),
                        {container("/"), text(1, "Hello\n"), attachment(1, "application/octet-stream", "A.DOC", a),
                         attachment(1, "application/octet-stream", "B.XLS", b), text(1, "\nBye\n")});
}

TEST(AnalysisLegacy, PegasusMailAttachment) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string data = payload(300, 3);
    expect_descriptions(analyse("X-Mailer: Pegasus Mail/Windows (v1)\nX-PMuue: C:\\MAIL\\notes.txt\n\ntext\n" +
                                tool_uuencoded(data, "notes.txt")),
                        {container("/"), text(1, "text\n"),
                         attachment(1, "application/octet-stream", "notes.txt", data)});
}

TEST(AnalysisLegacy, PathworksAttachment) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string data = payload(700, 4);
    expect_descriptions(analyse("X-Mailer: PATHWORKS Mail V4.1\n\nintro\n\002\002\002+++Binary Attachment: "
                                "DKA0:[USER]SPEC.TXT\n" +
                                tool_uuencoded(data, "spec.txt") + "after\n"),
                        {container("/"), text(1, "intro\n"),
                         attachment(1, "application/octet-stream", "DKA0:[USER]SPEC.TXT", data),
                         text(1, "after\n")});
}

// ---- in-body uuencode and BinHex, the scan of a plain message ----

TEST(AnalysisLegacy, ScannedUuencodeAndBinhexBlocks) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string pic = payload(1500, 5);
    const std::string bh = core_binhex(payload(400, 6));
    ASSERT_EQ(bh.rfind(vorl::mime::binhex_notice, 0), 0u) << bh;
    const std::string message = "Subject: s\n\nfirst\n" + tool_uuencoded(pic, "pic.gif") + "middle\n" + bh + "last\n";
    run r;
    r.brindle = 1;
    // The BinHex block is typed but kept as its 7-bit lines.
    expect_descriptions(analyse(message, r),
                        {container("/"), text(1, "first\n"), attachment(1, "application/octet-stream", "pic.gif", pic),
                         text(1, "middle\n"), text(1, bh, "application/mac-binhex40"), text(1, "last\n")});
    // Without the scan the message is one text.
    expect_descriptions(analyse(message), {{0, "/", "", "", "", body::lines, message.substr(12)}});
    // macutils binhex writes another notice: its block stays in the text.
    std::string mac, error;
    ASSERT_TRUE(vorl::test::tool_binhex(payload(400, 6), "file.dat", &mac, &error)) << error;
    ASSERT_EQ(mac.find(vorl::mime::binhex_notice), std::string::npos) << mac;
    expect_descriptions(analyse("Subject: s\n\nfirst\n" + mac, r), {container("/"), text(1, "first\n" + mac)});
}

// Whether a named in-body attachment gets its disposition.
TEST(AnalysisLegacy, SuppressedDispositions) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string data = payload(90, 7);
    const std::string message = "Subject: s\n\nhi\n" + tool_uuencoded(data, "a.bin");
    for (int32_t mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        run r;
        r.brindle = 1;
        r.suppress_cdisp = mode;
        described part = attachment(1, "application/octet-stream", "a.bin", data);
        if (mode == 1) part.disposition = part.filename = "";
        expect_descriptions(analyse(message, r), {container("/"), text(1, "hi\n"), part});
    }
}

// ---- Sun ----

TEST(AnalysisLegacy, SunAttachments) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string data = payload(600, 8);
    const std::string uu = tool_uuencoded(data, "f");
    const std::string kept = "QUJD\nREVG\n";  // lines without a working decoder
    const std::string message =
        "Content-Type: X-Sun-Attachment\n\n"
        "----------\nX-Sun-Data-Type: text\nX-Sun-Encoding-Info: \nX-Sun-Content-Lines: 2\n\none\ntwo\n"
        "----------\nX-Sun-Data-Type: default\nX-Sun-Data-Name: /tmp/f.bin\n"
        "X-Sun-Encoding-Info: uuencode\n\n" +
        uu +
        "----------\nX-Sun-Data-Type: text\nX-Sun-Content-Lines: 0\n\n"
        "----------\nX-Sun-Data-Type: postscript\nX-Sun-Content-Length: 10\n\n%!PS\nxx\n"
        "----------\nX-Sun-Data-Type: default\nX-Sun-Encoding-Info: compress, uuencode\n\n" + kept +
        "----------\nX-Sun-Data-Type: default\nX-Sun-Encoding-Info: uuencode, compress\n\n" + kept;
    expect_descriptions(analyse(message),
                        {container("/"), text(1, "one\ntwo\n", "text/plain"),
                         attachment(1, "application/octet-stream", "f.bin", data), text(1, "", "text/plain"),
                         text(1, "%!PS\nxx\n", "application/postscript"),
                         {1, "application/octet-stream", "", "", "", body::blob, crlf(kept)},
                         // In the reverse order the labels are not an encoding: plain text.
                         text(1, kept, "text/plain")});
}

// ---- AT&T Mail ----

TEST(AnalysisLegacy, AttMailParts) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string data = payload(800, 9);
    expect_descriptions(analyse("From: someone@attmail.com\nContent-Type: multipart/mixed\n\nintro\n"
                                "Content-Type: text/plain\n\nfirst\nContent-Type: application/octet-stream\n"
                                "Content-Transfer-Encoding: base64\n\n" +
                                tool_base64(data)),
                        {container("multipart/mixed"), text(1, "intro\n"), text(1, "first\n", "text/plain"),
                         {1, "application/octet-stream", "", "", "", body::blob, data}});
}

// ---- Novell ----

TEST(AnalysisLegacy, NovellMultipart) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string data = payload(500, 10);
    expect_descriptions(
        analyse("X-NVL-Content-Type: MULTIPART; MXP; nvlb\n\npreamble\n--nvlb\n"
                "X-NVL-Content-Type: TEXT\nX-NVL-Content-Charset: ISO-8859-1\n\nhi\n--nvlb\n"
                "X-NVL-Content-Type: UNKNOWN\nX-NVL-Content-Transfer-Encoding: BASE64\n"
                "X-NVL-Content-Filename: c:\\x\\doc.bin\n\n" +
                tool_base64(data) + "--nvlb--\n"),
        {container("multipart/parallel"), text(1, "preamble\n"), text(1, "hi\n", "text/plain"),
         attachment(1, "application/octet-stream", "doc.bin", data)});
}

// ---- DMW ----

// The first name describes the first part; a later one names its part too,
// as filename only where the part has a disposition.
TEST(AnalysisLegacy, DmwBodyNames) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string data = payload(400, 12);
    for (bool disposition : {true, false}) {
        SCOPED_TRACE(disposition);
        described doc = attachment(1, "application/msword", "PLAN.DOC", data);
        doc.description = "C:\\DOCS\\PLAN.DOC";
        if (!disposition) doc.disposition = doc.filename = "";
        described main = text(1, "body\n", "text/plain");
        main.description = "Main text";
        const std::string message = std::string("Content-Type: multipart/mixed; boundary=q\n"
                                                "X-DMW-Body-Names: Main text\n"
                                                "X-DMW-Body-Names: C:\\DOCS\\PLAN.DOC\n\n"
                                                "--q\nContent-Type: text/plain\n\nbody\n--q\n"
                                                "Content-Type: application/msword\n"
                                                "Content-Transfer-Encoding: base64\n") +
                                    (disposition ? "Content-Disposition: attachment\n" : "") + "\n" +
                                    tool_base64(data) + "--q--\n";
        expect_descriptions(analyse(message), {container("multipart/mixed"), main, doc});
    }
}

// ---- tar archives ----

TEST(AnalysisLegacy, TarArchiveMembers) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::vector<NamedBytes> members = {
        {"dir/notes.rtf", "{\\rtf1 hello}\nline two\n"},
        {"scan.TIFF", payload(3000, 13)},
        {"docs/letter.wp", payload(600, 14)},
        {"other.rtx", payload(513, 15)},
    };
    for (auto format : {vorl::test::TarFormat::ustar, vorl::test::TarFormat::gnu}) {
        SCOPED_TRACE(format == vorl::test::TarFormat::gnu ? "gnu" : "ustar");
        described rtf = attachment(1, "application/rtf", "notes.rtf", members[0].bytes);
        rtf.kind = body::lines;
        expect_descriptions(
            analyse("Next-Attachment: files.tar\nContent-Transfer-Encoding: base64\n\n" +
                    tool_tar_base64(members, format)),
            {container("/"), rtf, attachment(1, "image/tiff", "scan.TIFF", members[1].bytes),
             attachment(1, "application/wordperfect5.1", "letter.wp", members[2].bytes),
             attachment(1, "application/octet-stream", "other.rtx", members[3].bytes)});
    }
}

// An archive whose encoding has no working decoder stays one leaf of type
// APPLICATION/OCTET-STREAM with its lines as they stand: without a
// transfer encoding read as text, with an encoding that decodes to
// nothing kept in blobs (each line break as CR LF).
TEST(AnalysisLegacy, TarArchiveWithoutADecoder) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string lines = tool_tar_base64({{"a.txt", "abc\n"}});
    struct row {
        const char *cte;
        body kind;
        std::string bytes;
    } rows[] = {
        {"", body::lines, lines},
        {"Content-Transfer-Encoding: x-compressed-uuencode\n", body::blob, crlf(lines)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cte);
        expect_descriptions(analyse(std::string("Next-Attachment: a.tar\n") + r.cte + "\n" + lines),
                            {{0, "application/octet-stream", "", "", "", r.kind, r.bytes}});
    }
}

// The digest of every part is the MD5 (OpenSSL's) of the bytes that went
// in; a body kept as it stands has none.
TEST(AnalysisLegacy, DigestsOfTheDecodedBodies) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string a = payload(1000, 21), b = payload(77, 22), m = payload(3333, 23);
    const std::string pathworks = "X-Mailer: PATHWORKS Mail V4.1\n\n\002\002\002+++Binary Attachment: A\n" +
                                  tool_uuencoded(a, "a") + "\002\002\002+++Binary Attachment: B\n" +
                                  tool_uuencoded(b, "b");
    const std::string tar = "Next-Attachment: t.tar\nContent-Transfer-Encoding: base64\n\n" +
                            tool_tar_base64({{"x/m.bin", m}, {"a.bin", a}});
    const std::string kept = "Next-Attachment: t.tar\nContent-Transfer-Encoding: x-compressed-uuencode\n\n" +
                             tool_tar_base64({{"a.bin", a}});
    struct row {
        const char *name;
        std::string message;
        std::vector<std::string> digests;  // of the records, in order
    } rows[] = {
        {"PATHWORKS", pathworks,
         {"", analysis_kit::md5_base64(""), analysis_kit::md5_base64(a), analysis_kit::md5_base64(b)}},
        {"tar", tar, {"", analysis_kit::md5_base64(m), analysis_kit::md5_base64(a)}},
        {"kept as it stands", kept, {""}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        run opts;
        opts.digest = DA_DIGEST_ALL;
        std::vector<std::string> got;
        for (const described &d : analyse(r.message, opts)) got.push_back(d.digest);
        EXPECT_EQ(got, r.digests);
    }
}

}  // namespace
