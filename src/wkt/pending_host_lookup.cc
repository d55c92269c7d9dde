// pending_host_lookup.cc - host name and MX lookups before the name
// service is built.
//
// No name can be looked up yet: wkt_gethostbyname answers null with the
// resolver's error 3 (no recovery) for every name, never an entry, and
// wkt_getmxrr answers -1 with the same error, never a host.  The MX
// verification switch (wkt_dns_verify_mx) is kept per thread for the
// lookups to come.
//
// Interface (vorl/wkt.h): wkt_gethostbyname, wkt_getmxrr,
// wkt_dns_verify_mx, wkt_dns_verify_mx_mode.  Diagnostics: none.
#include "vorl/wkt.h"

namespace {

constexpr int32_t kNoRecovery = 3;

thread_local int32_t verify_mx_mode = 0;

}  // namespace

struct hostent *wkt_gethostbyname(const char *, int32_t *error) {
    if (error != nullptr) *error = kNoRecovery;
    return nullptr;
}

void wkt_dns_verify_mx(int32_t mode) { verify_mx_mode = mode; }

int32_t wkt_dns_verify_mx_mode(void) { return verify_mx_mode; }

int32_t wkt_getmxrr(const char *, char **, int32_t, char *, int32_t, const char *, int32_t *error) {
    if (error != nullptr) *error = kNoRecovery;
    return -1;
}
