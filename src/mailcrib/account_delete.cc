// account_delete.cc - deleting store accounts.
//
// Under the profile's exclusive lock the list is read again and the
// profile is moved to a fixed hidden name beside it: from then on the
// account is gone (no delivery or session can reach it) while the hidden
// file still holds every reference.  Then the unread messages go back to
// their senders, every reference is dropped, and the hidden file goes.  A
// deletion cut short (a kill, or a return that failed) leaves the hidden
// file, and the next deletion of the name finishes it: returns may be
// made twice, none is lost.
//
// Interface (vorl/mailcrib/accounts.h): MAILCRIB_user_delete_dd,
// MAILCRIB_user_delete_d, MAILCRIB_user_delete.  Diagnostics: event 11
// (account deleted) when the activity mask asks.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mailcrib/accounts_internal.h"
#include "mailcrib/session_internal.h"
#include "util/crash_points.h"
#include "vorl/mailcrib/accounts.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/glue.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/password.h"
#include "vorl/mailcrib/session.h"
#include "vorl/mailcrib/userdb.h"

using namespace vorl::mailcrib;

namespace {

constexpr uint32_t kDeletedMask = 0x100;

// The fixed hidden name of a profile being deleted.
std::string gone_name(const char *profile) {
    const char *slash = strrchr(profile, '/');
    const size_t dir = slash == nullptr ? 0 : static_cast<size_t>(slash - profile + 1);
    return std::string(profile, dir) + "." + (profile + dir) + ".d";
}

void release(MAILCRIB_user_context *ctx) {
    if (ctx->profile != nullptr) explicit_bzero(ctx->profile->password, sizeof ctx->profile->password);
    give_userdb(ctx->userdb_data);
    give_list(ctx->messages);
    give_profile(ctx->profile);
    give_context(ctx);
}

// Reads head and list of the open profile fd into the session (its
// earlier list given back).
int32_t reread(int fd, MAILCRIB_user_context *ctx) {
    give_list(ctx->messages);
    ctx->messages = nullptr;
    if (MAILCRIB_read_profile_head(fd, ctx->profile) != MAILCRIB_OK) return MAILCRIB_ERR_READ;
    const uint32_t fits = refs_in_file(fd, ctx->profile->counters.message_count);
    ctx->messages = take_list(fits);
    if (ctx->messages == nullptr && fits > 0) return MAILCRIB_ERR_NOMEMORY;
    uint32_t got = 0;
    if (MAILCRIB_read_message_refs(fd, ctx->messages, fits, &got) != MAILCRIB_OK) return MAILCRIB_ERR_READ;
    ctx->profile->counters.message_count = got;
    return MAILCRIB_OK;
}

// A session over what is left of a deletion cut short: null when there
// is none.
MAILCRIB_user_context *leftover(const char *domain, int32_t dlen, const char *user, int32_t ulen, int32_t *status) {
    vstring path{};
    *status = MAILCRIB_user_to_file(domain, dlen, user, ulen, &path, nullptr);
    if (*status != MAILCRIB_OK) return nullptr;
    path.body[path.length] = '\0';
    const std::string gone = gone_name(path.body);
    int fd = -1;
    lock_block lock;
    if (access(gone.c_str(), F_OK) != 0 ||
        MAILCRIB_open_file_write_excl(&fd, &lock, gone.c_str(), static_cast<int32_t>(gone.size()), 1, 0, 0, 0) !=
            MAILCRIB_OK)
        return nullptr;
    MAILCRIB_user_context *ctx = take_context();
    if (ctx != nullptr) {
        memset(ctx, 0, sizeof *ctx);
        ctx->profile = take_profile();
        memcpy(ctx->filespec.body, path.body, static_cast<size_t>(path.length) + 1);
        ctx->filespec.length = path.length;
        if (dlen > 0 && dlen <= MAILCRIB_DOMAIN_MAX) {
            memcpy(ctx->domain, domain, static_cast<size_t>(dlen));
            ctx->dlen = dlen;
        }
        if (ctx->profile == nullptr || reread(fd, ctx) != MAILCRIB_OK) {
            release(ctx);
            ctx = nullptr;
        }
    }
    MAILCRIB_close_file(fd, &lock);
    return ctx;
}

// Takes the profile away: re-read under its exclusive lock, then moved to
// the hidden name.  0 or 44.
int32_t take_away(MAILCRIB_user_context *ctx) {
    int fd = -1;
    lock_block lock;
    int32_t st = MAILCRIB_open_file_write_excl(&fd, &lock, ctx->filespec.body, ctx->filespec.length, 1, 0, 0, 0);
    if (st != MAILCRIB_OK) return MAILCRIB_ERR_DELETE;
    st = reread(fd, ctx);
    const std::string gone = gone_name(ctx->filespec.body);
    if (st == MAILCRIB_OK && rename(ctx->filespec.body, gone.c_str()) != 0) st = MAILCRIB_ERR_DELETE;
    MAILCRIB_close_file(fd, &lock);
    if (st != MAILCRIB_OK) return MAILCRIB_ERR_DELETE;
    fsync_directory(gone);
    vorl::crash_point("mc_delete_moved");
    return MAILCRIB_OK;
}

// Returns the unread messages and drops every reference: 0, or the first
// failed return (that message's reference and the hidden file are kept).
int32_t empty_account(MAILCRIB_user_context *ctx, bool return_old) {
    const uint32_t n = ctx->messages != nullptr ? ctx->profile->counters.message_count : 0;
    int32_t result = MAILCRIB_OK;
    for (uint32_t i = 0; i < n; ++i) {
        MAILCRIB_message_ref &r = ctx->messages[i];
        if (return_old && (r.flags & MAILCRIB_MARK_READ) == 0) {
            const int32_t st = MAILCRIB_message_return(ctx, static_cast<int32_t>(i) + 1, nullptr, 0);
            vorl::crash_point("mc_delete_returned");
            if (st != MAILCRIB_OK) {
                if (result == MAILCRIB_OK) result = st;
                continue;
            }
        }
        if (message_delete(ctx, false, &r) != MAILCRIB_OK && result == MAILCRIB_OK) result = MAILCRIB_ERR_DELETE;
    }
    return result;
}

// Event 11, with the block-days the deletion charged folded into the head.
void log_deleted(MAILCRIB_user_context *ctx, int32_t status) {
    if ((mailcrib_info.log_activity & kDeletedMask) == 0) return;
    MAILCRIB_user_data head = *ctx->profile;
    uint64_t remainder = uint64_t{head.acc.past_block_days_remainder} + ctx->block_days_remainder;
    uint32_t days = head.acc.past_block_days + ctx->block_days;
    uint32_t carried = 0, rest = static_cast<uint32_t>(remainder);
    if (mailcrib_info.compute_block_days != nullptr && remainder <= UINT32_MAX) {
        mailcrib_info.compute_block_days(0, 0, 0, &carried, &rest);
        days += carried;
    }
    head.acc.past_block_days = days;
    head.acc.past_block_days_remainder = rest;
    log_account(&ctx->log_subid, MAILCRIB_EVENT_ACCOUNT_DELETED, kDeletedMask, status, head);
}

// Finishes what a deletion cut short left under the name (*found true
// when there was something): returns, drops, the hidden file, and with
// companions the companion files.  0, 120, or the failure of a return.
int32_t finish_leftover(const char *domain, int32_t dlen, const char *user, int32_t ulen, bool return_old,
                        MAILCRIB_user_context *mgr_ctx, bool companions, bool *found) {
    int32_t st = MAILCRIB_OK;
    MAILCRIB_user_context *ctx = leftover(domain, dlen, user, ulen, &st);
    *found = ctx != nullptr;
    if (ctx == nullptr) return MAILCRIB_OK;
    st = managed(mgr_ctx, domain, dlen, *ctx->profile);
    if (st == MAILCRIB_OK) {
        if (companions) MAILCRIB__move_extensions(ctx->filespec.body, nullptr, 0, 1);
        st = empty_account(ctx, return_old);
        if (st == MAILCRIB_OK) unlink(gone_name(ctx->filespec.body).c_str());
        log_deleted(ctx, st);
    }
    release(ctx);
    return st;
}

}  // namespace

