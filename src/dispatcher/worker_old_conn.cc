// worker_old_conn.cc - one handed-over connection of the older worker
// interface, and its hand-back to the master.
//
// The connection's thread keeps its record in conn_data_key, tells the
// master it took the connection (CONN_ACCEPTED; a TLS connection after
// the TLS set-up failed is refused, CONN_REFUSED), links the socket to the
// master's index (tracing when asked), starts TLS when asked, and calls
// the connection routine, which owns the socket from then on; a failed
// handshake or a cipher too weak (the reject text and CR LF are sent)
// closes the socket instead.  In every case it ends with CONN_FINISHED.
// dispatcher_rehandoff sends the connection back with a new tag and ends
// the thread by pthread_exit, so that the frames above it unwind.
//
// Interface (dispatcher/worker_old_internal.h): dispatcher_newtcp;
// (vorl/dispatcher_old.h) dispatcher_rehandoff.  Diagnostics (dispatcher
// debug output, 0x20000 unless said): "Accepting the connection",
// "Connection accepted using %s", "Calling the server's
// connection-accepted routine.", "Telling the dispatcher that we're
// finished."; always: "Cannot handle TLS connection without TLS
// functionality", "Refusing the connection", "TLS handshake failed",
// "Connection rejected for too few bits (min %d)"; on the server log:
// "dispatcher_rehandoff called outside a connection thread" before the
// fatal error exit.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dispatcher/handover.h"
#include "dispatcher/worker_old_internal.h"
#include "os/fatal_exit.h"
#include "vorl/dispatcher_packets.h"
#include "vorl/wkt_log.h"
#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace vorl::dispatcher::old_worker {

namespace {

constexpr int kDescriptionSize = 128;
constexpr size_t kRestFrom = 24;

// "Connection accepted using NAME (rest)": the first word of the cipher's
// description and, when it is longer than 24 characters, its rest from
// the 25th without trailing blanks and line ends.
void note_cipher(int sd) {
    char description[kDescriptionSize];
    const std::string text = wkt_tls_get_cipher_long(sd, description, sizeof description);
    const std::string name = text.substr(0, text.find(' '));
    std::string rest = text.size() > kRestFrom ? text.substr(kRestFrom) : "";
    rest.erase(rest.find_last_not_of(" \t\r\n") + 1);
    if (rest.empty())
        dispatcher_DEBUG(kProgress, "Connection accepted using %s", name.c_str());
    else
        dispatcher_DEBUG(kProgress, "Connection accepted using %s (%s)", name.c_str(), rest.c_str());
}

// The minimum and the reject text in force, CR LF after a text.
tls_floor floor_in_force() {
    pthread_mutex_lock(&counter_mutex);
    tls_floor in_force{min_bits, bits_reject_msg};
    pthread_mutex_unlock(&counter_mutex);
    if (!in_force.reject.empty()) in_force.reject += "\r\n";
    return in_force;
}

// Starts TLS: true when the connection goes to the routine, else the
// socket is closed.
bool tls_started(int sd) {
    int bits = 0;
    tls_floor used;
    const auto floor = [sd] {
        note_cipher(sd);
        return floor_in_force();
    };
    switch (start_tls(sd, floor, &bits, &used)) {
    case tls_start_result::ready:
        return true;
    case tls_start_result::handshake_failed:
        dispatcher_DEBUG(DISP_DEBUG_ALWAYS, "TLS handshake failed");
        break;
    case tls_start_result::too_weak:
        dispatcher_DEBUG(DISP_DEBUG_ALWAYS, "Connection rejected for too few bits (min %d)", used.min_bits);
        break;
    }
    wkt_close(sd);
    return false;
}

// Tells the master whether the thread takes the connection: true when
// the connection goes on.
bool take_connection(const new_dev_info &info) {
    if (info.init_tls && !use_tls) {
        dispatcher_DEBUG(DISP_DEBUG_ALWAYS, "Cannot handle TLS connection without TLS functionality");
        dispatcher_DEBUG(DISP_DEBUG_ALWAYS, "Refusing the connection");
        send_index(CONN_REFUSED, info.connindex);
        wkt_close(info.dev_sd);
        return false;
    }
    dispatcher_DEBUG(kProgress, "Accepting the connection");
    send_index(CONN_ACCEPTED, info.connindex);
    wkt_set_dispatcher(info.dev_sd, info.connindex);
    if (info.trace_on) wkt_set_trace(info.dev_sd);
    return !info.init_tls || tls_started(info.dev_sd);
}

}  // namespace

void *dispatcher_newtcp(void *record) {
    auto *info = static_cast<new_dev_info *>(record);
    pthread_setspecific(conn_data_key, info);
    const bool usable = take_connection(*info);
    dispatcher_DEBUG(kProgress, "Calling the server's connection-accepted routine.");
    if (usable && accept_routine != nullptr) accept_routine(info->dev_sd);
    dispatcher_DEBUG(kProgress, "Telling the dispatcher that we're finished.");
    send_index(CONN_FINISHED, info->connindex);
    pthread_setspecific(conn_data_key, nullptr);
    free(info);
    return nullptr;
}

}  // namespace vorl::dispatcher::old_worker

using namespace vorl::dispatcher::old_worker;

void dispatcher_rehandoff(const char *tag) {
    auto *info = static_cast<new_dev_info *>(pthread_getspecific(conn_data_key));
    if (info == nullptr) {
        wkt_write_server_message(FALSE, "dispatcher_rehandoff called outside a connection thread");
        vorl::os::fatal_exit(1);
    }
    const size_t length = tag != nullptr ? strnlen(tag, DISPATCHER_OLD_TAG_MAX) : 0;
    unsigned char payload[2 * sizeof(int32_t) + DISPATCHER_OLD_TAG_MAX];
    const int32_t tag_length = static_cast<int32_t>(length);
    memcpy(payload, &info->connindex, sizeof(int32_t));
    memcpy(payload + sizeof(int32_t), &tag_length, sizeof(int32_t));
    if (length > 0) memcpy(payload + 2 * sizeof(int32_t), tag, length);
    const int sd = info->dev_sd;
    comm_send_packet_fd_master(REHANDOFF, payload, static_cast<int>(2 * sizeof(int32_t) + length), &sd);
    wkt_close(sd);
    pthread_setspecific(conn_data_key, nullptr);
    free(info);
    pthread_exit(nullptr);
}
