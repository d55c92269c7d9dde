// Text to PostScript: the four lines byte for byte, the numbers, the line
// position moving down, tags that can only name a procedure, lines cut so
// that each stays whole, writer failures, and Ghostscript rendering the
// result (label in Courier, text in Courier-Bold at the size and place
// given, or the document's own procedure receiving the text).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "vorl/mime/postscript.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

// The default text holds an opening parenthesis, a closing one and a backslash, the three
// characters that need escaping inside a PostScript string. The test keeps one object across calls
// when it wants y to carry over from line to line.
struct ps_call {
    std::string text = "a(b)c\\d";
    std::string label = "Subject:";
    std::string tag = "Subject";
    double size = 10, spacing = 1.2, x = 72, y = 720;
};

struct ps_out {
    std::vector<std::string> lines;
    size_t fail_at = 0;  // 1-based line whose writing fails, 0 none

    // The line is stored before fail_at is compared, so the failing line is in lines too. After
    // the push the size is at least 1, which is why a fail_at of 0 can never match. The context
    // pointer must be the ps_out itself, as render passes it.
    static rp_replyval writer(void *context, const vstring *line) {
        auto *self = static_cast<ps_out *>(context);
        self->lines.push_back(str(*line));
        return self->lines.size() == self->fail_at ? 176 : 9;
    }
    std::string all() const {
        std::string s;
        for (const auto &l : lines) s += l;
        return s;
    }
};

// Takes the call by reference because vstring_to_ps gets the addresses of size, spacing, x and y
// and moves y down. Label and tag go in as pointer and length, so a tag may hold a NUL byte.
rp_replyval render(ps_call &c, ps_out &out) {
    vstring text = vs(c.text);
    return vstring_to_ps(&text, c.label.data(), static_cast<int32_t>(c.label.size()), c.tag.data(),
                         static_cast<int32_t>(c.tag.size()), &c.size, &c.spacing, &c.x, &c.y, &out,
                         ps_out::writer);
}

// The end of the fourth line, from the two blanks that follow the label onwards. These operators
// have to survive however long the label is.
const char kShow[] = "  ) show exch dup setfont 3 -1 roll show pop pop} ifelse\n";

TEST(PostScript, FourLinesExactly) {
    ps_call c;
    ps_out out;
    ASSERT_EQ(render(c, out), 9);
    std::vector<std::string> expected = {
        "(a\\(b\\)c\\\\d)\n",
        "/SHOW_Subject where\n",
        "{pop SHOW_Subject}\n",
        "{/Courier findfont 10 scalefont /Courier-Bold findfont 10 scalefont exch dup setfont "
        "72 720 moveto (Subject:  ) show exch dup setfont 3 -1 roll show pop pop} ifelse\n"};
    EXPECT_EQ(out.lines, expected);
    // Size times spacing is taken off y: 720 - 10 * 1.2 = 708.
    EXPECT_DOUBLE_EQ(c.y, 708);
    // The next line lands below.
    c.text = "x";
    c.label = "To:";
    c.tag = "To";
    c.size = 9.5;
    c.spacing = 1;
    c.x = 36.25;
    // A fresh collector, so that indexes 0 and 3 mean the second call's lines; c is reused and
    // starts at y 708.
    ps_out next;
    ASSERT_EQ(render(c, next), 9);
    EXPECT_EQ(next.lines[0], "(x)\n");
    EXPECT_EQ(next.lines[3],
              "{/Courier findfont 9.5 scalefont /Courier-Bold findfont 9.5 scalefont exch dup setfont "
              "36.25 708 moveto (To:  ) show exch dup setfont 3 -1 roll show pop pop} ifelse\n");
    // 708 - 9.5 * 1 = 698.5.
    EXPECT_DOUBLE_EQ(c.y, 698.5);
}

TEST(PostScript, LabelIsEscaped) {
    ps_call c;
    c.label = "(\\)";
    ps_out out;
    ASSERT_EQ(render(c, out), 9);
    // The three label characters become six, each with a backslash before it. The two blanks and
    // the closing parenthesis after them are the function's own.
    EXPECT_NE(out.lines[3].find(" moveto (\\(\\\\\\)  ) show"), std::string::npos) << out.lines[3];
}

// The label only names the test case. The tag is a std::string so that it can hold a NUL byte, and
// name is what should remain of it after SHOW_.
struct tag_case {
    const char *label;
    std::string tag, name;
};

class PostScriptTags : public testing::TestWithParam<tag_case> {};

// Bytes that could end the name or start other code are replaced one for one by an underscore, so
// the length stays the same. In the Code case the three bytes between x and pwn, a brace, a blank
// and a parenthesis, give three underscores.
TEST_P(PostScriptTags, OnlyNameCharacters) {
    ps_call c;
    c.tag = GetParam().tag;
    ps_out out;
    ASSERT_EQ(render(c, out), 9);
    EXPECT_EQ(out.lines[1], "/SHOW_" + GetParam().name + " where\n");
    EXPECT_EQ(out.lines[2], "{pop SHOW_" + GetParam().name + "}\n");
}

