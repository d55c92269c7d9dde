/*
 * saslplug.h - what a SASL mechanism, password source or plug-in compiles
 * against: the services table, the parameter blocks, the mechanism tables
 * and the auxiliary-property and canonical-user plug-ins.
 *
 * The field order of every record here is fixed: sources built apart from
 * the library (shared objects named by the security options) rely on it.
 * A source reaches the framework only through the services table and the
 * two routines of its server parameters; it never links the library.
 *
 * The contract of a password source: its init routine returns 0, version
 * 1 and one sasl_server_plug_t per mechanism.  A step that authenticates
 * the user fills the results through the parameters' canon_user and
 * returns 0; SASL_NOUSER when the source does not know the user,
 * SASL_NOVERIFY when it knows the user but holds no secret this mechanism
 * can use (the framework then tries the next source); 1 with server data
 * to send; any other failure ends the exchange.  A source that verified a
 * plain password hands it to the parameters' transition routine; it
 * records failure texts with seterror.  Challenges and client data stay
 * the framework's; server data stays valid until the next call.
 */
#ifndef VORL_SASL_SASLPLUG_H
#define VORL_SASL_SASLPLUG_H

#include "vorl/base.h"
#include "vorl/md.h"
#include "vorl/sasl/hmac_md5.h"
#include "vorl/sasl/sasl.h"

VORL_BEGIN_DECLS

/* ---- The services table ---------------------------------------------------------- */

struct sasl_utils {
    int version; /* 2 */
    sasl_conn_t *conn;
    sasl_rand_t *rpool;
    void *getopt_context;
    sasl_getopt_t *getopt;

    sasl_malloc_t *malloc;
    sasl_calloc_t *calloc;
    sasl_realloc_t *realloc;
    sasl_free_t *free;

    sasl_mutex_alloc_t *mutex_alloc;
    sasl_mutex_lock_t *mutex_lock;
    sasl_mutex_unlock_t *mutex_unlock;
    sasl_mutex_free_t *mutex_free;

    void (*MD5Init)(MD5_CTX *ctx);
    void (*MD5Update)(MD5_CTX *ctx, const unsigned char *bytes, unsigned int length);
    void (*MD5Final)(unsigned char digest[16], MD5_CTX *ctx);
    void (*hmac_md5)(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
                     unsigned char digest[16]);
    void (*hmac_md5_init)(HMAC_MD5_CTX *hmac, const unsigned char *key, int key_len);
    void (*hmac_md5_final)(unsigned char digest[16], HMAC_MD5_CTX *hmac);
    void (*hmac_md5_precalc)(HMAC_MD5_STATE *ctx, const unsigned char *pass, int passlen);
    void (*hmac_md5_import)(HMAC_MD5_CTX *hctx, HMAC_MD5_STATE *ctx);

    int (*mkchal)(sasl_conn_t *conn, char *buf, unsigned maxlen, int hostflag);
    int (*utf8verify)(const char *str, unsigned len);
    void (*rand)(sasl_rand_t *rpool, char *buf, unsigned len);
    void (*churn)(sasl_rand_t *rpool, const char *data, unsigned len);

    int (*checkpass)(sasl_conn_t *conn, const char *user, unsigned userlen, const char *pass, unsigned passlen);

    int (*decode64)(const char *in, unsigned inlen, char *out, unsigned outmax, unsigned *outlen);
    int (*encode64)(const char *in, unsigned inlen, char *out, unsigned outmax, unsigned *outlen);
    void (*erasepass)(char *pass, unsigned len);

    int (*getprop)(sasl_conn_t *conn, int propnum, const void **pvalue);
    int (*setprop)(sasl_conn_t *conn, int propnum, const void *value);
    int (*getcallback)(sasl_conn_t *conn, unsigned long callbackid, sasl_callback_ft *pproc, void **pcontext);

    void (*log)(sasl_conn_t *conn, int level, const char *fmt, ...);
    void (*seterror)(sasl_conn_t *conn, unsigned flags, const char *fmt, ...);
    void *(*connalloc)(sasl_conn_t *conn, unsigned amount);

