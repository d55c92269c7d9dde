// writer_oracle_test.cc - the header writer's output read back by outside
// programs: python3's email package and GMime unfold it to the model's
// values; ghostscript runs the PostScript form; OpenSSL's MD5 checks the
// digest of a header.
//
// Folding keeps every character: a plain, comma or quote break folds before
// a blank that stays, so the unfolded value equals the model's exactly.  A
// token, comment or hard break puts a blank in front of the continuation;
// for values folded that way the comparison leaves blanks out.
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "header/header_dump.h"
#include "support/testkit.h"
#include "vorl/header/writer.h"
#include "vorl/md.h"
#include "vorl/util/strings.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// ctx is the std::string that gathers the output over many calls, and 9 is the reply the tests
// expect for success.
rp_replyval collect(void *ctx, const bigvstring *line, da_flags) {
    static_cast<std::string *>(ctx)->append(line->body, static_cast<size_t>(line->length));
    return 9;
}

std::string written(he_line_buffer **h, int length = 78, int increment = 20) {
    std::string out;
    // The function returns a string, which rules out ASSERT_EQ; a failed write is recorded and
    // whatever was collected is still returned.
    EXPECT_EQ(he_write_aligned_header(h, length, increment, 0, nullptr, &out, collect), 9);
    return out;
}

std::string no_blanks(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; }), s.end());
    return s;
}

// Our values, in output order, as name and value.
Fields model_fields(he_line_buffer **h) {
    Fields f;
    // The tests compare fields by index, so the model has to be walked in the order the writer
    // puts types out, not by type number.
    for (int i = 0; i < HE_LINE_TYPES; i++) {
        he_line_types t = he_output_order[i];
        for (he_line_buffer *l = h[t]; l; l = l->lnext) {
            // A line without text, such as the empty catch-all line a pushed header leaves, is not
            // expected in the output.
            if (l->ltext.length == 0) continue;
            std::string value = vorl::test::str(l->ltext);
            for (bigvstringl *o = l->lover; o; o = o->link) value += vorl::test::str(o->val);
            std::string name;
            if (t < HE_KNOWN_LABELS) {
                // The label's last character is its colon, which the peers do not report as part
                // of the name.
                name.assign(he_text_labels[t].body, static_cast<size_t>(he_text_labels[t].length - 1));
            } else {  // a catch-all line holds its own label
                // For "X-Long: zzz" the colon is at 6, so the name is "X-Long" and the value
                // starts at the first character after it that is not blank.
                size_t colon = value.find(':');
                name = value.substr(0, colon);
                value = value.substr(value.find_first_not_of(" \t", colon + 1));
            }
            f.emplace_back(name, value);
        }
    }
    return f;
}

// The compat32 policy leaves the line breaks of a folded value in place, so the script takes them
// out and keeps the blanks. Each field becomes one line, with a tab between name and value.
const char kPythonUnfold[] = R"(
import sys, email.parser, email.policy
msg = email.parser.BytesParser(policy=email.policy.compat32).parse(open(sys.argv[1], 'rb'))
for k, v in msg.items():
    sys.stdout.write(k + '\t' + v.replace('\r', '').replace('\n', '') + '\n')
)";

Fields python_fields(const std::string &text) {
    vorl::test::TempDir dir;
    // The empty line ends the header, so the parser takes "body" as content and not as a field.
    std::string file = dir.write("msg", text + "\nbody\n");
    int status = 0;
    std::istringstream out(vorl::test::run_command("python3 " + dir.write("u.py", kPythonUnfold) + " " + file, &status));
    EXPECT_EQ(status, 0);
    Fields f;
    for (std::string line; std::getline(out, line);) {
        // Splitting at the first tab leaves tabs inside the value alone.
        size_t tab = line.find('\t');
        f.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return f;
}

Fields gmime_fields(const std::string &text) {
    // The static makes g_mime_init run once, however many tests call this; the comma expression
    // supplies the value true.
    static const bool initialised = (g_mime_init(), true);
    (void)initialised;
    std::string message = text + "\nbody\n";
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeObject *part = g_mime_parser_construct_part(parser, nullptr);
    Fields f;
    if (part) {
        GMimeHeaderList *list = g_mime_object_get_header_list(part);
        for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
            GMimeHeader *h = g_mime_header_list_get_header_at(list, i);
            // The raw value still has its folds and the blank after the colon. Only newlines and
            // leading blanks are removed, so a changed blank inside the value stays visible.
            std::string v = g_mime_header_get_raw_value(h);
            v.erase(std::remove(v.begin(), v.end(), '\n'), v.end());
            size_t lead = v.find_first_not_of(" \t");
            f.emplace_back(g_mime_header_get_raw_name(h), lead == std::string::npos ? "" : v.substr(lead));
        }
        // The header list belongs to part and was not referenced separately, so part is released
        // only after the loop.
        g_object_unref(part);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return f;
}

std::string addresses(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? ", " : "") + std::string("\"User ") + std::to_string(i) + "\" <u" + std::to_string(i) + "@example.org>";
    return s;
}

