/*
 * naming.h - where the message store's files live.
 *
 * Every account has one profile file and every stored message one message
 * file.  The naming module maps a user domain and user name to the path
 * of the profile file and back, a message file's 19-character name to its
 * path, message numbers to 4-character UIDLs, and normalises paths.
 *
 * Profile path: profile root, domain directory ("default" for the default
 * domain, else the domain with "A"-"Z" lower-cased and "." written "_"),
 * "/", three one-character levels each followed by "/", the encoded user
 * name; the per-user directory adds ".dir/".  Message path: message root,
 * characters 10, 11 and 12 of the name each followed by "/", the name.
 * Paths are at most 252 characters; a directory length counts up to and
 * including the last "/" of the directory part.
 *
 * USERNAME_STYLE chooses how names are valid and spelled on disk:
 *   1  names folded through the lower-case table of USERNAME_CHARSET
 *      (controls refused, blanks collapsed), written as hexadecimal pairs;
 *   2  (default) names folded, only "-", ".", "0"-"9", "_", "a"-"z"
 *      valid, "." written "$";
 *   3  UTF-8 names with their case kept ("postmaster" folded), lower-case
 *      letters and digits as they are, an upper-case X as "_X_", every
 *      other byte as "_" and two hexadecimal digits.
 * A fixed-up name has at most 32 characters (88 otherwise); an invalid
 * character gives 50; an encoded name that does not decode gives 48.
 *
 * MAILCRIB_naming_init (options or null, from_scratch, load_superfluous)
 * starts the module once: from_scratch reads "vorl_table:mailcrib_option"
 * itself; load_superfluous also loads the site routine
 * map_message_filename.  A start without it is completed by a later one
 * that asks for it.  0, 84, 88, 58 or 6.
 *
 * Routines that map names or build paths answer 70 until the module is
 * started.  A
 * failure while a path is being built empties the output; the argument
 * checks before it leave the output untouched.
 */
#ifndef VORL_MAILCRIB_NAMING_H
#define VORL_MAILCRIB_NAMING_H

#include "vorl/base.h"
#include "vorl/util/options.h"
#include "vorl/util/types.h"

/* The store status of a call the store cannot answer yet. */
#define MAILCRIB_STATUS_NOT_BUILT 1

/* A site's rewrite of a computed path: (naming version, path, length,
 * directory length, output, output length in/out (0 in), capacity 252,
 * output directory length).  An output length of 1 to 252 replaces the
 * path; anything else leaves the computed one. */
typedef void (*MAILCRIB_map_filename_fncptr_t)(uint32_t version, const char *path, int32_t length,
                                               int32_t dir_length, char *out, int32_t *out_length,
                                               int32_t capacity, int32_t *out_dir_length);

VORL_BEGIN_DECLS

VORL_API int32_t MAILCRIB_naming_init(const option *options, boolean from_scratch, boolean load_superfluous);

/* The profile path of user (ulen) in domain (dlen; 0 the default domain)
 * into filespec, its directory length into *dirlen (may be null).  70, 6
 * for a negative length, 88 for a domain over 64 characters, 136 for a
 * domain holding "/" or a byte below 0x20; then the style's 50 or 88, and
 * 88 for a path over 252 characters. */
VORL_API int32_t MAILCRIB_user_to_file(const char *domain, int32_t domain_length, const char *user,
                                       int32_t user_length, vstring *path, int32_t *dir_length);
/* The per-user directory: the profile path and ".dir/". */
VORL_API int32_t MAILCRIB_user_to_subdir(const char *domain, int32_t domain_length, const char *user,
                                         int32_t user_length, vstring *path);

/* The reverse mapping of a profile path (flen characters): the domain (at
 * most 64 characters into dmn, a NUL after it when fewer) and its length,
 * the user name into user (capacity *ulen in, length out, NUL-ended), and
 * whether the last component holds a ".".  base_path (may be null) is the
 * root the path starts with; the domain is the first directory after it
 * when user domains are used.  0, 70, 48, 88. */
VORL_API int32_t MAILCRIB_file_to_user(const char *file, int32_t flen, char *dmn, int32_t *dlen, char *user,
                                       int32_t *ulen, boolean *extension, const char *base_path,
                                       int32_t base_path_len);

/* The configured style's fix-up of user1 into user2 (capacity *ulen2 in,
 * length out, NUL-ended; 88 when it does not fit).  0, 50, 88; before the
 * module starts, style 2 with the ISO 8859-1 table. */
VORL_API int32_t MAILCRIB_user_fixup(const char *user1, int32_t ulen1, char *user2, int32_t *ulen2);

/* Folds len bytes of instr into outstr through the configured lower-case
 * table (the ISO 8859-1 one before the module starts). */
VORL_API void MAILCRIB_to_lower(char *outstr, const char *instr, int32_t len);

/* The path of the message file whose 19-character name is msg.  0, 70, 12
 * for a name holding NUL or "/" in its 19 characters, 88. */
VORL_API int32_t MAILCRIB_msg_to_file(const char *msg, vstring *path, int32_t *dir_length);

/* Four base-94 digits from "!" of val modulo 78,074,890, and back. */
VORL_API void MAILCRIB_int_to_uidl(int32_t val, char *uidl);
VORL_API void MAILCRIB_uidl_to_int(const char *uidl, int32_t *val);

VORL_API int32_t MAILCRIB_username_style(void);
/* Selects style 1, 2 or 3: 0, or 6 for any other style (nothing changes). */
VORL_API int32_t MAILCRIB__set_username_style(int32_t style);

VORL_API int32_t MAILCRIB_naming_profile_version(void);
VORL_API int32_t MAILCRIB_naming_message_version(void);

/* Copy the root (ending in "/") with its NUL into path (253 bytes); search
 * is not used. */
VORL_API void MAILCRIB_get_profile_path(char *path, int32_t search);
VORL_API void MAILCRIB_get_message_path(char *path, int32_t search);

/* Translates dirlen bytes of a domain directory back ("_" to ".", letters
 * lower-cased) into domain; no NUL is added. */
VORL_API void MAILCRIB_dir_to_domain(const char *dir, int32_t dirlen, char *domain);

/* Try a site routine on an existing path: the path the store would compute
 * for old's account (or message file) is handed to routine, its answer
 * left in new_file.  0, or 10 when the answer's length is outside 1..252
 * (cut to 0 or 252); 70, the reverse mapping's status, or for messages 12
 * when old's file name is not 19 characters (48 when it has none). */
VORL_API int32_t MAILCRIB_user_to_file_test(const vstring *old, vstring *new_file,
                                            MAILCRIB_map_filename_fncptr_t routine);
VORL_API int32_t MAILCRIB_msg_to_file_test(const vstring *old, vstring *new_file,
                                           MAILCRIB_map_filename_fncptr_t routine);

/* Normalise a NUL-ended path in place: "." segments and repeated "/"
 * dropped, ".." removes the segment before it (never above the start), a
 * trailing "/" removed unless the path is "/".  Never longer than before;
 * the new length into *out_length when not null. */
VORL_API void mailcrib_pathfix_l(char *path, int32_t *out_length);
VORL_API void mailcrib_pathfix(char *path);

VORL_END_DECLS

#endif
