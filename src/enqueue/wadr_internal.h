// wadr_internal.h - what the stages of one recipient's processing share:
// the routed state of a mailbox, the common failure path, the checks that
// run after routing and expansion, and the work budget of a recipient.
//
// A recipient given to mmc_wadr is parsed into mailboxes; each mailbox is
// routed, looked up in the alias sources and expanded, passed through the
// inline directory lookup and the forward step (mm_wadr_route.cc and its
// companions), then checked (wadr_checks: channel conditions, the access
// mappings, per-user filters, SEND and SAML, user existence) and filed
// (mm_file_recipient).  Every stage reports a failure through wadr_fail.
#ifndef VORL_SRC_ENQUEUE_WADR_INTERNAL_H
#define VORL_SRC_ENQUEUE_WADR_INTERNAL_H

#include "vorl/enqueue/context.h"
#include "vorl/enqueue/recipient_tree.h"
#include "vorl/enqueue/recipients.h"
#include "vorl/util/types.h"

struct mm_channel;

namespace vorl::enqueue {

// Processing states of a mailbox.
constexpr int32_t kWadrToFile = 1;          // still to be processed and filed
constexpr int32_t kWadrHandled = 0;         // expanded, redirected or failed: no record
constexpr int32_t kWadrDeferredGood = -1;   // deferred for reprocessing, counted as good
constexpr int32_t kWadrDeferredBad = -2;    // deferred for reprocessing, counted as bad

// Bits of mm_wadr_picky.
constexpr int32_t kPickyFailAll = 1;        // fail the whole recipient on any error
constexpr int32_t kPickyNotify = 2;         // every failure becomes a notification entry
constexpr int32_t kPickyTemporaryBad = 4;   // temporary failures defer as bad
constexpr int32_t kPickySingle = 8;         // one address per recipient

// Bits of mm_aliases_allowed beyond the four alias sources of context.h.
constexpr int32_t kAliasesSpecial = 16;     // special entries of the system alias database
constexpr int32_t kAliasesForward = 32;     // the forward mapping and database

// Hold flags (mm_wadr_characteristics.holdit).
constexpr int32_t kHoldMessage = 1;         // hold the message
constexpr int32_t kHoldDoNotExpand = 2;     // defer the address for reprocessing
// bit value 4: MM_HOLD_DELIVERY_FLAG (recipient_tree.h)

// The most lookups one recipient's processing may make: every alias
// source and name variant tried, every inline directory lookup and every
// forward probe counts one.  The same bound as an alias expansion's.
constexpr int64_t kWadrLookupBudget = MM_ALIAS_LOOKUP_BUDGET;

// One mailbox on its way through routing, expansion, checks and filing.
struct wadr_mailbox {
    int32_t processing_state = kWadrToFile;
    struct mm_channel *channel = nullptr;  // the destination; null when unrouted
    int32_t localbehavior = 0;             // the destination channel's
    vstring address{};      // the routed address (the mailbox text before routing)
    vstring phrase{};       // the display name
    vstring mailbox{};      // the routed local part
    vstring route1{};       // the routed host (the context's mm_host after routing)
    vstring route2{};       // the second route text the rewrite returned
    vstring header_form{};  // the header form of the address (set with the add-to flag)
};

// The common failure path for code: convert_error fills the call state's
// error value, status comment and status triple.  When the context adds
// envelope recipients and (force, or mm_wadr_picky bit 2, or a class-4
// status with bit 4): a class-4 status defers the mailbox (state -1, or -2
// under bit 4; the channel becomes the reprocess channel); otherwise a
// notification entry "failed" is recorded for address with the current
// envelope from, original type and address, return flag return_flag and
// the detail lines (which pass to the entry; freed when none is made), and
// the call state's error value becomes the entry's result.  Otherwise
// nothing is recorded.  A failure that does not defer leaves the state 0.
void wadr_fail(wadr_state *state, error_types code, wadr_mailbox *m, const mm_wadr_characteristics *current,
               const vstring *address, int32_t return_flag = 0, bigvstringl *detail = nullptr, bool force = false);

// The checks after the forward step, on a mailbox whose state is above 0:
// the destination channel's conditions, the four access mappings, the
// per-user filters, SEND and SAML, and user existence.  Each failure goes
// through wadr_fail and leaves the state 0 (or deferred); a mapping may
// change the channel (bit bucket), the hold flags, the filter chain and
// the context's return address, forced sender, access tag, handling and
// protocol delay.  Counts one lookup of the budget per mapping probe.
void wadr_checks(wadr_state *state, const wadr_parse_state *parse, wadr_mailbox *m,
                 mm_wadr_characteristics *current);

// The lookup budget of the current recipient: true while it lasts (and
// counts one), false once spent.
bool wadr_spend(wadr_state *state);

}  // namespace vorl::enqueue

#endif
