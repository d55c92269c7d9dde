/*
 * locale_hook.h - texts through the program's locale routine.
 *
 * A program that translates its texts plugs a routine into
 * os_environment.locale_switch; it gets a text's identifier and returns
 * the translated text, or null when it has none.  Without a routine, and
 * for identifier 0, the given text is used as it is.
 */
#ifndef VORL_OS_LOCALE_HOOK_H
#define VORL_OS_LOCALE_HOOK_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* The routine's text for the identifier, or text.  A counted result lives
 * in a buffer of the calling thread, valid until its next call (at most
 * 252 characters of the routine's text). */
VORL_API const vstring *os_locale_pstring(const vstring *text, int32_t identifier);
VORL_API const char *os_locale_asciz(const char *text, int32_t identifier);

VORL_END_DECLS

#endif
