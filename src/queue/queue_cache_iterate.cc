// queue_cache_iterate.cc - iterating over the message files of a channel.
//
// os_qu_init_outbound prepares one channel's iteration in its context
// (allocating it on a null pointer), os_qu_get_outbound hands out the next
// file and os_qu_free_outbound gives an iteration up.  In queue cache mode
// 2 the next file is asked of the job controller (queue_cache_fetch.cc);
// in mode 1 it is the best of a batch of up to 200 files of the process's
// directory scan (queue_cache_batch.cc), topped up from the scan before
// each file is handed out; in any other mode there is none.  Outside mode
// 2 the call that finds nothing more frees the context and sets the
// caller's pointer to null.
//
// A context whose scan was taken over by another channel's context
// re-initialises itself on its next call with its own settings and starts
// its scan over, keeping the record of the files it already handed out,
// which only the caller's own initialisation clears.
//
// Interface (vorl/queue_cache.h): os_qu_init_outbound, os_qu_get_outbound,
// os_qu_free_outbound.
//
// Diagnostics: with os_environment.debug set, "Maxfiles limit reached; no
// more entries will be returned.", "Cache not open; no entries to
// return." and "No more entries." when an iteration ends.
#include <string.h>

#include <algorithm>

#include "queue/queue_cache_internal.h"
#include "util/vstring_impl.h"
#include "vorl/fat.h"
#include "vorl/os/debug.h"
#include "vorl/os/names.h"
#include "vorl/os/search.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

