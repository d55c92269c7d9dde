/*
 * ph_status.h - the status values of the CCSO nameserver routines.
 *
 * A status is a 32-bit condition value: the facility value 0x087F8000
 * plus 8 times the message number plus the severity (1 success, 2 error).
 * An odd value counts as success; callers test the low bit and nothing
 * else.  The identifiers and texts live in one table
 * (src/ccso/ph_client_status.cc), in message-number order.
 *
 * ph_status_lookup gives the severity letter, identifier and text of a
 * listed value (0 for any other value).  ph_status_line writes the
 * diagnostic line of a value, "; %CCSO-S-SUCCES, Success\n" or
 * "; %CCSO-E-NOMATCHES, No matches found\n"; an unlisted value gives
 * "; \n" (the line ends without text).  Neither fails.
 */
#ifndef VORL_CCSO_PH_STATUS_H
#define VORL_CCSO_PH_STATUS_H

#include "vorl/base.h"

#define PH_STATUS_FACILITY 0x087F8000
#define PH_STATUS_CODE(number, severity) (PH_STATUS_FACILITY + 8 * (number) + (severity))
#define PH_STATUS_IS_SUCCESS(st) ((((uint32_t)(st)) & 1u) != 0)

#define PH_SUCCES PH_STATUS_CODE(1, 1)         /* 0x087F8009 */
#define PH_AMBIGUOUS PH_STATUS_CODE(2, 2)      /* 0x087F8012 */
#define PH_BADHOSTNAME PH_STATUS_CODE(3, 2)    /* 0x087F801A */
#define PH_CANTOPENSOCK PH_STATUS_CODE(4, 2)   /* 0x087F8022 */
#define PH_CHANGEEMFAIL PH_STATUS_CODE(5, 2)   /* 0x087F802A */
#define PH_CHANGEEMFAIL2 PH_STATUS_CODE(6, 2)  /* 0x087F8032 */
#define PH_CHANGEPWFAIL PH_STATUS_CODE(7, 2)   /* 0x087F803A */
#define PH_CHANGEPWFAIL2 PH_STATUS_CODE(8, 2)  /* 0x087F8042 */
#define PH_CONNECTFAIL PH_STATUS_CODE(9, 2)    /* 0x087F804A */
#define PH_ERRORRESP PH_STATUS_CODE(10, 2)     /* 0x087F8052 */
#define PH_GETSDCFAIL PH_STATUS_CODE(12, 2)    /* 0x087F8062 */
#define PH_LOGINFAIL PH_STATUS_CODE(13, 2)     /* 0x087F806A */
#define PH_NOEMAIL PH_STATUS_CODE(14, 2)       /* 0x087F8072 */
#define PH_NOMATCHES PH_STATUS_CODE(15, 2)     /* 0x087F807A */
#define PH_NONAME PH_STATUS_CODE(16, 2)        /* 0x087F8082 */
#define PH_NOQUERYMETH PH_STATUS_CODE(17, 2)   /* 0x087F808A */
#define PH_NOSERVERS PH_STATUS_CODE(18, 2)     /* 0x087F8092 */
#define PH_NOTINITIALIZED PH_STATUS_CODE(19, 2) /* 0x087F809A */
#define PH_SERVERDOWN PH_STATUS_CODE(20, 2)    /* 0x087F80A2 */
#define PH_SERVERS_ERROR PH_STATUS_CODE(21, 2) /* 0x087F80AA */
#define PH_TIMEOUT PH_STATUS_CODE(22, 2)       /* 0x087F80B2 */
#define PH_VMERROR PH_STATUS_CODE(23, 2)       /* 0x087F80BA */
#define PH_TOOMANYMATCHES PH_STATUS_CODE(24, 2) /* 0x087F80C2 */

/* The number of listed values. */
#define PH_STATUS_COUNT 23

VORL_BEGIN_DECLS

/* For a listed value: 1, with *severity 'S' or 'E', *identifier and *text
 * (owned by the library; any out pointer may be null).  Else 0. */
VORL_API int32_t ph_status_lookup(int32_t istat, char *severity, const char **identifier,
                                  const char **text);

/* Writes the diagnostic line of istat (above) into buf, NUL-terminated and
 * cut to size - 1 characters; returns the length of the whole line. */
VORL_API int32_t ph_status_line(int32_t istat, char *buf, size_t size);

VORL_END_DECLS

#endif