    int (*spare_fptr1)(void);
    int (*spare_fptr2)(void);
    int (*spare_fptr3)(void);
    int (*spare_fptr4)(void);
};

/* ---- Parameter blocks ------------------------------------------------------------- */

/* One requested auxiliary property; a list ends with id 0. */
typedef struct sasl_auxprop {
    uint32_t id;
    unsigned len;
    const char *data;
    char databuf[4];
} sasl_auxprop_t;

/* The results of an exchange. */
typedef struct sasl_out_params {
    int doneflag;
    const char *user;
    const char *authid;
    const char *user_realm;
    const char *auth_realm;
    unsigned ulen, alen, urlen, arlen;
    int maxoutbuf;
    sasl_ssf_t mech_ssf;
    void *encode_context;
    int (*encode)(void *context, const char *input, unsigned inputlen, const char **output, unsigned *outputlen);
    void *decode_context;
    int (*decode)(void *context, const char *input, unsigned inputlen, const char **output, unsigned *outputlen);
    void *spare_ptr1, *spare_ptr2, *spare_ptr3, *spare_ptr4;
    int (*spare_fptr1)(void);
    int (*spare_fptr2)(void);
    int spare_int1, spare_int2, spare_int3, spare_int4;
    int param_version;
} sasl_out_params_t;

/* What a client mechanism sees. */
typedef struct sasl_client_params {
    const char *service;
    const char *serverFQDN;
    const char *clientFQDN;
    const sasl_utils_t *utils;
    sasl_secret_t *secret; /* the password while a step runs, else null */
    const sasl_callback_t *prompt_supp;
    unsigned servicelen, slen, clen;
    sasl_security_properties_t props;
    sasl_ssf_t external_ssf;
    void *spare_ptr1, *spare_ptr2, *spare_ptr3, *spare_ptr4;
    int (*spare_fptr1)(void);
    int (*spare_fptr2)(void);
    int spare_int1, spare_int2, spare_int3, spare_int4;
    int param_version;
} sasl_client_params_t;

/* What a server mechanism and a password source see. */
typedef struct sasl_server_params {
    const char *service;
    const char *appname;
    const char *serverFQDN;
    const char *user_realm; /* the domain the connection serves, or null */
    const char *iplocalport;
    const char *ipremoteport;
    unsigned servicelen, applen, slen, urlen, iploclen, ipremlen;
    int log_level;
    const sasl_utils_t *utils;
    const sasl_callback_t *callbacks;
    sasl_security_properties_t props;
    sasl_ssf_t external_ssf;
    /* The framework's password transition (after a plain password was verified). */
    int (*transition)(sasl_conn_t *conn, const char *pass, unsigned passlen);
    /* Fills oparams from the login name (authorisation identity) and the
     * authentication identity; lengths of 0 count up to the NUL. */
    int (*canon_user)(sasl_conn_t *conn, const char *user, unsigned ulen, const char *authid, unsigned alen,
                      unsigned flags, sasl_out_params_t *oparams);
    sasl_auxprop_t *proplist;
    void *spare_ptr1, *spare_ptr2, *spare_ptr3, *spare_ptr4;
    int (*spare_fptr1)(void);
    int (*spare_fptr2)(void);
    int spare_int1, spare_int2, spare_int3, spare_int4;
    int param_version;
} sasl_server_params_t;

/* ---- Mechanism tables ------------------------------------------------------------ */

/* features bit: the source handles users of a domain. */
#define SASL_FEAT_DOMAIN 0x100

typedef struct sasl_server_plug {
    const char *mech_name;
    sasl_ssf_t max_ssf;
    unsigned security_flags;
    unsigned features;
    void *glob_context;
    int (*mech_new)(void *glob_context, sasl_server_params_t *sparams, const char *challenge, unsigned challen,
                    void **conn_context);
    int (*mech_step)(void *conn_context, sasl_server_params_t *sparams, const char *clientin,
                     unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                     sasl_out_params_t *oparams);
    void (*mech_dispose)(void *conn_context, const sasl_utils_t *utils);
    void (*mech_free)(void *glob_context, const sasl_utils_t *utils);
    int (*setpass)(void *glob_context, sasl_server_params_t *sparams, const char *user, const char *pass,
                   unsigned passlen, const char *oldpass, unsigned oldpasslen, unsigned flags);
    int (*user_query)(void *glob_context, sasl_server_params_t *sparams, const char *user, int maxmech,
                      const char **mechlist);
    int (*idle)(void *glob_context, void *conn_context, sasl_server_params_t *sparams);
    int (*spare_fptr1)(void);
    int (*spare_fptr2)(void);
} sasl_server_plug_t;

