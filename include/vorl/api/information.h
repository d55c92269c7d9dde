/*
 * information.h - facts of the running library for a program: the local
 * host and user names, the postmaster address, unique strings, dates and
 * time zones, the build identification, the block size, and the attempt
 * records and authenticated sender of the message being dequeued.
 *
 * Every call returns a status code except the block-size calls.  Strings
 * follow the interface's two name forms (vorl/api/descriptor.h): an output
 * cut to the caller's size is delivered with VORL__STRTRU, a descriptor
 * without a pointer is VORL__INVSTRDES.
 *
 * VORL_get_host_name: the official host name of the local channel.
 * VORL_get_user_name: the login name of the process's real user
 *   ("nobody" when it has none).
 * VORL_get_postmaster_address: the installation's return address.
 *   The host-name and postmaster calls give VORL__MMINITERR, and the
 *   block-size calls 0, when no configuration is loaded.
 * VORL_get_unique_string: a fresh 14-character text of digits and
 *   capital letters, different from every other one of the host.
 * VORL_get_date_time: now, as "Wed, 30 Dec 2026 10:15:00 +0100 (CET)".
 *   The descriptor forms of these two check the output first and make
 *   nothing for a bad one.
 * VORLgetAnyDateTime (text, length, capacity, t): the date and time of t
 *   (seconds since the epoch; 0: now) in local time, in that form; the
 *   buffer holds capacity + 1 bytes and *length receives the length.
 *   VORL__NO, and an empty text, for a t before 1970 or from 2106 on,
 *   which the library's time type cannot hold.
 * VORLgetTimeZoneInfo (zone, length, offset): the local zone now as
 *   " +0100 (CET)" (" +0000 (GMT)" at UTC) and its offset in minutes east
 *   of UTC; VORL__NO when either cannot be had.
 * VORLdecodeTimeZone (zone, length, offset): the offset of a zone text
 *   ("-0500", "UTC+0100", "EST"); VORL__NO, offset 0, for a text that is
 *   not a zone (numbers outside -1200 to +1300 included); VORL__STRTRUERR
 *   for more than 252 characters.
 * VORLgetImageInfo (ident, ident_length, date, date_length): the
 *   library's release identification and its build time and date
 *   ("hh:mm:ss, Mmm dd yyyy"), each at most 39 characters; the first
 *   delivery's code when it failed, else the second's.
 * VORL_read_failure_log (handle, date, text): the next delivery attempt
 *   record of the message open in the dequeue handle, once its text has
 *   been read to the end: the record's date line and its further lines
 *   joined by line feeds.  VORL__EOF after the last record;
 *   VORL__BADCONTEXT without a handle, a dequeue context or an open
 *   message.  Both outputs are checked before a record is taken, so a
 *   bad output loses none (VORL__INVSTRDES).
 * VORLgetAuthInfo (handle, info, size): the authenticated sender of the
 *   open message into *info (at most 252 characters and a NUL; an empty
 *   text when there is none).  VORL__BADCONTEXT for a null record, a size
 *   below sizeof (VORL_auth_info), or a handle without an open message.
 */
#ifndef VORL_API_INFORMATION_H
#define VORL_API_INFORMATION_H

#include <stdint.h>
#include <time.h>

#include "vorl/api/descriptor.h"
#include "vorl/api/dequeue.h"
#include "vorl/base.h"

/* The authenticated sender of a message (260 bytes). */
typedef struct VORL_auth_info {
    char username[253];   /* up to 252 characters and a NUL */
    int32_t username_len; /* the characters in username */
} VORL_auth_info;

VORL_BEGIN_DECLS

VORL_API int32_t VORL_get_host_name(api_descriptor *host, os_uword *length);
VORL_API int32_t VORLgetHostName(char *host, int *length);
VORL_API int32_t VORL_get_user_name(api_descriptor *user, os_uword *length);
VORL_API int32_t VORLgetUserName(char *user, int *length);
VORL_API int32_t VORL_get_postmaster_address(api_descriptor *address, os_uword *length);
VORL_API int32_t VORLgetPostmasterAddress(char *address, int *length);
VORL_API int32_t VORL_get_unique_string(api_descriptor *text, os_uword *length);
VORL_API int32_t VORLgetUniqueString(char *text, int *length);
VORL_API int32_t VORL_get_date_time(api_descriptor *text, os_uword *length);
VORL_API int32_t VORLgetDateTime(char *text, int *length);
VORL_API int32_t VORLgetAnyDateTime(char *text, int *length, int capacity, time_t t);
VORL_API int32_t VORLgetTimeZoneInfo(char *zone, int *length, int *offset);
VORL_API int32_t VORLdecodeTimeZone(const char *zone, int length, int *offset);
VORL_API int32_t VORLgetImageInfo(char *ident, int *ident_length, char *date, int *date_length);
VORL_API int32_t VORL_get_block_size(void);
VORL_API int VORLgetBlockSize(void);
VORL_API int32_t VORL_read_failure_log(api_qu_context **handle, api_descriptor *date, os_uword *date_length,
                                       api_descriptor *text, os_uword *text_length);
VORL_API int32_t VORLreadFailureLog(api_qu_context **handle, char *date, int *date_length, char *text,
                                    int *text_length);
VORL_API int32_t VORLgetAuthInfo(api_qu_context **handle, VORL_auth_info *info, int size);

VORL_END_DECLS

#endif
