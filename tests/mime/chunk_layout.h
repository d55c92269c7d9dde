// chunk_layout.h - an independent reader of chunk lists, for tests.
//
// Written from the record format alone, not from the store's code: every
// word is decoded from its four bytes (little-endian), and each chunk's
// data is walked forwards by the leading lengths and backwards by the
// trailing ones.  raw_chunks reads a list from its first chunk along next
// and again from its last chunk along prev, checks the links, the start
// and end marks, every record's length words, its bounds and alignment,
// and that both walks find the same records; a broken list fails the
// calling test.
#ifndef VORL_TESTS_MIME_CHUNK_LAYOUT_H
#define VORL_TESTS_MIME_CHUNK_LAYOUT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vorl/mime/chunk.h"

namespace chunk_test {

struct raw_line {
    std::string bytes;
    uint8_t flags;
    bool operator==(const raw_line &o) const { return bytes == o.bytes && flags == o.flags; }
};

struct raw_chunk {
    bool hdrs;
    int32_t length;
    std::vector<raw_line> lines;
};

constexpr int32_t kData = 32768;

inline int32_t le_word(const da_chunk *c, int32_t at) {
    auto b = reinterpret_cast<const unsigned char *>(c->data) + at;
    return static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                                uint32_t{b[3]} << 24);
}

// The record size of a line of l bytes: length word, bytes and flag byte
// rounded up to a multiple of 4, trailing length word.
inline int32_t record_bytes(int32_t l) { return 4 + (l + 1 + 3) / 4 * 4 + 4; }

inline std::vector<raw_line> forward_records(const da_chunk *c) {
    std::vector<raw_line> out;
    EXPECT_EQ(le_word(c, 0), -1) << "start mark";
    int32_t at = 4;
    while (at < c->length) {
        int32_t l = le_word(c, at);
        EXPECT_GE(l, 0) << "record at " << at;
        EXPECT_LE(l, 8192) << "record at " << at;
        if (l < 0 || l > 8192 || at + record_bytes(l) > c->length) {
            ADD_FAILURE() << "record at " << at << " runs past the end mark";
            return out;
        }
        int32_t trailing = at + record_bytes(l) - 4;
        EXPECT_EQ(le_word(c, trailing), l) << "trailing length of record at " << at;
        out.push_back({std::string(c->data + at + 4, static_cast<size_t>(l)),
                       static_cast<uint8_t>(c->data[at + 4 + l])});
        at += record_bytes(l);
    }
    EXPECT_EQ(at, c->length) << "records end at the end mark";
    EXPECT_EQ(le_word(c, c->length), -1) << "end mark";
    return out;
}

inline std::vector<raw_line> backward_records(const da_chunk *c) {
    std::vector<raw_line> out;
    int32_t at = c->length;
    while (at > 4) {
        int32_t l = le_word(c, at - 4);
        if (l < 0 || l > 8192 || at - record_bytes(l) < 4) {
            ADD_FAILURE() << "trailing length before " << at << " is " << l;
            return out;
        }
        at -= record_bytes(l);
        EXPECT_EQ(le_word(c, at), l) << "leading length of record at " << at;
        out.insert(out.begin(), {std::string(c->data + at + 4, static_cast<size_t>(l)),
                                 static_cast<uint8_t>(c->data[at + 4 + l])});
    }
    EXPECT_EQ(at, 4);
    EXPECT_EQ(le_word(c, at - 4), -1) << "start mark";
    return out;
}

// Every chunk of the list, read both ways.
inline std::vector<raw_chunk> raw_chunks(const da_chunk *first, const da_chunk *last) {
    std::vector<raw_chunk> forward;
    const da_chunk *prev = nullptr;
    for (const da_chunk *c = first; c != nullptr; prev = c, c = c->next) {
        EXPECT_EQ(c->prev, prev) << "prev link of chunk " << forward.size();
        EXPECT_GE(c->length, 4);
        EXPECT_LE(c->length, kData - 4);
        EXPECT_EQ(c->length % 4, 0);
        forward.push_back({c->hdrs != 0, c->length, forward_records(c)});
    }
    EXPECT_EQ(prev, last) << "last chunk";
    std::vector<raw_chunk> backward;
    for (const da_chunk *c = last; c != nullptr; c = c->prev)
        backward.insert(backward.begin(), {c->hdrs != 0, c->length, backward_records(c)});
    EXPECT_EQ(backward.size(), forward.size());
    for (size_t i = 0; i < forward.size() && i < backward.size(); ++i)
        EXPECT_EQ(backward[i].lines, forward[i].lines) << "chunk " << i << " read backwards";
    return forward;
}

// Every line of the list, in order.
inline std::vector<raw_line> raw_lines(const da_chunk *first, const da_chunk *last) {
    std::vector<raw_line> out;
    for (auto &c : raw_chunks(first, last)) out.insert(out.end(), c.lines.begin(), c.lines.end());
    return out;
}

// A list that gives its chunks back when it goes.
struct chunk_list {
    da_chunk *first = nullptr;
    da_chunk *last = nullptr;
    chunk_list() = default;
    ~chunk_list() { da_dispose_chunk_list(&first); }
    chunk_list(const chunk_list &) = delete;
    chunk_list &operator=(const chunk_list &) = delete;
    std::vector<raw_chunk> chunks() const { return raw_chunks(first, last); }
    std::vector<raw_line> lines() const { return raw_lines(first, last); }
};

}  // namespace chunk_test

#endif
