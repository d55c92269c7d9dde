// db_watch.cc - the change watch over the slots' lock and data files.
//
// Interface and protocol: db_watch.h.  Arming a file watches the file
// itself (changes, attribute and link-count changes, rename, removal) and
// every directory its name is resolved through, for the one entry that
// resolution takes there (created, removed, renamed in or out), following
// symbolic links; so a file replaced, a directory or link on the way
// swapped, or a missing file created, all raise an event for the part.
// Events about other entries of those directories are passed over.
//
// The state (the notification descriptor and the armed parts) is under one
// mutex, held around each short step; the fork handlers take it across
// fork, so a child never inherits it held, and give the child a state of
// its own: the inherited descriptor shares the parent's event queue, and
// reading it in the child would take the parent's events away.

#include "unixdb/db_watch.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "vorl/unixdb/database.h"

namespace vorl::unixdb {

namespace {

constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kDirectoryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
constexpr int kParts = 3;
constexpr int kMostLinks = 40;  // symbolic links followed in one name, as the system does

// One watch a part relies on: a file (no entry name) or a directory with
// the entry its resolution takes there.
struct Watched {
    int wd;
    std::string entry;
};

struct Armed {
    std::vector<Watched> watches;
    bool clean = false;
};

pthread_mutex_t watch_mutex = PTHREAD_MUTEX_INITIALIZER;
int notify_fd = -1;
bool unavailable = false;  // the instance could not be had: every call checks by name
bool handlers_set = false;
Armed armed[OS_DB_LIST_SIZE][kParts];

struct Held {
    Held() { pthread_mutex_lock(&watch_mutex); }
    ~Held() { pthread_mutex_unlock(&watch_mutex); }
};

void forget_all() {
    for (auto &slot : armed)
        for (auto &part : slot) part = Armed{};
}

void before_fork() { pthread_mutex_lock(&watch_mutex); }
void after_fork_parent() { pthread_mutex_unlock(&watch_mutex); }
void after_fork_child() {
    if (notify_fd >= 0) (void)close(notify_fd);
    notify_fd = -1;
    unavailable = false;
    forget_all();
    pthread_mutex_unlock(&watch_mutex);
}

bool have_instance() {
    if (notify_fd >= 0) return true;
    if (unavailable) return false;
    if (!handlers_set) {
        if (pthread_atfork(before_fork, after_fork_parent, after_fork_child) != 0) {
            unavailable = true;
            return false;
        }
        handlers_set = true;
    }
    notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd < 0) unavailable = true;
    return notify_fd >= 0;
}

// Every part that relies on the watch for this event is no longer known
// unchanged.  An event naming an entry concerns only the parts that
// resolve through that entry; one about the watched file or directory
// itself concerns them all.
void dirty(const struct inotify_event &event, const char *name) {
    for (auto &slot : armed)
        for (auto &part : slot)
            for (const Watched &w : part.watches)
                if (w.wd == event.wd && (event.len == 0 || w.entry.empty() || w.entry == name)) {
                    part.clean = false;
                    break;
                }
}

void drain() {
    alignas(struct inotify_event) char buffer[4096 + NAME_MAX + 1];
    for (;;) {
        ssize_t n = read(notify_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Nothing pending (EAGAIN); any other failure leaves nothing
            // trustworthy: stop watching for the rest of the process.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                (void)close(notify_fd);
                notify_fd = -1;
                unavailable = true;
                forget_all();
            }
            return;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            struct inotify_event event;
            memcpy(&event, buffer + at, sizeof event);
            const char *name = buffer + at + sizeof event;  // NUL-padded when len > 0
            if (event.mask & IN_Q_OVERFLOW)
                forget_all();
            else
                dirty(event, event.len > 0 ? name : "");
            at += static_cast<ssize_t>(sizeof event) + event.len;
        }
    }
}

