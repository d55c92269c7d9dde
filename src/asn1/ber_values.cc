// ber_values.cc - NULL, BOOLEAN, INTEGER, ENUMERATED, OBJECT IDENTIFIER and
// BIT STRING.
//
// Scalar readers: identifier (unless implicit), length, a check of the
// length, then the contents.  A failed check of the length leaves the
// contents unconsumed.  Integers are big-endian two's complement,
// sign-extended to 32 bits, written in the fewest octets.
//
// Object identifiers: the first subidentifier is 40 x arc 1 + arc 2 in
// base 128 (below 40 arc 1 is 0, below 80 it is 1, else 2); every further
// arc in base 128, most significant digit first.  Arcs hold 96 bits.  The
// writer takes a first arc above 2 modulo 3, and a second arc under a first
// arc of 0 or 1 modulo 40 (values with no encoding).
//
// Bit strings: each primitive piece starts with its count of unused bits
// in its last octet (0 for an empty piece).  A later piece continues right
// after the last used bit of the string so far; once the 252 octets are
// full the rest is dropped with its unused-bit counts and the string
// keeps 2,016 bits.  The writer writes one primitive piece and leaves the
// unused low bits of the last octet as they are.
#include <string.h>

#include "asn1/ber_values.h"

namespace vorl::asn1 {

bool read_typed_id(const module &m, stream_type *s, int32_t eid, int32_t tag, const id_texts &t,
                   form_range *form) {
    // No identifier is read here: -1 yields the constructed form 1, any other value the primitive
    // form 0.
    if (eid <= 0) {
        *form = static_cast<form_range>(eid + 2 == 1 ? 1 : 0);
        return true;
    }
    class_range c;
    int32_t number;
    if (!get_tag(m, s, &c, form, &number)) {
        if (t.tag_failed != nullptr) append(m, t.tag_failed);
        return false;
    }
    if (c != 0) {
        fail(m, RP_NO, t.wrong_class);
        return false;
    }
    // The number is compared with tag, not with eid. A positive eid only asks for the identifier
    // to be read, and otherwise appears just in the failure text.
    if (number != tag) {
        fail(m, RP_NO, t.wrong_tag);
        if (t.wrong_tag_mid != nullptr) {
            append_number(m, eid);
            append(m, t.wrong_tag_mid);
        }
        append_number(m, number);
        return false;
    }
    return true;
}

namespace {

// One primitive type's tag number and reply texts, which let scalar_head serve all the scalar
// readers. tag_failed and length_failed are appended to the reply that the failed read has set;
// the others start a new one.
struct scalar_texts {
    int32_t tag;
    const char *tag_failed;  // null: nothing appended
    const char *wrong_class;
    const char *constructed;
    const char *wrong_tag;
    const char *length_failed;
};

const scalar_texts kNull = {5,
                            nullptr,
                            "class not universal for null value",
                            "form not primitive for null value",
                            "expected null id, found id = ",
                            "; while getting a null length"};
const scalar_texts kBoolean = {1,
                               "; boolean tag expected",
                               "class not universal for boolean value",
                               "form not primitive for boolean value",
                               "expected boolean id, found id = ",
                               "; while getting a boolean length"};
const scalar_texts kInteger = {2,
                               "; integer tag expected",
                               "class not universal for integer value",
                               "form not primitive for integer value",
                               "expected integer id, found id = ",
                               "; while getting an integer length"};
const scalar_texts kEnumerated = {10,
                                  "; enumerated tag expected",
                                  "class not universal for enumerated value",
                                  "form not primitive for enumerated value",
                                  "expected enumerated id, found id = ",
                                  "; while getting an enumerated length"};
const scalar_texts kOid = {6,
                           "; OID tag expected",
                           "class not universal for OID value",
                           "form not primitive for OID value",
                           "expected OID id, found id = ",
                           "; while getting an OID length"};

// For callers that need the length itself and not how many octets it was written in.
inline boolean get_length(const module &m, stream_type *s, int32_t *length) {
    int32_t count;
    return get_length_length(m, s, &count, length);
}

// Identifier (unless implicit) and length of a primitive universal value.
bool scalar_head(const module &m, stream_type *s, boolean implicit, const scalar_texts &t, int32_t *length) {
    // With implicit set nothing about the identifier is checked, and the stream must already stand
    // at the length. Otherwise class, form and number are tested in that order, and the first
    // mismatch decides the reply. An indefinite length is negative, and each caller's own length
    // check turns it away.
    if (!implicit) {
        class_range c;
        form_range f;
        int32_t tag;
        if (!get_tag(m, s, &c, &f, &tag)) {
            if (t.tag_failed != nullptr) append(m, t.tag_failed);
            return false;
        }
        if (c != 0) {
            fail(m, RP_NO, t.wrong_class);
            return false;
        }
        if (f != 0) {
            fail(m, RP_NO, t.constructed);
            return false;
        }
        if (tag != t.tag) {
            fail(m, RP_NO, t.wrong_tag);
            append_number(m, tag);
            return false;
        }
    }
    if (!get_length(m, s, length)) {
        append(m, t.length_failed);
        return false;
    }
    return true;
}

// Makes n octets available at the current position without consuming them. Take pointers into the
// buffer only after this call, as get_stream may have to bring in more data.
inline bool hold(const module &m, stream_type *s, int32_t n) { return unread(s) >= n || get_stream(m, s, n); }

// ---- object identifier arcs: 96 bits in three words ----

using u128 = unsigned __int128;
constexpr u128 kArcLimit = static_cast<u128>(1) << 96;

// digits[0] is the least significant word.
u128 arc_value(const oid_value &v) {
    return static_cast<u128>(v.digits[0]) | static_cast<u128>(v.digits[1]) << 32 |
           static_cast<u128>(v.digits[2]) << 64;
}
// Bits above 96 would be lost silently, so decode_oid compares with kArcLimit before storing.
void set_arc(oid_value *v, u128 x) {
    v->digits[0] = static_cast<uint32_t>(x);
    v->digits[1] = static_cast<uint32_t>(x >> 32);
    v->digits[2] = static_cast<uint32_t>(x >> 64);
}

// The arcs of n content octets.  The first subidentifier may exceed 96
// bits by the 80 of the first arc 2.
bool decode_oid(const module &m, const uint8_t *p, int32_t n, oid *value) {
    // The value is filled as the octets are read, so after a failure it holds the arcs decoded up
    // to that point.
    value->length = 0;
    u128 arc = 0;
    bool first = true;
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        arc = arc << 7 | (c & 0x7F);  // below 2^104: the limit is checked at every digit
        // Checking at every octet, not just at the end of an arc, keeps a long run of continuation
        // octets from shifting bits out of the 128-bit accumulator.
        if (arc >= kArcLimit + 80) {
            fail(m, RP_NO, "OID number is too large");
            return false;
        }
        // A set high bit means that more digits of the same arc follow.
        if (c & 0x80) continue;
        if (first) {
            // Octet 0x2A is 42, giving arcs 1 and 2. Octets 0x88 0x37 are 8 * 128 + 55 = 1079,
            // giving arcs 2 and 999.
            const u128 a1 = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            const u128 a2 = arc - a1 * 40;
            if (a2 >= kArcLimit) {
                fail(m, RP_NO, "OID number is too large");
                return false;
            }
            set_arc(&value->arcs[0], a1);
            set_arc(&value->arcs[1], a2);
            value->length = 2;
            first = false;
        } else {
            // The allowance of 80 in the check above is meant for the first subidentifier only, so
            // later arcs are held to the exact limit.
            if (arc >= kArcLimit) {
                fail(m, RP_NO, "OID number is too large");
                return false;
            }
            if (value->length >= OID_MAX_ARCS) {
                fail(m, RP_NO, "OID contains too many numbers");
                return false;
            }
            set_arc(&value->arcs[value->length++], arc);
        }
        arc = 0;
    }
    // The last octet still announced a further digit, so the loop ended with an arc that was never
    // stored.
    if (n > 0 && (p[n - 1] & 0x80)) {
        fail(m, RP_NO, "OID ends with continued number");
        return false;
    }
    return true;
}

// One arc in base 128, most significant digit first.
int put_arc(uint8_t *out, u128 x) {
    // Digits come out lowest first and are then reversed, with the high bit set on all but the
    // last: 300 gives 44 and 2, written as 0x82 0x2C. The do-while makes zero take one octet. A
    // first subidentifier needs at most 97 bits, or 14 digits.
    uint8_t digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<uint8_t>(x & 0x7F);
        x >>= 7;
    } while (x != 0);
    for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(digits[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
    return n;
}

// The content octets of an object identifier (at most 15 + 19 x 14).
int32_t encode_oid(const oid *value, uint8_t *out) {
    // A negative length counts by its absolute value, and missing arcs count as 0, so an empty
    // value still yields one octet 0x00. Arcs 1, 2, 840 give 42 and 840, written as 0x2A 0x86
    // 0x48.
    int32_t arcs = value->length < 0 ? -value->length : value->length;
    if (arcs > OID_MAX_ARCS) arcs = OID_MAX_ARCS;
    const u128 a1 = arcs >= 1 ? arc_value(value->arcs[0]) % 3 : 0;
    u128 a2 = arcs >= 2 ? arc_value(value->arcs[1]) : 0;
    // Without the reduction 1.45 would become 85, which decode_oid reads as 2.5.
    if (a1 < 2) a2 %= 40;
    int32_t n = put_arc(out, a1 * 40 + a2);
    for (int32_t i = 2; i < arcs; ++i) n += put_arc(out + n, arc_value(value->arcs[i]));
    return n;
}

// ---- bit strings ----

struct bit_builder {
    // While pieces are being joined, the length of this string counts octets; get_bitstring
    // converts it to bits at the end.
    vstring *bits;
    int32_t unused = 0;  // unused low bits of the last octet kept
    // Set once a piece has supplied its unused-bit count, which at least one piece must do.
    bool counted = false;
    bool dropped = false;  // the string is full and octets were dropped

    void add(const uint8_t *p, int32_t n) {
        vstring &b = *bits;
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t c = p[i];
            if (unused == 0) {
                // Once the string is full, later calls end here as well, while read_portions goes
                // on consuming the stream.
                if (b.length >= VSTRING_CAPACITY) {
                    dropped = true;
                    return;
                }
                b.body[b.length++] = static_cast<char>(c);
                continue;
            }
            // Nonzero unused implies at least one kept octet, because a nonzero count is accepted
            // only on a piece with contents, so length - 1 is a valid index.
            uint8_t &last = reinterpret_cast<uint8_t &>(b.body[b.length - 1]);
            // The new octet is split over the free low bits and the next octet. With unused 3,
            // last 0xA8 and c 0xF0, the last octet becomes 0xA8 | 0x07 = 0xAF and the next one
            // 0x80. The mask clears whatever the sender left in the free bits, which would
            // otherwise mix with the new ones.
            last = static_cast<uint8_t>((last & (0xFF << unused)) | (c >> (8 - unused)));
            if (b.length >= VSTRING_CAPACITY) {
                dropped = true;
                unused = 0;
                return;
            }
            b.body[b.length++] = static_cast<char>(c << unused);
        }
    }
};

const segment_texts kBitTexts = {{"indefinite length on primitive bitstring", "stack exceeded reading segmented bitstring",
                                  "bitstring segment runs past the end of its enclosing element"},
                                 "; bitstring segment tag expected",
                                 "class not universal for bitstring segment",
                                 "; while getting a bitstring segment len",
                                 "bitstring segments must have bitstring id"};

}  // namespace

