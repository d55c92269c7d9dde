/*
 * image_lookup.h - a traced look-up of a routine in a shared image.
 */
#ifndef VORL_OS_IMAGE_LOOKUP_H
#define VORL_OS_IMAGE_LOOKUP_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* As os_find_image_symbol_v (share.h): true with *value set and *status 1,
 * else false with *status 2 (no library) or 4 (no symbol).  With
 * os_environment.debug set the call and its status are written to the
 * debug output stream. */
VORL_API boolean os_find_image_symbol(const vstring *file, const vstring *symbol, void **value,
                                      int32_t *status);

VORL_END_DECLS

#endif
