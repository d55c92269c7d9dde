// bench_reader.h - the line source the benchmarks hand to
// he_read_legal_header: text in memory, one line a call (a memchr for the
// LF and a copy into the callback's string, as any line reader does).
#ifndef VORL_BENCH_BENCH_READER_H
#define VORL_BENCH_BENCH_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vorl/header/reader.h"
#include "vorl/util/reply.h"

namespace bench_reader {

// What is left of the text.
struct Cursor {
    const char *p;
    size_t n;
};

// The line callback over a Cursor: the next line with its LF, or the rest
// when no LF follows; RP_EOF once the text is used up.
inline rp_replyval next_line(void *context, bigvstring *line, da_flags *) {
    auto *c = static_cast<Cursor *>(context);
    if (c->n == 0) return RP_EOF;
    const void *lf = memchr(c->p, '\n', c->n);
    size_t len = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - c->p) + 1 : c->n;
    memcpy(line->body, c->p, len);
    line->length = static_cast<int32_t>(len);
    c->p += len;
    c->n -= len;
    return RP_OK;
}

// Reads text into h with he_read_legal_header.
inline void read_legal(he_line_buffer **h, const std::string &text) {
    Cursor c{text.data(), text.size()};
    he_read_legal_header(h, &c, next_line);
}

}  // namespace bench_reader

#endif