boolean get_null(const module &m, stream_type *s, boolean implicit) {
    int32_t length;
    if (!scalar_head(m, s, implicit, kNull, &length)) return FALSE;
    // A null has no contents, so nothing remains to be consumed after the length.
    if (length != 0) {
        fail(m, RP_NO, "null length must be zero; got length = ");
        append_number(m, length);
        return FALSE;
    }
    return TRUE;
}

void put_null(const module &m, stream_type *s, boolean implicit) {
    make_room(m, s, 2);
    if (!implicit) s->buffer->body[s->buffer_position++] = 0x05;
    s->buffer->body[s->buffer_position++] = 0x00;
}

boolean get_boolean(const module &m, stream_type *s, boolean implicit, boolean *value) {
    int32_t length;
    if (!scalar_head(m, s, implicit, kBoolean, &length)) return FALSE;
    if (length != 1) {
        fail(m, RP_NO, "boolean length must be one; got length = ");
        append_number(m, length);
        return FALSE;
    }
    if (!hold(m, s, 1)) return FALSE;
    *value = s->buffer->body[s->buffer_position++] != 0 ? TRUE : FALSE;
    return TRUE;
}

void put_boolean(const module &m, stream_type *s, boolean implicit, boolean value) {
    make_room(m, s, 3);
    uint8_t *p = s->buffer->body + s->buffer_position;
    int n = 0;
    if (!implicit) p[n++] = 0x01;
    p[n++] = 0x01;
    p[n++] = value ? 0xFF : 0x00;
    s->buffer_position += n;
}

