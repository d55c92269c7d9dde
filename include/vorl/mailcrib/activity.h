/*
 * activity.h - the store's own activity reporter.
 *
 * MAILCRIB_debug_activity (log id, sub-id, event type, record, record
 * size) stands in front of the site's reporter while the store's DEBUG
 * option is set: it passes each event on to log_activity_2_proc when
 * log_activity_2 selects it (events 1 and 2 whenever the mask is nonzero,
 * events 3 to 12 by the bit 1 << (type - 3); type 0 and types above 12
 * never).
 */
#ifndef VORL_MAILCRIB_ACTIVITY_H
#define VORL_MAILCRIB_ACTIVITY_H

#include "vorl/base.h"

VORL_BEGIN_DECLS

VORL_API void MAILCRIB_debug_activity(const char *log_id, uint32_t log_subid, int32_t log_type, const void *log_data,
                                      int32_t log_len);

VORL_END_DECLS

#endif
