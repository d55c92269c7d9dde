// wkt_trace_stats.cc - copies of a traced connection's data, and the byte
// totals of dispatcher connections, sent to the dispatcher master.
//
// Trace packets (commands 18 and 20 for the first piece of a copy, 19 and
// 21 for the further pieces) and CONN_STATS (22) carry, in host order:
//
//   trace   int32 connection index, int32 time (seconds since the epoch),
//           int32 data length (1 to 4096), the data
//   stats   int32 connection index, int32 time, uint32 bytes read,
//           uint32 bytes sent (running totals)
//
// All pieces of one copy carry the same time.  Packets go over the master
// connection; one that cannot be sent is dropped.
//
// Statistics: wkt_enqueue_stats keeps the latest totals of each connection
// index below 1024 (others are ignored) and marks it changed.  One thread
// sends them: after an idle time the first change goes out at once;
// changes that come while it waits out its batching time (15 seconds, a
// few in the test build) go out together at the end of that time, or at
// once after wkt_force_refresh.  A forced refresh is remembered under
// stats_mutex until the thread has sent, so that it is not lost while the
// thread is busy sending.  wkt_stop_refresh_stats ends the thread without
// sending; a later wkt_start_refresh_stats starts a new one with a cleared
// table (an earlier thread that has not yet seen its stop ends then).
// The thread is detached and named "wkt-stats"; its stack is 65,536
// bytes, or as much more as the process's thread-local storage needs.
//
// Interface (vorl/wkt_socket.h): wkt_trace, wkt_enqueue_stats,
// wkt_start_refresh_stats, wkt_stop_refresh_stats, wkt_force_refresh,
// wkt_refresh_stats, wkt_send_stats.
// Diagnostics: none; wkt_start_refresh_stats returns the thread
// creation's error number.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

#include "vorl/build_config.h"
#include "vorl/dispatcher_packets.h"
#include "vorl/wkt_socket.h"

namespace {

constexpr int32_t kTracePiece = 4096;
constexpr int32_t kTraceHead = 12;
constexpr int kStatsEntries = 1024;
// The thread's stack; the sanitizers' larger frames get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStatsStack = 1 << 20;
#else
constexpr size_t kStatsStack = 65536;
#endif
constexpr size_t kLargestStack = 16 << 20;
constexpr int kBatchSeconds = VORL_TEST_BUILD ? 3 : 15;

struct sd_stats {
    int32_t bytes_read;
    int32_t bytes_sent;
    int32_t changed;
};

sd_stats stats_info[kStatsEntries];
int32_t num_changed = 0;          // -1: the thread is to end
bool force_pending = false;       // a forced refresh not yet served
unsigned stats_generation = 0;    // raised by every start and stop
pthread_mutex_t stats_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t stats_cond;
pthread_cond_t stats_force_cond;
pthread_once_t conditions_once = PTHREAD_ONCE_INIT;

// Both conditions wait on the monotonic clock, so that a change of the
// wall clock neither stretches nor cuts a batching time.
void make_conditions() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&stats_cond, &attr);
    pthread_cond_init(&stats_force_cond, &attr);
    pthread_condattr_destroy(&attr);
}

struct StatsLock {
    StatsLock() { pthread_mutex_lock(&stats_mutex); }
    ~StatsLock() { pthread_mutex_unlock(&stats_mutex); }
    StatsLock(const StatsLock &) = delete;
    StatsLock &operator=(const StatsLock &) = delete;
};

void put32(unsigned char *at, uint32_t value) { memcpy(at, &value, 4); }

timespec batch_deadline() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += kBatchSeconds;
    return t;
}

// Sends every changed entry and clears the marks (stats_mutex held).
void send_changed() {
    for (int i = 0; i < kStatsEntries && num_changed > 0; ++i) {
        sd_stats &entry = stats_info[i];
        if (!entry.changed) continue;
        wkt_send_stats(i, static_cast<uint32_t>(entry.bytes_read), static_cast<uint32_t>(entry.bytes_sent));
        entry.changed = 0;
        --num_changed;
    }
    num_changed = 0;
    force_pending = false;
}

