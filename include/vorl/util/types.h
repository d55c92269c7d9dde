/*
 * types.h - the counted strings and small records of the core runtime.
 *
 * Every module passes text as counted strings of fixed capacity: a 32-bit
 * signed length followed by a body two bytes longer than the capacity, so
 * that a terminating NUL always fits behind a full text.  The layouts are
 * fixed byte for byte because the compiled configuration image holds them.
 *
 *   type           length  body    pad  size    capacity
 *   vstring        4       254     2    260     252
 *   bigvstring     4       8194    2    8200    8192
 *   hugevstring    4       10242   2    10248   10240
 *   shortvstring   4       42+2    -    48      42
 *   optionvstring  4       82      2    88      80
 *
 * List nodes (vstringl, bigvstringl) hold host pointers and never go into
 * a stored format as they are.
 */
#ifndef VORL_UTIL_TYPES_H
#define VORL_UTIL_TYPES_H

#include "vorl/base.h"

#define VSTRING_CAPACITY 252
#define BIGVSTRING_CAPACITY 8192
#define HUGEVSTRING_CAPACITY 10240
#define SHORTVSTRING_CAPACITY 42
#define OPTIONVSTRING_CAPACITY 80

typedef struct vstring {
    int32_t length;
    char body[VSTRING_CAPACITY + 2];
    char pad[2];
} vstring;

typedef struct bigvstring {
    int32_t length;
    char body[BIGVSTRING_CAPACITY + 2];
    char pad[2];
} bigvstring;

typedef struct hugevstring {
    int32_t length;
    char body[HUGEVSTRING_CAPACITY + 2];
    char pad[2];
} hugevstring;

/* In keyword tables the low byte of the length is the name length and the
 * next byte the shortest abbreviation accepted.  The stored layout is a
 * 42-byte body and a 2-byte pad; both are one array here, so that the NUL
 * behind a full text lies inside the body. */
typedef struct shortvstring {
    int32_t length;
    char body[SHORTVSTRING_CAPACITY + 2];
} shortvstring;

typedef struct optionvstring {
    int32_t length;
    char body[OPTIONVSTRING_CAPACITY + 2];
    char pad[2];
} optionvstring;

/* A fixed 40-character field, blank-padded, no length word. */
typedef char shortalfa[40];

/* A channel name: 32 bytes padded with blanks or NULs, no length word. */
typedef char ch_chancode[32];

/* A set of byte values: count is the number of bit words in use (0 to 8);
 * byte c is a member when c / 32 < count and bit c % 32 of bits[c / 32] is set. */
typedef struct charset {
    int32_t count;
    uint32_t bits[8];
} charset;

/* List nodes: link to the next node, prev where a list keeps one, index free
 * for the list's owner. */
typedef struct vstringl {
    struct vstringl *link;
    struct vstringl *prev;
    void *index;
    vstring val;
} vstringl;

typedef struct bigvstringl {
    struct bigvstringl *link;
    struct bigvstringl *prev;
    void *index;
    bigvstring val;
} bigvstringl;

/* A slice of the text of one vstringl node: link is the node (null for the
 * empty slice), base the 0-based offset of the first character. */
typedef struct segstring {
    vstringl *link;
    int32_t base;
    int32_t length;
} segstring;

/* The reply value nearly every internal routine returns: below 128 is
 * success, 128 and above failure. */
typedef int32_t rp_replyval;

#ifdef __cplusplus
static_assert(sizeof(vstring) == 260, "vstring layout");
static_assert(sizeof(bigvstring) == 8200, "bigvstring layout");
static_assert(sizeof(hugevstring) == 10248, "hugevstring layout");
static_assert(sizeof(shortvstring) == 48, "shortvstring layout");
static_assert(sizeof(optionvstring) == 88, "optionvstring layout");
static_assert(sizeof(charset) == 36, "charset layout");
#endif

#endif
