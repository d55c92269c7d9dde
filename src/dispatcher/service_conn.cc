// service_conn.cc - one handed-over connection of a dispatcher worker, and
// the calls its handler reads, writes and names the connection with.
//
// The connection's thread tells the master it took the connection
// (CONN_ACCEPTED), links the socket to the master's index (tracing when
// the connection came as INCOMING_TRACE), starts TLS as server when it
// came as INCOMING_TLS, and calls the service's handler, except after a
// failed handshake or when the cipher has fewer secret bits than the
// service's minimum, where the reject text (when there is one) is all the
// client gets.  Then it sends CONN_FINISHED, closes the socket, takes its
// connection off the count (waking DISPATCHER_run) and frees the record.
//
// Interface (vorl/dispatcher.h): DISPATCHER_get_socket, DISPATCHER_read,
// DISPATCHER_peek, DISPATCHER_write, DISPATCHER_getsockname,
// DISPATCHER_getpeername, DISPATCHER_gethostbyname,
// DISPATCHER_gethostbyaddr, DISPATCHER_printf, DISPATCHER_conn_index,
// DISPATCHER_thread_index.  Diagnostics (always written): "TLS
// handshake failed on connection %d", "TLS cipher of connection %d has %d
// bits, %d required".
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "dispatcher/service_internal.h"
#include "dispatcher/handover.h"
#include "vorl/dispatcher_packets.h"
#include "vorl/os/p_thread.h"
#include "vorl/wkt.h"
#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace vorl::dispatcher {

namespace {

// Starts TLS and checks the cipher's strength: true when the handler may
// run.  A too weak cipher gets the service's reject text.
bool tls_ready(const DISPATCHER_Conn_t &conn) {
    DISPATCHER_Service_t &service = *conn.Service;
    // The reading thread may change the minimum and the text meanwhile:
    // both are taken under the count mutex, under which it writes them.
    const auto floor = [&service] {
        pthread_mutex_lock(&service.CountMutex);
        tls_floor in_force{service.TLSMinBits,
                           std::string(service.TLSMinBitsRejectMsg,
                                       strnlen(service.TLSMinBitsRejectMsg, sizeof service.TLSMinBitsRejectMsg))};
        pthread_mutex_unlock(&service.CountMutex);
        return in_force;
    };
    int bits = 0;
    tls_floor used;
    switch (start_tls(conn.SocketDescriptor, floor, &bits, &used)) {
    case tls_start_result::handshake_failed:
        DISPATCHER_printf("TLS handshake failed on connection %d", conn.ConnIndex);
        return false;
    case tls_start_result::too_weak:
        DISPATCHER_printf("TLS cipher of connection %d has %d bits, %d required", conn.ConnIndex, bits, used.min_bits);
        return false;
    case tls_start_result::ready:
        break;
    }
    return true;
}

}  // namespace

void send_index(int master, int command, int32_t index) {
    comm_send_packet(master, command, &index, sizeof index);
}

void *connection_thread(void *record) {
    auto *conn = static_cast<DISPATCHER_Conn_t *>(record);
    DISPATCHER_Service_t *service = conn->Service;
    const int master = service->DispatcherConn;
    send_index(master, CONN_ACCEPTED, conn->ConnIndex);
    wkt_set_dispatcher(conn->SocketDescriptor, conn->ConnIndex);
    if (conn->TraceOn) wkt_set_trace(conn->SocketDescriptor);
    if (!conn->InitTLS || tls_ready(*conn)) service->Handler(conn);
    send_index(master, CONN_FINISHED, conn->ConnIndex);
    wkt_close(conn->SocketDescriptor);
    pthread_mutex_lock(&service->CountMutex);
    --service->ConnCount;
    pthread_cond_broadcast(&service->CountCond);
    pthread_mutex_unlock(&service->CountMutex);
    free(conn);
    return nullptr;
}

}  // namespace vorl::dispatcher

namespace {

// The connection's socket, or -1 with EBADF without a connection.
int socket_of(const DISPATCHER_Conn_t *conn) {
    if (conn != nullptr) return conn->SocketDescriptor;
    errno = EBADF;
    return -1;
}

}  // namespace

int DISPATCHER_get_socket(DISPATCHER_Conn_t *conn) { return socket_of(conn); }

ssize_t DISPATCHER_read(DISPATCHER_Conn_t *conn, void *buffer, size_t size) {
    const int sd = socket_of(conn);
    return sd < 0 ? -1 : wkt_recv(sd, buffer, size, 0);
}

ssize_t DISPATCHER_peek(DISPATCHER_Conn_t *conn, void *buffer, size_t size) {
    const int sd = socket_of(conn);
    return sd < 0 ? -1 : wkt_recv(sd, buffer, size, MSG_PEEK);
}

ssize_t DISPATCHER_write(DISPATCHER_Conn_t *conn, const void *buffer, size_t size) {
    const int sd = socket_of(conn);
    return sd < 0 ? -1 : wkt_send(sd, buffer, size, 0);
}

int DISPATCHER_getsockname(DISPATCHER_Conn_t *conn, struct sockaddr *address, socklen_t *length) {
    const int sd = socket_of(conn);
    return sd < 0 ? -1 : wkt_getsockname(sd, address, length);
}

int DISPATCHER_getpeername(DISPATCHER_Conn_t *conn, struct sockaddr *address, socklen_t *length) {
    const int sd = socket_of(conn);
    return sd < 0 ? -1 : wkt_getpeername(sd, address, length);
}

struct hostent *DISPATCHER_gethostbyname(const char *name, int32_t *error) {
    return wkt_gethostbyname(name, error);
}

struct hostent *DISPATCHER_gethostbyaddr(const void *address, socklen_t length, int type, int32_t *error) {
    return wkt_gethostbyaddr(address, length, type, error);
}

void DISPATCHER_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vDEBUG(DISP_DEBUG_ALWAYS, format, args);
    va_end(args);
}

int32_t DISPATCHER_conn_index(DISPATCHER_Conn_t *conn) { return conn != nullptr ? conn->ConnIndex : -1; }

int DISPATCHER_thread_index(void) { return p_thread_self_id_np(); }
