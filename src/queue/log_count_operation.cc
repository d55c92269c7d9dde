// log_count_operation.cc - counting one operation of the message log into
// the shared channel counters.
//
// The entries are tallied per channel first (at most 256 channels, in the
// order of first use, the first entry's source channel first), so that an
// operation counts a message once per channel and every recipient once;
// then each channel's tally is merged into its node under the node's lock,
// which is taken once per channel and never together with another.
//
// By action letter (either case, so "q" counts as "Q"): E counts a
// submission on the first channel and a reception that stores the
// recipients on the second; D a delivery, R a failure, Z an attempt that
// takes the recipients out of the queue, all on the first channel; J a
// rejection and Q an attempt that leaves them queued.  Messages and
// volumes are set once per operation, recipients added one per entry.
// An operation that takes recipients out of a channel's queue also counts
// its queue time (now less the message's start, when both are known) and
// its size into the bins of log_delays and log_sizes; a first attempt
// (the file's last component begins with "zz" in either case) counts
// those into the first-attempt counters as well.
//
// Interface (queue/connections_internal.h): log_count_operation,
// log_counting_node, log_count_add.
// Diagnostics: with log_debug, "Error channel lock 0x%08lx in
// log_make_entries\n", and for each channel whose stored count goes down
// the log and message times.
#include <string.h>

#include <atomic>
#include <memory>
#include <vector>

#include "queue/connections_internal.h"
#include "queue/counters_internal.h"
#include "vorl/os/time.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace {

constexpr size_t max_records = 256;
constexpr size_t kNameBytes = 32;
constexpr int32_t bins = 5;

struct channel_stats {
    ch_chancode name;
    bool incrstored;
    bool decrstored;
    log_channel_cstats stats;
};

struct Tally {
    std::vector<channel_stats> records;
    size_t last[2] = {0, 0}; // the record found last for each side, plus one

    // The record of the channel (side 0 the first, 1 the second channel),
    // made when new and room is left; null otherwise.
    channel_stats *find(const char *name, int side) {
        const size_t hint = last[side];
        if (hint != 0 && memcmp(records[hint - 1].name, name, sizeof(ch_chancode)) == 0) return &records[hint - 1];
        for (size_t i = 0; i < records.size(); ++i)
            if (memcmp(records[i].name, name, sizeof(ch_chancode)) == 0) {
                last[side] = i + 1;
                return &records[i];
            }
        if (records.size() >= max_records) return nullptr;
        channel_stats made{};
        memcpy(made.name, name, sizeof(ch_chancode));
        records.push_back(made);
        last[side] = records.size();
        return &records.back();
    }
};

bool first_attempt(const vstring *filename) {
    if (filename == nullptr || filename->length < 2) return false;
    int32_t start = filename->length;
    while (start > 0 && filename->body[start - 1] != '/') --start;
    if (filename->length - start < 2) return false;
    const char *c = filename->body + start;
    return (c[0] == 'z' || c[0] == 'Z') && (c[1] == 'z' || c[1] == 'Z');
}

// The first channel's changes of a letter; the counters are those of one
// kind (messages, volume, recipients); taken_out when the recipients
// leave the queue.
struct Kind {
    char letter;
    int32_t log_channel_cstats::*messages;
    int32_t log_channel_cstats::*volume;
    int32_t log_channel_cstats::*recipients;
    bool taken_out;
};

using S = log_channel_cstats;
constexpr Kind kinds[] = {
    {'E', &S::submittedmessages, &S::submittedvolume, &S::submittedrecipients, false},
    {'D', &S::deliveredmessages, &S::deliveredvolume, &S::deliveredrecipients, true},
    {'R', &S::failedmessages, &S::failedvolume, &S::failedrecipients, true},
    {'J', &S::rejectedmessages, &S::rejectedvolume, &S::rejectedrecipients, false},
    {'Q', &S::attemptedmessages, &S::attemptedvolume, &S::attemptedrecipients, false},
    {'Z', &S::attemptedmessages, &S::attemptedvolume, &S::attemptedrecipients, true},
};

