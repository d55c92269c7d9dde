// smtp_client_session.h - what the client's session files share beside
// the per-call state: the host status cache, the MX hosts of a
// destination and the TICK identifiers.
//
// Host status cache: one per session context, made on first use, 100
// symbol-table entries keyed by host name (case kept), so at most 99
// hosts; a host that finds no room is simply not cached.  cache is the
// channel's setting: 0 no cache, bit value 1 successes recorded, bit
// value 2 failures recorded.  Every routine locks the cache's mutex
// around its own work.
//
// MX hosts: next_mx_host takes the next host to try for host into tmpv,
// looking the MX list up the first time (unless host is an address
// literal or mx_setting suppresses lookups: 138, tmpv the host itself).
//
// TICK identifiers: reserved in blocks of 10 from the sequence file
// "VORL_TABLE:smtp-tick.sequence"; four decimal digits.
#ifndef VORL_SRC_SMTP_SMTP_CLIENT_SESSION_H
#define VORL_SRC_SMTP_SMTP_CLIENT_SESSION_H

#include <stdint.h>

#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/types.h"

namespace vorl::smtp {

// The host's cached verdict: 9 when it is to be tried (not cached, cached
// as a success, or skipped often enough), else the cached failure, with
// the reason in why.  A failure verdict counts one more skip.
rp_replyval host_cache_check(smtp_context *c, int32_t cache, const vstring *host, bigvstring *why,
                             boolean debug);
// Records a failure of host: a new entry gets status, limit 1, skip 0 and
// why as its text; an existing one status, its limit tripled, skip 0, and
// why as its text only when it has none.  An empty why leaves a new
// entry without text.  Nothing without bit value 2 of cache.
void host_cache_failure(smtp_context *c, int32_t cache, const vstring *host, rp_replyval status,
                        const bigvstring *why);
// A delivery to host succeeded: its entry, when it has one, gets limit 1
// and skip 0.  Nothing without bit value 1 of cache.
void host_cache_success(smtp_context *c, int32_t cache, const vstring *host);
// Removes host's entry; true when there was one.  Nothing (false)
// without bit value 1 of cache.
bool host_cache_remove(smtp_context *c, int32_t cache, const vstring *host);

// The MX step of a connection attempt; see above.  *mxlist holds the
// hosts still to try (the caller disposes it).  Results: 9 or 138 with
// tmpv set, or the lookup's failure (136, 216, 201) with why set.
rp_replyval next_mx_host(smtp_context *c, int32_t mx_setting, smtp_getmx_routine getmx, const vstring *host,
                         vstringl **mxlist, vstring *tmpv, bigvstring *why, boolean debug);

// The status (class * 1,000,000 + subject * 1,000 + detail) and reason
// with which a recipient that smtpc_address_to_host could not route
// (result 202, 194 or 216) fails.
void routing_failure(rp_replyval result, const vstring *address, int32_t *status, vstring *reason);

// The next TICK identifier of the session.
void next_tick_id(smtp_context *c, vstring *id);

}  // namespace vorl::smtp

#endif
