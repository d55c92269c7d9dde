// worker_old.cc - the older worker interface of the service dispatcher:
// start-up, the worker's state, the housekeeping thread and the identity
// calls.
//
// dispatcher_initialize sets the process up (resolver, POSIX mutexes, the
// thread attributes, the debug level from the service's configuration or
// VORL_DISPATCHER_DEBUG), connects to the master and announces the
// service, starts the statistics thread, the reader (worker_old_reader.cc)
// and the housekeeping thread, and waits until it is told to end the
// process.  The housekeeping thread closes the message and connection logs
// every 60 seconds (a build setting) and calls dispatcher_stop at STOP, or
// at SHUTDOWN once no connection thread runs; dispatcher_stop wakes the
// initial thread, which ends the process with status 0.
//
// Interface (vorl/dispatcher_old.h): dispatcher_initialize,
// dispatcher_whoami, dispatcher_whoami_safe, dispatcher_mytag;
// (dispatcher/worker_old_internal.h) the shared state, codetoasc,
// dispatcher_newstate, dispatcher_stop, wake_housekeeping, current_state,
// send_index, setup_for_test, exit_requested.  Diagnostics (dispatcher
// debug output): state changes (0x8), the threads' progress (0x20000);
// "Connection to the Dispatcher failed" and the system error on the
// standard error; "Cannot start the %s thread" (always).
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "api/seams.h"
#include "dispatcher/worker_old_internal.h"
#include "vorl/build_config.h"
#include "vorl/dispatcher_config.h"
#include "vorl/dispatcher_packets.h"
#include "vorl/os/p_thread.h"
#include "vorl/queue_cache.h"
#include "vorl/wkt.h"
#include "vorl/wkt_socket.h"

