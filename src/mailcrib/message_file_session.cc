// message_file_session.cc - a session's messages: marks, opening for
// reading, mapping and returning message number n (reference n - 1 of the
// session's list).
//
// Every routine checks the session first: null 72, no profile 76, a
// number outside 1 .. message_count 14, no list 74.  The message file is
// named by the reference's 19-character file name and its slot by the
// reference's UIDL.  An open that finds the file gone or its head bad
// marks the reference deleted, so the session's end drops it; a mapping
// marks nothing; a return marks the reference only once it was submitted
// or the recipient's reference in the file was found gone, so a failed
// return is tried again rather than dropped.
//
// Interface (vorl/mailcrib/message_file.h): the MAILCRIB_message_mark_
// family, MAILCRIB_message_begin, MAILCRIB_message_begin2,
// MAILCRIB_message_begin_map, MAILCRIB_message_return.
// Diagnostics: event 8 (message opened) when the activity mask asks.

#include <cstring>

#include "mailcrib/message_file_internal.h"
#include "util/crash_points.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/profile.h"

using namespace vorl::mailcrib;

namespace {

constexpr uint32_t kOpenedMask = 1u << (MAILCRIB_EVENT_MESSAGE_OPENED - 3);

int32_t check(const MAILCRIB_user_context *ctx, int32_t id) {
    if (ctx == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    if (ctx->profile == nullptr) return MAILCRIB_ERR_NULLPROFILE;
    if (id < 1 || static_cast<uint32_t>(id) > ctx->profile->counters.message_count) return MAILCRIB_ERR_BADMSGNUM;
    if (ctx->messages == nullptr) return MAILCRIB_ERR_NULLMSGLIST;
    return MAILCRIB_OK;
}

MAILCRIB_message_ref &ref(MAILCRIB_user_context *ctx, int32_t id) { return ctx->messages[id - 1]; }

int32_t set_flags(MAILCRIB_user_context *ctx, int32_t id, uint32_t set, uint32_t clear) {
    const int32_t st = check(ctx, id);
    if (st == MAILCRIB_OK) ref(ctx, id).flags = (ref(ctx, id).flags & ~clear) | set;
    return st;
}

// The path of the reference's message file, NUL-ended, into path.
int32_t path_of(const MAILCRIB_message_ref &r, vstring *path) {
    int32_t dirlen = 0;
    const int32_t st = MAILCRIB_msg_to_file(r.filename, path, &dirlen);
    if (st == MAILCRIB_OK) path->body[path->length] = '\0';
    return st;
}

// The reference of message id, not marked deleted (30), and its path.
int32_t live_ref(MAILCRIB_user_context *ctx, int32_t id, MAILCRIB_message_ref **r, vstring *path) {
    int32_t st = check(ctx, id);
    if (st != MAILCRIB_OK) return st;
    *r = &ref(ctx, id);
    if ((*r)->flags & MAILCRIB_MARK_DELETED) return MAILCRIB_ERR_DELETED;
    return path_of(**r, path);
}

void report_opened(MAILCRIB_user_context *ctx, const MAILCRIB_message_ref &r, const char *env_id,
                   const int32_t *env_id_len, const char *msg_id, const int32_t *msg_id_len) {
    if ((mailcrib_info.log_activity & kOpenedMask) == 0) return;
    MAILCRIB_message_log record{};
    record.user = "";
    record.uidl = r.uidl;
    record.uidl_len = static_cast<int32_t>(sizeof r.uidl + sizeof r.filename);
    if (env_id != nullptr && env_id_len != nullptr) record.env_id = env_id, record.env_id_len = *env_id_len;
    if (msg_id != nullptr && msg_id_len != nullptr) record.msg_id = msg_id, record.msg_id_len = *msg_id_len;
    log_activity(&ctx->log_subid, MAILCRIB_EVENT_MESSAGE_OPENED, &record, sizeof record);
}

}  // namespace

int32_t MAILCRIB_message_mark_delete(MAILCRIB_user_context *ctx, int32_t id) {
    return set_flags(ctx, id, MAILCRIB_MARK_DELETED, 0);
}

int32_t MAILCRIB_message_mark_nodelete(MAILCRIB_user_context *ctx, int32_t id) {
    return set_flags(ctx, id, 0, MAILCRIB_MARK_DELETED);
}

int32_t MAILCRIB_message_mark_read(MAILCRIB_user_context *ctx, int32_t id) {
    return set_flags(ctx, id, MAILCRIB_MARK_READ | MAILCRIB_MARK_READ_CHANGED, 0);
}

int32_t MAILCRIB_message_mark_noread(MAILCRIB_user_context *ctx, int32_t id) {
    return set_flags(ctx, id, MAILCRIB_MARK_READ_CHANGED, MAILCRIB_MARK_READ);
}

int32_t MAILCRIB_message_begin2(MAILCRIB_user_context *ctx, int32_t id, int *fd, char *env_id, int32_t *env_id_len,
                                char *msg_id, int32_t *msg_id_len, char *env_from, int32_t *env_from_len) {
    int tmp;
    if (fd == nullptr) fd = &tmp;
    *fd = -1;
    MAILCRIB_message_ref *found = nullptr;
    vstring path;
    int32_t st = live_ref(ctx, id, &found, &path);
    if (st != MAILCRIB_OK) return st;
    MAILCRIB_message_ref &r = *found;
    bool gone = false;
    st = message_open_read(path.body, fd, WantedItems{env_id, env_id_len, msg_id, msg_id_len, env_from, env_from_len},
                           &gone);
    if (st == MAILCRIB_ERR_BADMSGFILE) r.flags |= MAILCRIB_MARK_DELETED;
    if (st == MAILCRIB_OK) report_opened(ctx, r, env_id, env_id_len, msg_id, msg_id_len);
    return st;
}

int32_t MAILCRIB_message_begin(MAILCRIB_user_context *ctx, int32_t id, int *fd, char *env_id, int32_t *env_id_len,
                               char *msg_id, int32_t *msg_id_len) {
    return MAILCRIB_message_begin2(ctx, id, fd, env_id, env_id_len, msg_id, msg_id_len, nullptr, nullptr);
}

int32_t MAILCRIB_message_begin_map(MAILCRIB_user_context *usr_ctx, int32_t id, MAILCRIB_message_context *msg_ctx,
                                   char *env_id, int32_t *env_id_len, char *msg_id, int32_t *msg_id_len,
                                   char *env_from, int32_t *env_from_len) {
    if (msg_ctx == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    *msg_ctx = MAILCRIB_message_context{};
    int32_t st = check(usr_ctx, id);
    if (st != MAILCRIB_OK) return st;
    const MAILCRIB_message_ref &r = ref(usr_ctx, id);
    vstring path;
    if ((st = path_of(r, &path)) != MAILCRIB_OK) return st;
    st = message_map(path.body, msg_ctx,
                     WantedItems{env_id, env_id_len, msg_id, msg_id_len, env_from, env_from_len});
    if (st == MAILCRIB_OK) report_opened(usr_ctx, r, env_id, env_id_len, msg_id, msg_id_len);
    return st;
}

int32_t MAILCRIB_message_return(MAILCRIB_user_context *ctx, int32_t id, const char *reason, int32_t reason_len) {
    MAILCRIB_message_ref *found = nullptr;
    vstring path;
    int32_t st = live_ref(ctx, id, &found, &path);
    if (st != MAILCRIB_OK) return st;
    MAILCRIB_message_ref &r = *found;
    int32_t slot = 0;
    MAILCRIB_uidl_to_int(r.uidl, &slot);
    int32_t gone = 0;
    st = MAILCRIB_message_return_file(path.body, slot, reason, reason_len, &gone);
    if (st == MAILCRIB_OK) {
        // Until the session's end drops the reference, a crash returns
        // the message again at the next return: never not at all.
        r.flags |= MAILCRIB_MARK_DELETED;
        vorl::crash_point("mc_return_marked");
    }
    return st;
}
