// sasl_core.cc - being written: every call fails or does nothing until then.
#include "sasl/sasl_internal.h"
#pragma GCC diagnostic ignored "-Wunused-parameter"

VORL_API void sasl_set_alloc(sasl_malloc_t *m, sasl_calloc_t *c, sasl_realloc_t *r, sasl_free_t *f) {}
VORL_API void sasl_set_mutex(sasl_mutex_alloc_t *a, sasl_mutex_lock_t *l, sasl_mutex_unlock_t *u, sasl_mutex_free_t *f) {}
VORL_API void sasl_done(void) {}
VORL_API void sasl_dispose(sasl_conn_t **pconn) {}
VORL_API int sasl_getprop(sasl_conn_t *conn, int propnum, const void **pvalue) { return SASL_FAIL; }
VORL_API int sasl_setprop(sasl_conn_t *conn, int propnum, const void *value) { return SASL_FAIL; }
VORL_API int sasl_getcallback(sasl_conn_t *conn, unsigned long callbackid, sasl_callback_ft *pproc, void **pcontext) { return SASL_FAIL; }
VORL_API void sasl_seterror(sasl_conn_t *conn, unsigned flags, const char *fmt, ...) {}
VORL_API int sasl_encode(sasl_conn_t *conn, const char *input, unsigned inputlen, const char **output, unsigned *outputlen) { return SASL_FAIL; }
VORL_API int sasl_decode(sasl_conn_t *conn, const char *input, unsigned inputlen, const char **output, unsigned *outputlen) { return SASL_FAIL; }
VORL_API int sasl_idle(sasl_conn_t *conn) { return SASL_FAIL; }
VORL_API void *sasl_connalloc(sasl_conn_t *conn, unsigned amount) { return nullptr; }
VORL_API int sasl_mech_apply(sasl_conn_t *conn, const char *mlist, unsigned flags) { return SASL_FAIL; }

sasl_utils_t sasl_utils{};
sasl_rand_t glob_rpool{};
sasl_state *sasl_server = nullptr;
sasl_state *sasl_client = nullptr;
void sasl_util_init(sasl_state *, const sasl_callback_t *) {}
int sasl_conn_init(sasl_state *, const char *, const sasl_callback_t *, unsigned, sasl_conn_t **) { return SASL_FAIL; }
void sasl_clear_error(sasl_conn_t *) {}
int sasl_set_result(sasl_conn_t *, int result) { return result; }
void log_message(sasl_conn_t *, int, const char *, ...) {}
const char *sasl_conn_option(sasl_conn_t *, const char *, unsigned *) { return nullptr; }
void sasl_os_gethost(char *buf, unsigned size) { if (size) buf[0] = 0; }
