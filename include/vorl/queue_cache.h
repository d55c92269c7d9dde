/*
 * queue_cache.h - the queue cache's iteration state of one channel.
 *
 * Only the fields that the queue directory scan (os_qu_get_dir) reads are
 * here: the since filter.  The queue cache extends this record with the
 * rest of its iteration state when it lands; the scan reads these two
 * fields and changes nothing.
 *
 * os_close_queue_cache closes the queue cache of the process; it keeps
 * nothing open between calls, so there is nothing to release.
 */
#ifndef VORL_QUEUE_CACHE_H
#define VORL_QUEUE_CACHE_H

#include "vorl/base.h"

typedef struct os_queue_cache_context {
    boolean cache_since_matters;  /* the since filter is on */
    os_system_time cache_since;   /* files last modified before it are passed over */
} os_queue_cache_context;

VORL_BEGIN_DECLS

VORL_API void os_close_queue_cache(void);

VORL_END_DECLS

#endif
