/*
 * lookup.h - questions answered by the loaded character-set database.
 *
 * Character-set names to indexes and back, names compared through their
 * aliases, mnemonics to codes and back, the file-name content rules, the
 * country tables, whether text may be broken after a prefix without
 * cutting a character, and file magic.  All are pure reads; any thread
 * may call them once ch_init has succeeded.  Names come back in lower
 * case (the name tables fold them).
 */
#ifndef VORL_CHARSET_LOOKUP_H
#define VORL_CHARSET_LOOKUP_H

#include "vorl/charset/database.h"
#include "vorl/util/encodings.h"
#include "vorl/util/options.h"

VORL_BEGIN_DECLS

/* The charset index of a name or alias in any case; -1 when unknown. */
VORL_API int ch_find_charset(const vstring *name);
/* The first name the charsets file gave a charset, cut at 40; empty when
 * it has none. */
VORL_API void ch_index_to_name(int char_index, shortvstring *char_name);
/* Whether two names name one charset; for an unknown adr a case-blind
 * comparison of the texts. */
VORL_API boolean ch_streq_charset(const vstring *adr, const shortvstring *name);
VORL_API boolean ch_vstringequal_charset(const vstring *adr, const vstring *name);
/* The code of a mnemonic in a charset (list, then extra positions); -1. */
VORL_API int ch_mnemonic_to_char(const vstring *pattern, int charset_index);
/* The mnemonic at list position ch of a charset (code not subtracted);
 * empty when ch is not below the list's count. */
VORL_API void ch_char_to_mnemonic(int ch, int charset_index, vstring *pattern);
/* The first name-content rule whose name pattern matches target; 0 none. */
VORL_API int ch_find_name(const vstring *target);
/* The first rule whose type pattern matches ctype/csubtype; 0 none. */
VORL_API int ch_find_type(const vstring *ctype, const vstring *csubtype);
/* The parts of rule |name_index|; each output only when its place is not
 * null; a negative index gives the name pattern in oseparator. */
VORL_API void ch_get_name_info(int name_index, content_modes *omode, vstring *oseparator, vstring *otype,
                               vstring *osubtype, option **cparameters, content_encodings *oencoding);
/* The other table's text of the same entry; false when not found. */
VORL_API boolean ch_country_code_to_name(const vstring *code, vstring *name);
VORL_API boolean ch_country_name_to_code(const vstring *name, vstring *code);

/* Whether text in a charset may be broken after these bytes. */
VORL_API boolean ch_break_ok(const char *teststring_body, int teststring_length, int nextch,
                             int charsetindex);
/* The content type that the magic rules give a sample's first bytes:
 * *cparameters is set null first and receives the type's parameters;
 * true when a rule matched with a non-empty type. */
VORL_API boolean ch_find_magic(const bigvstring *sample, vstring *ctype, vstring *csubtype,
                               option **cparameters);

VORL_END_DECLS

#endif
