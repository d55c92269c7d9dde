// debug.cc - the dispatcher code's debug output: stamped lines selected by
// mask, the tagged and wrapped writer of service programs, the threads'
// tags, and traced locking and freeing.
//
// A line is written when its mask shares a bit with dispatcher_debug_on,
// and always for mask 0.  vDEBUG stamps the message "hh:mm:ss.cc (   n): "
// (n the thread's small number) and cuts it into lines for 79 columns:
// while the rest is longer than the width (77 less the tag), a line takes
// width plus 1 characters, or ends at the last blank among them when that
// blank lies more than 20 characters in; the next line starts after the
// blanks that follow, led by 20 blanks of its own.  The tag counts at most
// 37 characters there, so the width never drops below 40 and every line
// carries some of the message: a longer tag would leave no room and the
// cutting would never end.
//
// Addresses in the lock traces are printed at their full width.
//
// Interface (vorl/dispatcher_packets.h): dispatcher_debug_on,
// dispatcher_DEBUG, vDEBUG, DEBUG_out, dispatcher_DEBUG_set_level,
// DEBUG_get_level, dispatcher_DEBUG_set_tag, DEBUG_tag_destructor,
// DISP_MUTEX_LOCK_rtn, DISP_MUTEX_UNLOCK_rtn, DISP_FREE;
// (dispatcher/debug_internal.h) lock_global, unlock_global, dump_bytes.
// Diagnostics: the lines it is asked to write.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "dispatcher/debug_internal.h"
#include "vorl/api/logging.h"
#include "vorl/dispatcher_packets.h"
#include "vorl/os/debug.h"
#include "vorl/os/p_thread.h"

uint32_t dispatcher_debug_on = 0;

namespace {

constexpr int kColumns = 79;
constexpr int kTagMax = 79;
constexpr int kWrapTagMax = 37;  // keeps the width at 40 or more
constexpr int kIndent = 20;
constexpr size_t kFormatMax = 2047;
constexpr size_t kMessageMax = 4096;

p_thread_key_t debug_tag_key;
boolean debug_needs_init = TRUE;

bool selected(uint32_t mask) { return mask == 0 || (mask & dispatcher_debug_on) != 0; }

// Creates the tag key on first use; the caller holds the global lock.
void insure_tag_key() {
    if (!debug_needs_init) return;
    if (p_thread_key_create(&debug_tag_key, DEBUG_tag_destructor) == 0) debug_needs_init = FALSE;
}

const char *thread_tag() {
    if (debug_needs_init) return "";
    const char *tag = static_cast<const char *>(p_thread_getspecific(debug_tag_key));
    return tag != nullptr ? tag : "";
}

// "hh:mm:ss.cc (   n): " for the current local time and thread.
std::string stamp() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", &local);
    char out[48];
    snprintf(out, sizeof out, "%8.8s.%02d (%4d): ", clock, static_cast<int>(now.tv_usec / 10000),
             p_thread_self_id_np());
    return out;
}

void write_wrapped(const std::string &text, const std::string &tag) {
    const size_t width = static_cast<size_t>(77 - static_cast<int>(tag.size()));
    std::string rest = text;
    while (rest.size() > width) {
        size_t take = width + 1;
        const size_t blank = rest.find_last_of(' ', take - 1);
        if (blank != std::string::npos && blank > kIndent) take = blank;
        DEBUG_out(rest.data(), static_cast<int>(take), tag.c_str());
        const size_t next = rest.find_first_not_of(' ', take);
        if (next == std::string::npos) return;
        rest = std::string(kIndent, ' ') + rest.substr(next);
    }
    DEBUG_out(rest.data(), static_cast<int>(rest.size()), tag.c_str());
}

}  // namespace

void dispatcher_DEBUG(uint32_t mask, const char *format, ...) {
    if (!selected(mask) || format == nullptr) return;
    FILE *out = os_output_file();
    if (out == nullptr) return;
    flockfile(out);
    os_write_datetime(out, FALSE);
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fputc('\n', out);
    fflush(out);
    funlockfile(out);
    fsync(fileno(out));
}

void vDEBUG(uint32_t mask, const char *format, va_list args) {
    if (!selected(mask) || format == nullptr) return;
    std::string text, tag;
    {
        vorl::dispatcher::global_guard held(__FILE__, __LINE__);
        insure_tag_key();
        const std::string cut(format, strnlen(format, kFormatMax));
        tag.assign(thread_tag(), strnlen(thread_tag(), kWrapTagMax));
        text = stamp();
        char message[kMessageMax + 1];
        vsnprintf(message, sizeof message, cut.c_str(), args);
        text.append(message);
        if (text.size() > kMessageMax) text.resize(kMessageMax);
    }
    write_wrapped(text, tag);
}

