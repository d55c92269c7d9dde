/*
 * address.h - the text forms of X.400 O/R addresses and the directory
 * entry of a gateway recipient.
 *
 * The readers append their new nodes after the last node of the caller's
 * list (key code 0, the caller's precedence) and, when they fail, leave
 * the list exactly as it was.  psencode: 0 values as read; 1 every value
 * in its PrintableString escape form; 2 those that are not PrintableStrings;
 * 3 the same, decoded from escapes first where that succeeds.
 *
 * Not part of this build yet: x400_ap_parse gives no tree and
 * X400_from_entry writes nothing (the caller's text stays as it was).
 */
#ifndef VORL_X400_ADDRESS_H
#define VORL_X400_ADDRESS_H

#include "vorl/address/parse.h"
#include "vorl/base.h"
#include "vorl/util/types.h"
#include "vorl/x400/avpl.h"

VORL_BEGIN_DECLS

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

/* Reads /KEY=value/ text (attributes split by "/" or ";", "$" quoting the
 * next character, a doubled separator or "=" standing for itself; "/"
 * before "@" or "%" ends the text).  With rhs_order the new part lists the
 * attributes right to left. */
VORL_API boolean x400_mbx_to_avpl(const vstring *mbx, ORattrvalue **avpl, boolean rhs_order, int32_t precedence,
                                  int32_t psencode);

/* Reads KEY = value pairs separated by ";" ("$" quotes; blanks in names
 * are dropped, around values cut). */
VORL_API boolean x400_presentation_to_avpl(const vstring *present, ORattrvalue **avpl, int32_t precedence,
                                           boolean psencode);

/* Reads country*ADMD[*PRMD] into C, ADMD and PRMD nodes. */
VORL_API boolean x400_gblid_to_avpl(const vstring *id, ORattrvalue **avpl, int32_t precedence, boolean psencode);

/* Reads a personal name given.initials.surname into surname, given-name and
 * initials nodes: key code (keystem / 1000) * 1000 + key_s, key_g or key_i,
 * or, where that key is 0, the name "S", "G" or "I".  Mode bit 1: a
 * one-letter first piece is a given name. */
VORL_API boolean x400_pn_decode(const vstring *pn, ORattrvalue **avpl, int32_t precedence, int32_t key_s,
                                int32_t key_g, int32_t key_i, int32_t keystem, int32_t mode);

/* Writes the personal name of the S, G, I attributes ('John.P.Smith'), the
 * free-form name and the telephone number.  -1: no valid name (or one
 * that does not fit, or decodes to CR, LF or NUL), outputs unchanged; 0:
 * the list holds other attributes; 1; 2: with FFN or TN. */
VORL_API int x400_pn_encode(ORattrvalue **avpl, vstring *pn, vstring *ffns, vstring *tns, int32_t mode);

/* Splits the RFC 822 domain-defined attribute (key number key_dd, or
 * 0 for an unidentified 'DD.RFC822') longer than 128 characters into it
 * and a "C1" continuation. */
VORL_API void x400_dd_rfc822_encode(ORattrvalue **avpl, int32_t key_dd);

/* Joins the attribute and its "C0" to "C3" continuations into its first
 * node; nothing is joined when the whole would pass 252 characters. */
VORL_API void x400_dd_rfc822_decode(ORattrvalue **avpl, int32_t key_dd);

/* The RFC 822 address of a directory entry: the route, the attribute list
 * as a quoted local part of "/KEY=value" pairs by the key table of the
 * entry's mode, then "@" and the domain. */
VORL_API void X400_from_entry(const X400_entry_record *entry, bigvstring *address);

VORL_END_DECLS

#endif
