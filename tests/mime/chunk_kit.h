// chunk_kit.h - writing lines into chunk lists through each of the store's
// writers, for the chunk tests.
//
// write_lines stores lines in list order through one writer: the append
// writers one record a line, da_write_prefix in reverse order, the in-place
// pair once a line, and da_read_all in one call with a reader that hands
// out the queued lines and then its end value.  pad_to fills the last chunk
// with records up to a given length.
#ifndef VORL_TESTS_MIME_CHUNK_KIT_H
#define VORL_TESTS_MIME_CHUNK_KIT_H

#include <cstring>
#include <string>
#include <vector>

#include "mime/chunk_layout.h"

namespace chunk_test {

enum class writer { line, segment, huge, prefix, put, read_all };

inline const char *writer_name(writer w) {
    switch (w) {
        case writer::line:
            return "da_write_line";
        case writer::segment:
            return "da_write_segment";
        case writer::huge:
            return "da_hugewrite_line";
        case writer::prefix:
            return "da_write_prefix";
        case writer::put:
            return "da_put_start/finish";
        case writer::read_all:
            return "da_read_all";
    }
    return "?";
}

// n bytes of every value, not ending in a line feed.
inline std::string pattern(int32_t n, int seed) {
    std::string s(static_cast<size_t>(n), '\0');
    for (int32_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + 1) & 0xff);
    if (n > 0 && s.back() == '\n') s.back() = 'x';
    return s;
}

inline std::vector<raw_line> pattern_lines(int32_t l, size_t n) {
    std::vector<raw_line> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({pattern(l, static_cast<int>(i)), static_cast<uint8_t>(i * 7 & 0xff)});
    return out;
}

// Hands out the queued lines (bytes may include a trailing line feed),
// then end on every later call, leaving a part of a line behind that must
// not be stored.
struct queued_reader {
    std::vector<raw_line> lines;
    rp_replyval end = 139;
    size_t next = 0;
};

inline rp_replyval deliver(void *ctx, bigvstring *line, da_flags *flags) {
    auto *q = static_cast<queued_reader *>(ctx);
    if (q->next == q->lines.size()) {
        line->length = 7;
        std::memcpy(line->body, "partial", 7);
        *flags = 0x77;
        return q->end;
    }
    const raw_line &l = q->lines[q->next++];
    line->length = static_cast<int32_t>(l.bytes.size());
    std::memcpy(line->body, l.bytes.data(), l.bytes.size());
    *flags = l.flags;
    return 9;
}

inline bigvstring to_big(const std::string &s) {
    bigvstring b;
    b.length = static_cast<int32_t>(s.size());
    std::memcpy(b.body, s.data(), s.size());
    return b;
}

inline void write_one(writer w, chunk_list &list, const raw_line &l) {
    int32_t n = static_cast<int32_t>(l.bytes.size());
    switch (w) {
        case writer::line: {
            bigvstring b = to_big(l.bytes);
            da_write_line(&list.first, &list.last, &b, l.flags);
            break;
        }
        case writer::segment:
            EXPECT_TRUE(da_write_segment(&list.first, &list.last, l.bytes.data(), n, l.flags));
            break;
        case writer::huge: {
            hugevstring h;
            h.length = n;
            std::memcpy(h.body, l.bytes.data(), l.bytes.size());
            EXPECT_TRUE(da_hugewrite_line(&list.first, &list.last, &h, l.flags));
            break;
        }
        case writer::prefix: {
            bigvstring b = to_big(l.bytes);
            EXPECT_TRUE(da_write_prefix(&list.first, &list.last, &b, l.flags));
            break;
        }
        case writer::put: {
            bigvstring *p = nullptr;
            da_put_start(&list.first, &list.last, &p);
            ASSERT_NE(p, nullptr);
            p->length = n;
            std::memcpy(p->body, l.bytes.data(), l.bytes.size());
            da_put_finish(&list.first, &list.last, &p, l.flags);
            break;
        }
        case writer::read_all: {
            queued_reader q{{l}};
            EXPECT_EQ(da_read_all(&list.first, &list.last, &q, deliver), 9);
            break;
        }
    }
}

inline void write_lines(writer w, chunk_list &list, const std::vector<raw_line> &lines) {
    if (w == writer::read_all) {
        queued_reader q{lines};
        EXPECT_EQ(da_read_all(&list.first, &list.last, &q, deliver), 9);
    } else if (w == writer::prefix) {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) write_one(w, list, *it);
    } else {
        for (auto &l : lines) write_one(w, list, l);
    }
}

// Appends records to the last chunk (made when the list is empty) until
// its length is target, a multiple of 4 at least 12 beyond it.
inline void pad_to(chunk_list &list, int32_t target) {
    if (list.first == nullptr) da_write_segment(&list.first, &list.last, "", 0, 0);
    int32_t remaining = target - list.last->length;
    while (remaining > 0) {
        int32_t size = remaining < 8200 ? remaining : 8200;
        if (remaining - size > 0 && remaining - size < 12) size -= 12;
        std::string filler = pattern(size - 9, size);  // a record of exactly size bytes
        da_write_segment(&list.first, &list.last, filler.data(), size - 9, 0);
        remaining -= size;
    }
    ASSERT_EQ(list.last->length, target);
}

inline std::vector<size_t> line_counts(const chunk_list &list) {
    std::vector<size_t> counts;
    for (auto &c : list.chunks()) counts.push_back(c.lines.size());
    return counts;
}

}  // namespace chunk_test

#endif