extern "C" {

int32_t MAILCRIB_user_delete_dd(const char *domain, int32_t dlen, const char *user, int32_t ulen, int32_t return_old,
                                MAILCRIB_user_context *mgr_ctx) {
    MAILCRIB_user_context *ctx = nullptr;
    int32_t st = MAILCRIB_user_begin_dd(&ctx, domain, dlen, user, ulen, 0, "", 0, 0);
    if (st != MAILCRIB_OK && st != MAILCRIB_ERR_NOSUCHUSER) return st;
    const bool live = st == MAILCRIB_OK;
    if (live) {
        st = managed(mgr_ctx, domain, dlen, *ctx->profile);
        if (st != MAILCRIB_OK) {
            release(ctx);
            return st;
        }
    }
    char name[MAILCRIB_USER_MAX + 1];
    int32_t nlen = static_cast<int32_t>(sizeof name);
    if (MAILCRIB_user_fixup(user, ulen, name, &nlen) != MAILCRIB_OK) {
        nlen = 0;
        if (live) {
            nlen = ctx->profile->ulen > MAILCRIB_USER_MAX ? MAILCRIB_USER_MAX : ctx->profile->ulen;
            memcpy(name, ctx->profile->username, static_cast<size_t>(nlen));
        }
    }
    // An earlier deletion of the name cut short is finished first: its
    // hidden file holds references no account lists any more.  Its
    // companions go with it only when no account of the name has come
    // since (that account's own deletion takes them).
    bool found = false;
    st = finish_leftover(domain, dlen, user, ulen, return_old != 0, mgr_ctx, !live, &found);
    if (!live) {
        if (found) {
            if (st == MAILCRIB_OK && nlen > 0) del_userdb(domain, dlen, name, nlen);
            return st;
        }
        // No account: an outside mailbox alone may remain, and a record
        // left by a deletion cut after its file went.
        if (nlen > 0) del_userdb(domain, dlen, name, nlen);
        const int32_t glue = mglue_deleteinbox(nullptr, domain, dlen, user, ulen);
        return glue == MSTORE_OK ? MAILCRIB_OK : MAILCRIB_ERR_NOSUCHUSER;
    }
    if (st != MAILCRIB_OK) {
        release(ctx);
        return st;
    }
    MAILCRIB_user_data &head = *ctx->profile;
    if (head.store_type == MAILCRIB_STORE_IMAP) mglue_deleteinbox(nullptr, domain, dlen, name, nlen);
    del_passwd(&head, domain, dlen);
    st = take_away(ctx);
    if (st != MAILCRIB_OK) {
        release(ctx);
        return st;
    }
    adjust_user_count(head.store_type, -1);
    MAILCRIB__move_extensions(ctx->filespec.body, nullptr, 0, 1);
    st = empty_account(ctx, return_old != 0);
    if (st == MAILCRIB_OK) {
        unlink(gone_name(ctx->filespec.body).c_str());
        vorl::crash_point("mc_delete_unlinked");
        del_userdb(domain, dlen, name, nlen);
    }
    log_deleted(ctx, st);
    release(ctx);
    return st;
}

int32_t MAILCRIB_user_delete_d(const char *domain, int32_t dlen, const char *user, int32_t ulen, int32_t return_old) {
    return MAILCRIB_user_delete_dd(domain, dlen, user, ulen, return_old, nullptr);
}

int32_t MAILCRIB_user_delete(const char *user, int32_t ulen, int32_t return_old) {
    return MAILCRIB_user_delete_dd(nullptr, 0, user, ulen, return_old, nullptr);
}

}  // extern "C"
