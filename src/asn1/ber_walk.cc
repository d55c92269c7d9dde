// ber_walk.cc - the reading stack under constructed and segmented contents.
//
// A reader of constructed contents pushes one entry per open element: its
// definite length (or the indefinite mark) and the absolute position of
// its first content octet.  A definite element ends when the position has
// advanced by its length, an indefinite one only at its end-of-contents.
// Each piece, its identifier and length octets included, is checked
// against the innermost definite element around it, so no piece runs past
// the element that holds it.
#include "asn1/ber.h"

namespace vorl::asn1 {

bool piece_fits(const module &m, const stream_type *s, int32_t length, const walk_texts &texts) {
    for (int32_t i = s->stack_index - 1; i >= 0; --i) {
        const stack_type &e = s->stack[i];
        if (e.left < 0) continue;
        if (position(s) + length <= e.position + e.left) return true;
        fail(m, RP_NO, texts.overrun);
        return false;
    }
    return true;
}

bool push_reading(const module &m, stream_type *s, int32_t length, const walk_texts &texts) {
    if (s->stack_index >= STREAM_STACK_SIZE) {
        fail(m, RP_NO, texts.stack_exceeded);
        return false;
    }
    stack_type &e = s->stack[s->stack_index];
    s->stack_index += 1;
    s->stack_id += 1;
    e.stack_id = s->stack_id;
    e.left = length < 0 ? STREAM_INDEFINITE : length;
    e.position = position(s);
    return true;
}

bool pop_finished(stream_type *s, int32_t stack_start) {
    while (s->stack_index > stack_start) {
        const stack_type &e = s->stack[s->stack_index - 1];
        if (e.left < 0 || position(s) - e.position < e.left) break;
        s->stack_index -= 1;
    }
    return s->stack_index <= stack_start;
}

}  // namespace vorl::asn1
