/*
 * route.h - address text to parse tree for routing: parsing with repair
 * under the submission context's defaults.
 *
 * The submission context (struct mm_context) is the enqueue engine's.
 * Until its record exists here these routines take no context: a null
 * context uses the local channel's official host name as right default
 * and mm_environment.debug as debug level; a non-null one is refused.
 */
#ifndef VORL_ADDRESS_ROUTE_H
#define VORL_ADDRESS_ROUTE_H

#include "vorl/address/parse.h"
#include "vorl/base.h"
#include "vorl/util/types.h"

struct mm_context;

VORL_BEGIN_DECLS

/* Grey bits: 1 the text is written with its domains reversed. */
#define MM_GREY_INPUT 1
/* Restricted-encoding bits: 1 decode RFC 1137 local parts after parsing. */
#define MM_RESTRICTED_INPUT 1

/* Parses text and its continuation chain (may be null) with repair
 * (ap_fixup_parse with ap_null_fixup).  A bare local part gets the right
 * default (with use_right_default the context's right default when it is
 * not empty, else the local channel's official host name; reversed under
 * grey bit 1), or the local channel's official host name when it routes by
 * "%" or "!".  Negative fix-up defaults count as 0.  After parsing, grey
 * bit 1 reverses every domain and restricted bit 1 decodes every local
 * part.  The list, owned by the caller, or null when nothing parses or a
 * context is given (no submission context can exist yet).  Debug lines at
 * levels 3 to 5 of the context's debug level (mm_environment.debug
 * without one). */
VORL_API ap_address_list *mmc_address_to_tree(struct mm_context *context, const bigvstring *text,
                                              const bigvstringl *chain, int32_t grey, int32_t restricted,
                                              int32_t local_fixup_defaults, boolean use_right_default);
/* The same on the default submission context. */
VORL_API ap_address_list *mm_address_to_tree(const bigvstring *text, const bigvstringl *chain, int32_t grey,
                                             int32_t restricted, int32_t local_fixup_defaults,
                                             boolean use_right_default);

VORL_END_DECLS

#endif
