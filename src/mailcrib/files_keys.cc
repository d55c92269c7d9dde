// files_keys.cc - the key prefixes of the store's keyed databases and the
// atomic counters of its user database.
//
// User and group database keys: the domain, the byte 0x01 and the name;
// the default (empty) domain is written "default".  Forwarding database
// keys: the name alone in the default domain, else as above.  Counter
// records live in the user database and change only through
// os_database_increment_atomic, under the database's own lock.
//
// Interface (vorl/mailcrib/files.h): init_entry, init_forward_entry,
// VORL_DB_ATOMIC.  Diagnostics: none.

#include <cstring>

#include "mailcrib/files_internal.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/unixdb/database.h"

namespace {

constexpr char kDefaultDomain[] = "default";

// domain (at most 64 characters) and 0x01 into entry; the prefix length.
int32_t domain_prefix(const char *domain, int32_t dlen, char *entry) {
    size_t n = dlen > MAILCRIB_DOMAIN_MAX ? MAILCRIB_DOMAIN_MAX : static_cast<size_t>(dlen);
    memcpy(entry, domain, n);
    entry[n] = '\x01';
    return static_cast<int32_t>(n + 1);
}

bool default_domain(const char *domain, int32_t dlen) { return domain == nullptr || dlen <= 0; }

}  // namespace

namespace vorl::mailcrib {

int32_t db_atomic_status(int result) {
    switch (result) {
    case 1: return MAILCRIB_OK;
    case -5: return MAILCRIB_ERR_LOCK;
    case -4: return MAILCRIB_ERR_NODB;
    case -3:
    case -1: return MAILCRIB_ERR_DBUPDATE;
    case -2: return MAILCRIB_ERR_DBOPEN;
    default: return MAILCRIB_ERR_DBACCESS;
    }
}

}  // namespace vorl::mailcrib

extern "C" {

void init_entry(const char *domain, int32_t *dlen, char *entry) {
    if (dlen == nullptr || entry == nullptr) return;
    if (default_domain(domain, *dlen))
        *dlen = domain_prefix(kDefaultDomain, sizeof kDefaultDomain - 1, entry);
    else
        *dlen = domain_prefix(domain, *dlen, entry);
}

void init_forward_entry(const char *domain, int32_t *dlen, char *entry) {
    if (dlen == nullptr || entry == nullptr) return;
    *dlen = default_domain(domain, *dlen) ? 0 : domain_prefix(domain, *dlen, entry);
}

int32_t VORL_DB_ATOMIC(const vstring *key, int32_t inc, int32_t *res) {
    int value = 0;
    int result = os_database_increment_atomic(mailcrib_user_database, 1, key, inc, &value);
    if (res != nullptr) *res = value;
    return vorl::mailcrib::db_atomic_status(result);
}

}  // extern "C"
