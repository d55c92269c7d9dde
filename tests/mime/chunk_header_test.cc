// chunk_header_test.cc - a decoded header as header chunks: the lines are
// the header writer's display lines without their line feeds, in chunks
// of their own that no body line shares, then the Content-MD5 note and
// the closing empty line.
#include <gtest/gtest.h>

#include "header/header_dump.h"
#include "mime/chunk_kit.h"
#include "support/testkit.h"
#include "vorl/header/writer.h"

namespace {

using namespace chunk_test;

const vstring kEmpty = vorl::test::vs("");
const vstring kCharset = vorl::test::vs("us-ascii");

rp_replyval collect(void *ctx, const bigvstring *line, da_flags flags) {
    std::string text(line->body, line->length);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    static_cast<std::vector<raw_line> *>(ctx)->push_back({text, flags});
    return 9;
}

// What the header writer itself gives for display, line feeds removed.
std::vector<raw_line> display_lines(he_line_buffer **h) {
    std::vector<raw_line> out;
    EXPECT_EQ(he_write_decoded_header(h, 80, nullptr, &kEmpty, &kEmpty, &kEmpty, &kEmpty, &kEmpty, &kEmpty,
                                      &kCharset, &kCharset, &out, collect),
              9);
    return out;
}

rp_replyval to_chunks(he_line_buffer **h, chunk_list &list, const std::string &digest = "",
                      bool compare = false) {
    vstring d = vorl::test::vs(digest);
    return da_header_to_chunk(h, 80, nullptr, &kEmpty, &kEmpty, &kEmpty, &kEmpty, &kEmpty, &kEmpty, &kCharset,
                              &kCharset, &d, compare, &list.first, &list.last);
}

// The header starts a chunk of its own although the body chunk before it
// has room, and no writer puts a later line into a header chunk: the
// in-place writers do not move it back, the others start a body chunk
// behind it (a prefix, in front of it).
TEST(ChunkHeader, OwnChunksNeverSharedWithBodyLines) {
    TestHeader h;
    push_pieces(h, "Subject: a short header\nTo: someone@example.org\n");
    auto header_lines = display_lines(h);
    header_lines.push_back({"", 0});
    for (writer w :
         {writer::line, writer::segment, writer::huge, writer::put, writer::read_all, writer::prefix}) {
        SCOPED_TRACE(writer_name(w));
        chunk_list list;
        bool prefix = w == writer::prefix;
        if (!prefix) write_one(writer::line, list, {"body before", 0});
        ASSERT_EQ(to_chunks(h, list), 9);
        raw_line after{writer_name(w), 3};
        write_one(w, list, after);
        auto chunks = list.chunks();
        const size_t header_at = 1;
        ASSERT_GE(chunks.size(), prefix ? 2u : 3u);
        EXPECT_TRUE(chunks[header_at].hdrs);
        EXPECT_EQ(chunks[header_at].lines, header_lines);
        if (!prefix) {
            EXPECT_EQ(chunks[0].lines, (std::vector<raw_line>{{"body before", 0}}));
        }
        std::vector<raw_line> rest;
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (i == header_at) continue;
            EXPECT_FALSE(chunks[i].hdrs) << i;
            if (i != 0 || prefix) rest.insert(rest.end(), chunks[i].lines.begin(), chunks[i].lines.end());
        }
        EXPECT_EQ(rest, std::vector<raw_line>{after});
    }
}

TEST(ChunkHeader, LongHeaderContinuesInHeaderChunks) {
    TestHeader h;
    std::string text;
    for (int i = 0; i < 90; ++i)
        text += "X-Filler-" + std::to_string(i) + ": " + std::string(700, 'a' + i % 26) + "\n";
    push_pieces(h, text);
    auto expected = display_lines(h);
    expected.push_back({"", 0});
    chunk_list list;
    ASSERT_EQ(to_chunks(h, list), 9);
    auto chunks = list.chunks();
    ASSERT_GE(chunks.size(), 2u);
    for (auto &c : chunks) EXPECT_TRUE(c.hdrs);
    EXPECT_EQ(list.lines(), expected);
}

// The first Content-MD5 value, comments removed and blanks compressed,
// against the digest, byte for byte.
TEST(ChunkHeader, ContentMd5Note) {
    const std::string ok = "Note: Content-MD5 checksum validated.";
    const std::string bad = "Note: Content-MD5 checksum is NOT valid!";
    const std::string sum = "Q2hlY2sgSW50ZWdyaXR5IQ==";
    const struct {
        const char *value;  // null: no Content-MD5 line
        std::string digest;
        bool compare;
        std::string note;  // empty: none
    } rows[] = {
        {"Q2hlY2sgSW50ZWdyaXR5IQ==", sum, true, ok},
        {"  Q2hlY2sgSW50ZWdyaXR5IQ== (from the sender)  ", sum, true, ok},
        {"(first) Q2hl   Y2sg (inner (nested)) SW50\t ", "Q2hl Y2sg SW50", true, ok},
        {"Q2hl  Y2sg", "Q2hlY2sg", true, bad},
        {"Q2hlY2sgSW50ZWdyaXR5IQ==", "q2hlY2sgSW50ZWdyaXR5IQ==", true, bad},
        {"Q2hlY2sgSW50ZWdyaXR5IQ==", "Q2hlY2sgSW50ZWdyaXR5IQ=", true, bad},
        {"Q2hlY2sgSW50ZWdyaXR5IQ==", sum, false, ""},
        {"Q2hlY2sgSW50ZWdyaXR5IQ==", "", true, ""},
        {nullptr, sum, true, ""},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(none)");
        TestHeader h;
        std::string text = "Subject: digests\n";
        if (row.value) text += std::string("Content-MD5: ") + row.value + "\n";
        push_pieces(h, text);
        auto expected = display_lines(h);
        if (!row.note.empty()) expected.push_back({row.note, 0});
        expected.push_back({"", 0});
        chunk_list list;
        ASSERT_EQ(to_chunks(h, list, row.digest, row.compare), 9);
        EXPECT_EQ(list.lines(), expected);
    }
}

}  // namespace
