/*
 * glue.h - the store's glue to the outside message-store library.
 *
 * mglue_cleanup () releases the glue's shared context and ends the outside
 * store when the glue was started; store shut-down calls it.
 */
#ifndef VORL_MAILCRIB_GLUE_H
#define VORL_MAILCRIB_GLUE_H

#include "vorl/base.h"

VORL_BEGIN_DECLS

VORL_API void mglue_cleanup(void);

VORL_END_DECLS

#endif
