// files_lock.cc - the store's record locks, their time-out and the shared
// exclusive-create lock.
//
// Every store lock is a record lock of the open file description (Linux
// F_OFD_SETLK, F_OFD_SETLKW): it belongs to the descriptor it was taken
// on, so separate opens of one file exclude each other whether they are in
// one process or in several, and closing another descriptor of the file
// releases nothing.  A waiting lock with wait 1 and a lock time-out above
// 0 arms a timer of its own (timer_create, SIGEV_THREAD_ID) that sends
// SIGALRM to the waiting thread alone; the signal's handler does nothing
// but cut the wait (no SA_RESTART), and an expired timer gives 134.
// SIGALRM is unblocked in the waiting thread for the wait and the thread's
// mask restored after; a wait cut by another signal goes on waiting.
//
// The exclusive-create lock: one byte (the caller's choice) of the host's
// lock file "atomic_mailcrib_lock_file" in the build's lock directory
// (VORL_MAILCRIB_LOCK_DIR), which must be a directory that no one but its
// owner (root, the product account or this process's user) may write.  The
// file is opened with O_NOFOLLOW, must be a plain file of one link, and
// gets its mode 0666 through its descriptor, so a name planted in its place
// is neither followed nor opened up.  Each holder waits on a descriptor of
// its own (a small pool of opens of the file, kept for the life of the
// process), so threads of one process exclude each other as processes do;
// mailcrib_excl_lock_mutex guards the pool, never a wait.
//
// Interface (vorl/mailcrib/files.h): MAILCRIB_init_lock, MAILCRIB_lock,
// MAILCRIB_unlock, MAILCRIB_delete_lock, MAILCRIB_lock_set_timeout,
// MAILCRIB_excl_open_lock, MAILCRIB_excl_open_unlock.  Diagnostics: none.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mailcrib/files_internal.h"
#include "vorl/build_config.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/os/mutex.h"

namespace vorl::mailcrib {

namespace {

// Lock modes 0, 1, 2: unlock, shared (read), exclusive (write).
constexpr short kLockTypes[] = {F_UNLCK, F_RDLCK, F_WRLCK};

void on_lock_timer(int) {}

// Installs the handler that cuts a wait, unless it is in place.
bool timer_handler_ready() {
    struct sigaction current {};
    if (sigaction(SIGALRM, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == on_lock_timer)
        return true;
    struct sigaction action {};
    action.sa_handler = on_lock_timer;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGALRM, &action, nullptr) == 0;
}

// A one-shot timer of the calling thread, for one wait.
class WaitTimer {
  public:
    explicit WaitTimer(int seconds) {
        if (!timer_handler_ready()) return;
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        if (pthread_sigmask(SIG_UNBLOCK, &alarm, &saved_) != 0) return;
        masked_ = true;
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = gettid();
        if (timer_create(CLOCK_MONOTONIC, &event, &id_) != 0) return;
        itimerspec when{};
        when.it_value.tv_sec = seconds;
        if (timer_settime(id_, 0, &when, nullptr) != 0) {
            timer_delete(id_);
            return;
        }
        armed_ = true;
    }
    ~WaitTimer() {
        if (armed_) timer_delete(id_);
        if (masked_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    WaitTimer(const WaitTimer &) = delete;
    WaitTimer &operator=(const WaitTimer &) = delete;

    bool armed() const { return armed_; }
    bool expired() const {
        itimerspec left{};
        return timer_gettime(id_, &left) == 0 && left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0;
    }

  private:
    timer_t id_{};
    sigset_t saved_{};
    bool masked_ = false;
    bool armed_ = false;
};

// Waits for the lock; a time-out above 0 limits the wait (134).
int32_t wait_for_lock(int fd, struct flock *request, int timeout) {
    if (timeout <= 0) {
        while (fcntl(fd, F_OFD_SETLKW, request) != 0)
            if (errno != EINTR) return MAILCRIB_ERR_LOCK;
        return MAILCRIB_OK;
    }
    WaitTimer timer(timeout);
    if (!timer.armed()) return MAILCRIB_ERR_LOCK;
    while (fcntl(fd, F_OFD_SETLKW, request) != 0) {
        if (errno != EINTR) return MAILCRIB_ERR_LOCK;
        if (timer.expired()) return MAILCRIB_ERR_LOCKTIMEOUT;
    }
    return MAILCRIB_OK;
}

struct ExclMutexHold {
    ExclMutexHold() { os_lock_mutex(&mailcrib_excl_lock_mutex); }
    ~ExclMutexHold() { os_unlock_mutex(&mailcrib_excl_lock_mutex); }
    ExclMutexHold(const ExclMutexHold &) = delete;
    ExclMutexHold &operator=(const ExclMutexHold &) = delete;
};

// One open of the lock file, with the process that opened it (a child
// must not use its parent's opens: they share the parent's locks).
struct LockFileOpen {
    int fd;
    pid_t pid;
};
struct HeldByte {
    uint32_t byte;
    LockFileOpen open;
};

// Under mailcrib_excl_lock_mutex.
struct ExclState {
    std::vector<LockFileOpen> idle;
    std::vector<HeldByte> held;
    std::string dir_for_test;
    bool dir_overridden = false;
};
ExclState excl;

std::string lock_dir() { return excl.dir_overridden ? excl.dir_for_test : std::string(VORL_MAILCRIB_LOCK_DIR); }

// The lock directory, made (0755, given to the product account) when
// missing; false when it cannot be made or others may write it.
bool lock_dir_ready(const std::string &dir) {
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string level = dir.substr(0, i);
        if (mkdir(level.c_str(), 0755) == 0)
            MAILCRIB_set_owner(level.c_str(), 0);
        else if (errno != EEXIST)
            return false;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    uid_t product = 0;
    bool known = product_uid(&product);
    return st.st_uid == 0 || st.st_uid == geteuid() || (known && st.st_uid == product);
}

// A new open of the lock file, or -1.
int open_lock_file() {
    const std::string dir = lock_dir();
    if (!lock_dir_ready(dir)) return -1;
    const std::string path = dir + "/" MAILCRIB_EXCL_LOCK_FILE;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        // Through the descriptor, never by name; a failure leaves the
        // umask's mode, which still serves this account.
        (void)fchmod(fd, 0666);
        MAILCRIB_fset_owner(fd);
        return fd;
    }
    if (errno != EEXIST) return -1;
    fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    if ((st.st_mode & 07777) != 0666) (void)fchmod(fd, 0666);
    return fd;
}

// Drops the opens a forked child inherited: its parent's locks are on them.
// Closing the child's copies releases nothing of the parent's.
bool inherited(const LockFileOpen &o) {
    if (o.pid == getpid()) return false;
    close(o.fd);
    return true;
}
void forget_inherited() {
    std::erase_if(excl.idle, inherited);
    std::erase_if(excl.held, [](const HeldByte &h) { return inherited(h.open); });
}

// An open of the lock file for one holder: an idle one, or a new one (one
// retry after the store's wait, outside the mutex); -1 when none.
int take_lock_file_open() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) retry_wait();
        ExclMutexHold hold;
        forget_inherited();
        if (!excl.idle.empty()) {
            int fd = excl.idle.back().fd;
            excl.idle.pop_back();
            return fd;
        }
        int fd = open_lock_file();
        if (fd >= 0) return fd;
    }
    return -1;
}

}  // namespace

