// billing.cc - billing of an account's usage, and single-field access to
// its quota fields.
//
// Billing charges every reference's storage from its last billing (or its
// creation) to the new billing time through the block-days routine, hands
// the caller the head with the block-days accrued, and resets the
// accounting block and the received counters.  Since every reference is
// rewritten anyway, the whole new profile (head and references) is written
// under the list writer's hidden name and renamed over the profile while
// the profile's exclusive lock is held: a billing killed at any point
// leaves either the old profile or the new one, never a block reset with
// its storage still unbilled in the references.  The caller's figures
// count only once the rename is done; on any failure they are zero.
//
// Field access keeps the profile open between calls without a lock.  A
// session end or a billing may meanwhile replace the file by a rename, so
// every access, once its lock is held, checks that the path still names
// the open file (device and inode) and otherwise opens the new file onto
// the same descriptor.  Adjustments work in 64 bits from the unsigned
// field and the signed offset, clamped to 0 .. 0xFFFFFFFF.
//
// Interface (vorl/mailcrib/userdb.h): MAILCRIB_user_billing_d,
// MAILCRIB_user_billing, MAILCRIB_user_prof_access_begin,
// MAILCRIB_user_prof_update, MAILCRIB_user_prof_access_end.
// Diagnostics: none.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "mailcrib/session_internal.h"
#include "mailcrib/userdb_internal.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/userdb.h"