TEST(WriterOracle, PeersUnfoldToTheModel) {
    VORL_REQUIRE_PEER(vorl::test::shell_line("python3 -c 'import email.parser; print(1)' 2>/dev/null") == "1",
                      "python3 with its email package");
    std::string words;
    // The words are numbered, so a lost, doubled or swapped one shows up in the comparison.
    for (int i = 0; words.size() < 12000; i++) words += (i ? " word" : "word") + std::to_string(i);
    TestHeader h;
    push_pieces(h, "To: " + addresses(40) + "\nSubject: " + words +
                       "\nComments: \"a quoted text with many blanks in it, long enough to fold twice over\"\n"
                       "Received: from host.example (really.example [192.0.2.1]) by mx.example with ESMTP id 123; Mon, 1 Jan 2024 00:00:00 +0000\n");
    std::string text = written(h);
    Fields model = model_fields(h);
    for (const auto &[who, fields] : {std::pair{"python", python_fields(text)}, std::pair{"gmime", gmime_fields(text)}}) {
        // The loop below indexes both lists by the model's size, so a difference in length has to
        // end the test first.
        ASSERT_EQ(fields.size(), model.size()) << who;
        for (size_t i = 0; i < model.size(); i++) {
            EXPECT_EQ(fields[i].first, model[i].first) << who;
            EXPECT_EQ(fields[i].second, model[i].second) << who << " " << model[i].first;
        }
    }
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 78u) << l;
}

TEST(WriterOracle, InsertedBlanksAside) {
    VORL_REQUIRE_PEER(vorl::test::shell_line("python3 -c 'import email.parser; print(1)' 2>/dev/null") == "1",
                      "python3 with its email package");
    std::string refs;
    // No blank stands between the ids, so a fold has to insert one. The same holds for the To
    // list, and the 300 letters of X-Long offer no break point at all within 40 columns.
    for (int i = 0; i < 30; i++) refs += "<id" + std::to_string(i) + "@host.example>";
    std::string word(300, 'z');
    TestHeader h;
    push_pieces(h, "References: " + refs + "\nTo: a@b,c@d,e@f,g@h,i@j,k@l,m@n,o@p,q@r,s@t,u@v,w@x,y@z,aa@bb,cc@dd,ee@ff,gg@hh\n"
                                           "X-Long: " + word + "\n");
    std::string text = written(h, 40, 0);
    Fields model = model_fields(h);
    for (const auto &[who, fields] : {std::pair{"python", python_fields(text)}, std::pair{"gmime", gmime_fields(text)}}) {
        ASSERT_EQ(fields.size(), model.size()) << who;
        for (size_t i = 0; i < model.size(); i++) {
            EXPECT_EQ(no_blanks(fields[i].second), no_blanks(model[i].second)) << who;
        }
    }
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 40u) << l;
}

// ---- PostScript -----------------------------------------------------------

rp_replyval collect_ps(void *ctx, const bigvstring *line, da_flags) { return collect(ctx, line, 0); }

