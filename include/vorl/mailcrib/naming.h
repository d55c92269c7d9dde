/*
 * naming.h - the message store's naming routines: where a user's store
 * files live.
 *
 * MAILCRIB_naming_init (options or null, from_scratch, load_superfluous)
 * reads the store's naming settings (profile and message roots, user-name
 * style, character set, site naming routines): 0 on success, else a store
 * status.  MAILCRIB_user_to_file (domain, domain length, user, user
 * length, path, directory length) puts the path of the user's profile file
 * into path and the length of its directory part into *dir_length: 0 on
 * success, else a store status.
 *
 * The store is not built yet: both return MAILCRIB_STATUS_NOT_BUILT and
 * set nothing.
 */
#ifndef VORL_MAILCRIB_NAMING_H
#define VORL_MAILCRIB_NAMING_H

#include "vorl/base.h"
#include "vorl/util/options.h"
#include "vorl/util/types.h"

/* The store status of a call the store cannot answer yet. */
#define MAILCRIB_STATUS_NOT_BUILT 1

VORL_BEGIN_DECLS

VORL_API int32_t MAILCRIB_naming_init(const option *options, boolean from_scratch, boolean load_superfluous);
VORL_API int32_t MAILCRIB_user_to_file(const char *domain, int32_t domain_length, const char *user,
                                       int32_t user_length, vstring *path, int32_t *dir_length);

VORL_END_DECLS

#endif
