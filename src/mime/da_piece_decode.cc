// da_piece_decode.cc - decoding the pieces of long lines.  A line longer
// than the line buffer reaches the readers as pieces flagged
// DA_FLAG_NO_BREAK; the line-oriented decoders take every call for a
// whole line, so the pieces are handed over in a form they join.
//
// Interface (da_piece_decode.h): decode_piece, decode_pieces_end.
//
// Identity encodings: a piece goes to the writer as a line that no break
// follows.  Quoted-printable: a piece ends in a soft break ("="), after
// the bytes an escape cut by the piece's end and its trailing blanks and
// tabs are held back and put in front of the next input (blanks are
// trailing white space only where the line really ends).  A run of more
// blanks than the carry holds is decoded as data.  The group decoders
// (base64 and the others) and BINARY carry what they need across calls
// themselves, and take pieces as they are.
//
// Diagnostics: none.
#include <cstring>

#include "da_piece_decode.h"

namespace vorl::mime {
namespace {

constexpr int32_t held_blanks_max = 200;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool is_identity(int e) {
    return e == content_encoding_none || e == content_encoding_8bit || e == content_encoding_7bit;
}

// How much of a quoted-printable piece p[0..n) can be decoded now: the
// front before its trailing blanks and before an escape they or the end
// cut, scanned from the left as the decoder reads escapes.
int32_t qp_ready(const char *p, int32_t n) {
    int32_t k = n;
    while (k > 0 && is_blank(p[k - 1])) --k;
    if (n - k > held_blanks_max) k = n;
    for (int32_t j = 0; j < k;) {
        if (p[j] != '=') {
            ++j;
            continue;
        }
        const int32_t need = j + 1 < k && is_hex(p[j + 1]) ? 3 : 2;
        if (j + need > k) return j;
        j += need;
    }
    return k;
}

void decode_text(const char *p, int32_t n, bool soft, void *context1, encdec_decode_writer writeline,
                 encdec_type *rec) {
    bigvstring work;
    std::memcpy(work.body, p, static_cast<size_t>(n));
    work.length = n;
    if (soft) work.body[work.length++] = '=';
    decode_bigvstring(&work, false, context1, writeline, rec);
}

void qp_piece(const bigvstring *in, bool no_break, void *context1, encdec_decode_writer writeline,
              encdec_type *rec, vstring *carry) {
    static thread_local char joined[VSTRING_CAPACITY + BIGVSTRING_CAPACITY];
    int32_t total = carry->length;
    std::memcpy(joined, carry->body, static_cast<size_t>(total));
    std::memcpy(joined + total, in->body, static_cast<size_t>(in->length));
    total += in->length;
    carry->length = 0;
    for (int32_t at = 0;;) {
        const int32_t rest = total - at;
        if (!no_break && rest <= BIGVSTRING_CAPACITY) {
            decode_text(joined + at, rest, false, context1, writeline, rec);
            return;
        }
        // A piece: room for the soft break after it.
        const int32_t take = rest < BIGVSTRING_CAPACITY ? rest : BIGVSTRING_CAPACITY - 1;
        const int32_t ready = qp_ready(joined + at, take);
        if (ready > 0) decode_text(joined + at, ready, true, context1, writeline, rec);
        at += ready;
        if (take == rest) {
            std::memcpy(carry->body, joined + at, static_cast<size_t>(total - at));
            carry->length = total - at;
            return;
        }
    }
}

}  // namespace

void decode_piece(bigvstring *in, da_flags flags, void *context1, encdec_decode_writer writeline,
                  encdec_type *rec, vstring *carry) {
    const bool no_break = (flags & DA_FLAG_NO_BREAK) != 0;
    if (in->length < 0 || in->length > BIGVSTRING_CAPACITY) in->length = 0;
    if (rec->encoding == content_encoding_quoted_printable && (no_break || carry->length > 0)) {
        qp_piece(in, no_break, context1, writeline, rec, carry);
        return;
    }
    if (no_break && is_identity(rec->encoding) && rec->buffer.length == 0 && !rec->finished) {
        writeline(context1, in, 0);
        return;
    }
    decode_bigvstring(in, false, context1, writeline, rec);
}

void decode_pieces_end(void *context1, encdec_decode_writer writeline, encdec_type *rec, vstring *carry) {
    if (carry->length > 0) {
        bigvstring rest;
        rest.length = 0;
        qp_piece(&rest, false, context1, writeline, rec, carry);
    }
    bigvstring empty;
    empty.length = 0;
    empty.body[0] = '\0';
    decode_bigvstring(&empty, true, context1, writeline, rec);
}

}  // namespace vorl::mime
