// delivery_jobs.cc - asking for delivery jobs for a channel, and making a
// fresh queue file name.
//
// Interface (vorl/api/counters.h): VORL_channel_start_jobs,
// VORL_get_queue_filename and their camel forms.
//
// With the job controller as queue cache (mode 2) a job is one submission
// to it (a, then J).  Otherwise the channel's queue is counted by a scan
// and the job count follows from its files and recipients and the
// channel's filesperjob, addrsperjob and maxjobs; one delivery wake-up
// datagram carries it.  Diagnostics: none.

#include <algorithm>
#include <cstring>

#include "api/lifecycle_internal.h"
#include "api/string_convert.h"
#include "vorl/address/channel.h"
#include "vorl/api/counters.h"
#include "vorl/config/channel.h"
#include "vorl/config/pool.h"
#include "vorl/fat.h"
#include "vorl/jbc.h"
#include "vorl/os/environment.h"
#include "vorl/os/names.h"
#include "vorl/queue_cache.h"
#include "vorl/status.h"

namespace {

constexpr int32_t kAllFiles = 2147483647;
constexpr int32_t kScanMark = 87654321;

size_t name_length(const ch_chancode name) {
    size_t n = 0;
    while (n < sizeof(ch_chancode) && name[n] != ' ' && name[n] != '\0') ++n;
    return n;
}

struct queue_count {
    int32_t files = 0;
    int32_t recipients = 0;
};

queue_count count_queue(const mm_channel &c) {
    char user[36];
    memset(user, ' ', sizeof user);
    const int32_t mark[9] = {kScanMark};
    os_queue_cache_context *ctx = nullptr;
    os_qu_init_outbound(&ctx, c.chancode, user, TRUE, c.deferred, FALSE, kAllFiles, mark, nullptr);
    queue_count q;
    vstring file;
    int32_t recipients = 0;
    while (ctx != nullptr && os_qu_get_outbound(&ctx, &file, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                &recipients, nullptr, nullptr, nullptr) == 9) {
        ++q.files;
        q.recipients += recipients;
    }
    os_qu_free_outbound(&ctx);
    os_close_queue_cache();
    return q;
}

// The jobs a count of units needs at per units each (per 0 or less: 1).
int32_t jobs_for(int32_t units, int32_t per) { return per <= 0 ? 1 : (units - 1) / per + 1; }

int32_t wake_channel(const mm_channel &c) {
    const queue_count q = count_queue(c);
    if (q.files == 0 && c.direction == bidirectional) return VORL__SUCCESS;
    int32_t jobs = std::max(jobs_for(q.recipients, c.addrsperjob), jobs_for(q.files, c.filesperjob));
    jobs = std::max(std::min(jobs, c.maxjobs), 1);
    vstring queue, empty;
    queue.length = empty.length = 0;
    mm_get_pool_string(&queue, c.queue[3]);
    char start[23];
    memset(start, ' ', sizeof start);
    const int32_t sent = os_wake_deliver(c.chancode, &queue, &c.after, 1, 1, jobs, c.minperprio,
                                         c.maxperprio + 1000 * c.queuepriority, start, &empty, &empty);
    return sent == 1 ? VORL__OK : VORL__NO;
}

int32_t start_jobs(vorl::input in) {
    if (!vorl::has_state(vorl::mm)) return VORL__NO;
    ch_chancode name;
    const int32_t status = vorl::promote_strtru(vorl::string_tochancode(in.data, in.n, name));
    if (status != VORL__OK) return status;
    const mm_channel *c = mm_lookup_channel(name);
    if (c == nullptr) return VORL__NOCHANNEL;
    if (os_environment.queue_cache_mode != 2) return wake_channel(*c);
    const int32_t answer = FAT_SubmitChannel(name, static_cast<int32_t>(name_length(name)), nullptr, 0, 0);
    return VORL_STATUS_IS_SUCCESS(answer) ? VORL__OK : VORL__NO;
}

// The channel a queue file name is made for: the one named, or for an
// empty name or one starting with a blank the program's own.
int32_t file_channel(vorl::input in, ch_chancode name) {
    const int32_t status = vorl::promote_strtru(vorl::string_tochancode(in.data, in.n, name));
    if (status != VORL__OK) return status;
    if (name[0] != ' ') return VORL__OK;
    return vorl::our_channel(name) ? VORL__OK : VORL__NOCHANNEL;
}

// A fresh queue file name of the channel without its suffix and dot.
void make_name(const ch_chancode name, bool spool, vstring *file) {
    int32_t subdir = -1;
    file->length = 0;
    os_create_filename(name, &subdir, 1, file, nullptr, spool ? TRUE : FALSE);
    for (int32_t i = file->length; i-- > 0;) {
        if (file->body[i] == '/') break;
        if (file->body[i] == '.') {
            file->length = i;
            break;
        }
    }
    file->body[file->length] = '\0';
}

}  // namespace

int32_t VORL_channel_start_jobs(const api_descriptor *channel) {
    vorl::input in{};
    const int32_t status = vorl::from_desc(channel, in);
    return status != VORL__OK ? status : start_jobs(in);
}

int32_t VORLchannelStartJobs(const char *channel, int length) {
    return start_jobs(vorl::from_pointer(channel, length));
}

int32_t VORL_get_queue_filename(const api_descriptor *channel, api_descriptor *file, os_uword *length,
                                int32_t spool) {
    vorl::input in{};
    ch_chancode name;
    int32_t status = vorl::from_desc(channel, in);
    if (status == VORL__OK) status = file_channel(in, name);
    if (status != VORL__OK) return status;
    const char *data = nullptr;
    os_uword room = 0;
    status = vorl::LIB_ANALYZE_SDESC(file, &data, &room);
    if (status != VORL__OK) return status;
    vstring made;
    make_name(name, spool != 0, &made);
    return vorl::vstring_todesc(&made, file, length);
}

int32_t VORLgetQueueFilename(const char *channel, int channel_length, char *file, int *file_length, int spool) {
    ch_chancode name;
    const int32_t status = file_channel(vorl::from_pointer(channel, channel_length), name);
    if (status != VORL__OK) return status;
    if (file == nullptr || file_length == nullptr) return VORL__INVSTRDES;
    vstring made;
    make_name(name, spool != 0, &made);
    return vorl::vstring_tostring(&made, file, file_length);
}
