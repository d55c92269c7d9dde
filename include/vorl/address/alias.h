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
 *
 * Keywords.
 * An alias or list definition may carry keyword members ahead of its
 * addresses: "[name] argument".  The name is folded (blanks and tabs left
 * out, lower case, blank-padded to 32 characters) and looked up in the
 * keyword table; mm_alias_keyword applies one keyword to the values the
 * calling lookup keeps for the alias and returns what the lookup is to do.
 *
 * mm_alias_keyword_name (text, length, name): folds the text between the
 *   brackets into name (32 characters and a NUL).
 * mm_alias_keyword_member (member, name, argument): true for a keyword
 *   member (longer than three characters, "[" first, a "]" somewhere);
 *   then name holds the folded name and argument the text after the first
 *   "]" without its leading blanks and tabs (cut at 252).
 * mm_alias_keyword_action (name): the action number 1 to 58 of a folded
 *   name, 0 when the table does not hold it.
 * mm_alias_keyword (context, keyword_name_, keyword_argument, expanding,
 *   ..., arguments): applies one keyword (see the argument list below);
 *   returns one of the MM_KEYWORD_ results, or for a filter that could not
 *   be loaded the failure of mm_process_sieve_file.  context may be null.
 * mm_he_read_line (hcontext, line, daflags): the line reader of header
 *   addition files: the next line of the context's mm_option_file; 9 for
 *   a line, 139 at the end.
 * mm_dispose_header_additions (context): frees the records chained from
 *   the context's mm_last_header_addition; the chain ends null.
 *
 * Lookup and expansion.
 * An address that routes to a local channel may name an alias in one of
 * four sources: the personal alias database, the name table, the system
 * alias database and the alias file of the master record.  A lookup finds
 * one alias in one source, applies its keyword members and leaves the
 * member reading state for mmc_next_user (see the lookup results below).
 * mmc_expand_alias tries the sources in the order the digits of
 * ALIAS_MAGIC give (least significant first: 1 personal database, 2 name
 * table, 3 system database, 4 alias file) under every name variant of the
 * address, and expands each member one level further until an address is
 * found in no source; those final addresses go to the caller's callback.
 * An expansion keeps its level state on the heap, hands out an address
 * that is already being expanded further up (with the same sources
 * allowed) instead of expanding it again, and gives up with
 * MM_ALIAS_BUDGET_SPENT after MM_ALIAS_LOOKUP_BUDGET lookups.
 *
 * Diagnostics: lookup failures are written at the context's debug level 1
 * or more, the expansion trace at 2 or more; with the context's debug level 2 or more, one stamped line
 * per step on the debug output.
 */
#ifndef VORL_ADDRESS_ALIAS_H
#define VORL_ADDRESS_ALIAS_H

#include "vorl/base.h"
#include "vorl/header/model.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

struct mm_context;
struct mm_sieve;

/* Values that travel with every address an alias expands to. */
typedef struct mm_alias_arguments {
    vstring precedence;
    vstring sensitivity;
    vstring importance;
    vstring deferred; /* RFC 822 date-time */
    vstring expiry;   /* RFC 822 date-time, optionally followed by "^", "&" or "*" */
    vstring priority;
    vstring conversion_tag;
} mm_alias_arguments;

/* One header read from a header addition file; the records of a
 * submission are chained from the context's mm_last_header_addition. */
typedef struct mm_header_addition_record {
    struct mm_header_addition_record *link;
    he_header header;
} mm_header_addition_record;

/* Status bits of an alias (os_status_bits). */
#define MM_ALIAS_STATUS_PUBLIC 0x40000000           /* the header shows the alias address */
#define MM_ALIAS_STATUS_HEADER_EXPANSION 0x20000000 /* the header shows the expanded addresses */

/* Receipt flags (delivery_receipt): delay notifications asked for. */
#define MM_RECEIPT_DELAY 16

/* Hold flags (holdit). */
#define MM_HOLD_ADDRESSES 1 /* hold the addresses the alias expands to */
#define MM_HOLD_REPROCESS 2 /* hand the alias to later reprocessing */

