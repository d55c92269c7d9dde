// sasl_passdb_store.cc - the password database source's entries: which of
// a user's four entries exist, writing and deleting one, and setting,
// changing and removing a user's password.
//
// A new user gets one entry, for "default" unless ADD_SERVICE asks for the
// connection's service or the user already has one there, of the kind
// PASS_FORMAT chooses.  A change rewrites every entry the user has; a
// removal (no new password, whatever the flags) deletes the clear entries
// when asked through PLAIN and the CRAM-MD5 keys when asked through
// CRAM-MD5, so that each mechanism takes away only its own secrets.
//
// Interface (sasl_passdb.h): user_query_private, change_entry,
// passdb_setpass, passdb_user_query.  Diagnostics: result codes only.
#include <cstdio>
#include <cstring>

#include "sasl/sasl_passdb.h"
#include "vorl/api/database.h"
#include "vorl/md.h"
#include "vorl/md_password.h"
#include "vorl/os/system.h"
#include "vorl/os/time.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace {

// The interface's exact reads deliver keys of at most 80 characters.
constexpr size_t kKeyRoom = 81;
constexpr size_t kValueRoom = 253;
constexpr size_t kMaxUserService = 69;
constexpr size_t kMaxUser = 62;
constexpr size_t kMaxEntryKey = 255;

constexpr const char *kClear = "clear";
constexpr const char *kCram = "cram-md5";
constexpr const char *kDefault = "default";

bool has_service(const sasl_server_params_t *sparams) { return sparams->service && *sparams->service; }

// One entry of a user: its bit, service (null: the connection's) and kind.
struct EntryName {
    unsigned bit;
    bool service;
    const char *kind;
};
// The order in which entries are looked up, rewritten and deleted.
constexpr EntryName kEntries[] = {{PASSDB_SERVICE_CLEAR, true, kClear},
                                  {PASSDB_SERVICE_CRAM, true, kCram},
                                  {PASSDB_DEFAULT_CLEAR, false, kClear},
                                  {PASSDB_DEFAULT_CRAM, false, kCram}};

// An exact read of one key under the mutex; the value is wiped.
int32_t read_entry(const char *user, const char *service, const char *kind) {
    char key[kKeyRoom];
    int klen = std::snprintf(key, sizeof key, "%s.%s.%s", user, service, kind);
    char value[kValueRoom];
    int vlen = 0;
    os_lock_mutex(&passdb_mutex);
    const int32_t status = VORLdatabaseGetEntry(PASSDB_DATABASE, 1, key, &klen, value, &vlen, nullptr);
    os_unlock_mutex(&passdb_mutex);
    explicit_bzero(value, sizeof value);
    return status;
}

void wipe(vstring &v) { explicit_bzero(&v, sizeof v); }

// The record of a new entry: the secret, its writer and the date.
bool build_record(const char *key, int keylen, const vstring &secret, vstring &record) {
    vstring name, extra;
    initstring(&name, key, keylen);
    record.length = 0;
    if (!md_insert_password_data(&name, &record, MD_PASSWORD_ENTRY_PASSWORD, &secret)) return false;
    extra.length = 0;
    os_my_username(&extra);
    if (!md_insert_password_data(&name, &record, MD_PASSWORD_ENTRY_CREATOR, &extra)) return false;
    extra.length = 0;
    os_catdatetime(&extra);
    return md_insert_password_data(&name, &record, MD_PASSWORD_ENTRY_DATE, &extra);
}

// Keeps the first result other than SASL_NOCHANGE; true when the sweep
// must end with it.
bool fold(int &result, int r) {
    if (r != SASL_NOCHANGE) result = r;
    return r != SASL_OK && r != SASL_NOCHANGE;
}

} // namespace

int user_query_private(const sasl_server_params_t *sparams, const char *user, unsigned *bits) {
    unsigned found = 0;
    if (bits) *bits = 0;
    const size_t ulen = std::strlen(user);
    const char *service = has_service(sparams) ? sparams->service : nullptr;
    if (ulen + (service ? std::strlen(service) : 0) > kMaxUserService || ulen > kMaxUser) return SASL_BUFOVER;
    int32_t last = VORL__EOF;
    for (const EntryName &e : kEntries) {
        if (e.service && !service) continue;
        if (found && !bits) break;
        last = read_entry(user, e.service ? service : kDefault, e.kind);
        if (last == VORL__OK) found |= e.bit;
    }
    if (bits) *bits = found;
    if (found) return SASL_OK;
    return last == VORL__INSVIRMEM ? SASL_NOMEM : last == VORL__EOF ? SASL_NOUSER : SASL_FAIL;
}