std::string ghostscript_text(const std::string &ps) {
    vorl::test::TempDir dir;
    // The drawing does not end its page itself; showpage does, and the text device then has a page
    // to write.
    std::string file = dir.write("h.ps", ps + "showpage\n");
    int status = 0;
    std::string out = vorl::test::run_command("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=txtwrite -sOutputFile=- " + file, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

TEST(WriterOracle, PostScriptDrawsTheHeader) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("gs").empty(), "ghostscript");
    TestHeader h;
    push_pieces(h, "Subject: a (paren) and \\ back\nTo: someone@example.org\nFrom: x@y\n");
    // Size 10 times spacing 1.2 makes a line step of 12, so three lines move y from 720 to 684, as
    // checked below.
    double size = 10, spacing = 1.2, x = 72, y = 720;
    std::string ps;
    ASSERT_EQ(he_header_trimmed_to_ps(h, nullptr, &size, &spacing, &x, &y, 80, 100, &ps, collect_ps), 9);
    EXPECT_EQ(ps.rfind("/Courier-Bold findfont 10 scalefont\n/Courier findfont 10 scalefont\n", 0), 0u) << ps;
    // Parentheses delimit a PostScript string and a backslash escapes in it, so all three
    // characters need a backslash in front.
    EXPECT_NE(ps.find("/SHOW_HEADERS where\n{pop (Subject: a \\(paren\\) and \\\\ back) SHOW_HEADERS}\n"), std::string::npos);
    // The bold and the plain font lie on the stack, plain on top. The first exch brings up bold
    // for the label, the second plain for the value, which leaves the stack as it was for the next
    // line. The closing "pop pop" drops both.
    EXPECT_NE(ps.find(" moveto exch dup setfont (To:) show exch dup setfont ( someone@example.org) show} ifelse\n"),
              std::string::npos);
    EXPECT_EQ(ps.substr(ps.size() - 8), "pop pop\n");
    EXPECT_NEAR(y, 720 - 3 * 12, 1e-9);
    std::string text = ghostscript_text(ps);
    EXPECT_NE(text.find("Subject: a (paren) and \\ back"), std::string::npos) << text;
    EXPECT_NE(text.find("To: someone@example.org"), std::string::npos) << text;
    // With a SHOW_HEADERS procedure the lines go to it instead.
    std::string shown = ghostscript_text("/SHOW_HEADERS {72 y moveto show /y y 12 sub def} def /y 700 def\n"
                                         "/Courier findfont 10 scalefont setfont\n" + ps);
    EXPECT_NE(shown.find("From: x@y"), std::string::npos) << shown;
    // The page length stops the drawing.
    std::string three;
    // The first drawing moved y down, so it is put back to the top.
    y = 720;
    TestHeader h2;
    push_pieces(h2, "Comments: 1\nComments: 2\nComments: 3\nComments: 4\nComments: 5\n");
    // With a page length of 3, two of the five lines are left out, and the reply is still 9.
    ASSERT_EQ(he_header_trimmed_to_ps(h2, nullptr, &size, &spacing, &x, &y, 80, 3, &three, collect_ps), 9);
    std::string t3 = ghostscript_text(three);
    EXPECT_NE(t3.find("Comments: 3"), std::string::npos) << t3;
    EXPECT_EQ(t3.find("Comments: 4"), std::string::npos) << t3;
}

// ---- digest ---------------------------------------------------------------

TEST(WriterOracle, DigestAgreesWithOpenSsl) {
    TestHeader h;
    push_pieces(h, "To: a@b\nSubject: s\nTo: c@d\nX-Z: z\n");
    md_type md;
    md_init(&md, md5);
    // The reply tells whether there was anything to digest: 32 here, 9 for the empty header at the
    // end.
    EXPECT_EQ(he_header_to_md(h, &md), 32);
    vstring hex;
    // The binary encoding gives the raw digest bytes, so the result is compared with OpenSSL's
    // bytes directly.
    md_encode(&md, content_encoding_binary, FALSE, &hex);
    std::string fed;
    // The digest takes lines by type number and then list order, not as woven, so both To values
    // come together although Subject stood between them. Each text is followed by CR LF.
    for (int t = 0; t < HE_LINE_TYPES; t++)
        for (he_line_buffer *l = h.h[t]; l; l = l->lnext) fed += vorl::test::str(l->ltext) + "\r\n";
    unsigned char digest[16];
    unsigned int n = 0;
    EVP_Digest(fed.data(), fed.size(), digest, &n, EVP_md5(), nullptr);
    // The length is passed because a raw digest may contain zero bytes.
    EXPECT_EQ(vorl::test::str(hex), std::string(reinterpret_cast<char *>(digest), n));
    TestHeader empty;
    md_init(&md, md5);
    EXPECT_EQ(he_header_to_md(empty, &md), 9);
}

}  // namespace
