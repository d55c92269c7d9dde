/*
 * oid.h - object identifiers: their dotted and labelled text forms,
 * comparison with a wildcard arc, lookup in a caller's table.
 *
 * An oid holds at most 20 arcs (the routines use |length|), each an
 * unsigned 96-bit number in three 32-bit words, least significant first.
 * The labelled form names each arc by the label the database's label tree
 * ("VORL_TABLE:oids.dat") gives it: "iso(1) member-body(2) (3)".
 */
#ifndef VORL_CHARSET_OID_H
#define VORL_CHARSET_OID_H

#include "vorl/util/types.h"

#define OID_MAX_ARCS 20
#define OID_VALUE_WORDS 3

typedef struct oid_value {
    uint32_t digits[OID_VALUE_WORDS];
} oid_value;

typedef struct oid {
    int32_t length;
    oid_value arcs[OID_MAX_ARCS];
} oid;

typedef struct oid_list {
    oid value;
    struct oid_list *link;
} oid_list;

VORL_BEGIN_DECLS

/* The wildcard arc: most significant word all ones, the others 0. */
VORL_API extern const oid_value x400_any_oid_value;

/* The text form: dotted, or labelled when labels is true. */
VORL_API void x400_encode_oid(const oid *oid_number, vstring *oid_string, boolean labels);
/* True when at least one arc was read and nothing failed. */
VORL_API boolean x400_decode_oid(const vstring *oid_string, oid *oid_number);
/* Same arc count and every arc equal (a wildcard arc of second matches
 * anything). */
VORL_API boolean x400_compare_oid(const oid *first, const oid *second);
/* The number (from 1) of the first matching entry; 0 none. */
VORL_API int x400_find_oid(const oid *oid_number, const oid *oid_table, int oid_table_length);
/* Frees every node (each taken with malloc); *list ends null. */
VORL_API void x400_dispose_oid_list(oid_list **list);
VORL_API oid *pointer_to_oid_array(void *p);

VORL_END_DECLS

#endif
