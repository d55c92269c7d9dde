/*
 * glibc_host_lookup.c - the C library's own host lookup, the oracle of the
 * host lookup cases.
 *
 *   glibc_host_lookup name NAME...     gethostbyname_r of each name
 *   glibc_host_lookup addr A.B.C.D...  gethostbyaddr_r of each address
 *
 * One line per argument: "NAME ALIAS... = ADDRESS..." for an entry (the
 * aliases in their order, the addresses dotted in theirs), or "null CODE"
 * with the lookup's h_errno.  The program never links the library.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

static void show(const struct hostent *h, int code) {
    if (h == NULL) {
        printf("null %d\n", code);
        return;
    }
    printf("%s", h->h_name);
    for (char **a = h->h_aliases; *a != NULL; ++a) printf(" %s", *a);
    printf(" =");
    for (char **a = h->h_addr_list; *a != NULL; ++a) {
        char text[INET_ADDRSTRLEN];
        printf(" %s", h->h_length == 4 ? inet_ntop(AF_INET, *a, text, sizeof text) : "?");
    }
    printf("\n");
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    static char buffer[65536];
    for (int i = 2; i < argc; ++i) {
        struct hostent entry, *h = NULL;
        int code = 0;
        if (strcmp(argv[1], "addr") == 0) {
            struct in_addr a;
            if (inet_aton(argv[i], &a) == 0) return 2;
            gethostbyaddr_r(&a, sizeof a, AF_INET, &entry, buffer, sizeof buffer, &h, &code);
        } else {
            gethostbyname_r(argv[i], &entry, buffer, sizeof buffer, &h, &code);
        }
        show(h, code);
    }
    return 0;
}
