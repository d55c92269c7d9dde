// walk_kit.h - line and raw-byte readers over a message text, and a
// printer of the part tree a walk presents, for the walk's tests.
#ifndef VORL_TESTS_MIME_WALK_KIT_H
#define VORL_TESTS_MIME_WALK_KIT_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorl/mime/lookaside.h"
#include "vorl/mime/walk.h"

namespace walk_kit {

// Delivers the text line by line (each with its LF; a CR before it is
// dropped; a line longer than a bigvstring as full pieces with flag 1 and
// then its rest), or as raw pieces of `piece` bytes.
struct source {
    std::string text;
    size_t pos = 0;
    size_t piece = 0;  // 0: lines
    int reads = 0;
    int reads_after_end = 0;
};

inline rp_replyval read_line(void *ctx, bigvstring *line, da_flags *flags) {
    auto *s = static_cast<source *>(ctx);
    ++s->reads;
    *flags = 0;
    if (s->pos >= s->text.size()) {
        ++s->reads_after_end;
        line->length = 0;
        return 139;
    }
    size_t end;
    if (s->piece) {
        end = std::min(s->text.size(), s->pos + s->piece);
    } else {
        end = s->text.find('\n', s->pos);
        end = end == std::string::npos ? s->text.size() : end + 1;
    }
    const size_t start = s->pos;
    std::string part = s->text.substr(start, end - start);
    s->pos = end;
    if (!s->piece && part.size() >= 2 && part[part.size() - 2] == '\r' && part.back() == '\n')
        part.erase(part.size() - 2, 1);
    if (part.size() > BIGVSTRING_CAPACITY) {
        part.resize(BIGVSTRING_CAPACITY);
        s->pos = start + BIGVSTRING_CAPACITY;
        *flags = DA_FLAG_NO_BREAK;
    }
    std::memcpy(line->body, part.data(), part.size());
    line->length = static_cast<int32_t>(part.size());
    return 9;
}

// The text as read_line hands it over (CR LF as LF): the message a walk
// or a converter over the reader is given.
inline std::string delivered(const std::string &text) {
    source src;
    src.text = text;
    std::string out;
    bigvstring line;
    da_flags flags;
    while (read_line(&src, &line, &flags) < 128) out.append(line.body, static_cast<size_t>(line.length));
    return out;
}

inline std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }
inline std::string text_of(const bigvstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length));
}

inline std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

// A walk over a message, freed at the end of the test.
struct walk {
    source src;
    da_context *ctx = nullptr;
    int ups = 0;
    explicit walk(std::string text, size_t piece = 0) {
        da_init_lookaside_caches();
        src.text = std::move(text);
        src.piece = piece;
        da_init(&ctx, nullptr, false, 0);
        if (piece) da_binary_input(ctx);
    }
    ~walk() { da_end(&ctx); }
    rp_replyval down(da_part *kind) { return da_down(ctx, &src, read_line, kind); }
    rp_replyval up() {
        ++ups;
        return da_up(ctx, &src, read_line);
    }
    rp_replyval line(std::string *out) {
        bigvstring l;
        da_flags f = 0;
        rp_replyval s = da_rtxt(ctx, &l, &f, &src, read_line);
        if (s < 128) *out = text_of(l);
        return s;
    }
    std::string leaf() {
        std::string all, one;
        while (line(&one) < 128) all += one;
        return all;
    }
    da_level *bottom() const { return ctx->level_bottom; }
    std::string type() const {
        std::string t = lower(text_of(bottom()->ctype));
        std::string s = lower(text_of(bottom()->csubtype));
        return s.empty() ? t : t + "/" + s;
    }
};

// One line per part, in walk order: depth, type/subtype, the leaf's text
// in hex ("-" for containers and empty leaves).  Types missing are
// text/plain.
inline void print_part(walk &w, int depth, da_part kind, std::string *out) {
    std::string type = w.type();
    if (type.empty()) type = "text/plain";
    *out += std::to_string(depth) + " " + type + " ";
    if (kind == da_part_monolithic) {
        *out += hex(w.leaf()) + "\n";
    } else {
        *out += "-\n";
        for (;;) {
            da_part k;
            rp_replyval s = w.down(&k);
            if (s == 139) break;
            EXPECT_EQ(s, 9);
            if (s != 9) break;
            print_part(w, depth + 1, k, out);
        }
    }
    rp_replyval u = w.up();
    EXPECT_TRUE(u == 9) << "da_up gave " << u;
}

inline std::string tree(walk &w) {
    da_part kind;
    std::string out;
    rp_replyval s = w.down(&kind);
    EXPECT_EQ(s, 9);
    if (s == 9) print_part(w, 1, kind, &out);
    return out;
}

}  // namespace walk_kit

#endif
