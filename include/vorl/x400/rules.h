/*
 * rules.h - the site routines and mapping calls that the address-mapping
 * rule templates make.
 *
 * A rule template may call a mapping table ("${name,input}") and a routine
 * of a shared library ("$[[library,symbol,argument]"); what they give back
 * is read as further template text.
 */
#ifndef VORL_X400_RULES_H
#define VORL_X400_RULES_H

#include "vorl/base.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* The mapping engine a conversion calls: applies the mapping table named
 * mapping_name to input with the given flag letters ("F" or "R", "E" or
 * "B") and answers true when the table exists and its result flags hold
 * "Y" or "T".  The configuration's mm_find_and_apply_mapping fits. */
typedef boolean (*x400_find_and_apply_mapping_routine)(const vstring *mapping_name, const vstring *input,
                                                        vstring *output, const charset *flags);

/* A site routine: the argument's characters and length, the result buffer
 * of 252 characters and its length, which the routine sets.  True on
 * success.  A length above 252 is cut to 252; a negative one is a failure. */
typedef boolean (*x400_user_routine)(const char *argument, const int32_t *argument_length, char *result,
                                     int32_t *result_length);

VORL_END_DECLS

#endif