boolean get_integer(const module &m, stream_type *s, boolean implicit, int32_t *value, int32_t tag) {
    // Any tag other than 10 is treated as INTEGER, and the number checked is then 2.
    const scalar_texts &t = tag == 10 ? kEnumerated : kInteger;
    int32_t length;
    if (!scalar_head(m, s, implicit, t, &length)) return FALSE;
    // Tested before hold, so at most four octets are ever asked for and the shifts below drop only
    // copies of the sign.
    if (length < 1 || length > 4) {
        fail(m, RP_NO, tag == 10 ? "enumerated value will not fit in 32 bits" : "integer value will not fit in 32 bits");
        return FALSE;
    }
    if (!hold(m, s, length)) return FALSE;
    const uint8_t *p = s->buffer->body + s->buffer_position;
    // Starting with all ones for a negative value does the sign extension: octets 0xFF 0x7F leave
    // 0xFFFFFF7F, which is -129. Unsigned arithmetic keeps the left shifts well defined.
    uint32_t v = (p[0] & 0x80) ? 0xFFFFFFFFu : 0u;
    for (int32_t i = 0; i < length; ++i) v = v << 8 | p[i];
    *value = static_cast<int32_t>(v);
    s->buffer_position += length;
    return TRUE;
}

void put_integer(const module &m, stream_type *s, boolean implicit, int32_t value, int32_t tag) {
    // Tag, length and at most four octets of contents.
    make_room(m, s, 6);
    // The ranges are signed, so the top bit of the first octet always carries the sign: 128 takes
    // two octets, 0x00 0x80, because 0x80 alone would read back as -128.
    const int n = value >= -128 && value <= 127             ? 1
                  : value >= -32768 && value <= 32767       ? 2
                  : value >= -8388608 && value <= 8388607   ? 3
                                                            : 4;
    uint8_t *p = s->buffer->body + s->buffer_position;
    int k = 0;
    if (!implicit) p[k++] = static_cast<uint8_t>(tag);
    p[k++] = static_cast<uint8_t>(n);
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = n - 1; i >= 0; --i) p[k++] = static_cast<uint8_t>(v >> (8 * i));
    s->buffer_position += k;
}

