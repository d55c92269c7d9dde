/*
 * avpl.h - X.400 O/R addresses as attribute-value pair lists.
 *
 * An attribute-value list is a chain of ORattrvalue nodes through link.
 * Nodes come from the free-node cache (x400_new_avpl_cache) or malloc and
 * go back through x400_dispose_avpl_cache or, for a whole list,
 * x400_disp_avpl.  A list is owned by whoever holds its head.
 *
 * A key table is an array of ORkeyname entries addressed by key number:
 * key k is element k - keyfirst.  Entries ascend in the order of
 * x400_strrank, are unique under it, and a keyword ending in "." is a
 * prefix key ("DD." identifies 'DD.RFC822', leaving the name "RFC822").
 * An identified node's keycode is keycodemult * 1000 + key number, so
 * keycode % 1000 names the key and 0 there means not identified.
 */
#ifndef VORL_X400_AVPL_H
#define VORL_X400_AVPL_H

#include <stdio.h>

#include "vorl/base.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* One attribute: its name as written (after identification what follows
 * the key prefix), at most 40 characters, and its value. */
typedef struct ORattrvalue {
    struct ORattrvalue *link;
    int32_t keycode;
    int32_t precedence;
    shortvstring attrnam;
    vstring attrval;
} ORattrvalue;

#define OR_KEYNAME_LENGTH 18
#define OR_ATTRNAM_MAX 40

/* The value class of a key. */
typedef enum EBNFencodings {
    enc_ps = 0, /* PrintableString */
    enc_as = 1, /* any text */
    enc_ns = 2, /* NumericString */
    enc_tx = 3, /* teletex text, not tested */
    enc_tp = 4, /* PrintableString, optionally "*" and a teletex form */
    enc_pd = 5, /* postal lines split by "|", optionally "*" and teletex */
    enc_li = 6, /* labelled integer */
    enc_pa = 7  /* presentation address, not tested */
} EBNFencodings;

/* One key of a key table: the keyword (length characters of body). */
typedef struct ORkeyname {
    int32_t length;
    char body[OR_KEYNAME_LENGTH];
    int32_t encoding;
    int32_t keycodemult;
} ORkeyname;

typedef enum x400_compare_result {
    x400_equal = 0,
    x400_not_equal = 1,
    x400_left_subset = 2, /* every left attribute is in the right, which has more */
    x400_right_subset = 3
} x400_compare_result;

/* A set of key numbers 0 to 255. */
typedef struct x400_key_set {
    uint32_t bits[8];
} x400_key_set;

/* Stores a node from the cache, or a new one (null when memory is out);
 * its contents are undefined. */
VORL_API void x400_new_avpl_cache(ORattrvalue **node);
/* Gives the node back (nothing for null); *node becomes null. */
VORL_API void x400_dispose_avpl_cache(ORattrvalue **node);
/* Gives back every node of the list; the head becomes null. */
VORL_API void x400_disp_avpl(ORattrvalue **head);

/* *dst := a copy of src (the former *dst is not released). */
VORL_API void x400_copy_avpl(ORattrvalue **dst, const ORattrvalue *src);
/* Links a copy of src after the last node of *dst. */
VORL_API void x400_cat_avpl(ORattrvalue **dst, const ORattrvalue *src);

/* One line per node: keyword (or key number), precedence, name, value. */
VORL_API void x400_dump_avpl(FILE *out, const ORattrvalue *list, int32_t keyfirst, int32_t keylast,
                             const ORkeyname *keytable);

/* Name against keyword, folding ASCII letters: equality, and the key
 * table's order (-1, 0, 1; a prefix first). */
VORL_API boolean x400_streq(const shortvstring *name, const ORkeyname *key);
VORL_API int x400_strrank(const shortvstring *name, const ORkeyname *key);

/* The canonical order of two nodes (-1: a first): key code; names when
 * the codes are 0 or rankvalues; precedence; with rankvalues the values. */
VORL_API int x400_rank(const ORattrvalue *a, const ORattrvalue *b, boolean rankvalues);

/* Sorts the list stably in place; its first node's storage stays first.
 * With nodup a node equal to its predecessor (values too) is dropped. */
VORL_API void x400_sort_avpl(ORattrvalue *first, boolean nodup);

/* Compares two lists (sorting both), skipping attributes whose name
 * stands between "|" in ignore. */
VORL_API x400_compare_result x400_compare_avpl(ORattrvalue *left, ORattrvalue *right, const vstring *ignore);

/* Identifies the nodes whose key code is 0 against keys keyfirst to
 * keylast of the table; a node not found takes unknown_stem when that key
 * is in range.  A value outside the key's class leaves the node as it is. */
VORL_API void x400_avpl_key_decode(ORattrvalue *list, int32_t keyfirst, int32_t keylast, const ORkeyname *keytable,
                                   int32_t unknown_stem);

/* True when every node is identified; keys holds their key numbers. */
VORL_API boolean x400_check_avpl_decode(const ORattrvalue *list, x400_key_set *keys);

/* Gives every identified node in keyfirst..keylast its keyword back before
 * its name (cut at 40); its key code becomes keycodemult * 1000. */
VORL_API void x400_avpl_key_encode(ORattrvalue *list, int32_t keyfirst, int32_t keylast, const ORkeyname *keytable);

/* True when no node is left with a key number. */
VORL_API boolean x400_check_avpl_encode(const ORattrvalue *list);

/* Appends the list as /KEY=value/ text to mbx ("$" before "%", "/", "=",
 * ";" and "$" in names and before "/", "=", ";" and "$" in values); with
 * rhs_order last attribute first; with usekeytable identified nodes get
 * their keyword.  False, with mbx as it was, when the text does not fit. */
VORL_API boolean x400_avpl_to_mbx(ORattrvalue *avpl, vstring *mbx, boolean rhs_order, boolean usekeytable,
                                  int32_t keyfirst, int32_t keylast, const ORkeyname *keytable);

VORL_END_DECLS

#endif
