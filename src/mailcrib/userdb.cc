// userdb.cc - the store's user database: one 24-byte record per account
// (written, read with repair, copied, deleted), the existence test of an
// account and the per-type account counters.
//
// Keys are the domain prefix of init_entry and the user name, at most 80
// characters: every writer, reader and deleter refuses a longer key with
// 88 rather than cutting it onto another account's.  Every call into
// database 18 and every counter change runs under mailcrib_db_user_mutex.
//
// A record read for a head is held against the account: a missing record,
// or one whose group, store type or return-after disagree with the head,
// is derived again and written.  The head used is the profile's as the
// file holds it, read under its shared lock (the lock an item-list update
// holds exclusively while it writes the profile and then the record), so
// neither a stale snapshot of the caller nor a writer killed between its
// two writes leaves the record behind the profile; the caller's head
// serves when the profile cannot be read or is being written.
//
// Interface (vorl/mailcrib/userdb.h): put_userdb, get_userdb,
// release_userdb, del_userdb, copy_userdb, user_exists,
// MAILCRIB_user_exists_d, MAILCRIB_user_exists, adjust_user_count,
// decrement_user_count, MAILCRIB_user_count, MAILCRIB_user_get_userdb.
// Diagnostics: with the environment variable VERUDE_DEBUG set, put_userdb
// traces its steps on standard output.
#include "vorl/mailcrib/userdb.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "mailcrib/session_internal.h"
#include "mailcrib/userdb_internal.h"
#include "vorl/api/database.h"
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace vorl::mailcrib {

namespace {

// What the value buffer of an exact read holds (252 and a NUL).
constexpr int kValueRoom = 253;
// The key buffer of VORLdatabaseGetEntry (80 and a NUL).
constexpr int kKeyRoom = MAILCRIB_USERDB_KEY_MAX + 1;

// The counter keys: 0x01, the type's name, 0x01.
constexpr const char *kCounterKeys[] = {"\x01mailcrib\x01", "\x01drovenex\x01", "\x01native\x01"};

bool debugging() { return getenv("VERUDE_DEBUG") != nullptr; }

// The record a head gives (set_userdb works on a copy: it caps glen).
MAILCRIB_userdb_data derived(const MAILCRIB_user_data &head) {
    MAILCRIB_user_data copy = head;
    MAILCRIB_userdb_data record;
    set_userdb(&copy, &record);
    return record;
}

bool same_record(const MAILCRIB_userdb_data &a, const MAILCRIB_userdb_data &b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// Reads the exact key: the interface status, the value into value.
int32_t read_entry(const char *key, int32_t klen, char *value, int *vlen) {
    char k[kKeyRoom];
    memcpy(k, key, static_cast<size_t>(klen));
    int kl = klen;
    *vlen = kValueRoom - 1;
    HeldMutex held(&mailcrib_db_user_mutex);
    return VORLdatabaseGetEntry(MAILCRIB_USERDB_NUMBER, 1, k, &kl, value, vlen, nullptr);
}

// The head of the account as its profile holds it, read under the
// profile's shared lock, which *lock keeps held (descriptor in lock->fd)
// until release_head.  The lock is not waited for: a writer holding it
// (perhaps the caller itself, in an update) is writing the record too.
// False when the profile cannot be read or is locked.
bool current_head(const char *domain, int32_t dlen, const MAILCRIB_user_data &given, MAILCRIB_user_data *head,
                  lock_block *lock) {
    MAILCRIB_string path;
    if (account_path(domain, dlen, given.username, given.ulen, &path) != MAILCRIB_OK) return false;
    for (int pass = 0; pass < 8; ++pass) {
        int fd;
        if (MAILCRIB_open_file_read(&fd, path.body, path.length) != MAILCRIB_OK) return false;
        *lock = {0, fd};
        if (MAILCRIB_lock(lock, MAILCRIB_LOCK_SHARED, 0, 0, 0) != MAILCRIB_OK) {
            close(fd);
            return false;
        }
        if (names_file(fd, path.body)) {
            if (MAILCRIB_read_profile_head(fd, head) == MAILCRIB_OK) return true;
            close(fd);
            return false;
        }
        close(fd);
    }
    return false;
}

void release_head(lock_block *lock) { MAILCRIB_close_file(lock->fd, lock); }

// Derives and writes the record when found is null (missing) or disagrees
// with the account's head; the record to hand out into *out.
void repair(const char *domain, int32_t dlen, const MAILCRIB_user_data &given, const MAILCRIB_userdb_data *found,
            MAILCRIB_userdb_data *out) {
    const MAILCRIB_userdb_data from_given = derived(given);
    if (found != nullptr && same_record(*found, from_given)) {
        *out = *found;
        return;
    }
    MAILCRIB_user_data head;
    lock_block lock;
    const bool read = current_head(domain, dlen, given, &head, &lock);
    *out = read ? derived(head) : from_given;
    if (found == nullptr || !same_record(*found, *out))
        (void)put_userdb(domain, dlen, given.username, given.ulen, out);
    if (read) release_head(&lock);
}

}  // namespace

int32_t userdb_add_status(int32_t vorl_status) {
    switch (vorl_status) {
    case VORL__OK: return MAILCRIB_OK;
    case VORL__DUPENTRY: return MAILCRIB_ERR_DUPENTRY;
    case VORL__CANOPNDAT: return MAILCRIB_ERR_DBOPEN;
    case VORL__CANTUPDAT: return MAILCRIB_ERR_DBUPDATE;
    case VORL__ENTWONFIT:
    case VORL__STRTRUERR: return MAILCRIB_ERR_DBRECLEN;
    default: return MAILCRIB_ERR_DBACCESS;
    }
}

int32_t userdb_read_status(int32_t vorl_status) {
    switch (vorl_status) {
    case VORL__OK: return MAILCRIB_OK;
    case VORL__CANOPNDAT: return MAILCRIB_ERR_DBOPEN;
    case VORL__STRTRU:
    case VORL__STRTRUERR: return MAILCRIB_ERR_DBRECLEN;
    case VORL__EOF: return MAILCRIB_ERR_DBNOENTRY;
    default: return MAILCRIB_ERR_DBACCESS;
    }
}

int32_t account_path(const char *domain, int32_t dlen, const char *user, int32_t ulen, MAILCRIB_string *path,
                     int32_t *dir) {
    vstring p;
    int32_t status = MAILCRIB_user_to_file(domain, dlen, user, ulen, &p, dir);
    if (status != MAILCRIB_OK) return status;
    path->length = p.length > MAILCRIB_PATH_MAX ? MAILCRIB_PATH_MAX : p.length;
    memcpy(path->body, p.body, static_cast<size_t>(path->length));
    path->body[path->length] = '\0';
    return MAILCRIB_OK;
}

int32_t open_failure(const char *path, int32_t status) {
    if (access(path, R_OK | W_OK) == 0) return status;
    if (errno == ENOENT || errno == ENOTDIR) return MAILCRIB_ERR_NOSUCHUSER;
    return errno == EACCES || errno == EPERM ? MAILCRIB_ERR_PRIVILEGES : status;
}

bool names_file(int fd, const char *path) {
    struct stat by_name, by_fd;
    return stat(path, &by_name) == 0 && fstat(fd, &by_fd) == 0 && by_name.st_ino == by_fd.st_ino &&
           by_name.st_dev == by_fd.st_dev;
}

}  // namespace vorl::mailcrib

using namespace vorl::mailcrib;

extern "C" {

int32_t put_userdb(const char *domain, int32_t dlen, const char *user, int32_t ulen,
                   const MAILCRIB_userdb_data *record) {
    static const char who[] = "put_userdb";
    const bool debug = debugging();
    if (debug)
        printf("%s: called, domain=%.*s, user=%.*s\n", who, domain != nullptr && dlen > 0 ? dlen : 0,
               domain != nullptr ? domain : "", user != nullptr && ulen > 0 ? ulen : 0, user != nullptr ? user : "");
    if (record == nullptr) return MAILCRIB_ERR_BADARG;
    const int32_t glen = record->glen > MAILCRIB_GROUP_MAX ? MAILCRIB_GROUP_MAX : record->glen;
    if (debug) printf("%s: adding group %.*s\n", who, glen, record->group);
    (void)MAILCRIB_group_add(domain, dlen, record->group, glen, nullptr, 0, 0);
    char key[MAILCRIB_USERDB_KEY_MAX];
    int32_t klen = 0;
    int32_t status = MAILCRIB_userdb_key(domain, dlen, user, ulen, key, &klen);
    if (status != MAILCRIB_OK) {
        if (debug) printf("%s: key too long, returning %d\n", who, status);
        return status;
    }
    if (debug) printf("%s: locking userdb mutex\n", who);
    {
        HeldMutex held(&mailcrib_db_user_mutex);
        if (debug) printf("%s: adding entry\n", who);
        status = userdb_add_status(VORLdatabaseAddEntry(MAILCRIB_USERDB_NUMBER, key, klen,
                                                        reinterpret_cast<const char *>(record),
                                                        MAILCRIB_USERDB_RECORD_SIZE, 1, 1, 0, 0));
        if (debug) printf("%s: unlocking userdb mutex\n", who);
    }
    if (debug) printf("%s: returning %d\n", who, status);
    return status;
}

MAILCRIB_userdb_data *get_userdb(const char *domain, int32_t dlen, MAILCRIB_userdb_data *record,
                                 const MAILCRIB_user_data *head, int32_t *err) {
    int32_t ignored;
    if (err == nullptr) err = &ignored;
    if (head == nullptr) {
        *err = MAILCRIB_ERR_NULLPROFILE;
        return nullptr;
    }
    char key[MAILCRIB_USERDB_KEY_MAX];
    int32_t klen = 0;
    *err = MAILCRIB_userdb_key(domain, dlen, head->username, head->ulen > MAILCRIB_USER_MAX ? MAILCRIB_USER_MAX : head->ulen,
                               key, &klen);
    if (*err != MAILCRIB_OK) return nullptr;
    char value[kValueRoom];
    int vlen = 0;
    const int32_t status = userdb_read_status(read_entry(key, klen, value, &vlen));
    if (status != MAILCRIB_OK && status != MAILCRIB_ERR_DBNOENTRY) {
        *err = status;
        return nullptr;
    }
    if (status == MAILCRIB_OK && vlen != MAILCRIB_USERDB_RECORD_SIZE) {
        *err = MAILCRIB_ERR_DBRECLEN;
        return nullptr;
    }
    MAILCRIB_userdb_data *out = record != nullptr ? record : take_userdb();
    if (out == nullptr) {
        *err = status == MAILCRIB_OK ? MAILCRIB_ERR_NOMEMORY : MAILCRIB_ERR_DBNOENTRY;
        return nullptr;
    }
    MAILCRIB_userdb_data found;
    memcpy(&found, value, sizeof found);
    repair(domain, dlen, *head, status == MAILCRIB_OK ? &found : nullptr, out);
    *err = MAILCRIB_OK;
    return out;
}

void release_userdb(MAILCRIB_userdb_data *record) { give_userdb(record); }

void del_userdb(const char *domain, int32_t dlen, const char *user, int32_t ulen) {
    char key[MAILCRIB_USERDB_KEY_MAX];
    int32_t klen = 0;
    if (MAILCRIB_userdb_key(domain, dlen, user, ulen, key, &klen) != MAILCRIB_OK) return;
    HeldMutex held(&mailcrib_db_user_mutex);
    (void)VORLdatabaseDeleteEntry(MAILCRIB_USERDB_NUMBER, key, klen);
}

int32_t copy_userdb(const char *old_domain, int32_t old_dlen, const MAILCRIB_user_data *old_head,
                    const char *new_domain, int32_t new_dlen, const char *new_user, int32_t new_ulen,
                    const char *group, int32_t glen) {
    if (group != nullptr && glen > MAILCRIB_GROUP_MAX) return MAILCRIB_ERR_TOOLONG;
    MAILCRIB_userdb_data record;
    int32_t status = MAILCRIB_OK;
    if (get_userdb(old_domain, old_dlen, &record, old_head, &status) == nullptr) return status;
    if (group != nullptr && glen >= 0) {
        memset(record.group, 0, sizeof record.group);
        memcpy(record.group, group, static_cast<size_t>(glen));
        record.glen = static_cast<uint8_t>(glen);
    }
    return put_userdb(new_domain, new_dlen, new_user, new_ulen, &record);
}

int32_t user_exists(const char *domain, int32_t dlen, const char *user, int32_t ulen, vstring *fspec,
                    int32_t *dirlen) {
    MAILCRIB_string path;
    int32_t status = account_path(domain, dlen, user, ulen, &path, dirlen);
    if (status != MAILCRIB_OK) return status;
    if (fspec != nullptr) initstring(fspec, path.body, path.length);
    struct stat st;
    return stat(path.body, &st) == 0 ? MAILCRIB_ERR_USEREXISTS : MAILCRIB_ERR_NOSUCHUSER;
}

int32_t MAILCRIB_user_exists_d(const char *domain, int32_t dlen, const char *user, int32_t ulen) {
    return user_exists(domain, dlen, user, ulen, nullptr, nullptr);
}

int32_t MAILCRIB_user_exists(const char *user, int32_t ulen) {
    return user_exists(nullptr, 0, user, ulen, nullptr, nullptr);
}

int32_t adjust_user_count(int32_t store_type, int32_t inc) {
    if (store_type < MAILCRIB_STORE_OWN || store_type > MAILCRIB_STORE_NATIVE) return MAILCRIB_ERR_BADARG;
    vstring key;
    initstrings(&key, kCounterKeys[store_type]);
    int32_t value = 0;
    HeldMutex held(&mailcrib_db_user_mutex);
    return VORL_DB_ATOMIC(&key, inc, &value);
}

int32_t decrement_user_count(int32_t store_type) { return adjust_user_count(store_type, -1); }

int32_t MAILCRIB_user_count(int32_t store_type, int32_t *result) {
    if (result == nullptr || store_type < MAILCRIB_STORE_OWN || store_type > MAILCRIB_STORE_NATIVE)
        return MAILCRIB_ERR_BADARG;
    vstring key;
    initstrings(&key, kCounterKeys[store_type]);
    HeldMutex held(&mailcrib_db_user_mutex);
    return VORL_DB_ATOMIC(&key, 0, result);
}

int32_t MAILCRIB_user_get_userdb(MAILCRIB_user_context *ctx) {
    if (ctx == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    if (ctx->profile == nullptr) return MAILCRIB_ERR_NULLPROFILE;
    int32_t status = MAILCRIB_OK;
    MAILCRIB_userdb_data *record = get_userdb(ctx->domain, ctx->dlen, ctx->userdb_data, ctx->profile, &status);
    if (record != nullptr) ctx->userdb_data = record;
    return status;
}

}  // extern "C"
