// pending_host_lookup.cc - host name lookups before the host lookup is
// built.
//
// No name can be looked up yet: wkt_gethostbyname answers null with the
// resolver's error 3 (no recovery) for every name, never an entry.
//
// Interface (vorl/wkt.h): wkt_gethostbyname.  Diagnostics: none.
#include "vorl/wkt.h"

struct hostent *wkt_gethostbyname(const char *, int32_t *error) {
    if (error != nullptr) *error = 3;
    return nullptr;
}
