// The reading rules of the MIME walk: the da_up calls owed, draining,
// boundaries, blank lines before a boundary, quoted-printable look-ahead,
// transfer-encoded containers and RFC 934 encapsulation.
#include <gtest/gtest.h>

#include <string>

#include "walk_kit.h"

namespace {

using walk_kit::walk;

// The body brings its own boundary lines, so a test can leave out the closing one or put text
// before the first.
std::string mixed(const std::string &body, const std::string &boundary = "b1") {
    return "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n" +
           body;
}

// The source stops without a closing boundary, so the second leaf and its container end together.
TEST(WalkUps, OnePerLevelThatSawTheEnd) {
    walk w(mixed("--b1\n\nfirst\n--b1\n\nsecond\n"));
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_mixed);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_monolithic);
    EXPECT_EQ(w.leaf(), "first\n");
    EXPECT_EQ(w.ctx->ups_needed, 1);  // the container's boundary
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "second\n");
    // The source ended: 2, and one more for the container that saw it.
    EXPECT_EQ(w.ctx->ups_needed, 3);
    EXPECT_TRUE(w.ctx->eof_source);
    EXPECT_EQ(w.up(), 9);
    // The container ended along with its last leaf, so going down finds no part, and the container
    // still needs its own up.
    EXPECT_EQ(w.down(&k), 139);
    EXPECT_EQ(w.up(), 9);
    // Still 1 after the whole walk: once the end has been seen, the later up and down calls must
    // not go back to the reader.
    EXPECT_EQ(w.src.reads_after_end, 1);
}

TEST(WalkUps, TopLeafOwesTwo) {
    walk w("Subject: x\n\nbody\n");
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_monolithic);
    EXPECT_EQ(w.leaf(), "body\n");
    EXPECT_EQ(w.ctx->ups_needed, 2);
    std::string l;
    EXPECT_EQ(w.line(&l), 139);  // refused while owed
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.src.reads_after_end, 1);
}

// Encodes the inner text for the container tests, three bytes to four characters, with "=" where
// the last group is short.
std::string base64(const std::string &in) {
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // The step through uint8_t keeps a byte of 0x80 or more from being sign-extended over the
        // other bits of the group.
        uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8;
        if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? tbl[v & 63] : '=';
        // A line of 76 characters and its line feed take 77, so the remainder is 76 just when a
        // line is full: at 76, then at 153. An input of exactly 57 bytes therefore already ends in
        // a line feed.
        if (out.size() % 77 == 76) out += '\n';
    }
    return out;
}

// The outer container is plain text and only the inner one is encoded. No line end is added to the
// inner text, so the caller decides whether its last line has one.
std::string encoded_container(const std::string &inner) {
    return "Content-Type: multipart/mixed; boundary=b0\n\n--b0\n"
           "Content-Type: multipart/mixed; boundary=b1\n"
           "Content-Transfer-Encoding: base64\n\n" +
           base64(inner) + "\n--b0--\n";
}

TEST(WalkUps, ParkedWhileDecodedContainerDrains) {
    // The decoded text ends without a line end: its closing boundary comes
    // out of the decoder only after the container's input has ended.
    walk w(encoded_container("--b1\n\nalpha\nbeta\n--b1--"));
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_mixed);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "alpha\nbeta\n");
    // The bottom level is the leaf, so prev is the encoded container. Its input has ended at the
    // outer boundary while decoded lines were still waiting, so that up is set aside there until
    // they are used.
    EXPECT_EQ(w.bottom()->prev->ups_saved, 1);  // the outer boundary's
    EXPECT_EQ(w.ctx->ups_needed, 1);            // the decoded boundary's
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.down(&k), 139);
    EXPECT_EQ(w.up(), 9);
    // The first 139 closed the inner container; this one comes from the outer, whose "--b0--"
    // allows no further part.
    EXPECT_EQ(w.down(&k), 139);
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.ctx->level_count, 0);
}

