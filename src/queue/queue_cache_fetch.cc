// queue_cache_fetch.cc - the next file of a channel from the job
// controller (queue cache mode 2).
//
// The job controller hands out the channel's next due file for any host
// (F): its subdirectory, name, owner, counts and times.  The file's path
// is the queue directory (VORL_QUEUE, translated on each call), the
// channel, "/", the subdirectory as three digits and "/" when it is 0 or
// more, and the name.  Times go out as listing time stamps, a time of 0
// included.  The recipient system and the size fields other than the byte
// count are left as they were.
//
// Whoever answers on the job controller's port names a file that a
// privileged channel program then opens, and perhaps deletes: only a name
// of the form of a message file (sixteen digits and capitals, "." and two
// hexadecimal capitals) in a subdirectory -1 to 999 is taken; any other
// answer is a failed get.  A failed get is the end of the queue for the
// caller (201) and the context stays.
//
// Interface (queue/queue_cache_internal.h): fetch_from_job_controller,
// message_file_name.
//
// Diagnostics: with os_environment.debug set, "Invalid file name from the
// job controller -- entry ignored." with the subdirectory and name.
#include <string.h>

#include <algorithm>

#include "queue/queue_cache_internal.h"
#include "util/vstring_impl.h"
#include "vorl/fat.h"
#include "vorl/os/debug.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

namespace vorl::queue_cache {

namespace {

constexpr size_t kUniqueLength = 16;
constexpr int32_t kMaxSubdir = 999;

bool digit_or_capital(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }
bool hex_capital(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void set_path(vstring *filename, std::string_view channel, int32_t subdir, std::string_view name) {
    os_get_tailors("VORL_QUEUE", filename);
    append_queue_tail(filename, channel, subdir, name);
}

}  // namespace

bool message_file_name(std::string_view name) {
    if (name.size() != kUniqueLength + 3 || name[kUniqueLength] != '.') return false;
    for (size_t i = 0; i < kUniqueLength; ++i)
        if (!digit_or_capital(name[i])) return false;
    return hex_capital(name[kUniqueLength + 1]) && hex_capital(name[kUniqueLength + 2]);
}

int32_t fetch_from_job_controller(const os_queue_cache_context *ctx, const GetOutputs &out) {
    const std::string_view channel = field_text(ctx->cache_channel, sizeof ctx->cache_channel);
    char chan[FAT_CHANNEL_MAX + 1] = {};
    memcpy(chan, channel.data(), channel.size());
    FAT_QueueType_t queuetype = FAT_NORMAL;
    int32_t subdir = -1, name_length = 0, recipients = 0, owner_length = 0, priority = 0, bytecount = 0;
    char name[FAT_FIELD_SIZE] = {}, owner[FAT_FIELD_SIZE] = {};
    os_system_time creation = 0, last_try = 0, due = 0, expiry = 0;
    const int32_t status = FAT_GetWithHost(chan, static_cast<int32_t>(channel.size()), " ", 1, &queuetype, &subdir,
                                           name, &name_length, &recipients, owner, &owner_length, &priority,
                                           &bytecount, &creation, &last_try, &due, &expiry);
    if (!VORL_STATUS_IS_SUCCESS(status)) return kNoFile;
    name_length = std::clamp<int32_t>(name_length, 0, FAT_NAME_MAX);
    owner_length = std::clamp<int32_t>(owner_length, 0, FAT_NAME_MAX);
    const std::string_view file(name, static_cast<size_t>(name_length));
    if (!message_file_name(file) || subdir < -1 || subdir > kMaxSubdir) {
        if (os_environment.debug)
            os_write_message("Invalid file name from the job controller -- entry ignored: %d %.*s", subdir,
                             name_length, name);
        return kNoFile;
    }
    set_path(out.filename, channel, subdir, file);
    if (out.username != nullptr) initstring(out.username, owner, owner_length);
    if (out.creation != nullptr) time_text(out.creation, creation, false);
    if (out.last_try != nullptr) time_text(out.last_try, last_try, false);
    if (out.deferred != nullptr) time_text(out.deferred, due, false);
    if (out.expiry != nullptr) time_text(out.expiry, expiry, false);
    if (out.recipient_count != nullptr) *out.recipient_count = recipients;
    if (out.priority != nullptr) *out.priority = priority;
    if (out.message_info != nullptr) out.message_info->bc = bytecount;
    return kGotFile;
}

}  // namespace vorl::queue_cache
