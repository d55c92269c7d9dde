// sasl_checks.cc - direct password checks, existence, password changes and
// password transition (being written: every call fails until then).
#include "sasl/sasl_internal.h"

VORL_API int sasl_checkpass(sasl_conn_t *, const char *, unsigned, const char *, unsigned) { return SASL_FAIL; }
VORL_API int sasl_checkapop(sasl_conn_t *, const char *, unsigned, const char *, unsigned) { return SASL_FAIL; }
VORL_API int sasl_checkanon(sasl_conn_t *, const char *, unsigned, const char *, unsigned) { return SASL_FAIL; }
VORL_API int sasl_user_exists(sasl_conn_t *, const char *, const char *, const char *) { return SASL_FAIL; }
VORL_API int sasl_setpass(sasl_conn_t *, const char *, const char *, unsigned, const char *, unsigned, unsigned) {
    return SASL_FAIL;
}
int trans_callback(sasl_conn_t *, const char *, unsigned) { return 0; }
