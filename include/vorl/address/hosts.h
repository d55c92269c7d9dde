/*
 * hosts.h - the channel that serves a routing system name.
 *
 * After rewriting has produced a routing system name, the host table of
 * the configuration tells which channel serves it, under the identifiers
 * that the channel demands of whoever submits to it.
 */
#ifndef VORL_ADDRESS_HOSTS_H
#define VORL_ADDRESS_HOSTS_H

#include "vorl/base.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"

VORL_BEGIN_DECLS

/* The channel whose host table entry is host (matched without regard to
 * case), or null when the name is not in the table, no configuration is
 * loaded, or an identifier of the channel's required list is missing.
 * Each identifier is checked: one declared in the context's mm_id_hash
 * must be held (mm_id_set); one not declared there (or every one without
 * a context) must name a group that lists the calling user, and a failure
 * of that check sets the context's mm_access_failure, which the call
 * clears first.  All four identifiers are checked, also after a refusal.
 * When the lookup is allowed and the entry is not its channel's own
 * official name, route becomes the entry's official host name; otherwise
 * route is left as it is.  Debug lines at the context's level (else
 * mm_environment.debug) 2 and up.  context and route may be null. */
VORL_API mm_channel *mm_lookup_host(struct mm_context *context, const vstring *host, vstring *route);

VORL_END_DECLS

#endif