namespace vorl::queue_cache {

namespace {

constexpr size_t kChannelLength = sizeof(ch_chancode);
constexpr size_t kUsernameLength = sizeof(os_queue_cache_context::cache_username);
constexpr size_t kSystemLength = sizeof(shortalfa);

bool debugging() { return os_environment.debug != 0; }

bool is_open(os_database_states state) { return state == opened || state == openedwrite; }

// Copies a fixed field of up to size characters, ending at a NUL, padded
// with blanks.
void copy_padded(char *dest, const char *source, size_t size) {
    size_t n = 0;
    if (source != nullptr)
        while (n < size && source[n] != '\0') ++n;
    memmove(dest, source, n);
    memset(dest + n, ' ', size - n);
}

void end_iteration(os_queue_cache_context **cache_context) {
    free_context(*cache_context);
    *cache_context = nullptr;
}

// The context starts its iteration over with its own settings.
void reinitialise(os_queue_cache_context **cache_context) {
    os_queue_cache_context *ctx = *cache_context;
    char channel[kChannelLength], username[kUsernameLength];
    memcpy(channel, ctx->cache_channel, sizeof channel);
    memcpy(username, ctx->cache_username, sizeof username);
    int32_t magic[9];
    memcpy(magic, ctx->cache_sequence, sizeof magic);
    const bigvstring hold_list = ctx->cache_hold_list;
    init_outbound(cache_context, channel, username, ctx->cache_since_matters ? FALSE : TRUE,
                  ctx->cache_check_deferred, username[0] != ' ' ? TRUE : FALSE, ctx->cache_maxfiles, magic,
                  &hold_list, true);
}

// Fills the free records of the batch from the scan.
void top_up(os_queue_cache_context *ctx) {
    while (ctx->sort_count < OS_QUEUE_CACHE_BATCH && ctx->cache_get >= 0) {
        os_queue_cache_sort_buffer_rec &rec = ctx->sort_buffer[ctx->sort_reference[ctx->sort_count] - 1];
        if (!accept_next_file(ctx, &rec)) {
            ctx->cache_get = -1;
            break;
        }
        ++ctx->sort_count;
        insert_entry(ctx);
    }
}

// The recipient system equals the preferred one, without regard to case;
// the system ends at 40 characters or a blank.
bool ranked(const os_queue_cache_record &e, const vstring &rank) {
    const auto n = static_cast<size_t>(rank.length);
    auto folded = [](char c) { return lower_case(static_cast<unsigned char>(c)); };
    for (size_t i = 0; i < n; ++i)
        if (folded(e.recipient_system[i]) != folded(rank.body[i])) return false;
    return n == kSystemLength || e.recipient_system[n] == ' ';
}

// An entry of the preferred system found below the top moves to the top;
// the entries above its position move down by one, so the batch stays in
// order.
void prefer_ranked_system(os_queue_cache_context *ctx) {
    const vstring &rank = ctx->cache_system_rank;
    if (rank.length < 1 || rank.length > static_cast<int32_t>(kSystemLength) || ctx->sort_count <= 1) return;
    for (int32_t p = ctx->sort_count; p >= 1; --p) {
        if (!ranked(ctx->sort_buffer[ctx->sort_reference[p - 1] - 1].entry_, rank)) continue;
        std::rotate(ctx->sort_reference + p - 1, ctx->sort_reference + p, ctx->sort_reference + ctx->sort_count);
        return;
    }
}

// The entry's full path: the queue directory (translated once per process,
// as the scan has it), the channel, the subdirectory and the name.
void set_queue_path(vstring *filename, const os_queue_cache_record &e) {
    initstrings(filename, os_get_vorl_queue_dir_prefix_path());
    const std::string_view channel = field_text(e.channel, sizeof e.channel);
    const std::string_view name = field_text(e.filename, sizeof e.filename);
    append_queue_tail(filename, channel, e.subdir, name);
}

void set_text(vstring *out, std::string_view text) {
    if (out != nullptr) initstring(out, text.data(), static_cast<int32_t>(text.size()));
}

// Hands out the entry at the top of the batch.
int32_t hand_out(os_queue_cache_context *ctx, const GetOutputs &out) {
    const os_queue_cache_sort_buffer_rec &rec = ctx->sort_buffer[ctx->sort_reference[ctx->sort_count - 1] - 1];
    const os_queue_cache_record &e = rec.entry_;
    set_queue_path(out.filename, e);
    set_text(out.username, field_text(e.username, sizeof e.username));
    set_text(out.recipient_system, field_text(e.recipient_system, sizeof e.recipient_system));
    if (out.creation != nullptr) time_text(out.creation, e.creation, false);
    if (out.expiry != nullptr) time_text(out.expiry, e.expiry, true);
    if (out.deferred != nullptr) time_text(out.deferred, e.deferred, true);
    if (out.last_try != nullptr) time_text(out.last_try, e.last_try, true);
    if (out.recipient_count != nullptr) *out.recipient_count = e.recipient_count;
    if (out.priority != nullptr) *out.priority = e.priority;
    if (out.message_info != nullptr) *out.message_info = e.message_info;
    remember_handed_out(ctx, unique_part(e.filename, sizeof e.filename));
    --ctx->sort_count;
    return kGotFile;
}

int32_t get_from_scan(os_queue_cache_context **cache_context, const GetOutputs &out) {
    os_queue_cache_context *ctx = *cache_context;
    if (ctx->cache_maxfiles <= 0) {
        if (debugging()) os_write_message("Maxfiles limit reached; no more entries will be returned.");
        if (os_environment.queue_cache_mode == 1 && is_open(ctx->cache_state)) os_qu_close_dir();
        end_iteration(cache_context);
        return kNoFile;
    }
    if (os_environment.queue_cache_mode == 1) {
        if (os_insure_open_queue_dir(&ctx->cache_state, ctx->cache_channel, os_environment.debug))
            reinitialise(cache_context);
    } else if (ctx->cache_get >= 0) {
        reinitialise(cache_context);
    }
    if (ctx->cache_get < 0 || is_open(ctx->cache_state)) {
        top_up(ctx);
    } else {
        if (debugging()) os_write_message("Cache not open; no entries to return.");
        end_iteration(cache_context);
        return kNoFile;
    }
    if (ctx->sort_count <= 0) {
        if (debugging()) os_write_message("No more entries.");
        end_iteration(cache_context);
        return kNoFile;
    }
    prefer_ranked_system(ctx);
    return hand_out(ctx, out);
}

}  // namespace

void init_outbound(os_queue_cache_context **cache_context, const char *service_channel,
                   const char *service_username, boolean service_all, boolean deferred, boolean service_user,
                   int32_t maxfiles, const int32_t *cache_magic, const bigvstring *hold_list, bool keep_handed_out) {
    if (cache_context == nullptr) return;
    if (*cache_context == nullptr && (*cache_context = allocate_context()) == nullptr) return;
    os_queue_cache_context *ctx = *cache_context;
    if (hold_list != nullptr)
        copybigvstring(&ctx->cache_hold_list, hold_list);
    else
        ctx->cache_hold_list.length = 0;
    ctx->cache_maxfiles = maxfiles;
    ctx->cache_check_deferred = deferred ? TRUE : FALSE;
    copy_padded(ctx->cache_channel, service_channel, kChannelLength);
    ctx->cache_get = 0;
    if (service_user)
        copy_padded(ctx->cache_username, service_username, kUsernameLength);
    else
        memset(ctx->cache_username, ' ', kUsernameLength);
    if (!keep_handed_out) forget_handed_out(ctx);

    if (os_environment.queue_cache_mode == 2) {
        if (service_all) {
            const std::string_view channel = field_text(ctx->cache_channel, kChannelLength);
            char name[kChannelLength + 1] = {};
            memcpy(name, channel.data(), channel.size());
            FAT_ActivateHost(name, static_cast<int32_t>(channel.size()), " ", 1);
        }
        return;
    }
    read_environment_filters(ctx, service_all != FALSE);
    ctx->cache_system_rank.length = 0;
    if (os_environment.queue_cache_mode == 1)
        os_insure_open_queue_dir(&ctx->cache_state, ctx->cache_channel, os_environment.debug);
    ctx->cache_start = static_cast<int32_t>(os_get_time_since_epoch());
    ctx->sort_count = 0;
    for (int32_t i = 0; i < OS_QUEUE_CACHE_BATCH; ++i) ctx->sort_reference[i] = i + 1;
    if (cache_magic != nullptr)
        memcpy(ctx->cache_sequence, cache_magic, sizeof ctx->cache_sequence);
    else
        memset(ctx->cache_sequence, 0, sizeof ctx->cache_sequence);
}

}  // namespace vorl::queue_cache