// Here the decoded text has no closing boundary at all, so "beta" must be delivered before the end
// of the input takes effect.
TEST(WalkDecode, LinesDecodedAfterTheInputEndedComeFirst) {
    walk w(encoded_container("--b1\n\nalpha\nbeta"));
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "alpha\nbeta");  // the last line has no line end
    // The outer boundary ends both the leaf and the encoded container around it, hence 2 and not
    // the 1 owed after a decoded boundary.
    EXPECT_EQ(w.ctx->ups_needed, 2);
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.down(&k), 139);
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.down(&k), 139);
    EXPECT_EQ(w.up(), 9);
}

TEST(WalkUp, DrainsTheRestAndDropsTheEpilogue) {
    walk w(mixed("--b1\n\nskipped\nlines\n--b1\n\nkept\n--b1--\nepilogue\n"));
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.up(), 9);  // nothing read: the whole leaf is dropped
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "kept\n");
    EXPECT_TRUE(w.ctx->level_last);
    EXPECT_EQ(w.up(), 9);  // the epilogue goes with it
    EXPECT_TRUE(w.ctx->eof_source);
    EXPECT_EQ(w.down(&k), 139);
    EXPECT_EQ(w.up(), 9);
    // The leaf and the container are both closed by now, so there is no level left to go up from.
    EXPECT_EQ(w.up(), 201);
}

TEST(WalkDown, FirstBoundaryThatClosesGivesNoLevel) {
    walk w(mixed("preamble\n--b1--\nepilogue\n"));
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    // Kept so that the checks below can tell that the failed down neither added a level nor
    // replaced this one.
    da_level *container = w.bottom();
    EXPECT_EQ(w.down(&k), 139);
    EXPECT_EQ(w.bottom(), container);
    EXPECT_EQ(w.ctx->level_count, 1);
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.ctx->level_count, 0);
}

TEST(WalkBlank, OnlyTheLastBlankLineBeforeABoundaryIsDropped) {
    walk w(mixed("--b1\n\none\n\n\n--b1\n\ntwo\n \t\n--b1\n\nthree\n\n--b1--\n"));
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    // Two blank lines follow "one"; the first stays in the leaf and the second goes with the
    // boundary.
    EXPECT_EQ(w.leaf(), "one\n\n");
    EXPECT_TRUE(w.ctx->blank_removed);
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "two\n");  // a line of blanks counts as blank
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "three\n");
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.down(&k), 139);
}

// A blank line can only be dropped once the next line is known to be a boundary. When it is not,
// the held lines must come out unchanged and in order, here with the space in the second one kept.
TEST(WalkBlank, BlankLinesInsideAPartStay) {
    walk w(mixed("--b1\n\na\n\n \nb\n--b1--\n"));
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "a\n\n \nb\n");
}

struct boundary_case {
    const char *line;
    int ends;  // 0 ordinary line, 1 ends the part, 2 closes the container
};

class WalkBoundary : public testing::TestWithParam<boundary_case> {};

TEST_P(WalkBoundary, ByteForByteCaseSensitiveTrailingBlanksIgnored) {
    const boundary_case &c = GetParam();
    // The line under test sits between "text" and "after", with a real closing boundary behind
    // them, so a line that does not match still leaves the leaf a proper end.
    walk w(mixed(std::string("--Ab1\n\ntext\n") + c.line + "\nafter\n--Ab1--\n", "Ab1"));
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    std::string text = w.leaf();
    if (c.ends == 0) {
        EXPECT_EQ(text, std::string("text\n") + c.line + "\nafter\n");
    } else {
        EXPECT_EQ(text, "text\n");
        // Both kinds of boundary give the same text; only level_last tells whether another part
        // may follow.
        EXPECT_EQ(w.ctx->level_last, c.ends == 2);
    }
}

