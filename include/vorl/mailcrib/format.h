/*
 * format.h - the store's format-file cache.
 *
 * MAILCRIB_format_end () releases the cache of format files and returns
 * the formatter to its state before the first read: 0, or 1 when it was
 * not set up (nothing is released).
 */
#ifndef VORL_MAILCRIB_FORMAT_H
#define VORL_MAILCRIB_FORMAT_H

#include "vorl/base.h"

VORL_BEGIN_DECLS

VORL_API int32_t MAILCRIB_format_end(void);

VORL_END_DECLS

#endif
