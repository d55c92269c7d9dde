/*
 * database.h - the interface's keyed databases, mapping tables and option
 * files.
 *
 * Strings follow the interface's two name forms (vorl/api/descriptor.h):
 * an input that does not fit its field fails the call with
 * VORL__STRTRUERR before anything is done; an output cut to the caller's
 * size is still delivered, with VORL__STRTRU.  Keys, mapping inputs, table
 * names, option names and file names take at most 252 characters; database
 * values and option values at most 8192.
 *
 * Databases, numbered 1 to 20 (any other number: VORL__BAD):
 *    1 alias               8 reverse             15 pipe
 *    2 directory           9 to MR               16 forward
 *    3 domain             10 to VMS mail         17 password
 *    4 from MR            11 to X.400            18 mailcrib user
 *    5 from X.400         12 user profile        19 mailcrib group
 *    6 general            13 mailcrib forward    20 OEM private 2
 *    7 personal alias     14 OEM private
 * Each entry has a key, a value and 32 status bits.  Only the directory
 * and domain databases hold duplicates of a key; the others refuse a
 * second entry of a key unless it is replaced.
 *
 * VORL_database_add_entry (database, key, value, create_db, replace,
 *   setbits, bits): adds the entry, creating a missing database when
 *   create_db is set, replacing the value of an existing key when replace
 *   is set, storing bits as its status bits when setbits is set (else 0).
 *   The camel form passes the three switches as 0 or 1.  VORL__OK;
 *   VORL__DUPENTRY for a key that exists; VORL__CANOPNDAT when the
 *   database cannot be opened (or is missing and create_db is 0);
 *   VORL__CANTUPDAT when the write failed; VORL__ENTWONFIT, VORL__NO.
 * VORL_database_get_entry (database, mode, key, key_length, value,
 *   value_length, bits): finds an entry by mode:
 *     1  the entry of exactly this key
 *     2  the next duplicate of this key: the first call after mode 1 on the
 *        same database and key gives the second entry, each further call
 *        the one after; without that mode 1 it gives the second entry.  The
 *        position is kept per thread, for the last key of mode 1 or 2.
 *     3  the first key that begins with the given text
 *     4  the key after the one this thread found last with modes 3 to 6
 *     5  the first entry of the database (key_length is set to 0 first)
 *     6  the entry after the one this thread found last (the same)
 *   Any other mode is VORL__BAD.  A walk (5, then 6 until VORL__EOF, or 3
 *   and 4) belongs to one thread.  On success the value, the key (for
 *   modes 3 to 6 the key found) and, when bits is not null, the status
 *   bits are delivered.  Nothing found: VORL__EOF (VORL__CANOPNDAT when
 *   the database cannot be opened) and value_length 0.
 *   The descriptor form reads key_length characters of the key descriptor
 *   (more than it holds, or above 252: VORL__STRTRUERR) and delivers into
 *   the key and value descriptors.  VORLdatabaseGetEntry reads key_length
 *   characters at key and always delivers into fixed buffers, whatever
 *   *key_length and *value_length held: at most 80 characters and a NUL
 *   into key (which must hold 81 bytes) and at most 252 and a NUL into
 *   value (253 bytes); a longer key or value is cut, VORL__STRTRU.
 * VORL_database_delete_entry (database, key): deletes the first entry of
 *   the key.  VORL__OK; VORL__CANOPNDAT when the database is missing or
 *   locked; VORL__NO when there is no such entry or the delete failed.
 * VORL_database_close (database): closes the database's file.  VORL__OK.
 *
 * Mapping tables (only after VORL_initialize):
 * VORL_mapping_load (name, mapping): the number of the table so named
 *   into *mapping.  VORL__NO before the configuration is loaded;
 *   VORL__NOMAPPING, *mapping unchanged, when it holds no such table.
 * VORL_mapping_apply (mapping, input, result, result_length, flags,
 *   match): applies the table to input.  *match is 1 when an entry matched
 *   and the result is delivered; otherwise 0 with an empty result and
 *   VORL__OK.  flags receives 32 bytes either way: the set of flag
 *   characters the matching entry set, character 8k+j as bit value 1 << j
 *   of byte k; the character 0 in it marks a match.  The descriptor form
 *   refuses a flags descriptor shorter than 32 bytes (VORL__STRTRUERR);
 *   the camel form writes 32 bytes at flags.
 * VORLaccessMappingApply (mapping, probe, probe_length, result,
 *   result_length, flags, match, options): applies an access table, whose
 *   templates may test the flag "A".  No match: as above.  A match whose
 *   flags hold n, N, f or F refuses: a connection-log entry of action "T"
 *   records the probe and the result, written when the configuration
 *   logs connections (LOG_CONNECTION bit value 2) and the flags hold t or
 *   T.  The result's elements are separated by "|".  With options bit
 *   value 1 and the flags holding "<" (or ">" on a refusal), the first
 *   element goes to the operator and the caller gets the next two;
 *   otherwise the caller gets the first two ("one|two" of "one|two|three").
 *   *match is 1.
 *
 * Option files:
 * VORL_option_read (options, file): reads the option file named by the
 *   logical name or path into a new list in *options, which the caller
 *   frees with VORL_option_dispose.  VORL__OK; VORL__DONE, *options null,
 *   when the file does not exist (defaults apply); VORL__FOPN, *options
 *   null, when it exists but cannot be opened (or is a directory);
 *   VORL__NO for a bad line or a read error, with the options read before
 *   it in the list.  While option logging is
 *   on, VORLoptionRead writes a stamped line on the debug output stream
 *   for each outcome.
 * vorl_option_get_integer, vorl_option_get_real, vorl_option_get_string
 *   (options, name, value ...): the value of the first option of the name
 *   (names compare without regard to case).  When the option is absent,
 *   or not a valid number, the output is left as it is, so the caller
 *   puts its default there first; a null list has no options.  VORL__OK,
 *   or for strings VORL__STRTRU when the value was cut.
 *   VORLoptionGetString (options, name, name_length, value, value_length,
 *   capacity) delivers at most capacity characters and a NUL into value
 *   (capacity + 1 bytes), and the length delivered into *value_length.
 * vorl_option_get_string_cont (position, name, value ...): the next
 *   occurrence of a repeated option after *position, which moves past it.
 *   Start with *position set to the list and call until *position is
 *   null:
 *       option *at = list;
 *       while (at != NULL)
 *           if (VORLoptionGetStringCont(&at, "ROUTE", 5, buf, &n, 252) ...
 *   Each occurrence comes once, in file order; when none is left the
 *   output is untouched and *position becomes null.
 * VORL_option_dispose (options): frees the list (null is allowed).
 * VORLoptionLog (mask): logging of option-file reads on the debug output
 *   stream: bit value 1 echoes each line read, 2 lists the options read;
 *   the values of options whose names hold PASSWORD (or SECRET,
 *   PASSPHRASE, or the word KEY) show as "********".  Returns the previous
 *   mask.
 */
