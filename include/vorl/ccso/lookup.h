/*
 * lookup.h - turning names into mail addresses through a CCSO nameserver.
 *
 * A CCSO directory (a directory domain served by qi servers) is described
 * by the option list of the directory channel.  Every key below is looked
 * up first as the directory domain, "_" and the key, then as the key
 * alone:
 *
 *   QI_SERVERS           required; "host[+port]|host[+port]|..." (port 105;
 *                        a port that is no number from 1 to 65535 gives
 *                        SERVERS_ERROR)
 *   QUERY_METHOD_0..9    "set command|query template|from chars|to char";
 *                        read from 0 up to the first missing one; 0 required
 *   NO_MATCH_HOST        names without a match go to name@NO_MATCH_HOST
 *   EMAIL_FIELD_NAME     "email"
 *   DEPARTMENT_FIELD_NAME (else DEPT_FIELD_NAME)  "department"
 *   NAME_FIELD_NAME      "name"
 *   PUBLIC_EMAIL_FIELD_NAME  "email"
 *   NO_ADDRESS           "no registered e-mail address"
 *   OSU                  0; nonzero anchors entries on the e-mail field
 *   RECV_TIMEOUT         120 seconds per piece of a response
 *   SIZELIMIT            50 choice lines; -1 no limit; 0 none (the match
 *                        count is negated); below -1: even a single match
 *                        is listed, at most |SIZELIMIT| lines
 *   LEADING_WILDCARDS    0
 *   SITEINFO             1: ask the server for its mail field
 *   STRIP_QUOTES         1: drop one pair of enclosing double quotes
 *
 * Query templates: "\" makes the next character literal, %s (%S) inserts
 * the name, %h (%H) the directory domain, %*s, %*h their wildcard forms;
 * any other character after "%" is copied with the "%".
 *
 * Statuses are the condition values of vorl/ccso/ph_status.h; an odd value
 * is success.  ph_lookup never reads a response that ends with "too many
 * matches" (502) as a single match, whatever the number of entries it
 * carried: those entries are listed as choices.  A choice line appends "@"
 * and the server's mail domain only to a value that holds no "@" of its
 * own.  A lookup whose exchange broke (a time-out, a closed or failing
 * connection) drops the connection; the next lookup connects again, at the
 * next server of the list.
 *
 * The record and its connection belong to one thread; the settings and the
 * parser choice are the connection's own, so records of different settings
 * may be used side by side.
 */
#ifndef VORL_CCSO_LOOKUP_H
#define VORL_CCSO_LOOKUP_H

#include "vorl/base.h"
#include "vorl/ccso/ph.h"
#include "vorl/ccso/ph_status.h"
#include "vorl/util/options.h"
#include "vorl/util/types.h"

/* Number of query methods (QUERY_METHOD_0 to QUERY_METHOD_9). */
#define PH_QUERY_METHODS 10
/* Longest choice line. */
#define PH_CHOICE_LINE_MAX 8192

/* Which field of an entry carries its mail address. */
typedef enum PH_mailfield_type {
    ph_alias_field = 0,     /* an alias, followed by "@" and the mail domain */
    ph_dept_field = 1,
    ph_email_field = 2,
    ph_name_field = 3,
    ph_pub_email_field = 4
} PH_mailfield_type;

typedef struct PH_options_record {
    bigvstring servers;                                /* QI_SERVERS */
    vstring nomatch_host;                              /* NO_MATCH_HOST */
    /* A method i exists when query_command[i] is not empty. */
    vstring set_command[PH_QUERY_METHODS];             /* with its line feed; empty: none */
    vstring query_command[PH_QUERY_METHODS];           /* the template ("%s") */
    vstring query_translate_from[PH_QUERY_METHODS];    /* characters to translate */
    vstring query_translate_to[PH_QUERY_METHODS];      /* one character; empty: none */
    vstring email_field_name;                          /* lower case */
    vstring dept_field_name;
    vstring name_field_name;
    vstring pub_email_field_name;
    vstring noaddress;                                 /* NO_ADDRESS */
    int32_t osu;
    int32_t timeout;                                   /* RECV_TIMEOUT, seconds */
    int32_t return_max;                                /* SIZELIMIT */
    int32_t leading_wildcard;                          /* LEADING_WILDCARDS */
    int32_t siteinfo;
    int32_t strip_quotes;
    vstring return_field;                              /* fields asked for in queries */
} PH_options_record;

typedef struct PH_info_record {
    PH_context *ph_context;        /* the open connection, or null */
    boolean ph_debug;
    vstring ph_dirhost;            /* the directory domain */
    char ph_server[VSTRING_CAPACITY + 2];  /* the server in use, NUL-terminated */
    int32_t ph_pos;                /* 1-based position in the server list;
                                      negative: go on after the current server,
                                      wrapping around to the start once */
    int32_t ph_port;
    PH_mailfield_type ph_mailfieldtyp;
    PH_options_record ph_options;
} PH_info_record;

VORL_BEGIN_DECLS

/* Allocates *ph_info, reads the settings for the directory domain host from
 * options and connects to the first reachable server.  SUCCES with the
 * record; otherwise the failure status (NOSERVERS, NOQUERYMETH,
 * SERVERS_ERROR, SERVERDOWN, NOEMAIL, the connection's, VMERROR) with
 * *ph_info null.  debug nonzero traces to the debug output. */
VORL_API int32_t ph_begin(PH_info_record **ph_info, option *options, const vstring *host,
                          int32_t debug);

/* Looks the name in_addr up (it may be changed by translation and quote
 * stripping).  With exactly one match taken (*move_fwd true) out_addr and
 * out_name hold its e-mail value and name.  Otherwise the entries are
 * listed as choice lines: each line is a new node linked after *results
 * (the last node of the caller's chain, a starting node when it is empty),
 * and *results is moved to the new last node.  *matches counts the entries,
 * negated when there were several but none was listed (SIZELIMIT 0).
 * A name holding a NUL, carriage return or line feed is refused before
 * anything is sent (NONAME).  A response ending in 502 is never taken as a
 * single match: *move_fwd stays false and its entries are choices, so the
 * caller tests *move_fwd, not *matches == 1.
 * SUCCES, NOMATCHES, TOOMANYMATCHES, ERRORRESP, TIMEOUT, NONAME, the
 * connection's status, NOTINITIALIZED for a null record, VMERROR. */
VORL_API int32_t ph_lookup(PH_info_record *ph_info, vstring *in_addr, vstring *out_addr,
                           vstring *out_name, bigvstringl **results, int32_t *matches,
                           boolean *move_fwd, int32_t debug);

/* Writes "MSG returned status = ISTAT" and the status line of
 * ph_status_line (severity, identifier and text; nothing more for an
 * unlisted value) to the debug output. */
VORL_API void ph_error(const char *msg, int32_t istat);

/* Sends "quit", closes the connection, frees the record and nulls
 * *ph_info (a null record is ignored); SUCCES. */
VORL_API int32_t ph_end(PH_info_record **ph_info);

VORL_END_DECLS

#endif
