// logging.cc - debugging and log calls of the interface: the debug levels
// of the engines, a caller's line on the debug output stream, and closing
// the logs and the queue cache.
//
// VORL_log holds the debug-output mutex for the whole line (stamp, text,
// line feed, flush), so lines of several threads do not mix.

#include "vorl/api/logging.h"

#include <cstdio>

#include "api/seams.h"
#include "api/string_convert.h"
#include "vorl/enqueue/settings.h"
#include "vorl/os/debug.h"
#include "vorl/queue/dequeue.h"
#include "vorl/queue/log.h"
#include "vorl/queue_cache.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace vorl {

close_logs_routine close_logs = log_close_log;

}  // namespace vorl

namespace {

int32_t log_line(const char *text, int32_t length, int32_t stamp) {
    lock_debug_mutex();
    FILE *out = os_output_file();
    if (out != nullptr) {
        if (stamp != 0) os_write_datetime(out, FALSE);
        if (length > 0) (void)fwrite(text, 1, static_cast<size_t>(length), out);
        (void)fputc('\n', out);
        if (stamp < 0) (void)fflush(out);
    }
    unlock_debug_mutex();
    return VORL__OK;
}

int32_t close_log_file() { return vorl::close_logs() ? VORL__OK : VORL__EOF; }

int32_t close_queue_cache() {
    os_close_queue_cache();
    return VORL__OK;
}

}  // namespace

int32_t VORL_debug(int32_t enqueue_debug, int32_t dequeue_debug) {
    mm_set_debug(enqueue_debug);
    qu_set_debug(dequeue_debug);
    return VORL__OK;
}

int32_t VORLdebug(int enqueue_debug, int dequeue_debug) {
    return VORL_debug(enqueue_debug, dequeue_debug != 0 ? TRUE : FALSE);
}

int32_t VORL_log(const api_descriptor *text, int32_t stamp) {
    const char *data = nullptr;
    os_uword length = 0;
    if (vorl::check_descriptor(text, &data, &length) != VORL__OK) return VORL__INVSTRDES;
    return log_line(data, length, stamp);
}

int32_t VORLlog(const char *text, int length, int stamp) {
    return log_line(text, text != nullptr ? length : 0, stamp);
}

int32_t VORL_close_log_file(void) { return close_log_file(); }
int32_t VORLcloseLogFile(void) { return close_log_file(); }
int32_t VORL_close_queue_cache(void) { return close_queue_cache(); }
int32_t VORLcloseQueueCache(void) { return close_queue_cache(); }

int32_t VORL_set_call_back(vorl_call_back_routine, const api_descriptor *, void *, void *) { return VORL__OK; }
int32_t VORLsetCallBack(vorl_call_back_routine, const char *, void *, void *) { return VORL__OK; }
int32_t VORL_cancel_call_back(void *) { return VORL__OK; }
int32_t VORLcancelCallBack(void *) { return VORL__OK; }