using namespace vorl::queue_cache;

void os_qu_init_outbound(os_queue_cache_context **cache_context, const char *service_channel,
                         const char *service_username, boolean service_all, boolean deferred, boolean service_user,
                         int32_t maxfiles, const int32_t *cache_magic, const bigvstring *hold_list) {
    init_outbound(cache_context, service_channel, service_username, service_all, deferred, service_user, maxfiles,
                  cache_magic, hold_list, false);
}

int32_t os_qu_get_outbound(os_queue_cache_context **cache_context, vstring *filename, vstring *username,
                           vstring *recipient_system, char *creation, char *expiry, char *deferred, char *last_try,
                           int32_t *recipient_count, int32_t *priority, void *spare,
                           message_information *message_info) {
    (void)spare;
    if (cache_context == nullptr || *cache_context == nullptr || filename == nullptr) return kNoFile;
    const GetOutputs out{filename, username, recipient_system, creation, expiry, deferred, last_try,
                         recipient_count, priority, message_info};
    if (os_environment.queue_cache_mode == 2) return fetch_from_job_controller(*cache_context, out);
    return get_from_scan(cache_context, out);
}

void os_qu_free_outbound(os_queue_cache_context **cache_context) {
    if (cache_context == nullptr || *cache_context == nullptr) return;
    if (os_environment.queue_cache_mode == 1 && is_open((*cache_context)->cache_state)) os_qu_close_dir();
    end_iteration(cache_context);
}
