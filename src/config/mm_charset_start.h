// mm_charset_start.h - starting the character-set module for start-up.
//
#ifndef VORL_SRC_CONFIG_MM_CHARSET_START_H
#define VORL_SRC_CONFIG_MM_CHARSET_START_H

#include "vorl/util/reply.h"

namespace vorl::config {

// Copies force_config_read into the module's switches and runs ch_init;
// on a bad reply the module's reply is copied into *reply.  Returns the
// reply of ch_init.
rp_replyval start_charset_module(boolean force_config_read, rp_bufstruct *reply);

}  // namespace vorl::config

#endif
