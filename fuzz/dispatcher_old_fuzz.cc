// dispatcher_old_fuzz.cc - the older worker interface's reader on random
// master packets, through its dispatch step, without a master.
//
// The input is cut into packets: a byte that picks the command (below 64
// one of the master's commands, else the byte itself), a flag byte (bit 0:
// a descriptor of the null device goes with the packet) and a counted
// payload of at most 255 bytes, as the reader's 256-byte buffer holds.
// After each packet the worker's state is the one the command sets (START,
// SHUTDOWN, STOP) or the one before, and STOP has asked the process to
// end.  After the input, once every connection thread has been joined (the
// connection routine closes its socket), the process holds the descriptors
// it held before.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "dispatcher/worker_old_internal.h"
#include "fuzz_pieces.h"
#include "vorl/dispatcher_packets.h"
#include "vorl/os/debug.h"
#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace {

namespace old = vorl::dispatcher::old_worker;
using vorl::fuzz::check;
using vorl::fuzz::open_descriptors;

void close_routine(int sd) { wkt_close(sd); }

int32_t running() {
    pthread_mutex_lock(&old::counter_mutex);
    const int32_t n = old::cur_conns;
    pthread_mutex_unlock(&old::counter_mutex);
    return n;
}

// Waits for the joiners: true once no connection thread is counted.
bool drained() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running() > 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

constexpr uint8_t kCommands[] = {START,       INCOMING,     SHUTDOWN,    STOP,     37,
                                 INCOMING_TRACE, YOUARE,    INCOMING_TLS, CERT_PUBLIC, CERT_PRIVATE,
                                 TLS_CIPHERS, TLS_BITS,     TLS_BITS_REJMSG, 0,     200};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        // One-time descriptors that are not the dispatch's: the TLS
        // library's and the debug stream's.
        wkt_tls_init();
        os_insure_open_output();
        return true;
    }();
    (void)ready;
    old::setup_for_test(nullptr, close_routine);
    const int before = open_descriptors();
    vorl::fuzz::ByteReader in{data, size};
    int32_t state = old::current_state();
    while (in.n > 0) {
        const uint8_t pick = in.byte();
        const uint8_t flags = in.byte();
        const uint8_t command = pick < 64 ? kCommands[pick % sizeof kCommands] : pick;
        const std::string payload = in.text(255);
        unsigned char packet[256];
        packet[0] = command;
        payload.copy(reinterpret_cast<char *>(packet) + 1, payload.size());
        const int fd = (flags & 1) != 0 ? open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
        if (fd >= 0) wkt_assign(fd);
        old::dispatch(packet, static_cast<int>(payload.size()) + 1, fd);
        if (command == START || command == SHUTDOWN || command == STOP) state = command;
        check(old::current_state() == state);
        if (command == STOP) check(old::exit_requested());
    }
    check(drained());
    check(open_descriptors() == before);
    return 0;
}
