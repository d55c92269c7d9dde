/*
 * vorlsasl.h - SASL for the library's programs: the framework started
 * once from the security option file, and server and client connections
 * whose options come from that file's groups.
 *
 * The security option file holds groups [KIND=name]:
 *   RULESET=name       options of the server connections of that ruleset
 *                      (LOG_LEVEL, ENABLE, RESTRICT, MECHANISMS, ...)
 *   CLIENT_AUTH=name   options of client connections (LOG_LEVEL,
 *                      MECHANISMS, USER, PASSWORD)
 *   AUTH_SOURCE=name   a password source's own options; with IMAGE (and
 *                      FUNCTION, default "sasl_server_plug_init") a
 *                      shared library that adds a source of that name
 *   PROP_SOURCE=name   IMAGE and FUNCTION ("sasl_auxprop_init") of an
 *                      added auxiliary-property plug-in
 *   USERNAME_TRANSLATE=name   IMAGE and FUNCTION ("sasl_canonuser_init")
 *                      of an added canonical-user plug-in
 * Added plug-ins are loaded only from groups that follow [RULESET=default].
 *
 * vorl_sasl_init (appname) starts both framework sides once per process
 * (SASL_OK at once when done) and registers the password sources;
 * vorl_sasl_client_init starts only the client side.  Connections made
 * before initialisation are refused with SASL_NOTINIT.
 *
 * vorl_sasl_new_d (service, user_realm, urlen, ruleset, iplocalport,
 *   ipremoteport, secflags, logtype, pconn): a server connection of the
 *   ruleset (null: default) serving the domain (null or empty: none; urlen
 *   0 counts to the NUL).  A named ruleset without its group in an
 *   existing option file gives SASL_NOMECH.  An iplocalport of the form
 *   "TCP|la|lp|ra|rp" without ipremoteport is split into "la|lp" and
 *   "ra|rp".  logtype 1 logs through the debug output, any other above 0
 *   to the standard error stream, 0 not at all.
 * vorl_sasl_new_log (service, ruleset, secflags, logtype, pconn) and
 *   vorl_sasl_new (the same with log type 2): without domain or endpoints.
 * vorl_sasl_server_new_d (conn, service, user_realm, urlen, secflags,
 *   pconn, insock, insocklen, outsock, outsocklen): a server connection for
 *   the accepted socket conn, whose IPv4 addresses (taken from the socket
 *   when the pointers are null) are mapped through PORT_ACCESS as
 *   "TCP|la|lp|ra|rp": an answer "ruleset[|domain]" chooses the ruleset
 *   and, when the caller gave none, the domain; a match with $N or $F
 *   refuses (SASL_FAIL).  The endpoints become "a:p"; the external
 *   strength is the key length of the socket's TLS cipher.  With the
 *   environment variable VORL_SASL_DEBUG set each step is written to the
 *   debug output.
 * vorl_sasl_server_new: the same without a domain.
 * vorl_sasl_client_new (service, serverFQDN, secflags, pconn, chan): a
 *   client connection of the channel's client ruleset (its client_auth
 *   keyword, else "default").
 * vorl_sasl_server_dispose (pconn): disposes of a connection made here,
 *   with its callback block and domain copy; a connection made elsewhere
 *   (with the caller's own callbacks) is disposed of as sasl_dispose does.
 * vorl_sasl_loglevel (): LOG_LEVEL of the default ruleset, 1 when absent.
 *
 * The callbacks read a connection's options: sec_getopt (with a plug-in
 * name, that source's AUTH_SOURCE group; built-in defaults when the
 * context has no group), sec_getuser and sec_getpass (USER and PASSWORD,
 * kept per connection until the next call), svrlog and stderrlog (lines
 * "SASL text" up to the context's log level).  At a log level above 4 they
 * write "VORLSASL ..." debug lines; no password or other secret value is
 * ever written.
 *
 * VORLoptionGetGroup (base, groupname, groupvalue, group, outval,
 *   outvallen, outvalmax): from base on, the first group of that kind
 *   (and, when groupvalue is given, of that name without regard to case).
 *   The result, also put into *group when group is not null, is the first
 *   option record after the group's header (what option look-ups on the
 *   group start from), null when none is found; the group's name is copied
 *   into outval (outvalmax - 1 characters and a NUL) with its length when
 *   outval is given and the name is not empty.
 */
#ifndef VORL_SASL_VORLSASL_H
#define VORL_SASL_VORLSASL_H

#include <sys/socket.h>

#include "vorl/base.h"
#include "vorl/sasl/sasl.h"

struct option;
struct mm_channel;

VORL_BEGIN_DECLS

#define VORLSASL_VALUE_ROOM 1024

/* An option context of a connection, or of the process. */
typedef struct vorlsaslopt {
    struct option *base; /* the security option list, null when none */
    struct option *opt;  /* this context's group, null when none applies */
    unsigned valuelen;   /* length of the last value returned */
    int def;             /* defaults without a group: 0 default, 1 named, 2 "login" */
    int log_level;       /* debug level, 1 unless LOG_LEVEL says otherwise */
    char value[VORLSASL_VALUE_ROOM];
} vorlsaslopt_t;

VORL_API int vorl_sasl_init(const char *appname);
VORL_API int vorl_sasl_client_init(void);

VORL_API int vorl_sasl_new_d(const char *service, const char *user_realm, unsigned urlen, const char *ruleset,
                             const char *iplocalport, const char *ipremoteport, unsigned secflags, int logtype,
                             sasl_conn_t **pconn);
VORL_API int vorl_sasl_new_log(const char *service, const char *ruleset, unsigned secflags, int logtype,
                               sasl_conn_t **pconn);
VORL_API int vorl_sasl_new(const char *service, const char *ruleset, unsigned secflags, sasl_conn_t **pconn);
VORL_API int vorl_sasl_server_new_d(int conn, const char *service, const char *user_realm, unsigned urlen,
                                    unsigned secflags, sasl_conn_t **pconn, struct sockaddr *insock_ptr,
                                    socklen_t insocklen, struct sockaddr *outsock_ptr, socklen_t outsocklen);
VORL_API int vorl_sasl_server_new(int conn, const char *service, unsigned secflags, sasl_conn_t **pconn,
                                  struct sockaddr *insock_ptr, socklen_t insocklen, struct sockaddr *outsock_ptr,
                                  socklen_t outsocklen);
VORL_API int vorl_sasl_client_new(const char *service, const char *serverFQDN, unsigned secflags,
                                  sasl_conn_t **pconn, struct mm_channel *chan);
VORL_API int vorl_sasl_loglevel(void);
VORL_API void vorl_sasl_server_dispose(sasl_conn_t **pconn);

VORL_API int sec_getopt(void *context, const char *plugin_name, const char *optname, const char **result,
                        unsigned *len);
VORL_API int sec_getuser(void *context, int id, const char **result, unsigned *len);
VORL_API int sec_getpass(sasl_conn_t *conn, void *context, int id, sasl_secret_t **psecret);
VORL_API int svrlog(void *context, int level, const char *msg);
VORL_API int stderrlog(void *context, int level, const char *msg);

VORL_API struct option *VORLoptionGetGroup(struct option *base, const char *groupname, const char *groupvalue,
                                           struct option **group, char *outval, int *outvallen, int outvalmax);

VORL_END_DECLS

#endif
