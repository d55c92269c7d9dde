/*
 * locale_strings.h - the register of translatable message texts.
 *
 * A program registers each of its message texts once, naming the source
 * module it comes from; the register gives every distinct text of a module
 * a stable number and keeps the text, with a comment for the translators.
 * Registering the same text from the same module again gives the number it
 * got the first time, in this process or any other.
 *
 * The register is the keyed directory database (vorl/unixdb/database.h):
 * key = the MD4 digest of the text in upper-case hexadecimal, "|" and the
 * stem of the source name; value = the number in decimal, "|", the text,
 * "|" and the comment, cut at 252 characters.  New numbers come from the
 * sequence-number file "VORL_TABLE:locale.seq".
 */
#ifndef VORL_UTIL_LOCALE_STRINGS_H
#define VORL_UTIL_LOCALE_STRINGS_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* The number of lstring from the module lsource, registering it with
 * lcomment when it is new.  -1 when the register cannot be read or
 * written (nothing is drawn then unless the register is missing), when no
 * number can be drawn, or when the stored value does not begin with a
 * number followed by "|". */
VORL_API int32_t locale_register_string(const vstring *lstring, const vstring *lcomment, const vstring *lsource);

VORL_END_DECLS

#endif
