// groups_internal.h - what the two group modules share inside the library:
// the fold of group names and the read of one group record.
#ifndef VORL_MAILCRIB_GROUPS_INTERNAL_H
#define VORL_MAILCRIB_GROUPS_INTERNAL_H

#include <cstdint>

#include "vorl/mailcrib/groups.h"

namespace vorl::mailcrib {

// len bytes of in into out with the ASCII letters in lower case.
void fold_group(char *out, const char *in, int32_t len);

// A whole database value as the interface delivers it (252 and a NUL).
constexpr int kGroupValueRoom = 253;

// Reads the record of group (glen, at most 80) in domain (dlen, at most
// 64) into value (kGroupValueRoom bytes), its length into *vlen; the
// caller holds mailcrib_db_group_mutex.  0, 106, 108, 110, 112.
int32_t read_group(const char *domain, int32_t dlen, const char *group, int32_t glen, char *value, int *vlen);

}  // namespace vorl::mailcrib

#endif
