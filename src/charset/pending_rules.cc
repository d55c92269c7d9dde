// pending_rules.cc - the magic and object-identifier readers not written
// yet: each fails the load explicitly.
#include "charset/ch_internal.h"

namespace vorl::charset {

bool ch_read_magic(ch_master_record *) {
    set_reply(RP_NO, "magic reader not built");
    return false;
}
bool ch_read_oids(ch_master_record *) {
    set_reply(RP_NO, "OID reader not built");
    return false;
}

}  // namespace vorl::charset
