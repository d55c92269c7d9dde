// session.cc - the store's user sessions: begin, end, reset, and the
// delivery of references into an account.
//
// Begin reads the head and the list under a shared lock and checks, once
// the lock is held, that the path still names the file it locked: a
// writer that replaced the profile by a rename meanwhile sends the reader
// to the new file.  The file is neither open nor locked between begin and
// end.  End re-reads under an exclusive lock and writes back, in this
// order, the upgraded password field (bytes 0 to 71 in one write), the
// marks through the list writer and the accounting block (one write of 32
// bytes); a write-back that removes references folds the upgrade and the
// accounting into the list writer's whole rewrite of the profile instead.
// No password text, clear or scrambled, goes into an activity record.
//
// Interface (vorl/mailcrib/session.h): MAILCRIB_user_begin_dd,
// MAILCRIB_user_begin_d, MAILCRIB_user_begin, MAILCRIB_user_end,
// MAILCRIB_add_message, MAILCRIB_user_reset.  Diagnostics: none.
#include "vorl/mailcrib/session.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mailcrib/session_internal.h"
#include "util/crash_points.h"
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/password_field.h"

namespace vorl::mailcrib {

namespace {

// How often a reader follows a profile replaced while it waited.
constexpr int kReopens = 8;

// Reports a user event; the head it carries is a copy whose password
// field and length are blanked, so no password reaches a reporter.
void log_user(MAILCRIB_user_context *ctx, int32_t type, int32_t status, const MAILCRIB_user_data *profile,
              const char *user, int32_t ulen, const char *usage, int32_t usagelen) {
    MAILCRIB_user_data shown;
    if (profile != nullptr) {
        shown = *profile;
        memset(shown.password, 0, sizeof shown.password);
        shown.plen = 0;
    }
    MAILCRIB_user_log record{status, profile != nullptr ? &shown : nullptr, user, ulen, usage, usagelen};
    log_activity(&ctx->log_subid, type, &record, sizeof record);
}

// The status of a failed open of a profile.
int32_t check_access(const char *fspec, int32_t status) {
    struct stat st;
    if (stat(fspec, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return MAILCRIB_ERR_NOSUCHUSER;
        return errno == EACCES || errno == EPERM ? MAILCRIB_ERR_PRIVILEGES : status;
    }
    int fd = open(fspec, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return status;
    }
    return errno == EACCES || errno == EPERM ? MAILCRIB_ERR_PRIVILEGES : status;
}

bool still_named(int fd, const char *path) {
    struct stat by_name, by_fd;
    return stat(path, &by_name) == 0 && fstat(fd, &by_fd) == 0 && by_name.st_ino == by_fd.st_ino &&
           by_name.st_dev == by_fd.st_dev;
}

void release(MAILCRIB_user_context *ctx) {
    if (ctx->groups != nullptr) {
        MAILCRIB_group_dispose(ctx->groups);
        free(ctx->groups);
        ctx->groups = nullptr;
    }
    give_userdb(ctx->userdb_data);
    give_list(ctx->messages);
    give_profile(ctx->profile);
    give_context(ctx);
}

// Reads head and (unless head_only) list of the open, share-locked fd.
int32_t read_account(int fd, MAILCRIB_user_context *ctx, bool head_only) {
    if (MAILCRIB_read_profile_head(fd, ctx->profile) != MAILCRIB_OK) return MAILCRIB_ERR_READ;
    if (head_only) return MAILCRIB_OK;
    MAILCRIB_user_data *head = ctx->profile;
    ctx->update_pwd = head->version < MAILCRIB_PROFILE_VERSION;
    const uint32_t want = head->counters.message_count;
    const uint32_t fits = refs_in_file(fd, want);
    ctx->messages = take_list(fits);
    if (ctx->messages == nullptr && fits > 0) return MAILCRIB_ERR_NOMEMORY;
    uint32_t got = 0;
    if (MAILCRIB_read_message_refs(fd, ctx->messages, fits, &got) != MAILCRIB_OK) return MAILCRIB_ERR_READ;
    if (got < want) {
        head->counters.message_count = got;
        head->counters.quota_used = MAILCRIB_refs_size(ctx->messages, got);
    }
    if (got == 0) {
        give_list(ctx->messages);
        ctx->messages = nullptr;
    }
    return MAILCRIB_OK;
}

// Opens, share-locks and reads the session's profile.
int32_t open_account(MAILCRIB_user_context *ctx, bool head_only) {
    const char *path = ctx->filespec.body;
    for (int pass = 0;; ++pass) {
        int fd;
        int32_t status = MAILCRIB_open_file_read(&fd, path, ctx->filespec.length);
        if (status != MAILCRIB_OK) return check_access(path, status);
        lock_block lock{0, fd};
        status = MAILCRIB_lock(&lock, MAILCRIB_LOCK_SHARED, 0, 0, 1);
        if (status == MAILCRIB_OK && !still_named(fd, path) && pass < kReopens) {
            close(fd);
            continue;
        }
        if (status == MAILCRIB_OK) status = read_account(fd, ctx, head_only);
        close(fd);
        return status;
    }
}

// The first mark that asks for a write-back decides its mode.
bool write_back_mode(const MAILCRIB_user_context *ctx, ListMode *mode) {
    const uint32_t n = ctx->messages != nullptr ? ctx->profile->counters.message_count : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t f = ctx->messages[i].flags;
        if (f & (MAILCRIB_MARK_DELETED | MAILCRIB_MARK_READ_CHANGED)) {
            *mode = ListMode::normal;
            return true;
        }
        if (f & MAILCRIB_MARK_RETURN) {
            *mode = ListMode::bounce;
            return true;
        }
    }
    return false;
}

// The upgraded password field of the head as re-read, when it is still
// old: bytes 0 to 71 with version 3 and the field scrambled.
int32_t plan_upgrade(int fd, HeadPatch *patch) {
    MAILCRIB_user_data head;
    if (MAILCRIB_read_profile_head(fd, &head) != MAILCRIB_OK) return MAILCRIB_ERR_READ;
    if (head.version >= MAILCRIB_PROFILE_VERSION) return MAILCRIB_OK;
    head.version = MAILCRIB_PROFILE_VERSION;
    pw_enc(head.username, head.ulen > MAILCRIB_USER_MAX ? MAILCRIB_USER_MAX : head.ulen, head.password, &head.plen);
    memcpy(patch->upgraded, &head, MAILCRIB_PASSWORD_END);
    memset(&head, 0, sizeof head);
    patch->upgrade = true;
    return MAILCRIB_OK;
}

// The accounting block as the session's end leaves it.
int32_t plan_accounting(int fd, MAILCRIB_user_context *ctx, os_system_time end, HeadPatch *patch) {
    MAILCRIB_acc_fields &acc = patch->acc;
    if (pread(fd, &acc, sizeof acc, MAILCRIB_ACC_FIELDS_POS) != static_cast<ssize_t>(sizeof acc))
        return MAILCRIB_ERR_READ;
    if (ctx->do_accounting > 0) {
        acc.total_connect += mailcrib_info.compute_connect(ctx->connect, end);
        acc.total_connections += 1;
        if (ctx->connect > acc.last_connect) acc.last_connect = ctx->connect;
        if (end > acc.last_disconnect) acc.last_disconnect = end;
    }
    acc.past_block_days += ctx->block_days;
    acc.past_block_days_remainder += ctx->block_days_remainder;
    uint32_t carried = 0;
    mailcrib_info.compute_block_days(0, 0, 0, &carried, &acc.past_block_days_remainder);
    acc.past_block_days += carried;
    patch->accounting = true;
    return MAILCRIB_OK;
}

// The write-back of an open, exclusively locked profile; the session's
// status.
int32_t write_back(MAILCRIB_user_context *ctx, int fd, bool list, ListMode mode) {
    HeadPatch patch;
    if (ctx->update_pwd) {
        int32_t status = plan_upgrade(fd, &patch);
        if (status != MAILCRIB_OK) return status;
    }
    ListWork work;
    if (list) {
        const uint32_t n = ctx->messages != nullptr ? ctx->profile->counters.message_count : 0;
        (void)plan_list(ctx, ctx->messages, n, mode, fd, work);
    }
    int32_t status = MAILCRIB_OK;
    const bool accounted = ctx->do_accounting > 0 || ctx->block_days != 0 || ctx->block_days_remainder != 0;
    if (accounted) status = plan_accounting(fd, ctx, static_cast<os_system_time>(time(nullptr)), &patch);
    if (status != MAILCRIB_OK) patch.accounting = false;
    if (work.marked && work.removed && commit_list(ctx, fd, work, &patch) == MAILCRIB_OK) {
        crash_point("mc_end_rewritten");
    } else {
        if (patch.upgrade) {
            int32_t upgrade = write_at(fd, patch.upgraded, MAILCRIB_PASSWORD_END, 0);
            if (upgrade != MAILCRIB_OK) return upgrade;
            crash_point("mc_end_upgrade");
        }
        if (work.marked && !work.removed) (void)commit_list(ctx, fd, work, nullptr);
        crash_point("mc_end_list");
        if (patch.accounting) {
            int32_t written = write_at(fd, &patch.acc, sizeof patch.acc, MAILCRIB_ACC_FIELDS_POS);
            if (written != MAILCRIB_OK) return written;
        }
    }
    if (ctx->do_accounting > 0 && (mailcrib_info.log_activity & 0x008)) {
        if (patch.accounting) ctx->profile->acc = patch.acc;
        log_user(ctx, MAILCRIB_EVENT_SESSION_END, status, ctx->profile, ctx->profile->username, ctx->profile->ulen,
                 nullptr, 0);
    }
    memset(patch.upgraded, 0, sizeof patch.upgraded);
    return status;
}

}  // namespace

}  // namespace vorl::mailcrib

