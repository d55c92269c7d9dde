// ber.h - the BER stream codec inside the library, for any gateway module.
//
// Every routine takes the module binding it reports through: the module's
// reply record, its abort routine and its write encoding.  The exported
// routines of vorl/asn1/stream.h are these bound to the 1988 module
// (ber_x40088.cc); another module binds its own without a copy of the
// codec.
#ifndef VORL_ASN1_BER_H
#define VORL_ASN1_BER_H

#include <stdio.h>

#include "vorl/asn1/stream.h"

namespace vorl::asn1 {

using abort_routine = void (*)(FILE *f, const char *text, int32_t length, boolean reply);

struct module {
    rp_bufstruct *reply;
    abort_routine abort_program;
    const content_encodings *wencoding;
    encdec_encode_writer writeenc;  // the module's line writer of encoded output
};

// The largest piece a reader asks of one refill.
constexpr int32_t kMaxPiece = 32765;

// ---- module reply and abort (ber_reply.cc) ----
[[noreturn]] void abort(const module &m, const char *text, bool with_reply = false);
// Sets the reply value and replaces the text.
void fail(const module &m, rp_replyval value, const char *text);
// Appends to the reply text (silently cut at its capacity).
void append(const module &m, const char *text);
void append_number(const module &m, int64_t number);
// The system's text for an error number appended.
void append_error(const module &m, int32_t error_number);

// Memory for a working buffer (abort when there is none).
stream_buffer *new_buffer(const module &m);

inline int64_t position(const stream_type *s) { return s->buffer_count + s->buffer_position; }
inline bool is_output(const stream_type *s) { return (s->io_type & 1) != 0; }
inline bool is_input(const stream_type *s) { return s->io_type != stream_undefined && !is_output(s); }
inline int32_t unread(const stream_type *s) { return s->buffer->length - s->buffer_position; }

// ---- stream record, flush and refill (ber_stream.cc) ----
void new_stream(const module &m, stream_type *s);
boolean dispose_stream(const module &m, stream_type *s, boolean ok);
void put_stream(const module &m, stream_type *s, boolean last);
boolean get_stream(const module &m, stream_type *s, int32_t required);
// Aborts unless the stream is unbound (with a working buffer).
void check_unbound(const module &m, stream_type *s);

// Writers' discipline: flush before a group of n octets that would pass
// the mark.
inline void make_room(const module &m, stream_type *s, int32_t n) {
    if (s->buffer_position > STREAM_BUFFER_MARK - n) put_stream(m, s, FALSE);
}

// ---- bindings (ber_file.cc, ber_memory.cc, ber_encoded.cc, ber_inner.cc) ----
void stream_output_null(const module &m, stream_type *s);
rp_replyval stream_output_file(const module &m, stream_type *s, const vstring *name);
rp_replyval stream_input_file(const module &m, stream_type *s, const vstring *name);
void flush_file(const module &m, stream_type *s, boolean last);
void refill_file(const module &m, stream_type *s, int32_t required, boolean *result);
void dispose_file(const module &m, stream_type *s, boolean ok);

void stream_output_buffer(const module &m, stream_type *s);
void stream_input_buffer(const module &m, stream_type *s, const bigvstring *start);
void flush_buffer(const module &m, stream_type *s);
void refill_buffer(const module &m, stream_type *s, int32_t required, boolean *result);
void dispose_buffer(stream_type *s);

void stream_output_encoded(const module &m, stream_type *s);
void flush_encoded(const module &m, stream_type *s, boolean last);
void dispose_encoded(const module &m, stream_type *s, boolean ok);
rp_replyval write_encoded_line(const module &m, void *context, const bigvstring *line, da_flags flags);

void stream_output_stream(const module &m, stream_type *out, stream_type *target);
boolean stream_input_stream(const module &m, stream_type *source, stream_type *inner, int32_t eid,
                            int32_t elength);
void flush_inner(const module &m, stream_type *s);
void refill_inner(const module &m, stream_type *s, int32_t required, boolean *result);
boolean dispose_inner(const module &m, stream_type *s, boolean ok);

// ---- identifiers and lengths (ber_tags.cc) ----
boolean get_entire_tag(const module &m, stream_type *s, int32_t *value, bool consume);
void put_tag(const module &m, stream_type *s, class_range id_class, form_range form, int32_t tag);
void put_length_length(const module &m, stream_type *s, int32_t count, int32_t length);
// The identifier or length octets into out (at least 6 octets); their number.
int encode_tag(uint8_t *out, class_range id_class, form_range form, int32_t tag);
int encode_length(uint8_t *out, int32_t count, int32_t length);

// ---- constructed elements and copies (ber_constructed.cc, ber_gobble.cc) ----
int32_t put_constructor_begin(const module &m, stream_type *s, int32_t id);
void put_constructor_end(const module &m, stream_type *s, int32_t constructor_id);
// A null output skips the element without collecting its octets.
boolean get_gobble(const module &m, stream_type *s, int32_t eid, class_range id_class, int32_t tag,
                   void *context, gobble_output_routine output);
void put_gobble(const module &m, stream_type *s, const bigvstring *chunk);

}  // namespace vorl::asn1

// The readers on every walk's path, inline.
#include "asn1/ber_read.h"

#endif
