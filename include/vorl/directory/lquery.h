/*
 * lquery.h - the LDAP query layer of the directory channel.
 *
 * One lquery record is one connection to an LDAP directory, opened and
 * bound by lquery_init, searched for a name with the filters of a search
 * filter file (lquery_search), its entries walked with lquery_result, and
 * closed by lquery_finit.  The record owns the connection, the filters
 * and the last search result; the caller owns only the texts that
 * lquery_result hands out (freed with lquery_free).  A record is used by
 * one thread at a time.
 *
 * lquery_init (ldaphost, no_bind, ldapuser, password, sizelimit,
 * filterfile, udp, tls_mode, cacertfile, debug, debugstr)
 *   ldaphost: servers, each a host optionally followed by "+" and a port,
 *   separated by "," or "|" (null: the library's default host; port 389
 *   where none is given).  no_bind: no bind at all.  ldapuser, password:
 *   the simple bind (null for an anonymous one).  sizelimit: the entries
 *   a search asks for at most (0: no limit).  filterfile: the search
 *   filter file.  udp: the connectionless mode, which only skips the bind.
 *   tls_mode: 0 no TLS, 1 StartTLS when the server takes it (otherwise a
 *   fresh plain connection that searches without binding), 2 or more
 *   StartTLS required.  cacertfile: the CA certificates for TLS, set on
 *   this connection alone.  debug: nonzero writes the trace through
 *   debugstr (one text per call, each ending in a line feed); the
 *   password is never written.  Returns the new record, or null when
 *   anything fails (nothing is left allocated).
 * lquery_finit (lq): frees the filters, the last result and the DN copy,
 *   unbinds and frees the record; returns 0.  A null lq is ignored.
 * lquery_search (lq, target, base, filtertag, dest_mail_type,
 *   display_mail_type, hint_type): searches with each filter of the tag
 *   (null: "vorl_dirchan") whose value pattern matches target, in file
 *   order, until one finds entries.  The target goes into the filters
 *   with the escapes of RFC 4515, so no character of it can change a
 *   filter.  Returns the number of entries found (0 or more); -2 when the
 *   server reports the results too large, or when a size or time limit
 *   cut the search after a single entry (one entry of a cut search is not
 *   a unique match); -1 on another error.  A search cut after two or more
 *   entries returns the entries received.  Resets the entry walk.
 * lquery_result (lq, rdn, trim, dest_mail_type, dest_mail_value,
 *   display_mail_type, display_mail_value, hint_type, hint_value): moves
 *   to the next entry of the last search and hands out, each newly
 *   allocated or null: the entry's name made of its DN's values (trim 0
 *   or more: all but trim of them, at least one; negative: the first
 *   -trim, at most all), joined with ", " (an empty text when the DN has
 *   no components), and the first value of each attribute asked for (null
 *   attribute types: "mail" for the address, the address type for the
 *   display address; no hint without hint_type).  A null out-pointer
 *   skips that item.  Returns 0, or -1 when there is no further entry.
 * lquery_free (ptr): frees a text of lquery_result; null is ignored.
 * lquery_setretryinfo (lq, tries, timeout): accepted and ignored (the
 *   connectionless retries have no effect); writes a debug line.
 * lq_strdup (p): a copy of p (null for null or when memory is short).
 */
#ifndef VORL_DIRECTORY_LQUERY_H
#define VORL_DIRECTORY_LQUERY_H

#include "vorl/base.h"

struct ldap;
struct ldapmsg;
struct lquery_filter_desc; /* the filters read from a filter file */

VORL_BEGIN_DECLS

/* Writes one debug text (ending in a line feed). */
typedef void (*lquery_debug_routine)(const char *text);

typedef struct lquery {
    struct lquery_filter_desc *filtd; /* the search filter file */
    struct ldap *ld;                  /* the connection */
    struct ldapmsg *result;           /* the last search result, or null */
    struct ldapmsg *e;                /* the entry reached, null before the first */
    char *user;                       /* a copy of the bind DN, or null */
    boolean cldap;                    /* TRANSPORT "UDP" was asked for */
    boolean debug;
    lquery_debug_routine debugstr;
    int32_t sizelimit;                /* the entries a search asks for at most */
    boolean bound;                    /* the connection was bound */
    boolean downgraded;               /* mode 1 went on without TLS */
} lquery;

VORL_API lquery *lquery_init(const char *ldaphost, boolean no_bind, const char *ldapuser, const char *password,
                             int32_t sizelimit, const char *filterfile, boolean udp, int32_t tls_mode,
                             const char *cacertfile, boolean debug, lquery_debug_routine debugstr);
VORL_API int32_t lquery_finit(lquery *lq);
VORL_API int32_t lquery_search(lquery *lq, const char *target, const char *base, const char *filtertag,
                               const char *dest_mail_type, const char *display_mail_type,
                               const char *hint_type);
VORL_API int32_t lquery_result(lquery *lq, char **rdn, int32_t trim, const char *dest_mail_type,
                               char **dest_mail_value, const char *display_mail_type, char **display_mail_value,
                               const char *hint_type, char **hint_value);
VORL_API void lquery_free(char *ptr);
VORL_API void lquery_setretryinfo(lquery *lq, int32_t tries, int32_t timeout);
VORL_API char *lq_strdup(const char *p);

VORL_END_DECLS

#endif
