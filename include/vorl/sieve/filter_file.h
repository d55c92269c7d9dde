/*
 * filter_file.h - filter files: naming a user's or a channel's filter,
 * reading and compiling one filter file, and the filter cache of a
 * submission context.
 *
 * mm_read_sieve_file (context, sieve_filename, sieve_exp, sieve_str,
 * valstr, system, debug): context is the submission context or null,
 * sieve_filename a path or logical name; sieve_exp and sieve_str receive
 * the compiled code and its string nodes (null unless the result is 1);
 * valstr receives the failure's value, text and operating-system values;
 * system is set for the system filter.  Returns 1 compiled, 0 no such file
 * (or nothing to compile), -8 an open failure, -9 a read failure or a
 * compile error.
 *
 * mm_address_to_sieve_file (channel, xadr, mbox, sieve_file): the filter
 * file name for an address: a lone at sign gives "VORL_TABLE:vorl.filter"
 * and 1; an address starting with an at sign uses the channel's filter
 * template (level 1), any other the user's (level 0); 1 with a file URL's
 * path, -1 for a URL that is not a file URL, else the result of
 * mm_determine_url (0 no filter, negative a failure).
 *
 * mm_process_sieve_file (context, sieve_name, sieve_next, channel_level,
 * channel, mailbox): puts the filter named by the URL sieve_name in front
 * of the caller's list *sieve_next as a new mm_sieve, from the context's
 * cache when it is there (levels 0 and 1; the source channel's filter,
 * level 2, is never cached but kept in mm_source_expression).  1 when a
 * filter was added or there was none, -8 or -9 for the failures of
 * mm_read_sieve_file, -9 for a channel-level name that is not a file URL.
 *
 * mm_dispose_sieve_state (context): releases the filter state of a
 * submission context: every mm_sieve of the chain from mm_last_sieve, the
 * cached filters (code, string nodes and results records) and the source
 * channel's filters; the fields are left null.  An mm_sieve made for the
 * source channel's filter is not on the chain: it belongs to the caller's
 * list.  The context's evaluation context stays.
 */
#ifndef VORL_SIEVE_FILTER_FILE_H
#define VORL_SIEVE_FILTER_FILE_H

#include "vorl/sieve/filter.h"
#include "vorl/util/reply.h"

struct mm_context;
struct mm_channel;

/* Filter levels. */
#define MM_SIEVE_USER 0    /* a user's own filter */
#define MM_SIEVE_CHANNEL 1 /* a channel-level filter */
#define MM_SIEVE_SOURCE 2  /* the source channel's filter */

/* One filter as it applies to a recipient or a message. */
typedef struct mm_sieve {
    mm_expression *exp;                          /* the compiled filter, shared */
    mm_expression_eval_results *mm_exp_eval_res; /* null: the results live in exp */
    struct mm_sieve *link;                       /* the previous record of the same context */
    struct mm_sieve *next;                       /* the next filter of the caller's list */
    boolean system;                              /* levels 1 and 2 */
} mm_sieve;

VORL_BEGIN_DECLS

VORL_API int32_t mm_read_sieve_file(struct mm_context *context, const vstring *sieve_filename,
                                    sy_expression **sieve_exp, vstringl **sieve_str, rp_bufstruct *valstr,
                                    boolean system, int32_t debug);
VORL_API int32_t mm_address_to_sieve_file(const struct mm_channel *channel, const vstring *xadr,
                                          const vstring *mbox, vstring *sieve_file);
VORL_API int32_t mm_process_sieve_file(struct mm_context *context, const vstring *sieve_name,
                                       mm_sieve **sieve_next, int32_t channel_level,
                                       const struct mm_channel *channel, const vstring *mailbox);
VORL_API void mm_dispose_sieve_state(struct mm_context *context);

VORL_END_DECLS

#endif
