// mm_charset_start.cc - starting the character-set module for start-up.
//
// The module reads its compiled image unless told to read its table files;
// a configuration that is being compiled reads both kinds from text, so the
// switch is copied before ch_init runs.
//
// Interface (mm_charset_start.h): start_charset_module.  Diagnostics: none
// of its own; the module's reply is handed back.
#include "config/mm_charset_start.h"
#include "vorl/charset/database.h"

namespace vorl::config {

rp_replyval start_charset_module(boolean force_config_read, rp_bufstruct *reply) {
    ch_environment.force_config_read = force_config_read ? TRUE : FALSE;
    const rp_replyval r = ch_init();
    if (r >= 128 && reply != nullptr) ch_rrply(reply);
    return r;
}

}  // namespace vorl::config
