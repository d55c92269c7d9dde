// queue_cache_batch.cc - the batch of a directory scan iteration: which
// files of the scan are accepted and in what order they leave the batch.
//
// The batch holds up to OS_QUEUE_CACHE_BATCH entries in the records of
// sort_buffer; positions 1 to sort_count of sort_reference name them in
// ascending order, so the best entry sits at position sort_count.  Entries
// leave it in this order, each key deciding only between entries equal in
// the keys before it: channel name (greater first), qclass (greater
// first), retries (greater first: fewer attempts made), priority (greater
// first), recipient system (greater first), creation time (earlier first),
// file name (smaller first).  A new entry that equals another in every key
// stays above it.
//
// A file of the scan is accepted when it passes, in this order, the owner,
// file name, system, priority, deferral, this-cycle, tried and since tests,
// and was not handed out earlier in the iteration.  A name that does not
// fit the 34-character file name field, or that holds a blank, cannot be
// handed out whole and is passed over.
//
// Interface (queue/queue_cache_internal.h): compare_entries, insert_entry,
// accept_next_file, retries_of.
//
// Diagnostics: with os_environment.debug set, one trace line per file
// passed over ("  Username mismatch -- entry ignored..", "NAME: did not
// match file name filter -- entry ignored.", ...), "Returning entry for
// file NAME" per file accepted and "No more entries." at the end of the
// scan.
#include <string.h>

#include <algorithm>

#include "queue/queue_cache_internal.h"
#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/names.h"
#include "vorl/os/search.h"
#include "vorl/os/system.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace vorl::queue_cache {

