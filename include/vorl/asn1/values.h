/*
 * values.h - BER values on streams: NULL, BOOLEAN, INTEGER, ENUMERATED,
 * object identifiers, bit strings, octet and character strings (whole or
 * in chunks), the GeneralIdentifier, UTCTime, GeneralizedTime and EXTERNAL.
 *
 * Readers take an input stream; with implicit true (or an eid of -2 for a
 * primitive, -1 for a constructed identifier) the caller has read the
 * identifier and the reader starts at the length; with eid > 0 the reader
 * reads the identifier and requires that tag number.  Writers write
 * primitive, definite-length elements; with implicit true (or an id <= 0)
 * the caller has written the identifier.
 *
 * Integers and enumerations are 32-bit signed.  An object identifier is
 * written and read in the standard form, its first subidentifier being
 * 40 x arc 1 + arc 2 in base 128 (arcs of up to 96 bits, at most 20).  A
 * bit string travels in a vstring whose length counts bits (2,016 at
 * most), packed from the top bit of the first octet.  Strings keep as many
 * octets as the target holds and read and drop the rest, so the stream
 * always stands after the element.
 *
 * Failures: readers return false (the time readers -1, or 0 for a value
 * read but not a valid time) with the value (201 for a reader's own
 * check) and the text in the gateway module's reply record; a failure of
 * a nested step keeps its value and appends a phrase starting "; ".  A
 * reader failing a check of the length has consumed the identifier and
 * the length octets, not the contents.
 *
 * These routines are the 1988 gateway module's instance, like stream.h's.
 */
#ifndef VORL_ASN1_VALUES_H
#define VORL_ASN1_VALUES_H

#include "vorl/asn1/stream.h"
#include "vorl/charset/oid.h"
#include "vorl/time_vector.h"

/* The largest bit string kept, in bits. */
#define BITSTRING_MAX_BITS (VSTRING_CAPACITY * 8)
/* The largest chunk handed to a get_string_chunks routine. */
#define STRING_CHUNK_MAX 8190
/* external_position2 when no check of the encoding is made at closing. */
#define EXTERNAL_NO_CHECK 2147483647

/* Receives a chunk of a string; end_of_line tells whether a line ends
 * with it.  True to go on. */
typedef boolean (*string_chunk_routine)(void *context, bigvstring *chunk, boolean end_of_line);

VORL_BEGIN_DECLS

/* ---- scalars, object identifiers, bit strings ---- */

VORL_API boolean get_null(stream_type *stream, boolean implicit);
VORL_API void put_null(stream_type *stream, boolean implicit);
VORL_API boolean get_boolean(stream_type *stream, boolean implicit, boolean *value);
VORL_API void put_boolean(stream_type *stream, boolean implicit, boolean value);
VORL_API boolean get_integer(stream_type *stream, boolean implicit, int32_t *value);
VORL_API void put_integer(stream_type *stream, boolean implicit, int32_t value);
VORL_API boolean get_enumerated(stream_type *stream, boolean implicit, int32_t *value);
VORL_API void put_enumerated(stream_type *stream, boolean implicit, int32_t value);
VORL_API boolean get_oid(stream_type *stream, boolean implicit, oid *value);
/* Writes |length| arcs (a missing second arc as 0); a length of 128
 * content octets or more in the long form. */
VORL_API void put_oid(stream_type *stream, boolean implicit, const oid *value);
/* The object identifier of the content octets. */
VORL_API boolean get_oid_string(const bigvstring *octets, oid *value);
VORL_API boolean get_bitstring(stream_type *stream, int32_t eid, vstring *bits);
VORL_API void put_bitstring(stream_type *stream, boolean implicit, const vstring *bits);

/* ---- strings ---- */

VORL_API boolean get_vstring(stream_type *stream, int32_t eid, vstring *text);
VORL_API boolean get_bigvstring(stream_type *stream, int32_t eid, bigvstring *text);
VORL_API void put_vstring(stream_type *stream, int32_t id, const vstring *text);
VORL_API void put_vstring_limit(stream_type *stream, int32_t id, const vstring *text, int32_t limit);
VORL_API void put_bigvstring(stream_type *stream, int32_t id, const bigvstring *text);
VORL_API void put_bigvstring_limit(stream_type *stream, int32_t id, const bigvstring *text, int32_t limit);
/* The string in chunks of at most 8,190 octets, split after term2, and
 * before an octet other than term2 that follows term1 (-1: no octet). An
 * eid of 2,147,483,647 accepts any identifier. */
VORL_API boolean get_string_chunks(stream_type *stream, int32_t eid, int32_t term1, int32_t term2, void *context,
                                   string_chunk_routine out_chunk);
/* A GeneralIdentifier whose identifier the caller has read: the dotted
 * form of a registered identifier, or the descriptive strings joined by
 * blanks. */
VORL_API boolean get_general(stream_type *stream, vstring *text);

/* ---- times: 1 a good value, 0 read but not a valid time, -1 unreadable ---- */

VORL_API int32_t get_utc_time(stream_type *stream, int32_t eid, time_vector *tv);
VORL_API void put_utc_time(stream_type *stream, boolean implicit, const time_vector *tv);
VORL_API int32_t get_generalized_time(stream_type *stream, int32_t eid, time_vector *tv);
VORL_API void put_generalized_time(stream_type *stream, boolean implicit, const time_vector *tv);

/* ---- EXTERNAL ---- */

/* Opens an EXTERNAL and positions *external_stream for its data.  The
 * table holds entries numbered l1 to u1 (oid_table points at entry l1); an
 * entry whose arc count is negative marks octet-aligned data that is
 * itself BER, read through a stream of its own chained into main_stream.
 * *oid_index is the number of the entry the direct reference matches, or
 * 0. */
VORL_API boolean get_external_begin(stream_type *main_stream, boolean implicit, int64_t *external_position1,
                                    int32_t *external_length1, int64_t *external_position2,
                                    int32_t *external_length2, oid *dir_ref_oid, boolean *dir_ref_present,
                                    stream_type **external_stream, int32_t l1, int32_t u1, const oid *oid_table,
                                    int32_t *oid_index);
/* Closes it: frees a stream of its own, and with ok checks the lengths and
 * end-of-contents octets of the encoding and the EXTERNAL. */
VORL_API boolean get_external_end(stream_type *main_stream, int64_t external_position1, int32_t external_length1,
                                  int64_t external_position2, int32_t external_length2,
                                  stream_type *external_stream, boolean ok);

VORL_END_DECLS

#endif
