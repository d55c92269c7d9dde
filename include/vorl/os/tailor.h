/*
 * tailor.h - the tailor file and logical names.
 *
 * Nothing in the library names a file by a fixed path: files, directories,
 * accounts and many settings are logical names, translated when used.  The
 * tailor file (an option file at a path fixed by the build) holds the
 * site's translations.  It is loaded by the first translation of the
 * process into os_tailor_options, hashed, and kept for the life of the
 * process; a missing or empty file means no options and is tried again on
 * the next translation.  A file that cannot be parsed sends the operator
 * message "Fatal error reading tailor options" (priority 5) and takes the
 * library's fatal error exit.  The first load is serialised between
 * threads; while the file is being loaded a translation answers false
 * without loading again (a tailor reference inside the tailor file itself
 * is undefined).
 *
 * A logical name is a bare NAME, looked up whole, or PREFIX:rest, whose
 * PREFIX is looked up and rest appended to its value (a directory logical,
 * whose value ends with a slash).  Tailor names match without regard to
 * case.  An undefined PREFIX gives PREFIX/rest, an undefined bare name the
 * name itself.  A result beginning with "~" gets the caller's home
 * directory in place of the "~".  Results are cut at 252 characters.
 */
#ifndef VORL_OS_TAILOR_H
#define VORL_OS_TAILOR_H

#include "vorl/util/options.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* The tailor options; null until the tailor file has been read. */
VORL_API extern option *os_tailor_options;

/* Loads the tailor file into os_tailor_options unless it is loaded. */
VORL_API void os_init_startup(void);

/* Loads the tailor file into *options unless *options is non-null. */
VORL_API void os_init_startup1(option **options);

/* Translates one logical name into val; true when a tailor option was found
 * for the name or its PREFIX.  opt and val may be the same string. */
VORL_API boolean os_get_tailor(const vstring *opt, vstring *val);

/* As os_get_tailor for a name given as a NUL-terminated text (first copied
 * into val, cut at 252 characters). */
VORL_API boolean os_get_tailors(const char *optname, vstring *val);

/* Translates a file name: unless no_env, an environment variable of exactly
 * the name replaces it (only while os_environment_trusted() is true), and
 * the result is translated through the tailor file into tailor_val.  With
 * debug, "Translating the filename ..." and "Translated filename is ..."
 * lines go to the debug output stream.  tailor_val and name may be the
 * same string. */
VORL_API void resolve(vstring *tailor_val, const vstring *name, boolean no_env, boolean debug);

/* Logical-name tables do not exist on this platform: os_lookup_name always
 * reports "not found" (0) and leaves its outputs unchanged, and
 * os_lookup_name_close does nothing.  Callers fall back to the tailor file. */
VORL_API int32_t os_lookup_name(const vstring *table, const vstring *name, vstring *equivalence,
                                int32_t *index);
VORL_API void os_lookup_name_close(const vstring *table);

VORL_END_DECLS

#endif