namespace vorl::dispatcher::old_worker {

pthread_key_t conn_data_key;
pthread_mutex_t counter_mutex = PTHREAD_MUTEX_INITIALIZER;
int32_t cur_conns = 0;
int32_t min_bits = 0;
char bits_reject_msg[kTextSize];
std::atomic<bool> use_tls{true};
dispatcher_accept_routine accept_routine = nullptr;
pthread_attr_t *thread_attribs = nullptr;

namespace {

constexpr size_t kDefaultStack = 512000;
constexpr int kLogCloseSeconds = VORL_DISPATCHER_LOG_CLOSE_SECONDS;

int32_t mystate = 0;  // under housekeeping_wake_mutex
bool exit_now = false;
pthread_mutex_t exit_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t exit_cond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t housekeeping_wake_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t housekeeping_wake_cond = PTHREAD_COND_INITIALIZER;
dispatcher_state_routine state_change = nullptr;
pthread_attr_t default_thread_attrs;     // the reader's and the housekeeper's
pthread_attr_t connection_thread_attrs;  // connection threads without the caller's
char my_tag[DISPATCHER_OLD_TAG_MAX + 1];
std::once_flag process_once;

void conn_data_destructor(void *record) { free(record); }

// The key and the default attributes, made once per process.
void make_process_objects() {
    pthread_key_create(&conn_data_key, conn_data_destructor);
    for (pthread_attr_t *attrs : {&default_thread_attrs, &connection_thread_attrs}) {
        pthread_attr_init(attrs);
        pthread_attr_setstacksize(attrs, kDefaultStack);
    }
}

// Raises the stack size to VORL_DISPATCHER_STACKSIZE when that is larger,
// and makes the attributes joinable.
void connection_attrs(pthread_attr_t *attrs) {
    size_t size = 0;
    pthread_attr_getstacksize(attrs, &size);
    if (const char *wanted = getenv("VORL_DISPATCHER_STACKSIZE"); wanted != nullptr) {
        char *end = nullptr;
        errno = 0;
        const unsigned long long value = strtoull(wanted, &end, 10);
        if (errno == 0 && end != wanted && *end == '\0' && value > size) pthread_attr_setstacksize(attrs, value);
    }
    pthread_attr_setdetachstate(attrs, PTHREAD_CREATE_JOINABLE);
}

void setup(dispatcher_state_routine on_state, dispatcher_accept_routine routine, pthread_attr_t *attrs) {
    std::call_once(process_once, make_process_objects);
    pthread_mutex_lock(&counter_mutex);
    min_bits = 0;
    bits_reject_msg[0] = '\0';
    cur_conns = 0;
    pthread_mutex_unlock(&counter_mutex);
    use_tls = true;
    p_thread_set_mutex();
    state_change = on_state;
    accept_routine = routine;
    // The connection threads' own copy of the defaults: what the
    // environment raises is theirs alone.
    thread_attribs = attrs != nullptr ? attrs : &connection_thread_attrs;
    connection_attrs(thread_attribs);
    pthread_mutex_lock(&housekeeping_wake_mutex);
    mystate = 0;
    pthread_mutex_unlock(&housekeeping_wake_mutex);
    pthread_mutex_lock(&exit_mutex);
    exit_now = false;
    pthread_mutex_unlock(&exit_mutex);
}

// The service's debug option, overridden by VORL_DISPATCHER_DEBUG in
// hexadecimal.
uint32_t debug_level(const char *service) {
    char name[APP_NAME_SIZE];
    snprintf(name, sizeof name, "%s", service);
    app_struct app;
    uint32_t level = config_load(name, 0, &app) == 1 ? static_cast<uint32_t>(app.debug) : 0;
    if (const char *text = getenv("VORL_DISPATCHER_DEBUG"); text != nullptr) {
        char *end = nullptr;
        const unsigned long value = strtoul(text, &end, 16);
        if (end != text) level = static_cast<uint32_t>(value);
    }
    return level;
}

bool housekeeping_done() {
    if (mystate == STOP) return true;
    if (mystate != SHUTDOWN) return false;
    pthread_mutex_lock(&counter_mutex);
    const bool idle = cur_conns == 0;
    pthread_mutex_unlock(&counter_mutex);
    return idle;
}

void *dispatcher_housekeeping(void *) {
    struct timespec next {};
    clock_gettime(CLOCK_REALTIME, &next);
    next.tv_sec += kLogCloseSeconds;
    pthread_mutex_lock(&housekeeping_wake_mutex);
    while (!housekeeping_done()) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec >= next.tv_nsec)) {
            dispatcher_DEBUG(kProgress, "dispatcher_housekeeper: closing log file");
            (void)vorl::close_logs();
            next.tv_sec += kLogCloseSeconds;
        }
        pthread_cond_timedwait(&housekeeping_wake_cond, &housekeeping_wake_mutex, &next);
    }
    (void)vorl::close_logs();
    pthread_mutex_unlock(&housekeeping_wake_mutex);
    dispatcher_DEBUG(kProgress, "dispatcher_housekeeper: calling dispatcher_stop");
    dispatcher_stop();
    return nullptr;
}

// A thread of the process's own (reader, housekeeping), detached.
void start_thread(const char *name, void *(*body)(void *)) {
    pthread_t thread;
    if (pthread_create(&thread, &default_thread_attrs, body, nullptr) != 0) {
        dispatcher_DEBUG(DISP_DEBUG_ALWAYS, "Cannot start the %s thread", name);
        exit(1);
    }
    pthread_detach(thread);
}

void copy_cut(char *to, int size, const char *text) {
    if (to == nullptr || size <= 0) return;
    const size_t n = std::min(strlen(text), static_cast<size_t>(size) - 1);
    memcpy(to, text, n);
    to[n] = '\0';
}

constexpr const char *kMasterNames[] = {
    "START",          "INCOMING",    "SHUTDOWN",     "STOP",        "??",       "INCOMING_TRACE", "YOUARE",
    "INCOMING_TLS",   "CERT_PUBLIC", "CERT_PRIVATE", "TLS_CIPHERS", "TLS_BITS", "TLS_BITS_REJMSG",
};

}  // namespace

const char *codetoasc(int command) {
    constexpr int count = static_cast<int>(sizeof kMasterNames / sizeof kMasterNames[0]);
    return command >= START && command < START + count ? kMasterNames[command - START] : "??";
}

