// walk_long_lines_test.cc - lines longer than the line buffer inside the
// walk: the rest of such a line is never taken for a boundary, a blank
// line or the end of a header, by lines or as raw bytes, a long header
// line reaches the part's header, and the header reader, whole, and a
// quoted-printable part that ends in a line filling the buffer gets no
// line break it did not have.
#include <gtest/gtest.h>

#include <string>

#include "mime/analysis_kit.h"
#include "mime/walk_kit.h"
#include "vorl/mime/describe.h"
#include "vorl/header/model.h"
#include "vorl/header/reader.h"

namespace {

struct split_case {
    const char *what;
    std::string line;  // the long line of the part's body
};

// A line whose rest (after 8,192 bytes) is the boundary, the closing
// boundary, blanks only, or nothing.
std::vector<split_case> split_cases() {
    // These bytes fill the line buffer on their own, so whatever a case appends is what the walk
    // sees as the rest of the line.
    const std::string full(8192, 'x');
    return {
        {"rest is the boundary", full + "--b"},
        {"rest is the closing boundary", full + "--b--"},
        {"rest is blanks", full + "   "},
        {"exactly the buffer", full},
        {"one byte more", full + "y"},
    };
}

// Each body must come out byte for byte, whichever way the source is fed. With "--b" as the rest,
// a walk that judged each piece as a line of its own would end the part there and lose the "z"
// line.
TEST(WalkLongLines, TheRestOfALongLineIsNeitherBoundaryNorBlankLine) {
    for (const auto &c : split_cases()) {
        for (size_t piece : {size_t{0}, size_t{8192}, size_t{100}}) {
            SCOPED_TRACE(std::string(c.what) + ", piece " + std::to_string(piece));
            // The long line stands between two short ones, so the check covers both that it ends
            // correctly and that the line after it is still read.
            const std::string body = "a\n" + c.line + "\nz";
            walk_kit::walk w("Content-Type: multipart/mixed; boundary=b\n\n--b\n\n" + body + "\n--b--\n", piece);
            da_part kind;
            ASSERT_EQ(w.down(&kind), 9);
            ASSERT_EQ(w.down(&kind), 9);
            const std::string got = w.leaf();
            EXPECT_EQ(got.size(), body.size() + 1);
            // A plain comparison keeps more than 8,192 bytes of text out of the failure message;
            // the size check above gives the numbers.
            EXPECT_TRUE(got == body + "\n") << "the body differs";
            EXPECT_EQ(w.up(), 9);
            // No second part may turn up: 139 here shows that the real closing boundary ended the
            // container, not the rest of the long line.
            EXPECT_EQ(w.down(&kind), 139);
        }
    }
}

// Rebuilds a header value from its first piece, held in ltext, and the overflow pieces linked from
// lover in order. Each piece carries its own length, and a null lover means that the value fitted
// in one piece.
std::string header_text(he_line_buffer *line) {
    std::string s(line->ltext.body, static_cast<size_t>(line->ltext.length));
    for (bigvstringl *o = line->lover; o; o = o->link) s.append(o->val.body, static_cast<size_t>(o->val.length));
    return s;
}

TEST(WalkLongLines, ALongHeaderLineReachesThePartsHeaderWhole) {
    // "Subject: " adds 9 bytes. So 8180 gives a line of 8189 that still fits the buffer, 8192
    // gives 8201 that just spills over, and 20000 gives 20009, which needs more than two buffers.
    for (size_t n : {size_t{8180}, size_t{8192}, size_t{20000}}) {
        for (size_t piece : {size_t{0}, size_t{8192}}) {
            SCOPED_TRACE(std::to_string(n) + ", piece " + std::to_string(piece));
            const std::string value(n, 'v');
            walk_kit::walk w("Content-Type: multipart/mixed; boundary=b\n\n--b\nSubject: " + value +
                                 "\nContent-Type: text/plain\n\nbody\n--b--\n",
                             piece);
            da_part kind;
            ASSERT_EQ(w.down(&kind), 9);
            ASSERT_EQ(w.down(&kind), 9);
            he_line_buffer *subject = w.bottom()->headers[he_subject];
            ASSERT_NE(subject, nullptr);
            const std::string got = header_text(subject);
            EXPECT_EQ(got.size(), value.size());
            EXPECT_TRUE(got == value) << "the value differs";
            // The type comes from the header line after the long one, so this fails if the rest of
            // the subject ended the header early.
            EXPECT_EQ(w.type(), "text/plain");
            EXPECT_EQ(w.leaf(), "body\n");
            EXPECT_EQ(w.up(), 9);
        }
    }
}

// Calls the header reader directly, with no walk around it, so a failure here points at the
// joining of pieces rather than at the handling of levels.
TEST(WalkLongLines, TheHeaderReaderJoinsTheLinesPieces) {
    // With the 9 bytes of "Subject: ", a value of 8183 makes a line of exactly 8192 bytes before
    // its line end.
    for (size_t n : {size_t{8183}, size_t{8192}, size_t{20000}}) {
        SCOPED_TRACE(n);
        const std::string value(n, 'v');
        walk_kit::source src;
        src.text = "Subject: " + value + "\nTo: b@example.org\n\nbody\n";
        he_line_buffer *header[HE_HEADER_SLOTS];
        // The slot array starts out uninitialised, so this must come before the read and before
        // any slot is compared with null.
        he_init_header(header);
        ASSERT_EQ(he_read_legal_header(header, &src, walk_kit::read_line), 9);
        ASSERT_NE(header[he_subject], nullptr);
        const std::string got = header_text(header[he_subject]);
        EXPECT_EQ(got.size(), value.size());
        EXPECT_TRUE(got == value) << "the value differs";
        // The rest of the long line is all "v" with no colon. Taken as a line of its own it could
        // not be a header field, and To would never be reached.
        ASSERT_NE(header[he_to], nullptr) << "the header ended inside the long line";
        EXPECT_EQ(header_text(header[he_to]), "b@example.org");
        he_dispose_header(header);
    }
}

// A reader of stored lines: each line without its line end (flag 0),
// whole up to the buffer's size, a longer one in pieces.
rp_replyval read_without_ends(void *ctx, bigvstring *line, da_flags *flags) {
    auto *s = static_cast<walk_kit::source *>(ctx);
    *flags = 0;
    // Set before the end check, so a reply of 139 also leaves an empty line. An empty stored line
    // has length 0 too; only the reply 9 tells the two apart.
    line->length = 0;
    if (s->pos >= s->text.size()) return 139;
    size_t end = s->text.find('\n', s->pos);
    if (end == std::string::npos) end = s->text.size();
    size_t n = end - s->pos;
    // A line of exactly the capacity goes out whole with flag 0. One byte more gives a full piece
    // flagged DA_FLAG_NO_BREAK, then a piece of one byte with flag 0.
    if (n > BIGVSTRING_CAPACITY) {
        n = BIGVSTRING_CAPACITY;
        *flags = DA_FLAG_NO_BREAK;
    }
    std::memcpy(line->body, s->text.data() + s->pos, n);
    line->length = static_cast<int32_t>(n);
    s->pos += n;
    // Only the last piece of a line steps over the line feed. After a flagged piece the position
    // stays inside the line, so the next call continues it.
    if (*flags == 0 && s->pos < s->text.size()) ++s->pos;
    return 9;
}

TEST(WalkLongLines, AQuotedPrintablePartEndingInABufferFullKeepsNoLineBreak) {
    struct reader_case {
        const char *what;
        he_read_line_routine read;
        size_t piece;
    };
    const reader_case readers[] = {{"lines with their ends", walk_kit::read_line, 0},
                                   {"lines without their ends", read_without_ends, 0},
                                   {"raw bytes", walk_kit::read_line, 8192}};
    analysis_kit::start_caches();
    // The sizes lie one below, at and one above 8192, plus two full buffers. At 8191 the line feed
    // is what brings the line to 8192 bytes.
    for (size_t n : {size_t{8191}, size_t{8192}, size_t{8193}, size_t{16384}}) {
        for (const reader_case &r : readers) {
            SCOPED_TRACE(std::to_string(n) + ", " + r.what);
            const std::string last(n, 'q');
            // The line end in front of "--b" belongs to the boundary, so the decoded part has to
            // stop at the last "q".
            walk_kit::walk w("Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                             "Content-Transfer-Encoding: quoted-printable\n\nfirst\n" +
                                 last + "\n--b\n\nnext\n--b--\n",
                             r.piece);
            da_part kind;
            // The reader is passed explicitly here, and the same one goes to every later call of
            // this walk, since the cases differ in how they report line ends.
            ASSERT_EQ(da_down(w.ctx, &w.src, r.read, &kind), 9);
            ASSERT_EQ(da_down(w.ctx, &w.src, r.read, &kind), 9);
            da_blob *first = nullptr, *tail = nullptr;
            int32_t count = 0;
            vstring digest, filename;
            ASSERT_EQ(da_rbin_all(&w.ctx, true, mdnone, content_encoding_base64, &count, &first, &tail, &digest,
                                  &filename, &w.src, r.read),
                      9);
            const std::string got = analysis_kit::blob_bytes(first);
            // The bytes are already copied into a string, so the blobs can go before the checks.
            da_dispose_blob_list(&first);
            // "first" and its CRLF make 7 bytes. For n = 8192 that is 8199; an extra CRLF at the
            // end would make it 8201.
            EXPECT_EQ(got.size(), 7 + n);
            EXPECT_TRUE(got == "first\r\n" + last) << "the body differs at its end: " << got.substr(got.size() - 4);
            EXPECT_EQ(da_up(w.ctx, &w.src, r.read), 9);
            ASSERT_EQ(da_down(w.ctx, &w.src, r.read, &kind), 9) << "the next part";
            bigvstring next;
            da_flags flags = 0;
            ASSERT_EQ(da_rtxt(w.ctx, &next, &flags, &w.src, r.read), 9);
            // Finding the end of the first part means looking at the boundary after it. This shows
            // that the look-ahead consumed nothing of the next part.
            EXPECT_EQ(walk_kit::text_of(next), "next\n");
        }
    }
}

}  // namespace
