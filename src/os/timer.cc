// timer.cc - general timers and the output-flush thread.
//
// A general timer is an os_timer_control record and one detached thread per
// os_timer_set.  The thread counts the record's ticker down in steps of
// VORL_TIMER_STEP_SECONDS and calls timed_out with the record, on its own
// thread, when the ticker reaches 0 or less; it goes on while timed_out
// leaves the ticker above 0.  A ticker of 0 or less ends the thread at once.
//
// Stopping: each running thread has a run state (stop and done flags, a
// mutex and a condition variable) in a table keyed by the record.  The
// thread waits on the condition instead of sleeping and checks the stop
// flag before it touches the record, so once os_timer_stop has set the flag
// and seen done, timed_out is not called and the record is no longer used.
// os_timer_stop called from timed_out itself only sets the flag.  Setting a
// timer that still runs stops its earlier thread first, so two threads never
// count one ticker down.  The table and run states use the platform's
// mutexes: timers start threads of their own whatever the program plugs in.
//
// The output-flush thread waits os_output_rate_delta seconds (the value as
// unsigned, so -1 waits for ever) and flushes the debug output stream once.
// Diagnostics: "os-unix-c: os_start_output_timer_service: pthread_error"
// (with the error number) when its thread cannot be started, and
// "os_timer_set: pthread_error" likewise for a timer.

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "vorl/build_config.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

os_system_time os_output_rate_delta = static_cast<os_system_time>(-1);

namespace vorl::os {
namespace {

struct timer_run {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    bool done = false;
};

struct timer_start {
    os_timer_control *control;
    std::shared_ptr<timer_run> run;
};

std::mutex timer_table_mutex;
std::map<os_timer_control *, std::shared_ptr<timer_run>> timer_table;
thread_local timer_run *current_run = nullptr;

void count_down(os_timer_control *control, timer_run &run) {
    constexpr auto step = std::chrono::seconds(VORL_TIMER_STEP_SECONDS);
    std::unique_lock lock(run.m);
    while (!run.stop && control->ticker > 0) {
        if (run.cv.wait_for(lock, step, [&] { return run.stop; })) break;
        control->ticker -= VORL_TIMER_STEP_SECONDS;
        if (control->ticker <= 0 && control->timed_out != nullptr) {
            lock.unlock();
            control->timed_out(control);
            lock.lock();
        }
    }
}

void *timer_thread(void *arg) {
    std::unique_ptr<timer_start> start(static_cast<timer_start *>(arg));
    timer_run &run = *start->run;
    current_run = &run;
    count_down(start->control, run);
    {
        std::lock_guard table_lock(timer_table_mutex);
        auto it = timer_table.find(start->control);
        if (it != timer_table.end() && it->second == start->run) timer_table.erase(it);
    }
    {
        std::lock_guard lock(run.m);
        run.done = true;
    }
    run.cv.notify_all();
    return nullptr;
}

// Starts a detached thread; false (errno set) when it cannot.
bool start_detached(void *(*body)(void *), void *arg, pthread_t *thread) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0) {
        errno = e;
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int e = pthread_create(thread, &attr, body, arg);
    pthread_attr_destroy(&attr);
    if (e != 0) errno = e;
    return e == 0;
}

void sleep_seconds(os_system_time seconds) {
    timespec left{static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void *flush_thread(void *) {
    if (os_environment.output_file == nullptr) return nullptr;
    sleep_seconds(os_output_rate_delta);
    if (FILE *f = os_environment.output_file) fflush(f);
    return nullptr;
}

}  // namespace
}  // namespace vorl::os

extern "C" {

int32_t os_timer_initialize(os_timer_control *control, os_timer_routine procedure) {
    if (control == nullptr) return 1;
    control->timed_out = procedure;
    control->ticker = 0;
    return 1;
}

void os_timer_stop(os_timer_control *control) {
    using namespace vorl::os;
    std::shared_ptr<timer_run> run;
    {
        std::lock_guard table_lock(timer_table_mutex);
        auto it = timer_table.find(control);
        if (it == timer_table.end()) return;
        run = it->second;
        timer_table.erase(it);
    }
    std::unique_lock lock(run->m);
    run->stop = true;
    run->cv.notify_all();
    if (current_run == run.get()) return;
    run->cv.wait(lock, [&] { return run->done; });
}

void os_timer_set(os_timer_control *control, int32_t seconds) {
    using namespace vorl::os;
    if (control == nullptr) return;
    os_timer_stop(control);
    control->ticker = seconds;
    auto start = std::make_unique<timer_start>(timer_start{control, std::make_shared<timer_run>()});
    {
        std::lock_guard table_lock(timer_table_mutex);
        timer_table[control] = start->run;
    }
    pthread_t thread;
    if (start_detached(timer_thread, start.get(), &thread)) {
        start.release();
        control->thread = thread;
        return;
    }
    {
        std::lock_guard table_lock(timer_table_mutex);
        timer_table.erase(control);
    }
    os_write_error_message(TRUE, "os_timer_set: pthread_error");
}

void os_start_output_timer_service(struct option **options) {
    using namespace vorl::os;
    os_output_rate_delta = static_cast<os_system_time>(-1);
    if (options != nullptr) {
        vstring name;
        initstrings(&name, "VORL_OUTPUT_RATE");
        int32_t rate;
        if (get_option_int(options, &name, &rate)) os_output_rate_delta = static_cast<os_system_time>(rate);
    }
    if (os_output_rate_delta == 0) return;
    pthread_t thread;
    if (!start_detached(flush_thread, nullptr, &thread))
        os_write_error_message(TRUE, "os-unix-c: os_start_output_timer_service: pthread_error");
}

}  // extern "C"
