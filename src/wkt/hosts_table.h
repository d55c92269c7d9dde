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
// Neither takes a lock once the table is built.
#ifndef VORL_WKT_HOSTS_TABLE_H
#define VORL_WKT_HOSTS_TABLE_H

#include <netdb.h>
#include <sys/socket.h>

int qel_init_htent();
struct hostent *wkt_gethtbyname(const char *name);
struct hostent *wkt_gethtbyaddr(const void *address, socklen_t length, int family);

#endif
