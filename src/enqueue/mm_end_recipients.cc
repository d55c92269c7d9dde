// mm_end_recipients.cc - the end of a message's recipient list: the disk
// limit.
//
// Once every recipient is known the number of standard copies is known
// too (copies written into the common queue; channels with a queue
// directory of their own are not counted), and the free space of the
// queue area and of the scratch area becomes the context's disk limit:
// the largest message, in blocks, that can still be written as often as
// the recipients require.  The queue area is shared among the standard
// copies; the scratch area holds the message once.  A figure that is
// unknown, or a queue area that no standard copy uses, bounds nothing.
// The text intake and the end of the submission compare the message with
// the limit.
//
// The limits are worked out in floating point and only a figure below the
// current limit is taken, cut towards zero, so no conversion to an integer
// ever sees a value out of range; without standard copies the queue term
// is skipped rather than divided by zero.
//
// Interface (vorl/enqueue/end_recipients.h): mmc_waend, mm_waend;
// (enqueue/end_recipients_internal.h) mm_disk_limits.
// Diagnostics: debug lines at the context's level above 0 (the call) and
// above 1 (the copy estimate, both free-space figures and each limit
// taken).  Nothing fails.
#include "enqueue/end_recipients_internal.h"

#include "enqueue/context_internal.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/os/names.h"

namespace vorl::enqueue {
namespace {

// BLOCK_SIZE when no configuration is loaded.
constexpr int32_t kDefaultBlockSize = 1024;

// The space figures count 512-byte units.
constexpr double kUnitBytes = 512.0;

// blocks cut towards zero when below the limit, else the limit.
int32_t lower_to(int32_t limit, double blocks) {
    if (!(blocks < static_cast<double>(limit))) return limit;  // also NaN
    return static_cast<int32_t>(blocks);
}

int32_t configured_block_size() {
    return mm_master_table != nullptr && mm_master_table->block_size > 0 ? mm_master_table->block_size
                                                                         : kDefaultBlockSize;
}

}  // namespace

disk_limits mm_disk_limits(int32_t queue_space, int32_t scratch_space, int32_t block_size, int32_t std_copies) {
    const double size = block_size > 0 ? block_size : kDefaultBlockSize;
    disk_limits d{MM_NO_LIMIT_VALUE, MM_NO_LIMIT_VALUE, MM_NO_LIMIT_VALUE};
    if (queue_space >= 0 && std_copies > 0)
        d.queue = lower_to(MM_NO_LIMIT_VALUE, queue_space / size * kUnitBytes / std_copies);
    if (scratch_space >= 0) d.scratch = lower_to(MM_NO_LIMIT_VALUE, scratch_space / size * kUnitBytes);
    d.limit = d.queue < d.scratch ? d.queue : d.scratch;
    return d;
}

}  // namespace vorl::enqueue

extern "C" {

rp_replyval mmc_waend(struct mm_context *c) {
    if (c == nullptr) return RP_OK;
    using vorl::enqueue::mm_debug;
    mm_debug(c, 0, "mmc_waend(0x%08lx) called.\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c)));
    mm_debug(c, 1, "  Copy estimate is %d\n", c->mm_copy_estimate);
    int32_t queue_space = -1, scratch_space = -1;
    os_queue_space_available(&queue_space, &scratch_space);
    mm_debug(c, 1, "  Queue area size %d, temp area size %d\n", queue_space, scratch_space);
    const vorl::enqueue::disk_limits d = vorl::enqueue::mm_disk_limits(
        queue_space, scratch_space, vorl::enqueue::configured_block_size(), c->mm_std_copy_estimate);
    c->mm_disklimit = MM_NO_LIMIT_VALUE;
    if (d.queue < c->mm_disklimit) {
        c->mm_disklimit = d.queue;
        mm_debug(c, 1, "  %d blocks of effective free queue space available; setting disk limit accordingly.\n",
                 d.queue);
    }
    if (d.scratch < c->mm_disklimit) {
        c->mm_disklimit = d.scratch;
        mm_debug(c, 1, "  %d blocks of free temporary space available; setting disk limit accordingly.\n",
                 d.scratch);
    }
    return RP_OK;
}

rp_replyval mm_waend(void) { return mmc_waend(mm_context_default); }

}  // extern "C"
