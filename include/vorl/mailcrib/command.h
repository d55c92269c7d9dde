/*
 * command.h - the store's management interpreter.
 *
 * MAILCRIB_cmd_done () releases the cached root-group information of the
 * management privilege checks; store shut-down calls it.
 */
#ifndef VORL_MAILCRIB_COMMAND_H
#define VORL_MAILCRIB_COMMAND_H

#include "vorl/base.h"

VORL_BEGIN_DECLS

VORL_API void MAILCRIB_cmd_done(void);

VORL_END_DECLS

#endif
