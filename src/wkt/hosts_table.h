// hosts_table.h - the hosts file read once per process into a hashed
// table, the source named files of the host lookup.
//
// qel_init_htent builds the table on first use (under the library's global
// lock); 0 when it is built (an absent file gives an empty table), -1 when
// memory ran out, the table then staying unbuilt to be tried again.
// wkt_gethtbyname finds a name (case ignored): the table's own entry, or,
// when the name stands on several lines, the calling thread's merged entry
// (valid until the thread's next such lookup) with the addresses in file
// order; null when the name is not there or a merged entry cannot be made.
// wkt_gethtbyaddr finds an address of the given length and family.
// Neither takes a lock once the table is built; both build it when it is
// not built yet (null when that fails).
//
// For tests only (hidden, not part of the library's interface): the table
// is built once per process, so qel_reset_htent_for_test drops it (the
// next lookup reads the file again; threads' merged entries stay theirs);
// qel_fail_htent_allocs_for_test lets the table's next `allowed'
// allocations succeed and fails the rest (-1: none fail);
// qel_htent_shape_for_test gives the index size (hash_used, 0 while
// unbuilt), the chains holding nodes and the longest chain.
#ifndef VORL_WKT_HOSTS_TABLE_H
#define VORL_WKT_HOSTS_TABLE_H

#include <netdb.h>
#include <sys/socket.h>

int qel_init_htent();
struct hostent *wkt_gethtbyname(const char *name);
struct hostent *wkt_gethtbyaddr(const void *address, socklen_t length, int family);

void qel_reset_htent_for_test();
void qel_fail_htent_allocs_for_test(long allowed);
void qel_htent_shape_for_test(int *hash_used, int *chains_used, int *longest_chain);

#endif
