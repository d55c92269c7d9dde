/*
 * return.h - sending a dequeued message that cannot be processed back to
 * the address responsible for it.
 *
 * VORL_return_message (&handle, channel, from, item_list) builds a plain
 * message about undeliverable mail from the postmaster (From "VORL Mail
 * Server <postmaster>", Subject "Undeliverable mail: Processing failure")
 * of type multipart/mixed: a text part listing the rejected addresses, and
 * the original message (its header with a Return-path of from, and its
 * body byte for byte) as a message/rfc822 part.  It goes to the message's
 * Errors-to address when the configuration lets Errors-to count and the
 * header has one, else (or when that address is refused) to from.  The
 * return channel (channel; blank: the program's own channel, else the
 * local channel "l"; an unknown name: the local channel) decides the
 * postmaster's copy by its sendpost setting (never, on error only when the
 * original cannot go, or always), whether that copy is the header alone
 * (sendhead), whether the returned message's envelope From is the
 * postmaster's return address (returnenvelope bit 1) or empty, and its
 * debug lines (master_debug).  Nothing is sent for a from of "<>" or an
 * Errors-to of "<>", or an empty from without Errors-to, unless sendpost
 * is always, which sends the postmaster alone a copy.
 *
 * The dequeued message stays open; the caller ends it as usual, and ends
 * it as delivered only after VORL__OK.
 *
 * from holds at most 252 characters and channel at most 32
 * (VORL__STRTRUERR, nothing sent); a descriptor without a pointer is
 * VORL__INVSTRDES.  VORL__BADCONTEXT without a handle or without an open
 * queue context.  Every address and text written into the returned
 * message has its CR, LF and NUL bytes as blanks.  VORL__OK when the
 * message (or the copy) was queued, and when nothing was to be sent;
 * otherwise the failing step's code, after an operator message
 * "RETURNFAIL, ..." naming from and the failure: the return was not made,
 * and the message must be requeued, not finished.
 *
 * item_list (may be null): the rejected addresses, one per record with an
 * address and a positive length (the first item_length bytes, at most 252
 * kept); the first record without an address or with a length of 0 or
 * less ends the list.  item_code and item_reserved are not read.  The
 * record's size is whatever the compiler makes of its fields, pointers
 * being full width.
 *
 * The call uses the enqueue engine's default submission context, shared
 * by the whole process: no other thread may return messages or use that
 * context meanwhile.
 */
#ifndef VORL_API_RETURN_H
#define VORL_API_RETURN_H

#include <stdint.h>

#include "vorl/api/dequeue.h"
#include "vorl/api/descriptor.h"
#include "vorl/base.h"

/* One item of an item list. */
typedef struct api_item_list {
    int32_t item_code;
    void *item_address;
    int32_t item_reserved;
    int32_t item_length;
} api_item_list;

VORL_BEGIN_DECLS

VORL_API int32_t VORL_return_message(api_qu_context **handle, const api_descriptor *channel,
                                     const api_descriptor *from, const api_item_list *item_list);
VORL_API int32_t VORLreturnMessage(api_qu_context **handle, const char *channel, int channel_length,
                                   const char *from, int from_length, const api_item_list *item_list);

VORL_END_DECLS

#endif
