/*
 * channel_debug.h - whether the environment switches debugging on for a
 * channel.
 *
 * The switches are environment variables only: "VORL_" + the channel name
 * (trailing blanks and NULs removed) + "_MASTER_DEBUG", "_SLAVE_DEBUG" or
 * "_DEBUG", and VORL_CHANNEL_DEBUG.  A value beginning with "1", "T", "t",
 * "Y" or "y" means on, any other non-empty value off; an empty value counts
 * as absent.  With os_environment.debug set each variable tried is traced
 * on the debug output stream.
 */
#ifndef VORL_OS_CHANNEL_DEBUG_H
#define VORL_OS_CHANNEL_DEBUG_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* Tries "_MASTER_DEBUG" (master 1) or "_SLAVE_DEBUG" (master 0; any other
 * value skips this step), then "_DEBUG", then VORL_CHANNEL_DEBUG: the first
 * that is set to a non-empty value decides.  False when none is. */
VORL_API boolean os_channel_debug(const char *chancode, int32_t master);

VORL_END_DECLS

#endif
