// terminal_watchdog.cc - the watchdog of writes to the terminal line.
//
// A write to a line whose output was suspended (an XOFF from the other
// end, lost its XON) would wait for ever.  The watchdog looks every step
// (30 seconds; one second in the test build): while a write is pending it
// raises write_pending, and when the count passes 3 - one write pending
// across three looks - it sets it back to 1 and restarts the line's output
// as an XON would.  One watchdog runs per process: the first os_initread
// starts it, os_finishread stops it, and starting a running watchdog does
// nothing.  It touches only write_pending and the open line's output flow.
// It runs on a thread of its own whatever mutex routines the program
// plugged in, so it uses the platform's mutex for its stop signal.

#include <errno.h>
#include <termios.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "os/terminal_internal.h"

namespace vorl::os::terminal {

std::atomic<int32_t> write_pending{0};

namespace {

// Each run of the thread has its own stop flag, so that a watchdog started
// while an earlier one is still ending never takes over its flag.
struct watchdog_run {
    bool stop = false;
};

std::mutex watchdog_mutex;  // guards the fields below and every run's flag
std::condition_variable watchdog_wake;
std::thread watchdog_thread;
std::shared_ptr<watchdog_run> watchdog_current;

void look_once() {
    if (write_pending.load() == 0) return;
    if (write_pending.fetch_add(1) + 1 <= 3) return;
    write_pending.store(1);
    if (int fd = os_environment.terminal_channel; fd > 0) tcflow(fd, TCOON);
}

void watchdog_body(std::shared_ptr<watchdog_run> run) {
    std::unique_lock lock(watchdog_mutex);
    while (!watchdog_wake.wait_for(lock, kWatchdogStep, [&] { return run->stop; })) look_once();
}

}  // namespace

int start_watchdog() {
    std::lock_guard lock(watchdog_mutex);
    if (watchdog_thread.joinable()) return 0;
    try {
        auto run = std::make_shared<watchdog_run>();
        watchdog_thread = std::thread(watchdog_body, run);
        watchdog_current = std::move(run);
    } catch (const std::system_error &e) {
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

void stop_watchdog() {
    std::thread ending;
    {
        std::lock_guard lock(watchdog_mutex);
        if (!watchdog_thread.joinable()) return;
        watchdog_current->stop = true;
        watchdog_current.reset();
        ending = std::move(watchdog_thread);
    }
    watchdog_wake.notify_all();
    ending.join();
}

bool watchdog_running() {
    std::lock_guard lock(watchdog_mutex);
    return watchdog_thread.joinable();
}

}  // namespace vorl::os::terminal
