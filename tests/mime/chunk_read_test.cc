// chunk_read_test.cc - reading chunk lists forwards and backwards over
// lists of every shape: empty chunks at the start, between and at the end,
// full chunks, the empty list.  Each reader must agree with the lines the
// independent reader of chunk_layout.h finds, and a position must always
// come to rest on a record or on the final end mark.
#include <gtest/gtest.h>

#include "mime/chunk_kit.h"

namespace {

using namespace chunk_test;

// A shape: a letter is a line written with da_write_line, "|" a chunk that
// da_read_all adds with no line, "#" 3,000 lines of 7 bytes (filling whole
// chunks).
std::vector<raw_line> build(chunk_list &list, const std::string &shape) {
    std::vector<raw_line> lines;
    for (char ch : shape) {
        if (ch == '|') {
            write_lines(writer::read_all, list, {});
        } else if (ch == '#') {
            auto more = pattern_lines(7, 3000);
            write_lines(writer::line, list, more);
            lines.insert(lines.end(), more.begin(), more.end());
        } else {
            raw_line l{std::string("line ") + ch, static_cast<uint8_t>(ch)};
            write_one(writer::line, list, l);
            lines.push_back(l);
        }
    }
    return lines;
}

const char *const kShapes[] = {"|", "A", "A|", "|A", "A|||B", "AB||", "||AB|C|", "#", "A#|B#|"};

// A rested position: on a record, or on the last chunk's end mark.
void expect_rested(const chunk_list &list, const da_chunk *c, int32_t pos) {
    if (c == list.last && pos == c->length) return;
    EXPECT_GE(le_word(c, pos), 0) << "position " << pos << " rests on a mark";
}

raw_line record_at(const da_chunk *c, int32_t pos) {
    int32_t l = le_word(c, pos);
    return {std::string(c->data + pos + 4, static_cast<size_t>(l)),
            static_cast<uint8_t>(c->data[pos + 4 + l])};
}

TEST(ChunkRead, ForwardsWithReadAndGet) {
    for (const char *shape : kShapes) {
        SCOPED_TRACE(shape);
        chunk_list list;
        auto expected = build(list, shape);
        ASSERT_EQ(list.lines(), expected);
        for (bool copy : {true, false}) {
            da_chunk *c = list.first;
            int32_t pos = 4;
            std::vector<raw_line> got;
            for (;;) {
                da_flags flags = 0xff;
                bigvstring line;
                bigvstring *in_chunk = nullptr;
                bool ok =
                    copy ? da_read_line(&c, &pos, &line, &flags) : da_get_line(&c, &pos, &in_chunk, &flags);
                if (!ok) break;
                if (!copy) {
                    line.length = in_chunk->length;
                    std::memcpy(line.body, in_chunk->body, line.length);
                }
                got.push_back({std::string(line.body, line.length), flags});
                expect_rested(list, c, pos);
            }
            EXPECT_EQ(got, expected);
            if (list.first != nullptr) {
                EXPECT_EQ(c, list.last);
                EXPECT_EQ(pos, list.last->length);
            }
            // A flags pointer may be null.
            c = list.first;
            pos = 4;
            bigvstring line;
            EXPECT_EQ(da_read_line(&c, &pos, &line, nullptr) != 0, !expected.empty());
        }
    }
}

// da_get_line hands out the record itself: its length word and bytes.
TEST(ChunkRead, GetPointsIntoTheChunk) {
    chunk_list list;
    build(list, "AB");
    da_chunk *c = list.first;
    int32_t pos = 4;
    bigvstring *p = nullptr;
    ASSERT_TRUE(da_get_line(&c, &pos, &p, nullptr));
    EXPECT_EQ(reinterpret_cast<char *>(p), list.first->data + 4);
    ASSERT_TRUE(da_get_line(&c, &pos, &p, nullptr));
    EXPECT_EQ(reinterpret_cast<char *>(p), list.first->data + 4 + record_bytes(6));
    EXPECT_EQ(std::string(p->body, p->length), "line B");
}

TEST(ChunkRead, NextLineWithAndWithoutSkip) {
    for (const char *shape : kShapes) {
        SCOPED_TRACE(shape);
        chunk_list list;
        auto expected = build(list, shape);
        da_chunk *c = list.first;
        int32_t pos = 4;
        int32_t *length = nullptr;
        std::vector<raw_line> got;
        for (bool skip = false; da_next_line(&c, &pos, skip, &length); skip = true) {
            EXPECT_EQ(reinterpret_cast<char *>(length), c->data + pos);
            got.push_back(record_at(c, pos));
            // Without skip the position stays on that record.
            int32_t *again = nullptr;
            ASSERT_TRUE(da_next_line(&c, &pos, FALSE, &again));
            EXPECT_EQ(again, length);
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(ChunkRead, BackwardsOverEmptyChunks) {
    for (const char *shape : kShapes) {
        SCOPED_TRACE(shape);
        chunk_list list;
        auto expected = build(list, shape);
        da_chunk *c = list.last;
        int32_t pos = c->length;
        std::vector<raw_line> got;
        while (da_previous_line(&c, &pos)) got.insert(got.begin(), record_at(c, pos));
        EXPECT_EQ(got, expected);
        // At the start of the list the position stays where it was.
        if (!expected.empty()) {
            EXPECT_EQ(record_at(c, pos), expected.front());
        }
        da_chunk *before = c;
        int32_t before_pos = pos;
        EXPECT_FALSE(da_previous_line(&c, &pos));
        EXPECT_EQ(c, before);
        EXPECT_EQ(pos, before_pos);
    }
}

// A position on the end mark of a chunk equals offset 4 of the next one:
// reading from there gives the first record of the next non-empty chunk.
TEST(ChunkRead, EndMarkIsTheNextChunksStart) {
    for (const char *shape : kShapes) {
        SCOPED_TRACE(shape);
        chunk_list list;
        build(list, shape);
        for (da_chunk *at = list.first; at != nullptr; at = at->next) {
            const da_chunk *n = at->next;
            while (n != nullptr && n->length == 4) n = n->next;
            da_chunk *c = at;
            int32_t pos = at->length;
            bigvstring line;
            da_flags flags;
            bool ok = da_read_line(&c, &pos, &line, &flags);
            ASSERT_EQ(ok, n != nullptr);
            if (ok) {
                EXPECT_EQ((raw_line{std::string(line.body, line.length), flags}), record_at(n, 4));
            }
            // With skip, the record stepped over is that first one.
            c = at;
            pos = at->length;
            int32_t *length = nullptr;
            if (n == nullptr) continue;
            bool skipped = da_next_line(&c, &pos, TRUE, &length);
            auto *after = const_cast<da_chunk *>(n);
            int32_t after_pos = 4 + record_bytes(le_word(n, 4));
            EXPECT_EQ(skipped, da_next_line(&after, &after_pos, FALSE, &length) != 0);
            if (skipped) {
                EXPECT_EQ(c, after);
                EXPECT_EQ(pos, after_pos);
            }
        }
    }
}

TEST(ChunkRead, EmptyList) {
    da_chunk *c = nullptr;
    int32_t pos = 4;
    bigvstring line;
    bigvstring *p = nullptr;
    int32_t *length = nullptr;
    EXPECT_FALSE(da_read_line(&c, &pos, &line, nullptr));
    EXPECT_FALSE(da_get_line(&c, &pos, &p, nullptr));
    EXPECT_FALSE(da_next_line(&c, &pos, FALSE, &length));
    EXPECT_FALSE(da_next_line(&c, &pos, TRUE, &length));
    EXPECT_FALSE(da_previous_line(&c, &pos));
    da_dispose_chunk_list(&c);
    EXPECT_EQ(c, nullptr);
}

}  // namespace
