// message_list.cc - the message-list writer: how deliveries append
// references to a profile and how a session's marks reach it.
//
// The writer works on a profile opened and locked exclusively.  It re-reads
// the counters and the stored list (a list that ends early is cut to the
// whole references there and its quota_used recomputed), applies the
// caller's list by the 23-byte identifier (returns by the 19-byte file
// name), never by position, and writes:
//
//   - appending: the new references past the stored count first, then the
//     flags word when the quota warning changes, and the counters at 220
//     last, so that a writer killed before the counters leaves only stale
//     bytes that every reader ignores;
//   - read states without removals: the references from the first changed
//     one, the flags word, the counters, in place;
//   - removals: the whole new profile (the head as re-read, with its new
//     counters and flags and the caller's upgrade and accounting; the kept
//     references) under the writer's hidden name beside the profile, locked
//     and flushed, then renamed over the profile while the old file's
//     exclusive lock is held.  A waiting writer's inode check then takes it
//     to the new file, and no stale tail is left behind.
//
// Message-file references of removed messages are dropped before the list
// is written: a writer killed between the two leaves the reference in the
// profile, and the next deletion of it finds the message file's reference
// gone and drops it from the list.  A reference whose message-file update
// fails stays with its deleted mark; returns drop such earlier marks
// through the normal deleter too, never leaving their slot live.
//
// Every head write is one write within the first 256 bytes.
//
// Interface (mailcrib/session_internal.h): write_message_list, write_at,
// hidden_name; plan_list, commit_list for the session end.  Diagnostics:
// none; the statuses are the store's.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "mailcrib/session_internal.h"
#include "util/crash_points.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"

