// ber_strings.cc - OCTET STRING and the character strings into counted
// strings or in chunks, and the GeneralIdentifier.
//
// A string element is primitive or a constructed element of OCTET STRING
// segments to any depth.  The readers keep as many octets as the target
// holds and read and drop the rest, so that the stream stands after the
// element.  The chunked reader hands the octets on in chunks of at most
// 8,190: a line ends after term2, and before an octet other than term2
// that follows term1 (so CR LF, a bare CR and a bare LF all end lines with
// term1 13 and term2 10); the state carries over between segments.
// Writers write one primitive element.
#include <string.h>

#include "asn1/ber_values.h"

namespace vorl::asn1 {

namespace {

const id_texts kStringId = {"; string tag expected", "class not universal for string value", "expected string id ",
                            ", got id "};
const segment_texts kSegmentTexts = {{"indefinite length on primitive string", "stack exceeded reading segmented string",
                                      "string segment runs past the end of its enclosing element"},
                                     "; string segment tag expected",
                                     "class not universal for string segment",
                                     "; while getting a string segment length",
                                     "string segments must have octet id"};

// The form is ignored on purpose: a constructed segment passes like a primitive one, which is what
// lets segments nest.
bool is_octet_segment(int32_t tag, form_range) { return tag == 4; }

// Identifier (eid > 0; 2,147,483,647 any, when any_tag) and length.
bool string_head(const module &m, stream_type *s, int32_t eid, bool any_tag, form_range *form, int32_t *length) {
    // Only the form outlives this branch, because the walk needs it; class and tag number are
    // dropped unchecked. A caller that passes any_tag false gets no wildcard, so 2,147,483,647 is
    // then an ordinary expected id.
    if (any_tag && eid == INT32_MAX) {
        class_range c;
        int32_t tag;
        if (!get_tag(m, s, &c, form, &tag)) {
            append(m, kStringId.tag_failed);
            return false;
        }
    } else if (!read_typed_id(m, s, eid, eid, kStringId, form)) {
        return false;
    }
    int32_t count;
    // A length of -1 (indefinite) is passed on as it is; whether it suits the form is left to the
    // segment walk.
    if (!get_length_length(m, s, &count, length)) {
        append(m, "; while getting a string length");
        return false;
    }
    return true;
}

}  // namespace

// Sets *length only once identifier and length have been read; if the walk fails later, it counts
// the octets kept so far. Truncation is not reported: *length equal to capacity means an exact fit
// or a cut string. The capacity must not be negative.
boolean get_string(const module &m, stream_type *s, int32_t eid, char *body, int32_t capacity, int32_t *length) {
    form_range form;
    int32_t element_length;
    if (!string_head(m, s, eid, false, &form, &element_length)) return FALSE;
    *length = 0;
    // With capacity 10, pieces of 6 and 7 octets store 6 and then 4, and later pieces store none.
    // The result stays true when the body is full, since false would stop the reading inside the
    // element.
    auto keep = [&](const uint8_t *p, int32_t n) {
        const int32_t take = std::min(n, capacity - *length);
        memcpy(body + *length, p, static_cast<size_t>(take));
        *length += take;
        return true;
    };
    return segment_walk(m, s, form, element_length, kSegmentTexts, is_octet_segment,
                        [&](int32_t n) { return read_portions(m, s, n, keep); })
               ? TRUE
               : FALSE;
}

// An id of 0 or less writes no identifier, leaving that to the caller. The length takes its
// shortest form: 200 becomes 0x81 0xC8.
void put_string(const module &m, stream_type *s, int32_t id, const char *body, int32_t length) {
    if (id > 0) put_tag(m, s, 0, 0, id);
    put_length_length(m, s, 1, length);
    // A flush sets buffer_position back to 0 and, on a chain of buffers, replaces s->buffer, so
    // both are read only after the room has been made.
    make_room(m, s, length);
    memcpy(s->buffer->body + s->buffer_position, body, static_cast<size_t>(length));
    s->buffer_position += length;
}

// The routine is lent the same chunk on every call and must copy what it wants to keep. An empty
// string causes no call. If the routine returns false the reading stops there, and chunks already
// handed out are not taken back.
boolean get_string_chunks(const module &m, stream_type *s, int32_t eid, int32_t term1, int32_t term2,
                          void *context, string_chunk_routine out_chunk) {
    form_range form;
    int32_t element_length;
    if (!string_head(m, s, eid, true, &form, &element_length)) return FALSE;
    bigvstring chunk;
    chunk.length = 0;
    bool after_term1 = false;
    auto emit = [&](bool end_of_line) {
        const boolean go_on = out_chunk(context, &chunk, end_of_line ? TRUE : FALSE);
        chunk.length = 0;
        if (!go_on) append(m, "; error in chunk output processing");
        return go_on != FALSE;
    };
    // With terminators 13 and 10, A CR LF B gives "A CR LF" as a line end and then B; A CR B gives
    // "A CR" when B is seen. A terminator outside 0 to 255 matches no octet.
    auto look = [&](const uint8_t *p, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            const int32_t c = p[i];
            // Tested before c is stored, so that c opens the next line. If term1 was the octet
            // that filled a chunk, that chunk has already gone out without a line end, and an
            // empty one follows here to mark it.
            if (after_term1 && c != term2) {
                after_term1 = false;
                if (!emit(true)) return false;
            }
            chunk.body[chunk.length++] = static_cast<char>(c);
            after_term1 = c == term1;
            if (c == term2) {
                after_term1 = false;
                if (!emit(true)) return false;
            } else if (chunk.length >= STRING_CHUNK_MAX && !emit(false)) {
                return false;
            }
        }
        return true;
    };
    if (!segment_walk(m, s, form, element_length, kSegmentTexts, is_octet_segment,
                      [&](int32_t n) { return read_portions(m, s, n, look); }))
        return FALSE;
    // What is left has no line end, even when its last octet is term1, because no further octet
    // came to close the line.
    if (chunk.length > 0 && !emit(false)) return FALSE;
    return TRUE;
}

