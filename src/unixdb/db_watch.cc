// db_watch.cc - the change watch over the slots' lock and data files.
//
// Interface and protocol: db_watch.h.  The state (the notification
// descriptor and the armed parts) is under one mutex, held around each
// short step; the fork handlers take it across fork, so a child never
// inherits it held, and give the child a state of its own: the inherited
// descriptor shares the parent's event queue, and reading it in the child
// would take the parent's events away.

#include "unixdb/db_watch.h"

#include <errno.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "vorl/unixdb/database.h"

namespace vorl::unixdb {

namespace {

constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr int kParts = 2;

struct Armed {
    int wd[2] = {-1, -1};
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

// Every part watching the descriptor is no longer known unchanged; a
// watch the system has dropped is forgotten.
void dirty(int wd, bool dropped) {
    for (auto &slot : armed)
        for (auto &part : slot)
            for (int &w : part.wd)
                if (w == wd) {
                    part.clean = false;
                    if (dropped) w = -1;
                }
}

void drain() {
    alignas(struct inotify_event) char buffer[4096];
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
            if (event.mask & IN_Q_OVERFLOW)
                forget_all();
            else
                dirty(event.wd, (event.mask & IN_IGNORED) != 0);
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

bool used_elsewhere(int wd, const Armed *besides) {
    for (const auto &slot : armed)
        for (const auto &part : slot)
            if (&part != besides)
                for (int w : part.wd)
                    if (w == wd) return true;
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
    Held held;
    if (!have_instance()) return;
    drain();
    Armed &a = armed[slot][static_cast<int>(part)];
    a.clean = false;
    const std::string *paths[2] = {&first, &second};
    int wds[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        if (paths[i]->empty()) continue;
        if (shared_over_network(*paths[i])) return;
        wds[i] = inotify_add_watch(notify_fd, paths[i]->c_str(), kEvents);
        if (wds[i] < 0) return;
    }
    // A watch on a file this part no longer names goes, unless another
    // part watches the same file.
    for (int old : a.wd)
        if (old >= 0 && old != wds[0] && old != wds[1] && !used_elsewhere(old, &a))
            (void)inotify_rm_watch(notify_fd, old);
    a.wd[0] = wds[0];
    a.wd[1] = wds[1];
    a.clean = true;
}

void disarm_watch(int slot, WatchedPart part) {
    if (slot < 0 || slot >= OS_DB_LIST_SIZE) return;
    Held held;
    armed[slot][static_cast<int>(part)].clean = false;
}

}  // namespace vorl::unixdb