namespace vorl::mailcrib {

namespace {

bool same_id(const MAILCRIB_message_ref &a, const MAILCRIB_message_ref &b) {
    return memcmp(a.uidl, b.uidl, MAILCRIB_MESSAGE_ID_SIZE) == 0;
}
bool same_file_name(const MAILCRIB_message_ref &a, const MAILCRIB_message_ref &b) {
    return memcmp(a.filename, b.filename, MAILCRIB_FILENAME_SIZE) == 0;
}

// The quota-warning threshold of the session's head, 0 when none applies.
uint32_t warn_threshold(const MAILCRIB_user_context *ctx) {
    if (mailcrib_info.quota_warn <= 0 || ctx->profile == nullptr || ctx->profile->quota == 0) return 0;
    return static_cast<uint32_t>(static_cast<double>(ctx->profile->quota) * mailcrib_info.quota_warn / 100.0);
}

// The flags word with QUOTA_WARN as a move from old to now asks: set
// when crossing the threshold upward, cleared when crossing it downward.
uint16_t warned(uint16_t flags, const ListWork &w) {
    if (w.threshold == 0) return flags;
    const uint32_t before = w.old.quota_used, after = w.now.quota_used;
    if (after >= w.threshold && before < w.threshold) return static_cast<uint16_t>(flags | MAILCRIB_FLAG_QUOTA_WARN);
    if (before >= w.threshold && after < w.threshold) return static_cast<uint16_t>(flags & ~MAILCRIB_FLAG_QUOTA_WARN);
    return flags;
}

void add_refs(ListWork &w, MAILCRIB_message_ref *msgs, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        MAILCRIB_message_ref &given = msgs[i];
        given.flags |= MAILCRIB_MARK_ADDED;
        bool known = false;
        for (uint32_t j = 0; j < w.new_count && !known; ++j) known = same_id(w.list[j], given);
        if (known) {
            given.flags &= ~static_cast<uint32_t>(MAILCRIB_MARK_ADDED);
            continue;
        }
        MAILCRIB_message_ref copy = given;
        copy.flags &= MAILCRIB_MARK_READ;
        copy.pad = 0;
        w.list[w.new_count++] = copy;
        w.now.quota_used += copy.size;
        w.now.received_messages += 1;
        w.now.received_bytes += copy.size;
    }
    w.now.message_count = w.new_count;
    w.marked = w.new_count > w.stored;
}

void mark_changed(ListWork &w, uint32_t index) {
    w.marked = true;
    if (index < w.write_start) w.write_start = index;
}

void mark_bounces(ListWork &w, const MAILCRIB_message_ref *msgs, uint32_t count) {
    for (uint32_t j = 0; j < w.stored; ++j)
        if (w.list[j].flags & MAILCRIB_MARK_DELETED) w.earlier_mark[j] = true;
    for (uint32_t i = 0; i < count; ++i) {
        if ((msgs[i].flags & MAILCRIB_MARK_RETURN) == 0) continue;
        for (uint32_t j = 0; j < w.stored; ++j) {
            if (w.bounced[j] || !same_file_name(w.list[j], msgs[i])) continue;
            if (w.list[j].flags & MAILCRIB_MARK_READ) w.result = MAILCRIB_ERR_NOMATCH;
            w.list[j].flags |= MAILCRIB_MARK_DELETED;
            w.bounced[j] = true;
            w.earlier_mark[j] = false;
            mark_changed(w, j);
            break;
        }
    }
}

void mark_normal(ListWork &w, const MAILCRIB_message_ref *msgs, uint32_t count) {
    for (uint32_t j = 0; j < w.stored; ++j) w.list[j].flags &= ~static_cast<uint32_t>(MAILCRIB_MARK_DELETED);
    for (uint32_t i = 0; i < count; ++i) {
        const MAILCRIB_message_ref &given = msgs[i];
        for (uint32_t j = 0; j < w.stored; ++j) {
            MAILCRIB_message_ref &stored = w.list[j];
            if (!same_id(stored, given)) continue;
            if (given.flags & MAILCRIB_MARK_DELETED) {
                if (stored.flags & MAILCRIB_MARK_DELETED) continue;
                stored.flags |= MAILCRIB_MARK_DELETED;
            } else if (given.flags & MAILCRIB_MARK_READ_CHANGED) {
                if ((stored.flags & MAILCRIB_MARK_READ) == (given.flags & MAILCRIB_MARK_READ)) continue;
                stored.flags = (stored.flags & ~static_cast<uint32_t>(MAILCRIB_MARK_READ)) |
                               (given.flags & MAILCRIB_MARK_READ);
            } else {
                break;
            }
            mark_changed(w, j);
            break;
        }
    }
}

// Drops the references marked deleted whose deleter succeeds, closing the
// gaps; the counters follow.
void remove_deleted(MAILCRIB_user_context *ctx, ListWork &w) {
    uint32_t kept = 0, dropped = 0;
    for (uint32_t j = 0; j < w.stored; ++j) {
        MAILCRIB_message_ref &ref = w.list[j];
        const bool bouncing = w.bounced[j];
        if ((ref.flags & MAILCRIB_MARK_DELETED) && message_delete(ctx, bouncing, &ref) == MAILCRIB_OK) {
            dropped += ref.size;
            w.removed = true;
            continue;
        }
        if (kept != j) w.list[kept] = ref;
        ++kept;
    }
    if (!w.removed) return;
    w.new_count = kept;
    w.now.message_count = kept;
    w.now.quota_used = dropped >= w.now.quota_used ? 0 : w.now.quota_used - dropped;
    w.write_start = 0;
}

// One write of the flags word when the warning bit must change.
void write_warning(int fd, const ListWork &w) {
    uint16_t flags;
    if (pread(fd, &flags, sizeof flags, MAILCRIB_FLAGS_POS) != static_cast<ssize_t>(sizeof flags)) return;
    const uint16_t wanted = warned(flags, w);
    if (wanted != flags) (void)write_at(fd, &wanted, sizeof wanted, MAILCRIB_FLAGS_POS);
}

int32_t commit_in_place(int fd, ListWork &w) {
    if (w.new_count > w.write_start) {
        const uint32_t n = w.new_count - w.write_start;
        int32_t status = write_at(fd, w.list + w.write_start, size_t{n} * MAILCRIB_MESSAGE_REF_SIZE,
                                  MAILCRIB_PROFILE_HEAD_SIZE + uint64_t{w.write_start} * MAILCRIB_MESSAGE_REF_SIZE);
        if (status != MAILCRIB_OK) return status;
    }
    crash_point(w.adding ? "mc_add_refs" : "mc_list_refs");
    write_warning(fd, w);
    crash_point(w.adding ? "mc_add_flags" : "mc_list_flags");
    return write_at(fd, &w.now, w.adding ? 16 : 8, MAILCRIB_COUNTERS_POS);
}

}  // namespace

