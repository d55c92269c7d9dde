// ber_encoded.cc - streams whose output becomes the body of the message
// being enqueued.
//
// Each flush hands the held octets to the transfer encoder in pieces of at
// most 8,192 octets, taken in place: the four octets before a piece are
// borrowed for its length word and put back afterwards (the working buffer
// has room behind its body for the last piece's counted string).  The
// encoder's lines go to the default submission context; a line that
// cannot be written aborts.  Disposal with ok ends the encoding; without
// it the message is abandoned and nothing more is written into it.
#include <string.h>

#include <algorithm>

#include "asn1/ber.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/text.h"

namespace vorl::asn1 {

namespace {

constexpr int32_t kPiece = BIGVSTRING_CAPACITY;

void encode_piece(const module &m, stream_type *s, int32_t offset, int32_t length, boolean last) {
    uint8_t *base = reinterpret_cast<uint8_t *>(s->buffer) + offset;
    uint8_t saved[sizeof(int32_t)];
    memcpy(saved, base, sizeof saved);
    auto *piece = reinterpret_cast<bigvstring *>(base);
    piece->length = length;
    (void)encode_bigvstring(piece, FALSE, last, mm_context_default, m.writeenc, &s->encdec_data);
    memcpy(base, saved, sizeof saved);
}

}  // namespace

void stream_output_encoded(const module &m, stream_type *s) {
    check_unbound(m, s);
    s->io_type = stream_out_encoded;
    encdec_init(&s->encdec_data, TRUE, *m.wencoding, encdec_term_NONE, 80, nullptr);
}

void flush_encoded(const module &m, stream_type *s, boolean last) {
    const int32_t total = s->buffer->length;
    if (total == 0) {
        if (last) {
            bigvstring empty;
            empty.length = 0;
            (void)encode_bigvstring(&empty, FALSE, TRUE, mm_context_default, m.writeenc, &s->encdec_data);
        }
        return;
    }
    for (int32_t offset = 0; offset < total; offset += kPiece) {
        const int32_t length = std::min(kPiece, total - offset);
        encode_piece(m, s, offset, length, last && offset + length == total);
    }
}

void dispose_encoded(const module &m, stream_type *s, boolean ok) {
    if (!ok) {
        if (rp_isbad(mm_wkill())) abort(m, "MM_WKILL call failed");
        return;
    }
    put_stream(m, s, TRUE);
    bigvstring empty;
    empty.length = 0;
    (void)encode_bigvstring(&empty, FALSE, TRUE, mm_context_default, m.writeenc, &s->encdec_data);
}

rp_replyval write_encoded_line(const module &m, void *context, const bigvstring *line, da_flags flags) {
    // Without a submission context the line would be dropped unnoticed.
    if (context == nullptr || rp_isbad(mmci_bigwtxt(context, line, flags))) abort(m, "MM_BIGWTXT write call failed");
    return RP_OK;
}

}  // namespace vorl::asn1
