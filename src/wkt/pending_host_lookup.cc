// pending_host_lookup.cc - host name lookups before the name service is
// built.
//
// No name can be looked up yet: wkt_gethostbyname answers null with the
// resolver's error 3 (no recovery) for every name, never an entry;
// wkt_gethostbyaddr answers the same for every address.
//
// Interface (vorl/wkt.h): wkt_gethostbyname, wkt_gethostbyaddr.  Diagnostics: none.
#include "vorl/wkt.h"

namespace {

constexpr int32_t kNoRecovery = 3;

}  // namespace

struct hostent *wkt_gethostbyname(const char *, int32_t *error) {
    if (error != nullptr) *error = kNoRecovery;
    return nullptr;
}

struct hostent *wkt_gethostbyaddr(const void *, socklen_t, int, int32_t *error) {
    return wkt_gethostbyname(nullptr, error);
}
