/*
 * qel.h - host lookup in the name-service order, safe from many threads.
 *
 * qel_gethostbyname and qel_gethostbyaddr walk the "hosts" sources of the
 * name-service order file (files, the in-memory copy of the hosts file;
 * dns, the resolver) and return a host entry kept in the calling thread's
 * storage until its next lookup, or null with the thread's error code
 * (qel_get_h_errno: 1 host not found, 2 try again, 3 no recovery, 4 no
 * data).  qel_init_svc reads the name-service order once per process;
 * qel_getsvc returns it.  qel__sethtent, qel__endhtent, qel__gethtent,
 * qel__gethtbyname and qel__gethtbyaddr read the hosts file line by line
 * through the calling thread's own stream.
 */
#ifndef VORL_QEL_H
#define VORL_QEL_H

#include <netdb.h>
#include <stdint.h>
#include <sys/socket.h>

#include "vorl/base.h"

VORL_BEGIN_DECLS

/* Databases of the name-service order and the bits of a source entry. */
#define QEL_SVC_DATABASES 20
#define QEL_SVC_SOURCES 16
#define QEL_DB_HOSTS 3
#define QEL_SRC_FILES 0
#define QEL_SRC_NIS 1
#define QEL_SRC_DNS 2
#define QEL_SRC_NISPLUS 97
#define QEL_SRC_END 99
#define QEL_SRC_MASK 0xff
#define QEL_SUCCESS_CONTINUE 0x10000000u
#define QEL_UNAVAIL_RETURN 0x20000000u
#define QEL_NOTFOUND_RETURN 0x40000000u
#define QEL_TRYAGAIN_RETURN 0x80000000u

struct svcinfo {
    int32_t date;                                          /* not used */
    uint32_t svcpath[QEL_SVC_DATABASES][QEL_SVC_SOURCES];  /* source entries */
    int32_t auth;                                          /* not used */
};

VORL_API struct hostent *qel_gethostbyname(const char *name);
VORL_API struct hostent *qel_gethostbyaddr(const void *address, socklen_t length, int family);
VORL_API void qel_set_h_errno(int code);
VORL_API int qel_get_h_errno(void);
VORL_API int qel_init_svc(void);
VORL_API const struct svcinfo *qel_getsvc(void);

VORL_API void qel__sethtent(int stayopen);
VORL_API void qel__endhtent(void);
VORL_API struct hostent *qel__gethtent(void);
VORL_API struct hostent *qel__gethtbyname(const char *name);
VORL_API struct hostent *qel__gethtbyaddr(const void *address, socklen_t length, int family);

VORL_END_DECLS

#endif
