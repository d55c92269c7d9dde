// wkt_host_lookup.cc - the socket layer's host lookups, through the
// name-service order.
//
// wkt_gethostbyname and wkt_gethostbyaddr set the thread's error code to 2
// (try again) before the lookup, so that a failure without a more exact
// reason reports 2, and hand the lookup's code out on failure (0 when an
// entry was found).  The entry stays the thread's until its next lookup.
//
// Interface (vorl/wkt.h): wkt_gethostbyname, wkt_gethostbyaddr.
// Diagnostics: none.
#include "vorl/qel.h"
#include "vorl/wkt.h"

namespace {

constexpr int kTryAgain = 2;

hostent *handed_out(hostent *entry, int32_t *error) {
    if (error != nullptr) *error = entry != nullptr ? 0 : qel_get_h_errno();
    return entry;
}

}  // namespace

struct hostent *wkt_gethostbyname(const char *name, int32_t *error) {
    qel_set_h_errno(kTryAgain);
    return handed_out(qel_gethostbyname(name), error);
}

struct hostent *wkt_gethostbyaddr(const void *address, socklen_t length, int type, int32_t *error) {
    qel_set_h_errno(kTryAgain);
    return handed_out(qel_gethostbyaddr(address, length, type), error);
}
