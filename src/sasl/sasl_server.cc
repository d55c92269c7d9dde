// sasl_server.cc - being written: every call fails or does nothing until then.
#include <cstring>

#include "sasl/sasl_internal.h"
#pragma GCC diagnostic ignored "-Wunused-parameter"

VORL_API int sasl_server_init(const sasl_callback_t *callbacks, const char *appname) { return SASL_FAIL; }
VORL_API int sasl_server_new(const char *service, const char *serverFQDN, const char *user_realm, const char *iplocalport, const char *ipremoteport, const sasl_callback_t *callbacks, unsigned secflags, sasl_conn_t **pconn) { return SASL_FAIL; }
VORL_API int sasl_listmech(sasl_conn_t *conn, const char *user, const char *prefix, const char *sep, const char *suffix, const char **result, unsigned *plen, int *pcount) { return SASL_FAIL; }
VORL_API void sasl_free_listmech(sasl_conn_t *conn, const char **result) {}
VORL_API int sasl_server_start(sasl_conn_t *conn, const char *mech, const char *clientin, unsigned clientinlen, const char **serverout, unsigned *serveroutlen) { return SASL_FAIL; }
VORL_API int sasl_server_step(sasl_conn_t *conn, const char *clientin, unsigned clientinlen, const char **serverout, unsigned *serveroutlen) { return SASL_FAIL; }
VORL_API int sasl_server_add_plugin(const char *plugname, sasl_server_plug_init_t *init) { return SASL_FAIL; }
VORL_API int sasl_auxprop_add_plugin(const char *plugname, sasl_auxprop_init_t *init) { return SASL_FAIL; }
VORL_API int sasl_canonuser_add_plugin(const char *plugname, sasl_canonuser_init_t *init) { return SASL_FAIL; }
VORL_API int sasl_auxprop_request(sasl_conn_t *conn, const uint32_t *propids) { return SASL_FAIL; }
VORL_API sasl_auxprop_t *sasl_auxprop_get(sasl_conn_t *conn) { return nullptr; }

int checkmech(sasl_conn_t *, const mech_desc_t *) { return SASL_NOMECH; }
int authorize(sasl_conn_t *) { return SASL_NOAUTHZ; }
void do_aux_props(sasl_conn_t *) {}
int canon_user(sasl_conn_t *, const char *, unsigned, const char *, unsigned, unsigned, sasl_out_params_t *) { return SASL_FAIL; }
void sasl_end_mech(sasl_conn_t *) {}
void sasl_drop_challenge(sasl_conn_t *) {}
int sasl_keep_challenge(sasl_conn_t *, const char *, unsigned) { return SASL_FAIL; }

void sasl_clear_props(sasl_conn_t *conn) {
    if (!conn || !conn->proplist) return;
    for (sasl_auxprop_t *p = conn->proplist; p->id; p++) {
        p->data = nullptr;
        p->len = 0;
        memset(p->databuf, 0, sizeof p->databuf);
    }
}
