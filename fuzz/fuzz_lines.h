// fuzz_lines.h - the start of the MIME fuzz targets (the walk's caches,
// once) and the line reader they hand to the walk: the input's lines up
// to and with their LF, or raw pieces of a fixed size, each cut at the
// capacity of a line (a line cut so is flagged DA_FLAG_NO_BREAK, its rest
// following, as the library's callers hand long lines over), and an abort
// when the reader is called again after it has answered that the input is
// used up.
#ifndef VORL_FUZZ_FUZZ_LINES_H
#define VORL_FUZZ_FUZZ_LINES_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vorl/mime/lookaside.h"
#include "vorl/util/encodings.h"
#include "vorl/util/types.h"

namespace vorl::fuzz {

// The walk's look-aside caches, set up on the first call of the process.
inline void start_caches() {
    static const bool started = (da_init_lookaside_caches(), true);
    (void)started;
}

struct line_source {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    size_t piece = 0;       // 0: lines; otherwise raw pieces of this many bytes
    bool no_break = false;  // a last line without its LF is flagged DA_FLAG_NO_BREAK
    int after_end = 0;
};

inline rp_replyval read_line(void *ctx, bigvstring *line, da_flags *flags) {
    auto *s = static_cast<line_source *>(ctx);
    *flags = 0;
    line->length = 0;
    if (s->pos >= s->size) {
        if (++s->after_end > 1) std::abort();  // read again after the end
        return 139;
    }
    size_t end = s->pos;
    if (s->piece) {
        end = s->pos + s->piece < s->size ? s->pos + s->piece : s->size;
    } else {
        while (end < s->size && s->data[end] != '\n') ++end;
        if (end < s->size)
            ++end;
        else if (s->no_break)
            *flags = DA_FLAG_NO_BREAK;
    }
    size_t n = end - s->pos;
    if (n > BIGVSTRING_CAPACITY) {
        n = BIGVSTRING_CAPACITY;
        if (!s->piece) *flags = DA_FLAG_NO_BREAK;
    }
    std::memcpy(line->body, s->data + s->pos, n);
    line->length = static_cast<int32_t>(n);
    s->pos += n;
    return 9;
}

}  // namespace vorl::fuzz

#endif
