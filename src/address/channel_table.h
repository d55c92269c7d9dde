// channel_table.h - filling the channel-name table that mm_lookup_channel
// reads.
//
// The configuration loader will own this table; until it lands, start-up
// code and tests register channels here.  Registration happens before
// threads run; afterwards the table is only read.
#ifndef VORL_SRC_ADDRESS_CHANNEL_TABLE_H
#define VORL_SRC_ADDRESS_CHANNEL_TABLE_H

#include <string_view>

#include "vorl/address/channel.h"

namespace vorl::address {

// Adds a channel (its name lower-cased, cut at 32 characters) and returns
// its record; an existing channel of that name is returned as it is.  Null
// for an empty name or one holding a blank or control character.
mm_channel *register_channel(std::string_view name);

// Empties the table; records handed out before become invalid.
void clear_channels();

}  // namespace vorl::address

#endif
