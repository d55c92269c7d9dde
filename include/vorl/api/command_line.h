/*
 * command_line.h - command lines of utility programs, parsed through the
 * library's command-line interpreter.
 *
 * A program loads a definition file (its verbs, qualifiers, parameters and
 * their types), parses a command line against it and then asks how each
 * label was given and for its value.  The interpreter keeps one set of
 * definitions and one parsed line per process: the context argument of
 * every call is accepted and not read.  Label names are at most 252
 * characters (longer: VORL__STRTRUERR) and compared in upper case.
 * Strings follow the interface's two name forms (vorl/api/descriptor.h).
 *
 * VORL_command_setup (context, mode): loads the library's own
 *   administrative command and, unless mode is negative, parses the
 *   program's arguments as that command.  A failure ends the program
 *   inside the interpreter with its message; otherwise VORL__OK.
 * VORLcommandInitialize (context, file, file_length, text, length): loads
 *   the definition file.  The interpreter's code of the load; on a failure
 *   its message is delivered into text within the capacity *length
 *   (length 0 when there is none).  VORL__STRTRUERR, length 0, for a file
 *   name longer than 252 characters.
 * VORL_command_parse (context, line, style, text, length): parses one
 *   command line, style choosing the qualifier syntax.  The text is empty
 *   after a success, else the interpreter's message (with the usage text
 *   where it built one).  The parse's code, or the delivery's when a
 *   successful parse's empty text cannot be delivered.  The underscore
 *   form refuses a line longer than 10240 characters (VORL__STRTRUERR,
 *   nothing parsed); VORLcommandParse parses its first 10240.
 * VORL_command_present (context, label): how the label was given on the
 *   last parsed line: a success code when given, VORL__ABSENT,
 *   VORL__NEGATED or VORL__LOCNEG (warnings) when not; VORL__NO for a
 *   label the definitions lack, or without definitions.
 * VORL_command_get_value (context, label, value, length): the label's
 *   value (at most 8192 characters; a list label gives its next value on
 *   each call); the delivery's code on success, else the interpreter's
 *   code with the output untouched.
 * VORLcommandGetInteger (context, label, label_length, value): the
 *   label's value as a decimal number into *value; VORL__PARM when it is
 *   not a number.
 */
#ifndef VORL_API_COMMAND_LINE_H
#define VORL_API_COMMAND_LINE_H

#include <stdint.h>

#include "vorl/api/descriptor.h"
#include "vorl/base.h"

VORL_BEGIN_DECLS

VORL_API int32_t VORL_command_setup(void *context, int32_t mode);
VORL_API int32_t VORLcommandSetup(void *context, int mode);
VORL_API int32_t VORLcommandInitialize(void *context, const char *file, int file_length, char *text, int *length);
VORL_API int32_t VORL_command_parse(void *context, const api_descriptor *line, int32_t style, api_descriptor *text,
                                    os_uword *length);
VORL_API int32_t VORLcommandParse(void *context, const char *line, int line_length, int style, char *text,
                                  int *length);
VORL_API int32_t VORL_command_present(void *context, const api_descriptor *label);
VORL_API int32_t VORLcommandPresent(void *context, const char *label, int label_length);
VORL_API int32_t VORL_command_get_value(void *context, const api_descriptor *label, api_descriptor *value,
                                        os_uword *length);
VORL_API int32_t VORLcommandGetValue(void *context, const char *label, int label_length, char *value,
                                     int *length);
VORL_API int32_t VORLcommandGetInteger(void *context, const char *label, int label_length, int32_t *value);

VORL_END_DECLS

#endif