void tally_entry(Tally &tally, const log_entry_type *e, int32_t log_size, bool first_time) {
    char letter = e->action;
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    const Kind *kind = nullptr;
    for (const Kind &k : kinds)
        if (k.letter == letter) kind = &k;
    if (kind == nullptr) return;
    if (channel_stats *r = tally.find(e->source_channel, 0)) {
        r->stats.*(kind->messages) = 1;
        r->stats.*(kind->volume) = log_size;
        r->stats.*(kind->recipients) += 1;
        if (kind->taken_out) {
            r->stats.storedrecipients -= 1;
            r->decrstored = true;
        }
        if (letter == 'D' && first_time) r->stats.deliveredfirstmessages = 1;
    }
    if (letter != 'E') return;
    if (channel_stats *r = tally.find(e->dest_channel, 1)) {
        r->stats.receivedmessages = 1;
        r->stats.receivedvolume = log_size;
        r->stats.receivedrecipients += 1;
        r->stats.storedrecipients += 1;
        r->incrstored = true;
    }
}

// The first bin (1 to 5) whose threshold the value does not pass; 0 when
// it passes all five.
int32_t bin_of(int32_t value, const int32_t *thresholds) {
    for (int32_t i = 0; i < bins; ++i)
        if (value <= thresholds[i]) return i + 1;
    return 0;
}

struct Removal {
    int32_t size_bin;
    int32_t queue_time; // -1 unknown
    int32_t queue_time_bin;
};

Removal removal_of(int32_t log_size, const log_misc *misc) {
    Removal out{bin_of(log_size, log_settings.log_sizes), -1, 0};
    os_system_time now = 0;
    const int32_t start = misc != nullptr ? misc->message_start_time : 0;
    const bool have_now = os_current_time(&now) && now != 0;
    if (have_now && start != 0 && static_cast<int64_t>(static_cast<uint32_t>(start)) <= static_cast<int64_t>(now))
        out.queue_time = static_cast<int32_t>(static_cast<int64_t>(now) - static_cast<uint32_t>(start));
    if (out.queue_time >= 0) out.queue_time_bin = bin_of(out.queue_time, log_settings.log_delays);
    if (log_debug) {
        vstring dates{};
        initstrings(&dates, "Log time = ");
        os_catdatetime_time(&dates, now, 0);
        catvstrings(&dates, ", message time = ");
        os_catdatetime_time(&dates, static_cast<os_system_time>(start), 0);
        debug_write_line("%.*s\n", static_cast<int>(dates.length), dates.body);
        debug_write_line("Log time = %d, message time = %d, queue time = %d\n", static_cast<int>(now),
                         static_cast<int>(start), static_cast<int>(out.queue_time));
    }
    return out;
}

void count_queue_time(int32_t &count, int32_t &time, int32_t *count_bins, int32_t *time_bins, const Removal &r) {
    log_count_add(&count, 1);
    log_count_add(&time, r.queue_time);
    if (r.queue_time_bin == 0) return;
    log_count_add(&count_bins[r.queue_time_bin - 1], 1);
    log_count_add(&time_bins[r.queue_time_bin - 1], r.queue_time);
}

// Adds the record to the node, in the order the counters are defined to
// change.
void merge(log_channel_cstats &n, const channel_stats &rec, int32_t log_size, bool first_time, const Removal &rm) {
    const log_channel_cstats &t = rec.stats;
    log_count_add(&n.receivedmessages, t.receivedmessages);
    log_count_add(&n.submittedmessages, t.submittedmessages);
    if (rec.incrstored) {
        log_count_add(&n.storedmessages, 1);
        log_count_add(&n.storedvolume, log_size);
    }
    if (rec.decrstored) {
        if (rm.queue_time >= 0) {
            count_queue_time(n.deliveredqueuecount, n.deliveredqueuetime, n.deliveredqueuecountbins,
                             n.deliveredqueuetimebins, rm);
            if (first_time)
                count_queue_time(n.deliveredfirstqueuecount, n.deliveredfirstqueuetime,
                                 n.deliveredfirstqueuecountbins, n.deliveredfirstqueuetimebins, rm);
        }
        if (rm.size_bin != 0) log_count_add(&n.deliveredvolumebins[rm.size_bin - 1], 1);
        log_count_add(&n.storedmessages, -1);
        log_count_add(&n.storedvolume, -log_size);
    }
    for (int32_t S::*c : {&S::deliveredmessages, &S::deliveredfirstmessages, &S::rejectedmessages,
                          &S::failedmessages, &S::attemptedmessages, &S::submittedvolume, &S::receivedvolume,
                          &S::deliveredvolume, &S::rejectedvolume, &S::failedvolume, &S::attemptedvolume,
                          &S::submittedrecipients, &S::receivedrecipients, &S::storedrecipients,
                          &S::deliveredrecipients, &S::rejectedrecipients, &S::failedrecipients,
                          &S::attemptedrecipients, &S::jobcount, &S::jobmessages})
        log_count_add(&(n.*c), t.*c);
}

