// wkt_gethostname.cc - the local host name.
//
// The system's node name, replaced by the official name of its host entry
// when the name service finds one; when the lookup fails the system's name
// stands as it is.  The result is NUL-terminated in the caller's buffer.
//
// Interface (vorl/wkt.h): wkt_gethostname.
// Diagnostics: -1 when the system gives no name or the name does not fit.
#include <string.h>
#include <unistd.h>

#include "vorl/wkt.h"

int32_t wkt_gethostname(char *buffer, int32_t size) {
    if (buffer == nullptr || size < 2) return -1;
    char name[256];
    if (gethostname(name, sizeof name) != 0) return -1;
    name[sizeof name - 1] = '\0';
    int32_t error = 0;
    const struct hostent *h = wkt_gethostbyname(name, &error);
    const char *best = h != nullptr && h->h_name != nullptr && h->h_name[0] != '\0' ? h->h_name : name;
    const size_t n = strlen(best);
    if (n == 0 || n >= static_cast<size_t>(size)) return -1;
    memcpy(buffer, best, n + 1);
    return 0;
}
