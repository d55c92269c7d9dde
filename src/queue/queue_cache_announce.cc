// queue_cache_announce.cc - telling the queue cache what became of a
// message file: written, gone, renamed after a failed attempt.
//
// Only the job controller's cache (queue cache mode 2) is told; a
// directory scan finds the files itself, so in every other mode these
// routines do nothing.  A file written is added (A) with its channel,
// subdirectory, name, host, owner, counts and times; when the caller names
// no channel (all blanks) or no subdirectory (-2), both come from the
// file's place in the queue.  The file is due at its deferral time when
// its destination channel has the deferred keyword (a channel missing from
// the configuration has none: the file is due at once), else after the
// channel's after text when there is one.  A file gone is deleted (D)
// under os_queue_cache_mm_mutex; a file renamed is rescheduled (R) four
// hours from now with no expiry.  The job controller's failures are only
// traced; nothing is reported to the callers.
//
// Interface (vorl/queue_cache.h): os_mm_put_outbound, os_qu_delete_outbound,
// os_qu_change_outbound.
//
// Diagnostics: with os_environment.debug set, "Put of cache entry failed.
// FAT_Add returned %d", "Cannot find matching record." and "Reschedule of
// cache entry failed. FAT_Reschedule returned %d".
#include <string.h>

#include <algorithm>
#include <string_view>

#include "queue/queue_cache_internal.h"
#include "util/vstring_impl.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/fat.h"
#include "vorl/os/debug.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/system.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

namespace {

using vorl::queue_cache::field_text;

// A due time four hours after a failed attempt.
constexpr os_system_time kRescheduleDelay = 4 * 60 * 60;

bool job_controller_mode() { return os_environment.queue_cache_mode == 2; }

// A channel name ended at its first blank, NUL-terminated.
struct ChannelName {
    char text[FAT_CHANNEL_MAX + 1] = {};
    int32_t length = 0;
    explicit ChannelName(const char *code) {
        const std::string_view name = field_text(code, sizeof(ch_chancode));
        memcpy(text, name.data(), name.size());
        length = static_cast<int32_t>(name.size());
    }
};

// A NUL-terminated copy of a text, for the routines that read a length of
// 0 as the length up to the NUL.
struct Text {
    char text[VSTRING_CAPACITY + 1] = {};
    int32_t length = 0;
    explicit Text(std::string_view s) {
        length = static_cast<int32_t>(std::min<size_t>(s.size(), VSTRING_CAPACITY));
        memcpy(text, s.data(), static_cast<size_t>(length));
    }
};

// The part of a path after its last "/".
std::string_view last_component(const vstring *path) {
    const std::string_view text(path->body, static_cast<size_t>(vorl::text_length(*path)));
    const size_t slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// The channel and subdirectory of a message file's place in the queue.
void place_of(const vstring *path, ch_chancode channel, int32_t *subdir) {
    memset(channel, ' ', sizeof(ch_chancode));
    os_filename_to_channel(path, nullptr, channel, subdir);
}

bool all_blank(const char *code) {
    for (size_t i = 0; i < sizeof(ch_chancode); ++i)
        if (code[i] != ' ') return false;
    return true;
}

// A time text as a time; 0 when absent or when it does not convert.
os_system_time time_of(const char *text) {
    if (text == nullptr) return 0;
    char buf[OS_TIMESTR_LENGTH + 1];
    memcpy(buf, text, OS_TIMESTR_LENGTH);
    buf[OS_TIMESTR_LENGTH] = '\0';
    os_system_time t = 0;
    return os_timestr_to_time(buf, &t) == 0 ? t : 0;
}

std::string_view text_of(const vstring *s) {
    if (s == nullptr) return {};
    return {s->body, static_cast<size_t>(vorl::text_length(*s))};
}

struct QueueCacheMmHold {
    QueueCacheMmHold() { os_lock_mutex(&os_queue_cache_mm_mutex); }
    ~QueueCacheMmHold() { os_unlock_mutex(&os_queue_cache_mm_mutex); }
    QueueCacheMmHold(const QueueCacheMmHold &) = delete;
    QueueCacheMmHold &operator=(const QueueCacheMmHold &) = delete;
};

}  // namespace

void os_mm_put_outbound(const char *channel, const vstring *filename, int32_t subdir, const vstring *username,
                        const vstring *recipient_system, int32_t recipient_count, int32_t priority, const char *expiry,
                        const char *deferred, const vstring *file_id, const message_information *message_info,
                        const shortvstring *aftertime, void *spare) {
    (void)file_id;
    (void)spare;
    if (!job_controller_mode() || filename == nullptr) return;
    ch_chancode code;
    if (channel == nullptr || all_blank(channel) || subdir == -2)
        place_of(filename, code, &subdir);
    else
        memcpy(code, channel, sizeof code);
    const ChannelName chan(code);
    const Text name(last_component(filename));

    const os_system_time expiry_time = time_of(expiry);
    const mm_channel *configured = mm_lookup_channel(chan.text);
    const os_system_time after = configured != nullptr && configured->deferred ? time_of(deferred) : 0;
    char after_text[SHORTVSTRING_CAPACITY + 1] = {};
    const bool has_after_text = aftertime != nullptr && aftertime->length > 0;
    if (has_after_text) {
        const auto n = static_cast<size_t>(std::min<int32_t>(aftertime->length, SHORTVSTRING_CAPACITY));
        memcpy(after_text, aftertime->body, n);
    }
    const std::string_view system = text_of(recipient_system);
    const Text host(system.empty() ? std::string_view(" ") : system), owner(text_of(username));
    const int32_t status = FAT_Add(chan.text, chan.length, host.text, host.length, subdir, name.text, name.length,
                                   recipient_count, owner.text, owner.length, priority,
                                   message_info != nullptr ? message_info->bc : 0, after, expiry_time,
                                   has_after_text ? after_text : nullptr);
    if (!VORL_STATUS_IS_SUCCESS(status) && os_environment.debug)
        os_write_message("Put of cache entry failed. FAT_Add returned %d", status);
}

void os_qu_delete_outbound(const vstring *filename) {
    if (!job_controller_mode() || filename == nullptr) return;
    QueueCacheMmHold hold;
    ch_chancode code;
    int32_t subdir = -1;
    place_of(filename, code, &subdir);
    const ChannelName chan(code);
    const Text name(last_component(filename));
    const int32_t status = FAT_Delete(chan.text, chan.length, subdir, name.text, name.length);
    if (!VORL_STATUS_IS_SUCCESS(status) && os_environment.debug) os_write_message("Cannot find matching record.");
}

void os_qu_change_outbound(os_queue_cache_context *cache_context, const vstring *old_filename,
                           const vstring *new_filename, int32_t new_recipient_count, int32_t new_priority,
                           os_system_time backoff, void *spare) {
    (void)cache_context;
    (void)backoff;
    (void)spare;
    if (!job_controller_mode() || old_filename == nullptr || new_filename == nullptr) return;
    ch_chancode code;
    int32_t subdir = -1;
    place_of(old_filename, code, &subdir);
    const ChannelName chan(code);
    const Text old_name(last_component(old_filename)), new_name(last_component(new_filename));
    const int32_t status = FAT_Reschedule(chan.text, chan.length, old_name.text, old_name.length, new_name.text,
                                          new_name.length, new_recipient_count, new_priority,
                                          os_get_time_since_epoch() + kRescheduleDelay, 0);
    if (!VORL_STATUS_IS_SUCCESS(status) && os_environment.debug)
        os_write_message("Reschedule of cache entry failed. FAT_Reschedule returned %d", status);
}
