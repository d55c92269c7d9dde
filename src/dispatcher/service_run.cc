// service_run.cc - DISPATCHER_run: the worker's read loop on its
// connection to the master.
//
// The service connects to the master, announces itself (HELLO with the
// service name and an empty tag) and reads packets until SHUTDOWN or STOP
// (the shutdown routine is called) or until the master goes away (read
// failure or end of stream; the routine is not called).  Each handed-over
// connection gets a detached thread (service_conn.cc); a packet of that
// kind without a descriptor, or whose thread cannot start, is answered
// CONN_REFUSED.  Certificates, the cipher list, the minimum cipher bits and
// the reject text apply only when TLS could be set up; the TLS layer
// replaces the shared context's certificate and ciphers under the same
// lock under which connection threads make their TLS objects, and the
// minimum and the reject text change under the count mutex, under which
// connection threads read them.  At the end
// the loop waits until the last connection thread has finished.
//
// Interface (vorl/dispatcher.h): DISPATCHER_run.  Diagnostics (always
// written): "Certificate not loaded: %s,%s", "Cannot start a thread for
// connection %d", "Connection %d came without a descriptor".
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "dispatcher/handover.h"
#include "dispatcher/service_internal.h"
#include "vorl/dispatcher_packets.h"
#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace vorl::dispatcher {

namespace {

constexpr int kPacketBuffer = 400;
constexpr size_t kNameSize = 256;
constexpr size_t kRejectText = 253;

// Certificate names kept between CERT_PUBLIC and CERT_PRIVATE.
struct CertNames {
    char public_cert[kNameSize] = {};
    char private_key[kNameSize] = {};
};

void copy_text(char *to, std::string_view text, size_t most) {
    const size_t n = std::min(text.size(), most);
    memcpy(to, text.data(), n);
    to[n] = '\0';
}

void keep_cert(CertNames &names, int command, std::string_view text) {
    copy_text(command == CERT_PUBLIC ? names.public_cert : names.private_key, text, kNameSize - 1);
    if (names.public_cert[0] == '\0' || names.private_key[0] == '\0') return;
    if (wkt_tls_load_cert(names.public_cert, names.private_key, FALSE) != 0)
        DISPATCHER_printf("Certificate not loaded: %s,%s", names.public_cert, names.private_key);
    names = CertNames{};
}

// The TLS settings from the master, applied only when TLS is available.
void tls_setting(DISPATCHER_Service_t *service, CertNames &names, int command, std::string_view text) {
    if (!TLSavailable) return;
    switch (command) {
    case CERT_PUBLIC:
    case CERT_PRIVATE:
        keep_cert(names, command, text);
        break;
    case TLS_CIPHERS: {
        char list[kNameSize];
        copy_text(list, text, kNameSize - 1);
        wkt_tls_set_ciphers(list);
        break;
    }
    case TLS_BITS:
        if (text.size() != sizeof(int32_t)) break;
        pthread_mutex_lock(&service->CountMutex);
        memcpy(&service->TLSMinBits, text.data(), sizeof(int32_t));
        pthread_mutex_unlock(&service->CountMutex);
        break;
    default: {  // TLS_BITS_REJMSG
        pthread_mutex_lock(&service->CountMutex);
        char *to = service->TLSMinBitsRejectMsg;
        copy_text(to, text, kRejectText);
        strcat(to, "\r\n");
        pthread_mutex_unlock(&service->CountMutex);
        break;
    }
    }
}

// Starts the thread of a handed-over connection, or refuses it.
void incoming(DISPATCHER_Service_t *service, int command, std::string_view payload, int fd) {
    int32_t index;
    if (!handover_index(payload, fd, &index)) return;
    if (fd < 0) {
        DISPATCHER_printf("Connection %d came without a descriptor", index);
        send_index(service->DispatcherConn, CONN_REFUSED, index);
        return;
    }
    auto *conn = static_cast<DISPATCHER_Conn_t *>(calloc(1, sizeof(DISPATCHER_Conn_t)));
    if (conn != nullptr) {
        conn->SocketDescriptor = fd;
        conn->ConnIndex = index;
        conn->TraceOn = command == INCOMING_TRACE ? TRUE : FALSE;
        conn->InitTLS = command == INCOMING_TLS ? TRUE : FALSE;
        conn->Service = service;
        pthread_mutex_lock(&service->CountMutex);
        ++service->ConnCount;
        pthread_mutex_unlock(&service->CountMutex);
        if (pthread_create(&conn->ConnThread, &service->ThreadAttrs, connection_thread, conn) == 0) return;
        pthread_mutex_lock(&service->CountMutex);
        --service->ConnCount;
        pthread_mutex_unlock(&service->CountMutex);
        free(conn);
    }
    DISPATCHER_printf("Cannot start a thread for connection %d", index);
    send_index(service->DispatcherConn, CONN_REFUSED, index);
    wkt_close(fd);
}

// One packet from the master (command byte and payload in packet); only
// the packets of a hand-over come with a descriptor (the packet layer
// closes any other).
void dispatch(DISPATCHER_Service_t *service, CertNames &names, const unsigned char *packet, int length, int fd) {
    const int command = packet[0];
    const std::string_view payload(reinterpret_cast<const char *>(packet) + 1, static_cast<size_t>(length - 1));
    switch (command) {
    case INCOMING:
    case INCOMING_TRACE:
    case INCOMING_TLS:
        incoming(service, command, payload, fd);
        return;
    case SHUTDOWN:
    case STOP:
        service->State = DISPATCHER_STATE_SHUTDOWN;
        if (service->ShutdownWarn != nullptr) service->ShutdownWarn(service);
        break;
    case CERT_PUBLIC:
    case CERT_PRIVATE:
    case TLS_CIPHERS:
    case TLS_BITS:
    case TLS_BITS_REJMSG:
        tls_setting(service, names, command, payload);
        break;
    default:
        break;
    }
}

void wait_for_connections(DISPATCHER_Service_t *service) {
    pthread_mutex_lock(&service->CountMutex);
    while (service->ConnCount > 0) pthread_cond_wait(&service->CountCond, &service->CountMutex);
    pthread_mutex_unlock(&service->CountMutex);
}

}  // namespace

}  // namespace vorl::dispatcher