void set_excl_lock_dir_for_test(const char *dir) {
    ExclMutexHold hold;
    for (const LockFileOpen &o : excl.idle) close(o.fd);
    for (const HeldByte &h : excl.held) close(h.open.fd);
    excl.idle.clear();
    excl.held.clear();
    excl.dir_overridden = dir != nullptr;
    excl.dir_for_test = dir != nullptr ? dir : "";
}

}  // namespace vorl::mailcrib

extern "C" {

int32_t MAILCRIB_init_lock(lock_block *lock, const char *, int32_t) {
    if (lock != nullptr) {
        lock->state = 0;
        lock->fd = 0;
    }
    return MAILCRIB_OK;
}

int32_t MAILCRIB_lock(lock_block *lock, int32_t lock_mode, uint32_t start, uint32_t len, int32_t wait) {
    if (lock == nullptr || lock_mode < 0 || lock_mode > 2) return MAILCRIB_ERR_LOCK;
    struct flock request {};
    request.l_type = vorl::mailcrib::kLockTypes[lock_mode];
    request.l_whence = SEEK_SET;
    request.l_start = static_cast<off_t>(start);
    request.l_len = static_cast<off_t>(len);
    request.l_pid = 0;
    int32_t status;
    if (wait == 0 || lock_mode == MAILCRIB_LOCK_UNLOCK)
        status = fcntl(lock->fd, F_OFD_SETLK, &request) == 0 ? MAILCRIB_OK : MAILCRIB_ERR_LOCK;
    else
        status = vorl::mailcrib::wait_for_lock(lock->fd, &request, wait == 1 ? mailcrib_info.lock_timeout : 0);
    if (status == MAILCRIB_OK) lock->state = lock_mode == MAILCRIB_LOCK_UNLOCK ? 1 : 2;
    return status;
}

int32_t MAILCRIB_unlock(lock_block *lock, uint32_t start, uint32_t len, int32_t wait) {
    if (lock == nullptr || lock->state == 0) return MAILCRIB_OK;
    return MAILCRIB_lock(lock, MAILCRIB_LOCK_UNLOCK, start, len, wait);
}

int32_t MAILCRIB_delete_lock(lock_block *lock) {
    if (lock != nullptr && lock->state == 2) MAILCRIB_lock(lock, MAILCRIB_LOCK_UNLOCK, 0, 0, 0);
    return MAILCRIB_OK;
}

int32_t MAILCRIB_lock_set_timeout(int32_t sec) {
    os_lock_mutex(&mailcrib_init_mutex);
    int32_t previous = mailcrib_info.lock_timeout;
    mailcrib_info.lock_timeout = sec;
    os_unlock_mutex(&mailcrib_init_mutex);
    return previous;
}

int32_t MAILCRIB_excl_open_lock(uint32_t lkbyte) {
    using namespace vorl::mailcrib;
    int fd = take_lock_file_open();
    if (fd < 0) return MAILCRIB_ERR_LOCK;
    lock_block lock{0, fd};
    int32_t status = MAILCRIB_lock(&lock, MAILCRIB_LOCK_EXCLUSIVE, lkbyte, 1, 1);
    ExclMutexHold hold;
    if (status == MAILCRIB_OK)
        excl.held.push_back({lkbyte, {fd, getpid()}});
    else
        excl.idle.push_back({fd, getpid()});
    return status;
}

int32_t MAILCRIB_excl_open_unlock(uint32_t lkbyte) {
    using namespace vorl::mailcrib;
    ExclMutexHold hold;
    forget_inherited();
    for (auto it = excl.held.begin(); it != excl.held.end(); ++it) {
        if (it->byte != lkbyte) continue;
        lock_block lock{2, it->open.fd};
        MAILCRIB_lock(&lock, MAILCRIB_LOCK_UNLOCK, lkbyte, 1, 0);
        excl.idle.push_back(it->open);
        excl.held.erase(it);
        break;
    }
    return MAILCRIB_OK;
}

}  // extern "C"
