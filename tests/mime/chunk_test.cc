// chunk_test.cc - the records of a chunk list as every writer lays them
// out, checked by the independent reader of chunk_layout.h: record sizes
// and fill, how many records a chunk takes, where a new chunk starts, the
// move back into the chunk before, a prefix on a full first chunk, texts
// longer than one record, and what da_read_all and the in-place pair make
// of the lines and results they are given.
#include <gtest/gtest.h>

#include <algorithm>

#include "mime/chunk_kit.h"

namespace {

using namespace chunk_test;

const writer kAllWriters[] = {writer::line,   writer::segment, writer::huge,
                              writer::prefix, writer::put,     writer::read_all};

// A line of L bytes takes L + P + 9 bytes, P making L + 1 + P a multiple
// of 4 (sizes written out by hand).
TEST(ChunkRecord, SizesAndFill) {
    const struct {
        int32_t l, size;
    } rows[] = {{0, 12}, {1, 12}, {2, 12}, {3, 12}, {4, 16}, {7, 16}, {11, 20}, {8191, 8200}, {8192, 8204}};
    for (auto row : rows) {
        SCOPED_TRACE(row.l);
        chunk_list list;
        std::string text = pattern(row.l, 3);
        uint8_t flags = static_cast<uint8_t>(0x80 | row.l % 128);
        bigvstring b = to_big(text);
        da_write_line(&list.first, &list.last, &b, flags);
        const da_chunk *c = list.first;
        ASSERT_EQ(c->length, 4 + row.size);
        EXPECT_EQ(le_word(c, 0), -1);
        EXPECT_EQ(le_word(c, 4), row.l);
        EXPECT_EQ(std::string(c->data + 8, static_cast<size_t>(row.l)), text);
        EXPECT_EQ(static_cast<uint8_t>(c->data[8 + row.l]), flags);
        EXPECT_EQ(le_word(c, row.size), row.l);
        EXPECT_EQ(le_word(c, 4 + row.size), -1);
        EXPECT_FALSE(c->hdrs);
        EXPECT_EQ(list.lines(), (std::vector<raw_line>{{text, flags}}));
    }
}

TEST(ChunkRecord, EveryWriterKeepsBytesAndFlags) {
    std::vector<raw_line> lines;
    for (int32_t l : {0, 1, 2, 3, 4, 5, 100, 8191, 8192, 0, 17})
        lines.push_back({pattern(l, l), static_cast<uint8_t>(l * 13 & 0xff)});
    for (writer w : kAllWriters) {
        SCOPED_TRACE(writer_name(w));
        chunk_list list;
        write_lines(w, list, lines);
        EXPECT_EQ(list.lines(), lines);
    }
}

// Lines per chunk: a record goes into the last chunk while L + P + 13
// bytes are free; da_read_all's own chunk is filled in place only while
// 8,208 bytes are free, later lines moving back into the chunk before it.
// Counts worked out by hand from the chunk size.
struct capacity_row {
    int32_t l;
    size_t n;
    std::vector<size_t> counts;
};

TEST(ChunkCapacity, AppendWriters) {
    const capacity_row rows[] = {
        {0, 2730, {2730}},    {0, 2731, {2730, 1}}, {100, 292, {292}},
        {100, 293, {292, 1}}, {8192, 3, {3}},       {8192, 4, {3, 1}},
    };
    for (writer w : {writer::line, writer::segment, writer::huge, writer::prefix}) {
        for (auto &row : rows) {
            SCOPED_TRACE(std::string(writer_name(w)) + " L=" + std::to_string(row.l) +
                         " n=" + std::to_string(row.n));
            chunk_list list;
            auto lines = pattern_lines(row.l, row.n);
            write_lines(w, list, lines);
            auto expected = row.counts;
            if (w == writer::prefix) std::reverse(expected.begin(), expected.end());
            EXPECT_EQ(line_counts(list), expected);
            EXPECT_EQ(list.lines(), lines);
        }
    }
}

TEST(ChunkCapacity, ReadAll) {
    const capacity_row rows[] = {
        {0, 2046, {2046}},    {0, 2047, {2047, 0}}, {0, 2731, {2730, 1}}, {100, 219, {219}},
        {100, 220, {220, 0}}, {100, 293, {292, 1}}, {8192, 2, {2}},       {8192, 3, {3, 0}},
        {8192, 4, {3, 1}},    {8192, 7, {3, 3, 1}},
    };
    for (auto &row : rows) {
        SCOPED_TRACE("L=" + std::to_string(row.l) + " n=" + std::to_string(row.n));
        chunk_list list;
        auto lines = pattern_lines(row.l, row.n);
        write_lines(writer::read_all, list, lines);
        EXPECT_EQ(line_counts(list), row.counts);
        EXPECT_EQ(list.lines(), lines);
    }
}

// A list with room in its last chunk goes on filling it; the chunk that
// da_read_all starts stays empty until a line no longer fits.
TEST(ChunkCapacity, ReadAllFillsTheLastChunkFirst) {
    const struct {
        size_t n;
        std::vector<size_t> counts;
    } rows[] = {{0, {1, 0}}, {3, {4, 0}}, {2729, {2730, 0}}, {2730, {2730, 1}}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.n);
        chunk_list list;
        write_one(writer::line, list, {"x", 0});
        auto lines = pattern_lines(0, row.n);
        write_lines(writer::read_all, list, lines);
        EXPECT_EQ(line_counts(list), row.counts);
        lines.insert(lines.begin(), {"x", 0});
        EXPECT_EQ(list.lines(), lines);
    }
}

