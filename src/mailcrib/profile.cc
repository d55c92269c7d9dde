// profile.cc - the profile file's head and references as the store reads
// them, the account's password and group fields, and the user-database
// record and key derived from an account (the layouts are described in
// vorl/mailcrib/profile.h).
//
// Every read checks its length against what the file holds: a head shorter
// than 256 bytes is a read failure; a reference list that ends early gives
// the whole references that are there.  Nothing read sizes a buffer: the
// caller's count bounds every read.
//
// Interface (vorl/mailcrib/profile.h): set_userdb, MAILCRIB_userdb_key,
// MAILCRIB_profile_set_group, MAILCRIB_profile_password,
// MAILCRIB_profile_set_password, MAILCRIB_read_profile_head,
// MAILCRIB_read_message_refs, MAILCRIB_refs_size.  Diagnostics: none.
#include "vorl/mailcrib/profile.h"

#include <errno.h>
#include <strings.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstring>

#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/password_field.h"

// The records are the file's bytes: little-endian numbers at the offsets
// of the format, no padding.
static_assert(std::endian::native == std::endian::little, "profile numbers are little-endian");
static_assert(sizeof(MAILCRIB_user_data) == MAILCRIB_PROFILE_HEAD_SIZE);
static_assert(offsetof(MAILCRIB_user_data, password) == 40 && offsetof(MAILCRIB_user_data, owner) == 72);
static_assert(offsetof(MAILCRIB_user_data, site_private) == 112 && offsetof(MAILCRIB_user_data, quota) == 176);
static_assert(offsetof(MAILCRIB_user_data, acc) == MAILCRIB_ACC_FIELDS_POS);
static_assert(offsetof(MAILCRIB_user_data, counters) == MAILCRIB_COUNTERS_POS);
static_assert(offsetof(MAILCRIB_user_data, glen) == 239 && offsetof(MAILCRIB_user_data, group) == 240);
static_assert(sizeof(MAILCRIB_acc_fields) == MAILCRIB_ACC_FIELDS_SIZE && sizeof(MAILCRIB_counters) == 16);
static_assert(sizeof(MAILCRIB_message_ref) == MAILCRIB_MESSAGE_REF_SIZE);
static_assert(offsetof(MAILCRIB_message_ref, uidl) == MAILCRIB_UIDL_POS);
static_assert(offsetof(MAILCRIB_message_ref, pad) == 39);
static_assert(sizeof(MAILCRIB_userdb_data) == MAILCRIB_USERDB_RECORD_SIZE);

