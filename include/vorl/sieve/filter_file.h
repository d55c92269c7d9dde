/*
 * filter_file.h - reading and compiling one filter file.
 *
 * mm_read_sieve_file (context, sieve_filename, sieve_exp, sieve_str,
 * valstr, system, debug): context is the submission context or null,
 * sieve_filename a path or logical name; sieve_exp and sieve_str receive
 * the compiled code and its string nodes (null unless the result is 1);
 * valstr receives the failure's value, text and operating-system values;
 * system is set for the system filter.  Returns 1 compiled, 0 no such file
 * (or nothing to compile), -8 an open failure, -9 a read failure or a
 * compile error.
 */
#ifndef VORL_SIEVE_FILTER_FILE_H
#define VORL_SIEVE_FILTER_FILE_H

#include "vorl/sieve/expr.h"
#include "vorl/util/reply.h"

struct mm_context;

VORL_BEGIN_DECLS

VORL_API int32_t mm_read_sieve_file(struct mm_context *context, const vstring *sieve_filename,
                                    sy_expression **sieve_exp, vstringl **sieve_str, rp_bufstruct *valstr,
                                    boolean system, int32_t debug);

VORL_END_DECLS

#endif