boolean get_oid(const module &m, stream_type *s, boolean implicit, oid *value) {
    int32_t length;
    if (!scalar_head(m, s, implicit, kOid, &length)) return FALSE;
    // The contents are decoded in one go from the buffer, so the length may not exceed one
    // portion.
    if (length < 1 || length > kMaxPiece) {
        fail(m, RP_NO, "OID will not fit in buffer, length = ");
        append_number(m, length);
        return FALSE;
    }
    if (!hold(m, s, length)) return FALSE;
    // The position moves only after a good decode; a bad identifier stays unconsumed in the
    // stream.
    if (!decode_oid(m, s->buffer->body + s->buffer_position, length, value)) return FALSE;
    s->buffer_position += length;
    return TRUE;
}

boolean get_oid_string(const module &m, const bigvstring *octets, oid *value) {
    if (octets->length <= 0) {
        fail(m, RP_NO, "zero length OID is illegal");
        return FALSE;
    }
    // Decodes from memory, with no identifier or length in front; a length above the capacity is
    // cut to it.
    const int32_t n = std::min(octets->length, BIGVSTRING_CAPACITY);
    return decode_oid(m, reinterpret_cast<const uint8_t *>(octets->body), n, value) ? TRUE : FALSE;
}

void put_oid(const module &m, stream_type *s, boolean implicit, const oid *value) {
    uint8_t contents[OID_MAX_ARCS * 15];
    // The contents are built first because their length has to be written before them. They come
    // to at most 281 octets, whose length takes three octets (0x82 0x01 0x19), so with the tag the
    // head fits in four.
    const int32_t n = encode_oid(value, contents);
    uint8_t head[4];
    int h = 0;
    if (!implicit) head[h++] = 0x06;
    h += encode_length(head + h, 1, n);
    make_room(m, s, h + n);
    memcpy(s->buffer->body + s->buffer_position, head, static_cast<size_t>(h));
    memcpy(s->buffer->body + s->buffer_position + h, contents, static_cast<size_t>(n));
    s->buffer_position += h + n;
}

