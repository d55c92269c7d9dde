// dequeue_settings.cc - the configuration values the dequeue module reads.
//
// The options come from the master record when a configuration is loaded;
// without one they are off, with a block size of 1.
//
// Interface (queue/dequeue_internal.h): settings.  Diagnostics: none.
#include "queue/dequeue_internal.h"
#include "vorl/config/master.h"

namespace vorl::queue {

Settings settings() {
    Settings s;
    const mm_master_record *m = mm_master_table;
    if (m == nullptr) return s;
    s.dequeue_debug = m->dequeue_debug != FALSE;
    s.os_debug = m->os_debug != FALSE;
    s.dequeue_map = m->dequeue_map != FALSE;
    s.block_size = m->block_size;
    s.sndopr_priority = m->sndopr_priority;
    s.cache_magic = m->cache_magic;
    return s;
}

}  // namespace vorl::queue
