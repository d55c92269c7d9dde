/*
 * inline_options.h - option lists parsed from inline NAME=value text.
 *
 * Inline option text is a run of NAME=value items separated by ";", on one
 * or more lines: a double-quoted string or a backslash protects any
 * character; parenthesised comments, nested to any depth, vanish; unquoted
 * tabs, blanks, ")", ",", ":", "<" and ">" vanish from names and values.
 * The first "=" of an item switches from the name to the value; names keep
 * their first 80 characters.  Items become records of an ordinary option
 * list (options.h): groupname false, optpart -1, values packed into the
 * list's shared storage nodes.  An item without a name gives a record with
 * an empty name, which every lookup skips.
 *
 * The parse is incremental: the caller feeds line after line, and a quoted
 * string, a comment or an item may run across a line end.  The state holds
 * no memory of its own; the records and nodes belong to the list, which the
 * caller frees with dispose_options.  Nothing here reports; a record or
 * node that cannot be allocated is left out silently.
 */
#ifndef VORL_UTIL_INLINE_OPTIONS_H
#define VORL_UTIL_INLINE_OPTIONS_H

#include "vorl/util/options.h"
#include "vorl/util/types.h"

typedef enum vstring_option_places { inname = 0, invalue = 1 } vstring_option_places;

/* The parser's state, owned by the caller and kept between calls. */
typedef struct vstring_option_state {
    boolean quoted;              /* inside a double-quoted string */
    boolean literal;             /* the previous character was a backslash */
    vstring_option_places place; /* where characters go */
    bigvstringl *sptr;           /* the storage node values are packed into */
    int32_t comment_index;       /* depth of nested parentheses */
    option *option_current;      /* the record being filled, or null */
    option *option_last;         /* the last record of the list */
} vstring_option_state;

VORL_BEGIN_DECLS

/* Parses the characters of line.  With first true the parse starts afresh:
 * *option_first is set to null (a list still held there must be freed
 * before) and the state is reset; with first false the text continues the
 * previous call's, records being appended to the same list. */
VORL_API void vstring_options(const vstring *line, boolean first, option **option_first,
                              vstring_option_state *state);
VORL_API void bigvstring_options(const bigvstring *line, boolean first, option **option_first,
                                 vstring_option_state *state);

VORL_END_DECLS

#endif
