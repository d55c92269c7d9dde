// counters.cc - the shared channel counters and the table of open
// connections, read for a monitoring program.
//
// Interface (vorl/api/counters.h): VORLsyncCounters,
// VORL_get_channel_counters, VORL_dispose_channel_counters,
// VORLgetChannelAssociations, VORLdisposeChannelAssociations and their
// other name forms.
//
// The sections are attached once per process (state bit log_); a channel
// query is a snapshot the log module takes under the section lock, copied
// here counter by counter into records the caller frees.  Diagnostics:
// none.

#include <cstdlib>
#include <cstring>

#include "api/lifecycle_internal.h"
#include "api/string_convert.h"
#include "vorl/api/counters.h"
#include "vorl/os/privileges.h"
#include "vorl/queue/log.h"
#include "vorl/status.h"

namespace {

enum class name_form { descriptor, camel };

// The channel's name as the form delivers it.
void copy_name(const char (&stored)[32], char (&out)[33], name_form form) {
    if (form == name_form::descriptor) {
        memcpy(out, stored, 32);
        out[32] = ' ';
        return;
    }
    size_t n = 0;
    while (n < 32 && stored[n] != ' ' && stored[n] != '\0') ++n;
    memcpy(out, stored, n);
    out[n] = '\0';
}

void copy_counters(const log_channel_cstats &s, VORL_channel_counters &c) {
    c.received_messages = s.receivedmessages;
    c.submitted_messages = s.submittedmessages;
    c.stored_messages = s.storedmessages;
    c.delivered_messages = s.deliveredmessages;
    c.received_volume = s.receivedvolume;
    c.submitted_volume = s.submittedvolume;
    c.stored_volume = s.storedvolume;
    c.delivered_volume = s.deliveredvolume;
    c.received_recipients = s.receivedrecipients;
    c.submitted_recipients = s.submittedrecipients;
    c.stored_recipients = s.storedrecipients;
    c.delivered_recipients = s.deliveredrecipients;
    c.rejected_messages = s.rejectedmessages;
    c.failed_messages = s.failedmessages;
    c.attempted_messages = s.attemptedmessages;
    c.rejected_volume = s.rejectedvolume;
    c.failed_volume = s.failedvolume;
    c.attempted_volume = s.attemptedvolume;
    c.rejected_recipients = s.rejectedrecipients;
    c.failed_recipients = s.failedrecipients;
    c.attempted_recipients = s.attemptedrecipients;
    c.delivered_first_messages = s.deliveredfirstmessages;
    c.delivered_first_queue_count = s.deliveredfirstqueuecount;
    c.delivered_first_queue_time = s.deliveredfirstqueuetime;
    c.delivered_queue_count = s.deliveredqueuecount;
    c.delivered_queue_time = s.deliveredqueuetime;
}

void free_stats(log_channel_list *node) {
    while (node != nullptr) {
        log_channel_list *next = node->next;
        free(node);
        node = next;
    }
}

int32_t channel_counters(vorl::input name, int32_t timeout, VORL_channel_counters **list, int32_t *count,
                         name_form form) {
    if (list == nullptr || count == nullptr) return VORL__BADCONTEXT;
    *count = 0;
    *list = nullptr;
    int32_t status = VORLsyncCounters(timeout);
    if (!VORL_STATUS_IS_SUCCESS(status)) return status;
    ch_chancode pattern;
    status = vorl::promote_strtru(vorl::string_tochancode(name.data, name.n, pattern));
    if (status != VORL__OK) return status;
    char padded[33];
    memcpy(padded, pattern, 32);
    padded[32] = '\0';
    log_channel_list *stats = nullptr;
    if (!log_return_channel_stats(padded, &stats)) return form == name_form::camel ? VORL__NO : VORL__OK;
    VORL_channel_counters **tail = list;
    for (log_channel_list *node = stats; node != nullptr;) {
        auto *record = static_cast<VORL_channel_counters *>(calloc(1, sizeof(VORL_channel_counters)));
        if (record == nullptr) {
            free_stats(node);
            return VORL__INSVIRMEM;
        }
        copy_name(node->name, record->channel_name, form);
        copy_counters(node->stats, *record);
        *tail = record;
        tail = &record->next;
        ++*count;
        log_channel_list *next = node->next;
        free(node);
        node = next;
    }
    return VORL__OK;
}

int32_t dispose_counters(VORL_channel_counters **list) {
    if (list == nullptr) return VORL__OK;
    for (VORL_channel_counters *c = *list; c != nullptr;) {
        VORL_channel_counters *next = c->next;
        free(c);
        c = next;
    }
    *list = nullptr;
    return VORL__OK;
}

}  // namespace

int32_t VORLsyncCounters(int timeout) {
    if (timeout != 0 && !os_has_world_priv()) return VORL__NOWORLD;
    if (!vorl::has_state(vorl::log_)) {
        int32_t error = 0;
        if (!log_init(TRUE, 0, &error)) return VORL__NO;
        vorl::add_state(vorl::log_);
    }
    log_create_counter_db();
    return VORL__OK;
}

int32_t VORL_get_channel_counters(const api_descriptor *channel, int32_t timeout, VORL_channel_counters **list,
                                  int32_t *count) {
    if (list != nullptr) *list = nullptr;
    if (count != nullptr) *count = 0;
    vorl::input in{};
    const int32_t status = vorl::from_desc(channel, in);
    if (status != VORL__OK) return status;
    return channel_counters(in, timeout, list, count, name_form::descriptor);
}

int32_t VORLgetChannelCounters(const char *channel, int length, int timeout, VORL_channel_counters **list,
                               int *count) {
    int32_t n = 0;
    const int32_t status = channel_counters(vorl::from_pointer(channel, length), timeout, list, &n, name_form::camel);
    if (count != nullptr) *count = n;
    return status;
}

int32_t VORL_dispose_channel_counters(VORL_channel_counters **list) { return dispose_counters(list); }
int32_t VORLdisposeChannelCounters(VORL_channel_counters **list) { return dispose_counters(list); }

int32_t VORLgetChannelAssociations(const char *, int, VORL_channel_associations **list, int *count) {
    if (list == nullptr) return VORL__BADCONTEXT;
    int32_t n = 0;
    const int32_t result = log_association_data_dump(list, &n);
    if (count != nullptr) *count = n;
    switch (result) {
    case 1: return VORL__OK;
    case -4: return VORL__BADCONTEXT;
    case -3: return VORL__INSVIRMEM;
    case -2: return VORL__LOCK;
    default: return VORL__NO;
    }
}

int32_t VORLdisposeChannelAssociations(VORL_channel_associations **list) {
    if (list == nullptr) return VORL__OK;
    log_assoc_data_dump_dispose(*list);
    *list = nullptr;
    return VORL__OK;
}
