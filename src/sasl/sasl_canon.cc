// sasl_canon.cc - being written: every call fails until then.
#include "sasl/sasl_internal.h"

int default_canon_user(void *, sasl_server_params_t *, const char *, unsigned, unsigned, char *, unsigned, unsigned *, char *, unsigned, unsigned *) { return SASL_FAIL; }
int ascii_canon_user(void *, sasl_server_params_t *, const char *, unsigned, unsigned, char *, unsigned, unsigned *, char *, unsigned, unsigned *) { return SASL_FAIL; }
int identity_canon_user(void *, sasl_server_params_t *, const char *, unsigned, unsigned, char *, unsigned, unsigned *, char *, unsigned, unsigned *) { return SASL_FAIL; }
const sasl_server_plug_t defexternal{};
