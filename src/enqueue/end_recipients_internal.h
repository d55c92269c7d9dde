// end_recipients_internal.h - the disk limit arithmetic of the end of the
// recipient list, apart from the file systems it is measured on.
#ifndef VORL_SRC_ENQUEUE_END_RECIPIENTS_INTERNAL_H
#define VORL_SRC_ENQUEUE_END_RECIPIENTS_INTERNAL_H

#include <cstdint>

namespace vorl::enqueue {

// What one free-space figure allows, in blocks, or the "no limit" value
// when it allows more or nothing can be said.
struct disk_limits {
    int32_t queue;    // the queue area divided among the standard copies
    int32_t scratch;  // the scratch area, written once
    int32_t limit;    // the smaller of the two
};

// The disk limit for queue_space and scratch_space free 512-byte units
// (-1: unknown), block_size bytes per block (below 1: the option's
// default) and std_copies standard copies.  Without standard copies the
// queue area bounds nothing.
disk_limits mm_disk_limits(int32_t queue_space, int32_t scratch_space, int32_t block_size, int32_t std_copies);

}  // namespace vorl::enqueue

#endif
