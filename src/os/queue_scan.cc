// queue_scan.cc - the queue directory scan of queue cache mode 1.
//
// When the queue cache works from the directories rather than from the job
// controller, a channel's message files are found by walking its queue
// directory (the VORL_QUEUE prefix, the channel name and "/") and its
// numbered subdirectories for names that end in "." and two characters,
// the attempt count.  os_qu_init_dir opens the scan of one channel (or of
// the whole queue for "*"), os_qu_get_dir hands out one message file per
// call with its times, os_qu_close_dir ends the scan.
//
// The state is one per process in os_environment (queue_cache_ctx,
// qu_queue_dirname, channel_opened) and unguarded.  A file that vanishes
// between the directory read and its examination is passed over and the
// scan goes on with the next entry; -2 means the walk itself is finished,
// after which the next call starts the scan again.
//
// Diagnostics: with os_environment.debug set, the steps are traced with
// os_write_message ("os_qu_init_dir : ...", "os_qu_get_dir : ...").

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "os/file_search.h"
#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/names.h"
#include "vorl/os/search.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

namespace {

constexpr size_t kChannelLength = sizeof(ch_chancode);

bool debugging() { return os_environment.debug != 0; }

os_findfile_context_s *scan_ctx() { return static_cast<os_findfile_context_s *>(os_environment.queue_cache_ctx); }

void end_scan() {
    os_findfile_end(scan_ctx());
    os_environment.queue_cache_ctx = nullptr;
}

// Examines the entry just returned: by its name within the directory it was
// read from when the path is whole, else by the path.
bool examine(const vstring &path, struct stat *st) {
    int dir = vorl::os::findfile_dirfd(scan_ctx());
    const char *slash = static_cast<const char *>(memrchr(path.body, '/', static_cast<size_t>(path.length)));
    if (dir >= 0 && slash != nullptr && path.length < VSTRING_CAPACITY - 1)
        return fstatat(dir, slash + 1, st, 0) == 0;
    return stat(path.body, st) == 0;
}

// Counted strings carry no NUL of their own; paths handed on get one.
void terminate(vstring *s) { s->body[vorl::text_length(*s)] = '\0'; }

os_system_time clamp_time(time_t t) {
    if (t < 0) return 0;
    return static_cast<os_system_time>(std::min<time_t>(t, UINT32_MAX));
}

}  // namespace

void os_qu_init_dir(const char *channel) {
    char name[kChannelLength + 1] = {};
    size_t n = 0;
    if (channel != nullptr)
        while (n < kChannelLength && channel[n] != ' ' && channel[n] != '\0') {
            name[n] = channel[n];
            ++n;
        }
    if (debugging()) os_write_message("os_qu_init_dir : channel = %s", name);

    vstring dirname;
    initstrings(&dirname, os_get_vorl_queue_dir_prefix_path());
    memset(os_environment.channel_opened, ' ', kChannelLength);
    if (strcmp(name, "*") != 0) {
        catvstrings(&dirname, name);
        catvstrings(&dirname, "/");
        memcpy(os_environment.channel_opened, name, n);
    }
    terminate(&dirname);
    end_scan();
    copyvstring(&os_environment.qu_queue_dirname, &dirname);
    terminate(&os_environment.qu_queue_dirname);
    if (debugging()) os_write_message("os_qu_init_dir : qu_queue_dirname = %s", dirname.body);
}

int32_t os_qu_get_dir(const os_queue_cache_context *ctx, vstring *filename, os_system_time *created,
                      os_system_time *expires, int32_t *rcpt_count, int32_t *priority) {
    (void)rcpt_count;  // filled by the queue cache's own reading of the file
    (void)priority;
    vstring pattern;
    copyvstring(&pattern, &os_environment.qu_queue_dirname);
    catvstrings(&pattern, "*.??");
    terminate(&pattern);
    if (debugging()) {
        os_write_message("os_qu_get_dir : dspec = %s", pattern.body);
        os_write_message(scan_ctx() == nullptr ? "os_qu_get_dir : ctx is NULL" : "os_qu_get_dir : ctx is non NULL");
    }
    vstring path;
    for (;;) {
        os_environment.queue_cache_ctx = os_findfile_wild(scan_ctx(), 1, pattern.body, pattern.length, &path);
        if (scan_ctx() == nullptr) return OS_QU_DIR_EXHAUSTED;
        struct stat st;
        if (!examine(path, &st)) continue;  // vanished since it was listed
        if (ctx != nullptr && ctx->cache_since_matters && st.st_mtime < static_cast<time_t>(ctx->cache_since))
            continue;
        if (filename != nullptr) {
            copyvstring(filename, &path);
            terminate(filename);
        }
        if (created != nullptr) *created = clamp_time(st.st_ctime);
        if (expires != nullptr) os_future_time(expires);
        return 0;
    }
}

void os_qu_close_dir(void) {
    end_scan();
    memset(os_environment.channel_opened, ' ', sizeof(os_environment.channel_opened));
}
