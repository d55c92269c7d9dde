/*
 * wkt.h - the socket layer's services for the rest of the library.
 *
 * wkt_sleep sleeps whole seconds given in hundredths of a second: the
 * hundredths divided by 100 and rounded down, so less than 100 returns at
 * once.  It is the sleep routine that the platform mutex plugging puts into
 * the operating-system layer.  No failure.
 *
 * wkt_gethostbyname looks a host name up through the system's name-service
 * order: the host entry (address list and address length), or null with
 * the resolver's error code in *error (1 host not found, 2 try again, 3 no
 * recovery, 4 no data).  The entry stays valid until the same thread's
 * next lookup.
 *
 * wkt_dns_verify_mx sets the MX-verification mode of the next MX lookups
 * of the thread (1 verify only: no fallback to the domain itself; 0 the
 * fallback).  wkt_dns_verify_mx_mode reads it back.
 *
 * wkt_getmxrr looks up the MX hosts of host: up to max_hosts names, each
 * pointed at from mxhosts and held in buffer (buffer_size bytes), the
 * names of localhost left out; the number of hosts, or a negative value
 * with the resolver's error code in *error (as above).
 *
 * wkt_gethostname writes the local host name into buffer (size bytes, 254
 * by the callers), NUL-terminated: the system's name, made canonical by a
 * host lookup when the lookup finds it, else the system's name as it is;
 * 0 on success, -1 when the system gives no name or it does not fit.
 */
#ifndef VORL_WKT_H
#define VORL_WKT_H

#include <netdb.h>

#include "vorl/base.h"

VORL_BEGIN_DECLS

VORL_API void wkt_sleep(unsigned int hundredths);
VORL_API struct hostent *wkt_gethostbyname(const char *name, int32_t *error);
VORL_API void wkt_dns_verify_mx(int32_t mode);
VORL_API int32_t wkt_dns_verify_mx_mode(void);
VORL_API int32_t wkt_getmxrr(const char *host, char **mxhosts, int32_t max_hosts, char *buffer,
                             int32_t buffer_size, const char *localhost, int32_t *error);
VORL_API int32_t wkt_gethostname(char *buffer, int32_t size);

VORL_END_DECLS

#endif
