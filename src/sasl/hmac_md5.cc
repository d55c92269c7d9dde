// hmac_md5.cc - being written: every call fails or does nothing until then.
#include "sasl/sasl_internal.h"
#pragma GCC diagnostic ignored "-Wunused-parameter"

VORL_API void hmac_md5_init(HMAC_MD5_CTX *hmac, const unsigned char *key, int key_len) {}
VORL_API void hmac_md5_final(unsigned char digest[16], HMAC_MD5_CTX *hmac) {}
VORL_API void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len, unsigned char digest[16]) {}
VORL_API void hmac_md5_precalc(HMAC_MD5_STATE *ctx, const unsigned char *pass, int passlen) {}
VORL_API void hmac_md5_import(HMAC_MD5_CTX *hctx, HMAC_MD5_STATE *ctx) {}
VORL_API int cram_md5_generate(const char *user, int userlen, const char *challenge, int challen, const char *pass, int passlen, int plainflag, char *result, int resultlen) { return SASL_FAIL; }
VORL_API void scram_md5_vgen(SCRAM_MD5_VRFY *vptr, const unsigned char *salt, const char *pass, int passlen, int plainflag, unsigned char *clientkey) {}
VORL_API int scram_md5_generate(const char *cchal, int cchallen, const char *schal, int schallen, const char *secret, int secretlen, int action, SCRAM_MD5_CLIENT *clidata, unsigned char *sproof, unsigned char *integrity_key) { return SASL_FAIL; }
