// worker_old_reader.cc - the older worker interface's reader of the
// master's packets.
//
// The reader reads packets of at most 256 bytes (command and payload)
// until a read fails, the master closes, or a packet does not fit, and
// then starts the shutdown.  START and SHUTDOWN change the state, STOP
// ends the process at once; the TLS settings apply while TLS is on: the
// certificate pair sets TLS up (once per process) and loads, the cipher
// list, the minimum bits (exactly 4 bytes) and the reject text are kept.
// Each handed-over connection gets a joinable thread and a detached joiner
// that takes it off the count.  A hand-over without a descriptor, or whose
// thread cannot start, is refused (CONN_REFUSED).
//
// At its end the reader shuts the master connection down but keeps the
// descriptor until the process ends: connection threads and the
// statistics thread may still send on it, and a freed number could be
// taken by a new descriptor.
//
// Interface (dispatcher/worker_old_internal.h): dispatcher_read, dispatch.
// Diagnostics (dispatcher debug output, 0x20000 unless said): each packet
// and its command, the TLS settings, "    Received incoming connection on
// fd=%d", "    New thread creation status: %d"; always: "Certificate not
// loaded: %s,%s", "TLS functionality disabled", "    Error creating
// thread, refusing connection", "    Connection %d came without a
// descriptor, refusing connection".
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "dispatcher/handover.h"
#include "dispatcher/worker_old_internal.h"
#include "vorl/dispatcher_packets.h"
#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace vorl::dispatcher::old_worker {

namespace {

constexpr int kReadBuffer = 256;

// Written by the reader alone.
char public_cert_file[kTextSize];
char private_cert_file[kTextSize];
char ciphers[kTextSize];

void copy_text(char *to, std::string_view text) {
    const size_t n = std::min(text.size(), kTextSize - 1);
    memcpy(to, text.data(), n);
    to[n] = '\0';
}

void keep_cert(int command, std::string_view text) {
    const bool is_public = command == CERT_PUBLIC;
    copy_text(is_public ? public_cert_file : private_cert_file, text);
    dispatcher_DEBUG(kProgress, is_public ? "Public certificate: %s" : "Private certificate: %s",
                     is_public ? public_cert_file : private_cert_file);
    if (public_cert_file[0] == '\0' || private_cert_file[0] == '\0') return;
    use_tls = wkt_tls_init() == 0;
    if (use_tls && wkt_tls_load_cert(public_cert_file, private_cert_file,
                                     (DEBUG_get_level() & kProgress) != 0 ? TRUE : FALSE) != 0)
        dispatcher_DEBUG(DISP_DEBUG_ALWAYS, "Certificate not loaded: %s,%s", public_cert_file, private_cert_file);
    public_cert_file[0] = private_cert_file[0] = '\0';
    if (!use_tls) dispatcher_DEBUG(DISP_DEBUG_ALWAYS, "TLS functionality disabled");
}

void tls_setting(int command, std::string_view text) {
    if (!use_tls) return;
    switch (command) {
    case CERT_PUBLIC:
    case CERT_PRIVATE:
        keep_cert(command, text);
        break;
    case TLS_CIPHERS:
        copy_text(ciphers, text);
        dispatcher_DEBUG(kProgress, "TLS cipher suite: %s", ciphers);
        wkt_tls_set_ciphers(ciphers);
        break;
    case TLS_BITS: {
        if (text.size() != sizeof(int32_t)) break;
        int32_t bits;
        memcpy(&bits, text.data(), sizeof bits);
        pthread_mutex_lock(&counter_mutex);
        min_bits = bits;
        pthread_mutex_unlock(&counter_mutex);
        dispatcher_DEBUG(kProgress, "TLS minimum bit strength: %d", bits);
        break;
    }
    default: {  // TLS_BITS_REJMSG
        char message[kTextSize];
        copy_text(message, text);
        pthread_mutex_lock(&counter_mutex);
        memcpy(bits_reject_msg, message, sizeof message);
        pthread_mutex_unlock(&counter_mutex);
        dispatcher_DEBUG(kProgress, "TLS minimum bit reject msg: \"%s\"", message);
        break;
    }
    }
}

void add_connection(int delta) {
    pthread_mutex_lock(&counter_mutex);
    cur_conns += delta;
    pthread_mutex_unlock(&counter_mutex);
}

void *dispatcher_joiner(void *handle) {
    auto *thread = static_cast<pthread_t *>(handle);
    pthread_join(*thread, nullptr);
    delete thread;
    add_connection(-1);
    wake_housekeeping();
    return nullptr;
}

void refuse(int32_t index, int fd) {
    send_index(CONN_REFUSED, index);
    if (fd >= 0) wkt_close(fd);
}

// Starts the thread of a handed-over connection and its joiner.
void incoming(int command, std::string_view payload, int fd) {
    int32_t index;
    if (!handover_index(payload, fd, &index)) return;
    if (fd < 0) {
        dispatcher_DEBUG(DISP_DEBUG_ALWAYS, "    Connection %d came without a descriptor, refusing connection", index);
        return refuse(index, fd);
    }
    dispatcher_DEBUG(kProgress, "    Received incoming connection on fd=%d", fd);
    auto *info = static_cast<new_dev_info *>(calloc(1, sizeof(new_dev_info)));
    auto *thread = new (std::nothrow) pthread_t;
    int status = ENOMEM;
    if (info != nullptr && thread != nullptr) {
        *info = new_dev_info{index, fd, command == INCOMING_TRACE, command == INCOMING_TLS};
        add_connection(1);
        status = pthread_create(thread, thread_attribs, dispatcher_newtcp, info);
        dispatcher_DEBUG(kProgress, "    New thread creation status: %d", status);
    }
    if (status != 0) {
        dispatcher_DEBUG(DISP_DEBUG_ALWAYS, "    Error creating thread, refusing connection");
        if (info != nullptr && thread != nullptr) add_connection(-1);
        free(info);
        delete thread;
        wake_housekeeping();
        return refuse(index, fd);
    }
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    pthread_t joiner;
    // Without a joiner of its own the reader joins the thread itself, so
    // that the count still comes down.
    if (pthread_create(&joiner, &detached, dispatcher_joiner, thread) != 0) dispatcher_joiner(thread);
    pthread_attr_destroy(&detached);
}

}  // namespace