typedef int sasl_server_plug_init_t(const sasl_utils_t *utils, const char *plugname, int max_version,
                                    int *out_version, const sasl_server_plug_t **pluglist, int *plugcount);

typedef struct sasl_client_plug {
    const char *mech_name;
    sasl_ssf_t max_ssf;
    unsigned security_flags;
    unsigned features;
    const unsigned long *required_prompts;
    void *glob_context;
    int (*mech_new)(void *glob_context, sasl_client_params_t *cparams, void **conn_context);
    int (*mech_step)(void *conn_context, sasl_client_params_t *cparams, const char *serverin,
                     unsigned serverinlen, sasl_interact_t **prompt_need, const char **clientout,
                     unsigned *clientoutlen, sasl_out_params_t *oparams);
    void (*mech_dispose)(void *conn_context, const sasl_utils_t *utils);
    void (*mech_free)(void *glob_context, const sasl_utils_t *utils);
    int (*idle)(void *glob_context, void *conn_context, sasl_conn_t *conn);
    int (*spare_fptr1)(void);
    int (*spare_fptr2)(void);
} sasl_client_plug_t;

typedef int sasl_client_plug_init_t(const sasl_utils_t *utils, const char *plugname, int max_version,
                                    int *out_version, const sasl_client_plug_t **pluglist, int *plugcount);

/* ---- Auxiliary-property and canonical-user plug-ins -------------------------------------- */

typedef struct sasl_auxprop_plug {
    int features;
    int spare_int1;
    void *glob_context;
    void (*auxprop_free)(void *glob_context, const sasl_utils_t *utils);
    void (*auxprop_lookup)(void *glob_context, sasl_server_params_t *sparams, unsigned flags, const char *user,
                           unsigned ulen, const char *realm, unsigned rlen);
    int (*spare_fptr1)(void);
    int (*spare_fptr2)(void);
} sasl_auxprop_plug_t;

typedef int sasl_auxprop_init_t(const sasl_utils_t *utils, const char *plugname, int max_version,
                                int *out_version, sasl_auxprop_plug_t **plug);

typedef struct sasl_canonuser {
    int features;
    int spare_int1;
    void *glob_context;
    void (*canon_user_free)(void *glob_context, const sasl_utils_t *utils);
    int (*canon_user)(void *glob_context, sasl_server_params_t *sparams, const char *in, unsigned len,
                      unsigned flags, char *user, unsigned umax, unsigned *ulen, char *realm, unsigned rmax,
                      unsigned *rlen);
    int (*spare_fptr1)(void);
    int (*spare_fptr2)(void);
    int (*spare_fptr3)(void);
    int (*spare_fptr4)(void);
} sasl_canonuser_plug_t;

typedef int sasl_canonuser_init_t(const sasl_utils_t *utils, const char *plugname, int max_version,
                                  int *out_version, sasl_canonuser_plug_t **plug);

/* ---- Registration ------------------------------------------------------------------ */

VORL_API int sasl_server_add_plugin(const char *plugname, sasl_server_plug_init_t *init);
VORL_API int sasl_client_add_plugin(const char *plugname, sasl_client_plug_init_t *init);
VORL_API int sasl_auxprop_add_plugin(const char *plugname, sasl_auxprop_init_t *init);
VORL_API int sasl_canonuser_add_plugin(const char *plugname, sasl_canonuser_init_t *init);

/* The property numbers (a list ending with 0) to fill at the next
 * successful authentication, and the connection's list. */
VORL_API int sasl_auxprop_request(sasl_conn_t *conn, const uint32_t *propids);
VORL_API sasl_auxprop_t *sasl_auxprop_get(sasl_conn_t *conn);

VORL_END_DECLS

#endif
