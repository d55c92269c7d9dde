// sasl_codec.cc - being written: every call fails or does nothing until then.
#include "sasl/sasl_internal.h"
#pragma GCC diagnostic ignored "-Wunused-parameter"

VORL_API int sasl_encode64(const char *in, unsigned inlen, char *out, unsigned outmax, unsigned *outlen) { return SASL_FAIL; }
VORL_API int sasl_decode64(const char *in, unsigned inlen, char *out, unsigned outmax, unsigned *outlen) { return SASL_FAIL; }
VORL_API int sasl_utf8verify(const char *str, unsigned len) { return SASL_FAIL; }
VORL_API void sasl_erasepass(char *pass, unsigned len) {}
