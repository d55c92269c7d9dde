// encdec_engine_pieces_test.cc - the engine's line state across calls:
// a run gives the same lines wherever its data is split between calls,
// also when the line carried from one call to the next is already longer
// than maxlen (a "from" line escaped under a line length of 4 or 5, a
// C-data entry wider than the line), and when the caller changes maxlen
// after encdec_init.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encdec_fixture.h"

namespace {

using encdec_fixture::CodecRun;
using encdec_fixture::Line;

// One run over data cut once at split (the second call the last).  Each
// piece is followed by a source line end when its eol says so.
std::vector<Line> encode_split(int encoding, int32_t maxlen, const std::string &data, size_t split,
                               bool eol_first = false, bool eol_last = false, std::string_view filename = "") {
    CodecRun run(true, encoding, encdec_term_NONE, 0, filename);
    run.rec.maxlen = maxlen;
    EXPECT_EQ(run.put(data.substr(0, split), eol_first, false), RP_OK);
    EXPECT_EQ(run.put(data.substr(split), eol_last, true), RP_OK);
    return run.lines;
}

std::vector<Line> encode_whole(int encoding, int32_t maxlen, const std::string &data, bool eol = false,
                               std::string_view filename = "") {
    CodecRun run(true, encoding, encdec_term_NONE, 0, filename);
    run.rec.maxlen = maxlen;
    EXPECT_EQ(run.put(data, eol, true), RP_OK);
    return run.lines;
}

// A "from" line is escaped to six characters; under a line length of 4
// or 5 that line is already full when the next character arrives, and
// the next call must hand it over whole with its soft break, never cut.
TEST(EncdecEnginePieces, EscapedFromLineSurvivesEverySplit) {
    struct Case {
        int32_t maxlen;
        std::string data;
        bool eol;  // a source line end after the data
        std::vector<Line> lines;
    };
    const Case cases[] = {
        {4, "Fromx", false, {{"=46rom=", 0}, {"x=", 0}}},
        {5, "Fromx", false, {{"=46rom=", 0}, {"x=", 0}}},
        {6, "Fromx", false, {{"=46rom=", 0}, {"x=", 0}}},
        {4, "from", true, {{"=66rom", 0}}},
        {5, "FROM x", true, {{"=46ROM=", 0}, {" x", 0}}},
        {4, "Fromage", false, {{"=46rom=", 0}, {"age=", 0}}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(encode_whole(content_encoding_quoted_printable, c.maxlen, c.data, c.eol), c.lines)
            << c.maxlen << " " << c.data;
        for (size_t split = 0; split <= c.data.size(); ++split)
            EXPECT_EQ(encode_split(content_encoding_quoted_printable, c.maxlen, c.data, split, false, c.eol), c.lines)
                << "maxlen " << c.maxlen << ", \"" << c.data << "\" split after " << split;
    }
}

// Short lines of every length over text full of "from" lines, dots and
// blanks: every split point gives the lines of the whole run, and no
// character is lost: the lines joined at their soft breaks, with CR LF at
// the hard ones, read back as the data.  (Under lines this short the
// character sink may break a line inside an escape, so the lines are
// joined before the escapes are read, which a line-by-line decoder would
// not do.)
TEST(EncdecEnginePieces, QuotedPrintableShortLinesEverySplit) {
    const std::string data = "From a\r\nfrom\r\n.FROM from. x\r\nFrom";
    for (int32_t maxlen = 1; maxlen <= 12; ++maxlen) {
        CodecRun whole(true, content_encoding_quoted_printable, encdec_term_TEXT);
        whole.rec.maxlen = maxlen;
        ASSERT_EQ(whole.put(data, false, true), RP_OK);
        for (size_t split = 0; split <= data.size(); ++split) {
            CodecRun run(true, content_encoding_quoted_printable, encdec_term_TEXT);
            run.rec.maxlen = maxlen;
            ASSERT_EQ(run.put(data.substr(0, split), false, false), RP_OK);
            ASSERT_EQ(run.put(data.substr(split), false, true), RP_OK);
            EXPECT_EQ(run.lines, whole.lines) << "maxlen " << maxlen << " split after " << split;
        }
        // Every character of the data is in the lines: the soft breaks
        // joined up and the hard ones read as CR LF give the data back.
        std::string back;
        for (const Line &l : whole.lines) {
            if (!l.text.empty() && l.text.back() == '=') {
                back += l.text.substr(0, l.text.size() - 1);
            } else {
                back += l.text;
                back += "\r\n";
            }
        }
        std::string decoded;
        for (size_t i = 0; i < back.size(); ++i) {
            if (back[i] == '=' && i + 2 < back.size()) {
                decoded += static_cast<char>(std::stoi(back.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += back[i];
            }
        }
        EXPECT_EQ(decoded, data) << "maxlen " << maxlen;
    }
}

// A C-data entry is eight characters on a fresh line; under a shorter
// line length the line carried to the next call is longer than maxlen and
// is still handed over whole, ending with its comma.
TEST(EncdecEnginePieces, CDataWideEntriesEverySplit) {
    const std::string data = std::string("\x01\x16\xff\x07", 4);
    EXPECT_EQ(encode_whole(content_encoding_c_data, 4, data, false, "logo.gif"),
              (std::vector<Line>{{"static char logo[] = {", 0},
                                 {"       1,", 0},
                                 {"      22,", 0},
                                 {"     255,", 0},
                                 {"       7", 0},
                                 {"  };", 0}}));
    for (int32_t maxlen = 1; maxlen <= 20; ++maxlen) {
        const std::vector<Line> whole = encode_whole(content_encoding_c_data, maxlen, data, false, "logo.gif");
        for (size_t split = 0; split <= data.size(); ++split)
            EXPECT_EQ(encode_split(content_encoding_c_data, maxlen, data, split, false, false, "logo.gif"), whole)
                << "maxlen " << maxlen << " split after " << split;
    }
}

// The usual line lengths are unchanged by the split too (C data of 80,
// quoted-printable of 69, base64 of 64).
TEST(EncdecEnginePieces, DefaultLengthsEverySplit) {
    std::mt19937 rng(120);
    const std::string text = encdec_fixture::random_bytes(rng, 400, true);
    for (int encoding : {content_encoding_c_data, content_encoding_quoted_printable, content_encoding_base64,
                         content_encoding_7bit}) {
        CodecRun whole(true, encoding);
        ASSERT_EQ(whole.put(text, false, true), RP_OK);
        for (size_t split = 0; split <= text.size(); split += 7) {
            CodecRun run(true, encoding);
            ASSERT_EQ(run.put(text.substr(0, split), false, false), RP_OK);
            ASSERT_EQ(run.put(text.substr(split), false, true), RP_OK);
            EXPECT_EQ(run.lines, whole.lines) << "encoding " << encoding << " split after " << split;
        }
    }
}

}  // namespace
