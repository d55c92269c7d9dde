// ber_memory.cc - streams bound to a chain of memory buffers.
//
// Output: each flush moves the filled working buffer into a new node at
// the end of the chain and gives the stream a fresh one, so the octets are
// never copied.  Input: one node holding a copy of the caller's text,
// read through a cursor node and the count already taken from it.
// Disposal frees every node and its buffer.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "asn1/ber.h"
#include "util/vstring_impl.h"

namespace vorl::asn1 {

namespace {

stream_buffer_chain *new_node(const module &m, stream_buffer *buffer) {
    auto *node = static_cast<stream_buffer_chain *>(malloc(sizeof(stream_buffer_chain)));
    if (node == nullptr) {
        free(buffer);
        abort(m, "No memory for an ASN.1 buffer chain node");
    }
    node->prev = nullptr;
    node->next = nullptr;
    node->buffer = buffer;
    return node;
}

void bind_chain(stream_type *s, stream_io io, stream_buffer_chain *node) {
    s->io_type = io;
    s->buffer_first = node;
    s->buffer_last = node;
    s->buffer_next = node;
    s->buffer_read = 0;
}

}  // namespace

void stream_output_buffer(const module &m, stream_type *s) {
    check_unbound(m, s);
    bind_chain(s, stream_out_buffer, nullptr);
}

void stream_input_buffer(const module &m, stream_type *s, const bigvstring *start) {
    check_unbound(m, s);
    stream_buffer_chain *node = nullptr;
    if (start->length >= 0) {
        stream_buffer *b = new_buffer(m);
        b->length = vorl::text_length(*start);
        memcpy(b->body, start->body, static_cast<size_t>(b->length));
        node = new_node(m, b);
    }
    bind_chain(s, stream_in_buffer, node);
}

void flush_buffer(const module &m, stream_type *s) {
    if (s->buffer->length <= 0) return;
    stream_buffer *fresh = new_buffer(m);
    stream_buffer_chain *node = new_node(m, s->buffer);
    node->prev = s->buffer_last;
    if (s->buffer_last != nullptr) s->buffer_last->next = node;
    else s->buffer_first = node;
    s->buffer_last = node;
    s->buffer = fresh;
}

void refill_buffer(const module &m, stream_type *s, int32_t required, boolean *result) {
    stream_buffer *b = s->buffer;
    if (b->length > STREAM_BUFFER_MARK - 1) {
        if (required > b->length) abort(m, "I/O buffer too small to satisfy request");
        return;
    }
    while (b->length < STREAM_BUFFER_MARK && s->buffer_next != nullptr) {
        const stream_buffer *from = s->buffer_next->buffer;
        const int32_t take = std::min(STREAM_BUFFER_MARK - b->length, from->length - s->buffer_read);
        memcpy(b->body + b->length, from->body + s->buffer_read, static_cast<size_t>(take));
        b->length += take;
        s->buffer_read += take;
        if (s->buffer_read >= from->length) {
            s->buffer_next = s->buffer_next->next;
            s->buffer_read = 0;
        }
    }
    if (b->length < required) {
        fail(m, RP_NO, "stream exhausted reading buffer");
        *result = FALSE;
    }
}

void dispose_buffer(stream_type *s) {
    for (stream_buffer_chain *node = s->buffer_first; node != nullptr;) {
        stream_buffer_chain *next = node->next;
        free(node->buffer);
        free(node);
        node = next;
    }
    s->buffer_first = s->buffer_last = s->buffer_next = nullptr;
}

}  // namespace vorl::asn1
