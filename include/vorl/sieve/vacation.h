/*
 * vacation.h - vacation notices: the start-up of the module, the decision
 * whether a notice goes to a sender, and the notice history of a filter.
 *
 * vacation_init creates vac_exc_mutex, which guards the loading of the
 * vacation exceptions table; start-up calls it once, before any decision.
 *
 * vacation_notice_required (mcontext, env_from, env_from_len, sieve_fspec,
 * sieve_fspec_len, system_filter, nflags, vac_info, mailbox, debug): 1 a
 * notice is to be sent, 0 no notice, -1 the notice history could not be
 * read or written, -2 the filter's path cannot name a history file.  No
 * notice for a system filter, NOTIFY=NEVER (nflags bit value 64), an empty
 * or "<>" sender, a message that does not name the user (or one of the
 * action's :addresses) in To, Cc or Bcc, or one that carries a header of
 * the exceptions file (VORL_VACATION_EXCEPTIONS_FILE, loaded once into the
 * master record's vac_exceptions); otherwise the history decides.
 *
 * The history file of a filter is its path followed by "-vnhf" (a path of
 * 1 to 246 characters), mode 0600, one line per notice:
 *   "(" time:10 digits ") [" Adler-32 of subject and text:10 digits "] <"
 *   sender in lower case ">" LF
 * notified_already (env_from, env_from_len, sieve_fspec, sieve_fspec_len,
 * vac_info, debug): 1 the sender had this notice within the period (the
 * file is unchanged), 0 not (the file now records the notice), -1 the file
 * could not be opened, read or written, -2 no history file can be named.
 * vacation_vnhf_delete (sieve_fspec) deletes the history file: 0, or -1.
 */
#ifndef VORL_SIEVE_VACATION_H
#define VORL_SIEVE_VACATION_H

#include "vorl/base.h"
#include "vorl/os/mutex.h"
#include "vorl/sieve/filter.h"
#include "vorl/util/wild.h"

struct mm_context;

/* One entry of the vacation exceptions table: a value pattern, or an
 * existence entry (empty str and pat). */
typedef struct mm_vac_exc_type {
    struct mm_vac_exc_type *link;
    vstring str;
    match_wild_pattern pat;
} mm_vac_exc_type;

/* The notification flag NOTIFY=NEVER. */
#define MM_NOTIFY_NEVER 64

VORL_BEGIN_DECLS

VORL_API extern OS_MUTEX vac_exc_mutex;
VORL_API void vacation_init(void);

VORL_API int32_t vacation_notice_required(struct mm_context *mcontext, const char *env_from, int32_t env_from_len,
                                          const char *sieve_fspec, int32_t sieve_fspec_len, boolean system_filter,
                                          int32_t nflags, const mm_vacation *vac_info, const vstring *mailbox,
                                          int32_t debug);
VORL_API int32_t notified_already(const char *env_from, int32_t env_from_len, const char *sieve_fspec,
                                  int32_t sieve_fspec_len, const mm_vacation *vac_info, int32_t debug);
VORL_API int32_t vacation_vnhf_delete(const vstring *sieve_fspec);

VORL_END_DECLS

#endif