// The nodes this thread found, by name.  A node never moves, is never
// removed and keeps its name while the section lives, so a node once
// found under the section lock is the channel's node from then on and
// later counts need not take the section lock to find it again; the
// node's name is compared before a remembered index is used, which also
// catches a section replaced at the same address.  At most 512 names are
// kept (the tree holds 256 nodes); a full table starts over, and so does
// a different section.
class NodeMemo {
  public:
    int32_t find(const log_channel_data_record *section, const char *key) {
        if (section != section_) {
            clear();
            section_ = section;
        }
        for (size_t i = slot_of(key);; i = (i + 1) & kMask) {
            const Entry &e = entries_[i];
            if (e.index == 0) return 0;
            if (memcmp(e.name, key, kNameBytes) == 0) return e.index;
        }
    }

    void remember(const char *key, int32_t index) {
        if (used_ >= kSlots * 3 / 4) clear();
        for (size_t i = slot_of(key);; i = (i + 1) & kMask) {
            Entry &e = entries_[i];
            if (e.index != 0 && memcmp(e.name, key, kNameBytes) != 0) continue;
            if (e.index == 0) ++used_;
            memcpy(e.name, key, kNameBytes);
            e.index = index;
            return;
        }
    }

  private:
    static constexpr size_t kSlots = 512;
    static constexpr size_t kMask = kSlots - 1;
    struct Entry {
        char name[kNameBytes];
        int32_t index;
    };

    static size_t slot_of(const char *key) {
        uint64_t h = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i < kNameBytes; i += 8) {
            uint64_t w;
            memcpy(&w, key + i, sizeof w);
            h = (h ^ w) * 0xff51afd7ed558ccdull;
        }
        return static_cast<size_t>(h >> 55) & kMask;
    }

    void clear() {
        for (Entry &e : entries_) e.index = 0;
        used_ = 0;
    }

    const log_channel_data_record *section_ = nullptr;
    size_t used_ = 0;
    Entry entries_[kSlots]{};
};

NodeMemo &node_memo() {
    thread_local std::unique_ptr<NodeMemo> memo = std::make_unique<NodeMemo>();
    return *memo;
}

}  // namespace

void log_count_add(int32_t *counter, int32_t delta) {
    if (delta != 0) std::atomic_ref<int32_t>(*counter).fetch_add(delta, std::memory_order_relaxed);
}

log_channel_node *log_counting_node(const char *name) {
    log_channel_data_record *section = log_channel_data;
    if (section == nullptr || name == nullptr) return nullptr;
    NodeMemo &memo = node_memo();
    char key[kNameBytes + 1] = {};
    strncpy(key, name, kNameBytes);
    const int32_t limit = log_channel_node_limit();
    const int32_t known = memo.find(section, key);
    if (known >= 1 && known <= limit && memcmp(section->tree[known].info.name, key, kNameBytes) == 0)
        return &section->tree[known];
    const int32_t index = log_channel_data_insert(name, TRUE);
    if (index < 1 || index > log_channel_node_limit()) return nullptr;
    memo.remember(key, index);
    return &log_channel_data->tree[index];
}

void log_count_operation(const log_entry_type *entries, int32_t log_size, const vstring *filename,
                         const log_misc *misc) {
    if (entries == nullptr) return;
    const bool first_time = first_attempt(filename);
    Tally tally;
    tally.records.reserve(8);
    tally.find(entries->source_channel, 0);
    for (const log_entry_type *e = entries; e != nullptr; e = e->next) tally_entry(tally, e, log_size, first_time);
    for (const channel_stats &rec : tally.records) {
        log_channel_node *node = log_counting_node(rec.name);
        if (node == nullptr) continue;
        const Removal rm = rec.decrstored ? removal_of(log_size, misc) : Removal{0, -1, 0};
        if (!log_take_lock(&node->lock, true)) {
            if (log_debug)
                debug_write_line("Error channel lock 0x%08lx in log_make_entries\n",
                                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&node->lock)));
            continue;
        }
        merge(node->info.cstats, rec, log_size, first_time, rm);
        log_release_lock(&node->lock);
    }
}