boolean get_bitstring(const module &m, stream_type *s, int32_t eid, vstring *bits) {
    static const id_texts kId = {"; bitstring tag expected", "class not universal for bitstring value",
                                 "expected bitstring id, got id "};
    form_range form;
    if (!read_typed_id(m, s, eid, 3, kId, &form)) return FALSE;
    int32_t length;
    if (!get_length(m, s, &length)) {
        append(m, "; while getting a bitstring length");
        return FALSE;
    }
    bits->length = 0;
    bit_builder b{bits};
    // Called by segment_walk for every primitive piece, including a value that is not segmented at
    // all. n includes the count octet.
    auto piece = [&](int32_t n) {
        // Has no count octet to read; if every piece is like this, counted stays false and the
        // value is refused below.
        if (n == 0) return true;
        if (!hold(m, s, 1)) return false;
        const uint8_t u = s->buffer->body[s->buffer_position];
        // an empty piece has no unused bits to declare
        if (u > 7 || (n == 1 && u != 0)) {
            fail(m, RP_NO, "illegal unused bit count in bitstring");
            return false;
        }
        s->buffer_position += 1;
        b.counted = true;
        // The count octet has been consumed, so n - 1 octets remain. They are read to the end even
        // when the string is full, leaving the stream at the next piece.
        if (!read_portions(m, s, n - 1, [&](const uint8_t *p, int32_t k) {
                b.add(p, k);
                return true;
            }))
            return false;
        if (b.dropped) {
            b.unused = 0;  // full: the kept 2,016 bits stand
            return true;
        }
        // Joining shifted this piece up by the free bits already there, so the two counts add.
        // With 3 before and 6 now the sum is 9: the last octet holds no used bit and is removed,
        // leaving 1.
        b.unused += u;
        if (b.unused >= 8) {
            bits->length -= 1;
            b.unused -= 8;
        }
        return true;
    };
    // Inner pieces of either form are accepted as long as they carry tag 3, so segments may
    // themselves be segmented.
    if (!segment_walk(m, s, form, length, kBitTexts, [](int32_t tag, form_range) { return tag == 3; }, piece))
        return FALSE;
    if (!b.counted) {
        fail(m, RP_NO, "unused bit count field not in bitstring");
        return FALSE;
    }
    // From here the length is in bits, as put_bitstring expects it: 2 octets with 3 unused bits
    // give 13.
    bits->length = bits->length * 8 - b.unused;
    return TRUE;
}

void put_bitstring(const module &m, stream_type *s, boolean implicit, const vstring *bits) {
    if (!implicit) put_tag(m, s, 0, 0, 3);
    // The length is a count of bits. 13 bits take 2 octets, an encoded length of 3 with the count
    // octet, and an unused count of 8 - 5 = 3. Zero or negative lengths write the count octet 0
    // alone.
    const int32_t n = std::clamp<int32_t>(bits->length, 0, BITSTRING_MAX_BITS);
    const int32_t octets = n / 8 + (n % 8 != 0 ? 1 : 0);
    put_length_length(m, s, 1, octets + 1);
    make_room(m, s, octets + 1);
    s->buffer->body[s->buffer_position++] = static_cast<uint8_t>(n % 8 == 0 ? 0 : 8 - n % 8);
    memcpy(s->buffer->body + s->buffer_position, bits->body, static_cast<size_t>(octets));
    s->buffer_position += octets;
}

}  // namespace vorl::asn1
