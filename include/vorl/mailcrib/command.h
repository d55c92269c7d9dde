/*
 * command.h - the store's management interpreter.
 *
 * MAILCRIB_cmd_done () releases the cached root-group information of the
 * management privilege checks; store shut-down calls it.
 *
 * command_info is the record of one management request as the library's
 * tools read it: ctx, the caller's message context, and err_proc, the
 * caller's message routine, called with a severity, ctx and four pieces
 * of text (each a pointer and a length; a piece not needed is null and
 * 0) whose concatenation is the message.  The interpreter's further
 * fields join it when the interpreter is built.
 */
#ifndef VORL_MAILCRIB_COMMAND_H
#define VORL_MAILCRIB_COMMAND_H

#include "vorl/base.h"

VORL_BEGIN_DECLS

typedef void (*command_err_proc)(int severity, void *ctx, const char *text1, int length1, const char *text2,
                                 int length2, const char *text3, int length3, const char *text4, int length4);

typedef struct command_info {
    void *ctx;
    command_err_proc err_proc;
} command_info;

VORL_API void MAILCRIB_cmd_done(void);

VORL_END_DECLS

#endif
