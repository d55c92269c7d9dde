// ber_tags.cc - identifier and length octets.
//
// Identifiers: class in bits 8-7, form in bit 6, a tag number of 0 to 30
// in bits 5-1, or 31 there and the number in base 128 after it (most
// significant digit first, top bit set on all but the last).  Tag numbers
// above 2,147,483,647 are refused.  Lengths: below 128 in one octet, 0x80
// the indefinite form, else 0x81 to 0xFF and that many big-endian octets;
// any number of leading zero octets is accepted and lengths above
// 2,147,483,647 are refused with the length octets left unconsumed.
// Writers use the shortest forms (or at least a given number of length
// octets) and flush before the whole group, never inside it.  The readers
// on every walk's path are inline in ber_read.h.
#include <string.h>

#include "asn1/ber.h"

namespace vorl::asn1 {

int encode_tag(uint8_t *out, class_range id_class, form_range form, int32_t tag) {
    const uint8_t head = static_cast<uint8_t>(((id_class & 3) << 6) | ((form & 1) << 5));
    const uint32_t t = static_cast<uint32_t>(tag);
    if (t <= 30) {
        out[0] = static_cast<uint8_t>(head | t);
        return 1;
    }
    out[0] = head | 31;
    int digits = 1;
    while (digits < 5 && (t >> (7 * digits)) != 0) ++digits;
    for (int i = 0; i < digits; ++i) {
        const uint8_t d = static_cast<uint8_t>((t >> (7 * (digits - 1 - i))) & 0x7F);
        out[1 + i] = static_cast<uint8_t>(i + 1 < digits ? d | 0x80 : d);
    }
    return 1 + digits;
}

int encode_length(uint8_t *out, int32_t count, int32_t length) {
    if (length < 0) {
        out[0] = 0x80;
        return 1;
    }
    if (length < 128 && count <= 1) {
        out[0] = static_cast<uint8_t>(length);
        return 1;
    }
    const uint32_t v = static_cast<uint32_t>(length);
    int octets = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFF ? 3 : 4;
    const int asked = count - 1 > 4 ? 4 : count - 1;
    if (asked > octets) octets = asked;
    out[0] = static_cast<uint8_t>(0x80 | octets);
    for (int i = 0; i < octets; ++i) out[1 + i] = static_cast<uint8_t>(v >> (8 * (octets - 1 - i)));
    return 1 + octets;
}

boolean get_entire_tag(const module &m, stream_type *s, int32_t *value, bool consume) {
    uint8_t c;
    if (!peek_char(m, s, &c)) return FALSE;
    if (consume) s->buffer_position += 1;
    if ((c & 31) == 31) {
        fail(m, RP_NO, "extension id illegal in this context");
        return FALSE;
    }
    *value = c;
    return TRUE;
}

void put_tag(const module &m, stream_type *s, class_range id_class, form_range form, int32_t tag) {
    uint8_t octets[6];
    const int n = encode_tag(octets, id_class, form, tag);
    make_room(m, s, n);
    memcpy(s->buffer->body + s->buffer_position, octets, static_cast<size_t>(n));
    s->buffer_position += n;
}

void put_length_length(const module &m, stream_type *s, int32_t count, int32_t length) {
    uint8_t octets[5];
    const int n = encode_length(octets, count, length);
    make_room(m, s, n);
    memcpy(s->buffer->body + s->buffer_position, octets, static_cast<size_t>(n));
    s->buffer_position += n;
}

}  // namespace vorl::asn1