using namespace vorl::dispatcher;

int DISPATCHER_run(DISPATCHER_Service_t *service) {
    if (service == nullptr || service->Handler == nullptr) return DISPATCHER_BADARG;
    if (service->State != DISPATCHER_STATE_INIT) return DISPATCHER_SEQUENCE;
    service->State = DISPATCHER_STATE_RUNNING;
    const int master = comm_connect_master("dispatcher");
    if (master < 0) return DISPATCHER_CONNECT;
    service->DispatcherConn = master;
    comm_send_hello(master, service->ServiceName, "");
    const bool stats = wkt_start_refresh_stats() == 0;
    std::unique_ptr<unsigned char[]> packet(new (std::nothrow) unsigned char[kPacketBuffer]);
    if (!packet) {
        if (stats) wkt_stop_refresh_stats();
        comm_close(master);
        return DISPATCHER_INTERNAL;
    }
    CertNames names;
    while (service->State < DISPATCHER_STATE_SHUTDOWN) {
        int fd = -1;
        const int length = comm_read_packet(master, packet.get(), kPacketBuffer, &fd);
        if (length <= 0) break;
        dispatch(service, names, packet.get(), length, fd);
    }
    wait_for_connections(service);
    // The statistics thread stops first: once the stop has returned it sends
    // nothing more, so no packet can reach a descriptor the close frees.
    if (stats) wkt_stop_refresh_stats();
    comm_close(master);
    service->DispatcherConn = -1;
    service->State = DISPATCHER_STATE_FINISHED;
    return DISPATCHER_SUCCESS;
}
