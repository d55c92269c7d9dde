/*
 * md_password.h - password data records and password validation.
 *
 * Passwords that the SASL layer checks live in the keyed password database
 * (password_database, logical name VORL_PASSWORD_DATABASE) as password
 * data records, under entry names built from the user, the service and a
 * suffix:
 *
 *   USER.SERVICE.clear        the plain password for one service
 *   USER.default.clear        the plain password for every other service
 *   USER.SERVICE.cram-HASH    the conditioned CRAM key (HASH = md_hash_name)
 *   USER.default.cram-HASH    the same for every other service
 *
 * A record is a vstring holding entries of the form
 *
 *   1 byte   entry code
 *   1 byte   length N of the stored value
 *   N bytes  stored value
 *
 * and an entry is appended only while the record's length plus N stays
 * below 250.  Code 1 is the password (the conditioned key in a cram
 * entry); it is stored scrambled with a keystream drawn from the entry
 * name (folded to upper case), the entry code and a 12-byte site key, as
 * one length byte and at least 16 value bytes.  Other codes are stored as
 * they are (the maintenance programs write 2, the account that made the
 * entry, and 3, its date and time).
 *
 * The site key: tailor option PASSWORD_SCRAMBLE_KEY_FILE names a file
 * (a logical name or a path; the environment cannot redirect it) holding
 * the key as 24 hexadecimal digits, blanks and line ends around them
 * ignored.  The file must be a regular file owned by root or by the
 * running user and must give group and others no access; otherwise it is
 * refused, the operator is told why, and nothing scrambled can be written
 * or read.  Without the option (or with an empty value) a built-in key is
 * used, so records written before a key file was set up keep reading only
 * while the option stays unset.
 *
 * The validators answer with small integers:
 *    1 the answer fits the stored secret
 *    0 it does not
 *   -1 no entry, or no password in it (also when the database is missing)
 *   -2 the database cannot be opened, or the site key is refused
 *   -3 bad arguments (APOP and CRAM only)
 * Comparisons of secrets take a time that depends on the lengths only.
 * Passwords, keys and keystreams held on the way are wiped before return.
 *
 * All texts passed as character pointers are NUL-terminated.  The
 * routines keep no state between calls and take no locks of their own.
 */
#ifndef VORL_MD_PASSWORD_H
#define VORL_MD_PASSWORD_H

#include "vorl/md.h"
#include "vorl/util/types.h"

/* The entry code of the (scrambled) password or conditioned key, and the
 * two that the password maintenance writes after it. */
#define MD_PASSWORD_ENTRY_PASSWORD 1
#define MD_PASSWORD_ENTRY_CREATOR 2
#define MD_PASSWORD_ENTRY_DATE 3

/* A record is full when its length plus a new stored value's length would
 * reach this. */
#define MD_PASSWORD_RECORD_LIMIT 250

VORL_BEGIN_DECLS

/* Appends one entry with entry_code (0 to 255) and entry_value to the
 * record file_data; a code-1 value (at most 252 bytes) is scrambled under
 * file_entry_name.  False, with the record unchanged, when the record is
 * full, damaged, or the site key is refused. */
VORL_API boolean md_insert_password_data(const vstring *file_entry_name, vstring *file_data,
                                         int32_t entry_code, const vstring *entry_value);

/* entry_value := the value of the first entry with entry_code lying wholly
 * inside file_data, unscrambled under file_entry_name for code 1.  False,
 * with entry_value unchanged, when there is none (or the site key is
 * refused).  entry_value may be file_data itself. */
VORL_API boolean md_extract_password_data(const vstring *file_entry_name, const vstring *file_data,
                                          int32_t entry_code, vstring *entry_value);

/* Checks a plain password for the user and service (protocol), case
 * significant, against USER.PROTOCOL.clear, else USER.default.clear. */
VORL_API int md_clear_validate(const char *username, const char *password, const char *protocol);

/* Checks an APOP answer (RFC 1939): response must be the MD5 of challenge
 * followed by the stored pop3 (else default) password, in hexadecimal of
 * either case.  -3 for an empty challenge, an empty response or one longer
 * than 251 characters, or a user name longer than 64 characters. */
VORL_API int md_apop_validate(const char *username, const char *challenge, const char *response);

/* Checks a CRAM answer (RFC 2195 over algorithm): response is "NAME DIGEST"
 * (split at its last blank; at most 252 characters used).  A length of 0
 * or less means the text is NUL-terminated.  The entry's user is user when
 * given and not empty, else NAME.  Keys are looked up as
 * USER.PROTOCOL.cram-HASH, USER.default.cram-HASH, then plain passwords as
 * USER.PROTOCOL.clear, USER.default.clear (conditioned on the spot).  -3 for
 * an empty challenge, an empty NAME, a missing protocol or an algorithm
 * without state. */
VORL_API int md_cram_validate(const char *challenge, int challenge_length, const char *response,
                              int response_len, const char *user, const char *protocol,
                              md_algorithms algorithm);

/* Probing is not available: always false. */
VORL_API boolean md_probe_validate(const char *username, const char *password,
                                   vstring *mapping_result, int32_t *mapping_flags);

VORL_END_DECLS

#endif
