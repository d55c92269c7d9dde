/*
 * dispatcher_config.h - the service dispatcher's configuration file: the
 * global defaults and one record per service.
 *
 * The file (logical name VORL_DISPATCHER_CONFIG_MAIN) is an option file:
 * NAME=value lines before the first group are the defaults of every
 * service, and each group [SERVICE=name] gives one service its own
 * values.  config_load reads it into default_app and the table
 * config_apps (num_apps records, in file order) and answers one record:
 *
 *   char name[16] = "*";
 *   for (int i = 0; config_load(name, i, &app) == 1; ++i, strcpy(name, "*"))
 *       ...   (name now holds the service's name)
 *
 * With the name "*" the record of service number index (from 0) is
 * delivered and its name written into the buffer: 1, or 0 when index is
 * past the last service (record and buffer untouched).  With any other
 * name the service of exactly that name (names are stored in upper case):
 * 1, or 0 with the defaults and the name "DEFAULT".  The file is read
 * again on every call except "*" with an index above 0 once a table is
 * loaded, so a walk reads it once.
 *
 * Values: integers in the option reader's number syntax (a value that
 * does not parse keeps the previous one); port and tls_port take up to 10
 * decimal ports separated by commas, stopping at the first item that is
 * not a port; bind (global) and interface_address (service) are IPv4
 * addresses of digits and dots, at most 15 characters, anything else
 * ignored; texts are cut to 255 characters (15 for user, group and the
 * service name).  In a logfile value every "?", then every "%s" or "%S",
 * is replaced by the short host name (the local host name up to its first
 * character that is not a letter, digit or underscore); nothing else in
 * it is interpreted.  max_conns above 50 is reduced to 50.  A service's
 * backlog, unless it gives one, is at least max_procs times max_conns.
 * Block lists: enable_rbl puts the built-in zone VORL_DISPATCHER_RBL_ZONE
 * first, then each dns_verify_domain line in file order, at most 5
 * entries, an empty entry ending the list; a service rebuilds its list
 * from its own lines (the global lines are not inherited).  Certificates:
 * up to 5 tls_certificate lines "certificate file,key file" replace the
 * default pair VORL_TLS_CERT_PUBLIC, VORL_TLS_CERT_PRIVATE (a service's
 * own lines replace the inherited pairs); blanks around either name are
 * dropped, and a line without both names is reported and skipped.
 *
 * Diagnostics: the dispatcher debug output (vorl/dispatcher_packets.h):
 * mask 0 the max_conns reductions and improper certificate lines, 0x2 the
 * short host name, 0x4 the reading (and the option reader's own logging
 * while it reads).  A file that cannot be opened or does not parse ends
 * the process with status 1 after lines on the standard error
 * ("dispatcher: Error opening Dispatcher configuration (%d %d)" with the
 * status code VORL__FILNOTFOU or VORL__FOPN and the system error, then
 * their texts; "dispatcher: Error reading option file").
 *
 * Not thread-safe: one thread at a time reads the configuration.
 */
#ifndef VORL_DISPATCHER_CONFIG_H
#define VORL_DISPATCHER_CONFIG_H

#include <stdint.h>

#include "vorl/base.h"

#define APP_MAX_PORTS 10
#define APP_MAX_RBL 5
#define APP_MAX_CERTS 5
#define APP_TEXT_SIZE 256 /* 255 characters and a NUL */
#define APP_NAME_SIZE 16  /* 15 characters and a NUL */

/* One service (or the defaults), in the order of the configuration's
 * table; every field not set is zero. */
typedef struct app_struct {
    int32_t num_ports;
    int32_t tcp_port[APP_MAX_PORTS];
    int32_t num_tls_ports;
    int32_t tls_port[APP_MAX_PORTS];
    uint32_t bind_addr; /* network byte order, 0 any address */
    char unix_domain[APP_TEXT_SIZE];
    char short_name[APP_NAME_SIZE];
    char image_name[APP_TEXT_SIZE];
    char logfile_name[APP_TEXT_SIZE];
    int32_t min_procs;
    int32_t max_procs;
    int32_t min_conns;
    int32_t max_conns;
    int32_t max_shutdown;
    int32_t max_life_time;
    int32_t max_life_conns;
    int32_t max_idle_time;
    int32_t debug;
    int32_t ucx_hold;
    int32_t historical_time;
    int32_t do_ident;
    int32_t backlog;
    int32_t astlm;
    int32_t biolm;
    int32_t bytlm;
    int32_t cpulm;
    int32_t diolm;
    int32_t enqlm;
    int32_t fillm;
    int32_t jtquota;
    int32_t pgflquota;
    int32_t prclm;
    int32_t tqelm;
    int32_t wsdefault;
    int32_t wsextent;
    int32_t wsquota;
    int32_t trace_total_buffer_size;
    int32_t trace_per_conn_buffer_size;
    int32_t priority;
    char parameter[APP_TEXT_SIZE];
    int32_t stacksize;
    int32_t max_handoffs;
    int32_t needs_dcl;
    int32_t set_network;
    int32_t new_features;
    int32_t wp_timeout;
    char user[APP_NAME_SIZE];
    char group[APP_NAME_SIZE];
    int32_t rbl_verify;
    char dns_verify_domains[APP_MAX_RBL][APP_TEXT_SIZE]; /* an empty entry ends the list */
    int32_t num_certs;
    char cert_public[APP_MAX_CERTS][APP_TEXT_SIZE];
    char cert_private[APP_MAX_CERTS][APP_TEXT_SIZE];
    char ciphers[APP_TEXT_SIZE];
    int32_t min_bits;
    char bits_reject_msg[APP_TEXT_SIZE];
} app_struct;

VORL_BEGIN_DECLS

/* The result of the last read: the services in file order and the
 * defaults (short_name "DEFAULT"). */
VORL_API extern app_struct *config_apps;
VORL_API extern int32_t num_apps;
VORL_API extern app_struct default_app;

/* Reads the configuration and delivers one record (see above).  service
 * is the name buffer, at least 16 characters; app may be null. */
VORL_API int32_t config_load(char *service, int32_t index, app_struct *app);

/* Sets the default of wp_timeout for later reads (30 at start); returns
 * it. */
VORL_API int32_t config_set_wp_timeout(int32_t seconds);

VORL_END_DECLS

#endif