/* Results of mm_alias_keyword. */
#define MM_KEYWORD_APPLIED 1        /* applied or ignored: go on */
#define MM_KEYWORD_MODERATOR 2      /* the originator moderates the list */
#define MM_KEYWORD_EXPANDABLE 3     /* the list may be expanded */
#define MM_KEYWORD_CANNOT_OPEN 0    /* a list or header addition file cannot be opened or read */
#define MM_KEYWORD_LOCKED (-1)      /* a list the keyword names is locked */
#define MM_KEYWORD_REFUSED (-2)     /* may not post, or may not be expanded */
#define MM_KEYWORD_TO_MODERATOR (-3) /* the posting goes to the moderator */
#define MM_KEYWORD_BLOCKLIMIT (-6)  /* the message exceeds the block limit */
#define MM_KEYWORD_LINELIMIT (-7)   /* the message exceeds the line limit */
#define MM_KEYWORD_FILTER_STORE (-8)  /* filter URL: store naming failure -2 */
#define MM_KEYWORD_FILTER_NAMING (-9) /* filter URL: store naming failure -1 */
#define MM_KEYWORD_REPROCESS (-11)  /* process the alias later, by reprocessing */

/* Bits of option INCLUDE_CONNECTIONINFO, one per mapping keyword. */
#define MM_CONNINFO_AUTH_MAPPING 1
#define MM_CONNINFO_MODERATOR_MAPPING 2
#define MM_CONNINFO_CANT_MAPPING 4
#define MM_CONNINFO_DEFERRED_MAPPING 8
#define MM_CONNINFO_DIRECT_MAPPING 16
#define MM_CONNINFO_HOLD_MAPPING 32
#define MM_CONNINFO_NOHOLD_MAPPING 64

/* The width of a folded keyword name (a NUL follows). */
#define MM_ALIAS_KEYWORD_WIDTH 32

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

VORL_API void mm_alias_keyword_name(const char *text, int32_t length, char name[MM_ALIAS_KEYWORD_WIDTH + 1]);
VORL_API boolean mm_alias_keyword_member(const vstring *member, char name[MM_ALIAS_KEYWORD_WIDTH + 1],
                                         vstring *argument);
VORL_API int32_t mm_alias_keyword_action(const char *keyword_name_);

/* The in-out values are owned by the calling lookup and only the keywords
 * that name them change them; keyword_argument may be rewritten in place. */
VORL_API int32_t mm_alias_keyword(struct mm_context *context, const char *keyword_name_,
                                  vstring *keyword_argument, boolean expanding, boolean *receivedfor,
                                  boolean *receivedfrom, vstring *sequence_file_name, boolean *sequence_prefix,
                                  boolean *sequence_strip, int32_t *status_bits, boolean *originator_reply,
                                  int32_t *suppress_delivery, int32_t *suppress_read, vstring *private_name,
                                  vstring *moderator_address, vstring *username, vstring *list_tag,
                                  vstring *list_name, vstring *digest_delta, vstring *envelope_from,
                                  int32_t *holdit, int32_t *delivery_receipt, struct mm_sieve **sieve,
                                  mm_header_addition_record **header_addition, boolean private_list,
                                  mm_alias_arguments *arguments);

VORL_API rp_replyval mm_he_read_line(void *hcontext, bigvstring *line, da_flags *daflags);
/* Frees the context's chain of header addition records (null allowed). */
VORL_API void mm_dispose_header_additions(struct mm_context *context);

/* Results of the alias lookups (and of mmc_expand_alias when nothing was
 * handed out); keyword failures (MM_KEYWORD_ values, filter failures) are
 * passed on as they are. */
#define MM_ALIAS_FOUND 1
#define MM_ALIAS_NOT_FOUND 0
#define MM_ALIAS_LOCKED (-1)        /* the list, or a list a keyword names, is locked */
#define MM_ALIAS_REFUSED (-2)       /* may not post, or the list may not be expanded */
#define MM_ALIAS_NO_MODERATOR (-3)  /* the posting goes to a moderator, but none is named */
#define MM_ALIAS_NO_LIST (-4)       /* the list URL cannot be resolved or the list file is missing */
#define MM_ALIAS_UNREADABLE (-5)    /* a list cannot be opened while reprocessing or expanding */
#define MM_ALIAS_DATABASE (-10)     /* the alias database cannot be read */
#define MM_ALIAS_REPROCESS (-11)    /* a list cannot be opened now: hand the alias to reprocessing */
#define MM_ALIAS_DATABASE_TEMPORARY (-12) /* the system database cannot be read, USE_ALIAS_DATABASE=2 */
#define MM_ALIAS_BUDGET_SPENT (-13) /* an expansion needed more than MM_ALIAS_LOOKUP_BUDGET lookups */

