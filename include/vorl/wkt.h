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
 */
#ifndef VORL_WKT_H
#define VORL_WKT_H

#include <netdb.h>

#include "vorl/base.h"

VORL_BEGIN_DECLS

VORL_API void wkt_sleep(unsigned int hundredths);
VORL_API struct hostent *wkt_gethostbyname(const char *name, int32_t *error);

VORL_END_DECLS

#endif