void DEBUG_out(const char *line, int length, const char *tag) {
    std::string out(line != nullptr ? line : "", line != nullptr && length > 0 ? static_cast<size_t>(length) : 0);
    const size_t taglen = tag != nullptr ? strnlen(tag, kTagMax) : 0;
    if (taglen > 0) {
        if (out.size() + taglen < kColumns) out.append(kColumns - taglen - out.size(), ' ');
        out.append(tag, taglen);
    }
    VORLlog(out.data(), static_cast<int>(out.size()), 0);
}

void dispatcher_DEBUG_set_level(uint32_t level) { dispatcher_debug_on = level; }

uint32_t DEBUG_get_level(void) { return dispatcher_debug_on; }

void dispatcher_DEBUG_set_tag(const char *format, ...) {
    {
        vorl::dispatcher::global_guard held(__FILE__, __LINE__);
        insure_tag_key();
    }
    if (debug_needs_init) return;
    char *tag = static_cast<char *>(p_thread_getspecific(debug_tag_key));
    if (tag == nullptr) {
        tag = static_cast<char *>(calloc(kTagMax + 1, 1));
        if (tag == nullptr || p_thread_setspecific(debug_tag_key, tag) != 0) {
            free(tag);
            return;
        }
    }
    tag[0] = '\0';
    if (format == nullptr) return;
    va_list args;
    va_start(args, format);
    vsnprintf(tag, kTagMax + 1, format, args);
    va_end(args);
}

void DEBUG_tag_destructor(void *tag) { free(tag); }

int DISP_MUTEX_LOCK_rtn(pthread_mutex_t *mutex, const char *file, int line) {
    const int t = p_thread_self_id_np();
    dispatcher_DEBUG(DISP_DEBUG_LOCKS, "pthread_mutex_lock(0x%" PRIxPTR "): t=%d,l=%s:%d, waiting for lock...",
                     reinterpret_cast<uintptr_t>(mutex), t, file, line);
    const int rc = pthread_mutex_lock(mutex);
    dispatcher_DEBUG(DISP_DEBUG_LOCKS, "pthread_mutex_lock(0x%" PRIxPTR "): t=%d,l=%s:%d, got lock",
                     reinterpret_cast<uintptr_t>(mutex), t, file, line);
    return rc;
}

int DISP_MUTEX_UNLOCK_rtn(pthread_mutex_t *mutex, const char *file, int line) {
    dispatcher_DEBUG(DISP_DEBUG_LOCKS, "pthread_mutex_unlock(0x%" PRIxPTR "): t=%d,l=%s:%d",
                     reinterpret_cast<uintptr_t>(mutex), p_thread_self_id_np(), file, line);
    return pthread_mutex_unlock(mutex);
}

void DISP_FREE(void *block, const char *file, int line) {
    dispatcher_DEBUG(DISP_DEBUG_LOCKS, "free(0x%" PRIxPTR "): t=%d,l=%s:%d", reinterpret_cast<uintptr_t>(block),
                     p_thread_self_id_np(), file, line);
    free(block);
}

namespace vorl::dispatcher {

void lock_global(const char *file, int line) {
    dispatcher_DEBUG(DISP_DEBUG_LOCKS, "pthread_lock_global_np: t=%d,l=%s:%d", p_thread_self_id_np(), file, line);
    p_thread_lock_global_np();
}

void unlock_global(const char *file, int line) {
    dispatcher_DEBUG(DISP_DEBUG_LOCKS, "pthread_unlock_global_np: t=%d,l=%s:%d", p_thread_self_id_np(), file, line);
    p_thread_unlock_global_np();
}

void dump_bytes(const char *head, const unsigned char *bytes, int length) {
    if (!selected(DISP_DEBUG_DUMPS)) return;
    constexpr int kPerLine = 512;
    std::string line = head;
    for (int i = 0; i < length; ++i) {
        if (i > 0 && i % kPerLine == 0) {
            dispatcher_DEBUG(DISP_DEBUG_DUMPS, "%s", line.c_str());
            line.clear();
        }
        char hex[4];
        snprintf(hex, sizeof hex, "%02x ", bytes[i]);
        line += hex;
    }
    dispatcher_DEBUG(DISP_DEBUG_DUMPS, "%s", line.c_str());
}

}  // namespace vorl::dispatcher