void fsync_directory(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

namespace {

// The whole new profile under the hidden name, renamed over the path.
int32_t commit_rewrite(MAILCRIB_user_context *ctx, int fd, ListWork &w, const HeadPatch *patch) {
    MAILCRIB_user_data head;
    if (MAILCRIB_read_profile_head(fd, &head) != MAILCRIB_OK) return MAILCRIB_ERR_READ;
    if (patch != nullptr && patch->upgrade && head.version < MAILCRIB_PROFILE_VERSION)
        memcpy(&head, patch->upgraded, MAILCRIB_PASSWORD_END);
    if (patch != nullptr && patch->accounting) head.acc = patch->acc;
    memcpy(&head.counters, &w.now, w.adding ? 16 : 8);
    head.flags = warned(head.flags, w);

    char temp[MAILCRIB_PATH_MAX + 64];
    hidden_name(ctx->filespec.body, temp, sizeof temp);
    struct stat st;
    if (fstat(fd, &st) != 0) return MAILCRIB_ERR_WRITE;
    int out = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return MAILCRIB_ERR_OPEN;
    lock_block lock{0, out};
    int32_t status = MAILCRIB_lock(&lock, MAILCRIB_LOCK_EXCLUSIVE, 0, 0, 0);
    // The new file keeps the profile's owner and mode 0600.
    if (geteuid() == 0) (void)fchown(out, st.st_uid, st.st_gid);
    if (status == MAILCRIB_OK && fchmod(out, 0600) != 0) status = MAILCRIB_ERR_WRITE;
    if (status == MAILCRIB_OK) status = write_at(out, &head, sizeof head, 0);
    if (status == MAILCRIB_OK && w.new_count > 0)
        status = write_at(out, w.list, size_t{w.new_count} * MAILCRIB_MESSAGE_REF_SIZE, MAILCRIB_PROFILE_HEAD_SIZE);
    if (status == MAILCRIB_OK && fsync(out) != 0) status = MAILCRIB_ERR_WRITE;
    crash_point("mc_rewrite_written");
    if (status == MAILCRIB_OK && rename(temp, ctx->filespec.body) != 0) status = MAILCRIB_ERR_RENAME;
    if (status != MAILCRIB_OK) {
        unlink(temp);
        close(out);
        return status;
    }
    fsync_directory(ctx->filespec.body);
    crash_point("mc_rewrite_renamed");
    close(out);
    return MAILCRIB_OK;
}

}  // namespace

ListWork::~ListWork() {
    give_list(list);
    delete[] bounced;
    delete[] earlier_mark;
}

int32_t message_delete(MAILCRIB_user_context *ctx, bool bouncing, MAILCRIB_message_ref *msg) {
    if (!bouncing) {
        vstring path;
        int32_t status = MAILCRIB_msg_to_file(msg->filename, &path, nullptr);
        if (status != MAILCRIB_OK) return status;
        path.body[path.length] = '\0';
        int32_t slot = 0, deleted = 0;
        MAILCRIB_uidl_to_int(msg->uidl, &slot);
        status = MAILCRIB_message_ref_decrement(path.body, slot, &deleted);
        crash_point("mc_decrement");
        if (status != MAILCRIB_OK) return status;
        if (!deleted) return MAILCRIB_OK;
    }
    if (mailcrib_info.log_activity & 0x040) {
        MAILCRIB_message_log record{};
        record.user = ctx->profile != nullptr ? ctx->profile->username : nullptr;
        record.user_len = ctx->profile != nullptr ? ctx->profile->ulen : 0;
        record.uidl = msg->uidl;
        record.uidl_len = MAILCRIB_MESSAGE_ID_SIZE;
        log_activity(&ctx->log_subid, MAILCRIB_EVENT_MESSAGE_DELETED, &record, sizeof record);
    }
    uint32_t days = 0;
    const os_system_time start = msg->last_billing != 0 ? msg->last_billing : msg->created;
    mailcrib_info.compute_block_days(start, static_cast<os_system_time>(time(nullptr)), msg->size, &days,
                                     &ctx->block_days_remainder);
    ctx->block_days += days;
    return MAILCRIB_OK;
}

int32_t plan_list(MAILCRIB_user_context *ctx, MAILCRIB_message_ref *msgs, uint32_t count, ListMode mode, int fd,
                  ListWork &w) {
    w.adding = mode == ListMode::add;
    const size_t width = w.adding ? 16 : 8;
    if (pread(fd, &w.old, width, MAILCRIB_COUNTERS_POS) != static_cast<ssize_t>(width)) return MAILCRIB_ERR_READ;
    w.stored = refs_in_file(fd, w.old.message_count);
    const uint32_t extra = w.adding ? count : 0;
    const uint64_t room = uint64_t{w.stored} + extra;
    if (room > 0xFFFFFFFFu) return MAILCRIB_ERR_NOMEMORY;
    w.list = take_list(static_cast<uint32_t>(room));
    if (w.list == nullptr && room > 0) return MAILCRIB_ERR_NOMEMORY;
    uint32_t got = 0;
    if (MAILCRIB_read_message_refs(fd, w.list, w.stored, &got) != MAILCRIB_OK) return MAILCRIB_ERR_READ;
    w.stored = got;
    if (got < w.old.message_count) {
        w.old.message_count = got;
        w.old.quota_used = MAILCRIB_refs_size(w.list, got);
    }
    w.now = w.old;
    w.new_count = w.stored;
    w.write_start = w.stored == 0 ? 0 : w.stored - 1;
    w.threshold = warn_threshold(ctx);
    if (msgs == nullptr || count == 0) return MAILCRIB_ERR_NOMESSAGES;
    if (w.adding) {
        w.write_start = w.stored;
        add_refs(w, msgs, count);
        return w.marked ? MAILCRIB_OK : MAILCRIB_ERR_NOMESSAGES;
    }
    w.bounced = new (std::nothrow) bool[w.stored + 1]();
    w.earlier_mark = new (std::nothrow) bool[w.stored + 1]();
    if (w.bounced == nullptr || w.earlier_mark == nullptr) return MAILCRIB_ERR_NOMEMORY;
    if (mode == ListMode::bounce)
        mark_bounces(w, msgs, count);
    else
        mark_normal(w, msgs, count);
    if (w.marked) remove_deleted(ctx, w);
    return MAILCRIB_OK;
}

int32_t commit_list(MAILCRIB_user_context *ctx, int fd, ListWork &w, const HeadPatch *patch) {
    if (!w.marked) return MAILCRIB_OK;
    return w.removed ? commit_rewrite(ctx, fd, w, patch) : commit_in_place(fd, w);
}

int32_t write_message_list(MAILCRIB_user_context *ctx, MAILCRIB_message_ref **msgs, uint32_t *count, ListMode mode,
                           bool return_list, int fd) {
    ListWork w;
    int32_t status = plan_list(ctx, *msgs, *count, mode, fd, w);
    if (status == MAILCRIB_OK) status = commit_list(ctx, fd, w, nullptr);
    if (status != MAILCRIB_OK) return status;
    if (return_list) {
        give_list(*msgs);
        *msgs = w.list;
        *count = w.new_count;
        w.list = nullptr;
    }
    return mode == ListMode::bounce ? w.result : MAILCRIB_OK;
}

int32_t write_at(int fd, const void *from, size_t len, uint64_t offset) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, static_cast<const char *>(from) + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return MAILCRIB_ERR_WRITE;
        done += static_cast<size_t>(n);
    }
    return MAILCRIB_OK;
}

void hidden_name(const char *profile, char *out, size_t capacity) {
    const char *slash = strrchr(profile, '/');
    const int dir = slash == nullptr ? 0 : static_cast<int>(slash - profile + 1);
    snprintf(out, capacity, "%.*s.%s.w%d", dir, profile, profile + dir, static_cast<int>(gettid()));
}

}  // namespace vorl::mailcrib
