/*
 * program_args.h - the program's command-line arguments.
 *
 * The argument list is recorded when the library is loaded (the arguments
 * the process was started with) and may be replaced by the program with
 * os_set_program_args.  Argument 0 is the program; arguments 1 ... n - 1 are
 * read, each as at most 252 characters.  Positional parameters are the
 * arguments that do not begin with "-"; an option is an argument that
 * begins with "-", alone (-x) or followed by "=" and a value (-x=value).
 * A prompt (such as "-x") matches an argument that begins with it, compared
 * without regard to case, and either ends there or goes on with "=".
 *
 * The list is read without locks: it is set at start-up, before threads.
 */
#ifndef VORL_OS_PROGRAM_ARGS_H
#define VORL_OS_PROGRAM_ARGS_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* Replaces the recorded argument list by a copy of argv[0 .. argc - 1]
 * (null entries count as empty arguments); argc 0 (or argv null) records
 * an empty list.  False, leaving the list as it was, when no memory could
 * be had. */
VORL_API boolean os_set_program_args(int32_t argc, const char *const *argv);

/* With an empty prompt, arg = argument pos (1 to n - 1; false otherwise).
 * With a prompt, finds the first argument the prompt matches: for the bare
 * prompt the result is true and arg is left unchanged; for prompt=value arg
 * receives the value.  False when none matches. */
VORL_API boolean os_get_arg(vstring *arg, const shortvstring *prompt, int32_t pos);

/* pvalue = the param-th positional parameter, counting from 1.  With param
 * 0, pvalue = argument 1 when it is an option.  False when there is none. */
VORL_API boolean os_find_param(int32_t param, vstring *pvalue);

/* Finds an option the prompt matches among those standing after the
 * (param - 1)-th and before the param-th positional parameter (param 0:
 * anywhere).  A bare option gives true with pvalue unchanged, an option
 * with "=" its value. */
VORL_API boolean os_find_param_opt(int32_t param, vstring *pvalue, const shortvstring *prompt);

VORL_END_DECLS

#endif
