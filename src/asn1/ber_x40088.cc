// ber_x40088.cc - the BER stream codec bound to the 1988 gateway module.
//
// The exported stream routines are the codec's, reporting through the
// module's reply record x400_reply, ending the program through its abort
// routine x400_abort_program and encoding output in x400_wencoding.
//
// Interface (vorl/asn1/stream.h): every routine declared there.
#include "asn1/ber.h"
#include "vorl/x40088/module.h"

namespace {

namespace ber = vorl::asn1;

const ber::module k88 = {&x400_reply, x400_abort_program, &x400_wencoding, put_stream_writeenc};

}  // namespace

extern "C" {

void new_stream(stream_type *stream) { ber::new_stream(k88, stream); }
boolean dispose_stream(stream_type *stream, boolean ok) { return ber::dispose_stream(k88, stream, ok); }
void stream_output_null(stream_type *stream) { ber::stream_output_null(k88, stream); }
rp_replyval stream_output_file(stream_type *stream, const vstring *file_name) {
    return ber::stream_output_file(k88, stream, file_name);
}
void stream_output_buffer(stream_type *stream) { ber::stream_output_buffer(k88, stream); }
void stream_output_encoded(stream_type *stream) { ber::stream_output_encoded(k88, stream); }
void stream_output_stream(stream_type *stream_out, stream_type *stream_in) {
    ber::stream_output_stream(k88, stream_out, stream_in);
}
rp_replyval stream_input_file(stream_type *stream, const vstring *file_name) {
    return ber::stream_input_file(k88, stream, file_name);
}
void stream_input_buffer(stream_type *stream, const bigvstring *start) {
    ber::stream_input_buffer(k88, stream, start);
}
boolean stream_input_stream(stream_type *stream_out, stream_type *stream_in, int32_t eid, int32_t elength) {
    return ber::stream_input_stream(k88, stream_out, stream_in, eid, elength);
}
boolean get_stream(stream_type *stream, int32_t required) { return ber::get_stream(k88, stream, required); }
void put_stream(stream_type *stream, boolean last) { ber::put_stream(k88, stream, last); }
boolean get_char(stream_type *stream, uint8_t *ch) { return ber::get_char(k88, stream, ch); }
boolean peek_char(stream_type *stream, uint8_t *ch) { return ber::peek_char(k88, stream, ch); }
rp_replyval put_stream_writeenc(void *context, const bigvstring *line, da_flags flags) {
    return ber::write_encoded_line(k88, context, line, flags);
}
rp_replyval dispose_stream_writeenc(void *context, const bigvstring *line, da_flags flags) {
    return ber::write_encoded_line(k88, context, line, flags);
}

boolean get_tag(stream_type *stream, class_range *id_class, form_range *form, int32_t *tag) {
    return ber::get_tag(k88, stream, id_class, form, tag);
}
boolean get_entire_tag(stream_type *stream, int32_t *value) { return ber::get_entire_tag(k88, stream, value, true); }
boolean peek_entire_tag(stream_type *stream, int32_t *value) {
    return ber::get_entire_tag(k88, stream, value, false);
}
void put_tag(stream_type *stream, class_range id_class, form_range form, int32_t tag) {
    ber::put_tag(k88, stream, id_class, form, tag);
}
boolean get_length(stream_type *stream, int32_t *length) {
    int32_t count;
    return ber::get_length_length(k88, stream, &count, length);
}
boolean get_length_length(stream_type *stream, int32_t *count, int32_t *length) {
    return ber::get_length_length(k88, stream, count, length);
}
void put_length(stream_type *stream, int32_t length) { ber::put_length_length(k88, stream, 1, length); }
void put_length_length(stream_type *stream, int32_t count, int32_t length) {
    ber::put_length_length(k88, stream, count, length);
}

int32_t put_constructor_begin(stream_type *stream, int32_t id) { return ber::put_constructor_begin(k88, stream, id); }
void put_constructor_end(stream_type *stream, int32_t constructor_id) {
    ber::put_constructor_end(k88, stream, constructor_id);
}
boolean get_gobble(stream_type *stream, int32_t eid, class_range id_class, int32_t tag, void *context,
                   gobble_output_routine output) {
    return ber::get_gobble(k88, stream, eid, id_class, tag, context, output == gobble_dummy_output ? nullptr : output);
}
void gobble_dummy_output(void *, bigvstring *, boolean) {}
void put_gobble(stream_type *stream, const bigvstring *chunk) { ber::put_gobble(k88, stream, chunk); }

}  // extern "C"
