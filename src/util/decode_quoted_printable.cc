// decode_quoted_printable.cc - the quoted-printable decoder, for bodies and
// for the Q form of header encoded words.
//
// Interface: decode_quoted_printable (util/encdec_internal.h).  Each input
// line is first cleaned in place: a final LF goes, then a CR before it,
// then trailing blanks and tabs.  "=" and two hexadecimal digits (either
// case) give a byte; a malformed escape is written as the text it holds
// minus the "="; in header use "_" is a blank.  A line ending in a lone
// "=" is a soft break and continues into the next call; any other line end
// is a hard break: the output line ends (eol 1), or with no terminator
// convention in body use CR LF goes into the data instead.  Escapes never
// continue across calls.
//
// Decoded bytes go straight into the output line while it has room and
// the byte cannot end a line: the "=" signs (and whatever else needs a
// look) of up to 64 input bytes are found at once, sixteen at a time with
// SSE2 (eight without), and walked in order: the text between them is
// copied in windows of 16 bytes that never read past the line, and a run
// of escapes is decoded without a fresh look for the next stop.  Every other byte takes the
// engine's byte sink, so the lines are exactly those of incline.
//
// Diagnostics: none; no input is an error.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/decode_internal.h"

namespace vorl::encdec {
namespace {

// What an escape left open at the end of the line.
enum class escape { none, equals, digit };

constexpr unsigned char CR = '\r';
constexpr unsigned char LF = '\n';

// The line without its final line break and trailing blanks and tabs (the
// rule of bigtrim_blanks, without a call per line).
void clean_line(bigvstring *src) {
    int32_t n = src->length;
    if (n > 0 && src->body[n - 1] == '\n') {
        --n;
        if (n > 0 && src->body[n - 1] == '\r') --n;
    }
    while (n > 0 && (src->body[n - 1] == ' ' || src->body[n - 1] == '\t')) --n;
    src->length = n;
}

// The value of a hexadecimal digit of either case, -1 for any other byte.
struct hex_table {
    signed char v[256];
    constexpr hex_table() : v() {
        for (int c = 0; c < 256; ++c) v[c] = -1;
        for (int c = 0; c < 10; ++c) v['0' + c] = static_cast<signed char>(c);
        for (int c = 0; c < 6; ++c) {
            v['A' + c] = static_cast<signed char>(10 + c);
            v['a' + c] = static_cast<signed char>(10 + c);
        }
    }
};
constexpr hex_table hex_digits;

// The smaller of a and b, marked as a choice that cannot be guessed (so
// that it is made without a branch): the choices of the bulk path change
// from one run to the next too often for a guess to pay.
inline size_t min_of(size_t a, size_t b) { return __builtin_expect_with_probability(b < a, 1, 0.5) ? b : a; }

// Bit k set for each byte p[k] of the window that the plain copy must stop
// at: "=", in header use "_", and CR and LF when the run has line ends.
#if defined(__SSE2__)
constexpr size_t scan_width = 16;
template <bool header, bool lines>
uint32_t stop_bits(const unsigned char *p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i m = _mm_cmpeq_epi8(v, _mm_set1_epi8('='));
    if constexpr (header) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    if constexpr (lines) {
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
    }
    return static_cast<uint32_t>(_mm_movemask_epi8(m));
}
#else
constexpr size_t scan_width = 8;
constexpr uint64_t lanes_01 = 0x0101010101010101ULL;
constexpr uint64_t lanes_7f = 0x7f7f7f7f7f7f7f7fULL;
// 0x80 in each byte lane of x that is zero (exact: no carry crosses a lane).
constexpr uint64_t zero_lanes(uint64_t x) { return ~(((x & lanes_7f) + lanes_7f) | x | lanes_7f); }
template <bool header, bool lines>
uint32_t stop_bits(const unsigned char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t m = zero_lanes(w ^ (lanes_01 * '='));
    if constexpr (header) m |= zero_lanes(w ^ (lanes_01 * '_'));
    if constexpr (lines) m |= zero_lanes(w ^ (lanes_01 * '\r')) | zero_lanes(w ^ (lanes_01 * '\n'));
    uint32_t bits = 0;
    for (int k = 0; k < 8; ++k) bits |= static_cast<uint32_t>((m >> (8 * k + 7)) & 1) << k;
    return bits;
}
#endif

// The stop bits of the block p[i..i+bn) of the line p[0..n), bit k for
// p[i+k] (bn at most 64, n at least a window): whole windows from the
// block's start, the last one ending at the block's end (its bits overlap
// those of the window before, with the same values); a block shorter than
// a window takes the window that ends at the line's end.
template <bool header, bool lines>
uint64_t stop_mask(const unsigned char *p, size_t n, size_t i, size_t bn) {
    if (bn < scan_width) return stop_bits<header, lines>(p + n - scan_width) >> (scan_width - bn);
    // Always the same number of windows, so that no branch depends on the
    // block's length: those past the block's end are taken to end there.
    uint64_t m = 0;
    for (size_t k = 0; k < 64; k += scan_width) {
        const size_t at = min_of(k, bn - scan_width);
        m |= static_cast<uint64_t>(stop_bits<header, lines>(p + i + at)) << at;
    }
    return m;
}

// The last window of a line (at least 16 bytes long) followed by 16 zero
// bytes: fewer than 16 bytes before the line's end can then be read as a
// whole window from here, never from past the line.
struct line_tail {
    unsigned char bytes[32] = {};
    line_tail(const unsigned char *p, size_t n) {
        if (n >= 16) std::memcpy(bytes, p + n - 16, 16);
    }
    // The window that starts avail (below 16) bytes before the line's end.
    const unsigned char *from(size_t avail) const { return bytes + 16 - avail; }
};

// Copies p[0..k) to o, where the line's end lies avail bytes (at least k)
// from p and up to max(k + 16, 48) bytes may be written to o.  Three
// windows are always moved and more only for a long run; a window that
// would read past the line's end is taken to end there instead (its bytes
// go to the same places in o), and with fewer than 16 bytes left the
// window comes from the line's tail.
inline void copy_run(char *o, const unsigned char *p, size_t k, size_t avail, const line_tail &tail) {
    // The choices are made with masks: which way they go changes from one
    // run to the next, too often to guess.
    const uintptr_t whole = uintptr_t{0} - static_cast<uintptr_t>(avail >= 16);
    const size_t short_of = 16 - min_of(avail, 16);
    const auto src = reinterpret_cast<const unsigned char *>(
        (reinterpret_cast<uintptr_t>(p) & whole) |
        (reinterpret_cast<uintptr_t>(tail.bytes + short_of) & ~whole));
    const size_t beyond = avail - min_of(avail, 16);  // 0 when short
    const size_t second = min_of(16, beyond);
    const size_t third = min_of(32, beyond);
    std::memcpy(o, src, 16);
    std::memcpy(o + second, src + second, 16);
    std::memcpy(o + third, src + third, 16);
    for (size_t j = 48; j < k; j += 16) {
        const size_t at = min_of(j, beyond);
        std::memcpy(o + at, p + at, 16);
    }
}

// A hexadecimal digit's value as the high and as the low half of a byte,
// 0x100 for any other byte: the two looked up and or-ed give the byte of an
// escape, or a value above 0xff when either digit is not one.
struct hex_pair_tables {
    uint16_t high[256];
    uint16_t low[256];
    constexpr hex_pair_tables() : high(), low() {
        for (int c = 0; c < 256; ++c) {
            const int v = hex_digits.v[c];
            high[c] = static_cast<uint16_t>(v < 0 ? 0x100 : v << 4);
            low[c] = static_cast<uint16_t>(v < 0 ? 0x100 : v);
        }
    }
};
constexpr hex_pair_tables hex_pairs;

// The bulk path over the line p[0..n) (at least 16 bytes): blocks of up
// to 64 input bytes while the output line has room for all that a block
// can give (a block's output is never longer than the input it consumes,
// an escape that reaches into the next block included) plus the slack of
// the windows.  The stops of a block are found at once and walked in
// order; the text before a stop is copied in windows, and the stop and
// the escapes straight after it ("=E4=F6") are decoded in one loop: "="
// and two digits give their byte, "_" in header use a blank.  Anything
// else (a soft break, a malformed escape, a byte that may end a line) ends
// the bulk path there, and the return value says where; the bytes before
// it are in o[0..len).
template <bool header, bool lines>
size_t decode_bulk(const unsigned char *p, size_t n, char *o, int32_t &len, int32_t room) {
    constexpr size_t block = 64;
    constexpr int32_t slack = 3 * 16 + 2;
    const line_tail tail(p, n);
    size_t i = 0;
    char *out = o + len;
    while (i < n) {
        const size_t bn = min_of(block, n - i);
        if (room < static_cast<int32_t>(bn) + slack) break;
        const size_t base = i;
        const size_t end = i + bn;
        uint64_t m = stop_mask<header, lines>(p, n, i, bn);
        char *const out_block = out;
        for (;;) {
            const size_t stop = min_of(base + static_cast<size_t>(std::countr_zero(m)), end);
            copy_run(out, p + i, stop - i, n - i, tail);
            out += stop - i;
            i = stop;
            if (m == 0) break;
            // The stop and every escape that follows it at once; each starts
            // inside the block, so the block's room covers what they give.
            unsigned char b = p[i];
            for (;;) {
                if (b == '=' && i + 2 < n) {
                    const unsigned v = hex_pairs.high[p[i + 1]] | hex_pairs.low[p[i + 2]];
                    if (v > 0xff || (lines && (v == CR || v == LF))) goto done;
                    *out++ = static_cast<char>(v);
                    i += 3;
                } else if (header && b == '_') {
                    *out++ = ' ';
                    ++i;
                } else {
                    goto done;
                }
                if (i >= end) break;
                b = p[i];
                if (b != '=' && !(header && b == '_')) break;
            }
            if (i >= end) break;
            m &= ~uint64_t{0} << (i - base);
        }
        room -= static_cast<int32_t>(out - out_block);
    }
done:
    len = static_cast<int32_t>(out - o);
    return i;
}

// One cleaned input line p[0..n) into the output line.  The line's length
// and room live in locals; room is 0 whenever a byte must take the
// engine's sink instead (mailbox mode, a length out of range, a carriage
// return that ends the line under encdec_term_UNIX), and the sink's work
// is followed by a fresh look at the record.  Returns what an escape left
// open at the end, with a held digit in held.
template <bool header, bool lines>
escape decode_line(const decode_call &c, const unsigned char *p, size_t n, unsigned char &held) {
    encdec_type *const rec = c.rec;
    bigvstring &buf = rec->buffer;
    char *const o = buf.body;
    int32_t len = 0;
    int32_t room = 0;
    auto load = [&] {
        len = buf.length;
        const int32_t maxlen = rec->maxlen;
        bool hold = false;
        if (rec->terminator == encdec_term_UNIX)
            hold = len > 0 && len <= maxlen && static_cast<unsigned char>(o[len - 1]) == CR;
        room = rec->mailbox != 0 || len < 0 || len > maxlen || hold ? 0 : maxlen - len;
    };
    auto put = [&](unsigned char b) {
        if (room > 0 && !(lines && (b == CR || b == LF))) {
            o[len++] = static_cast<char>(b);
            --room;
            return;
        }
        buf.length = len;
        incline(c, b);
        load();
    };
    auto put_literal = [&](unsigned char b) { put(header && b == '_' ? ' ' : b); };
    load();
    size_t i = 0;
    if (n >= 16 && room > 0) {
        // The bulk path writes no byte that the sink would treat apart.
        const int32_t before = len;
        i = decode_bulk<header, lines>(p, n, o, len, room);
        room -= len - before;
    }
    // The rest a byte at a time.
    while (i < n) {
        const unsigned char b = p[i];
        if (b != '=') {
            put_literal(b);
            ++i;
            continue;
        }
        if (i + 1 == n) {  // a soft line break
            buf.length = len;
            return escape::equals;
        }
        const int hi = hex_digits.v[p[i + 1]];
        if (hi < 0) {  // the "=" is dropped
            put_literal(p[i + 1]);
            i += 2;
            continue;
        }
        if (i + 2 == n) {
            held = p[i + 1];
            buf.length = len;
            return escape::digit;
        }
        const int lo = hex_digits.v[p[i + 2]];
        if (lo >= 0) {
            put(static_cast<unsigned char>(hi << 4 | lo));
        } else {
            put(p[i + 1]);
            put_literal(p[i + 2]);
        }
        i += 3;
    }
    buf.length = len;
    return escape::none;
}

void hard_break(const decode_call &c, bool empty_line) {
    const bool lines = c.rec->terminator != encdec_term_NONE || c.rec->header_ops != 0;
    if (c.last && empty_line) return;
    if (lines) {
        decode_write(c, 1);
    } else {
        incline(c, '\r');
        incline(c, '\n');
    }
}

}  // namespace

void decode_quoted_printable(const decode_call &c) {
    clean_line(c.src);
    const bool header = c.rec->header_ops != 0;
    const bool line_ends = c.rec->terminator != encdec_term_NONE;
    const auto *p = reinterpret_cast<const unsigned char *>(c.src->body);
    const auto n = static_cast<size_t>(c.src->length);
    unsigned char held = 0;
    const escape state = header ? (line_ends ? decode_line<true, true>(c, p, n, held)
                                             : decode_line<true, false>(c, p, n, held))
                                : (line_ends ? decode_line<false, true>(c, p, n, held)
                                             : decode_line<false, false>(c, p, n, held));
    const bool lines = line_ends || header;
    switch (state) {
    case escape::none: hard_break(c, n == 0); break;
    case escape::equals:
        if (c.last && lines) decode_flush(c, 1);
        break;
    case escape::digit:
        incline(c, held);
        hard_break(c, false);
        break;
    }
    if (c.last) decode_flush(c, 0);
}

}  // namespace vorl::encdec