// The Controls case gives its length, 5, because building the string from the literal alone would
// stop at the NUL.
INSTANTIATE_TEST_SUITE_P(Cases, PostScriptTags,
                         testing::Values(tag_case{"NameCharacters", "X-Mailer.v_2", "X-Mailer.v_2"},
                                         tag_case{"Empty", "", ""}, tag_case{"Blank", "a b", "a_b"},
                                         tag_case{"Code", "x} (pwn) print {", "x___pwn__print__"},
                                         tag_case{"Controls", std::string("/%\n\0\xff", 5), "_____"}),
                         [](const auto &info) { return std::string(info.param.label); });

// Each line fits a vstring with its line feed and keeps its closing part.
TEST(PostScript, LongPiecesAreCutBeforeEscaping) {
    ps_call c;
    c.text = std::string(252, '(');
    c.label = std::string(252, 'L');
    c.tag = std::string(252, 'T');
    ps_out out;
    ASSERT_EQ(render(c, out), 9);
    std::string escaped;
    // 124 pairs are 248 bytes; with the opening parenthesis, the closing one and the line feed
    // that makes 251. One more pair would give 253, beyond the 252 that the fourth line reaches.
    for (int i = 0; i < 124; ++i) escaped += "\\(";
    EXPECT_EQ(out.lines[0], "(" + escaped + ")\n");
    // Both lines that name the procedure must cut the tag at the same place, or the name looked up
    // and the name run would differ.
    std::string tag(235, 'T');
    EXPECT_EQ(out.lines[1], "/SHOW_" + tag + " where\n");
    EXPECT_EQ(out.lines[2], "{pop SHOW_" + tag + "}\n");
    EXPECT_EQ(out.lines[3].size(), 252u);
    // sizeof counts the terminating NUL, hence the + 1. The comparison shows that the cut falls in
    // the label and not in the operators after it.
    EXPECT_EQ(out.lines[3].substr(out.lines[3].size() - sizeof kShow + 1), kShow);
    // An escape that does not fit whole is left out whole.
    c.text = std::string(248, 'a') + "\\";
    ps_out odd;
    ASSERT_EQ(render(c, odd), 9);
    // 248 letters with their frame take 251 bytes. The backslash would need two more, and half an
    // escape would swallow the closing parenthesis.
    EXPECT_EQ(odd.lines[0], "(" + std::string(248, 'a') + ")\n");
}

class PostScriptFailure : public testing::TestWithParam<size_t> {};

// The writer's own result comes back unchanged, and the number of stored lines shows that it isn't
// called again after failing.
TEST_P(PostScriptFailure, StopsAtTheFailingLine) {
    ps_call c;
    ps_out out;
    out.fail_at = GetParam();
    EXPECT_EQ(render(c, out), 176);
    EXPECT_EQ(out.lines.size(), GetParam());
    EXPECT_DOUBLE_EQ(c.y, GetParam() == 4 ? 708 : 720);
}

INSTANTIATE_TEST_SUITE_P(Lines, PostScriptFailure, testing::Values(1, 2, 3, 4));

// What Ghostscript's text device shows: one span per font change.
struct span {
    // Coordinates are in points, with y counted from the bottom of the page as in PostScript.
    double x, y, size;
    std::string font, text;
};

// Must equal the DEVICEHEIGHTPOINTS given to gs below, since it turns distances from the top into
// PostScript's y.
constexpr double kPageHeight = 792;

// Runs the document through gs and parses the markup it prints. Error output is merged into raw,
// so callers can search it for messages as well as for printed text.
std::vector<span> ghostscript(const std::string &document, std::string *raw) {
    vorl::test::TempDir dir;
    std::string file = dir.write("doc.ps", "%!PS\n" + document + "showpage\n");
    int status = -1;
    *raw = vorl::test::run_command(
        "gs -q -dSAFER -dBATCH -dNOPAUSE -dDEVICEWIDTHPOINTS=612 -dDEVICEHEIGHTPOINTS=792 -dFIXEDMEDIA "
        "-sDEVICE=txtwrite -dTextFormat=0 -sOutputFile=- " + file + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << *raw;
    std::vector<span> spans;
    // The raw strings need a delimiter of their own because the patterns contain a parenthesis
    // followed by a quote, which would end a plain one.
    std::regex head(R"re(<span bbox="([-0-9.]+) ([-0-9.]+) [-0-9.]+ [-0-9.]+" font="([^"]+)" size="([0-9.]+)">)re");
    // Matches exactly one character per element, so a value written as a longer entity would add
    // nothing to the text.
    std::regex ch(R"re(<char [^>]*c="(.)"/>)re");
    std::istringstream in(*raw);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, head)) {
            spans.push_back({std::stod(m[1]), kPageHeight - std::stod(m[2]), std::stod(m[4]), m[3], ""});
        } else if (std::regex_search(line, m, ch) && !spans.empty()) {
            // The check for an empty list keeps back() from being called when a character comes
            // before the first span.
            spans.back().text += m[1];
        }
    }
    return spans;
}

