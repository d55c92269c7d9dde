// bytestream_text.cc - the readers and writers of the byte-stream
// channels: lines (LF, CR LF or a lone CR ends one), binary pieces, the
// one-line push-back, and the writers with the channel's line end.
//
// The line readers work on the buffer a run at a time: each finds the next
// line end with a vector compare and copies the run before it at once.
//
// Interface: vorl/api/bytestream.h.
// Diagnostics: the truncation debug line of bs_rtxt.
#include <string.h>

#include <algorithm>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "api/bytestream_internal.h"
#include "util/vstring_impl.h"

namespace {

using vorl::bs::channel_in;
using vorl::bs::refill;

struct line_result {
    int32_t stored = 0;    // bytes stored in the output
    bool any = false;      // the line had characters (stored or not)
    bool dropped = false;  // characters beyond the output were dropped
    bool more = false;     // the line goes on beyond the output
};

// The first CR or LF of data[from, to), or to.  Sixty-four bytes are
// compared a step (as one bit mask, so that a line costs few branches);
// the last step may read past `to`, which the buffer's unused room behind
// every refill allows, and its bits beyond are masked off.
#if defined(__SSE2__)
inline uint64_t line_end_bits16(const char *p, __m128i cr, __m128i lf) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
}

__attribute__((target("avx2"))) inline uint64_t line_end_bits32(const char *p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i hits = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')));
    return static_cast<uint32_t>(_mm256_movemask_epi8(hits));
}

__attribute__((target("avx2"))) int32_t line_end_avx2(const char *data, int32_t from, int32_t to) {
    for (int32_t at = from; at < to; at += 64) {
        uint64_t mask = line_end_bits32(data + at) | line_end_bits32(data + at + 32) << 32;
        if (to - at < 64) mask &= (uint64_t{1} << (to - at)) - 1;
        if (mask != 0) return at + __builtin_ctzll(mask);
    }
    return to;
}

int32_t line_end_sse2(const char *data, int32_t from, int32_t to) {
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (int32_t at = from; at < to; at += 64) {
        const char *p = data + at;
        uint64_t mask = line_end_bits16(p, cr, lf) | line_end_bits16(p + 16, cr, lf) << 16 |
                        line_end_bits16(p + 32, cr, lf) << 32 | line_end_bits16(p + 48, cr, lf) << 48;
        if (to - at < 64) mask &= (uint64_t{1} << (to - at)) - 1;
        if (mask != 0) return at + __builtin_ctzll(mask);
    }
    return to;
}

const bool has_avx2 = __builtin_cpu_supports("avx2");

int32_t line_end_in(const char *data, int32_t from, int32_t to) {
    return has_avx2 ? line_end_avx2(data, from, to) : line_end_sse2(data, from, to);
}
#else
int32_t line_end_in(const char *data, int32_t from, int32_t to) {
    while (from < to && data[from] != '\r' && data[from] != '\n') ++from;
    return from;
}
#endif

// The buffer holds at most BS_READ_SIZE bytes, so a step read at its end
// stays inside the data array.
static_assert(BS_READ_SIZE + 64 <= BS_BUFFER_SIZE, "room behind the refilled bytes");

// After a CR: a LF right behind it belongs to the same line end.
void skip_lf_after_cr(_REC_bs_channel_storage &c) {
    if (c.data_position >= c.data_buffer.length && !refill(c)) return;
    if (vorl::bs::buffer_bytes(c)[c.data_position] == '\n') ++c.data_position;
}

// Consumes the line end at the position (CR or LF): the line is over.
// Inside the buffer a CR LF is told from a lone CR or LF without a branch,
// as line ends of all three kinds may follow each other at random.
int32_t end_line(_REC_bs_channel_storage &c) {
    const char *data = vorl::bs::buffer_bytes(c);
    const int32_t pos = c.data_position;
    if (pos + 1 < c.data_buffer.length) {
        c.data_position = pos + 1 + ((data[pos] == '\r') & (data[pos + 1] == '\n'));
        return 1;
    }
    c.data_position = pos + 1;
    if (data[pos] == '\r') skip_lf_after_cr(c);
    return 1;
}

// Reads one line into out, storing at most cap bytes.  With stop, a line
// longer than cap is left to go on in the next call (r.more); otherwise the
// rest of the line is dropped.  1 for a line, 0 at the end of the file.
// Each run up to a line end, the output's limit or the buffer's end is
// found by one scan and copied at once.
int32_t take_line(_REC_bs_channel_storage &c, char *out, int32_t cap, bool stop, line_result &r) {
    r = line_result{};
    for (;;) {
        if (c.data_position >= c.data_buffer.length && !refill(c)) return r.any ? 1 : 0;
        const char *data = vorl::bs::buffer_bytes(c);
        const int32_t pos = c.data_position;
        const int32_t room = cap - r.stored;
        if (stop && room == 0) {
            // Full: the line goes on unless its end comes next.
            if (data[pos] == '\n' || data[pos] == '\r') return end_line(c);
            r.more = true;
            return 1;
        }
        // A stopping reader needs to look no further than its room.
        const int32_t to = stop && c.data_buffer.length - pos > room ? pos + room : c.data_buffer.length;
        const int32_t end = line_end_in(data, pos, to);
        const int32_t span = end - pos;
        if (span > 0) {
            r.any = true;
            const int32_t take = std::min(span, room);
            if (take > 0) memcpy(out + r.stored, data + pos, static_cast<size_t>(take));
            r.stored += take;
            if (take < span) r.dropped = true;
            c.data_position = end;
        }
        if (end < to) return end_line(c);
    }
}

