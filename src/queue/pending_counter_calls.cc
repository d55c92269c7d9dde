// pending_counter_calls.cc - the shared counters' spin locks and channel
// finder, until the counters module provides them.
//
// Weak stand-ins, replaced by the counters module's own definitions: the
// locks take and release a word with os_swap (10 tries, a pause of 5
// hundredths after each failed one but, unless asked, the last), and the
// finder descends the tree from the head's right link and finds a node
// already there; it adds none.
//
// Interface (queue/connections_internal.h): log_take_lock,
// log_release_lock; (vorl/queue/counters.h) log_channel_data_insert.
// Diagnostics: none.
#include <string.h>

#include "queue/connections_internal.h"
#include "vorl/os/lookaside.h"

__attribute__((weak)) bool log_take_lock(int32_t *word, bool pause_after_last) {
    for (int tries = 1; tries <= 10; ++tries) {
        if (os_swap(word, 1) == 0) return true;
        if (tries < 10 || pause_after_last) os_centi_sleep(5);
    }
    return false;
}

__attribute__((weak)) void log_release_lock(int32_t *word) { os_swap(word, 0); }

__attribute__((weak)) int32_t log_channel_data_insert(const char *v_, boolean) {
    log_channel_data_record *section = log_channel_data;
    if (section == nullptr) return 0;
    const int32_t max = section->misc.max;
    int32_t x = section->tree[1].r;
    for (int32_t steps = 0; x > 1 && x <= max && steps <= max; ++steps) {
        const int c = strncmp(v_, section->tree[x].info.name, 32);
        if (c == 0) return x;
        x = c < 0 ? section->tree[x].l : section->tree[x].r;
    }
    return 0;
}