int change_entry(const char *service, const char *user, const char *kind, const char *pass, unsigned passlen,
                 const sasl_utils_t *) {
    char key[kMaxEntryKey + 1];
    const int keylen = std::snprintf(key, sizeof key, "%s.%s.%s", user, service, kind);
    if (keylen < 0 || static_cast<size_t>(keylen) >= kMaxEntryKey) return SASL_BADPARAM;
    int32_t status;
    if (pass) {
        if (passlen > VSTRING_CAPACITY) return SASL_BADPARAM;
        vstring secret, record;
        initstring(&secret, pass, static_cast<int32_t>(passlen));
        if (std::strcmp(kind, kCram) == 0) md_hmac_condition_key(&secret, md5, &secret);
        const bool built = build_record(key, keylen, secret, record);
        wipe(secret);
        if (!built) {
            wipe(record);
            return SASL_BADPARAM;
        }
        os_lock_mutex(&passdb_mutex);
        status = VORLdatabaseAddEntry(PASSDB_DATABASE, key, keylen, record.body, record.length, 1, 1, 0, 0);
        os_unlock_mutex(&passdb_mutex);
        wipe(record);
        return status == VORL__OK ? SASL_OK : SASL_FAIL;
    }
    os_lock_mutex(&passdb_mutex);
    status = VORLdatabaseDeleteEntry(PASSDB_DATABASE, key, keylen);
    os_unlock_mutex(&passdb_mutex);
    return status == VORL__OK ? SASL_OK : status == VORL__NO ? SASL_NOCHANGE : SASL_FAIL;
}

int passdb_user_query(void *, sasl_server_params_t *sparams, const char *user, int maxmech, const char **mechlist) {
    const int r = user_query_private(sparams, user, nullptr);
    if (r != SASL_OK || !mechlist || maxmech < 1) return r;
    int n = 0;
    mechlist[n++] = "CRAM-MD5";
    if (maxmech >= 2) mechlist[n++] = "PLAIN";
    mechlist[n] = nullptr;
    return r;
}

int passdb_setpass(void *glob_context, sasl_server_params_t *sparams, const char *user, const char *pass,
                   unsigned passlen, const char *oldpass, unsigned oldpasslen, unsigned flags) {
    const auto *g = static_cast<const vorlpass_glob *>(glob_context);
    if (!user) return SASL_BADPARAM;
    if (pass && passlen == 0) passlen = static_cast<unsigned>(std::strlen(pass));
    if (oldpass && oldpasslen == 0) oldpasslen = static_cast<unsigned>(std::strlen(oldpass));
    unsigned bits = 0;
    // A user the database cannot be asked about is left alone.
    const int q = user_query_private(sparams, user, &bits);
    if (q != SASL_OK && q != SASL_NOUSER) return q;
    if (!bits && !pass) return SASL_NOCHANGE;
    if (!bits && !(flags & SASL_SET_CREATE)) return SASL_NOUSER;
    const sasl_utils_t *utils = sparams->utils;
    const char *service = has_service(sparams) ? sparams->service : nullptr;

    if (pass && (flags & SASL_SET_CREATE)) {
        if (!service || (!g->add_service && !(bits & (PASSDB_SERVICE_CLEAR | PASSDB_SERVICE_CRAM))))
            service = kDefault;
        const char *kind = g->no_apop ? kCram : kClear;
        const unsigned same = g->no_apop ? PASSDB_SERVICE_CRAM | PASSDB_DEFAULT_CRAM
                                         : PASSDB_SERVICE_CLEAR | PASSDB_DEFAULT_CLEAR;
        if (bits & same) return SASL_NOCHANGE;
        return change_entry(service, user, kind, pass, passlen, utils);
    }

    // Checks of the old and new passwords, without PLAINDENY.
    plainctx check{nullptr, utils->conn, sparams, nullptr};
    const char *check_service = passdb_service(sparams);
    if (pass && passdb_checkpass(&check, utils, check_service, user, pass, passlen) == SASL_OK)
        return SASL_NOCHANGE;
    if (oldpass) {
        const int r = passdb_checkpass(&check, utils, check_service, user, oldpass, oldpasslen);
        if (r != SASL_OK) return r;
    }
    int result = SASL_NOCHANGE;
    for (const EntryName &e : kEntries) {
        if (!(bits & e.bit)) continue;
        if (!pass && !(e.kind == kClear ? g->mech_id == PASSDB_PLAIN : g->mech_id == PASSDB_CRAM)) continue;
        const int r = change_entry(e.service ? service : kDefault, user, e.kind, pass, passlen, utils);
        if (fold(result, r)) return result;
    }
    return result;
}
