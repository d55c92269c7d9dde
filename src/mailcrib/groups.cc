// groups.cc - the records of the store's group database: adding,
// deleting and reading one management group, and listing the groups of a
// domain.
//
// Record (database 19): key the domain prefix of init_entry ("default"
// for none, then 0x01) and the group name as the caller gives it; value
// 16 zero bytes and the member list folded to lower case (at most 236
// characters), or nothing at all for a group without members.  The root
// group "world" is never stored.  Every call into the database runs under
// mailcrib_db_group_mutex.
//
// Interface (vorl/mailcrib/groups.h): MAILCRIB_group_add,
// MAILCRIB_group_delete, MAILCRIB_group_get, MAILCRIB_group_list,
// MAILCRIB_group_list_abort.  Diagnostics: none.
#include <strings.h>

#include <cstring>

#include "mailcrib/groups_internal.h"
#include "mailcrib/userdb_internal.h"
#include "vorl/api/database.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/userdb.h"
#include "vorl/status.h"

namespace vorl::mailcrib {

namespace {

// Room for any key the group calls build: a prefix of 65 and a name of 80.
constexpr int kKeyRoom = 256;

// The interface's answers to a delete as the store reports them; adds and
// reads answer as in the user database.
int32_t delete_status(int32_t status) {
    switch (status) {
    case VORL__OK: return MAILCRIB_OK;
    case VORL__NO: return MAILCRIB_ERR_DBNOENTRY;
    case VORL__CANOPNDAT: return MAILCRIB_ERR_DBOPEN;
    case VORL__ENTWONFIT: return MAILCRIB_ERR_DBRECLEN;
    default: return MAILCRIB_ERR_DBACCESS;
    }
}

// The key of group in domain into key (kKeyRoom bytes); its length.
int group_key(const char *domain, int32_t dlen, const char *group, int32_t glen, char *key) {
    int32_t prefix = dlen;
    init_entry(domain, &prefix, key);
    if (glen > 0) memcpy(key + prefix, group, static_cast<size_t>(glen));
    return prefix + (glen > 0 ? glen : 0);
}

// The length checks of add, delete and get: 10, 88 or 0.
int32_t check_lengths(int32_t dlen, int32_t glen) {
    if (glen < 0 || dlen < 0) return MAILCRIB_ERR_BADLEN;
    if (glen > MAILCRIB_GROUP_MAX || dlen > MAILCRIB_DOMAIN_MAX) return MAILCRIB_ERR_TOOLONG;
    return MAILCRIB_OK;
}

bool is_world(const char *group, int32_t glen) { return glen == 5 && strncasecmp(group, "world", 5) == 0; }

}  // namespace

void fold_group(char *out, const char *in, int32_t len) {
    for (int32_t i = 0; i < len; ++i) {
        const char c = in[i];
        out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
}

int32_t read_group(const char *domain, int32_t dlen, const char *group, int32_t glen, char *value, int *vlen) {
    char key[kKeyRoom];
    int klen = group_key(domain, dlen, group, glen, key);
    *vlen = 0;
    return userdb_read_status(VORLdatabaseGetEntry(MAILCRIB_GROUPDB_NUMBER, 1, key, &klen, value, vlen, nullptr));
}

}  // namespace vorl::mailcrib

using namespace vorl::mailcrib;

extern "C" {

int32_t MAILCRIB_group_add(const char *domain, int32_t dlen, const char *group, int32_t glen, const char *value,
                           int32_t vlen, int32_t replace) {
    int32_t status = check_lengths(dlen, glen);
    if (status != MAILCRIB_OK) return status;
    if (vlen < 0) return MAILCRIB_ERR_BADLEN;
    if (vlen > MAILCRIB_GROUP_VALUE_MAX) return MAILCRIB_ERR_TOOLONG;
    if (glen == 0) return MAILCRIB_OK;
    if (group == nullptr || (value == nullptr && vlen > 0)) return MAILCRIB_ERR_BADARG;
    if (is_world(group, glen)) return MAILCRIB_OK;
    char key[kKeyRoom];
    const int klen = group_key(domain, dlen, group, glen, key);
    char stored[MAILCRIB_GROUP_FIXED + MAILCRIB_GROUP_VALUE_MAX] = {};
    int slen = 0;
    if (vlen > 0) {
        fold_group(stored + MAILCRIB_GROUP_FIXED, value, vlen);
        slen = MAILCRIB_GROUP_FIXED + vlen;
    }
    HeldMutex hold(&mailcrib_db_group_mutex);
    return userdb_add_status(
        VORLdatabaseAddEntry(MAILCRIB_GROUPDB_NUMBER, key, klen, stored, slen, 1, replace != 0 ? 1 : 0, 0, 0));
}

int32_t MAILCRIB_group_delete(const char *domain, int32_t dlen, const char *group, int32_t glen) {
    int32_t status = check_lengths(dlen, glen);
    if (status != MAILCRIB_OK || glen == 0) return status;
    if (group == nullptr) return MAILCRIB_ERR_BADARG;
    char key[kKeyRoom];
    const int klen = group_key(domain, dlen, group, glen, key);
    HeldMutex hold(&mailcrib_db_group_mutex);
    return delete_status(VORLdatabaseDeleteEntry(MAILCRIB_GROUPDB_NUMBER, key, klen));
}

int32_t MAILCRIB_group_get(const char *domain, int32_t dlen, const char *group, int32_t glen, char *gvalue,
                           int32_t *gvlen) {
    int32_t status = check_lengths(dlen, glen);
    if (status != MAILCRIB_OK) return status;
    const bool wanted = gvalue != nullptr && gvlen != nullptr;
    if (gvlen != nullptr && *gvlen < MAILCRIB_GROUP_VALUE_MAX) return MAILCRIB_ERR_BADLEN;
    if (glen == 0) {
        if (gvalue != nullptr) gvalue[0] = '\0';
        if (gvlen != nullptr) *gvlen = 0;
        return MAILCRIB_OK;
    }
    if (group == nullptr) return MAILCRIB_ERR_BADARG;
    char value[kGroupValueRoom];
    int vlen = 0;
    {
        HeldMutex hold(&mailcrib_db_group_mutex);
        status = read_group(domain, dlen, group, glen, value, &vlen);
    }
    if (status != MAILCRIB_OK || !wanted) return status;
    int32_t n = vlen > MAILCRIB_GROUP_FIXED ? vlen - MAILCRIB_GROUP_FIXED : 0;
    if (n > *gvlen - 1) n = *gvlen - 1;
    if (n > 0) memcpy(gvalue, value + MAILCRIB_GROUP_FIXED, static_cast<size_t>(n));
    gvalue[n] = '\0';
    *gvlen = n;
    return MAILCRIB_OK;
}

int32_t MAILCRIB_group_list(MAILCRIB_list_context **ctx, const char *pattern, int32_t patlen, const char *domain,
                            int32_t dlen, char *group, int32_t *glen, int32_t maxglen) {
    return MAILCRIB_user_list_inner(ctx, MAILCRIB_GROUPDB_NUMBER, pattern, patlen, domain, dlen, group, glen, maxglen,
                                    nullptr, nullptr, nullptr);
}

int32_t MAILCRIB_group_list_abort(MAILCRIB_list_context **ctx) { return MAILCRIB_user_list_abort(ctx); }

}  // extern "C"
