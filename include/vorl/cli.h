/*
 * cli.h - what the base library reads of the command-line interpreter.
 *
 * cl_get_value looks a label up among the labels of the command line parsed
 * last.  Results below 128 are success (the label was given with a value,
 * now in tvalue); 128 or more mean no value: 178 for a label given without
 * one, 201 for an unknown label, a value longer than 252 characters, or no
 * command line parsed at all.  tvalue is empty whenever there is no value.
 */
#ifndef VORL_CLI_H
#define VORL_CLI_H

#include "vorl/util/types.h"

/* The characters of a label that are used (compared in upper case). */
#define CL_LABEL_LENGTH 252

VORL_BEGIN_DECLS

VORL_API rp_replyval cl_get_value(const char *thing, vstring *tvalue);

VORL_END_DECLS

#endif