int32_t current_state() {
    pthread_mutex_lock(&housekeeping_wake_mutex);
    const int32_t state = mystate;
    pthread_mutex_unlock(&housekeeping_wake_mutex);
    return state;
}

void wake_housekeeping() {
    pthread_mutex_lock(&housekeeping_wake_mutex);
    pthread_cond_broadcast(&housekeeping_wake_cond);
    pthread_mutex_unlock(&housekeeping_wake_mutex);
}

void dispatcher_newstate(int32_t state) {
    pthread_mutex_lock(&housekeeping_wake_mutex);
    const int32_t was = mystate;
    mystate = state;
    pthread_mutex_unlock(&housekeeping_wake_mutex);
    if (was == state) return;
    dispatcher_DEBUG(kStates, "dispatcher_newstate: new state is %s, was %s", codetoasc(state), codetoasc(was));
    if (state_change != nullptr) state_change(state);
    wake_housekeeping();
}

void dispatcher_stop() {
    dispatcher_newstate(STOP);
    wkt_stop_refresh_stats();
    pthread_mutex_lock(&exit_mutex);
    exit_now = true;
    pthread_cond_broadcast(&exit_cond);
    pthread_mutex_unlock(&exit_mutex);
}

bool exit_requested() {
    pthread_mutex_lock(&exit_mutex);
    const bool told = exit_now;
    pthread_mutex_unlock(&exit_mutex);
    return told;
}

void send_index(int command, int32_t index) { comm_send_packet_master(command, &index, sizeof index); }

void setup_for_test(dispatcher_state_routine on_state, dispatcher_accept_routine routine) {
    setup(on_state, routine, nullptr);
}

}  // namespace vorl::dispatcher::old_worker

using namespace vorl::dispatcher::old_worker;

void dispatcher_initialize(const char *service, dispatcher_state_routine on_state,
                           dispatcher_accept_routine routine, pthread_attr_t *attributes) {
    wkt_res_init();
    setup(on_state, routine, attributes);
    char name[DISPATCHER_OLD_SERVICE_SIZE];
    copy_cut(name, sizeof name, service != nullptr ? service : "");
    for (char *p = name; *p != '\0'; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    dispatcher_DEBUG_set_level(debug_level(name));
    if (comm_connect_master("dispatcher") < 0) {
        perror("Connection to the Dispatcher failed");
        exit(1);
    }
    comm_send_hello_master(name, dispatcher_mytag());
    dispatcher_DEBUG(kProgress, "dispatcher_initialize: creating auxiliary threads "
                                "(wkt_refresh_stats,dispatcher_read, dispatcher_housekeeping)");
    wkt_start_refresh_stats();
    start_thread("reader", dispatcher_read);
    start_thread("housekeeping", dispatcher_housekeeping);
    pthread_mutex_lock(&exit_mutex);
    while (!exit_now) pthread_cond_wait(&exit_cond, &exit_mutex);
    pthread_mutex_unlock(&exit_mutex);
    os_close_queue_cache();
    dispatcher_DEBUG(kProgress, "dispatcher_initialize: calling exit() (pid %d)", static_cast<int>(getpid()));
    exit(0);
}

void dispatcher_whoami_safe(const char *own_name, char *service, int service_size, char *parameter,
                            int parameter_size) {
    const char *name = getenv("VORL_DISPATCHER_SERVICE");
    copy_cut(service, service_size, name != nullptr ? name : own_name != nullptr ? own_name : "");
    if (const char *value = getenv("VORL_DISPATCHER_PARAMETER"); value != nullptr)
        copy_cut(parameter, parameter_size, value);
}

void dispatcher_whoami(const char *own_name, char *service, char *parameter) {
    dispatcher_whoami_safe(own_name, service, DISPATCHER_OLD_SERVICE_SIZE, parameter, DISPATCHER_OLD_PARAMETER_SIZE);
}

const char *dispatcher_mytag(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        const char *tag = getenv("VORL_DISPATCHER_TAG");
        copy_cut(my_tag, sizeof my_tag, tag != nullptr ? tag : "");
    });
    return my_tag;
}
