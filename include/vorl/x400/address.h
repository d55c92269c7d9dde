/*
 * address.h - X.400 O/R addresses as attribute-value lists: the list
 * node, the key table entry, the directory entry of a gateway recipient,
 * and the routines that read an RFC 822 local part as an O/R address and
 * write an entry back as an RFC 822 address.
 *
 * An attribute-value list is a chain of ORattrvalue nodes through link,
 * in the order the attributes were written.  Nodes come from malloc; a
 * list is owned by whoever holds its head and is freed with
 * x400_disp_avpl, never node by node.
 *
 * Key tables are arrays of ORkeyname sorted by name; a key is named by its
 * 1-based position.  A decoded attribute's keycode is the entry's
 * keycodemult * 1000 + its position, so keycode % 1000 names the key.
 *
 * The O/R reading and the directory rendering are not part of this
 * build: x400_ap_parse gives no tree, x400_mbx_to_avpl builds no list and
 * answers false, x400_avpl_key_decode decodes nothing, X400_from_entry
 * writes nothing (the caller's text stays as it was, so an empty text
 * stays empty).  x400_disp_avpl frees a list fully.
 */
#ifndef VORL_X400_ADDRESS_H
#define VORL_X400_ADDRESS_H

#include "vorl/address/parse.h"
#include "vorl/base.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* One attribute: keycode 0 until decoded; attrnam the attribute's name as
 * written (empty once decoded), attrval its value. */
typedef struct ORattrvalue {
    struct ORattrvalue *link;
    int32_t keycode;
    vstring attrnam;
    vstring attrval;
} ORattrvalue;

#define OR_KEYNAME_LENGTH 18

/* One key of a key table: the name (length characters of body, at most
 * 18), its encoding class and its key-code multiplier. */
typedef struct ORkeyname {
    int32_t length;
    char body[OR_KEYNAME_LENGTH];
    int32_t encoding;
    int32_t keycodemult;
} ORkeyname;

/* What kind of gateway recipient a directory entry describes. */
typedef enum X400_entry_mode {
    db_mode = 0,
    fax_mode = 1,
    mr_mode = 2,
    prt_mode = 3,
    x400_mode = 4
} X400_entry_mode;

/* A directory entry: the mode, the domain and source route of the
 * RFC 822 form, and the attribute list from avpl_root (first node) to
 * avpl (last node), both null for an empty list. */
typedef struct X400_entry_record {
    X400_entry_mode entry_mode;
    vstring domain;
    vstring route;
    ORattrvalue *avpl_root;
    ORattrvalue *avpl;
} X400_entry_record;

/* Parses text as an RFC 822 address list without a default domain; the
 * tree (freed by ap_dispose_address_list) or null. */
VORL_API ap_address_list *x400_ap_parse(const bigvstring *text);

/* Parses an O/R address written as slash- or semicolon-separated
 * KEY=value pairs, appending one node per attribute to *list (reverse:
 * prepending in reverse order); encoding selects how values are decoded.
 * False on a syntax error. */
VORL_API boolean x400_mbx_to_avpl(const vstring *text, ORattrvalue **list, boolean reverse, int32_t flags,
                                  int32_t encoding);

/* Gives every node of the list whose keycode is 0 and whose name matches
 * one of the keys first to last of table the code keycodemult * 1000 +
 * position; a node that matches none gets default_key's code (0: none). */
VORL_API void x400_avpl_key_decode(ORattrvalue *list, int32_t first, int32_t last, const ORkeyname *table,
                                   int32_t default_key);

/* Frees the whole list *head (null is fine) and sets *head to null. */
VORL_API void x400_disp_avpl(ORattrvalue **head);

/* The RFC 822 address of a directory entry: the route, the attribute list
 * as a quoted local part of "/KEY=value" pairs by the key table of the
 * entry's mode, then "@" and the domain. */
VORL_API void X400_from_entry(const X400_entry_record *entry, bigvstring *address);

VORL_END_DECLS

#endif
