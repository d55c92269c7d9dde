/*
 * channel_options.h - the option lists of the channels, read on demand.
 *
 * A channel program or module that keeps settings in a channel option file
 * (the directory channel, the CCSO lookup) reads that file once per
 * process and publishes the list here under the channel's 1-based index in
 * the channel table.  A slot is null until its list is published; a
 * published list is read-only and lives until the process ends (it is
 * never freed or replaced), so readers need no lock.  Publishing is an
 * atomic store with release order and every read an atomic load with
 * acquire order: a reader that sees a list sees it whole.
 *
 * mm_channel_options_get (channel_index): the published list, or null when
 * none is published or the index lies outside 1 to MM_CHANNEL_OPTIONS_MAX.
 *
 * mm_channel_options_publish (channel_index, list): publishes list when the
 * slot is still null and returns true; otherwise (slot taken, index out of
 * range, list null) returns false and leaves the slot alone: the caller
 * keeps and frees its list.  Writers serialise among themselves with a
 * mutex of their own (the directory channel's dir_mutex).
 */
#ifndef VORL_CONFIG_CHANNEL_OPTIONS_H
#define VORL_CONFIG_CHANNEL_OPTIONS_H

#include "vorl/base.h"
#include "vorl/util/options.h"
#include "vorl/util/types.h"

/* The most channels a channel table holds. */
#define MM_CHANNEL_OPTIONS_MAX 8192

VORL_BEGIN_DECLS

/* The slots, indexed by channel index (slot 0 is never used).  Read them
 * through mm_channel_options_get. */
VORL_API extern option *mm_channel_options[MM_CHANNEL_OPTIONS_MAX + 1];

VORL_API option *mm_channel_options_get(int32_t channel_index);
VORL_API boolean mm_channel_options_publish(int32_t channel_index, option *list);

VORL_END_DECLS

#endif
