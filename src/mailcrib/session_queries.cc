// session_queries.cc - the read-only queries on an open session: the
// head's flags, quota, store type, management rights, connect time and
// message count, and one message's identifier, size and file path.
//
// Each query checks its arguments in its own order (the session, its
// head, then the outputs, the list and the message number, or the output
// first for the size and path) and answers from the session's copy of the
// head and list; nothing is read from the file.
//
// Interface (vorl/mailcrib/userdb.h): MAILCRIB_user_get_flags,
// MAILCRIB_user_get_quota, MAILCRIB_user_get_store_type,
// MAILCRIB_user_is_manager, MAILCRIB_user_is_global_manager,
// MAILCRIB_user_get_last_con_dlt, MAILCRIB_user_get_message_uidl,
// MAILCRIB_user_get_message_count, MAILCRIB_user_get_message_size,
// MAILCRIB_user_get_message_fname.  Diagnostics: none.
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/userdb.h"
#include "vorl/util/strings.h"

namespace {

// 72 without a session, 76 without a head, else 0.
int32_t session_status(const MAILCRIB_user_context *ctx) {
    if (ctx == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    return ctx->profile == nullptr ? MAILCRIB_ERR_NULLPROFILE : MAILCRIB_OK;
}

// The session's reference id (1-based) into *ref: 72, 76, 74, 14 or 0.
int32_t message_of(const MAILCRIB_user_context *ctx, int32_t id, const MAILCRIB_message_ref **ref) {
    if (int32_t status = session_status(ctx); status != MAILCRIB_OK) return status;
    if (ctx->messages == nullptr) return MAILCRIB_ERR_NULLMSGLIST;
    if (id < 1 || static_cast<uint32_t>(id) > ctx->profile->counters.message_count) return MAILCRIB_ERR_BADMSGNUM;
    *ref = &ctx->messages[id - 1];
    return MAILCRIB_OK;
}

// The head's value into *out after the session checks: 72, 76, 6 or 0.
template <class T, class F>
int32_t head_value(const MAILCRIB_user_context *ctx, T *out, F value) {
    if (int32_t status = session_status(ctx); status != MAILCRIB_OK) return status;
    if (out == nullptr) return MAILCRIB_ERR_BADARG;
    *out = value(*ctx->profile);
    return MAILCRIB_OK;
}

}  // namespace

extern "C" {

int32_t MAILCRIB_user_get_flags(MAILCRIB_user_context *uctx, uint16_t *flags) {
    return head_value(uctx, flags, [](const MAILCRIB_user_data &h) { return h.flags; });
}

int32_t MAILCRIB_user_get_quota(MAILCRIB_user_context *uctx, uint32_t *quota, uint32_t *quota_used) {
    if (int32_t status = session_status(uctx); status != MAILCRIB_OK) return status;
    if (quota == nullptr && quota_used == nullptr) return MAILCRIB_ERR_BADARG;
    if (quota != nullptr) *quota = uctx->profile->quota;
    if (quota_used != nullptr) *quota_used = uctx->profile->counters.quota_used;
    return MAILCRIB_OK;
}

int32_t MAILCRIB_user_get_store_type(MAILCRIB_user_context *uctx, uint8_t *store_type) {
    return head_value(uctx, store_type, [](const MAILCRIB_user_data &h) { return h.store_type; });
}

int32_t MAILCRIB_user_is_manager(MAILCRIB_user_context *ctx) {
    return session_status(ctx) == MAILCRIB_OK && (ctx->profile->flags & MAILCRIB_FLAG_MANAGE) ? MAILCRIB_OK
                                                                                             : MAILCRIB_ERR_AUTHFAIL;
}

int32_t MAILCRIB_user_is_global_manager(MAILCRIB_user_context *uctx) {
    if (int32_t status = session_status(uctx); status != MAILCRIB_OK) return status;
    return (uctx->profile->flags & MAILCRIB_FLAG_MANAGE) && uctx->profile->glen == 0 ? MAILCRIB_OK
                                                                                      : MAILCRIB_ERR_MANAGEREQUIRED;
}

int32_t MAILCRIB_user_get_last_con_dlt(MAILCRIB_user_context *uctx, uint32_t newtime, uint32_t *secs) {
    return head_value(uctx, secs, [newtime](const MAILCRIB_user_data &h) {
        return newtime > h.acc.last_connect ? newtime - h.acc.last_connect : 0u;
    });
}

int32_t MAILCRIB_user_get_message_uidl(MAILCRIB_user_context *uctx, int32_t id, const char **uidl,
                                       int32_t *uidl_len) {
    const MAILCRIB_message_ref *ref = nullptr;
    if (int32_t status = message_of(uctx, id, &ref); status != MAILCRIB_OK) return status;
    if (uidl == nullptr) return MAILCRIB_ERR_BADARG;
    *uidl = ref->uidl;
    if (uidl_len != nullptr) *uidl_len = MAILCRIB_MESSAGE_ID_SIZE;
    return MAILCRIB_OK;
}

int32_t MAILCRIB_user_get_message_count(MAILCRIB_user_context *uctx, uint32_t *msgcount) {
    return head_value(uctx, msgcount, [](const MAILCRIB_user_data &h) { return h.counters.message_count; });
}

int32_t MAILCRIB_user_get_message_size(MAILCRIB_user_context *uctx, int32_t id, uint32_t *msgsize) {
    if (msgsize == nullptr) return MAILCRIB_ERR_BADARG;
    *msgsize = 0;
    const MAILCRIB_message_ref *ref = nullptr;
    if (int32_t status = message_of(uctx, id, &ref); status != MAILCRIB_OK) return status;
    *msgsize = ref->size;
    return MAILCRIB_OK;
}

int32_t MAILCRIB_user_get_message_fname(MAILCRIB_user_context *uctx, int32_t id, vstring *fname, int32_t *dlen) {
    if (fname == nullptr) return MAILCRIB_ERR_BADARG;
    initstrings(fname, "");
    const MAILCRIB_message_ref *ref = nullptr;
    if (int32_t status = message_of(uctx, id, &ref); status != MAILCRIB_OK) return status;
    return MAILCRIB_msg_to_file(ref->filename, fname, dlen);
}

}  // extern "C"
