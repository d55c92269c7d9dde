// encode_quoted_printable.cc - the quoted-printable encoder, for bodies
// and for the Q form of header encoded words.
//
// Interface: qp_encoder (util/encdec_internal.h).
//
// Body use: printable characters other than "." "=" "_" and the blank are
// written as they are, everything else as "=" and two upper-case digits.
// A blank (and, under encdec_term_TEXT, a carriage return) is deferred
// until the next byte shows that it does not end a line; what is still
// deferred at a line end is written escaped.  A line that starts "from"
// gets its first letter escaped, and a "." that would start an output line
// is escaped.  Lines hold at most maxlen characters plus a soft break "=".
// Header use: a blank is "_", seventeen specials are always escaped, no
// deferral and no soft breaks.  Diagnostics: none.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "util/encdec_internal.h"

namespace vorl::encdec {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr unsigned char CR = '\r';
constexpr unsigned char LF = '\n';

// What is deferred: nothing, a blank, a carriage return, or both.
enum : int32_t { none_pending = 0, blank_pending = 1, cr_pending = 2, both_pending = 3 };

constexpr bool literal(unsigned char b) { return b > ' ' && b <= '~' && b != '.' && b != '=' && b != '_'; }

// Bytes written as they are inside a body line once it holds a few
// characters: the literals, "_" and ".".
constexpr auto plain_in_line = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = literal(static_cast<unsigned char>(b)) || b == '_' || b == '.';
    return t;
}();

// How many of eight bytes go into a line as they stand, from the first,
// once it holds four characters and nothing is deferred: each a printable
// character other than "=", or a blank with such a character (not a
// blank) right after it inside the eight.  Each test works on all eight
// bytes at once, on their low seven bits so that no sum leaves its byte.
constexpr uint64_t every_byte = 0x0101010101010101ULL;
constexpr uint64_t high_bits = 0x8080808080808080ULL;

// 0x80 in each byte of w (all below 0x80) that equals c.
constexpr uint64_t bytes_equal(uint64_t w, unsigned char c) {
    return ~((w ^ (every_byte * c)) + every_byte * 0x7F) & high_bits;
}

constexpr int plain_run_of_eight(uint64_t w) {
    const uint64_t high = w & high_bits;
    const uint64_t low = w & ~high_bits;
    const uint64_t control = ~(low + every_byte * 0x60) & high_bits;
    const uint64_t del = (low + every_byte) & high_bits;
    const uint64_t blank = bytes_equal(low, ' ') & ~high;
    const uint64_t not_plain = high | control | del | bytes_equal(low, '=') | blank;
    // A blank whose next byte, inside the eight, is plain.
    const uint64_t paired_blank = blank & ~(not_plain >> 8) & (high_bits >> 8);
    const uint64_t stop = not_plain & ~paired_blank;
    return stop == 0 ? 8 : std::countr_zero(stop) / 8;
}

bool header_special(unsigned char b) { return b != 0 && std::strchr("'=?_][.\"\\:;,@><)(", b) != nullptr; }

void escape_into(char out[3], unsigned char b) {
    out[0] = '=';
    out[1] = hex_digits[b >> 4];
    out[2] = hex_digits[b & 15];
}

// An escaped byte; a line that has no room for it is ended first (with a
// soft break in body use).
bool put_escaped(encode_call &c, unsigned char b) {
    bigvstring &buf = c.rec->buffer;
    if (buf.length > c.rec->maxlen - 5) {
        if (c.rec->header_ops == 0 && buf.length < BIGVSTRING_CAPACITY) buf.body[buf.length++] = '=';
        if (!emit_buffer(c, 0)) return false;
    }
    char out[3];
    escape_into(out, b);
    return put_chars(c, out, 3);
}

// Writes what is deferred as ordinary text: a blank as it is, a carriage
// return escaped.
bool write_deferred(encode_call &c) {
    int32_t p = c.pending;
    c.pending = none_pending;
    if ((p & blank_pending) && !put_char(c, ' ')) return false;
    return (p & cr_pending) == 0 || put_escaped(c, CR);
}

// Writes what is deferred at a line end, where a blank must be escaped too.
bool write_deferred_at_end(encode_call &c) {
    int32_t p = c.pending;
    c.pending = none_pending;
    if (p == blank_pending) return put_escaped(c, ' ');
    if ((p & blank_pending) && !put_char(c, ' ')) return false;
    return (p & cr_pending) == 0 || put_escaped(c, CR);
}

// A line that reads "from" (any case) has its first letter escaped.
void escape_from(bigvstring &buf) {
    if (buf.length != 4) return;
    char low[4];
    for (int i = 0; i < 4; ++i) low[i] = static_cast<char>(buf.body[i] | 0x20);
    if (std::memcmp(low, "from", 4) != 0) return;
    std::memmove(buf.body + 3, buf.body + 1, 3);
    escape_into(buf.body, static_cast<unsigned char>(buf.body[0]));
    buf.length = 6;
}