// The thread's loop, until a stop or a later start (stats_mutex held).
void run_stats(unsigned generation) {
    auto running = [&] { return num_changed >= 0 && stats_generation == generation; };
    while (running()) {
        const timespec deadline = batch_deadline();
        while (running() && !force_pending) {
            if (pthread_cond_timedwait(&stats_force_cond, &stats_mutex, &deadline) == ETIMEDOUT) break;
        }
        while (running() && num_changed == 0) {
            force_pending = false;  // nothing to send: a force has nothing to hurry
            pthread_cond_wait(&stats_cond, &stats_mutex);
        }
        if (running() && num_changed > 0) send_changed();
    }
}

void *stats_thread(void *generation) {
    pthread_setname_np(pthread_self(), "wkt-stats");
    StatsLock hold;
    run_stats(static_cast<unsigned>(reinterpret_cast<uintptr_t>(generation)));
    return nullptr;
}

}  // namespace

void wkt_trace(int32_t command, int32_t connection, const void *buffer, int32_t length) {
    if (length <= 0 || buffer == nullptr) return;
    const int32_t now = static_cast<int32_t>(time(nullptr));
    const auto *data = static_cast<const unsigned char *>(buffer);
    unsigned char payload[kTraceHead + kTracePiece];
    for (int32_t done = 0; done < length;) {
        const int32_t piece = std::min(length - done, kTracePiece);
        put32(payload, static_cast<uint32_t>(connection));
        put32(payload + 4, static_cast<uint32_t>(now));
        put32(payload + 8, static_cast<uint32_t>(piece));
        memcpy(payload + kTraceHead, data + done, static_cast<size_t>(piece));
        (void)comm_send_packet_master(command, payload, kTraceHead + piece);
        done += piece;
        if (command == TRACE_SENT) command = TRACE_SENT_CONT;
        if (command == TRACE_RECEIVED) command = TRACE_RECEIVED_CONT;
    }
}

void wkt_send_stats(int32_t connection, uint32_t bytes_read, uint32_t bytes_sent) {
    unsigned char payload[16];
    put32(payload, static_cast<uint32_t>(connection));
    put32(payload + 4, static_cast<uint32_t>(time(nullptr)));
    put32(payload + 8, bytes_read);
    put32(payload + 12, bytes_sent);
    (void)comm_send_packet_master(CONN_STATS, payload, sizeof payload);
}

void wkt_enqueue_stats(int32_t connection, uint32_t bytes_read, uint32_t bytes_sent) {
    if (connection < 0 || connection >= kStatsEntries) return;
    pthread_once(&conditions_once, make_conditions);
    StatsLock hold;
    sd_stats &entry = stats_info[connection];
    entry.bytes_read = static_cast<int32_t>(bytes_read);
    entry.bytes_sent = static_cast<int32_t>(bytes_sent);
    if (entry.changed || num_changed < 0) return;
    entry.changed = 1;
    ++num_changed;
    pthread_cond_signal(&stats_cond);
}

void wkt_force_refresh(void) {
    pthread_once(&conditions_once, make_conditions);
    StatsLock hold;
    force_pending = true;
    pthread_cond_signal(&stats_force_cond);
    pthread_cond_signal(&stats_cond);
}

void wkt_refresh_stats(void) {
    pthread_once(&conditions_once, make_conditions);
    StatsLock hold;
    run_stats(stats_generation);
}

int wkt_start_refresh_stats(void) {
    pthread_once(&conditions_once, make_conditions);
    unsigned generation;
    {
        StatsLock hold;
        memset(stats_info, 0, sizeof stats_info);
        num_changed = 0;
        force_pending = false;
        generation = ++stats_generation;
        pthread_cond_broadcast(&stats_force_cond);
        pthread_cond_broadcast(&stats_cond);
    }
    // The thread's stack also holds the process's thread-local storage;
    // when that does not leave room, the stack is doubled until it does.
    void *argument = reinterpret_cast<void *>(static_cast<uintptr_t>(generation));
    int rc = EINVAL;
    for (size_t stack = kStatsStack; rc == EINVAL && stack <= kLargestStack; stack *= 2) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        rc = pthread_attr_setstacksize(&attr, stack);
        if (rc == 0) rc = pthread_create(&thread, &attr, stats_thread, argument);
        pthread_attr_destroy(&attr);
    }
    return rc;
}

void wkt_stop_refresh_stats(void) {
    pthread_once(&conditions_once, make_conditions);
    StatsLock hold;
    num_changed = -1;
    ++stats_generation;
    pthread_cond_broadcast(&stats_force_cond);
    pthread_cond_broadcast(&stats_cond);
}