// Blanks or tabs after the boundary are ignored, but other text after it, a leading space, a
// different case or a single extra dash makes it an ordinary line. "--Ab12" shows that matching
// the start of a line is not enough.
INSTANTIATE_TEST_SUITE_P(Lines, WalkBoundary,
                         testing::Values(boundary_case{"--Ab1", 1}, boundary_case{"--Ab1  \t", 1},
                                         boundary_case{"--Ab1--", 2},
                                         boundary_case{"--Ab1-- ", 2},
                                         boundary_case{"--ab1", 0}, boundary_case{"--AB1", 0},
                                         boundary_case{"--Ab1 x", 0},
                                         boundary_case{" --Ab1", 0}, boundary_case{"--Ab12", 0},
                                         boundary_case{"--Ab1-", 0}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// The line end before a boundary is not part of the encoded data, so "two" comes out as "two=",
// which decodes without a break. The walk has to see the following line before it can deliver this
// one.
TEST(WalkQuotedPrintable, LastLineBeforeTheBoundaryGetsASoftBreak) {
    std::string part = "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n";
    walk w(mixed("--b1\n" + part + "one\ntwo\n--b1\n" + part + "three\nfour=\n--b1\n" + part +
                 "five\nsix\n\n--b1--\n"));
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "one\ntwo=\n");
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "three\nfour=\n");  // already soft
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "five\nsix\n");  // the dropped blank line was the break
    EXPECT_TRUE(w.ctx->blank_removed);
}

// The header names no boundary, so lines that start with a dash separate the messages. A dash
// followed by a space is stuffing instead: "- -stuffed" loses its first two characters and stays
// in the text.
TEST(WalkRfc934, EncapsulationBoundariesAndDashStuffing) {
    walk w("Content-Type: multipart/mixed\n\nfirst text\n- -stuffed\n------- end\n"
           "Subject: second\n\nsecond text\n-----\n\nthird\n");
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_mixed);
    EXPECT_EQ(w.bottom()->structure, da_multipart_rfc934_front);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_TRUE(w.bottom()->message);
    // Text ahead of the first dashed line is delivered as a part of its own here, not skipped as a
    // preamble.
    EXPECT_EQ(w.leaf(), "first text\n-stuffed\n");
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    he_line_buffer **h = w.bottom()->headers;
    ASSERT_NE(h[he_subject], nullptr);
    EXPECT_EQ(walk_kit::text_of(h[he_subject]->ltext), "second");
    EXPECT_EQ(w.leaf(), "second text\n");
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    // The blank line after "-----" is an empty header, so "third" is already body text.
    EXPECT_EQ(w.leaf(), "third\n");
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.down(&k), 139);
}

// The body of the tunnel is a complete part with its own header. The down after it gives 139 at
// the tunnel, then again at the outer container, because "--b1--" ends both.
TEST(WalkTunnel, ApplicationMimeHoldsOnePart) {
    walk w(mixed("--b1\nContent-Type: application/mime\n\nContent-Type: text/plain\n\n"
                 "tunnelled\n--b1--\n"));
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_tunnel);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_monolithic);
    EXPECT_EQ(w.type(), "text/plain");
    EXPECT_EQ(w.leaf(), "tunnelled\n");
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.down(&k), 139);
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.down(&k), 139);
}

TEST(WalkHeader, ALineWithoutColonStartsTheBody) {
    walk w("Subject: x\nthis is body text\nmore\n");
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_FALSE(w.bottom()->labelled);  // no MIME-Version, no encoding
    // The line that ends the header has already been read when it proves not to be a field, so it
    // must be handed on as the first body line.
    EXPECT_EQ(w.leaf(), "this is body text\nmore\n");
}

}  // namespace

namespace {

TEST(WalkPreamble, GoesToTheWriterLineByLine) {
    walk_kit::walk w("Content-Type: multipart/mixed; boundary=q\n\nline one\nline two\n\n--q\n\npart\n--q--\n");
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    da_pending_lines *list[2] = {nullptr, nullptr};
    // This call also goes down into the first part, so the leaf can be read below without another
    // down.
    ASSERT_EQ(da_down_preamble(w.ctx, &w.src, walk_kit::read_line, list, da_down_line_to_pending, &k), 9);
    std::string got;
    for (da_pending_lines *c = list[0]; c;) {
        got += walk_kit::text_of(c->line) + "|";
        // The link has to be read before the node is disposed of, since the loop continues from
        // it.
        da_pending_lines *next = c->next;
        da_dispose_pending_lines_cache(&c);
        c = next;
    }
    EXPECT_EQ(got, "line one\n|line two\n|");  // the blank before the boundary goes with it
    EXPECT_EQ(w.leaf(), "part\n");
}

}  // namespace
