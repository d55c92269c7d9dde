/*
 * message_file.h - message files in the queue: the envelope and recipient
 * writers, the buffered line writer, naming a finished file, return-address
 * mapping and the recipient trees' print and flatten.
 *
 * A message file is written under a temporary name in its final directory
 * (the final name plus ".tmp", which no reader's pattern takes) and only
 * named once it is whole and closed, so a reader never sees a partial
 * file:
 *
 *   mmc_create_message   makes a new name (mm_filename) in the channel's
 *                        queue and opens its temporary on buffer 2
 *   mmc_message_envelope_begin, mmc_message_envelope_recipient, and
 *   mmc_write_line       fill it through the output block
 *   mmc_close_line       flushes, synchronises under FSYNC and closes;
 *                        on any error the temporary is deleted and
 *                        mm_output_error stays set
 *   mmc_name_message     gives the closed file its final name without
 *                        replacing any file (a new name on a clash) and
 *                        synchronises the directory under FSYNC
 *
 * mmc_delete_line closes and deletes the file being written.  Buffers 0
 * and 1 write scratch files under mm_filename as it stands.
 *
 * mmc_message_envelope_begin (context, ptr): writes the envelope lines for
 * the file whose first recipient is ptr, mapping the return address.
 * mmc_message_envelope_recipient (context, ptr, previous_delivery_receipt,
 * previous_delivery_flags, current_address, current_to, current_orig_to):
 * writes one recipient's option lines and address line and queues its
 * message-log entry; current_address receives the address written;
 * current_to becomes the address at the first recipient and length -1 at
 * any later one; current_orig_to the recipient's original-address summary
 * (type, ";", address) the first time and length -1 once a later one
 * differs.  Pass 276 and the message's delivery flags for a file's first
 * recipient, the previous recipient's values afterwards.
 * mm_receipt_compare (one, two, msg, notaryseparate): -1, 0 or 1 comparing
 * two delivery-receipt words (msg 0 the words divided by 4, 1 their two
 * lowest bits, 2 the lowest bit, 3 whole; notaryseparate means 3).
 * mmc_map_return_address (context): maps mm_mapped_return_address in place
 * through the reverse URL, the reverse database and the "reverse" mapping.
 *
 * Write and close failures set mm_output_error and the system error in
 * mm_local_reply.os_val1; nothing here builds a reply text.
 */
#ifndef VORL_ENQUEUE_MESSAGE_FILE_H
#define VORL_ENQUEUE_MESSAGE_FILE_H

#include "vorl/base.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/model.h"
#include "vorl/util/types.h"

struct mm_channel;

/* Attempts at a new message file name. */
#define MM_CREATE_ATTEMPTS 26

VORL_BEGIN_DECLS

/* ---- the line writer ---- */

VORL_API boolean mmc_create_message(struct mm_context *context, const struct mm_channel *channel, boolean held,
                                    int32_t block_estimate, int32_t *subdirectory, int32_t *errno1,
                                    int32_t *errno2);
VORL_API boolean mmc_open_line(struct mm_context *context, int32_t index, int32_t block_estimate,
                               int32_t *errno1, int32_t *errno2);
VORL_API void mmc_write_line(struct mm_context *context, int32_t index, const char *line, int32_t length,
                             da_flags flags);
VORL_API rp_replyval mmci_write_line(void *context, const bigvstring *line, da_flags flags);
VORL_API void mmc_flush_line(struct mm_context *context, int32_t index);
VORL_API void mmc_close_line(struct mm_context *context, int32_t index);
VORL_API void mmc_delete_line(struct mm_context *context);
/* Names the file closed by mmc_close_line (buffer 2): true when it now
 * stands under mm_filename; false (the temporary deleted, *errno1 the
 * system error) when it could not be named. */
VORL_API boolean mmc_name_message(struct mm_context *context, const struct mm_channel *channel, boolean held,
                                  int32_t subdirectory, int32_t *errno1);

/* ---- recipient trees ---- */

/* mmc_print_addresses (context, head): the tree below head to the debug
 * output, a line "level/node/left/right address" per node (head at level
 * 0, then each left and right subtree one level deeper) between a stamped
 * "Level/Node/Left/Right Address" line and a stamped "Zero address: "
 * line.  mmc_flatten_addresses (context, head): links the nodes through
 * `link` in tree order (head's right child is the root), starting at the
 * head; the last node's link is null; the tree links stay. */
VORL_API void mmc_print_addresses(struct mm_context *context, mm_address *head);
VORL_API void mmc_flatten_addresses(struct mm_context *context, mm_address *head);

/* ---- the envelope and recipient lines ---- */

VORL_API void mmc_message_envelope_begin(struct mm_context *context, mm_address *ptr);
VORL_API void mmc_message_envelope_recipient(struct mm_context *context, mm_address *ptr,
                                             int32_t previous_delivery_receipt, int32_t previous_delivery_flags,
                                             vstring *current_address, vstring *current_to,
                                             vstring *current_orig_to);
VORL_API int32_t mm_receipt_compare(int32_t one, int32_t two, int32_t msg, boolean notaryseparate);

/* ---- return-address mapping ---- */

VORL_API void mmc_map_return_address(struct mm_context *context);

VORL_END_DECLS

#endif