int32_t read_limit(int32_t size) { return std::clamp<int32_t>(size, 1, BS_READ_SIZE); }

void put_bytes(int32_t channel, const char *bytes, int32_t n) {
    _REC_bs_channel_storage &c = channel_in(channel, bs_state_writing);
    vorl::bs::append(c, bytes, n);
}

// The text writers' common part: the line without a final LF, then the
// channel's line end.
template <class S>
int32_t write_line(int32_t channel, S *line) {
    _REC_bs_channel_storage &c = channel_in(channel, bs_state_writing);
    int32_t n = line != nullptr ? vorl::text_length(*line) : 0;
    if (n > 0 && line->body[n - 1] == '\n') line->length = --n;
    if (n > 0) vorl::bs::append(c, line->body, n);
    if (c.file_terms == bs_term_CRLF || c.file_terms == bs_term_CR) vorl::bs::append(c, "\r", 1);
    if (c.file_terms == bs_term_CRLF || c.file_terms == bs_term_LF) vorl::bs::append(c, "\n", 1);
    return 1;
}

template <class S>
int32_t write_bytes(int32_t channel, const S *data) {
    const int32_t n = data != nullptr ? vorl::text_length(*data) : 0;
    put_bytes(channel, data != nullptr ? data->body : "", n);
    return n;
}

}  // namespace

int32_t bs_rbin(int32_t channel, bigvstring *out, int32_t size) {
    _REC_bs_channel_storage &c = channel_in(channel, bs_state_reading);
    const int32_t limit = read_limit(size);
    out->length = 0;
    while (out->length < limit) {
        if (c.data_position >= c.data_buffer.length && !refill(c)) break;
        const int32_t take = std::min(limit - out->length, c.data_buffer.length - c.data_position);
        memcpy(out->body + out->length, vorl::bs::buffer_bytes(c) + c.data_position, static_cast<size_t>(take));
        out->length += take;
        c.data_position += take;
    }
    out->body[out->length] = '\0';
    return out->length > 0 ? 1 : 0;
}

int32_t bs_wbin(int32_t channel, const vstring *data) { return write_bytes(channel, data); }

int32_t bs_bigwbin(int32_t channel, const bigvstring *data) { return write_bytes(channel, data); }

int32_t bs_push(int32_t channel, const vstring *line) {
    _REC_bs_channel_storage &c = channel_in(channel, bs_state_reading);
    c.push_line.length = 0;
    if (line != nullptr) vorl::cs_copy(&c.push_line, line);
    return 1;
}

int32_t bs_rtxt(int32_t channel, vstring *line) {
    _REC_bs_channel_storage &c = channel_in(channel, bs_state_reading);
    if (c.push_line.length >= 0) {
        vorl::cs_copy(line, &c.push_line);
        line->body[line->length] = '\0';
        c.push_line.length = -1;
        return 1;
    }
    line_result r;
    const int32_t result = take_line(c, line->body, VSTRING_CAPACITY, false, r);
    line->length = r.stored;
    line->body[r.stored] = '\0';
    if (r.dropped) vorl::bs::debug_line("bs_rtxt: %d reached, rest truncated.", VSTRING_CAPACITY);
    return result;
}

int32_t bs_bigrtxt(int32_t channel, bigvstring *line, int32_t size, int32_t *more) {
    _REC_bs_channel_storage &c = channel_in(channel, bs_state_reading);
    const int32_t limit = read_limit(size);
    int32_t result;
    bool goes_on;
    if (c.push_line.length >= 0) {
        // A pushed line longer than the limit is handed out in pieces too.
        const int32_t n = std::min(vorl::text_length(c.push_line), limit);
        memcpy(line->body, c.push_line.body, static_cast<size_t>(n));
        line->length = n;
        c.push_line.length -= n;
        goes_on = c.push_line.length > 0;
        if (goes_on)
            memmove(c.push_line.body, c.push_line.body + n, static_cast<size_t>(c.push_line.length));
        else
            c.push_line.length = -1;
        result = 1;
    } else {
        line_result r;
        result = take_line(c, line->body, limit, true, r);
        line->length = r.stored;
        goes_on = r.more;
    }
    line->body[line->length] = '\0';
    if (more != nullptr) *more = goes_on ? 1 : 0;
    return result;
}

int32_t bs_rrec(int32_t channel, int32_t lower, int32_t upper, char *record, int32_t *length) {
    _REC_bs_channel_storage &c = channel_in(channel, bs_state_reading);
    const int64_t bounds = static_cast<int64_t>(upper) - static_cast<int64_t>(lower) + 1;
    const int32_t cap = record == nullptr ? 0 : static_cast<int32_t>(std::clamp<int64_t>(bounds, 0, INT32_MAX));
    line_result r;
    const int32_t result = take_line(c, record, cap, false, r);
    if (length != nullptr) *length = r.stored;
    return result;
}

int32_t bs_wtxt(int32_t channel, vstring *line) { return write_line(channel, line); }

int32_t bs_bigwtxt(int32_t channel, bigvstring *line) { return write_line(channel, line); }
