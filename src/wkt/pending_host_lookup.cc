// pending_host_lookup.cc - host name lookups before the name service is
// built.
//
// No name can be looked up yet: wkt_gethostbyname answers a name that
// begins with a digit, holds only digits and dots and does not end in a
// dot with an entry of the one IPv4 address inet_aton reads from it (the
// name itself, no aliases; kept per thread until its next lookup), or null
// with error 1 (host not found) when inet_aton refuses it; every other
// name gets null with the resolver's error 3 (no recovery).
// wkt_gethostbyaddr answers null with error 3 for every address.
//
// Interface (vorl/wkt.h): wkt_gethostbyname, wkt_gethostbyaddr.  Diagnostics: none.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "vorl/wkt.h"

namespace {

constexpr int32_t kHostNotFound = 1;
constexpr int32_t kNoRecovery = 3;
constexpr size_t kNameRoom = 256;

// The entry of a numeric name, one per thread.
struct NumericEntry {
    hostent entry;
    in_addr address;
    char *addresses[2];
    char *aliases[1];
    char name[kNameRoom];
};

bool numeric(const char *name) {
    if (name == nullptr || *name < '0' || *name > '9' || name[std::strlen(name) - 1] == '.') return false;
    for (const char *p = name; *p; ++p)
        if ((*p < '0' || *p > '9') && *p != '.') return false;
    return true;
}

}  // namespace

struct hostent *wkt_gethostbyname(const char *name, int32_t *error) {
    thread_local NumericEntry e;
    in_addr a{};
    if (!numeric(name) || inet_aton(name, &a) == 0) {
        if (error != nullptr) *error = numeric(name) ? kHostNotFound : kNoRecovery;
        return nullptr;
    }
    e.address = a;
    std::snprintf(e.name, sizeof e.name, "%s", name);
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
