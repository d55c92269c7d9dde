// encode_identity.cc - the encoders that copy their data: the identity
// encodings (NONE, 8BIT, 7BIT), BINARY, and the encodings without an
// encoder, which consume their input and write nothing.
//
// Interface: identity_encoder, binary_encoder, silent_encoder
// (util/encdec_internal.h).
//
// Identity output is cut at the line breaks that the run's terminator
// convention sees in the data (the break itself is not written) and into
// pieces of maxlen characters flagged DA_FLAG_NO_BREAK; BINARY output only
// into lines of maxlen.  Diagnostics: none.

#include "util/encdec_internal.h"

namespace vorl::encdec {
namespace {

constexpr unsigned char CR = '\r';
constexpr unsigned char LF = '\n';

bool ends_with_cr(const bigvstring &buf) {
    return buf.length > 0 && static_cast<unsigned char>(buf.body[buf.length - 1]) == CR;
}

// True when byte ends the output line under the run's convention; a
// carriage return that belongs to the break is taken off the line.
bool ends_line(bigvstring &buf, int32_t terminator, unsigned char byte) {
    switch (terminator) {
    case encdec_term_CR: return byte == CR;
    case encdec_term_LF: return byte == LF;
    case encdec_term_CRLF:
    case encdec_term_TEXT:
        if (byte != LF || !ends_with_cr(buf)) return false;
        --buf.length;
        return true;
    case encdec_term_UNIX:
        if (byte != LF) return false;
        if (ends_with_cr(buf)) --buf.length;
        return true;
    default: return false;
    }
}

bool identity_feed(encode_call &c, const unsigned char *p, size_t n) {
    encdec_type *rec = c.rec;
    for (size_t i = 0; i < n; ++i) {
        bool ok = ends_line(rec->buffer, rec->terminator, p[i]) ? emit_buffer(c, 0)
                                                                 : put_char(c, static_cast<char>(p[i]));
        if (!ok) return false;
    }
    return true;
}

bool binary_feed(encode_call &c, const unsigned char *p, size_t n) {
    return put_chars(c, reinterpret_cast<const char *>(p), static_cast<int32_t>(n));
}

bool nothing_fed(encode_call &, const unsigned char *, size_t) { return true; }
bool nothing_to_close(encode_call &) { return true; }
void nothing_to_carry(encode_call &) {}

}  // namespace

const encoder_ops identity_encoder = {nullptr, identity_feed, identity_feed, nullptr, nothing_to_carry,
                                      nothing_to_close};
const encoder_ops binary_encoder = {nullptr, binary_feed, binary_feed, nullptr, nothing_to_carry,
                                    nothing_to_close};
const encoder_ops silent_encoder = {nullptr, nothing_fed, nothing_fed, nothing_to_close, nothing_to_carry,
                                    nothing_to_close};

}  // namespace vorl::encdec
