// pending_host_lookup.cc - host name lookups before the name service is
// built.
//
// No name can be looked up yet: wkt_gethostbyname answers a name made of
// digits and dots that inet_aton reads with an entry of that one IPv4
// address (kept per thread until its next lookup), and null with the
// resolver's error 3 (no recovery) for every other name;
// wkt_gethostbyaddr answers null with error 3 for every address.
//
// Interface (vorl/wkt.h): wkt_gethostbyname, wkt_gethostbyaddr.  Diagnostics: none.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "vorl/wkt.h"

namespace {

constexpr int32_t kNoRecovery = 3;

// The entry of a numeric name, one per thread.
struct NumericEntry {
    hostent entry;
    in_addr address;
    char *addresses[2];
    char *aliases[1];
    char name[16];
};

bool numeric(const char *name) {
    if (name == nullptr || *name == '\0') return false;
    for (const char *p = name; *p; ++p)
        if ((*p < '0' || *p > '9') && *p != '.') return false;
    return true;
}

}  // namespace

struct hostent *wkt_gethostbyname(const char *name, int32_t *error) {
    thread_local NumericEntry e;
    in_addr a{};
    if (!numeric(name) || inet_aton(name, &a) == 0) {
        if (error != nullptr) *error = kNoRecovery;
        return nullptr;
    }
    e.address = a;
    inet_ntop(AF_INET, &a, e.name, sizeof e.name);
    e.addresses[0] = reinterpret_cast<char *>(&e.address);
    e.addresses[1] = nullptr;
    e.aliases[0] = nullptr;
    e.entry.h_name = e.name;
    e.entry.h_aliases = e.aliases;
    e.entry.h_addrtype = AF_INET;
    e.entry.h_length = 4;
    e.entry.h_addr_list = e.addresses;
    if (error != nullptr) *error = 0;
    return &e.entry;
}

struct hostent *wkt_gethostbyaddr(const void *, socklen_t, int, int32_t *error) {
    if (error != nullptr) *error = kNoRecovery;
    return nullptr;
}
