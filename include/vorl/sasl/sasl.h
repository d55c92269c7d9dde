/*
 * sasl.h - the SASL application interface: result codes, callbacks,
 * properties, connections, the server side, direct password checks and
 * password changes, and the encodings, random pools and challenges that
 * mechanisms and callers share.
 *
 * Every call returns one of the SASL result codes below (0 done, 1
 * continue, 2 interact, negative failures); they are neither reply values
 * nor status codes.  A connection (sasl_conn_t) is one exchange partner,
 * client or server, created by sasl_server_new or sasl_client_new and
 * ended by sasl_dispose; it is used by one thread at a time.  The
 * framework states are set up once, by sasl_server_init and
 * sasl_client_init, before any connection exists, and ended by sasl_done.
 *
 * The names are the published SASL ones; the shared library exports them
 * under its own symbol version, so that a system SASL library loaded in
 * the same process keeps its callers and we keep ours.
 */
#ifndef VORL_SASL_SASL_H
#define VORL_SASL_SASL_H

#include "vorl/base.h"

VORL_BEGIN_DECLS

/* ---- Result codes ----------------------------------------------------------- */

#define SASL_INTERACT 2
#define SASL_CONTINUE 1
#define SASL_OK 0
#define SASL_FAIL (-1)
#define SASL_NOMEM (-2)
#define SASL_BUFOVER (-3)
#define SASL_NOMECH (-4)
#define SASL_BADPROT (-5)
#define SASL_NOTDONE (-6)
#define SASL_BADPARAM (-7)
#define SASL_TRYAGAIN (-8)
#define SASL_BADMAC (-9)
#define SASL_BADSERV (-10)
#define SASL_WRONGMECH (-11)
#define SASL_NOTINIT (-12)
#define SASL_BADAUTH (-13)
#define SASL_NOAUTHZ (-14)
#define SASL_TOOWEAK (-15)
#define SASL_ENCRYPT (-16)
#define SASL_TRANS (-17)
#define SASL_EXPIRED (-18)
#define SASL_DISABLED (-19)
#define SASL_NOUSER (-20)
#define SASL_PWLOCK (-21)
#define SASL_NOCHANGE (-22)
#define SASL_BADVERS (-23)
#define SASL_UNAVAIL (-24)
#define SASL_NOVERIFY (-26)
#define SASL_WEAKPASS (-27)
#define SASL_NOUSERPASS (-28)

/* ---- Callbacks ----------------------------------------------------------- */

#define SASL_CB_LIST_END 0
#define SASL_CB_GETOPT 1
#define SASL_CB_LOG 2
#define SASL_CB_USER 0x4001
#define SASL_CB_AUTHNAME 0x4002
#define SASL_CB_LANGUAGE 0x4003
#define SASL_CB_PASS 0x4004
#define SASL_CB_ECHOPROMPT 0x4005
#define SASL_CB_NOECHOPROMPT 0x4006
#define SASL_CB_PROXY_POLICY 0x8001

typedef struct sasl_conn sasl_conn_t;
typedef struct sasl_utils sasl_utils_t;
typedef struct sasl_rand_s sasl_rand_t;

/* A callback's routine: cast to the form its id calls for. */
typedef int (*sasl_callback_ft)(void);

typedef struct sasl_callback {
    uint32_t id; /* 0 ends a list */
    sasl_callback_ft proc;
    void *context;
} sasl_callback_t;

/* The forms of the routines, by id. */
typedef int sasl_getopt_t(void *context, const char *plugin_name, const char *option, const char **result,
                          unsigned *len);
typedef int sasl_log_t(void *context, int level, const char *message);
typedef int sasl_getsimple_t(void *context, int id, const char **result, unsigned *len);

/* A secret: len bytes followed by a NUL. */
typedef struct sasl_secret {
    uint32_t len;
    unsigned char data[1];
} sasl_secret_t;

typedef int sasl_getsecret_t(sasl_conn_t *conn, void *context, int id, sasl_secret_t **psecret);
typedef int sasl_chalprompt_t(void *context, int id, const char *challenge, const char *prompt,
                              const char *defresult, const char **result, unsigned *len);
typedef int sasl_authorize_t(void *context, const sasl_utils_t *utils, const char *auth_identity, unsigned alen,
                             const char *auth_realm, unsigned arlen, const char *requested_user, unsigned ulen,
                             const char *user_realm, unsigned urlen);

/* One prompt a client mechanism needs answered; an array ends with id 0. */
typedef struct sasl_interact {
    uint32_t id;
    const char *challenge;
    const char *prompt;
    const char *defresult;
    const void *result;
    unsigned len;
} sasl_interact_t;