namespace {

// Reads len bytes at offset: the bytes read, -1 on an error.
ssize_t read_at(int fd, void *to, size_t len, off_t offset) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, static_cast<char *>(to) + done, len - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

extern "C" {

void set_userdb(MAILCRIB_user_data *profile, MAILCRIB_userdb_data *userdb) {
    if (profile == nullptr || userdb == nullptr) return;
    memset(userdb, 0, sizeof *userdb);
    userdb->store_type = profile->store_type;
    userdb->return_after = profile->return_after;
    if (profile->glen == 0) return;
    if (profile->glen > MAILCRIB_GROUP_MAX) profile->glen = MAILCRIB_GROUP_MAX;
    userdb->glen = profile->glen;
    memcpy(userdb->group, profile->group, profile->glen);
}

int32_t MAILCRIB_userdb_key(const char *domain, int32_t dlen, const char *user, int32_t ulen, char *key,
                            int32_t *key_len) {
    if (key == nullptr || key_len == nullptr || ulen < 0 || (user == nullptr && ulen > 0)) return MAILCRIB_ERR_BADARG;
    char entry[MAILCRIB_DOMAIN_MAX + 1];
    int32_t prefix = dlen;
    init_entry(domain, &prefix, entry);
    if (prefix + ulen > MAILCRIB_USERDB_KEY_MAX) return MAILCRIB_ERR_TOOLONG;
    memcpy(key, entry, static_cast<size_t>(prefix));
    if (ulen > 0) memcpy(key + prefix, user, static_cast<size_t>(ulen));
    *key_len = prefix + ulen;
    return MAILCRIB_OK;
}

int32_t MAILCRIB_profile_set_group(MAILCRIB_user_data *profile, const char *group, int32_t glen) {
    if (profile == nullptr) return MAILCRIB_ERR_NULLPROFILE;
    if (glen > MAILCRIB_GROUP_MAX) return MAILCRIB_ERR_TOOLONG;
    memset(profile->group, 0, sizeof profile->group);
    profile->glen = 0;
    if (group == nullptr || glen <= 0 || (glen == 5 && strncasecmp(group, "world", 5) == 0)) return MAILCRIB_OK;
    memcpy(profile->group, group, static_cast<size_t>(glen));
    profile->glen = static_cast<uint8_t>(glen);
    return MAILCRIB_OK;
}

void MAILCRIB_profile_password(const MAILCRIB_user_data *profile, char *password, int32_t *plen) {
    if (profile == nullptr || password == nullptr || plen == nullptr) return;
    char field[MAILCRIB_PASSWORD_SIZE];
    memcpy(field, profile->password, sizeof field);
    uint8_t len = profile->plen;
    if (profile->version >= MAILCRIB_PROFILE_VERSION) pw_dec(profile->username, profile->ulen, field, &len);
    if (len > MAILCRIB_PASSWORD_SIZE) len = MAILCRIB_PASSWORD_SIZE;
    memcpy(password, field, len);
    password[len] = '\0';
    *plen = len;
    memset(field, 0, sizeof field);
}

int32_t MAILCRIB_profile_set_password(MAILCRIB_user_data *profile, const char *password, int32_t plen) {
    if (profile == nullptr) return MAILCRIB_ERR_NULLPROFILE;
    if (plen > MAILCRIB_PASSWORD_SIZE) return MAILCRIB_ERR_TOOLONG;
    const size_t n = password == nullptr || plen <= 0 ? 0 : static_cast<size_t>(plen);
    memset(profile->password, 0, sizeof profile->password);
    if (n > 0) memcpy(profile->password, password, n);
    profile->plen = static_cast<uint8_t>(n);
    pw_enc(profile->username, profile->ulen, profile->password, &profile->plen);
    profile->version = MAILCRIB_PROFILE_VERSION;
    return MAILCRIB_OK;
}

int32_t MAILCRIB_read_profile_head(int fd, MAILCRIB_user_data *profile) {
    if (profile == nullptr) return MAILCRIB_ERR_NULLPROFILE;
    return read_at(fd, profile, sizeof *profile, 0) == static_cast<ssize_t>(sizeof *profile) ? MAILCRIB_OK
                                                                                          : MAILCRIB_ERR_READ;
}

int32_t MAILCRIB_read_message_refs(int fd, MAILCRIB_message_ref *refs, uint32_t count, uint32_t *got) {
    if (got == nullptr) return MAILCRIB_ERR_BADARG;
    *got = 0;
    if (count == 0) return MAILCRIB_OK;
    if (refs == nullptr) return MAILCRIB_ERR_NULLMSGLIST;
    const size_t want = static_cast<size_t>(count) * MAILCRIB_MESSAGE_REF_SIZE;
    ssize_t n = read_at(fd, refs, want, MAILCRIB_PROFILE_HEAD_SIZE);
    if (n < 0) return MAILCRIB_ERR_READ;
    *got = static_cast<uint32_t>(static_cast<size_t>(n) / MAILCRIB_MESSAGE_REF_SIZE);
    return MAILCRIB_OK;
}

uint32_t MAILCRIB_refs_size(const MAILCRIB_message_ref *refs, uint32_t count) {
    uint32_t sum = 0;
    for (uint32_t i = 0; refs != nullptr && i < count; ++i) sum += refs[i].size;
    return sum;
}

}  // extern "C"
