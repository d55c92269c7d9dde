/*
 * password_field.h - the scrambling of a profile's password field.
 *
 * A profile of version 3 or above keeps its 32-byte password field and its
 * length byte scrambled under the account's user name; the store's
 * profile writers scramble (pw_enc) and every reader of the password,
 * the store's own password source included, unscrambles (pw_dec).  The
 * transform is obfuscation, not protection: profiles stay readable only
 * by the product account (mode 0600).
 *
 * The key stream is 32 bytes: the MD4 digest of the user name followed
 * by the first 64 - ulen bytes of the first half of the store's 128-byte
 * password table, then the MD4 digest of the user name followed by as
 * many bytes of the table's second half.  The field is XORed with the key
 * stream and the length byte with key byte 5; unscrambling takes a length
 * above 32 as 32.
 *
 * The table is a setting of the build: VORL_MAILCRIB_PASSWORD_TABLE, 256
 * hexadecimal digits (see password_field.cc for its default).  Every
 * program that reads or writes the profiles of one store must be built
 * with the same table.
 */
#ifndef VORL_MAILCRIB_PASSWORD_FIELD_H
#define VORL_MAILCRIB_PASSWORD_FIELD_H

#include "vorl/base.h"

/* The length of the password field. */
#define MAILCRIB_PASSWORD_SIZE 32

VORL_BEGIN_DECLS

/* Scrambles password (32 bytes) and *plen in place under the user name
 * (ulen bytes, at most 64 used). */
void pw_enc(const char *user, int32_t ulen, char *password, uint8_t *plen);
/* Unscrambles them in place; a length above 32 becomes 32. */
void pw_dec(const char *user, int32_t ulen, char *password, uint8_t *plen);

VORL_END_DECLS

#endif