// Starts at the length octets; the caller has already consumed the identifier.
boolean get_general(const module &m, stream_type *s, vstring *text) {
    static const segment_texts kTexts = {
        {"indefinite length on primitive GenId desc str", "stack exceeded reading segmented GenId desc str",
         "GenId desc str segment runs past the end of its enclosing element"},
        "; GeneralIdentifier desc str segment tag expected",
        "class not universal for GenId desc str segment",
        "; while getting a GeneralIdentifier desc str segment length",
        "GeneralIdentifier desc str segs must have octet id"};
    text->length = 0;
    int32_t count, length;
    if (!get_length_length(m, s, &count, &length)) {
        append(m, "; while getting GeneralIdentifier length");
        return FALSE;
    }
    const int64_t start = position(s);
    int32_t kind;
    if (!get_entire_tag(m, s, &kind, true)) {
        append(m, "; GeneralIdentifier type tag expected");
        return FALSE;
    }
    if (kind == 0x80) {
        oid value;
        if (!get_oid(m, s, TRUE, &value)) {
            append(m, "; GeneralIdentifier registered OID expected");
            return FALSE;
        }
        x400_encode_oid(&value, text, FALSE);
    } else if (kind == 0xA1) {
        int32_t items_length;
        if (!get_length_length(m, s, &count, &items_length)) {
            append(m, "; while getting GeneralIdentifer descriptive str len");
            return FALSE;
        }
        // Does more than judge the tag: an element of tag 25 puts a space before its text unless
        // the text is empty or full, so "ab" and "cd" become "ab cd". Tag 4 segments join without
        // one.
        auto accept = [&](int32_t tag, form_range) {
            if (tag == 25) {
                if (text->length > 0 && text->length < VSTRING_CAPACITY) text->body[text->length++] = ' ';
                return true;
            }
            return tag == 4;
        };
        auto keep = [&](const uint8_t *p, int32_t n) {
            const int32_t take = std::min(n, VSTRING_CAPACITY - text->length);
            memcpy(text->body + text->length, p, static_cast<size_t>(take));
            text->length += take;
            return true;
        };
        if (!segment_walk(m, s, 1, items_length, kTexts, accept, [&](int32_t n) { return read_portions(m, s, n, keep); }))
            return FALSE;
    } else {
        fail(m, RP_NO, "GeneralIdentifier type tag value expected, got ");
        append_number(m, kind);
        return FALSE;
    }
    // A definite length is compared only after the contents are read, and must match exactly: 10
    // announced and 8 used is refused.
    if (length >= 0) {
        if (position(s) - start != length) {
            fail(m, RP_NO, "Expected GeneralIdentifier length ");
            append_number(m, length);
            append(m, ", got ");
            append_number(m, position(s) - start);
            return FALSE;
        }
        return TRUE;
    }
    // The outer element was never pushed on the reading stack, so its end-of-contents, a zero
    // identifier and a zero length, is consumed here by hand.
    int32_t eoc;
    if (!get_entire_tag(m, s, &eoc, true)) {
        append(m, "; GeneralIdentifier EOC tag expected");
        return FALSE;
    }
    if (eoc != 0) {
        fail(m, RP_NO, "GeneralIdentifier EOC tag value expected, got ");
        append_number(m, eoc);
        return FALSE;
    }
    if (!get_length_length(m, s, &count, &length)) {
        append(m, "; GeneralIdentifier EOC length expected");
        return FALSE;
    }
    if (length != 0) {
        fail(m, RP_NO, "Zero GeneralIdentifier EOC tag length expected, got ");
        append_number(m, length);
        return FALSE;
    }
    return TRUE;
}

}  // namespace vorl::asn1