namespace vorl::mailcrib {

namespace {

// Item codes of the two fields and their offsets in the head.
constexpr int32_t kQuotaItem = 13;
constexpr int32_t kQuotaUsedItem = 61;
constexpr uint64_t kQuotaPos = 176;
constexpr uint64_t kQuotaUsedPos = 224;
// How often an access follows a profile replaced while it waited.
constexpr int kReopens = 8;

// Charges the references and plans the new profile: the accounting block
// and counters into patch and w.now, the billed references in w.list.
void charge(const MAILCRIB_user_data &head, uint32_t last_billing, ListWork &w, HeadPatch &patch,
            MAILCRIB_user_data *out) {
    uint32_t days = head.acc.past_block_days, remainder = head.acc.past_block_days_remainder, quota = 0;
    for (uint32_t i = 0; i < w.stored; ++i) {
        MAILCRIB_message_ref &ref = w.list[i];
        uint32_t charged = 0;
        const os_system_time start = ref.last_billing != 0 ? ref.last_billing : ref.created;
        mailcrib_info.compute_block_days(start, last_billing, ref.size, &charged, &remainder);
        days += charged;
        ref.last_billing = last_billing;
        quota += ref.size;
    }
    *out = head;
    out->acc.past_block_days = days;
    out->acc.past_block_days_remainder = 0;
    patch.accounting = true;
    patch.acc = head.acc;
    patch.acc.last_billing = last_billing;
    patch.acc.total_connections = 0;
    patch.acc.total_connect = 0;
    patch.acc.past_block_days = 0;
    patch.acc.past_block_days_remainder = remainder;
    w.now = head.counters;
    if (w.stored != head.counters.message_count) {
        w.now.message_count = w.stored;
        w.now.quota_used = quota;
        out->counters.message_count = w.stored;
        out->counters.quota_used = quota;
    }
    w.now.received_messages = 0;
    w.now.received_bytes = 0;
}

// Bills the open, exclusively locked profile at path.
int32_t bill(int fd, const MAILCRIB_string &path, uint32_t last_billing, MAILCRIB_user_data *out) {
    MAILCRIB_user_data head;
    if (MAILCRIB_read_profile_head(fd, &head) != MAILCRIB_OK) return MAILCRIB_ERR_READ;
    ListWork w;
    const uint32_t fits = refs_in_file(fd, head.counters.message_count);
    w.list = take_list(fits);
    if (w.list == nullptr && fits > 0) return MAILCRIB_ERR_NOMEMORY;
    if (MAILCRIB_read_message_refs(fd, w.list, fits, &w.stored) != MAILCRIB_OK) return MAILCRIB_ERR_READ;
    HeadPatch patch;
    MAILCRIB_user_data billed;
    charge(head, last_billing, w, patch, &billed);
    // The whole profile goes through the writer's rewrite: every counter
    // (16 bytes), the references billed, the accounting block patched.
    w.adding = true;
    w.new_count = w.stored;
    w.marked = true;
    w.removed = true;
    MAILCRIB_user_context ctx{};
    ctx.filespec = path;
    const int32_t status = commit_list(&ctx, fd, w, &patch);
    if (status == MAILCRIB_OK) *out = billed;
    return status;
}

// The path of an open file: /proc names it, with " (deleted)" after it
// once the file was replaced.
bool path_of(int fd, std::string *path) {
    char link[64], target[MAILCRIB_PATH_MAX + 32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    path->assign(target, static_cast<size_t>(n));
    static const std::string deleted = " (deleted)";
    if (path->size() > deleted.size() && path->compare(path->size() - deleted.size(), deleted.size(), deleted) == 0)
        path->resize(path->size() - deleted.size());
    return true;
}

// Takes the lock (mode) on the file the profile's path names now, opened
// onto the context's descriptor when the file was replaced.
int32_t lock_current(MAILCRIB_access_context *actx, int32_t mode) {
    std::string path;
    if (!path_of(actx->fd, &path)) return MAILCRIB_ERR_OPEN;
    for (int pass = 0;; ++pass) {
        actx->lock.fd = actx->fd;
        int32_t status = MAILCRIB_lock(&actx->lock, mode, 0, 0, 1);
        if (status != MAILCRIB_OK || names_file(actx->fd, path.c_str()) || pass == kReopens) return status;
        (void)MAILCRIB_unlock(&actx->lock, 0, 0, 0);
        int fd;
        status = MAILCRIB_open_file_write(&fd, path.c_str(), static_cast<int32_t>(path.size()), 0, 0, 0, 0);
        if (status != MAILCRIB_OK) return open_failure(path.c_str(), status);
        const int moved = dup3(fd, actx->fd, O_CLOEXEC);
        close(fd);
        if (moved < 0) return MAILCRIB_ERR_OPEN;
    }
}

int32_t read_field(int fd, uint64_t pos, uint32_t *value) {
    return pread(fd, value, sizeof *value, static_cast<off_t>(pos)) == static_cast<ssize_t>(sizeof *value)
               ? MAILCRIB_OK
               : MAILCRIB_ERR_READ;
}

// The field moved by a signed offset, within 0 .. 0xFFFFFFFF.
uint32_t moved_by(uint32_t field, int32_t offset) {
    const int64_t sum = static_cast<int64_t>(field) + offset;
    return static_cast<uint32_t>(std::clamp<int64_t>(sum, 0, 0xFFFFFFFF));
}

// One read, adjustment or write of the field at pos under the lock.
int32_t access_field(MAILCRIB_access_context *actx, uint64_t pos, int32_t in_value, int32_t *out_value,
                     int32_t value_type) {
    const bool reading = value_type == 1 && in_value == 0;
    int32_t status = lock_current(actx, reading ? MAILCRIB_LOCK_SHARED : MAILCRIB_LOCK_EXCLUSIVE);
    if (status != MAILCRIB_OK) return status;
    uint32_t value = 0;
    if (value_type == 1) {
        status = read_field(actx->fd, pos, &value);
        if (status == MAILCRIB_OK && in_value != 0) {
            value = moved_by(value, in_value);
            status = write_at(actx->fd, &value, sizeof value, pos);
        }
    } else {
        value = static_cast<uint32_t>(*out_value);
        status = write_at(actx->fd, &value, sizeof value, pos);
    }
    if (status == MAILCRIB_OK) *out_value = static_cast<int32_t>(value);
    (void)MAILCRIB_unlock(&actx->lock, 0, 0, 0);
    return status;
}

}  // namespace

}  // namespace vorl::mailcrib

using namespace vorl::mailcrib;

extern "C" {

int32_t MAILCRIB_user_billing_d(const char *domain, int32_t dlen, const char *user, int32_t ulen,
                                uint32_t last_billing, MAILCRIB_user_data *out) {
    if (out == nullptr || user == nullptr || ulen <= 0) return MAILCRIB_ERR_BADARG;
    memset(out, 0, sizeof *out);
    MAILCRIB_string path;
    int32_t status = account_path(domain, dlen, user, ulen, &path);
    if (status != MAILCRIB_OK) return status;
    int fd;
    lock_block lock;
    status = MAILCRIB_open_file_write_excl(&fd, &lock, path.body, path.length, 1, 0, 0, 0);
    if (status != MAILCRIB_OK) return status;
    status = bill(fd, path, last_billing, out);
    MAILCRIB_close_file(fd, &lock);
    return status;
}

int32_t MAILCRIB_user_billing(const char *user, int32_t ulen, uint32_t last_billing, MAILCRIB_user_data *out) {
    return MAILCRIB_user_billing_d(nullptr, 0, user, ulen, last_billing, out);
}

int32_t MAILCRIB_user_prof_access_begin(MAILCRIB_access_context *actx, const char *domain, int32_t dlen,
                                        const char *user, int32_t ulen) {
    if (actx == nullptr || user == nullptr || ulen <= 0) return MAILCRIB_ERR_BADARG;
    actx->fd = -1;
    MAILCRIB_init_lock(&actx->lock, nullptr, 0);
    actx->lock.fd = -1;
    MAILCRIB_string path;
    int32_t status = account_path(domain, dlen, user, ulen, &path);
    if (status != MAILCRIB_OK) return status;
    int fd;
    status = MAILCRIB_open_file_write(&fd, path.body, path.length, 0, 0, 0, 0);
    if (status != MAILCRIB_OK) return open_failure(path.body, status);
    actx->fd = fd;
    actx->lock.fd = fd;
    return MAILCRIB_OK;
}

int32_t MAILCRIB_user_prof_update(MAILCRIB_access_context *actx, int32_t field, int32_t in_value,
                                  int32_t *out_value, int32_t value_type) {
    if (actx == nullptr || out_value == nullptr) return MAILCRIB_ERR_BADARG;
    if (field != kQuotaItem && field != kQuotaUsedItem) return MAILCRIB_ERR_BADARG;
    if (actx->fd < 0) return MAILCRIB_ERR_OPEN;
    return access_field(actx, field == kQuotaItem ? kQuotaPos : kQuotaUsedPos, in_value, out_value, value_type);
}

int32_t MAILCRIB_user_prof_access_end(MAILCRIB_access_context *actx) {
    if (actx == nullptr) return MAILCRIB_ERR_BADARG;
    const int32_t status = actx->fd >= 0 ? MAILCRIB_close_file(actx->fd, &actx->lock) : MAILCRIB_OK;
    actx->fd = -1;
    actx->lock = {0, -1};
    return status;
}

}  // extern "C"