// Each start and finish pair adds one chunk; the line moves back into the
// chunk before while that one has room.
TEST(ChunkCapacity, PutPairs) {
    const struct {
        size_t n;
        std::vector<size_t> counts;
    } rows[] = {{1, {1}}, {2, {2, 0}}, {4, {2, 1, 1, 0}}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.n);
        chunk_list list;
        auto lines = pattern_lines(5, row.n);
        write_lines(writer::put, list, lines);
        EXPECT_EQ(line_counts(list), row.counts);
        EXPECT_EQ(list.lines(), lines);
    }
}

// The chunk written to has exactly L + P + 13 free bytes (room) or 4 fewer
// (no room).  Appending writers then stay or start a new chunk; the
// in-place writers keep their new chunk and move the line back into the
// previous one only when it has room; a prefix on a full first chunk
// makes a new first chunk holding just that record.
TEST(ChunkCapacity, NewChunkBelowRecordAndEndMark) {
    for (writer w : kAllWriters) {
        for (int32_t l : {0, 1, 2, 3, 8192}) {
            for (bool room : {true, false}) {
                SCOPED_TRACE(std::string(writer_name(w)) + " L=" + std::to_string(l) +
                             (room ? " room" : " full"));
                chunk_list list;
                pad_to(list, kData - record_bytes(l) - (room ? 4 : 0));
                size_t padding = list.lines().size();
                raw_line line{pattern(l, 9), 0x5a};
                write_one(w, list, line);
                auto chunks = list.chunks();
                bool in_place = w == writer::put || w == writer::read_all;
                ASSERT_EQ(chunks.size(), room && !in_place ? 1u : 2u);
                if (room) {
                    auto &lines = chunks[0].lines;
                    ASSERT_EQ(lines.size(), padding + 1);
                    EXPECT_EQ(w == writer::prefix ? lines.front() : lines.back(), line);
                    EXPECT_EQ(chunks[0].length, kData - 4);
                    if (in_place) {
                        EXPECT_TRUE(chunks[1].lines.empty());
                    }
                } else {
                    size_t alone = w == writer::prefix ? 0 : 1;
                    EXPECT_EQ(chunks[alone].lines, std::vector<raw_line>{line});
                    EXPECT_EQ(chunks[alone].length, 4 + record_bytes(l));
                    EXPECT_EQ(chunks[1 - alone].lines.size(), padding);
                }
            }
        }
    }
}

// Longer texts become 8192-byte records with flags 1 and a last record of
// the rest with the caller's flags.
TEST(ChunkRecord, LongTextsAsSeveralRecords) {
    const struct {
        int32_t len;
        std::vector<int32_t> records;
    } rows[] = {
        {0, {0}},
        {8192, {8192}},
        {8193, {8192, 1}},
        {10240, {8192, 2048}},
        {16384, {8192, 8192}},
        {20000, {8192, 8192, 3616}},
    };
    for (writer w : {writer::segment, writer::huge}) {
        for (auto &row : rows) {
            if (w == writer::huge && row.len > HUGEVSTRING_CAPACITY) continue;
            SCOPED_TRACE(std::string(writer_name(w)) + " " + std::to_string(row.len));
            chunk_list list;
            std::string text = pattern(row.len, 1);
            write_one(w, list, {text, 6});
            std::vector<raw_line> expected;
            int32_t at = 0;
            for (size_t i = 0; i < row.records.size(); ++i) {
                bool last = i + 1 == row.records.size();
                expected.push_back({text.substr(at, row.records[i]), static_cast<uint8_t>(last ? 6 : 1)});
                at += row.records[i];
            }
            EXPECT_EQ(list.lines(), expected);
            // Read back through the store's own reader: no line beyond 8192.
            da_chunk *c = list.first;
            int32_t pos = 4;
            bigvstring got;
            da_flags flags;
            std::string joined;
            while (da_read_line(&c, &pos, &got, &flags)) {
                EXPECT_LE(got.length, 8192);
                joined.append(got.body, got.length);
            }
            EXPECT_EQ(joined, text);
        }
    }
}

// The reader's failure ends the reading: 139 as 9, any other value
// passed on; what the failing call left in the line is not stored.
TEST(ChunkFill, ReadAllResult) {
    const struct {
        rp_replyval end, result;
    } rows[] = {{139, 9}, {136, 136}, {168, 168}, {201, 201}, {220, 220}};
    for (size_t lines : {0, 2}) {
        for (auto row : rows) {
            SCOPED_TRACE(std::to_string(row.end) + " after " + std::to_string(lines));
            chunk_list list;
            queued_reader q{pattern_lines(4, lines), row.end};
            EXPECT_EQ(da_read_all(&list.first, &list.last, &q, deliver), row.result);
            EXPECT_EQ(list.lines(), pattern_lines(4, lines));
        }
    }
}

// The in-place writers drop one trailing line feed and keep the flags.
TEST(ChunkFill, OneTrailingLineFeedGoes) {
    const struct {
        std::string in, stored;
    } rows[] = {{"", ""},
                {"\n", ""},
                {"a\n", "a"},
                {"a\n\n", "a\n"},
                {"\na", "\na"},
                {"a\r\n", "a\r"},
                {std::string(8191, 'z') + "\n", std::string(8191, 'z')}};
    for (writer w : {writer::put, writer::read_all}) {
        SCOPED_TRACE(writer_name(w));
        std::vector<raw_line> in, stored;
        for (auto &row : rows) {
            in.push_back({row.in, static_cast<uint8_t>(in.size() + 1)});
            stored.push_back({row.stored, static_cast<uint8_t>(stored.size() + 1)});
        }
        chunk_list list;
        write_lines(w, list, in);
        EXPECT_EQ(list.lines(), stored);
    }
}

}  // namespace
