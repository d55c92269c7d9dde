// fuzz_text_reader.h - the message text as the intake targets feed it
// through a line reader (mmc_wall), and what the stored body must then be.
//
// feed_pieces (context, text, rng): the text through the piece calls.
// without_nul_cr (text): the text less its NUL and CR bytes.  Reader and
// read_text: a line reader over a text, each line with its line feed, a
// line longer than a bigvstring as pieces that say no line break follows.
// reader_text (text, at, from): the body the reader's lines from offset at
// stand for, from offset from of the text on.
#ifndef VORL_FUZZ_TEXT_READER_H
#define VORL_FUZZ_TEXT_READER_H

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

#include "vorl/enqueue/context.h"
#include "vorl/enqueue/text.h"
#include "vorl/header/reader.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

namespace vorl::fuzz {

// Cuts the text into piece calls (mmc_wtxt, mmc_bigwtxt) of random lengths
// and forms; true when every call answered 9.
inline bool feed_pieces(mm_context *c, std::string_view text, std::mt19937 &rng) {
    bool all = true;
    while (!text.empty()) {
        const bool big = rng() % 2 == 0;
        const size_t most = big ? BIGVSTRING_CAPACITY : VSTRING_CAPACITY;
        const size_t n = std::min<size_t>(text.size(), 1 + rng() % (rng() % 4 == 0 ? most : 16));
        rp_replyval r;
        if (big) {
            bigvstring b;
            b.length = static_cast<int32_t>(n);
            memcpy(b.body, text.data(), n);
            r = mmc_bigwtxt(c, &b, 0);
        } else {
            vstring v;
            v.length = static_cast<int32_t>(n);
            memcpy(v.body, text.data(), n);
            r = mmc_wtxt(c, &v, 0);
        }
        all = all && r == RP_OK;
        text.remove_prefix(n);
    }
    return all;
}

inline std::string without_nul_cr(std::string_view s) {
    std::string t;
    for (char ch : s)
        if (ch != '\0' && ch != '\r') t += ch;
    return t;
}

// The reader of mmc_wall: the text's lines, each with its line feed; a
// line longer than a bigvstring goes as pieces that say no line break
// follows.
struct Reader {
    std::string_view rest;
};

inline size_t next_reader_line(std::string_view rest, da_flags *flags) {
    const size_t lf = rest.find('\n');
    size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
    *flags = 0;
    if (n > BIGVSTRING_CAPACITY) {
        n = BIGVSTRING_CAPACITY;
        *flags = DA_FLAG_NO_LINE_BREAK;
    }
    return n;
}

inline rp_replyval read_text(void *context1, bigvstring *line, da_flags *flags) {
    auto *r = static_cast<Reader *>(context1);
    if (r->rest.empty()) return RP_EOF;
    const size_t n = next_reader_line(r->rest, flags);
    line->length = static_cast<int32_t>(n);
    memcpy(line->body, r->rest.data(), n);
    r->rest.remove_prefix(n);
    return RP_OK;
}

// The body text the reader's lines stand for, from offset `from` of the
// text on: a line the reader calls complete ends in a line feed.
inline std::string reader_text(std::string_view text, size_t at, size_t from) {
    std::string t;
    while (at < text.size()) {
        da_flags flags = 0;
        const size_t n = next_reader_line(text.substr(at), &flags);
        std::string line = without_nul_cr(text.substr(at, n));
        if (flags == 0 && (line.empty() || line.back() != '\n')) line += '\n';
        if (at >= from) t += line;
        at += n;
    }
    return t;
}

}  // namespace vorl::fuzz

#endif
