// ber_constructed.cc - opening and closing constructed elements on output.
//
// Opening writes the identifier (unless the caller did) and a placeholder
// length octet 0x80, after a flush when fewer than 128 octets besides the
// placeholder would fit below the mark.  Closing back-patches the
// placeholder with the contents' length when no flush has happened since
// and the contents are shorter than 128 octets; otherwise the element
// keeps the indefinite form and gets its end-of-contents octets.  A long
// definite length is never written for a constructed element.
#include "asn1/ber.h"

namespace vorl::asn1 {

namespace {

constexpr int32_t kOpenMark = 65402;  // the placeholder and 127 octets still fit
constexpr int32_t kShortMax = 127;

}  // namespace

int32_t put_constructor_begin(const module &m, stream_type *s, int32_t id) {
    if (id > 0) put_tag(m, s, 0, 1, id);
    if (s->buffer_position > kOpenMark) put_stream(m, s, FALSE);
    if (s->stack_index >= STREAM_STACK_SIZE) abort(m, "Unsufficient ASN.1 stream stack space.");
    const uint32_t magnitude = id < 0 ? 0u - static_cast<uint32_t>(id) : static_cast<uint32_t>(id);
    stack_type &e = s->stack[s->stack_index];
    s->stack_index += 1;
    s->stack_id += 1;
    e.stack_id = s->stack_id;
    e.element = static_cast<uint8_t>(magnitude);
    e.buffer_id = s->buffer_id;
    e.buffer_position = s->buffer_position + 1;
    s->buffer->body[s->buffer_position++] = 0x80;
    return s->stack_id;
}

void put_constructor_end(const module &m, stream_type *s, int32_t constructor_id) {
    if (s->stack_index <= 0) abort(m, "Empty output stream stack popped.");
    const stack_type &e = s->stack[s->stack_index - 1];
    if (e.stack_id != constructor_id) abort(m, "Id mismatch on output stack pop.");
    const int32_t contents = s->buffer_position - e.buffer_position;
    if (e.buffer_id == s->buffer_id && contents <= kShortMax) {
        s->buffer->body[e.buffer_position - 1] = static_cast<uint8_t>(contents);
    } else {
        make_room(m, s, 2);
        s->buffer->body[s->buffer_position++] = 0;
        s->buffer->body[s->buffer_position++] = 0;
    }
    s->stack_index -= 1;
}

}  // namespace vorl::asn1
