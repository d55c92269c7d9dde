/*
 * alias.h - the alias layer: handing out the members of an alias or list
 * one at a time, with the subaddress of the expanded address carried into
 * each member.
 *
 * A lookup that finds an alias leaves its lookup state with the caller:
 * where the members come from (alias_using), the member entry numbers of
 * the alias file (alias_entry up to, not including, alias_last; member n is
 * the string-pool index alias_member[n - 1] of the master record), the URL
 * context of a list being read (alias_index), and one line of members with
 * its 1-based read position (alias_line, alias_lineptr).  mmc_next_user
 * takes that state by reference and yields one member per call.
 *
 * Member patterns: a "*" right after one of the separators "+", "/", "="
 * or the configured subaddress character (SUBADDRESS_CHAR), or at the
 * start of the pattern or after "!", "%" or ":", marks where the subaddress
 * goes; one digit after the "*" picks one element of the subaddress
 * (0-based, elements separated by the subaddress character).  With an
 * empty subaddress the mark and its separator both vanish.
 *
 * Every result is a vstring of at most 252 characters, cut silently there
 * as the counted strings are.  Nothing is reported.
 */
#ifndef VORL_ADDRESS_ALIAS_H
#define VORL_ADDRESS_ALIAS_H

#include "vorl/base.h"
#include "vorl/util/types.h"

struct mm_context;

VORL_BEGIN_DECLS

/* Where the members of a found alias come from. */
typedef enum mm_alias_using {
    mm_using_file = 0, /* a list opened through the URL layer (context alias_index) */
    mm_using_pool = 1, /* the alias file's member entries alias_entry .. alias_last - 1 */
    mm_using_line = 2  /* the comma-separated items of alias_line */
} mm_alias_using;

/* Appends to addr the length characters at Ptr (nothing when Ptr is null or
 * length is 0 or less), putting mbox_subaddress where the pattern marks it
 * (see above).  A separator not followed by a mark is copied; a "*"
 * anywhere else is copied, and a second "*" right after a mark cancels the
 * mark (the separator and one "*" are written).  A null mbox_subaddress, or
 * one whose length is negative, counts as empty: callers that want no
 * insertion at all do not call this routine.  The subaddress character is
 * the first character of mailer_configuration.subaddress_char of the loaded
 * configuration (none before a configuration is loaded). */
VORL_API void mm_catsubaddress(vstring *addr, const char *Ptr, int32_t length, const vstring *mbox_subaddress);

/* Sets addr to the next member of the alias whose lookup state is given
 * (alias_using one of mm_alias_using) and returns 1, or returns 0 when the
 * members are exhausted (addr then empty).  pat_addr (may be null) is
 * emptied first and, when mbox_subaddress has a length of 0 or more, gets
 * the member as written while addr gets it with the subaddress put in by
 * mm_catsubaddress; a negative length (or a null mbox_subaddress) hands the
 * member out as written.
 *   mm_using_pool: member alias_entry, which then advances; 0 once it has
 *     reached alias_last (or lies outside the member table).
 *   mm_using_file: the next comma-separated item of the list's lines (a
 *     line ending in a backslash goes on at the next; empty items and empty
 *     lines passed over), alias_line and alias_lineptr holding the current
 *     line; at the end of the list the URL context is closed with
 *     mm_url_same and alias_index set to 0, so a further call gives 0.
 *   mm_using_line: the next comma-separated item of alias_line (empty items
 *     passed over, no further lines read).
 * With check_mail_off set, a member whose address (as handed out) contains
 * the configured MAIL_OFF text, compared without regard to case, is passed
 * over for the next one; an empty MAIL_OFF text passes nothing over.  In
 * line mode without a subaddress (negative length) the item is handed out
 * without that test.  alias_context is the submission context whose list
 * reading this is (may be null). */
VORL_API int32_t mmc_next_user(vstring *addr, vstring *pat_addr, int32_t *alias_entry, int32_t alias_last,
                               struct mm_context *alias_context, int32_t *alias_index, int32_t alias_using,
                               bigvstring *alias_line, int32_t *alias_lineptr, const vstring *mbox_subaddress,
                               boolean check_mail_off);

VORL_END_DECLS

#endif
