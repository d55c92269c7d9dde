// ber_read.h - the readers every walk of BER input passes through, inline:
// single octets, identifiers, lengths and the reading stack.
//
// A reader of constructed contents pushes one entry per open element: its
// definite length (or STREAM_INDEFINITE) and the absolute position of its
// first content octet.  A definite element ends when the position has
// advanced by its length, an indefinite one only at its end-of-contents.
// Each piece, its identifier and length octets included, is checked
// against the innermost definite element around it, so no piece runs past
// the element that holds it.
#ifndef VORL_ASN1_BER_READ_H
#define VORL_ASN1_BER_READ_H

#include "asn1/ber.h"

namespace vorl::asn1 {

inline boolean peek_char(const module &m, stream_type *s, uint8_t *ch) {
    if (s->buffer_position >= s->buffer->length && !get_stream(m, s, 1)) [[unlikely]]
        return FALSE;
    *ch = s->buffer->body[s->buffer_position];
    return TRUE;
}

inline boolean get_char(const module &m, stream_type *s, uint8_t *ch) {
    if (!peek_char(m, s, ch)) return FALSE;
    s->buffer_position += 1;
    return TRUE;
}

// One identifier; tag numbers above 2,147,483,647 are refused.
inline boolean get_tag(const module &m, stream_type *s, class_range *id_class, form_range *form, int32_t *tag) {
    uint8_t c;
    if (!get_char(m, s, &c)) return FALSE;
    *id_class = static_cast<class_range>(c >> 6);
    *form = static_cast<form_range>((c >> 5) & 1);
    int32_t t = c & 31;
    if (t == 31) [[unlikely]] {
        t = 0;
        do {
            if (!get_char(m, s, &c)) return FALSE;
            const int32_t v = c & 0x7F;
            if ((INT32_MAX - v) / 128 < t) {
                fail(m, RP_NO, "tag id too large for 32 bit integer");
                return FALSE;
            }
            t = t * 128 + v;
        } while (c & 0x80);
    }
    *tag = t;
    return TRUE;
}

// One length (-1 indefinite) and the octets its field used; leading zero
// octets are accepted, lengths above 2,147,483,647 refused with the whole
// field left unconsumed.
inline boolean get_length_length(const module &m, stream_type *s, int32_t *count, int32_t *length) {
    uint8_t c;
    if (!peek_char(m, s, &c)) return FALSE;
    if (c <= 0x80) [[likely]] {
        s->buffer_position += 1;
        *count = 1;
        *length = c == 0x80 ? -1 : c;
        return TRUE;
    }
    const int32_t n = c - 0x80;
    if (unread(s) < 1 + n && !get_stream(m, s, 1 + n)) return FALSE;
    const uint8_t *p = s->buffer->body + s->buffer_position + 1;
    int32_t v = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (v > 8388607) {
            fail(m, RP_NO, "length is too large for 32 bit integer");
            return FALSE;
        }
        v = v * 256 + p[i];
    }
    s->buffer_position += 1 + n;
    *count = 1 + n;
    *length = v;
    return TRUE;
}

// Texts of one reader for the walk's failures of its own.
struct walk_texts {
    const char *indefinite_primitive;
    const char *stack_exceeded;
    const char *overrun;
};

// Refuses (201, texts.overrun) a piece of length octets starting at the
// stream's position that would pass the innermost definite element.
inline bool piece_fits(const module &m, const stream_type *s, int32_t length, const walk_texts &texts) {
    if (s->stack_index == 0 || position(s) + length <= s->stack[s->stack_index - 1].limit) [[likely]]
        return true;
    fail(m, RP_NO, texts.overrun);
    return false;
}

// Pushes a reading entry for an element of the given length (-1 indefinite).
inline bool push_reading(const module &m, stream_type *s, int32_t length, const walk_texts &texts) {
    if (s->stack_index >= STREAM_STACK_SIZE) [[unlikely]] {
        fail(m, RP_NO, texts.stack_exceeded);
        return false;
    }
    const int64_t outer = s->stack_index > 0 ? s->stack[s->stack_index - 1].limit : INT64_MAX;
    stack_type &e = s->stack[s->stack_index];
    s->stack_index += 1;
    s->stack_id += 1;
    e.stack_id = s->stack_id;
    e.left = length < 0 ? STREAM_INDEFINITE : length;
    e.position = position(s);
    e.limit = length < 0 ? outer : e.position + length;
    return true;
}

// Pops every finished definite entry above stack_start; true when the
// walk is complete (stack_index at most stack_start).
inline bool pop_finished(stream_type *s, int32_t stack_start) {
    while (s->stack_index > stack_start) {
        const stack_type &e = s->stack[s->stack_index - 1];
        if (e.left < 0 || position(s) - e.position < e.left) break;
        s->stack_index -= 1;
    }
    return s->stack_index <= stack_start;
}

inline bool innermost_indefinite(const stream_type *s) {
    return s->stack_index > 0 && s->stack[s->stack_index - 1].left < 0;
}

}  // namespace vorl::asn1

#endif
