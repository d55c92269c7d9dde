// vorl_demo_host_lookup.cc - looks host names and addresses up through the
// library's name-service order and prints the entries.
//
//   vorl_demo_host_lookup NAME|@ADDRESS...
//
// An argument "@" and an IPv4 address is looked up by address
// (wkt_gethostbyaddr), every other by name (wkt_gethostbyname, where a
// name of digits and dots is its own address); the name-service order
// file and the hosts file are
// the installation's (fixed paths of the build).  Output per argument: the
// official name, the aliases and the addresses, or the resolver's code of
// a lookup that found nothing.  Exit status 0 when every lookup found an
// entry, 1 otherwise, 2 on a usage error.
#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "vorl/wkt.h"

namespace {

const char *code_text(int32_t code) {
    switch (code) {
    case 1: return "host not found";
    case 2: return "try again";
    case 3: return "no recovery";
    case 4: return "no data";
    default: return "unknown";
    }
}

void print_entry(const hostent *h) {
    printf("  name: %s\n", h->h_name);
    for (char **a = h->h_aliases; a && *a; ++a) printf("  alias: %s\n", *a);
    for (char **p = h->h_addr_list; p && *p; ++p) {
        char text[INET_ADDRSTRLEN];
        printf("  address: %s\n",
               h->h_addrtype == AF_INET && h->h_length == 4 ? inet_ntop(AF_INET, *p, text, sizeof text) : "?");
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: vorl_demo_host_lookup NAME|@ADDRESS...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        in_addr address{};
        const bool by_address = argv[i][0] == '@';
        if (by_address && inet_pton(AF_INET, argv[i] + 1, &address) != 1) {
            fprintf(stderr, "vorl_demo_host_lookup: not an IPv4 address: %s\n", argv[i] + 1);
            return 2;
        }
        int32_t code = 0;
        const hostent *h = by_address ? wkt_gethostbyaddr(&address, sizeof address, AF_INET, &code)
                                      : wkt_gethostbyname(argv[i], &code);
        printf("%s %s\n", by_address ? "address" : "name", argv[i] + (by_address ? 1 : 0));
        if (h) {
            print_entry(h);
        } else {
            printf("  nothing found: %s (%d)\n", code_text(code), static_cast<int>(code));
            status = 1;
        }
    }
    return status;
}
