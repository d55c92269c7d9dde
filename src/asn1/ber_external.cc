// ber_external.cc - opening and closing an EXTERNAL.
//
// EXTERNAL ::= [UNIVERSAL 8] SEQUENCE { direct-reference OBJECT IDENTIFIER
// OPTIONAL, indirect-reference INTEGER OPTIONAL, data-value-descriptor
// ObjectDescriptor OPTIONAL, encoding CHOICE { single-ASN1-type [0] ANY,
// octet-aligned [1] IMPLICIT OCTET STRING, arbitrary [2] IMPLICIT BIT
// STRING } }.
//
// The opening reads up to the encoding and positions the caller: at the
// single-ASN1-type's element, at the octet-aligned element's identifier,
// or, when the direct reference names a table entry marked as embedded
// BER (a negative arc count), on a stream of its own over the octet
// string's contents, chained into the main stream.  The arbitrary
// encoding is refused.  The closing frees that stream (the main stream
// then stands after the octet string) and checks the encoding's and the
// EXTERNAL's lengths or end-of-contents octets.
#include <stdlib.h>

#include "asn1/ber_values.h"

namespace vorl::asn1 {

namespace {

bool next_octet(const module &m, stream_type *s, int32_t *octet) {
    if (get_entire_tag(m, s, octet, true)) return true;
    append(m, "; external content tag expected");
    return false;
}

// Takes the stream out of the main stream's chain.
void unchain(stream_type *main_stream, stream_type *inner) {
    if (main_stream->stream_next == inner) {
        main_stream->stream_next = inner->stream_next;
        inner->stream_next = nullptr;
    }
}

// An end-of-contents pair; texts: the identifier's phrase, its value's
// text, the length's phrase, its value's text.
bool end_of_contents(const module &m, stream_type *s, const char *const texts[4]) {
    int32_t octet, count, length;
    if (!get_entire_tag(m, s, &octet, true)) {
        append(m, texts[0]);
        return false;
    }
    if (octet != 0) {
        fail(m, RP_NO, texts[1]);
        append_number(m, octet);
        return false;
    }
    if (!get_length_length(m, s, &count, &length)) {
        append(m, texts[2]);
        return false;
    }
    if (length != 0) {
        fail(m, RP_NO, texts[3]);
        append_number(m, length);
        return false;
    }
    return true;
}

bool consumed(const module &m, const stream_type *s, int64_t from, int32_t length, const char *text) {
    const int64_t got = position(s) - from;
    if (got == length) return true;
    fail(m, RP_NO, text);
    append_number(m, length);
    append(m, "expected; got ");
    append_number(m, got);
    return false;
}

}  // namespace

boolean get_external_begin(const module &m, stream_type *main_stream, boolean implicit, int64_t *position1,
                           int32_t *length1, int64_t *position2, int32_t *length2, oid *dir_ref_oid,
                           boolean *dir_ref_present, stream_type **external_stream, int32_t l1, int32_t u1,
                           const oid *oid_table, int32_t *oid_index) {
    *dir_ref_present = FALSE;
    *oid_index = 0;
    *external_stream = main_stream;
    *position2 = EXTERNAL_NO_CHECK;
    *length2 = 0;
    static const id_texts kId = {"; external tag expected", "class not universal for external value",
                                 "expected external id, found id = "};
    form_range form;  // not tested
    if (!implicit && !read_typed_id(m, main_stream, 8, 8, kId, &form)) return FALSE;
    int32_t count;
    if (!get_length_length(m, main_stream, &count, length1)) {
        append(m, "; external length expected");
        return FALSE;
    }
    *position1 = position(main_stream);
    int32_t octet;
    if (!next_octet(m, main_stream, &octet)) return FALSE;
    bool embedded = false;
    if (octet == 6) {
        if (!get_oid(m, main_stream, TRUE, dir_ref_oid)) {
            append(m, "; external direct-reference expected");
            return FALSE;
        }
        // the table holds entries l1 to u1, oid_table pointing at entry l1
        const int32_t entries = u1 - l1 + 1;
        const int found = entries > 0 && oid_table != nullptr ? x400_find_oid(dir_ref_oid, oid_table, entries) : 0;
        if (found > 0) {
            *oid_index = found - 1 + l1;
            embedded = oid_table[found - 1].length < 0;
        }
        *dir_ref_present = TRUE;
        if (!next_octet(m, main_stream, &octet)) return FALSE;
    }
    if (octet == 2) {
        int32_t indirect;
        if (!get_integer(m, main_stream, TRUE, &indirect, 2)) {
            append(m, "; external indirect-reference expected");
            return FALSE;
        }
        if (!next_octet(m, main_stream, &octet)) return FALSE;
    }
    if (octet == 7 || octet == 39) {
        vstring descriptor;
        if (!get_string(m, main_stream, octet == 7 ? -2 : -1, descriptor.body, VSTRING_CAPACITY, &descriptor.length)) {
            append(m, "; extern data-value descriptor expected");
            return FALSE;
        }
        if (!next_octet(m, main_stream, &octet)) return FALSE;
    }
    if (octet == 0xA0) {
        if (!get_length_length(m, main_stream, &count, length2)) {
            append(m, "; external single-ASN1-type length expected");
            return FALSE;
        }
        *position2 = position(main_stream);
        return TRUE;
    }
    if ((octet == 0x81 || octet == 0xA1) && embedded) {
        auto *inner = static_cast<stream_type *>(malloc(sizeof(stream_type)));
        if (inner == nullptr) abort(m, "No memory for an ASN.1 stream record");
        new_stream(m, inner);
        inner->stream_next = main_stream->stream_next;
        main_stream->stream_next = inner;
        if (!stream_input_stream(m, main_stream, inner, octet == 0x81 ? -2 : -1, -2)) {
            append(m, "; extern octet-aligned encoding expected");
            // the record goes now rather than with the main stream, whose
            // disposal does not free it
            unchain(main_stream, inner);
            dispose_stream(m, inner, FALSE);
            free(inner);
            return FALSE;
        }
        *external_stream = inner;
        return TRUE;
    }
    if (octet == 0x81 || octet == 0xA1) {
        main_stream->buffer_position -= 1;  // the caller reads the OCTET STRING element
        return TRUE;
    }
    fail(m, RP_NO, "expected external encoding id, found id ");
    append_number(m, octet);
    return FALSE;
}

boolean get_external_end(const module &m, stream_type *main_stream, int64_t position1, int32_t length1,
                         int64_t position2, int32_t length2, stream_type *external_stream, boolean ok) {
    static const char *const kEncodingEoc[4] = {"; external encoding EOC expected", "External encoding EOC tag expected; got ",
                                                "; external encoding EOC length expected",
                                                "Extern encoding EOC len expected; got "};
    static const char *const kExternalEoc[4] = {"; external EOC expected", "External EOC tag expected; got ",
                                                "; external EOC length expected",
                                                "External zero EOC length expected; got "};
    if (external_stream != main_stream && external_stream != nullptr) {
        // out of the chain first: its own stream_next is the main stream's
        // former one, which its disposal would take with it
        unchain(main_stream, external_stream);
        dispose_stream(m, external_stream, ok);
        const bool failed = external_stream->subdone < 0;
        free(external_stream);
        if (ok && failed) return FALSE;
    } else if (ok && position2 != EXTERNAL_NO_CHECK) {
        if (length2 < 0) {
            if (!end_of_contents(m, main_stream, kEncodingEoc)) return FALSE;
        } else if (!consumed(m, main_stream, position2, length2, "External encoding length ")) {
            return FALSE;
        }
    }
    if (!ok) return TRUE;
    if (length1 >= 0) return consumed(m, main_stream, position1, length1, "External length ") ? TRUE : FALSE;
    return end_of_contents(m, main_stream, kExternalEoc) ? TRUE : FALSE;
}

}  // namespace vorl::asn1