namespace {

// The priority of every file a scan finds.
constexpr int16_t kScanPriority = 3;

bool debugging() { return os_environment.debug != 0; }

int compare_bytes(const char *a, const char *b, size_t n) { return memcmp(a, b, n); }

template <class T>
int compare_values(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

os_queue_cache_sort_buffer_rec &record_at(os_queue_cache_context *ctx, int32_t position) {
    return ctx->sort_buffer[ctx->sort_reference[position - 1] - 1];
}

vstring counted(std::string_view text) {
    vstring v;
    initstring(&v, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
    return v;
}

bool matches(const vstring &pattern, std::string_view text) {
    const vstring target = counted(text);
    return match_wild(&pattern, &target, TRUE, FALSE, '$', nullptr) != FALSE;
}

// The entry a scanned path stands for, with the defaults of a scan.
bool fill_from_path(const vstring &path, os_queue_cache_record *entry) {
    memset(entry, 0, sizeof *entry);
    vstring leaf;
    os_filename_to_channel(&path, &leaf, entry->channel, &entry->subdir);
    const std::string_view name(leaf.body, static_cast<size_t>(text_length(leaf)));
    memset(entry->filename, ' ', sizeof entry->filename);
    memset(entry->recipient_system, ' ', sizeof entry->recipient_system);
    memset(entry->username, ' ', sizeof entry->username);
    entry->creation = os_get_time_since_epoch();
    entry->priority = kScanPriority;
    if (name.empty() || name.size() > sizeof entry->filename || name.find(' ') != std::string_view::npos) {
        if (debugging())
            os_write_message("%.*s: file name cannot be handed out -- entry ignored.", static_cast<int>(name.size()),
                             name.data());
        return false;
    }
    memcpy(entry->filename, name.data(), name.size());
    return true;
}

// The tests a scanned entry must pass; false, traced, at the first that
// rejects it.
bool passes_tests(const os_queue_cache_context *ctx, const os_queue_cache_record &e) {
    const std::string_view name = field_text(e.filename, sizeof e.filename);
    const std::string_view system = field_text(e.recipient_system, sizeof e.recipient_system);
    const auto start = static_cast<os_system_time>(ctx->cache_start);
    const int name_len = static_cast<int>(name.size());
    const char *why = nullptr;
    if (ctx->cache_username[0] != ' ' && memcmp(e.username, ctx->cache_username, sizeof e.username) != 0) {
        why = "  Username mismatch -- entry ignored..";
    } else if (ctx->cache_name_filter.length > 0 && !matches(ctx->cache_name_filter, name)) {
        if (debugging())
            os_write_message("%.*s: did not match file name filter -- entry ignored.", name_len, name.data());
        return false;
    } else if (ctx->cache_system_filter.length > 0 && !system.empty() && !matches(ctx->cache_system_filter, system)) {
        if (debugging())
            os_write_message("%.*s: did not match system name filter -- entry ignored.",
                             static_cast<int>(system.size()), system.data());
        return false;
    } else if (e.priority < ctx->cache_min_prio || e.priority > ctx->cache_max_prio) {
        if (debugging()) os_write_message("%d: Priority parameter check failed -- entry ignored.", e.priority);
        return false;
    } else if (ctx->cache_check_deferred && e.deferred > start) {
        why = "Deferred date/time check failed -- entry ignored.";
    } else if (e.last_try > start) {
        why = "Already processed during this cycle -- entry ignored.";
    } else if (ctx->cache_since_matters && ctx->cache_name_filter.length <= 0 && e.last_try != 0) {
        why = "Already tried once; not valid for immediate processing.";
    } else if (ctx->cache_since_matters && e.creation < ctx->cache_since) {
        why = "Since parameter check failed -- entry ignored.";
    } else if (handed_out(ctx, unique_part(e.filename, sizeof e.filename))) {
        if (debugging())
            os_write_message("%.*s: already handed out in this iteration -- entry ignored.", name_len, name.data());
        return false;
    }
    if (why != nullptr) {
        if (debugging()) os_write_message("%s", why);
        return false;
    }
    return true;
}

}  // namespace

int32_t retries_of(const char *filename) { return 36 * charconv(filename[0]) + charconv(filename[1]); }

int compare_entries(const os_queue_cache_sort_buffer_rec &a, const os_queue_cache_sort_buffer_rec &b) {
    const os_queue_cache_record &x = a.entry_, &y = b.entry_;
    if (int c = compare_bytes(x.channel, y.channel, sizeof x.channel)) return c;
    if (int c = compare_values(a.qclass, b.qclass)) return c;
    if (int c = compare_values(a.retries, b.retries)) return c;
    if (int c = compare_values(x.priority, y.priority)) return c;
    if (int c = compare_bytes(x.recipient_system, y.recipient_system, sizeof x.recipient_system)) return c;
    if (int c = compare_values(b.creation_time, a.creation_time)) return c;
    return compare_bytes(y.filename, x.filename, sizeof x.filename);
}

void insert_entry(os_queue_cache_context *ctx) {
    int32_t position = ctx->sort_count;
    const int32_t moving = ctx->sort_reference[position - 1];
    const os_queue_cache_sort_buffer_rec &entry = ctx->sort_buffer[moving - 1];
    for (; position > 1 && compare_entries(record_at(ctx, position - 1), entry) > 0; --position)
        ctx->sort_reference[position - 1] = ctx->sort_reference[position - 2];
    ctx->sort_reference[position - 1] = moving;
}

bool accept_next_file(os_queue_cache_context *ctx, os_queue_cache_sort_buffer_rec *rec) {
    for (;;) {
        // The entry's times are its own (the scan's are not asked for), so
        // a file is examined only for the since filter.
        vstring path;
        if (os_qu_get_dir(ctx, &path, nullptr, nullptr, nullptr, nullptr) != 0) {
            if (debugging()) os_write_message("No more entries.");
            return false;
        }
        ctx->cache_get = 1;
        if (!fill_from_path(path, &rec->entry_) || !passes_tests(ctx, rec->entry_)) continue;
        rec->creation_time = static_cast<int32_t>(rec->entry_.creation);
        rec->qclass = rec->entry_.creation >= ctx->cache_since ? 1 : 0;
        rec->retries = retries_of(rec->entry_.filename);
        if (debugging()) {
            const std::string_view name = field_text(rec->entry_.filename, sizeof rec->entry_.filename);
            os_write_message("Returning entry for file %.*s", static_cast<int>(name.size()), name.data());
        }
        return true;
    }
}

}  // namespace vorl::queue_cache
