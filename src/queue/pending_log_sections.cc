// pending_log_sections.cc - attaching the shared counter sections before
// the counters are built.
//
// The sections are created and attached by the counting module of the
// queue layer, which does not exist yet, so no section can be attached:
// the attaching fails with ENOSYS as its status.  Start-up ignores that
// unless LOG_STATISTICS=2 makes the counters required.
//
// Interface (queue/log_internal.h): log_attach_sections; the section
// pointers of vorl/queue/counters.h.  Diagnostics: none.
#include <cerrno>

#include <cstddef>

#include "queue/log_internal.h"
#include "vorl/queue/counters.h"

log_channel_data_record *log_channel_data = nullptr;
log_association_data_record *log_association_data = nullptr;

// The sections are formats every process shares: their layouts are
// fixed to the byte.
static_assert(sizeof(log_channel_cstats) == 212);
static_assert(sizeof(log_channel_astats) == 32);
static_assert(sizeof(log_channel_node) == 292);
static_assert(offsetof(log_channel_node, info.cstats) == 40);
static_assert(offsetof(log_channel_node, astats) == 252);
static_assert(offsetof(log_channel_node, lock) == 284);
static_assert(offsetof(log_channel_data_record, misc.free) == 12);
static_assert(offsetof(log_channel_data_record, tree) == 40);
static_assert(sizeof(sy_tableentry) == 72);
static_assert(sizeof(log_association_info) == 100);
static_assert(offsetof(log_association_data_record, name) == 16);
static_assert(offsetof(log_association_data_record, info) == 73744);
static_assert(sizeof(log_association_data_record) == 176144);

boolean log_attach_sections(boolean, int32_t, int32_t *errorcode) {
    if (errorcode != nullptr) *errorcode = ENOSYS;
    return FALSE;
}
