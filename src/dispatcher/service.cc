// service.cc - the service record of a dispatcher worker: set-up, the
// setters and getters, and the error texts.
//
// DISPATCHER_init plugs POSIX mutexes into the library on every call; the
// first call of the process also sets TLS up (TLSavailable) and starts the
// log-closing thread, which closes the message and connection logs every
// 60 seconds (a build setting) so that they are reopened at their next
// entry.  A new
// service takes its name and parameter from VORL_DISPATCHER_SERVICE and
// VORL_DISPATCHER_PARAMETER and its threads' stack size from
// VORL_DISPATCHER_STACKSIZE when that is above the system's default.
//
// Interface (vorl/dispatcher.h): DISPATCHER_init, DISPATCHER_free, the
// get and set calls, DISPATCHER_error.  Diagnostics: none; failures are
// the interface's codes.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "api/seams.h"
#include "dispatcher/service_internal.h"
#include "vorl/build_config.h"
#include "vorl/os/p_thread.h"
#include "vorl/wkt.h"
#include "vorl/wkt_tls.h"

namespace vorl::dispatcher {

// Keeps one heap record per dispatcher service and a process-wide set-up that the records share.
// DISPATCHER_init runs that set-up under the global lock, then fills a record from the environment
// and leaves it in the INIT state. The setters work only in that state, while the getters copy out
// in any state. DISPATCHER_free ends the record but leaves the TLS set-up and the log-closing
// thread in place. TLSavailable stays FALSE when TLS cannot be initialised, which does not make
// the set-up fail.
boolean TLSavailable = FALSE;

namespace {

// Read and written under the global lock only, so two threads in their first DISPATCHER_init
// cannot both start a log closer.
boolean Initialized = FALSE;
int32_t ExitNow = 0;
pthread_mutex_t ExitMutex;
pthread_cond_t ExitCond;

constexpr int kLogCloseSeconds = VORL_DISPATCHER_LOG_CLOSE_SECONDS;

// Holds ExitMutex except while it waits, since pthread_cond_timedwait gives the mutex up and takes
// it back before returning. ExitNow is therefore always read under the lock.
void *log_closer(void *) {
    pthread_mutex_lock(&ExitMutex);
    while (ExitNow == 0) {
        struct timespec until {};
        clock_gettime(CLOCK_REALTIME, &until);
        // The wait takes an absolute time, and a condition made with default attributes measures
        // it on CLOCK_REALTIME, so the deadline is worked out afresh on each round.
        until.tv_sec += kLogCloseSeconds;
        pthread_cond_timedwait(&ExitCond, &ExitMutex, &until);
        // The wait's result is not looked at: a time-out and an early wake-up both close the logs,
        // and ExitNow is tested again because it may have changed during the wait.
        if (ExitNow == 0) vorl::close_logs();
    }
    pthread_mutex_unlock(&ExitMutex);
    return nullptr;
}

// The first call's set-up, under the global lock: 0, or 3.
int process_setup() {
    p_thread_lock_global_np();
    int status = DISPATCHER_SUCCESS;
    if (!Initialized) {
        if (pthread_cond_init(&ExitCond, nullptr) != 0) {
            status = DISPATCHER_INTERNAL;
        } else if (pthread_mutex_init(&ExitMutex, nullptr) != 0) {
            // Undone so that a later call, finding Initialized still FALSE, can initialise the
            // condition again.
            pthread_cond_destroy(&ExitCond);
            status = DISPATCHER_INTERNAL;
        } else {
            TLSavailable = wkt_tls_init() == 0 ? TRUE : FALSE;
            Initialized = TRUE;
            pthread_attr_t attrs;
            pthread_t thread;
            pthread_attr_init(&attrs);
            // Nobody joins the thread, so it is detached to have its resources released when it
            // ends.
            pthread_attr_setdetachstate(&attrs, PTHREAD_CREATE_DETACHED);
            if (pthread_create(&thread, &attrs, log_closer, nullptr) != 0) {
                ExitNow = -1;
                pthread_mutex_destroy(&ExitMutex);
                pthread_cond_destroy(&ExitCond);
                Initialized = FALSE;
                status = DISPATCHER_INTERNAL;
            }
            pthread_attr_destroy(&attrs);
        }
    }
    p_thread_unlock_global_np();
    return status;
}

// Copies text cut to size - 1 characters: 0, or 5 when cut.
int copy_cut(char *to, size_t size, std::string_view text) {
    // size must be at least 1, as size - 1 would wrap round at 0. With size 4, "HELLO" gives n =
    // 3, stores "HEL" and its terminator, and returns 5; "HEL" fits exactly and returns 0.
    const size_t n = std::min(text.size(), size - 1);
    if (n > 0) memcpy(to, text.data(), n);
    to[n] = '\0';
    return n < text.size() ? DISPATCHER_TRUNCATED : DISPATCHER_SUCCESS;
}

// An unset variable reads as an empty text. The view points into the environment itself, so it has
// to be copied before the variable is changed.
std::string_view env_text(const char *name) {
    const char *value = getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

// The larger of the system's default stack size and the environment's.
void set_thread_attrs(pthread_attr_t *attrs) {
    pthread_attr_init(attrs);
    pthread_attr_setdetachstate(attrs, PTHREAD_CREATE_DETACHED);
    size_t size = 0;
    pthread_attr_getstacksize(attrs, &size);
    const char *wanted = getenv("VORL_DISPATCHER_STACKSIZE");
    if (wanted == nullptr) return;
    char *end = nullptr;
    // strtoull reports overflow through errno alone and does not clear it on success, so an older
    // error has to be wiped first.
    errno = 0;
    const unsigned long long value = strtoull(wanted, &end, 10);
    // The whole text must be a number: "64k" stops at the k and is ignored. A value not above the
    // default is ignored too, so the variable can raise the size but not lower it.
    if (errno == 0 && end != wanted && *end == '\0' && value > size) pthread_attr_setstacksize(attrs, value);
}

int get_text(const DISPATCHER_Service_t *service, const char *field, char *buffer, int size) {
    // The getters pass a null field along with a null service, so this test must come before field
    // is turned into a string_view.
    if (service == nullptr || buffer == nullptr || size <= 0) return DISPATCHER_BADARG;
    return copy_cut(buffer, static_cast<size_t>(size), field);
}

// 1 without a service, 6 once it runs, else 0.
int settable(const DISPATCHER_Service_t *service) {
    if (service == nullptr) return DISPATCHER_BADARG;
    return service->State != DISPATCHER_STATE_INIT ? DISPATCHER_SEQUENCE : DISPATCHER_SUCCESS;
}

// DISPATCHER_error uses the code as the index, so the order here must follow the numeric values of
// the codes.
constexpr const char *kErrorTexts[] = {
    "No error",
    "Bad argument to Dispatcher API",
    "Failed to initialize VORL",
    "Internal error within the Dispatcher API",
    "Failed to connect to the Dispatcher",
    "Data truncated in order to fit within supplied buffer",
    "Function called out of sequence",
};

}  // namespace

}  // namespace vorl::dispatcher

using namespace vorl::dispatcher;

// *service is written only on success. A null service gets code 1, but only after the process-wide
// set-up has run.
int DISPATCHER_init(DISPATCHER_Service_t **service) {
    p_thread_set_mutex();
    if (process_setup() != DISPATCHER_SUCCESS) return DISPATCHER_INTERNAL;
    wkt_res_init();
    if (service == nullptr) return DISPATCHER_BADARG;
    // Zeroed memory leaves both callbacks null until they are set.
    auto *made = static_cast<DISPATCHER_Service_t *>(calloc(1, sizeof(DISPATCHER_Service_t)));
    if (made == nullptr) return DISPATCHER_VORLINIT;
    set_thread_attrs(&made->ThreadAttrs);
    // The result is dropped, so an overlong value is cut without an error. The name keeps its case
    // here, unlike in DISPATCHER_set_service.
    copy_cut(made->ServiceName, sizeof made->ServiceName, env_text("VORL_DISPATCHER_SERVICE"));
    copy_cut(made->Parameter, sizeof made->Parameter, env_text("VORL_DISPATCHER_PARAMETER"));
    if (pthread_cond_init(&made->CountCond, nullptr) != 0 || pthread_mutex_init(&made->CountMutex, nullptr) != 0) {
        pthread_attr_destroy(&made->ThreadAttrs);
        free(made);
        return DISPATCHER_INTERNAL;
    }
    // Zero is a valid descriptor, so the zeroed field has to be set to -1 to mean no connection.
    made->DispatcherConn = -1;
    made->State = DISPATCHER_STATE_INIT;
    *service = made;
    return DISPATCHER_SUCCESS;
}

// A failed destroy does not stop the rest: the record is freed even when 3 is returned, so the
// pointer must not be used again.
int DISPATCHER_free(DISPATCHER_Service_t *service) {
    if (service == nullptr) return DISPATCHER_BADARG;
    int status = DISPATCHER_SUCCESS;
    if (pthread_mutex_destroy(&service->CountMutex) != 0) status = DISPATCHER_INTERNAL;
    if (pthread_cond_destroy(&service->CountCond) != 0) status = DISPATCHER_INTERNAL;
    if (pthread_attr_destroy(&service->ThreadAttrs) != 0) status = DISPATCHER_INTERNAL;
    free(service);
    return status;
}

int DISPATCHER_get_service(DISPATCHER_Service_t *service, char *buffer, int size) {
    return get_text(service, service != nullptr ? service->ServiceName : nullptr, buffer, size);
}

int DISPATCHER_get_parameter(DISPATCHER_Service_t *service, char *buffer, int size) {
    return get_text(service, service != nullptr ? service->Parameter : nullptr, buffer, size);
}

// An overlong name is stored cut and reported with 5, so the service has a new name even though
// the result is not 0.
int DISPATCHER_set_service(DISPATCHER_Service_t *service, const char *name) {
    if (name == nullptr || *name == '\0') return DISPATCHER_BADARG;
    if (const int status = settable(service); status != DISPATCHER_SUCCESS) return status;
    const int status = copy_cut(service->ServiceName, sizeof service->ServiceName, name);
    // toupper is defined only for unsigned char values and EOF, hence the cast for bytes above
    // 127.
    for (char *p = service->ServiceName; *p != '\0'; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return status;
}

int DISPATCHER_get_stacksize(DISPATCHER_Service_t *service, size_t *size) {
    if (service == nullptr || size == nullptr) return DISPATCHER_BADARG;
    return pthread_attr_getstacksize(&service->ThreadAttrs, size) == 0 ? DISPATCHER_SUCCESS : DISPATCHER_INTERNAL;
}

// Unlike the environment variable this may also lower the size; one that pthread refuses, such as
// one below its minimum, gives 3.
int DISPATCHER_set_stacksize(DISPATCHER_Service_t *service, size_t size) {
    if (const int status = settable(service); status != DISPATCHER_SUCCESS) return status;
    return pthread_attr_setstacksize(&service->ThreadAttrs, size) == 0 ? DISPATCHER_SUCCESS : DISPATCHER_INTERNAL;
}

// A null routine is accepted and clears the callback, whereas the handler may not be null.
int DISPATCHER_set_shutdown_cb(DISPATCHER_Service_t *service, DISPATCHER_ShutdownWarn_t routine) {
    if (const int status = settable(service); status != DISPATCHER_SUCCESS) return status;
    service->ShutdownWarn = routine;
    return DISPATCHER_SUCCESS;
}

int DISPATCHER_set_handler_cb(DISPATCHER_Service_t *service, DISPATCHER_Handler_t routine) {
    if (routine == nullptr) return DISPATCHER_BADARG;
    if (const int status = settable(service); status != DISPATCHER_SUCCESS) return status;
    service->Handler = routine;
    return DISPATCHER_SUCCESS;
}

// Codes outside the table, such as -1 or 7, get the fallback text. The strings are constants, so
// the caller must not free them.
const char *DISPATCHER_error(int code) {
    constexpr int count = static_cast<int>(sizeof kErrorTexts / sizeof kErrorTexts[0]);
    return code >= 0 && code < count ? kErrorTexts[code] : "Unknown error";
}
