// sasl_texts.cc - being written: every call fails or does nothing until then.
#include "sasl/sasl_internal.h"
#pragma GCC diagnostic ignored "-Wunused-parameter"

VORL_API const char *sasl_errstring(int saslerr, const char *langlist, const char **outlang) { return nullptr; }
VORL_API const char *sasl_errdetail(sasl_conn_t *conn) { return nullptr; }
VORL_API int sasl_usererr(int saslerr) { return saslerr; }
VORL_API void sasl_logstr(int saslerr, const char *mechname, struct vstring *dst) {}
VORL_API void sasl_logstr2(int saslerr, const char *plugname, const char *mechname, struct vstring *dst) {}
VORL_API const char *sasl_respcode(int saslerr, int paranoid) { return nullptr; }