void dispatch(const unsigned char *packet, int length, int fd) {
    const int command = packet[0];
    const std::string_view payload(reinterpret_cast<const char *>(packet) + 1, static_cast<size_t>(length - 1));
    switch (command) {
    case INCOMING:
    case INCOMING_TRACE:
    case INCOMING_TLS:
        return incoming(command, payload, fd);
    case START:
    case SHUTDOWN:
        dispatcher_newstate(command);
        break;
    case STOP:
        dispatcher_stop();
        break;
    case CERT_PUBLIC:
    case CERT_PRIVATE:
    case TLS_CIPHERS:
    case TLS_BITS:
    case TLS_BITS_REJMSG:
        tls_setting(command, payload);
        break;
    default:  // YOUARE, 37 and unknown codes
        break;
    }
    if (fd >= 0) wkt_close(fd);
}

void *dispatcher_read(void *) {
    unsigned char packet[kReadBuffer];
    for (;;) {
        int fd = -1;
        errno = 0;
        const int length = comm_read_packet_master(packet, sizeof packet, &fd);
        if (length <= 0) {
            if (length < 0) dispatcher_DEBUG(kProgress, "    Error %d receiving packet (%s)", errno, strerror(errno));
            break;
        }
        dispatcher_DEBUG(kProgress, "Received packet from dispatcher");
        dispatcher_DEBUG(kProgress, "    Packet is a %s packet", codetoasc(packet[0]));
        dispatch(packet, length, fd);
    }
    dispatcher_DEBUG(kProgress, "dispatcher_read: close socket");
    wkt_shutdown(master_socket, SHUT_RDWR);
    dispatcher_DEBUG(kProgress, "dispatcher_read: dispatcher has gone away, put ourself into shutdown mode");
    dispatcher_newstate(SHUTDOWN);
    return nullptr;
}

}  // namespace vorl::dispatcher::old_worker