/* The most lookups one expansion may make (every source and name variant
 * tried counts once). */
#define MM_ALIAS_LOOKUP_BUDGET 1000000

/* Receipt flags set by the lookups for a list whose receipts are
 * suppressed. */
#define MM_RECEIPT_SUCCESS 8
#define MM_RECEIPT_FAILURE 2
#define MM_RECEIPT_RELAYED 32
#define MM_RECEIPT_LIST 256

/* The callback of an expansion: once per final address. */
typedef void (*mm_expansion_callback)(void *pcontext, const vstring *expansion);

/* Looks adr up in the alias file's table.  On 1 (found) the member reading
 * state is set: alias_using mm_using_pool with *alias_entry up to
 * *alias_last, mm_using_file with the list's URL context in *alias_index,
 * or mm_using_line with one address (a moderator) in alias_line; on any
 * other result no URL context stays open.  xadr is the address put into a
 * list URL template, subaddress the subaddress (may be null: none).
 * expanding: an address verification or expansion rather than a delivery;
 * private_list: a personal alias.  The set_ values, status_bits and the
 * rest are the alias's values for the addresses it expands to (owned by
 * the caller; keywords change them).  context may be null. */
VORL_API int32_t mm_alias_lookup_hash(struct mm_context *context, const vstring *adr, const vstring *xadr,
                                      const vstring *subaddress, int32_t *status_bits, int32_t *alias_entry,
                                      int32_t *alias_last, int32_t *alias_index, int32_t *alias_using,
                                      bigvstring *alias_line, int32_t *alias_lineptr, vstring *set_envelope_from,
                                      vstring *set_reply_to, vstring *set_errors_to, vstring *set_warnings_to,
                                      vstring *set_comments, vstring *set_username, vstring *set_list_tag,
                                      int32_t *set_sequence_number, int32_t *set_delivery_receipt,
                                      int32_t *set_read_receipt, boolean expanding, boolean private_list,
                                      vstring *private_name, vstring *list_name, vstring *digest_delta,
                                      boolean *receivedfor, boolean *receivedfrom, int32_t *set_holdit,
                                      struct mm_sieve **sieve, mm_header_addition_record **header_addition,
                                      mm_alias_arguments *set_arguments);
/* The same in the_database (alias_database 3 or personal_alias_database
 * 4), whose value holds the members separated by commas. */
VORL_API int32_t mm_alias_lookup_database(struct mm_context *context, const vstring *adr, const vstring *xadr,
                                          const vstring *subaddress, int32_t the_database, int32_t *status_bits,
                                          int32_t *alias_index, int32_t *alias_using, bigvstring *alias_line,
                                          int32_t *alias_lineptr, vstring *set_envelope_from,
                                          vstring *set_reply_to, vstring *set_errors_to, vstring *set_warnings_to,
                                          vstring *set_comments, vstring *set_username, vstring *set_list_tag,
                                          int32_t *set_sequence_number, int32_t *set_delivery_receipt,
                                          int32_t *set_read_receipt, boolean expanding, boolean private_list,
                                          vstring *private_name, vstring *list_name, vstring *digest_delta,
                                          boolean *receivedfor, boolean *receivedfrom, int32_t *set_holdit,
                                          struct mm_sieve **sieve, mm_header_addition_record **header_addition,
                                          mm_alias_arguments *set_arguments);

/* Expands mbox_ (an address, cut at 252) and calls process_expansion_
 * (may be null) with pcontext1_ once per final address.  The number of
 * addresses handed out when it is positive, else the lowest failure result
 * met (0: nothing found and nothing failed); MM_ALIAS_BUDGET_SPENT when
 * the lookup budget ran out, whatever was handed out before.  context_
 * may be null: then no reparse, no host variants, and the sources allowed
 * are those of the bit set 111. */
VORL_API int32_t mmc_expand_alias(struct mm_context *context_, const vstring *mbox_, void *pcontext1_,
                                  mm_expansion_callback process_expansion_);
/* mmc_expand_alias on mm_context_default. */
VORL_API int32_t mm_expand_alias(const vstring *mbox, void *pcontext1, mm_expansion_callback process_expansion);
/* A callback that does nothing. */
VORL_API void mm_process_expansion(void *pcontext, const vstring *expansion);

VORL_END_DECLS

#endif
