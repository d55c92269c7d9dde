// wadr_checks_internal.h - what the checks after routing share: the access
// mappings of a recipient, the per-user filters and the reading of an
// access result's detail file.
//
// wadr_access_mappings (state, parse, m, current): probes the four access
//   mappings in their order (ORIG_SEND_ACCESS, SEND_ACCESS,
//   ORIG_MAIL_ACCESS, MAIL_ACCESS) while the mailbox's state is above 0
//   and carries out each answer (mm_wadr_access.cc).
// add_sieve (context, channel, address, mailbox, sieve): attaches the
//   destination channel's filters for this recipient in front of *sieve,
//   the destination filter first, then the user's; the smaller of the two
//   results (1 done or no filter, -8 access, -9 syntax, else a failure).
// access_detail_lines (name): the lines of the file an access refusal
//   names (a path or a logical name), as detail lines of a notification
//   entry (tag 0, at most kAccessDetailLines); null when the file is
//   refused (a ".." component, a symbolic link, not a regular file) or
//   cannot be read.
// wadr_filter_failure (state, m, current, result): the failure of a filter
//   result below 1 (sieve_syntax for -9, sieve_access for -8, which always
//   takes the common failure path, else alias_auth).
#ifndef VORL_SRC_ENQUEUE_WADR_CHECKS_INTERNAL_H
#define VORL_SRC_ENQUEUE_WADR_CHECKS_INTERNAL_H

#include <cstdint>

#include "enqueue/wadr_internal.h"

struct mm_sieve;

namespace vorl::enqueue {

// The most lines of a detail file attached to one notification entry.
constexpr int32_t kAccessDetailLines = 100;

void wadr_access_mappings(wadr_state *state, const wadr_parse_state *parse, wadr_mailbox *m,
                          mm_wadr_characteristics *current);

int32_t add_sieve(mm_context *context, const struct mm_channel *channel, const vstring *address,
                  const vstring *mailbox, struct mm_sieve **sieve);

bigvstringl *access_detail_lines(const vstring *name);

void wadr_filter_failure(wadr_state *state, wadr_mailbox *m, const mm_wadr_characteristics *current,
                         int32_t result);

}  // namespace vorl::enqueue

#endif
