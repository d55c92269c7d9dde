// queue_listing.cc - the queue names the configured channels use, and the
// queued messages of every channel, one entry per call.
//
// Interface (vorl/api/counters.h): VORLgetQueueInfo, VORLdisposeQueueInfo,
// VORL_queue_cache_get_entry, VORL_queue_cache_end, their other name
// forms, and the job controller listing's callbacks getchannels and
// getmessages.
//
// With the job controller as queue cache (mode 2) the first call takes a
// snapshot: the controller's channels (C) and each one's messages (M), kept
// in a qcge_context_t that the caller's handle points at until the end.
// Otherwise the handle is a queue cache context over "*" that scans every
// channel's directory.  Either source becomes one entry: its times held in
// seconds (job controller) or as 23-character texts (scan), each converted
// to the other form when asked for it.  Items go out as in the channel
// keyword query: integers in 4 bytes, texts with at most item_blength - 1
// characters and the NUL inside the caller's buffer.  Diagnostics: none.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "api/item_list.h"
#include "api/lifecycle_internal.h"
#include "vorl/address/channel.h"
#include "vorl/api/counters.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/os/environment.h"
#include "vorl/os/system.h"
#include "vorl/os/tailor.h"
#include "vorl/os/time.h"
#include "vorl/queue_cache.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace {

constexpr int32_t kTimeText = 23;
constexpr int32_t kAllFiles = 2147483647;
constexpr int32_t kListingMark = 87654321;

// ---------------------------------------------------------------- queue names

bool same_name(const api_queue_list *node, const vstring &name) {
    for (; node != nullptr; node = node->next)
        if (node->queue.length == name.length && memcmp(node->queue.text, name.body, name.length) == 0) return true;
    return false;
}

api_queue_list *queue_node(const char *text, int32_t length) {
    auto *node = static_cast<api_queue_list *>(calloc(1, sizeof(api_queue_list)));
    if (node == nullptr) return nullptr;
    node->queue.length = std::clamp<int32_t>(length, 0, sizeof node->queue.text);
    memcpy(node->queue.text, text, node->queue.length);
    return node;
}

// ---------------------------------------------------------------- one entry

// A time as its source holds it.
struct entry_time {
    enum { none, seconds, text } form = none;
    os_system_time t = 0;
    char s[kTimeText + 1] = {};
};

struct entry {
    std::string_view channel;
    vstring file, user, host;
    entry_time creation, deferred, expiry, last_try;
    int32_t priority = 0, recipients = 0, size = 0;
    entry() { file.length = user.length = host.length = 0; }
};

entry_time in_seconds(os_system_time t) {
    entry_time e;
    e.form = entry_time::seconds;
    e.t = t;
    return e;
}

entry_time as_text(const char (&s)[kTimeText]) {
    entry_time e;
    e.form = entry_time::text;
    memcpy(e.s, s, kTimeText);
    return e;
}

// The stored priority on the scale 1 to 5.
int32_t priority_item(int32_t p) { return p < 0 ? 1 : p > 4 ? 5 : p + 1; }

// ---------------------------------------------------------------- items

int32_t put_integer(keyword_item_list &e, int32_t value) {
    if (e.item_blength < static_cast<int32_t>(sizeof value)) {
        e.item_length = 0;
        return VORL__BADITEMSIZE;
    }
    memcpy(e.item_address, &value, sizeof value);
    e.item_length = sizeof value;
    return VORL__OK;
}

int32_t put_chars(keyword_item_list &e, std::string_view text) {
    char *out = static_cast<char *>(e.item_address);
    const auto room = static_cast<size_t>(std::max(e.item_blength - 1, 0));
    const size_t n = std::min(text.size(), room);
    if (e.item_blength > 0) {
        if (n > 0) memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    e.item_length = static_cast<int32_t>(n);
    return n < text.size() ? VORL__STRTRU : VORL__OK;
}

int32_t put_time_number(keyword_item_list &e, const entry_time &t) {
    int32_t status = VORL__OK;
    os_system_time value = t.t;
    if (t.form == entry_time::text && os_timestr_to_time(t.s, &value) != 0) {
        value = 0;
        status = VORL__NO;
    }
    if (t.form == entry_time::none) value = 0;
    const int32_t put = put_integer(e, static_cast<int32_t>(value));
    return put == VORL__OK ? status : put;
}

int32_t put_time_text(keyword_item_list &e, const entry_time &t) {
    char text[kTimeText + 1];
    memset(text, ' ', kTimeText);
    text[kTimeText] = '\0';
    if (t.form == entry_time::text) memcpy(text, t.s, kTimeText);
    if (t.form == entry_time::seconds && !os_asctim(text, t.t)) memset(text, ' ', kTimeText);
    return put_chars(e, std::string_view(text, kTimeText));
}

std::string_view view(const vstring &v) {
    return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY))};
}