/* ---- Security properties -------------------------------------------------------- */

typedef uint32_t sasl_ssf_t;

/* Security flags: the mechanism never sends a password in the clear (1);
 * EXTERNAL alone (4). */
#define SASL_SEC_NOPLAINTEXT 0x0001
#define SASL_SEC_NOACTIVE 0x0002
#define SASL_SEC_NODICTIONARY 0x0004

typedef struct sasl_security_properties {
    sasl_ssf_t min_ssf;
    sasl_ssf_t max_ssf;
    uint32_t maxbufsize;
    uint32_t security_flags;
    const char **property_names;
    const char **property_values;
} sasl_security_properties_t;

/* Creation flags: both property blocks' max_ssf becomes 512 (1); users of
 * any domain may log in (4). */
#define SASL_SECFLAG_MAXSSF 1
#define SASL_SECFLAG_ANYDOMAIN 4

/* Properties: read by sasl_getprop ... */
#define SASL_USERNAME 0
#define SASL_SSF 1
#define SASL_MAXOUTBUF 2
#define SASL_REALM 3
#define SASL_GETOPTCTX 4
#define SASL_CALLBACK 7
#define SASL_IPLOCALPORT 8
#define SASL_IPREMOTEPORT 9
#define SASL_ERRDETAIL 10
#define SASL_USER_REALM 11
#define SASL_SERVICE 12
#define SASL_SERVERFQDN 13
#define SASL_AUTHSOURCE 14
/* ... and written by sasl_setprop. */
#define SASL_SSF_EXTERNAL 100
#define SASL_SEC_PROPS 101
#define SASL_AUTH_EXTERNAL 102

/* ---- Process-wide hooks ----------------------------------------------------------- */

typedef void *sasl_malloc_t(unsigned long size);
typedef void *sasl_calloc_t(unsigned long count, unsigned long size);
typedef void *sasl_realloc_t(void *ptr, unsigned long size);
typedef void sasl_free_t(void *ptr);
typedef void *sasl_mutex_alloc_t(void);
typedef int sasl_mutex_lock_t(void *mutex);
typedef int sasl_mutex_unlock_t(void *mutex);
typedef void sasl_mutex_free_t(void *mutex);

/* Null arguments keep the routine in place; only states and connections
 * created afterwards see the change. */
VORL_API void sasl_set_alloc(sasl_malloc_t *m, sasl_calloc_t *c, sasl_realloc_t *r, sasl_free_t *f);
VORL_API void sasl_set_mutex(sasl_mutex_alloc_t *a, sasl_mutex_lock_t *l, sasl_mutex_unlock_t *u,
                             sasl_mutex_free_t *f);

/* Ends both sides and their registries. */
VORL_API void sasl_done(void);

/* ---- Connections ---------------------------------------------------------------- */

VORL_API void sasl_dispose(sasl_conn_t **pconn);
VORL_API int sasl_getprop(sasl_conn_t *conn, int propnum, const void **pvalue);
VORL_API int sasl_setprop(sasl_conn_t *conn, int propnum, const void *value);
VORL_API int sasl_getcallback(sasl_conn_t *conn, unsigned long callbackid, sasl_callback_ft *pproc,
                              void **pcontext);
/* Formatted text at most 511 characters; bit value 1 of flags keeps it
 * out of the log callback. */
