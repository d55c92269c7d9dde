/*
 * channel.h - the configured channels, as far as the lower layers need them.
 *
 * mm_channel is one configured channel; the record starts with its
 * 32-character name (lower case, padded with blanks or NULs).  The
 * configuration loader extends the record behind the name and will own the
 * channel-name table that mm_lookup_channel reads; until it lands the table
 * is filled through an internal registration routine
 * (src/address/channel_table.h), at start-up before threads run, and is
 * only read afterwards.
 */
#ifndef VORL_ADDRESS_CHANNEL_H
#define VORL_ADDRESS_CHANNEL_H

#include "vorl/base.h"
#include "vorl/util/types.h"

typedef struct mm_channel {
    ch_chancode chancode; /* the channel's name, blank- or NUL-padded */
} mm_channel;

VORL_BEGIN_DECLS

/* The configured channel whose name is chancode (32 characters, lower case,
 * blank-padded; the name ends at the first blank or NUL), or null when no
 * channel of that name is configured.  Reads only; reports nothing. */
VORL_API mm_channel *mm_lookup_channel(const char *chancode);

VORL_END_DECLS

#endif
