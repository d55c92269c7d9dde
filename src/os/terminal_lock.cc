// terminal_lock.cc - lock files of terminal lines.
//
// A device is locked by the file "LCK.." + the last component of its name
// in the terminal lock directory, holding the owner's process id as four
// bytes in the machine's order.  The lock is made atomically: the id is
// written to the temporary file "LTMP.<pid>" (permission 0444), which is
// then linked to the lock file's name; a link that finds the name taken
// looks at the owner.  A dead owner's lock, or one holding our own id, is
// removed and the link tried once more; a live owner's lock is respected
// (error 11).  With a line open, the line itself is also locked with a
// non-blocking lockf, tried once more after a pause when it is refused.
// The temporary file is always removed.  Unlocking removes the lock file
// only when it holds this process's id.
//
// Traces (with debug): "os_ttylock - lockfile is %s, tmpfile is %s", "...
// pid is %d", "... haslock is %d", "... device is locked by process %d"
// and the other steps below; "os_ttyunlock - pid %d now unlink file %s".

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "os/fixed_paths.h"
#include "os/terminal_internal.h"
#include "vorl/os/terminal.h"

namespace vorl::os::terminal {

std::string lock_file_name(std::string_view device) {
    auto slash = device.rfind('/');
    std::string_view last = slash == std::string_view::npos ? device : device.substr(slash + 1);
    return std::string(fixed_path(FixedPath::terminal_lock_dir)) + "/LCK.." + std::string(last);
}

std::string lock_temp_name() {
    char name[32];
    snprintf(name, sizeof name, "/LTMP.%05d", static_cast<int>(getpid()));
    return std::string(fixed_path(FixedPath::terminal_lock_dir)) + name;
}

namespace {

int error_or_11(int e) { return e != 0 ? e : 11; }

// Writes our id into a new temporary file: 0, or the error number.
int write_temp_file(const std::string &tmp, bool debug) {
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd == -1) {
        int e = errno;
        if (e != ENOENT) unlink(tmp.c_str());
        trace_if(debug, "os_ttylock - cannot create temporary lock file");
        return error_or_11(e);
    }
    int32_t pid = static_cast<int32_t>(getpid());
    ssize_t n = write(fd, &pid, sizeof pid);
    int e = errno;
    close(fd);
    if (n != static_cast<ssize_t>(sizeof pid)) {
        unlink(tmp.c_str());
        trace_if(debug, "os_ttylock - cannot create temporary lock file");
        return error_or_11(n < 0 ? e : ENOSPC);
    }
    chmod(tmp.c_str(), 0444);
    trace_if(debug, "os_ttylock - pid is %d", static_cast<int>(pid));
    return 0;
}

// Locks the open line with lockf; attempts counts link attempts and
// refusals together, and a refusal is retried while it has not passed 2.
int lock_line(int &attempts, bool debug) {
    int fd = os_environment.terminal_channel;
    if (fd <= 0) return 0;
    for (;;) {
        if (lockf(fd, F_TLOCK, 0) == 0) return 0;
        int e = errno;
        ++attempts;
        if ((e == EAGAIN || e == EACCES) && attempts <= 2) {
            std::this_thread::sleep_for(kLockfRetryWait);
            continue;
        }
        trace_if(debug, "os_ttylock - lockf fails on terminal channel %d", fd);
        return error_or_11(e);
    }
}

enum class owner_verdict { retry, held, fail };

// Looks at the owner of an existing lock file; a stale or own lock is
// removed so that the caller may link again.
owner_verdict judge_owner(const std::string &lock, bool debug) {
    int32_t fpid = os_read_lockpid(lock.c_str());
    if (fpid == -1) return owner_verdict::fail;
    if (fpid <= 0) {  // a negative id would probe a whole process group
        trace_if(debug, "os_ttylock - cannot get fpid");
        return owner_verdict::fail;
    }
    trace_if(debug, "os_ttylock - see if process %d that has the lock still exist", static_cast<int>(fpid));
    int status = kill(static_cast<pid_t>(fpid), 0);
    int e = errno;
    trace_if(debug, "os_ttylock - check process status : %d", status);
    if (status == -1 && e == ESRCH) {
        trace_if(debug, "os_ttylock - no such process");
        unlink(lock.c_str());
        return owner_verdict::retry;
    }
    if (status == 0 || e == EPERM) {
        trace_if(debug, "os_ttylock - device is locked by process %d", static_cast<int>(fpid));
        if (fpid != static_cast<int32_t>(getpid())) return owner_verdict::held;
        trace_if(debug, "os_ttylock - process itself");
        unlink(lock.c_str());
        return owner_verdict::retry;
    }
    return owner_verdict::retry;
}

// Removes the device's lock file when it holds our id: the removal status;
// otherwise the id found in it (or -1).
int32_t unlock_lock_file(std::string_view device, bool debug, const char *who) {
    const std::string lock = lock_file_name(device);
    int32_t pid = os_read_lockpid(lock.c_str());
    if (pid != static_cast<int32_t>(getpid())) return pid;
    trace_if(debug, "%s - pid %d now unlink file %s", who, static_cast<int>(pid), lock.c_str());
    return unlink(lock.c_str());
}

}  // namespace
}  // namespace vorl::os::terminal

extern "C" {

int32_t os_read_lockpid(const char *lockfile) {
    if (lockfile == nullptr) return -1;
    int fd = open(lockfile, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return -1;
    int32_t pid = -1;
    ssize_t n = read(fd, &pid, sizeof pid);
    close(fd);
    return n == static_cast<ssize_t>(sizeof pid) ? pid : -1;
}

boolean os_ttylock(const char *devname, boolean debug, int32_t *err_no) {
    using namespace vorl::os::terminal;
    int32_t ignored;
    if (err_no == nullptr) err_no = &ignored;
    *err_no = 0;
    if (devname == nullptr || *devname == '\0') {
        *err_no = EINVAL;
        return FALSE;
    }
    const std::string lock = lock_file_name(devname), tmp = lock_temp_name();
    trace_if(debug, "os_ttylock - lockfile is %s, tmpfile is %s", lock.c_str(), tmp.c_str());
    if (int e = write_temp_file(tmp, debug); e != 0) {
        *err_no = e;
        return FALSE;
    }
    bool locked = false;
    int attempts = 0;
    int error = 0;
    while (attempts < 2 && !locked && error == 0) {
        ++attempts;
        bool linked = link(tmp.c_str(), lock.c_str()) == 0;
        int link_error = errno;
        trace_if(debug, "os_ttylock - haslock is %d", linked ? 1 : 0);
        if (linked) {
            error = lock_line(attempts, debug);
            if (error != 0) unlink(lock.c_str());
            locked = error == 0;
            continue;
        }
        switch (judge_owner(lock, debug)) {
            case owner_verdict::retry: break;
            case owner_verdict::held: error = 11; break;
            case owner_verdict::fail: error = link_error == EEXIST ? 11 : error_or_11(link_error); break;
        }
    }
    unlink(tmp.c_str());
    if (!locked) *err_no = error != 0 ? error : 11;
    return locked ? TRUE : FALSE;
}

int32_t os_ttyunlock_with_devname(const char *devname, boolean debug) {
    if (devname == nullptr || *devname == '\0') return -1;
    return vorl::os::terminal::unlock_lock_file(devname, debug, "os_ttyunlock_with_devname");
}

int32_t os_ttyunlock(boolean debug) {
    const std::string &name = vorl::os::terminal::device_name;
    if (name.empty()) return -1;
    return vorl::os::terminal::unlock_lock_file(name, debug, "os_ttyunlock");
}

}  // extern "C"
