// terminal_open.cc - opening, setting up and closing the terminal line.
//
// os_initread: the watchdog is started unless it runs; the caller's device
// index must be 0 and is raised; when no line is open the device (the
// environment variable VORL_DEVICE, else the build's terminal device) is
// opened without blocking and without becoming our controlling terminal,
// checked to be a terminal, locked, and set to raw mode from the channel's
// options (terminal_line.cc).  Every failure closes what it opened, removes
// the lock file and, with no line left open, stops the watchdog.  Then the
// descriptor is made blocking and the packet settings are stored.
//
// os_finishread stops the watchdog, closes the line, removes its lock file
// and drops the input buffer; the line's settings are left as they are.
//
// Traces (with os_environment.debug or option OS_DEBUG nonzero):
// "os_initread called.", "dev_index not 0", "Opening device - %s", "Error
// opening device - %s", "File descriptor not a terminal", "Cannot lock
// device", "Performing tcgetattr on terminal", "Error performing tcgetattr
// on terminal", "struct termios returned:" and its fields, "Performing
// tcsetattr on terminal", "struct termios try to set:", "Error performing
// tcsetattr on terminal", "os_initread done."; "os_finishread called.",
// "  terminal_channel = %d", "  close status = %d (%d)".

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "os/terminal_internal.h"
#include "vorl/build_config.h"
#include "vorl/os/terminal.h"
#include "vorl/util/strings.h"

namespace vorl::os::terminal {
namespace {

int error_or_11(int e) { return e != 0 ? e : 11; }

bool os_debug_option(option **optlist) {
    if (optlist == nullptr) return false;
    vstring name;
    initstrings(&name, "OS_DEBUG");
    int32_t value = 0;
    return get_option_int(optlist, &name, &value) && value != 0;
}

std::string device_to_open() {
    const char *env = getenv("VORL_DEVICE");
    std::string device = env != nullptr ? env : VORL_TERMINAL_DEVICE;
    if (device.size() > VSTRING_CAPACITY) device.resize(VSTRING_CAPACITY);
    return device;
}

// Opens the device; the descriptor is never 0, which means "no line".
int open_device(const std::string &device) {
    int fd = open(device.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == 0) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        int e = errno;
        close(fd);
        errno = e;
        fd = moved;
    }
    return fd;
}

void drop_line(bool unlock) {
    if (unlock) os_ttyunlock_with_devname(device_name.c_str(), tracing);
    close(os_environment.terminal_channel);
    os_environment.terminal_channel = 0;
    device_name.clear();
}

// Opens, locks and sets up the line: 0, or the error number.
int open_line(bool setspeed, option **optlist) {
    const std::string device = device_to_open();
    trace_if(tracing, "Opening device - %s", device.c_str());
    int fd = open_device(device);
    if (fd < 0) {
        int e = errno;
        trace_if(tracing, "Error opening device - %s", device.c_str());
        return error_or_11(e);
    }
    if (!isatty(fd)) {
        int e = errno;
        trace_if(tracing, "File descriptor not a terminal");
        close(fd);
        return error_or_11(e);
    }
    os_environment.terminal_channel = fd;
    device_name = device;
    int32_t lock_error = 0;
    if (!os_ttylock(device.c_str(), tracing, &lock_error)) {
        trace_if(tracing, "Cannot lock device");
        drop_line(false);
        return error_or_11(lock_error);
    }
    termios t;
    trace_if(tracing, "Performing tcgetattr on terminal");
    if (tcgetattr(fd, &t) != 0) {
        int e = errno;
        trace_if(tracing, "Error performing tcgetattr on terminal");
        drop_line(true);
        return error_or_11(e);
    }
    trace_termios(tracing, "struct termios returned:", t);
    os_environment.parity = apply_line_request(t, read_line_request(optlist, setspeed), setspeed);
    trace_if(tracing, "Performing tcsetattr on terminal");
    trace_termios(tracing, "struct termios try to set:", t);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        int e = errno;
        trace_if(tracing, "Error performing tcsetattr on terminal");
        drop_line(true);
        return error_or_11(e);
    }
    return 0;
}

// A failed os_initread: nothing left to watch without a line.
void fail(int32_t *err_no, int error) {
    *err_no = error_or_11(error);
    if (os_environment.terminal_channel == 0) stop_watchdog();
}

}  // namespace
}  // namespace vorl::os::terminal

extern "C" {

void os_initread(const vstring *terminator, boolean term_has_lf, boolean verbose, boolean transcribe,
                 boolean setspeed, int32_t wait_periods, option **optlist, int32_t *dev_index,
                 void *dev_callback, int32_t *err_no) {
    using namespace vorl::os::terminal;
    (void)wait_periods;
    (void)dev_callback;
    int32_t ignored;
    if (err_no == nullptr) err_no = &ignored;
    tracing = os_environment.debug || os_debug_option(optlist);
    trace_if(tracing, "os_initread called.");
    *err_no = 0;
    if (int e = start_watchdog(); e != 0) return fail(err_no, e);
    if (dev_index == nullptr) return fail(err_no, EINVAL);
    if (*dev_index != 0) {
        trace_if(tracing, "dev_index not 0");
        return fail(err_no, 6);
    }
    ++*dev_index;
    if (os_environment.terminal_channel == 0) {
        if (int e = open_line(setspeed, optlist); e != 0) return fail(err_no, e);
    }
    os_clr_fl(os_environment.terminal_channel, O_NONBLOCK);
    if (terminator != nullptr)
        copyvstring(&os_environment.terminator, terminator);
    else
        initstrings(&os_environment.terminator, "");
    os_environment.term_has_lf = term_has_lf;
    os_environment.verbose = verbose;
    os_environment.transcribe = transcribe;
    trace_if(tracing, "os_initread done.");
}

void os_finishread(void) {
    using namespace vorl::os::terminal;
    trace_if(tracing, "os_finishread called.");
    trace_if(tracing, "  terminal_channel = %d", os_environment.terminal_channel);
    // The watchdog goes first: it must never touch a descriptor number that
    // the close below sets free for reuse.
    stop_watchdog();
    if (os_environment.terminal_channel != 0) {
        const std::string name = device_name;
        int status = close(os_environment.terminal_channel);
        int e = status == 0 ? 0 : errno;
        trace_if(tracing, "  close status = %d (%d)", status, e);
        os_environment.terminal_channel = 0;
        device_name.clear();
        os_ttyunlock_with_devname(name.c_str(), tracing);
    }
    os_environment.rcv_cnt = 0;
    os_environment.rd_ptr = nullptr;
}

}  // extern "C"
