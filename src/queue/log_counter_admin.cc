// log_counter_admin.cc - clearing the shared counters and recounting the
// stored messages of every channel from the queue.
//
// log_data_clear zeroes, with bit value 1, every node's message counters
// and its accumulated, rejected and failed connection counts (the current
// connection counts stay); with bit value 2 the current connection counts
// and the table of open connections.  Nodes are never removed.
//
// log_reset_counters tallies the queue per channel - through the job
// controller's message listing in queue cache mode 2, otherwise through a
// scan of the queue directories - then sets every node's stored counters
// to 0 and the tallied channels' to their tallies, adding nodes for
// channels not yet in the tree.  A listing that restarts on a new
// connection may hand a message twice; it is then counted twice.
//
// log_create_counter_db and log_clear_counter_db have nothing to do: the
// counters exist only in the shared section.
//
// Interface (vorl/queue/counters.h): log_data_clear, log_reset_counters,
// log_create_counter_db, log_clear_counter_db.
// Diagnostics (with log_debug): "Error getting channel lock 0x%08lx in
// log_data_clear\n", "Error getting channel association lock 0x%08lx in
// log_data_clear\n", "Error getting association lock 0x%08lx in
// log_data_clear\n", "Error getting channel lock 0x%08lx in
// zero_counter_db\n", "Error getting channel lock 0x%08lx in
// inner_zero_node\n".
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "queue/counters_internal.h"
#include "vorl/fat.h"
#include "vorl/os/environment.h"
#include "vorl/os/system.h"
#include "vorl/queue_cache.h"

namespace {

constexpr int32_t kTallyTable = 1000;
constexpr int32_t kScanMagic = 87654321;

// Every node from 2 to the limit, whether in the tree or free: clearing
// touches counters only, never links.
template <typename Change>
void each_node(Change change) {
    const int32_t limit = log_channel_node_limit();
    for (int32_t i = 2; i <= limit; ++i) change(log_channel_data->tree[i]);
}

bool clear_message_counters() {
    int32_t *lock = &log_channel_data->misc.lock;
    if (!log_take_section_lock(false)) {
        log_debug_lock_failure("Error getting channel lock 0x%08lx in log_data_clear\n", lock);
        return false;
    }
    each_node([](log_channel_node &node) {
        memset(&node.info.cstats, 0, sizeof node.info.cstats);
        log_channel_astats &a = node.astats;
        a.accuminboundassocs = a.rejectedinboundassocs = a.failedinboundassocs = 0;
        a.accumoutboundassocs = a.rejectedoutboundassocs = a.failedoutboundassocs = 0;
    });
    log_release_lock(lock);
    return true;
}

bool clear_connections() {
    if (log_channel_data != nullptr) {
        int32_t *lock = &log_channel_data->misc.lock;
        if (!log_take_section_lock(false)) {
            log_debug_lock_failure("Error getting channel association lock 0x%08lx in log_data_clear\n", lock);
            return false;
        }
        each_node([](log_channel_node &node) {
            node.astats.currentinboundassocs = 0;
            node.astats.currentoutboundassocs = 0;
        });
        log_release_lock(lock);
    }
    int32_t *lock = &log_association_data->lock;
    if (!log_take_lock(lock, false)) {
        log_debug_lock_failure("Error getting association lock 0x%08lx in log_data_clear\n", lock);
        return false;
    }
    log_association_table_clear(log_association_data);
    log_release_lock(lock);
    return true;
}

// The stored-message tally of one channel.
struct channel_data {
    ch_chancode channel;
    int32_t messages, recipients, volume;
    channel_data *next;
};

// The tally of a recount: a fixed table, then a chain on its last record.
class Tally {
  public:
    Tally() : table_(kTallyTable) {}
    ~Tally() {
        for (channel_data *c = chain_; c != nullptr;) {
            channel_data *next = c->next;
            free(c);
            c = next;
        }
    }
    Tally(const Tally &) = delete;
    Tally &operator=(const Tally &) = delete;

    void add(const char *channel, int32_t recipients, int32_t volume) {
        channel_data *record = find(channel);
        if (record == nullptr) return;
        record->messages += 1;
        record->recipients += recipients;
        record->volume += volume;
    }

    // The records, the table first and then the chain.
    template <typename Visit>
    void each(Visit visit) {
        for (int32_t i = 0; i < used_; ++i) visit(table_[i]);
        for (channel_data *c = chain_; c != nullptr; c = c->next) visit(*c);
    }

  private:
    // The record of the channel (its full 32 characters), made zero when
    // new; null when no memory is left for it.
    channel_data *find(const char *channel) {
        if (last_ != nullptr && memcmp(last_->channel, channel, sizeof(ch_chancode)) == 0) return last_;
        channel_data *found = nullptr;
        each([&](channel_data &c) {
            if (found == nullptr && memcmp(c.channel, channel, sizeof(ch_chancode)) == 0) found = &c;
        });
        if (found == nullptr) found = make();
        if (found != nullptr) memcpy(found->channel, channel, sizeof(ch_chancode));
        last_ = found;
        return found;
    }

