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

bool is_hex(char ch) { return convertci(static_cast<unsigned char>(ch)) >= 0; }

void put_literal(byte_stage &out, char ch, bool header) {
    out.put(header && ch == '_' ? ' ' : static_cast<unsigned char>(ch));
}

// The position of the next "=" (or, in header use, "_") from i on, or the
// line's length.
size_t next_special(std::string_view in, size_t i, bool header) {
    if (header) return std::min(in.find_first_of("=_", i), in.size());
    const void *at = std::memchr(in.data() + i, '=', in.size() - i);
    return at != nullptr ? static_cast<size_t>(static_cast<const char *>(at) - in.data()) : in.size();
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
    for (size_t i = 0; i < in.size();) {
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
            out.put(static_cast<unsigned char>(convertci(static_cast<unsigned char>(in[at + 1])) << 4 |
                                               convertci(static_cast<unsigned char>(in[at + 2]))));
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
