/*
 * language.h - language tags made canonical by the languages table.
 *
 * Every letter run of the value that is a code of the table becomes the
 * first code of its line (lower case); comments, with their parentheses,
 * and bytes of 128 and above are dropped; everything else is kept.  vs1
 * may be vs2: the result replaces it only at the end.
 */
#ifndef VORL_CHARSET_LANGUAGE_H
#define VORL_CHARSET_LANGUAGE_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* The result's first 8192 characters go to vs2, the rest into a new chain
 * at *vo2 (null when it fits); the chain that was at *vo2 is released. */
VORL_API void ch_canonicalize_language(const bigvstring *vs1, const bigvstringl *vo1, bigvstring *vs2,
                                       bigvstringl **vo2);

VORL_END_DECLS

#endif
