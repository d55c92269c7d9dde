// ber_values_x40088.cc - the BER value readers and writers bound to the
// 1988 gateway module (its reply record, abort routine and write
// encoding).
//
// Interface (vorl/asn1/values.h): every routine declared there.
#include "asn1/ber_values.h"
#include "vorl/x40088/module.h"

namespace {

namespace ber = vorl::asn1;

const ber::module k88 = {&x400_reply, x400_abort_program, &x400_wencoding, put_stream_writeenc};

}  // namespace

extern "C" {

boolean get_null(stream_type *stream, boolean implicit) { return ber::get_null(k88, stream, implicit); }
void put_null(stream_type *stream, boolean implicit) { ber::put_null(k88, stream, implicit); }
boolean get_boolean(stream_type *stream, boolean implicit, boolean *value) {
    return ber::get_boolean(k88, stream, implicit, value);
}
void put_boolean(stream_type *stream, boolean implicit, boolean value) {
    ber::put_boolean(k88, stream, implicit, value);
}
boolean get_integer(stream_type *stream, boolean implicit, int32_t *value) {
    return ber::get_integer(k88, stream, implicit, value, 2);
}
void put_integer(stream_type *stream, boolean implicit, int32_t value) {
    ber::put_integer(k88, stream, implicit, value, 2);
}
boolean get_enumerated(stream_type *stream, boolean implicit, int32_t *value) {
    return ber::get_integer(k88, stream, implicit, value, 10);
}
void put_enumerated(stream_type *stream, boolean implicit, int32_t value) {
    ber::put_integer(k88, stream, implicit, value, 10);
}
boolean get_oid(stream_type *stream, boolean implicit, oid *value) { return ber::get_oid(k88, stream, implicit, value); }
void put_oid(stream_type *stream, boolean implicit, const oid *value) { ber::put_oid(k88, stream, implicit, value); }
boolean get_oid_string(const bigvstring *octets, oid *value) { return ber::get_oid_string(k88, octets, value); }
boolean get_bitstring(stream_type *stream, int32_t eid, vstring *bits) {
    return ber::get_bitstring(k88, stream, eid, bits);
}
void put_bitstring(stream_type *stream, boolean implicit, const vstring *bits) {
    ber::put_bitstring(k88, stream, implicit, bits);
}

boolean get_vstring(stream_type *stream, int32_t eid, vstring *text) {
    return ber::get_string(k88, stream, eid, text->body, VSTRING_CAPACITY, &text->length);
}
boolean get_bigvstring(stream_type *stream, int32_t eid, bigvstring *text) {
    return ber::get_string(k88, stream, eid, text->body, BIGVSTRING_CAPACITY, &text->length);
}
void put_vstring(stream_type *stream, int32_t id, const vstring *text) {
    ber::put_string(k88, stream, id, text->body, std::clamp<int32_t>(text->length, 0, VSTRING_CAPACITY));
}
void put_vstring_limit(stream_type *stream, int32_t id, const vstring *text, int32_t limit) {
    ber::put_string(k88, stream, id, text->body,
                    std::clamp<int32_t>(std::min(text->length, limit), 0, VSTRING_CAPACITY));
}
void put_bigvstring(stream_type *stream, int32_t id, const bigvstring *text) {
    ber::put_string(k88, stream, id, text->body, std::clamp<int32_t>(text->length, 0, BIGVSTRING_CAPACITY));
}
void put_bigvstring_limit(stream_type *stream, int32_t id, const bigvstring *text, int32_t limit) {
    ber::put_string(k88, stream, id, text->body,
                    std::clamp<int32_t>(std::min(text->length, limit), 0, BIGVSTRING_CAPACITY));
}
boolean get_string_chunks(stream_type *stream, int32_t eid, int32_t term1, int32_t term2, void *context,
                          string_chunk_routine out_chunk) {
    return ber::get_string_chunks(k88, stream, eid, term1, term2, context, out_chunk);
}
boolean get_general(stream_type *stream, vstring *text) { return ber::get_general(k88, stream, text); }

int32_t get_utc_time(stream_type *stream, int32_t eid, time_vector *tv) {
    return ber::get_utc_time(k88, stream, eid, tv);
}
void put_utc_time(stream_type *stream, boolean implicit, const time_vector *tv) {
    ber::put_utc_time(k88, stream, implicit, tv);
}
int32_t get_generalized_time(stream_type *stream, int32_t eid, time_vector *tv) {
    return ber::get_generalized_time(k88, stream, eid, tv);
}
void put_generalized_time(stream_type *stream, boolean implicit, const time_vector *tv) {
    ber::put_generalized_time(k88, stream, implicit, tv);
}

boolean get_external_begin(stream_type *main_stream, boolean implicit, int64_t *external_position1,
                           int32_t *external_length1, int64_t *external_position2, int32_t *external_length2,
                           oid *dir_ref_oid, boolean *dir_ref_present, stream_type **external_stream, int32_t l1,
                           int32_t u1, const oid *oid_table, int32_t *oid_index) {
    return ber::get_external_begin(k88, main_stream, implicit, external_position1, external_length1,
                                   external_position2, external_length2, dir_ref_oid, dir_ref_present,
                                   external_stream, l1, u1, oid_table, oid_index);
}
boolean get_external_end(stream_type *main_stream, int64_t external_position1, int32_t external_length1,
                         int64_t external_position2, int32_t external_length2, stream_type *external_stream,
                         boolean ok) {
    return ber::get_external_end(k88, main_stream, external_position1, external_length1, external_position2,
                                 external_length2, external_stream, ok);
}

}  // extern "C"
