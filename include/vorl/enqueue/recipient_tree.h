/*
 * recipient_tree.h - the per-channel recipient trees of a submission and
 * the filing of a routed recipient into them.
 *
 * Every routed recipient (mm_address) is filed under its destination
 * channel.  Per channel the records form a red-black tree below a head
 * record (the root is the head's right child, every empty link is the
 * context's sentinel mm_zero_address), ordered by the characteristics that
 * must agree for recipients to share one message file, then by host and
 * address.  An in-order walk yields the runs of recipients that can share
 * a file; a record that ranks equal to one already there is a duplicate
 * and is merged into it.  In keep-order mode the tree is a list in arrival
 * order through `right` (the head's `left` is the last record) and
 * nothing is merged.
 *
 * The tree:
 *   rank_ (head, a, b, direction): -1, 0 or 1, the order of a against b in
 *     the tree below head; the head ranks below every record; direction is
 *     the channel's sortdirection (the address comparison's direction).
 *   rank_header_addition (a, b), rank_sieve (a, b): the header addition
 *     and the filter chain keys: by identity (storage address order), a
 *     missing one first; chains pair by pair, the shorter first.
 *   insert_ (context, &head, record, channel): null when the record was
 *     added (the head made on the channel's first record), or the record
 *     that ranks equal (nothing added, nothing counted).  The record itself
 *     when no head could be made (nothing added).  Adds the record's copy
 *     count to the estimates: 1 for the channel's first record, else 1 on
 *     a single channel and 0 on a multiple or single-system one.
 *   find (context, head, record, channel): the record that ranks equal, or
 *     null (always null in keep-order mode and without a head).
 *   vorl::enqueue::rotate and vorl::enqueue::split: the restructuring steps
 *     of the insertion, for C++ callers of the library only.
 *
 * The filing:
 *   mm_file_recipient (state, processing_state, channel, address, mailbox,
 *     host, header_form, current): makes the record of a mailbox that
 *     survived routing, expansion and the checks (processing state 1, or
 *     -1 and -2 for one deferred for reprocessing as good or as bad) from
 *     the current characteristics, shares its texts with the context's
 *     latest value nodes, and inserts it into its channel's tree, merges it
 *     into an equal record or keeps it on the deferred list; then lowers
 *     the context's block, line and sensitivity limits to the channel's.
 *     The result says which (MM_FILED_...); MM_FILED_NO_MEMORY when a
 *     record or value node could not be had (nothing filed, no counter
 *     changed), which the caller treats as a temporary failure.
 *
 * Diagnostics: with the context's debug level above 5 the tree before and
 * after an insertion and the new record ("mm_wadr2 address tree prior to
 * insert:", "mm_wadr2 address new address prior to insert:", "mm_wadr2
 * address tree after insert:").  The filing writes nothing of its own.
 */
#ifndef VORL_ENQUEUE_RECIPIENT_TREE_H
#define VORL_ENQUEUE_RECIPIENT_TREE_H

#include "vorl/address/alias.h"
#include "vorl/base.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/recipients.h"
#include "vorl/util/types.h"

struct mm_channel;
struct mm_sieve;

/* The characteristics one level of an expansion hands to its addresses
 * (copied on entry into each level, so that an alias can change them for
 * its members only). */
typedef struct mm_wadr_characteristics {
    shortalfa orig_adr_type;   /* blank padded */
    vstring original_address;
    vstring envelope_from, reply_to, errors_to, warnings_to, comments, username, list_tag, bcc, list_name,
        digest_delta;
    mm_alias_arguments arguments; /* precedence, sensitivity, importance, deferred, expiry, priority,
                                     conversion tag */
    boolean check_personal, add_to, check_local, received_for, received_from, do_digest;
    int32_t delivery_receipt, read_receipt, sequence_number;
    int32_t holdit; /* MM_HOLD_ bits; 4: mark the record's delivery flags with 8 */
    struct mm_sieve *sieve;
    struct mm_header_addition_record *header_addition;
} mm_wadr_characteristics;

/* Hold flag that marks the record's delivery flags (bit value 8). */
#define MM_HOLD_DELIVERY_FLAG 4

/* What the filing did with a mailbox. */
#define MM_FILED_NOTHING 0  /* no record made (state 0, or no envelope recipients added) */
#define MM_FILED_INSERTED 1 /* a new record in its channel's tree */
#define MM_FILED_MERGED 2   /* merged into an equal record and freed */
#define MM_FILED_DEFERRED 3 /* kept on the context's deferred list */
#define MM_FILED_NO_MEMORY (-1) /* no memory for the record or a value node: nothing filed */

/* Longest joined Bcc, Errors-to, Warnings-to or Reply-to value of a merge. */
#define MM_MERGE_LIMIT 250

VORL_BEGIN_DECLS

VORL_API int32_t rank_(const mm_address *head, const mm_address *a, const mm_address *b, int32_t direction);
VORL_API int32_t rank_header_addition(const struct mm_header_addition_record *a,
                                      const struct mm_header_addition_record *b);
VORL_API int32_t rank_sieve(const struct mm_sieve *a, const struct mm_sieve *b);
VORL_API mm_address *insert_(struct mm_context *context, mm_address **head, mm_address *record,
                             const struct mm_channel *channel);
VORL_API mm_address *find(struct mm_context *context, mm_address *head, const mm_address *record,
                          const struct mm_channel *channel);

VORL_API int32_t mm_file_recipient(wadr_state *state, int32_t processing_state, const struct mm_channel *channel,
                                   const vstring *address, const vstring *mailbox, const vstring *host,
                                   const vstring *header_form, const mm_wadr_characteristics *current);

VORL_END_DECLS

#ifdef __cplusplus
namespace vorl::enqueue {

// Lifts y's grandchild on v's side into the place of y's child on that
// side (a single rotation); the lifted node.
mm_address *rotate(const mm_address *head, const mm_address *v, mm_address *y, int32_t direction);

// Splits the 4-node at x (x red, its children black) and rebalances with
// one or two rotations when x's parent p is red too; the node now standing
// where x's subtree hangs.  The root ends black.
mm_address *split(mm_address *head, const mm_address *v, mm_address *gg, mm_address *g, mm_address *p,
                  mm_address *x, int32_t direction);

}  // namespace vorl::enqueue
#endif

#endif