// File systems whose files other hosts may change without an event here.
bool shared_over_network(const std::string &path) {
    struct statfs fs;
    if (statfs(path.c_str(), &fs) != 0) return true;
    switch (static_cast<uint32_t>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x01021997:  // 9P
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
    case 0x19830326:  // FhGFS
    case 0x0BD00BD0:  // Lustre
        return true;
    default:
        return false;
    }
}

bool add(const std::string &path, uint32_t events, std::string entry, std::vector<Watched> *out) {
    if (shared_over_network(path)) return false;
    const int wd = inotify_add_watch(notify_fd, path.c_str(), events);
    if (wd < 0) return false;
    out->push_back({wd, std::move(entry)});
    return true;
}

std::deque<std::string> components(const std::string &path) {
    std::deque<std::string> out;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (end > at) out.emplace_back(path, at, end - at);
        at = end + 1;
    }
    return out;
}

// Watches an absolute name the way the system resolves it: each directory
// on the way for the entry taken there, and the file at the end when there
// is one.  False when some watch cannot be had.
bool watch_name(const std::string &path, std::vector<Watched> *out) {
    std::deque<std::string> rest = components(path);
    std::string at = "/";
    int links = 0;
    while (!rest.empty()) {
        std::string entry = std::move(rest.front());
        rest.pop_front();
        if (entry == ".") continue;
        if (entry == "..") {
            const size_t slash = at.find_last_of('/');
            at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
            continue;
        }
        if (!add(at, kDirectoryEvents, entry, out)) return false;
        std::string next = at;
        if (next.back() != '/') next.push_back('/');
        next.append(entry);
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) return true;  // missing from here on: its creation is watched
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMostLinks) return false;
            char target[PATH_MAX];
            const ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
            if (n <= 0) return false;
            std::deque<std::string> more = components(std::string(target, static_cast<size_t>(n)));
            if (target[0] == '/') at.assign(1, '/');
            rest.insert(rest.begin(), more.begin(), more.end());
            continue;
        }
        at = next;
        if (rest.empty()) return S_ISDIR(st.st_mode) || add(at, kFileEvents, {}, out);
        if (!S_ISDIR(st.st_mode)) return true;  // the name cannot resolve: nothing to open
    }
    return true;
}

bool used_elsewhere(int wd, const Armed *besides) {
    for (const auto &slot : armed)
        for (const auto &part : slot)
            if (&part != besides)
                for (const Watched &w : part.watches)
                    if (w.wd == wd) return true;
    return false;
}

}  // namespace

bool watched_unchanged(int slot, WatchedPart part, bool read_events) {
    if (slot < 0 || slot >= OS_DB_LIST_SIZE) return false;
    Held held;
    if (notify_fd < 0) return false;
    if (read_events) drain();
    return armed[slot][static_cast<int>(part)].clean;
}

void arm_watch(int slot, WatchedPart part, const std::string &first, const std::string &second) {
    if (slot < 0 || slot >= OS_DB_LIST_SIZE) return;
    if (first.empty() || first[0] != '/' || (!second.empty() && second[0] != '/')) return;  // relative: looked at by name
    Held held;
    if (!have_instance()) return;
    drain();
    Armed &a = armed[slot][static_cast<int>(part)];
    std::vector<Watched> watches;
    const bool watched = watch_name(first, &watches) && (second.empty() || watch_name(second, &watches));
    // A watch on something this part no longer relies on goes, unless
    // another part relies on it.
    for (const Watched &old : a.watches) {
        bool kept = false;
        for (const Watched &w : watches) kept = kept || w.wd == old.wd;
        if (!kept && !used_elsewhere(old.wd, &a)) (void)inotify_rm_watch(notify_fd, old.wd);
    }
    a.watches = std::move(watches);
    a.clean = watched;
}

void disarm_watch(int slot, WatchedPart part) {
    if (slot < 0 || slot >= OS_DB_LIST_SIZE) return;
    Held held;
    armed[slot][static_cast<int>(part)].clean = false;
}

}  // namespace vorl::unixdb