bool have_ghostscript() { return !vorl::test::find_program("gs").empty(); }

TEST(PostScriptGhostscript, LabelInCourierTextInCourierBold) {
    VORL_REQUIRE_PEER(have_ghostscript(), "ghostscript gs");
    ps_call c;
    ps_out out;
    ASSERT_EQ(render(c, out), 9);
    c.text = "second (line)";
    // The same collector takes both calls, so all() gives one document of eight lines, and y
    // carries over to 708.
    c.label = "To:";
    c.tag = "To";
    c.size = 12;
    c.x = 100;
    ASSERT_EQ(render(c, out), 9);
    std::string raw;
    auto spans = ghostscript(out.all(), &raw);
    ASSERT_EQ(spans.size(), 4u) << raw;
    // A Courier cell is 0.6 of the size wide, so the ten characters of the first label take 60
    // points and the text starts at 132.
    const span want[] = {
        {72, 720, 10, "Courier", "Subject:  "},
        {72 + 10 * 0.6 * 10, 720, 10, "Courier-Bold", "a(b)c\\d"},  // after ten Courier cells
        {100, 708, 12, "Courier", "To:  "},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(spans[i].font, want[i].font);
        EXPECT_EQ(spans[i].text, want[i].text);
        EXPECT_DOUBLE_EQ(spans[i].size, want[i].size);
        EXPECT_DOUBLE_EQ(spans[i].x, want[i].x);
        EXPECT_DOUBLE_EQ(spans[i].y, want[i].y);
    }
    EXPECT_EQ(spans[3].font, "Courier-Bold");
    EXPECT_EQ(spans[3].text, "second (line)");
}

TEST(PostScriptGhostscript, DocumentProcedureReceivesTheText) {
    VORL_REQUIRE_PEER(have_ghostscript(), "ghostscript gs");
    ps_call c;
    ps_out out;
    ASSERT_EQ(render(c, out), 9);
    std::string raw;
    // The definition stands before the lines so that "where" finds it. The text is pushed first,
    // then the dictionary from "where" is popped and the procedure shows the string, so the label
    // is never drawn and the stack ends empty.
    auto spans = ghostscript("/SHOW_Subject {/Times-Roman findfont 14 scalefont setfont 200 300 moveto show} def\n" +
                                 out.all() + "count 0 ne {(STACK LEFT) =} if\n",
                             &raw);
    ASSERT_EQ(spans.size(), 1u) << raw;
    EXPECT_EQ(spans[0].font, "Times-Roman");
    EXPECT_EQ(spans[0].text, "a(b)c\\d");
    EXPECT_DOUBLE_EQ(spans[0].x, 200);
    EXPECT_DOUBLE_EQ(spans[0].y, 300);
    EXPECT_EQ(raw.find("STACK LEFT"), std::string::npos) << raw;
}

TEST(PostScriptGhostscript, InjectedPiecesStayText) {
    VORL_REQUIRE_PEER(have_ghostscript(), "ghostscript gs");
    ps_call c;
    // Tag, text and label each try to leave their place and run an "=" that would print INJECTED.
    c.tag = "X where pop (INJECTED) = false {} {} ifelse %";
    c.text = ") (INJECTED) = (";
    c.label = "\\) (INJECTED) = (";
    ps_out out;
    ASSERT_EQ(render(c, out), 9);
    // Cut pieces with escapes at the edge still make a well-formed document.
    c.text = std::string(250, ')');
    c.label = std::string(250, '(');
    c.tag = std::string(250, '}');
    ASSERT_EQ(render(c, out), 9);
    std::string raw;
    auto spans = ghostscript(out.all() + "count 0 ne {(STACK LEFT) =} if\n", &raw);
    // "=" prints its operand followed by a line feed, so this is the form the word would take if
    // it had been executed.
    EXPECT_EQ(raw.find("INJECTED\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("STACK LEFT"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("Error"), std::string::npos) << raw;
    ASSERT_EQ(spans.size(), 4u) << raw;
    EXPECT_EQ(spans[0].text, "\\) (INJECTED) = (  ");
    EXPECT_EQ(spans[1].text, ") (INJECTED) = (");
    // 250 parentheses are cut to the 124 escaped pairs that fit on a line.
    EXPECT_EQ(spans[3].text, std::string(124, ')'));
}

}  // namespace