VORL_API void sasl_seterror(sasl_conn_t *conn, unsigned flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
VORL_API int sasl_encode(sasl_conn_t *conn, const char *input, unsigned inputlen, const char **output,
                         unsigned *outputlen);
VORL_API int sasl_decode(sasl_conn_t *conn, const char *input, unsigned inputlen, const char **output,
                         unsigned *outputlen);
VORL_API int sasl_idle(sasl_conn_t *conn);
/* Memory living as long as the connection. */
VORL_API void *sasl_connalloc(sasl_conn_t *conn, unsigned amount);
/* Applies a mechanism list with flags (1 enable and move to the front, 2
 * transition source, 4 add target, 8 disable, 16 delete; 0 strengths only). */
VORL_API int sasl_mech_apply(sasl_conn_t *conn, const char *mlist, unsigned flags);

/* ---- Texts ------------------------------------------------------------------- */

VORL_API const char *sasl_errstring(int saslerr, const char *langlist, const char **outlang);
VORL_API const char *sasl_errdetail(sasl_conn_t *conn);
VORL_API int sasl_usererr(int saslerr);
/* The audit tag ("LOGIN-I-PLAIN-successful") into dst. */
struct vstring;
VORL_API void sasl_logstr(int saslerr, const char *mechname, struct vstring *dst);
VORL_API void sasl_logstr2(int saslerr, const char *plugname, const char *mechname, struct vstring *dst);
VORL_API const char *sasl_respcode(int saslerr, int paranoid);

/* ---- Encodings, random pools and challenges ------------------------------------------------ */

struct sasl_rand_s {
    int32_t datapos;
    int32_t count;
    unsigned char data[1008]; /* 63 blocks of 16; block 62 holds the seed's digest */
};

VORL_API int sasl_encode64(const char *in, unsigned inlen, char *out, unsigned outmax, unsigned *outlen);
VORL_API int sasl_decode64(const char *in, unsigned inlen, char *out, unsigned outmax, unsigned *outlen);
/* len 0: the text ends at its NUL. */
VORL_API int sasl_utf8verify(const char *str, unsigned len);
VORL_API void sasl_randseed(sasl_rand_t *rpool, const char *seed, unsigned len);
VORL_API void sasl_churn(sasl_rand_t *rpool, const char *data, unsigned len);
VORL_API void sasl_rand(sasl_rand_t *rpool, char *buf, unsigned len);
VORL_API void sasl_os_randinit(sasl_rand_t *rpool);
VORL_API int sasl_randcreate(sasl_rand_t **prpool);
VORL_API void sasl_randfree(sasl_rand_t **prpool);
/* A challenge ("<" 14 base64 characters "@" host ">" with hostflag); its
 * length, or 0 when maxlen is below 32. */
VORL_API int sasl_mkchal(sasl_conn_t *conn, char *buf, unsigned maxlen, int hostflag);
VORL_API void sasl_erasepass(char *pass, unsigned len);

/* ---- The server side ---------------------------------------------------------------- */

VORL_API int sasl_server_init(const sasl_callback_t *callbacks, const char *appname);
VORL_API int sasl_server_new(const char *service, const char *serverFQDN, const char *user_realm,
                             const char *iplocalport, const char *ipremoteport, const sasl_callback_t *callbacks,
                             unsigned secflags, sasl_conn_t **pconn);
VORL_API int sasl_listmech(sasl_conn_t *conn, const char *user, const char *prefix, const char *sep,
                           const char *suffix, const char **result, unsigned *plen, int *pcount);
VORL_API void sasl_free_listmech(sasl_conn_t *conn, const char **result);
VORL_API int sasl_server_start(sasl_conn_t *conn, const char *mech, const char *clientin, unsigned clientinlen,
                               const char **serverout, unsigned *serveroutlen);
VORL_API int sasl_server_step(sasl_conn_t *conn, const char *clientin, unsigned clientinlen,
                              const char **serverout, unsigned *serveroutlen);

/* Direct checks (a null user, or a null challenge, probes for a usable source). */
VORL_API int sasl_checkpass(sasl_conn_t *conn, const char *user, unsigned userlen, const char *pass,
                            unsigned passlen);
VORL_API int sasl_checkapop(sasl_conn_t *conn, const char *challenge, unsigned challen, const char *response,
                            unsigned resplen);
VORL_API int sasl_checkanon(sasl_conn_t *conn, const char *user, unsigned userlen, const char *pass,
                            unsigned passlen);
VORL_API int sasl_user_exists(sasl_conn_t *conn, const char *service, const char *user_realm, const char *user);
/* flags bit value 1: create the user where missing. */
#define SASL_SET_CREATE 0x01
#define SASL_SET_DISABLE 0x02
VORL_API int sasl_setpass(sasl_conn_t *conn, const char *user, const char *pass, unsigned passlen,
                          const char *oldpass, unsigned oldpasslen, unsigned flags);

/* ---- The client side ---------------------------------------------------------------- */

VORL_API int sasl_client_init(const sasl_callback_t *callbacks);
VORL_API int sasl_client_new(const char *service, const char *serverFQDN, const sasl_callback_t *prompt_supp,
                             unsigned secflags, sasl_conn_t **pconn);
VORL_API int sasl_client_start(sasl_conn_t *conn, const char *mechlist, sasl_interact_t **prompt_need,
                               const char **clientout, unsigned *clientoutlen, const char **mech);
VORL_API int sasl_client_step(sasl_conn_t *conn, const char *serverin, unsigned serverinlen,
                              sasl_interact_t **prompt_need, const char **clientout, unsigned *clientoutlen);

VORL_END_DECLS

#endif