bool body_byte(encode_call &c, unsigned char b) {
    bigvstring &buf = c.rec->buffer;
    if (b == ' ') {
        if (!write_deferred(c)) return false;
        c.pending = blank_pending;
        return true;
    }
    if (b == CR && c.rec->terminator == encdec_term_TEXT) {
        bool blank_first = c.pending == blank_pending;
        if (!blank_first && !write_deferred(c)) return false;
        c.pending = blank_first ? both_pending : cr_pending;
        return true;
    }
    if (b == LF && (c.pending & cr_pending)) {
        bool blank = c.pending & blank_pending;
        c.pending = none_pending;
        if (blank && !put_escaped(c, ' ')) return false;
        return emit_buffer(c, 0);
    }
    if (!write_deferred(c)) return false;
    if (b == '.') {
        // A dot that would start an output line is escaped.
        if (buf.length == 0 || buf.length >= c.rec->maxlen) return put_escaped(c, b);
        return put_char(c, '.');
    }
    if (b == '_') return put_char(c, '_');
    if (!literal(b)) return put_escaped(c, b);
    if (!put_char(c, static_cast<char>(b))) return false;
    escape_from(buf);
    return true;
}

bool header_byte(encode_call &c, unsigned char b) {
    if (b == ' ') return put_char(c, '_');
    if (header_special(b) || !literal(b)) return put_escaped(c, b);
    return put_char(c, static_cast<char>(b));
}

// Body bytes, with a fast path for plain text: a literal, "_" or "." that
// needs no soft break and does not start the line (or a blank deferred
// before one) goes straight into the line; a line that reaches four
// characters is checked for "from"; past that, a tight loop takes such
// bytes, and a blank between two of them, while the line has room, eight
// at a time where it can.
bool body_feed(encode_call &c, const unsigned char *p, size_t n) {
    bigvstring &buf = c.rec->buffer;
    const int32_t maxlen = c.rec->maxlen;
    for (size_t i = 0; i < n;) {
        size_t start = i;
        int32_t len = buf.length;
        char *out = buf.body;
        int32_t pending = c.pending;
        while (i < n) {
            if (pending == none_pending && len >= 4) {
                // Past the "from" check, plain bytes and a blank between
                // two of them go in whole while the line has room.
                const size_t limit = std::min(n - i, static_cast<size_t>(std::max(maxlen - len, 0)));
                const unsigned char *q = p + i;
                char *o = out + len;
                size_t k = 0;
                while (k < limit) {
                    if (limit - k >= 8) {
                        // The eight go into the room whole; only the run
                        // counts.
                        uint64_t w;
                        std::memcpy(&w, q + k, 8);
                        std::memcpy(o + k, &w, 8);
                        const int run = plain_run_of_eight(w);
                        k += static_cast<size_t>(run);
                        if (run > 0) continue;
                    }
                    const unsigned char x = q[k];
                    if (plain_in_line[x]) {
                        o[k++] = static_cast<char>(x);
                    } else if (x == ' ' && k + 1 < limit && plain_in_line[q[k + 1]]) {
                        o[k] = ' ';
                        o[k + 1] = static_cast<char>(q[k + 1]);
                        k += 2;
                    } else {
                        break;
                    }
                }
                len += static_cast<int32_t>(k);
                i += k;
                if (i >= n) break;
            }
            unsigned char b = p[i];
            if (plain_in_line[b] && pending == none_pending && len < maxlen && (len > 0 || b != '.')) {
                out[len++] = static_cast<char>(b);
                if (len == 4) {
                    buf.length = len;
                    escape_from(buf);
                    len = buf.length;
                }
            } else if (plain_in_line[b] && pending == blank_pending && len + 2 <= maxlen) {
                out[len++] = ' ';
                out[len++] = static_cast<char>(b);
                pending = none_pending;
            } else if (b == ' ' && pending == none_pending) {
                pending = blank_pending;
            } else {
                break;
            }
            ++i;
        }
        buf.length = len;
        c.pending = pending;
        if (i == start && !body_byte(c, p[i++])) return false;
    }
    return true;
}

bool qp_feed(encode_call &c, const unsigned char *p, size_t n) {
    if (c.rec->header_ops == 0) return body_feed(c, p, n);
    for (size_t i = 0; i < n; ++i)
        if (!header_byte(c, p[i])) return false;
    return true;
}

// A source line end is a hard line break; the terminator is not encoded.
bool qp_eol(encode_call &c) {
    c.rec->ck_count = static_cast<int32_t>(static_cast<uint32_t>(c.rec->ck_count) + 2);
    if (!write_deferred_at_end(c)) return false;
    return emit_buffer(c, 0);
}

void qp_carry(encode_call &c) {
    unsigned char kept[2];
    int32_t n = 0;
    if (c.pending & blank_pending) kept[n++] = ' ';
    if (c.pending & cr_pending) kept[n++] = CR;
    carry_bytes(c, kept, n);
}

// Data that does not end with a line break ends with a soft break.
bool qp_close(encode_call &c) {
    if (!write_deferred_at_end(c)) return false;
    bigvstring &buf = c.rec->buffer;
    if (c.rec->header_ops == 0 && buf.length > 0 && buf.length < BIGVSTRING_CAPACITY)
        buf.body[buf.length++] = '=';
    return true;
}

}  // namespace

const encoder_ops qp_encoder = {nullptr, qp_feed, qp_feed, qp_eol, qp_carry, qp_close};

}  // namespace vorl::encdec