int32_t deliver(const entry &m, keyword_item_list &e) {
    if (e.item_code < VORL_QC_CHANNEL || e.item_code > VORL_QC_SIZE) return VORL__OK;
    if (e.item_address == nullptr) {
        e.item_length = 0;
        return VORL__BADITEMADDR;
    }
    switch (e.item_code) {
    case VORL_QC_CHANNEL: return put_chars(e, m.channel);
    case VORL_QC_CREATION: return put_time_number(e, m.creation);
    case VORL_QC_CREATION_TEXT: return put_time_text(e, m.creation);
    case VORL_QC_DEFERRED: return put_time_number(e, m.deferred);
    case VORL_QC_DEFERRED_TEXT: return put_time_text(e, m.deferred);
    case VORL_QC_EXPIRY: return put_time_number(e, m.expiry);
    case VORL_QC_EXPIRY_TEXT: return put_time_text(e, m.expiry);
    case VORL_QC_FILENAME: return put_chars(e, view(m.file));
    case VORL_QC_LAST_TRY: return put_time_number(e, m.last_try);
    case VORL_QC_LAST_TRY_TEXT: return put_time_text(e, m.last_try);
    case VORL_QC_USERNAME: return put_chars(e, view(m.user));
    case VORL_QC_PRIORITY: return put_integer(e, priority_item(m.priority));
    case VORL_QC_RECIPIENTS: return put_integer(e, m.recipients);
    case VORL_QC_RECIPIENT_SYSTEM: return put_chars(e, view(m.host));
    default: return put_integer(e, m.size);
    }
}

int32_t fill_items(const entry &m, keyword_item_list *items) {
    return vorl::walk_item_list(items, [&m](keyword_item_list &e) { return deliver(m, e); });
}

// The entry at the end of a listing: numbers 0, texts empty, times blank.
int32_t fill_empty(keyword_item_list *items) {
    const entry none;
    const int32_t status = fill_items(none, items);
    return status == VORL__OK ? VORL__EOF : status;
}

// ---------------------------------------------------------------- job controller

struct channel_node {
    channel_node *next;
    char name[FAT_CHANNEL_MAX + 1];
};

// What the callbacks build while a listing is taken.
struct jbc_listing {
    channel_node *channels = nullptr;
    message_list_t *messages = nullptr;
    const char *current = "";  // the channel whose messages are being listed
};

void copy_field(char *out, size_t room, const char *text, size_t n) {
    n = std::min(n, room - 1);
    if (text != nullptr) memcpy(out, text, n);
    out[text != nullptr ? n : 0] = '\0';
}

void free_messages(message_list_t *m) {
    while (m != nullptr) {
        message_list_t *next = m->next;
        free(m);
        m = next;
    }
}

// A listing's context with the queue directory it names its files in,
// translated once when the snapshot is taken; the handle points at ctx.
struct snapshot {
    qcge_context_t ctx;
    vstring queue;
};

qcge_context_t *take_snapshot() {
    jbc_listing listing;
    FAT_ListChannels(&listing, getchannels);
    while (channel_node *c = listing.channels) {
        listing.channels = c->next;
        listing.current = c->name;
        FAT_ListMessages(&listing, c->name, static_cast<int32_t>(strlen(c->name)), getmessages);
        free(c);
    }
    auto *taken = static_cast<snapshot *>(calloc(1, sizeof(snapshot)));
    if (taken == nullptr) {
        free_messages(listing.messages);
        return nullptr;
    }
    os_get_tailors("VORL_QUEUE", &taken->queue);
    taken->ctx.msgs = taken->ctx.next_msg = listing.messages;
    return &taken->ctx;
}

