// sasl_random.cc - being written: every call fails or does nothing until then.
#include "sasl/sasl_internal.h"
#pragma GCC diagnostic ignored "-Wunused-parameter"

VORL_API void sasl_randseed(sasl_rand_t *rpool, const char *seed, unsigned len) {}
VORL_API void sasl_churn(sasl_rand_t *rpool, const char *data, unsigned len) {}
VORL_API void sasl_rand(sasl_rand_t *rpool, char *buf, unsigned len) {}
VORL_API void sasl_os_randinit(sasl_rand_t *rpool) {}
VORL_API int sasl_randcreate(sasl_rand_t **prpool) { return SASL_FAIL; }
VORL_API void sasl_randfree(sasl_rand_t **prpool) {}
VORL_API int sasl_mkchal(sasl_conn_t *conn, char *buf, unsigned maxlen, int hostflag) { return SASL_FAIL; }
