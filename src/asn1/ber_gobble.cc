// ber_gobble.cc - reading one whole element and handing its octets on.
//
// get_gobble walks the element on the stream's stack and collects its
// octets in a chunk of 8,192 that goes to the caller's routine whenever it
// is full and once at the end.  The octets equal the input but for two
// normalisations: a tag number is written in its shortest form, and a
// length field of more than five octets as 0x84 and four octets.  With
// gobble_dummy_output (or none) the element is skipped without collecting
// its octets; with a routine that calls put_gobble on an output stream it
// is copied.
#include <string.h>

#include <algorithm>

#include "asn1/ber.h"

namespace vorl::asn1 {

namespace {

constexpr walk_texts kTexts = {"indefinite length on primitive element", "stack exceeded",
                               "element runs past the end of its enclosing element"};

// The octets handed on.  Input octets that go out unchanged are taken as
// one span of the working buffer (from mark to the read position) and
// added only before a refill could move them, before a header that is
// written anew, and at the end; so a copy costs little more than a walk.
struct collector {
    bigvstring chunk;
    void *context;
    gobble_output_routine output;
    int32_t mark = 0;

    void add(const uint8_t *p, int32_t n) {
        while (n > 0) {
            if (chunk.length == BIGVSTRING_CAPACITY) {
                output(context, &chunk, FALSE);
                chunk.length = 0;
            }
            const int32_t take = std::min(n, BIGVSTRING_CAPACITY - chunk.length);
            memcpy(chunk.body + chunk.length, p, static_cast<size_t>(take));
            chunk.length += take;
            p += take;
            n -= take;
        }
    }
    // The span up to the read position goes into the chunk.
    void take_span(const stream_type *s) {
        if (output == nullptr) return;
        add(s->buffer->body + mark, s->buffer_position - mark);
        mark = s->buffer_position;
    }
    // A header read through the general readers, written in normal form;
    // the span starts after it.
    void head(const stream_type *s, class_range id_class, form_range form, int32_t tag, int32_t count,
              int32_t length) {
        mark = s->buffer_position;
        if (output == nullptr) return;
        uint8_t octets[11];
        int n = encode_tag(octets, id_class, form, tag);
        n += encode_length(octets + n, count, length);
        add(octets, n);
    }
};

// The content octets of a primitive piece that the buffer does not hold
// yet, in refills of at most kMaxPiece.
[[gnu::noinline]] bool copy_refilling(const module &m, stream_type *s, int32_t length, collector &out) {
    out.take_span(s);
    while (length > 0) {
        const int32_t need = std::min(length, kMaxPiece);
        if (unread(s) < need && !get_stream(m, s, need)) return false;
        out.mark = s->buffer_position;
        const int32_t take = std::min(length, unread(s));
        s->buffer_position += take;
        out.take_span(s);
        length -= take;
    }
    out.mark = s->buffer_position;
    return true;
}

// One piece just read (identifier and length) and found inside its
// element: its contents copied, or an entry pushed for it.
[[gnu::always_inline]] inline bool take_piece(const module &m, stream_type *s, form_range form, int32_t length,
                                              collector &out) {
    if (form == 1) return push_reading(m, s, length, kTexts);
    if (length < 0) [[unlikely]] {
        fail(m, RP_NO, kTexts.indefinite_primitive);
        return false;
    }
    if (unread(s) >= length) [[likely]] {
        s->buffer_position += length;  // the contents stay in the span
        return true;
    }
    return copy_refilling(m, s, length, out);
}

// One header inside the element: the short forms stay in the span, others
// are read by the general readers (which may refill) and written anew.
bool next_header(const module &m, stream_type *s, class_range *c, form_range *f, int32_t *t, int32_t *l,
                 collector &out) {
    if (unread(s) >= 2) [[likely]] {
        const uint8_t a = s->buffer->body[s->buffer_position], b = s->buffer->body[s->buffer_position + 1];
        if ((a & 31) != 31 && b <= 0x80) [[likely]] {
            *c = static_cast<class_range>(a >> 6);
            *f = static_cast<form_range>((a >> 5) & 1);
            *t = a & 31;
            *l = b == 0x80 ? -1 : b;
            s->buffer_position += 2;
            return true;
        }
    }
    out.take_span(s);
    int32_t count;
    if (!get_tag(m, s, c, f, t) || !get_length_length(m, s, &count, l)) return false;
    out.head(s, *c, *f, *t, count, *l);
    return true;
}

bool walk(const module &m, stream_type *s, int32_t stack_start, form_range form, int32_t length, collector &out) {
    if (!piece_fits(m, s, length < 0 ? 0 : length, kTexts) || !take_piece(m, s, form, length, out)) return false;
    while (!pop_finished(s, stack_start)) {
        class_range c;
        form_range f;
        int32_t t, l;
        if (!next_header(m, s, &c, &f, &t, &l, out)) return false;
        // the identifier and length themselves lie inside the element too
        if (!piece_fits(m, s, l < 0 ? 0 : l, kTexts)) return false;
        if (c == 0 && f == 0 && t == 0 && l == 0 && innermost_indefinite(s)) {
            s->stack_index -= 1;
            continue;
        }
        if (!take_piece(m, s, f, l, out)) return false;
    }
    return true;
}

}  // namespace

boolean get_gobble(const module &m, stream_type *s, int32_t eid, class_range id_class, int32_t tag,
                   void *context, gobble_output_routine output) {
    form_range form = eid == -2 ? 0 : 1;
    if (eid > 0) {
        if (!get_tag(m, s, &id_class, &form, &tag)) return FALSE;
        if (eid != INT32_MAX && tag != eid) {
            fail(m, RP_NO, "expected id ");
            append_number(m, eid);
            append(m, ", got id ");
            append_number(m, tag);
            return FALSE;
        }
    }
    collector out;
    out.chunk.length = 0;
    out.context = context;
    out.output = output;
    int32_t count, length;
    if (!get_length_length(m, s, &count, &length)) return FALSE;
    out.head(s, id_class, form, tag, count, length);
    const int32_t stack_start = s->stack_index;
    if (!walk(m, s, stack_start, form, length, out)) {
        s->stack_index = stack_start;
        return FALSE;
    }
    if (output == nullptr) return TRUE;
    out.take_span(s);
    output(context, &out.chunk, TRUE);
    return TRUE;
}

void put_gobble(const module &m, stream_type *s, const bigvstring *chunk) {
    const int32_t n = std::clamp<int32_t>(chunk->length, 0, BIGVSTRING_CAPACITY);
    if (s->buffer_position + n > STREAM_BUFFER_MARK) put_stream(m, s, FALSE);
    memcpy(s->buffer->body + s->buffer_position, chunk->body, static_cast<size_t>(n));
    s->buffer_position += n;
}

}  // namespace vorl::asn1
