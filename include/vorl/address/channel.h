/*
 * channel.h - finding a configured channel by its name.
 *
 * The channel record itself (mm_channel) is the configuration's
 * (vorl/config/channel.h); this header adds the name lookup that the
 * rewriting layer and the lower layers use.
 */
#ifndef VORL_ADDRESS_CHANNEL_H
#define VORL_ADDRESS_CHANNEL_H

#include "vorl/base.h"
#include "vorl/config/channel.h"

VORL_BEGIN_DECLS

/* The configured channel whose name is chancode (up to 32 characters; the
 * name ends at the first blank or NUL; matched without regard to case),
 * found through the master record's channame_hash among the channels in
 * use (positions 1 to channel_table_use); null when no configuration has
 * been read or no channel of that name is configured.  Reads only;
 * reports nothing. */
VORL_API mm_channel *mm_lookup_channel(const char *chancode);

VORL_END_DECLS

#endif
