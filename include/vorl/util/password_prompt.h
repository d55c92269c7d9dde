/*
 * password_prompt.h - reading a password from the terminal without echo.
 *
 * os_get_password writes a prompt to standard output and reads one line
 * from standard input with echo turned off and simple editing: backspace
 * (8) and delete (127) take back the last character, control-U (21) the
 * whole line, and a line feed, carriage return or the end of the input end
 * it.  The terminal's settings are restored however the read ends: at the
 * end of the line, and also when the program is interrupted, hung up or
 * suspended at the prompt, before the signal takes its usual course.  A
 * program that is continued after a suspension, or whose own handler
 * returns, finds echo off again and the read going on.  When standard input
 * is not a terminal the line is read as it comes, with the same editing,
 * and nothing is changed.
 *
 * One prompt at a time per process: the saved settings and signal handlers
 * are process-wide.  Not for concurrent use.
 */
#ifndef VORL_UTIL_PASSWORD_PROMPT_H
#define VORL_UTIL_PASSWORD_PROMPT_H

#include "vorl/base.h"

VORL_BEGIN_DECLS

/* Writes the first prompt_len characters of prompt, reads one line into buf
 * (at most buflen - 1 characters, more are dropped; always NUL-terminated),
 * writes a line feed (the Enter was not echoed) and returns the number of
 * characters stored.  -1 when the prompt cannot be written, or when buf is
 * null or buflen below 1 (nothing is read then). */
VORL_API int os_get_password(char *buf, int buflen, const char *prompt, int prompt_len);

VORL_END_DECLS

#endif
