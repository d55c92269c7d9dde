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
// qu_queue_dirname, channel_opened), so that the threads of one program
// share one walk; each of the three routines holds the scan's mutex, so
// that two threads never read or end the directory walk at once.  A file that vanishes
// between the directory read and its examination is passed over and the
// scan goes on with the next entry; -2 means the walk itself is finished,
// after which the next call starts the scan again.
//
// The scan also clears away what a writer that died left behind: a message
// file is written under its final name plus ".tmp" and named only once it
// is whole, so a temporary that has not been written to for over an hour
// belongs to no writer any more and is removed as the walk passes it.
// Younger temporaries stay, since a writer may still be filling them.
// Removal failures are ignored.
//
// Diagnostics: with os_environment.debug set, the steps are traced with
// os_write_message ("os_qu_init_dir : ...", "os_qu_get_dir : ...").

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string_view>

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

// A writer's temporary and the age after which it is abandoned.
constexpr char kTemporarySuffix[] = ".tmp";
constexpr time_t kAbandonedAfter = 60 * 60;

std::mutex scan_mutex;

bool debugging() { return os_environment.debug != 0; }

os_findfile_context_s *scan_ctx() { return static_cast<os_findfile_context_s *>(os_environment.queue_cache_ctx); }

void end_scan() {
    os_findfile_end(scan_ctx());
    os_environment.queue_cache_ctx = nullptr;
}

// The entry just returned as the directory it was read from and its name
// there, when the path is whole; else false (the path itself serves).
bool within_directory(const vstring &path, int *dir, const char **leaf) {
    *dir = vorl::os::findfile_dirfd(scan_ctx());
    const char *slash = static_cast<const char *>(memrchr(path.body, '/', static_cast<size_t>(path.length)));
    if (*dir < 0 || slash == nullptr || path.length >= VSTRING_CAPACITY - 1) return false;
    *leaf = slash + 1;
    return true;
}

// Examines the entry just returned.
bool examine(const vstring &path, struct stat *st, int flags = 0) {
    int dir;
    const char *leaf;
    if (within_directory(path, &dir, &leaf)) return fstatat(dir, leaf, st, flags) == 0;
    return (flags & AT_SYMLINK_NOFOLLOW ? lstat(path.body, st) : stat(path.body, st)) == 0;
}

bool ends_with(const vstring &path, std::string_view suffix) {
    const auto n = static_cast<size_t>(path.length);
    return n >= suffix.size() && memcmp(path.body + n - suffix.size(), suffix.data(), suffix.size()) == 0;
}

// A message file: the name ends in "." and two characters.
bool message_file(const vstring &path) { return path.length >= 3 && path.body[path.length - 3] == '.'; }

// Removes the entry just returned when it is a writer's temporary that has
// not changed for over an hour.
void remove_if_abandoned(const vstring &path) {
    struct stat st;
    if (!examine(path, &st, AT_SYMLINK_NOFOLLOW) || S_ISDIR(st.st_mode)) return;
    if (time(nullptr) - st.st_mtime <= kAbandonedAfter) return;
    int dir;
    const char *leaf;
    if (within_directory(path, &dir, &leaf))
        unlinkat(dir, leaf, 0);
    else
        unlink(path.body);
}

// Counted strings carry no NUL of their own; paths handed on get one.
void terminate(vstring *s) { s->body[vorl::text_length(*s)] = '\0'; }

os_system_time clamp_time(time_t t) {
    if (t < 0) return 0;
    return static_cast<os_system_time>(std::min<time_t>(t, UINT32_MAX));
}

}  // namespace

void os_qu_init_dir(const char *channel) {
    const std::lock_guard<std::mutex> hold(scan_mutex);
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
    const std::lock_guard<std::mutex> hold(scan_mutex);
    (void)rcpt_count;  // filled by the queue cache's own reading of the file
    (void)priority;
    if (debugging()) {
        vstring pattern;
        copyvstring(&pattern, &os_environment.qu_queue_dirname);
        catvstrings(&pattern, "*.??");
        terminate(&pattern);
        os_write_message("os_qu_get_dir : dspec = %s", pattern.body);
        os_write_message(scan_ctx() == nullptr ? "os_qu_get_dir : ctx is NULL" : "os_qu_get_dir : ctx is non NULL");
    }
    // Every file below the directory is walked, so that temporaries are
    // seen too; message files are the names that end in "." and two
    // characters (the pattern "*.??").
    const vstring &dirname = os_environment.qu_queue_dirname;
    vstring path;
    for (;;) {
        os_environment.queue_cache_ctx = os_findfile(scan_ctx(), 1, dirname.body, dirname.length, &path);
        if (scan_ctx() == nullptr) return OS_QU_DIR_EXHAUSTED;
        if (!message_file(path)) {
            if (ends_with(path, kTemporarySuffix)) remove_if_abandoned(path);
            continue;
        }
        // The file is examined only for what the caller asks: its times or
        // the since filter.
        const bool since = ctx != nullptr && ctx->cache_since_matters;
        struct stat st;
        if (since || created != nullptr || expires != nullptr) {
            if (!examine(path, &st)) continue;  // vanished since it was listed
            if (since && st.st_mtime < static_cast<time_t>(ctx->cache_since)) continue;
        }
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
    const std::lock_guard<std::mutex> hold(scan_mutex);
    end_scan();
    memset(os_environment.channel_opened, ' ', sizeof(os_environment.channel_opened));
}
