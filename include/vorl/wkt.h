/*
 * wkt.h - the socket layer's services for the rest of the library.
 *
 * wkt_sleep sleeps whole seconds given in hundredths of a second: the
 * hundredths divided by 100 and rounded down, so less than 100 returns at
 * once.  It is the sleep routine that the platform mutex plugging puts into
 * the operating-system layer.  No failure.
 */
#ifndef VORL_WKT_H
#define VORL_WKT_H

#include "vorl/base.h"

VORL_BEGIN_DECLS

VORL_API void wkt_sleep(unsigned int hundredths);

VORL_END_DECLS

#endif