snapshot *snapshot_of(void *handle) { return reinterpret_cast<snapshot *>(static_cast<qcge_context_t *>(handle)); }

void end_snapshot(void **handle) {
    snapshot *taken = snapshot_of(*handle);
    free_messages(taken->ctx.msgs);
    free(taken);
    *handle = nullptr;
}

// The message's full path: the queue directory, the channel, the
// subdirectory in three digits (none when negative) and the name.
void message_path(const vstring &queue, const message_list_t &m, vstring *path) {
    copyvstring(path, &queue);
    catvstrings(path, m.chan);
    catvstrings(path, "/");
    if (m.subdir >= 0 && m.subdir < 1000) {
        const char sub[] = {static_cast<char>('0' + m.subdir / 100), static_cast<char>('0' + m.subdir / 10 % 10),
                            static_cast<char>('0' + m.subdir % 10), '/', '\0'};
        catvstrings(path, sub);
    } else if (m.subdir >= 1000) {
        char sub[16];
        snprintf(sub, sizeof sub, "%d/", static_cast<int>(m.subdir));
        catvstrings(path, sub);
    }
    catvstrings(path, m.name);
}

int32_t next_from_snapshot(void **handle, keyword_item_list *items) {
    snapshot *taken = snapshot_of(*handle);
    const message_list_t *m = taken->ctx.next_msg;
    if (m == nullptr) {
        end_snapshot(handle);
        return fill_empty(items);
    }
    entry e;
    e.channel = m->chan;
    message_path(taken->queue, *m, &e.file);
    initstrings(&e.user, m->owner);
    initstrings(&e.host, m->host);
    e.creation = in_seconds(m->creation);
    e.deferred = in_seconds(m->due_date);
    e.expiry = in_seconds(m->expiry);
    e.last_try = in_seconds(m->last_try);
    e.priority = m->prio;
    e.recipients = m->recips;
    e.size = m->bytecount;
    taken->ctx.next_msg = m->next;
    return fill_items(e, items);
}

// ---------------------------------------------------------------- directory scan

os_queue_cache_context *start_scan() {
    ch_chancode all;
    memset(all, ' ', sizeof all);
    all[0] = '*';
    char user[36];
    memset(user, ' ', sizeof user);
    const int32_t mark[9] = {kListingMark};
    bigvstring hold;
    hold.length = 0;
    os_queue_cache_context *ctx = nullptr;
    os_qu_init_outbound(&ctx, all, user, TRUE, FALSE, FALSE, kAllFiles, mark, &hold);
    return ctx;
}

// The channel of a queue path, without its padding.
std::string_view channel_of(const vstring &path, ch_chancode channel) {
    memset(channel, ' ', sizeof(ch_chancode));
    os_filename_to_channel(&path, nullptr, channel, nullptr);
    size_t n = sizeof(ch_chancode);
    while (n > 0 && (channel[n - 1] == ' ' || channel[n - 1] == '\0')) --n;
    return {channel, n};
}

int32_t next_from_scan(void **handle, keyword_item_list *items) {
    auto **ctx = reinterpret_cast<os_queue_cache_context **>(handle);
    entry e;
    char creation[kTimeText], expiry[kTimeText], deferred[kTimeText], last_try[kTimeText];
    message_information info{};
    if (os_qu_get_outbound(ctx, &e.file, &e.user, &e.host, creation, expiry, deferred, last_try, &e.recipients,
                           &e.priority, nullptr, &info) != 9) {
        os_qu_free_outbound(ctx);
        os_close_queue_cache();
        return fill_empty(items);
    }
    --(*ctx)->cache_maxfiles;
    ch_chancode channel;
    e.channel = channel_of(e.file, channel);
    e.creation = as_text(creation);
    e.expiry = as_text(expiry);
    e.deferred = as_text(deferred);
    e.last_try = as_text(last_try);
    e.size = info.bc;
    return fill_items(e, items);
}

bool job_controller_mode() { return os_environment.queue_cache_mode == 2; }

}  // namespace

