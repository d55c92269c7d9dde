// decode_sink.cc - decoded bytes handed to the engine's byte sink in runs.
//
// Interface: sink_bytes, plain_room (util/decode_internal.h).  The result is the same
// as handing every byte to incline (incline_plain without mailbox mode) in
// turn; runs of bytes that cannot end a line go straight into the output
// line, cut at maxlen exactly as the byte sink cuts them.  Every byte that
// may end a line under the run's terminator convention, every byte in
// mailbox mode and every byte of a record whose lengths are out of range
// still goes through the engine's sink.
//
// Diagnostics: none.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/decode_internal.h"

namespace vorl::encdec {
namespace {

constexpr unsigned char CR = '\r';
constexpr unsigned char LF = '\n';

bool has_lines(int32_t terminator) {
    return terminator >= encdec_term_CR && terminator <= encdec_term_TEXT;
}

constexpr uint64_t lanes_01 = 0x0101010101010101ULL;
constexpr uint64_t lanes_7f = 0x7f7f7f7f7f7f7f7fULL;

// 0x80 in each byte lane of x that is zero, 0 in the others (exact: no
// carry crosses a lane).
uint64_t zero_lanes(uint64_t x) { return ~(((x & lanes_7f) + lanes_7f) | x | lanes_7f); }

// Length of the leading run of p[0..n) that holds no CR and no LF; eight
// bytes at a time, then byte by byte within the word that holds one.
size_t plain_run(const unsigned char *p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        if ((zero_lanes(w ^ (lanes_01 * CR)) | zero_lanes(w ^ (lanes_01 * LF))) != 0) break;
    }
    while (i < n && p[i] != CR && p[i] != LF) ++i;
    return i;
}

}  // namespace

int32_t plain_room(const decode_call &c) {
    const encdec_type *rec = c.rec;
    const int32_t len = rec->buffer.length;
    if (rec->mailbox != 0 || has_lines(rec->terminator) || rec->maxlen < 1 ||
        rec->maxlen > BIGVSTRING_CAPACITY || len < 0 || len > rec->maxlen)
        return -1;
    return rec->maxlen - len;
}

void sink_bytes(const decode_call &c, const unsigned char *p, size_t n, bool mailbox) {
    encdec_type *rec = c.rec;
    if (mailbox && rec->mailbox != 0) {
        for (size_t i = 0; i < n; ++i) incline(c, p[i]);
        return;
    }
    bigvstring &buf = rec->buffer;
    const bool lines = has_lines(rec->terminator);
    size_t i = 0;
    while (i < n) {
        const int32_t maxlen = rec->maxlen;
        size_t run = lines ? plain_run(p + i, n - i) : n - i;
        // Under UNIX a carriage return at the end of the line ends it
        // whatever byte follows.
        if (rec->terminator == encdec_term_UNIX && buf.length > 0 && buf.length <= maxlen &&
            static_cast<unsigned char>(buf.body[buf.length - 1]) == CR)
            run = 0;
        if (run == 0 || maxlen < 1 || maxlen > BIGVSTRING_CAPACITY || buf.length < 0 ||
            buf.length > maxlen) {
            incline_plain(c, p[i++]);
            continue;
        }
        if (buf.length == maxlen) decode_write(c, 0);
        size_t take = std::min(run, static_cast<size_t>(maxlen - buf.length));
        move_bytes(buf.body + buf.length, reinterpret_cast<const char *>(p + i), take);
        buf.length += static_cast<int32_t>(take);
        i += take;
    }
}

}  // namespace vorl::encdec
