// worker_old_internal.h - what the older worker interface's files share:
// the process-wide state, the connection record, and the reader's
// dispatch step, which the tests also drive directly.
#ifndef VORL_DISPATCHER_WORKER_OLD_INTERNAL_H
#define VORL_DISPATCHER_WORKER_OLD_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "vorl/dispatcher_old.h"

namespace vorl::dispatcher::old_worker {

// Progress lines of the interface's threads.
constexpr uint32_t kProgress = 0x20000;
// State changes.
constexpr uint32_t kStates = 0x8;
// Room of the TLS texts: 255 characters and a NUL.
constexpr size_t kTextSize = 256;

// One handed-over connection; its thread keeps it in conn_data_key.
struct new_dev_info {
    int32_t connindex;
    int dev_sd;
    bool trace_on;
    bool init_tls;
};

extern pthread_key_t conn_data_key;
extern pthread_mutex_t counter_mutex;
extern int32_t cur_conns;  // under counter_mutex
// The minimum cipher bits and the reject text (without CR LF), written by
// the reader and read by connection threads, both under counter_mutex.
extern int32_t min_bits;
extern char bits_reject_msg[kTextSize];
// False once the TLS set-up failed; never true again.
extern std::atomic<bool> use_tls;
extern dispatcher_accept_routine accept_routine;
extern pthread_attr_t *thread_attribs;

// The command's name as the debug lines show it, "??" for an unknown one.
const char *codetoasc(int command);

// Sets the state (START, SHUTDOWN or STOP), tells the state routine and
// wakes the housekeeping thread.
void dispatcher_newstate(int32_t state);
// STOP: the statistics thread stops and the initial thread ends the process.
void dispatcher_stop();
// Wakes the housekeeping thread.
void wake_housekeeping();
// The state, under the housekeeping mutex.
int32_t current_state();

// Sends a packet whose payload is the connection index to the master.
void send_index(int command, int32_t index);

// One master packet (command byte and payload, length bytes read), with
// the descriptor that came with it or -1, as the reader handles it.
void dispatch(const unsigned char *packet, int length, int fd);

// The reader thread's body (worker_old_reader.cc).
void *dispatcher_read(void *);

// The body of a connection thread (worker_old_conn.cc).
void *dispatcher_newtcp(void *record);

// For tests: the process-wide state as dispatcher_initialize leaves it
// before connecting (no master, no threads), with the given routines.
void setup_for_test(dispatcher_state_routine state_change, dispatcher_accept_routine routine);
// For tests: true once the process was told to end.
bool exit_requested();

}  // namespace vorl::dispatcher::old_worker

#endif