int getchannels(void *context, const char *channel, int32_t channellength, FAT_ChannelState_t) {
    auto *listing = static_cast<jbc_listing *>(context);
    auto *node = static_cast<channel_node *>(calloc(1, sizeof(channel_node)));
    if (node == nullptr) return 0;
    copy_field(node->name, sizeof node->name, channel, static_cast<size_t>(std::max(channellength, 0)));
    node->next = listing->channels;
    listing->channels = node;
    return 1;
}

int getmessages(void *context, const char *host, int32_t subdir, const char *filename, int32_t filenamelength,
                FAT_QueueType_t, int32_t recipients, const char *owner, int32_t priority, int32_t bytecount,
                os_system_time creation, os_system_time last_try, os_system_time due, os_system_time expiry) {
    auto *listing = static_cast<jbc_listing *>(context);
    auto *m = static_cast<message_list_t *>(calloc(1, sizeof(message_list_t)));
    if (m == nullptr) return 0;
    copy_field(m->chan, sizeof m->chan, listing->current, strlen(listing->current));
    copy_field(m->name, sizeof m->name, filename, static_cast<size_t>(std::max(filenamelength, 0)));
    copy_field(m->host, sizeof m->host, host, host != nullptr ? strlen(host) : 0);
    copy_field(m->owner, sizeof m->owner, owner, owner != nullptr ? strlen(owner) : 0);
    m->subdir = subdir;
    m->recips = recipients;
    m->prio = priority;
    m->bytecount = bytecount;
    m->creation = creation;
    m->last_try = last_try;
    m->due_date = due;
    m->expiry = expiry;
    m->next = listing->messages;
    listing->messages = m;
    return 1;
}

int32_t VORLgetQueueInfo(api_queue_list **list) {
    if (list == nullptr) return VORL__BADCONTEXT;
    *list = nullptr;
    if (!vorl::has_state(vorl::mm)) return VORL__NO;
    api_queue_list *head = queue_node("MAIL$BATCH", 10);
    if (head == nullptr) return VORL__INSVIRMEM;
    const mm_master_record *master = mm_master_table;
    const int32_t channels = master != nullptr ? master->channel_table_use : 0;
    for (int32_t i = 0; i < channels; ++i) {
        for (const int32_t slot : master->channel_table[i].queue) {
            if (slot == 0) continue;
            vstring name;
            name.length = 0;
            mm_get_pool_string(&name, slot);
            if (name.length <= 0) continue;
            for (int32_t k = 0; k < name.length; ++k)
                name.body[k] = static_cast<char>(upper_case(static_cast<unsigned char>(name.body[k])));
            if (same_name(head, name)) continue;
            api_queue_list *node = queue_node(name.body, name.length);
            if (node == nullptr) continue;
            node->next = head;
            head = node;
        }
    }
    *list = head;
    return VORL__OK;
}

int32_t VORLdisposeQueueInfo(api_queue_list *list) {
    while (list != nullptr) {
        api_queue_list *next = list->next;
        free(list);
        list = next;
    }
    return VORL__OK;
}

int32_t VORLqueueCacheGetEntry(void **handle, keyword_item_list *items, int, int, int, int) {
    if (handle == nullptr) return VORL__BADCONTEXT;
    if (*handle == nullptr) {
        *handle = job_controller_mode() ? static_cast<void *>(take_snapshot()) : static_cast<void *>(start_scan());
        if (*handle == nullptr) return job_controller_mode() ? VORL__INSVIRMEM : VORL__NO;
    }
    return job_controller_mode() ? next_from_snapshot(handle, items) : next_from_scan(handle, items);
}

int32_t VORL_queue_cache_get_entry(void **handle, keyword_item_list *items) {
    return VORLqueueCacheGetEntry(handle, items, 0, 0, 0, 0);
}

int32_t VORL_queue_cache_end(void **handle) {
    if (handle == nullptr || *handle == nullptr) return VORL__OK;
    if (job_controller_mode()) {
        end_snapshot(handle);
    } else {
        os_qu_free_outbound(reinterpret_cast<os_queue_cache_context **>(handle));
        os_close_queue_cache();
    }
    return VORL__OK;
}

int32_t VORLqueueCacheEnd(void **handle) { return VORL_queue_cache_end(handle); }
