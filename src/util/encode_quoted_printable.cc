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
// deferral and no soft breaks.
//
// Body bytes take a table of classes and a few cases on local copies of
// the line length and the deferral state; plain text goes into the line
// sixteen bytes at a time with SSE2, eight without.  Whatever those cases do not cover is handed to
// the rules one byte at a time (body_byte), which give the same output.
//
// Diagnostics: none.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/encdec_internal.h"

namespace vorl::encdec {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr unsigned char CR = '\r';
constexpr unsigned char LF = '\n';

// What is deferred: nothing, a blank, a carriage return, or both.
enum : int32_t { none_pending = 0, blank_pending = 1, cr_pending = 2, both_pending = 3 };

constexpr bool literal(unsigned char b) { return b > ' ' && b <= '~' && b != '.' && b != '=' && b != '_'; }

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

#if defined(__SSE2__)
// The same for sixteen bytes at once.
int plain_run_of_sixteen(__m128i v) {
    // Bytes above 0x7F compare below as signed bytes.
    const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(' ')),
                                            _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
    const __m128i plain = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('=')), printable);
    const auto p = static_cast<uint32_t>(_mm_movemask_epi8(plain));
    const auto blank = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
    // A blank whose next byte, inside the sixteen, is plain.
    const uint32_t ok = p | (blank & (p >> 1));
    return std::countr_zero(~ok);
}
#endif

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

// Byte classes of body use.  A carriage return is a class of its own only
// under encdec_term_TEXT (the table of other conventions escapes it).
enum : unsigned char { k_literal, k_underscore, k_dot, k_blank, k_cr, k_lf, k_escape };

struct body_classes {
    unsigned char cls[256];
    constexpr explicit body_classes(bool text) : cls() {
        for (int b = 0; b < 256; ++b) {
            const auto u = static_cast<unsigned char>(b);
            cls[b] = literal(u) ? k_literal : b == '_' ? k_underscore : b == '.' ? k_dot : b == ' ' ? k_blank
                     : b == LF                   ? k_lf
                     : b == CR && text           ? k_cr
                                                 : k_escape;
        }
    }
};
constexpr body_classes classes_text(true);
constexpr body_classes classes_other(false);

// The line length below which the bulk path leaves everything to the
// byte-by-byte rules (escapes and soft breaks then interact in ways only
// those rules get right).
constexpr int32_t bulk_min_maxlen = 16;

// Body bytes.  The common cases are handled here on local copies of the
// line length and the deferral state: plain text eight bytes at a time
// once the line holds four characters (past the "from" check), a plain
// byte, a blank, an escape, a carriage return deferred, and the hard break
// of TEXT data, each while the line has room for it without a soft break.
// Everything else (soft breaks, a dot that would start a line, deferred
// characters that must be escaped) takes body_byte, the rules one byte at
// a time.  Both give the same output.
bool body_feed(encode_call &c, const unsigned char *p, size_t n) {
    bigvstring &buf = c.rec->buffer;
    const int32_t maxlen = c.rec->maxlen;
    if (maxlen < bulk_min_maxlen || maxlen > BIGVSTRING_CAPACITY || buf.length < 0 || buf.length > maxlen) {
        for (size_t i = 0; i < n; ++i)
            if (!body_byte(c, p[i])) return false;
        return true;
    }
    const unsigned char *cls = (c.rec->terminator == encdec_term_TEXT ? classes_text : classes_other).cls;
    char *const o = buf.body;
    int32_t len = buf.length;
    int32_t pending = c.pending;
    size_t i = 0;
    while (i < n) {
        if (pending == none_pending && len >= 4) {
#if defined(__SSE2__)
            while (n - i >= 16 && maxlen - len >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(o + len), v);
                const int run = plain_run_of_sixteen(v);
                len += run;
                i += static_cast<size_t>(run);
                if (run < 16) break;
            }
#endif
            while (n - i >= 8 && maxlen - len >= 8) {
                uint64_t w;
                std::memcpy(&w, p + i, 8);
                std::memcpy(o + len, &w, 8);
                const int run = plain_run_of_eight(w);
                len += run;
                i += static_cast<size_t>(run);
                if (run < 8) break;
            }
            if (i == n) break;
        }
        const unsigned char b = p[i];
        switch (cls[b]) {
        case k_literal:
        case k_underscore:
        plain:
            if (pending == none_pending && len < maxlen) {
                o[len++] = static_cast<char>(b);
                if (len == 4) {
                    buf.length = len;
                    escape_from(buf);
                    len = buf.length;
                }
                ++i;
                continue;
            }
            if (pending == blank_pending && len + 2 <= maxlen) {
                // " x" cannot read "from".
                o[len] = ' ';
                o[len + 1] = static_cast<char>(b);
                len += 2;
                pending = none_pending;
                ++i;
                continue;
            }
            break;
        case k_dot:
            if (len > 0 || pending != none_pending) goto plain;
            goto escape;
        case k_blank:
            if (pending == none_pending) {
                pending = blank_pending;
                ++i;
                continue;
            }
            if (pending == blank_pending && len < maxlen) {
                o[len++] = ' ';
                ++i;
                continue;
            }
            break;
        case k_cr:
            if ((pending & cr_pending) == 0) {
                pending |= cr_pending;
                ++i;
                continue;
            }
            break;
        case k_lf:
            if (pending == cr_pending) {
                buf.length = len;
                c.pending = none_pending;
                if (!emit_buffer(c, 0)) return false;
                len = buf.length;
                pending = none_pending;
                ++i;
                continue;
            }
            if (pending & cr_pending) break;
            goto escape;
        default:
        escape:
            if (pending == none_pending && len <= maxlen - 5) {
                escape_into(o + len, b);
                len += 3;
                ++i;
                continue;
            }
            if (pending == blank_pending && len <= maxlen - 6) {
                o[len] = ' ';
                escape_into(o + len + 1, b);
                len += 4;
                pending = none_pending;
                ++i;
                continue;
            }
            break;
        }
        buf.length = len;
        c.pending = pending;
        if (!body_byte(c, b)) return false;
        len = buf.length;
        pending = c.pending;
        ++i;
    }
    buf.length = len;
    c.pending = pending;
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