using namespace vorl::mailcrib;

extern "C" {

int32_t MAILCRIB_user_begin_dd(MAILCRIB_user_context **ctx, const char *domain, int32_t dlen, const char *user,
                               int32_t ulen, int32_t do_accounting, const char *usage, int32_t usagelen,
                               int32_t flags) {
    if (ctx == nullptr) return MAILCRIB_ERR_BADARG;
    *ctx = nullptr;
    MAILCRIB_user_context *rec = take_context();
    if (rec == nullptr) return MAILCRIB_ERR_NOMEMORY;
    memset(rec, 0, sizeof *rec);
    if (domain != nullptr && dlen > 0) {
        if (dlen > MAILCRIB_DOMAIN_MAX) {
            give_context(rec);
            return MAILCRIB_ERR_TOOLONG;
        }
        memcpy(rec->domain, domain, static_cast<size_t>(dlen));
        rec->dlen = dlen;
    }
    const bool logged = do_accounting != 0 && (mailcrib_info.log_activity & 0x001) != 0;
    if (do_accounting != 0) {
        rec->do_accounting = 1;
        if (logged) log_user(rec, MAILCRIB_EVENT_SESSION_BEGIN, MAILCRIB_OK, nullptr, user, ulen, usage, usagelen);
    }
    vstring path;
    int32_t status = MAILCRIB_user_to_file(rec->domain, rec->dlen, user, ulen, &path, nullptr);
    if (status == MAILCRIB_OK) {
        rec->filespec.length = path.length > MAILCRIB_PATH_MAX ? MAILCRIB_PATH_MAX : path.length;
        memcpy(rec->filespec.body, path.body, static_cast<size_t>(rec->filespec.length));
        rec->filespec.body[rec->filespec.length] = '\0';
        rec->profile = take_profile();
        if (rec->profile == nullptr) status = MAILCRIB_ERR_NOMEMORY;
    }
    if (status == MAILCRIB_OK) status = open_account(rec, (flags & MAILCRIB_BEGIN_HEAD_ONLY) != 0);
    if (status != MAILCRIB_OK) {
        if (logged && rec->log_subid != 0)
            log_user(rec, MAILCRIB_EVENT_SESSION_BEGIN, status, nullptr, user, ulen, usage, usagelen);
        release(rec);
        return status;
    }
    rec->connect = static_cast<os_system_time>(time(nullptr));
    *ctx = rec;
    return MAILCRIB_OK;
}

int32_t MAILCRIB_user_begin_d(MAILCRIB_user_context **ctx, const char *domain, int32_t dlen, const char *user,
                              int32_t ulen, int32_t do_accounting, const char *usage, int32_t usagelen) {
    return MAILCRIB_user_begin_dd(ctx, domain, dlen, user, ulen, do_accounting, usage, usagelen, 0);
}

int32_t MAILCRIB_user_begin(MAILCRIB_user_context **ctx, const char *user, int32_t ulen, int32_t do_accounting,
                            const char *usage, int32_t usagelen) {
    return MAILCRIB_user_begin_dd(ctx, nullptr, 0, user, ulen, do_accounting, usage, usagelen, 0);
}

int32_t MAILCRIB_user_end(MAILCRIB_user_context *ctx) {
    if (ctx == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    give_userdb(ctx->userdb_data);
    ctx->userdb_data = nullptr;
    ListMode mode = ListMode::normal;
    const bool list = ctx->profile != nullptr && write_back_mode(ctx, &mode);
    int32_t status = MAILCRIB_OK;
    if (ctx->profile != nullptr && (list || ctx->do_accounting > 0)) {
        int fd;
        lock_block lock;
        status = MAILCRIB_open_file_write_excl(&fd, &lock, ctx->filespec.body, ctx->filespec.length, 1, 0, 0, 0);
        if (status == MAILCRIB_OK) {
            status = write_back(ctx, fd, list, mode);
            MAILCRIB_close_file(fd, &lock);
        }
    }
    release(ctx);
    return status;
}

int32_t MAILCRIB_add_message(MAILCRIB_user_context *ctx, MAILCRIB_message_ref *msg, uint32_t msg_count,
                             int32_t wait) {
    if (ctx == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    if (ctx->profile == nullptr) return MAILCRIB_ERR_NULLPROFILE;
    int fd;
    lock_block lock;
    int32_t status =
        MAILCRIB_open_file_write_excl(&fd, &lock, ctx->filespec.body, ctx->filespec.length, wait, 0, 0, 0);
    if (status != MAILCRIB_OK) return status;
    status = write_message_list(ctx, &msg, &msg_count, ListMode::add, false, fd);
    MAILCRIB_close_file(fd, &lock);
    return status;
}

int32_t MAILCRIB_user_reset(MAILCRIB_user_context *ctx) {
    if (ctx == nullptr || ctx->profile == nullptr || ctx->messages == nullptr) return MAILCRIB_OK;
    for (uint32_t i = 0; i < ctx->profile->counters.message_count; ++i) ctx->messages[i].flags = 0;
    return MAILCRIB_OK;
}

}  // extern "C"
