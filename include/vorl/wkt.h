/*
 * wkt.h - the socket layer's services for the rest of the library.
 *
 * wkt_sleep sleeps whole seconds given in hundredths of a second: the
 * hundredths divided by 100 and rounded down, so less than 100 returns at
 * once.  It is the sleep routine that the platform mutex plugging puts into
 * the operating-system layer.  No failure.
 *
 * wkt_gethostbyname looks a host name up through the system's name-service
 * order: the host entry (address list and address length), or null with
 * the resolver's error code in *error (1 host not found, 2 try again, 3 no
 * recovery, 4 no data).  The entry stays valid until the same thread's
 * next lookup.  wkt_gethostbyaddr does the same for an address (length
 * bytes of the address family type).
 *
 * MX lookups.  os_domain_mx (wkt_domain_mx) is the domain-MX mode: 0 or
 * less no MX lookups, the domain itself is the only host; 1 (the default)
 * exchangers of equal preference in the answer's order; above 1 those
 * shuffled at random.  os_debug_mx (wkt_debug_mx): 1 or more writes every
 * step of a lookup on the debug output ("MX lookup: ..."), above 1 also
 * switches the resolver's own debugging on.  wkt_dns_verify_mx sets the
 * verify mode of the calling thread's next lookups (1: the lookup answers
 * whether the domain can receive mail and never falls back to the domain
 * itself) and returns it; wkt_dns_verify_mx_mode reads it back.  The
 * setters return the value set.
 *
 * wkt_getmxrr looks up the mail exchangers of domain: at most max_hosts of
 * them, best preference first, each pointed at from mxhosts and held in
 * buffer (buffer_size bytes); an exchanger that is one of the local_count
 * names of local_hosts (case ignored) or routes to the local channel is
 * left out, and so is every exchanger not better than it.  The result is
 * the number of hosts (the domain itself as the only host when there is
 * no MX record, no such domain, or the local host is the best exchanger,
 * outside verify mode), or 0 (verify mode: no mail exchanger), -1
 * (temporary failure), -2 (permanent failure), -3 (verify mode: the domain
 * does not exist, said with authority); *res_errno gets the resolver's
 * code of a failure (1 host not found, 2 try again, 3 no recovery).
 *
 * wkt_res_init initialises the calling thread's resolver.
 * wkt_res_set_nameservers puts up to 3 name servers (IPv4 addresses in
 * dotted form, separated by blanks, tabs or commas; port 53) in place of
 * the resolver's own for every thread of the process, and returns how many
 * it took; with none the resolver's own servers serve again.
 *
 * wkt_gettxt copies the first text of the TXT record of name into text
 * (size bytes: at most size - 2 characters, NUL-terminated, characters
 * outside space to tilde made blanks): 0 when a text was copied or the
 * name exists without records (text untouched), -1 when no TXT record was
 * found, 1 no such name, 2 try again, 3 no recovery.
 *
 * wkt_smtp_open opens a TCP connection to host (a name, tried at its
 * first address and at up to further more, or a bracketed IPv4 literal
 * "[a.b.c.d]") on port, from interface_address when that is not empty,
 * each connect waiting at most timeout minutes (0: as long as the system
 * does).  The host text is cut to 251 characters and lowered in place;
 * mailbox, from and defaultdomain are not used.  Returns 9 when connected,
 * with the descriptor in *scontext and *sd (0 and up) and transportinfo
 * "TCP|local address|local port|remote address|port"; 136 when it may
 * work later (after a failed connect transportinfo holds
 * "TCP|interface||remote address|port"), 216 for a host that does not
 * exist or a literal that is not one (IPv6 literals included); then both
 * out descriptors are negative.  applicationinfo is emptied; every message
 * of the way is appended to why, a line each.
 *
 * wkt_gethostname writes the local host name into buffer (size bytes, 254
 * by the callers), NUL-terminated: the system's name, made canonical by a
 * host lookup when the lookup finds it, else the system's name as it is;
 * 0 on success, -1 when the system gives no name or it does not fit.
 */
#ifndef VORL_WKT_H
#define VORL_WKT_H

#include <netdb.h>

#include "vorl/base.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

VORL_API void wkt_sleep(unsigned int hundredths);
VORL_API struct hostent *wkt_gethostbyname(const char *name, int32_t *error);
VORL_API struct hostent *wkt_gethostbyaddr(const void *address, socklen_t length, int type, int32_t *error);
VORL_API extern int32_t os_domain_mx;
VORL_API extern int32_t os_debug_mx;
VORL_API int32_t wkt_domain_mx(int32_t mode);
VORL_API int32_t wkt_debug_mx(int32_t level);
VORL_API int32_t wkt_dns_verify_mx(int32_t mode);
VORL_API int32_t wkt_dns_verify_mx_mode(void);
VORL_API int32_t wkt_getmxrr(const char *domain, char **mxhosts, int32_t max_hosts, const char *const *local_hosts,
                             int32_t local_count, char *buffer, int32_t buffer_size, int32_t *res_errno);
VORL_API void wkt_res_init(void);
VORL_API int32_t wkt_res_set_nameservers(const char *list);
VORL_API int32_t wkt_gettxt(const char *name, char *text, int32_t size);
VORL_API int32_t wkt_smtp_open(int32_t *scontext, int32_t *sd, vstring *host, const vstring *mailbox,
                               const vstring *from, const vstring *interface_address, int32_t timeout,
                               bigvstring *why, vstring *transportinfo, vstring *applicationinfo,
                               int32_t defaultdomain, int32_t port, int32_t further);
VORL_API int32_t wkt_gethostname(char *buffer, int32_t size);

VORL_END_DECLS

#endif
