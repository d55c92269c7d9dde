// ber_inner.cc - streams bound to one element of another stream.
//
// Output: each flush of the inner stream becomes one primitive OCTET
// STRING segment of the target: the identifier and length are written on
// the target, the target is flushed, and the two streams exchange their
// buffers, so the octets are never copied.  The caller encloses the
// segments in a constructed element of the target.
//
// Input: the inner stream yields the contents of one element of the
// source: a primitive element's octets, or the concatenated contents of a
// constructed element's OCTET STRING segments to any depth, definite and
// indefinite lengths mixed.  The segment bookkeeping lives on the source's
// stack (the constructed element's entry is pushed at binding) and the
// stack goes back to its depth at binding when the element ends, when a
// segment is bad, or when the stream is disposed of.  Disposal with ok
// reads the rest of the element, so that the source stands after it, and
// tells whether the element ended cleanly with nothing left unread.
#include <string.h>

#include <algorithm>

#include "asn1/ber.h"

namespace vorl::asn1 {

namespace {

constexpr walk_texts kTexts = {"indefinite length on primitive string", "stack exceeded reading segmented stream",
                               "stream segment runs past the end of its enclosing element"};
constexpr int32_t kBlock = 512;

enum { kReading = 0, kEnded = 1, kFailed = -1 };

// Starts the element (form and length known): a constructed one gets its
// entry now, a primitive one becomes the current piece.
bool start_element(const module &m, stream_type *inner, int32_t form, int32_t length) {
    stream_type *src = inner->substream;
    inner->substart = src->stack_index;
    if (length >= 0 && !piece_fits(m, src, length, kTexts)) return false;
    inner->subform = 0;
    inner->sublength = 0;
    if (form == 1) return push_reading(m, src, length, kTexts);
    if (length < 0) {
        fail(m, RP_NO, kTexts.indefinite_primitive);
        return false;
    }
    inner->sublength = length;
    return true;
}

// Finds the next segment: kReading with the piece in sublength, kEnded at
// the element's end, kFailed.
int next_segment(const module &m, stream_type *inner) {
    stream_type *src = inner->substream;
    for (;;) {
        if (pop_finished(src, inner->substart)) return kEnded;
        class_range c;
        form_range f;
        int32_t t, count, l;
        if (!get_tag(m, src, &c, &f, &t)) {
            append(m, "; stream segment tag expected");
            return kFailed;
        }
        if (c != 0) {
            fail(m, RP_NO, "class not universal for stream segment");
            return kFailed;
        }
        if (!get_length_length(m, src, &count, &l)) {
            append(m, "; while getting a stream segment length");
            return kFailed;
        }
        if (!piece_fits(m, src, l < 0 ? 0 : l, kTexts)) return kFailed;
        if (t == 0 && f == 0 && l == 0 && innermost_indefinite(src)) {
            src->stack_index -= 1;
            continue;
        }
        if (t != 4) {
            fail(m, RP_NO, "stream segments must have octet id");
            return kFailed;
        }
        if (f == 1) {
            if (!push_reading(m, src, l, kTexts)) return kFailed;
            continue;
        }
        if (l < 0) {
            fail(m, RP_NO, kTexts.indefinite_primitive);
            return kFailed;
        }
        inner->sublength = l;
        return kReading;
    }
}

// Copies what the current piece and the source can give into the inner
// buffer, up to the mark; kFailed on a failed source refill.
int copy_piece(const module &m, stream_type *inner) {
    stream_type *src = inner->substream;
    stream_buffer *b = inner->buffer;
    int32_t n = STREAM_BUFFER_MARK - b->length;
    if (n > kBlock) n -= n % kBlock;
    n = std::min(n, inner->sublength);
    const int32_t a = unread(src);
    if (a < n) {
        n = std::min(n, a + ((STREAM_BUFFER_MARK - a) / kBlock) * kBlock);
        if (!get_stream(m, src, n)) {
            append(m, "; while attempting to read stream content");
            return kFailed;
        }
    }
    memcpy(b->body + b->length, src->buffer->body + src->buffer_position, static_cast<size_t>(n));
    b->length += n;
    src->buffer_position += n;
    inner->sublength -= n;
    return kReading;
}

void mark_failed(stream_type *inner) {
    inner->substream->stack_index = inner->substart;
    inner->subdone = kFailed;
}

}  // namespace

void stream_output_stream(const module &m, stream_type *out, stream_type *target) {
    check_unbound(m, out);
    if (!is_output(target)) abort(m, "Target stream not enabled for output");
    out->io_type = stream_out_stream;
    out->substream = target;
}

void flush_inner(const module &m, stream_type *s) {
    const int32_t n = s->buffer->length;
    if (n <= 0) return;
    stream_type *target = s->substream;
    put_tag(m, target, 0, 0, 4);
    put_length_length(m, target, 1, n);
    put_stream(m, target, FALSE);
    stream_buffer *emptied = target->buffer;
    target->buffer = s->buffer;
    target->buffer_position = n;
    s->buffer = emptied;
}

boolean stream_input_stream(const module &m, stream_type *source, stream_type *inner, int32_t eid,
                            int32_t elength) {
    check_unbound(m, inner);
    if (!is_input(source)) abort(m, "Source stream not enabled for input");
    inner->io_type = stream_in_stream;
    inner->substream = source;
    inner->substart = source->stack_index;
    inner->subdone = kFailed;
    int32_t form = eid == -2 ? 0 : 1, length = elength, count;
    if (eid > 0) {
        class_range c;
        form_range f;
        int32_t t;
        if (!get_tag(m, source, &c, &f, &t)) {
            append(m, "; stream tag expected");
            return FALSE;
        }
        if (c != 0) {
            fail(m, RP_NO, "class not universal for stream value");
            return FALSE;
        }
        if (t != eid) {
            fail(m, RP_NO, "expected stream id ");
            append_number(m, eid);
            append(m, ", got id ");
            append_number(m, t);
            return FALSE;
        }
        form = f;
    }
    if ((eid > 0 || elength <= -2) && !get_length_length(m, source, &count, &length)) {
        append(m, "; while getting a stream length");
        return FALSE;
    }
    if (!start_element(m, inner, form, length)) {
        mark_failed(inner);
        return FALSE;
    }
    inner->subdone = kReading;
    return TRUE;
}

void refill_inner(const module &m, stream_type *s, int32_t required, boolean *result) {
    stream_buffer *b = s->buffer;
    if (b->length > STREAM_BUFFER_MARK - 1) {
        if (required > b->length) abort(m, "I/O buffer too small to satisfy request");
        return;
    }
    const int32_t want = std::max(required, 1);
    while (s->subdone == kReading && b->length < want) {
        if (s->sublength > 0) {
            if (copy_piece(m, s) == kFailed) break;
            continue;
        }
        if (s->substream->stack_index <= s->substart) {
            s->subdone = kEnded;
            break;
        }
        const int r = next_segment(m, s);
        if (r == kFailed) break;
        if (r == kEnded) s->subdone = kEnded;
    }
    if (s->subdone == kReading && b->length < want) {
        // only a failed step leaves the loop early while still reading
        mark_failed(s);
        *result = FALSE;
        return;
    }
    if (b->length < required) {
        fail(m, RP_NO, "stream exhausted reading stream");
        *result = FALSE;
    }
}

boolean dispose_inner(const module &m, stream_type *s, boolean ok) {
    if (s->io_type == stream_out_stream) {
        if (ok) put_stream(m, s, TRUE);
        return TRUE;
    }
    if (!ok) {
        if (s->subdone == kReading) s->substream->stack_index = s->substart;
        return TRUE;
    }
    bool left_over = s->buffer_position < s->buffer->length;
    for (;;) {
        s->buffer_position = s->buffer->length;
        if (!get_stream(m, s, 1)) break;
        left_over = true;
    }
    return s->subdone == kEnded && !left_over;
}

}  // namespace vorl::asn1
