// terminal_internal.h - pieces of the terminal layer shared by its modules.
//
// Tracing of the open line, the line-setting computation (pure, so that it
// can be checked on any termios record), the lock-file names, the watchdog
// and the slow waits of the layer (shortened in the test build).
#ifndef VORL_OS_TERMINAL_INTERNAL_H
#define VORL_OS_TERMINAL_INTERNAL_H

#include <termios.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "vorl/build_config.h"
#include "vorl/os/environment.h"
#include "vorl/util/options.h"

namespace vorl::os::terminal {

// The read timer of the line: VTIME in tenths of a second, and the seconds
// by which a read's time limit is counted down per empty read.
inline constexpr int kReadTimerTenths = 50;
inline constexpr int kReadStepSeconds = 5;

#if VORL_TEST_BUILD
inline constexpr auto kWatchdogStep = std::chrono::seconds(1);
inline constexpr auto kLockfRetryWait = std::chrono::milliseconds(200);
#else
inline constexpr auto kWatchdogStep = std::chrono::seconds(30);
inline constexpr auto kLockfRetryWait = std::chrono::seconds(2);
#endif

// ---- tracing (terminal_line.cc) ----

// Traces of the line's routines are on (set by os_initread).
extern bool tracing;
// A trace line through os_write_message when on is true.
void trace_if(bool on, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The title and the fields of a termios record, as traces.
void trace_termios(bool on, const char *title, const termios &t);

// ---- line settings (terminal_line.cc) ----

// The set-up options of a channel's option list; -1 where absent.
struct line_request {
    int32_t hostsync = -1;
    int32_t ttsync = -1;
    int32_t eightbit = -1;
    int32_t baudrate = -1;
    std::string parity;  // upper-cased; empty when absent
};

line_request read_line_request(option **optlist, bool setspeed);
// The speed code for a rate of BAUDRATE (B0 for a rate we do not know).
speed_t speed_code(int32_t baud);
// Puts the request into t (raw mode, parity, speed, flow control) and
// returns the parity to do in software.
os_parities apply_line_request(termios &t, const line_request &request, bool setspeed);

// The name of the open line (empty when none).
extern std::string device_name;

// ---- lock files (terminal_lock.cc) ----

// "<lock dir>/LCK..<last component of device>".
std::string lock_file_name(std::string_view device);
// "<lock dir>/LTMP.<pid, 5 digits>".
std::string lock_temp_name();

// ---- the watchdog (terminal_watchdog.cc) ----

// 0 idle, 1 or more while a write is in progress.
extern std::atomic<int32_t> write_pending;
// Starts the watchdog thread unless it runs: 0, or an error number.
int start_watchdog();
// Stops it and waits until it has ended; nothing when it does not run.
void stop_watchdog();
bool watchdog_running();

}  // namespace vorl::os::terminal

#endif
