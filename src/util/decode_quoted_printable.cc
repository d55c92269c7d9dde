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
// Diagnostics: none; no input is an error.

#include <algorithm>
#include <cstring>

#include "util/decode_internal.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::encdec {
namespace {

// What an escape left open at the end of the line.
enum class escape { none, equals, digit };

// The line without its final line break and trailing white space.
void clean_line(bigvstring *src) {
    int32_t n = src->length;
    if (n > 0 && src->body[n - 1] == '\n') {
        --n;
        if (n > 0 && src->body[n - 1] == '\r') --n;
    }
    src->length = n;
    bigtrim_blanks(src);
}

// The value of a hexadecimal digit of either case, -1 for any other byte
// (a table in place of a call per digit).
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

int hex_value(char ch) { return hex_digits.v[static_cast<unsigned char>(ch)]; }

bool is_hex(char ch) { return hex_value(ch) >= 0; }

void put_literal(byte_stage &out, char ch, bool header) {
    out.put(header && ch == '_' ? ' ' : static_cast<unsigned char>(ch));
}

// The position of the next "=" (or, in header use, "_") from i on, or the
// line's length.
size_t next_special(std::string_view in, size_t i, bool header) {
    if (header) return std::min(in.find_first_of("=_", i), in.size());
    // Escapes come a few bytes apart in most text: a short look first,
    // the library search for a long run.
    const size_t near = std::min(in.size(), i + 16);
    for (; i < near; ++i)
        if (in[i] == '=') return i;
    if (i == in.size()) return i;
    const void *at = std::memchr(in.data() + i, '=', in.size() - i);
    return at != nullptr ? static_cast<size_t>(static_cast<const char *>(at) - in.data()) : in.size();
}

// Body use: decodes the line from the start straight into the staging
// area while every "=" is followed by two hexadecimal digits on the line;
// returns where that stops (an "=" for the general loop below, or the
// line's end).  k input bytes never give more than k output bytes, so a
// window of k bytes reserved in the area holds a stretch of k input bytes.
size_t decode_plain_stretch(std::string_view in, byte_stage &out) {
    const auto *p = reinterpret_cast<const unsigned char *>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const size_t k = std::min(n - i, out.capacity());
        unsigned char *const start = out.reserve(k);
        unsigned char *o = start;
        const size_t end = i + k;
        bool stop = false;
        while (i < end) {
            const unsigned char c = p[i];
            if (c != '=') {
                *o++ = c;
                ++i;
                continue;
            }
            if (i + 2 < n) {
                const int hi = hex_digits.v[p[i + 1]], lo = hex_digits.v[p[i + 2]];
                if ((hi | lo) >= 0) {
                    *o++ = static_cast<unsigned char>(hi << 4 | lo);
                    i += 3;
                    continue;
                }
            }
            stop = true;
            break;
        }
        out.commit(static_cast<size_t>(o - start));
        if (stop) break;
    }
    return i;
}

void hard_break(const decode_call &c, byte_stage &out, bool empty_line) {
    const bool lines = c.rec->terminator != encdec_term_NONE || c.rec->header_ops != 0;
    if (c.last && empty_line) return;
    if (lines) {
        out.write(1);
    } else {
        out.put('\r');
        out.put('\n');
    }
}

}  // namespace

void decode_quoted_printable(const decode_call &c) {
    clean_line(c.src);
    const bool header = c.rec->header_ops != 0;
    const std::string_view in = input_of(c);
    byte_stage out(c);
    escape state = escape::none;
    char held = 0;
    for (size_t i = header ? 0 : decode_plain_stretch(in, out); i < in.size();) {
        size_t at = next_special(in, i, header);
        out.put(in.data() + i, at - i);
        if (at == in.size()) break;
        if (in[at] == '_') {
            out.put(' ');
            i = at + 1;
        } else if (at + 1 == in.size()) {
            state = escape::equals;  // a soft line break
            break;
        } else if (!is_hex(in[at + 1])) {  // the "=" is dropped
            put_literal(out, in[at + 1], header);
            i = at + 2;
        } else if (at + 2 == in.size()) {
            held = in[at + 1];
            state = escape::digit;
            break;
        } else if (is_hex(in[at + 2])) {
            out.put(static_cast<unsigned char>(hex_value(in[at + 1]) << 4 | hex_value(in[at + 2])));
            i = at + 3;
        } else {
            out.put(static_cast<unsigned char>(in[at + 1]));
            put_literal(out, in[at + 2], header);
            i = at + 3;
        }
    }
    const bool lines = c.rec->terminator != encdec_term_NONE || header;
    switch (state) {
    case escape::none: hard_break(c, out, in.empty()); break;
    case escape::equals:
        if (c.last && lines) out.flush(1);
        break;
    case escape::digit:
        out.put(static_cast<unsigned char>(held));
        hard_break(c, out, false);
        break;
    }
    if (c.last) out.flush(0);
}

}  // namespace vorl::encdec
