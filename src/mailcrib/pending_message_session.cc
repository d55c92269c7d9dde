// pending_message_session.cc - the message routines that take a session,
// before the session record is built.
//
// No session can exist yet: a null one gives 72 as the finished routines
// do, and any other is refused with MAILCRIB_STATUS_NOT_BUILT.  The work
// on the message file itself is done by message_open_read, message_map
// and MAILCRIB_message_return_file, which the finished routines call with
// the reference's path and slot.
//
// Interface (vorl/mailcrib/message_file.h): the MAILCRIB_message_mark_
// family, MAILCRIB_message_begin, MAILCRIB_message_begin2,
// MAILCRIB_message_begin_map, MAILCRIB_message_return.

#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"

namespace {

int32_t no_session(const MAILCRIB_user_context *ctx) {
    return ctx == nullptr ? MAILCRIB_ERR_NULLCONTEXT : MAILCRIB_STATUS_NOT_BUILT;
}

}  // namespace

int32_t MAILCRIB_message_mark_delete(MAILCRIB_user_context *ctx, int32_t) { return no_session(ctx); }
int32_t MAILCRIB_message_mark_nodelete(MAILCRIB_user_context *ctx, int32_t) { return no_session(ctx); }
int32_t MAILCRIB_message_mark_read(MAILCRIB_user_context *ctx, int32_t) { return no_session(ctx); }
int32_t MAILCRIB_message_mark_noread(MAILCRIB_user_context *ctx, int32_t) { return no_session(ctx); }

int32_t MAILCRIB_message_begin2(MAILCRIB_user_context *ctx, int32_t, int *fd, char *, int32_t *, char *, int32_t *,
                                char *, int32_t *) {
    if (fd != nullptr) *fd = -1;
    return no_session(ctx);
}

int32_t MAILCRIB_message_begin(MAILCRIB_user_context *ctx, int32_t id, int *fd, char *env_id, int32_t *env_id_len,
                               char *msg_id, int32_t *msg_id_len) {
    return MAILCRIB_message_begin2(ctx, id, fd, env_id, env_id_len, msg_id, msg_id_len, nullptr, nullptr);
}

int32_t MAILCRIB_message_begin_map(MAILCRIB_user_context *usr_ctx, int32_t, MAILCRIB_message_context *msg_ctx,
                                   char *, int32_t *, char *, int32_t *, char *, int32_t *) {
    if (usr_ctx != nullptr && msg_ctx == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    return no_session(usr_ctx);
}

int32_t MAILCRIB_message_return(MAILCRIB_user_context *ctx, int32_t, const char *, int32_t) {
    return no_session(ctx);
}