#ifndef VORL_API_DATABASE_H
#define VORL_API_DATABASE_H

#include "vorl/api/descriptor.h"
#include "vorl/base.h"

struct option;

VORL_BEGIN_DECLS

VORL_API int32_t VORL_database_add_entry(int32_t database, const api_descriptor *key, const api_descriptor *value,
                                         int32_t create_db, int32_t replace, int32_t setbits, uint32_t bits);
VORL_API int32_t VORLdatabaseAddEntry(int database, const char *key, int key_length, const char *value,
                                      int value_length, int create_db, int replace, int setbits, uint32_t bits);
VORL_API int32_t VORL_database_get_entry(int32_t database, int32_t mode, api_descriptor *key, os_uword *key_length,
                                         api_descriptor *value, os_uword *value_length, uint32_t *bits);
VORL_API int32_t VORLdatabaseGetEntry(int database, int mode, char *key, int *key_length, char *value,
                                      int *value_length, uint32_t *bits);
VORL_API int32_t VORL_database_delete_entry(int32_t database, const api_descriptor *key);
VORL_API int32_t VORLdatabaseDeleteEntry(int database, const char *key, int key_length);
VORL_API int32_t VORL_database_close(int32_t database);
VORL_API int32_t VORLdatabaseClose(int database);

VORL_API int32_t VORL_mapping_load(const api_descriptor *name, int32_t *mapping);
VORL_API int32_t VORLmappingLoad(const char *name, int name_length, int *mapping);
VORL_API int32_t VORL_mapping_apply(int32_t mapping, const api_descriptor *input, api_descriptor *result,
                                    os_uword *result_length, api_descriptor *flags, int32_t *match);
VORL_API int32_t VORLmappingApply(int mapping, const char *input, int input_length, char *result, int *result_length,
                                  unsigned char *flags, int *match);
VORL_API int32_t VORLaccessMappingApply(int mapping, const char *probe, int probe_length, char *result,
                                        int *result_length, unsigned char *flags, int *match, int options);

VORL_API int32_t VORL_option_read(struct option **options, const api_descriptor *file);
VORL_API int32_t VORLoptionRead(struct option **options, const char *file, int file_length);
VORL_API int32_t VORL_option_dispose(struct option *options);
VORL_API int32_t VORLoptionDispose(struct option *options);
VORL_API int32_t vorl_option_get_integer(struct option *options, const api_descriptor *name, int32_t *value);
VORL_API int32_t VORLoptionGetInteger(struct option *options, const char *name, int name_length, int *value);
VORL_API int32_t vorl_option_get_real(struct option *options, const api_descriptor *name, double *value);
VORL_API int32_t VORLoptionGetReal(struct option *options, const char *name, int name_length, double *value);
VORL_API int32_t vorl_option_get_string(struct option *options, const api_descriptor *name, api_descriptor *value,
                                        os_uword *value_length);
VORL_API int32_t VORLoptionGetString(struct option *options, const char *name, int name_length, char *value,
                                     int *value_length, int capacity);
VORL_API int32_t vorl_option_get_string_cont(struct option **position, const api_descriptor *name,
                                             api_descriptor *value, os_uword *value_length);
VORL_API int32_t VORLoptionGetStringCont(struct option **position, const char *name, int name_length, char *value,
                                         int *value_length, int capacity);
VORL_API int32_t VORLoptionLog(int mask);

VORL_END_DECLS

#endif
