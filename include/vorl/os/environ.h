/*
 * environ.h - the process environment, as the operating-system layer sees it.
 *
 * Names and values are counted strings; every text handed to the system is
 * cut to 252 characters and NUL-terminated first.  Entries set here are
 * copies kept by the C library's environment (never freed, never lost).
 * The environment is process-wide; concurrent changes from several threads
 * are the callers' responsibility.
 */
#ifndef VORL_OS_ENVIRON_H
#define VORL_OS_ENVIRON_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* Looks a variable up; a value beginning with "~" gets the caller's home
 * directory in its place (the value as it is when the home directory is
 * unknown).  True with the value (cut at 252 characters), false when not
 * set.  A plain lookup: callers that take logical names from the
 * environment check os_environment_trusted() first. */
VORL_API boolean os_get_env(const vstring *name, vstring *value);

/* False when the process runs with raised privileges (set-user-id or
 * set-group-id, or real and effective user or group ids differ): then no
 * logical name is taken from the environment. */
VORL_API boolean os_environment_trusted(void);

/* Adds or replaces NAME=value in the environment: 0, or -1 when no memory
 * could be had.  A name that is empty or holds
 * "=" is refused: -1 with errno EINVAL. */
VORL_API int32_t os_set_env(const vstring *name, const vstring *value);

/* Sets the variable to the empty value (it stays defined). */
VORL_API void os_del_env(const vstring *name);

VORL_END_DECLS

#endif
