// ber_values.h - the value readers and writers inside the library, for any
// gateway module, and the typed segment walk they share.
#ifndef VORL_ASN1_BER_VALUES_H
#define VORL_ASN1_BER_VALUES_H

#include <algorithm>

#include "asn1/ber.h"
#include "vorl/asn1/values.h"

namespace vorl::asn1 {

// ---- ber_values.cc ----
boolean get_null(const module &m, stream_type *s, boolean implicit);
void put_null(const module &m, stream_type *s, boolean implicit);
boolean get_boolean(const module &m, stream_type *s, boolean implicit, boolean *value);
void put_boolean(const module &m, stream_type *s, boolean implicit, boolean value);
// tag 2 INTEGER, 10 ENUMERATED
boolean get_integer(const module &m, stream_type *s, boolean implicit, int32_t *value, int32_t tag);
void put_integer(const module &m, stream_type *s, boolean implicit, int32_t value, int32_t tag);
boolean get_oid(const module &m, stream_type *s, boolean implicit, oid *value);
void put_oid(const module &m, stream_type *s, boolean implicit, const oid *value);
boolean get_oid_string(const module &m, const bigvstring *octets, oid *value);
boolean get_bitstring(const module &m, stream_type *s, int32_t eid, vstring *bits);
void put_bitstring(const module &m, stream_type *s, boolean implicit, const vstring *bits);

// ---- ber_strings.cc ----
// Reads into body, keeping at most capacity octets; *length the kept count.
boolean get_string(const module &m, stream_type *s, int32_t eid, char *body, int32_t capacity, int32_t *length);
void put_string(const module &m, stream_type *s, int32_t id, const char *body, int32_t length);
boolean get_string_chunks(const module &m, stream_type *s, int32_t eid, int32_t term1, int32_t term2,
                          void *context, string_chunk_routine out_chunk);
boolean get_general(const module &m, stream_type *s, vstring *text);

// ---- ber_times.cc ----
int32_t get_utc_time(const module &m, stream_type *s, int32_t eid, time_vector *tv);
void put_utc_time(const module &m, stream_type *s, boolean implicit, const time_vector *tv);
int32_t get_generalized_time(const module &m, stream_type *s, int32_t eid, time_vector *tv);
void put_generalized_time(const module &m, stream_type *s, boolean implicit, const time_vector *tv);

// ---- ber_external.cc ----
boolean get_external_begin(const module &m, stream_type *main_stream, boolean implicit, int64_t *position1,
                           int32_t *length1, int64_t *position2, int32_t *length2, oid *dir_ref_oid,
                           boolean *dir_ref_present, stream_type **external_stream, int32_t l1, int32_t u1,
                           const oid *oid_table, int32_t *oid_index);
boolean get_external_end(const module &m, stream_type *main_stream, int64_t position1, int32_t length1,
                         int64_t position2, int32_t length2, stream_type *external_stream, boolean ok);

// The texts of one typed reader's segment walk.
struct segment_texts {
    walk_texts walk;
    const char *tag_failed;     // appended
    const char *wrong_class;
    const char *length_failed;  // appended
    const char *wrong_tag;
};

// Hands the n content octets at the stream's position to sink(p, k) in
// portions of at most kMaxPiece, consuming them.
template <class Sink>
bool read_portions(const module &m, stream_type *s, int32_t n, Sink &&sink) {
    while (n > 0) {
        const int32_t need = std::min(n, kMaxPiece);
        if (unread(s) < need && !get_stream(m, s, need)) return false;
        const int32_t take = std::min(n, unread(s));
        if (!sink(s->buffer->body + s->buffer_position, take)) return false;
        s->buffer_position += take;
        n -= take;
    }
    return true;
}

// The walk of a string element whose identifier (form) and length have
// been read: accept(tag, form) decides on each inner piece (end-of-contents
// aside), piece(length) takes each primitive piece's contents.  On failure
// the stack goes back to its depth at the start.
template <class Accept, class Piece>
bool segment_walk(const module &m, stream_type *s, form_range form, int32_t length, const segment_texts &t,
                  Accept &&accept, Piece &&piece) {
    const int32_t start = s->stack_index;
    auto take = [&](form_range f, int32_t l) {
        if (f == 1) return push_reading(m, s, l, t.walk);
        if (l < 0) {
            fail(m, RP_NO, t.walk.indefinite_primitive);
            return false;
        }
        return static_cast<bool>(piece(l));
    };
    bool ok = piece_fits(m, s, length < 0 ? 0 : length, t.walk) && take(form, length);
    while (ok && !pop_finished(s, start)) {
        class_range c;
        form_range f;
        int32_t tag, count, l;
        if (!get_tag(m, s, &c, &f, &tag)) {
            append(m, t.tag_failed);
            ok = false;
        } else if (c != 0) {
            fail(m, RP_NO, t.wrong_class);
            ok = false;
        } else if (!get_length_length(m, s, &count, &l)) {
            append(m, t.length_failed);
            ok = false;
        } else if (!piece_fits(m, s, l < 0 ? 0 : l, t.walk)) {
            ok = false;
        } else if (tag == 0 && f == 0 && l == 0 && innermost_indefinite(s)) {
            s->stack_index -= 1;
        } else if (!accept(tag, f)) {
            fail(m, RP_NO, t.wrong_tag);
            ok = false;
        } else {
            ok = take(f, l);
        }
    }
    if (!ok) s->stack_index = start;
    return ok;
}

// A typed reader's identifier: with eid > 0 read and checked against
// UNIVERSAL and tag (texts: the failed read's phrase, wrong class, wrong
// tag number followed by the number read, or with wrong_tag_mid by eid,
// wrong_tag_mid and the number); with eid <= 0 the form is eid + 2.
struct id_texts {
    const char *tag_failed;
    const char *wrong_class;
    const char *wrong_tag;
    const char *wrong_tag_mid = nullptr;
};
bool read_typed_id(const module &m, stream_type *s, int32_t eid, int32_t tag, const id_texts &t, form_range *form);

}  // namespace vorl::asn1

#endif