    channel_data *make() {
        if (used_ < kTallyTable) return &table_[used_++];
        auto *c = static_cast<channel_data *>(calloc(1, sizeof(channel_data)));
        if (c == nullptr) return nullptr;
        *chain_end_ = c;
        chain_end_ = &c->next;
        return c;
    }

    std::vector<channel_data> table_;
    int32_t used_ = 0;
    channel_data *chain_ = nullptr;
    channel_data **chain_end_ = &chain_;
    channel_data *last_ = nullptr;
};

// The channel name blank-padded to 32 characters.
void padded_channel(const char *text, size_t length, ch_chancode out) {
    memset(out, ' ', sizeof(ch_chancode));
    memcpy(out, text, length < sizeof(ch_chancode) ? length : sizeof(ch_chancode));
}

struct listing {
    std::vector<int32_t> recipients, sizes;
};

int collect_message(void *context, const char *, int32_t, const char *, int32_t, FAT_QueueType_t,
                    int32_t recipients, const char *, int32_t, int32_t bytecount, os_system_time,
                    os_system_time, os_system_time, os_system_time) {
    auto *messages = static_cast<listing *>(context);
    messages->recipients.push_back(recipients);
    messages->sizes.push_back(bytecount);
    return 1;
}

void tally_job_controller(Tally &tally) {
    const int32_t configured = log_configured_channel_count();
    for (int32_t i = 0; i < configured; ++i) {
        const char *code = log_configured_channel(i);
        size_t length = 0;
        while (length < sizeof(ch_chancode) && code[length] != ' ' && code[length] != '\0') ++length;
        listing messages;
        FAT_ListMessages(&messages, code, static_cast<int32_t>(length), collect_message);
        if (messages.sizes.empty()) continue;
        ch_chancode channel;
        padded_channel(code, length, channel);
        for (size_t m = 0; m < messages.sizes.size(); ++m) tally.add(channel, messages.recipients[m], messages.sizes[m]);
    }
    FAT_Close();
}

// False when the queue cannot be scanned.
bool tally_scan(Tally &tally) {
    ch_chancode every;
    padded_channel("*", 1, every);
    char no_user[36];
    memset(no_user, ' ', sizeof no_user);
    int32_t magic[9] = {kScanMagic};
    bigvstring hold{};
    os_queue_cache_context *context = nullptr;
    os_qu_init_outbound(&context, every, no_user, TRUE, FALSE, FALSE, 2147483647, magic, &hold);
    if (context == nullptr) return false;
    vstring filename{};
    int32_t recipients = 0;
    message_information info{};
    while (os_qu_get_outbound(&context, &filename, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &recipients, nullptr, nullptr, &info) == 9) {
        ch_chancode channel;
        memset(channel, ' ', sizeof channel);
        os_filename_to_channel(&filename, nullptr, channel, nullptr);
        tally.add(channel, recipients, info.bc);
    }
    os_qu_free_outbound(&context);
    return true;
}

void set_stored(log_channel_node &node, int32_t messages, int32_t recipients, int32_t volume) {
    node.info.cstats.storedmessages = messages;
    node.info.cstats.storedrecipients = recipients;
    node.info.cstats.storedvolume = volume;
}

// The stored counters of every node in the tree to 0, each under its own
// lock within the section lock.
void zero_stored_counters() {
    int32_t *lock = &log_channel_data->misc.lock;
    if (!log_take_section_lock(false)) {
        log_debug_lock_failure("Error getting channel lock 0x%08lx in zero_counter_db\n", lock);
        return;
    }
    log_channel_in_order(log_channel_node_limit(), [](int32_t x) {
        log_channel_node &node = log_channel_data->tree[x];
        if (log_take_lock(&node.lock, true)) {
            set_stored(node, 0, 0, 0);
            log_release_lock(&node.lock);
        } else {
            log_debug_lock_failure("Error getting channel lock 0x%08lx in inner_zero_node\n", &node.lock);
        }
        return true;
    });
    log_release_lock(lock);
}

void store_tallies(Tally &tally) {
    tally.each([](const channel_data &c) {
        const int32_t x = log_channel_data_insert(c.channel, TRUE);
        log_channel_node *node = log_channel_node_at(x, log_channel_node_limit());
        if (x < 2 || node == nullptr || !log_take_lock(&node->lock, true)) return;
        set_stored(*node, c.messages, c.recipients, c.volume);
        log_release_lock(&node->lock);
    });
}

}  // namespace

boolean log_data_clear(int32_t what) {
    boolean result = TRUE;
    if ((what & 1) != 0 && log_channel_data != nullptr && !clear_message_counters()) result = FALSE;
    if ((what & 2) != 0 && log_association_data != nullptr) result = clear_connections() ? TRUE : FALSE;
    return result;
}

int32_t log_reset_counters(boolean recreate) {
    if (recreate && !log_data_clear(3)) return -1;
    Tally tally;
    if (os_environment.queue_cache_mode == 2)
        tally_job_controller(tally);
    else if (!tally_scan(tally))
        return -2;
    if (log_channel_data != nullptr) {
        zero_stored_counters();
        store_tallies(tally);
    }
    os_close_queue_cache();
    return 1;
}

void log_create_counter_db(void) {}

void log_clear_counter_db(void) {}
