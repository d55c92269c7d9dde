// ber_stream.cc - the stream record: creation, disposal, the flush, the
// refill and the single-octet readers.
//
// The flush hands the held octets to the binding and starts the buffer
// afresh; the refill keeps the unread octets, moves them to the front and
// lets the binding append more.  Both count themselves in buffer_id, which
// is how a writer knows that a placeholder is still in the buffer.
// Misuse (output on an input binding and the reverse, binding twice)
// aborts; reading an unbound stream fails with its own text.
#include <stdlib.h>
#include <string.h>

#include "asn1/ber.h"

namespace vorl::asn1 {

void new_stream(const module &m, stream_type *s) {
    s->buffer = new_buffer(m);
    s->buffer_position = 0;
    s->buffer_id = 0;
    s->buffer_count = 0;
    s->stack_index = 0;
    s->stack_id = 0;
    s->stream_next = nullptr;
    s->io_type = stream_undefined;
}

void check_unbound(const module &m, stream_type *s) {
    if (s->io_type != stream_undefined) abort(m, "Stream already bound to some other I/O");
    if (s->buffer == nullptr) abort(m, "ASN.1 stream used without a working buffer");
}

void stream_output_null(const module &m, stream_type *s) {
    check_unbound(m, s);
    s->io_type = stream_out_null;
}

boolean dispose_stream(const module &m, stream_type *s, boolean ok) {
    boolean clean = TRUE;
    switch (s->io_type) {
    case stream_out_file:
    case stream_in_file:
        dispose_file(m, s, ok);
        break;
    case stream_out_buffer:
    case stream_in_buffer:
        dispose_buffer(s);
        break;
    case stream_out_encoded:
        dispose_encoded(m, s, ok);
        break;
    case stream_out_stream:
    case stream_in_stream:
        clean = dispose_inner(m, s, ok);
        break;
    default:
        break;
    }
    free(s->buffer);
    s->buffer = nullptr;
    s->io_type = stream_undefined;
    if (s->stream_next != nullptr) {
        stream_type *next = s->stream_next;
        s->stream_next = nullptr;
        if (next->buffer != nullptr) dispose_stream(m, next, FALSE);
    }
    return clean;
}

void put_stream(const module &m, stream_type *s, boolean last) {
    if (s->buffer == nullptr) abort(m, "ASN.1 stream used without a working buffer");
    s->buffer->length = s->buffer_position;
    s->buffer_count += s->buffer_position;
    s->buffer_position = 0;
    switch (s->io_type) {
    case stream_out_file:
        flush_file(m, s, last);
        break;
    case stream_out_buffer:
        flush_buffer(m, s);
        break;
    case stream_out_encoded:
        flush_encoded(m, s, last);
        break;
    case stream_out_stream:
        flush_inner(m, s);
        break;
    case stream_out_null:
    case stream_undefined:
        break;
    default:
        abort(m, "Output not allowed on an input stream");
    }
    s->buffer->length = 0;
    s->buffer_id += 1;
}

boolean get_stream(const module &m, stream_type *s, int32_t required) {
    if (s->buffer == nullptr) abort(m, "ASN.1 stream used without a working buffer");
    stream_buffer *b = s->buffer;
    const int32_t keep = b->length - s->buffer_position;
    if (keep > 0 && s->buffer_position > 0) memmove(b->body, b->body + s->buffer_position, static_cast<size_t>(keep));
    b->length = keep > 0 ? keep : 0;
    s->buffer_count += s->buffer_position;
    s->buffer_position = 0;
    boolean result = TRUE;
    switch (s->io_type) {
    case stream_in_file:
        refill_file(m, s, required, &result);
        break;
    case stream_in_buffer:
        refill_buffer(m, s, required, &result);
        break;
    case stream_in_stream:
        refill_inner(m, s, required, &result);
        break;
    case stream_undefined:
    case stream_in_encoded:
        if (b->length < required) {
            fail(m, RP_NO, "stream not bound for input");
            result = FALSE;
        }
        break;
    default:
        abort(m, "Input not allowed on an output stream");
    }
    s->buffer_id += 1;
    return result;
}

}  // namespace vorl::asn1
