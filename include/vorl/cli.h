/*
 * cli.h - what the library reads of the command-line interpreter.
 *
 * The interpreter keeps one set of command definitions and one parsed
 * command line per process.  Replies below 128 are success; 128 or more
 * failure.
 *
 * cl_init (definitions, options, image, debug) loads the command
 *   definitions once (definitions: a definition file; options: an option
 *   file, image: a compiled image's name, each possibly empty); 9 when
 *   they are loaded, else a failure with the reason kept for cl_rrply.
 * cl_parse (line, style) parses a command line of at most 10240
 *   characters against the loaded definitions, style choosing the
 *   qualifier syntax, and records every label with its status and value;
 *   a failure's message (with the usage text where one was built) is kept
 *   for cl_rrply.
 * cl_present (label): the label's status on the line parsed last: 178
 *   absent, 179 negated, 180 locally negated, a success reply when given;
 *   201 when the label or the definitions are missing.
 * cl_get_value (label, value): the label's value, at most 252 characters.
 *   Below 128 success (the value in tvalue); 178 for a label given
 *   without one; 201 for an unknown label, a longer value, or no command
 *   line parsed at all.  tvalue is empty whenever there is no value.
 * cl_bigget_value (label, value): the same with at most 8192 characters;
 *   on a list label each call gives the next value.
 * cl_get_int (label, value): the label's value as a decimal number; 194
 *   when it is not numeric.
 * cl_rrply (reply): copies the reply of the interpreter's last failing
 *   call, value and text, into reply (empty before any); 9.
 * cl_vorl_setup (mode) loads the library's administrative command and,
 *   unless mode is negative, parses the program's own arguments as that
 *   command.  A parse error with a positive mode prints the message and
 *   the usage text and ends the program; a failure to load the
 *   definitions writes "Internal error in cl_init -- " and the reason on
 *   the library's output stream and takes the fatal exit, whatever the
 *   mode.
 *
 * cl_end, the tables and the compiled image: vorl/cli/tables.h.
 *
 * Label names are NUL-terminated and compared in upper case.
 */
#ifndef VORL_CLI_H
#define VORL_CLI_H

#include "vorl/cli/tables.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

/* The characters of a label that are used (compared in upper case). */
#define CL_LABEL_LENGTH 252

/* The longest command line the interpreter parses. */
#define CL_LINE_LENGTH 10240

VORL_BEGIN_DECLS

VORL_API rp_replyval cl_init(const vstring *definitions, const vstring *options, const vstring *image, int32_t debug);
VORL_API rp_replyval cl_parse(const hugevstring *line, int32_t style);
VORL_API rp_replyval cl_present(const char *label);
VORL_API rp_replyval cl_get_value(const char *thing, vstring *tvalue);
VORL_API rp_replyval cl_bigget_value(const char *label, bigvstring *value);
VORL_API rp_replyval cl_get_int(const char *label, int32_t *value);
VORL_API rp_replyval cl_rrply(rp_bufstruct *reply);
VORL_API void cl_vorl_setup(int32_t mode);

VORL_END_DECLS

#endif
