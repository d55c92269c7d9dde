// placeholder
#include "vorl/config/option_file.h"
boolean mm_add_ldap_hash(const vstring *, int32_t) { return FALSE; }
