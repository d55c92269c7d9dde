// mm_queries.cc - the small questions the enqueue module answers.
//
// mm_log_connection: whether connection logging is on (bit value 2 of
// option LOG_CONNECTION).  mm_local_hostname: the local channel's official
// host name.  mm_is_local_host: whether "user@" and the name routes to the
// local channel.  mmc_mailbox_action: the caller's action routine once per
// mailbox of an address list, group members included, in list order.
// switch_channel_debugging: for the running program's channel with
// debugging switched on (by its keywords or the environment), the
// debugging the options OS_DEBUG, MM_DEBUG, LOG_DEBUG and AP_DEBUG ask for
// (mm_my_channel, in mm_running_channel.cc).  Without a configuration
// there is no local channel, no local host and no debugging to switch.
//
// Interface (vorl/enqueue/settings.h): mm_log_connection,
// mm_local_hostname, mm_is_local_host, mmc_mailbox_action,
// mm_mailbox_action; (enqueue/context_internal.h) switch_channel_debugging.
// Diagnostics: none.
#include <string.h>

#include <algorithm>

#include "enqueue/context_internal.h"
#include "vorl/address/channel.h"
#include "vorl/address/route.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/settings.h"
#include "vorl/os/channel_debug.h"
#include "vorl/os/environment.h"
#include "vorl/queue/log.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace {

constexpr int32_t kLogConnectionOn = 2;

// Debugging switched on for the running program by its channel: both
// switches on the local channel, either on another, or the environment.
bool channel_wants_debug(const mm_channel *channel, const char name[32]) {
    if (mm_master_table == nullptr) return false;
    const bool local = channel == mm_local_channel;
    const bool keywords = local ? (channel->master_debug && channel->slave_debug)
                                : (channel->master_debug || channel->slave_debug);
    return keywords || os_channel_debug(name, -1);
}

void switch_debugging_on() {
    // channel_wants_debug holds only with a configuration
    const mm_master_record *m = mm_master_table;
    if (m->os_debug) os_environment.debug = TRUE;
    mm_environment.debug = std::max(mm_environment.debug, m->mm_debug);
    if (m->log_debug) log_debug_control(TRUE);
    if (m->ap_debug > 0) ap_debug_control(m->ap_debug);
}

void render_mailbox(const ap_mailbox *mbox, void *value, mm_mailbox_action_routine action, boolean percent_hack,
                    boolean include_name) {
    if (mbox == nullptr) return;
    vstring text;
    text.length = 0;
    text.body[0] = '\0';
    ap_parts_set parts = AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN;
    if (include_name) parts |= AP_PART_PHRASE;
    ap_mailbox_ref_to_vstring(&text, mbox, percent_hack, parts);
    action(value, &text);
}

}  // namespace

namespace vorl::enqueue {

bool switch_channel_debugging(const mm_channel *channel, const char name[32]) {
    if (channel == nullptr || !channel_wants_debug(channel, name)) return false;
    switch_debugging_on();
    return true;
}

}  // namespace vorl::enqueue

extern "C" {

boolean mm_log_connection(void) {
    return mm_master_table != nullptr && (mm_master_table->log_connection & kLogConnectionOn) != 0 ? TRUE : FALSE;
}

void mm_local_hostname(vstring *host) {
    if (host == nullptr) return;
    if (mm_local_channel != nullptr) {
        copyvstring(host, &mm_local_channel->official_hostname);
    } else {
        host->length = 0;
        host->body[0] = '\0';
    }
}

boolean mm_is_local_host(const vstring *host) {
    if (host == nullptr || mm_local_channel == nullptr) return FALSE;
    vstring address, display_name, mailbox, route1, route2;
    initstrings(&address, "user@");
    catvstring(&address, host);
    const mm_channel *channel =
        mm_parse_address(&address, &display_name, &mailbox, &route1, &route2, TRUE, FALSE, 0, 0);
    return channel != nullptr && channel == mm_local_channel ? TRUE : FALSE;
}

void mmc_mailbox_action(struct mm_context *context, const bigvstring *text, const bigvstringl *over, void *value,
                        mm_mailbox_action_routine action, boolean percent_hack, boolean include_name) {
    if (text == nullptr || text->length <= 0 || action == nullptr) return;
    ap_address_list *list = mmc_address_to_tree(context, text, over, 0, 0, 0, FALSE);
    for (const ap_address_list *l = list; l != nullptr; l = l->next) {
        const ap_address *a = l->elem;
        if (a == nullptr) continue;
        if (a->kind == ap_mailbox_kind) {
            render_mailbox(a->un.mbx, value, action, percent_hack, include_name);
        } else if (a->un.grp != nullptr) {
            for (const ap_mailbox_list *m = a->un.grp->list; m != nullptr; m = m->next)
                render_mailbox(m->mbox, value, action, percent_hack, include_name);
        }
    }
    ap_dispose_address_list(list);
}

void mm_mailbox_action(const bigvstring *text, const bigvstringl *over, void *value,
                       mm_mailbox_action_routine action, boolean percent_hack, boolean include_name) {
    mmc_mailbox_action(mm_context_default, text, over, value, action, percent_hack, include_name);
}

}  // extern "C"
