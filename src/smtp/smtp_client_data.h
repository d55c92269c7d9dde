// smtp_client_data.h - what the client's DATA files share: the reply
// time-outs of the DATA phase and the reading of the replies to the final
// dot.
#ifndef VORL_SRC_SMTP_SMTP_CLIENT_DATA_H
#define VORL_SRC_SMTP_SMTP_CLIENT_DATA_H

#include <stdint.h>

#include "smtp/smtp_client_internal.h"
#include "vorl/smtp/context.h"

namespace vorl::smtp {

// The site's max_line_length as the line writer takes it: 0 (never set)
// is the protocol's 998 characters; the sign asks for tab expansion.
int32_t client_line_width();

// Minutes to wait for the reply to DATA with recipients accepted:
// STATUS_DATA_RECEIVE_TIME + floor(STATUS_DATA_RECV_PER_ADDR_TIME * n + 0.5).
int32_t data_reply_timeout(const smtp_context *c, int32_t recipients);
// Minutes to wait for the reply to the final dot after bytes of text:
// STATUS_DATA_RECEIVE_TIME + floor(PER_ADDR * n + PER_BLOCK * b +
// PER_ADDR_PER_BLK * n * b + 0.5) with b = bytes / 512.
int32_t data_end_timeout(const smtp_context *c, int32_t recipients, int32_t bytes);

// Reads the reply to DATA: true when the text is to be sent; false when
// the message goes on to its end without it.  A refusal that settles the
// message leaves through the settled exit, one that requeues it through
// the SMTP error exit.
bool check_data_start_reply(smtp_client_call *call);

// The reply to the final dot (SMTP), or one per accepted recipient
// (LMTP), read also in batch mode: the accepted recipients are delivered,
// refused ones returned, deferred ones (LMTP) moved to the deferred
// lists; a missing or temporary reply takes the SMTP error exit.
void check_data_end_reply(smtp_client_call *call);

}  // namespace vorl::smtp

#endif
