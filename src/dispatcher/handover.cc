// handover.cc - a handed-over connection as both worker interfaces take
// it: the index from the packet's payload, and the TLS start: the server
// handshake, then the cipher's secret bits against the minimum, a too weak
// cipher answered with the reject text.
//
// Interface (dispatcher/handover.h): handover_index, start_tls.
// Diagnostics: none; the callers write their own.
#include "dispatcher/handover.h"

#include <string.h>

#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace vorl::dispatcher {

bool handover_index(std::string_view payload, int fd, int32_t *index) {
    if (payload.size() < sizeof(int32_t)) {
        if (fd >= 0) wkt_close(fd);
        return false;
    }
    memcpy(index, payload.data(), sizeof(int32_t));
    return true;
}

tls_start_result start_tls(int sd, const std::function<tls_floor()> &floor, int *bits, tls_floor *used) {
    *bits = 0;
    if (wkt_tls_accept(sd) != 0) return tls_start_result::handshake_failed;
    *bits = wkt_tls_bit_strength(sd);
    *used = floor();
    if (*bits >= used->min_bits) return tls_start_result::ready;
    if (!used->reject.empty()) wkt_send(sd, used->reject.data(), used->reject.size(), 0);
    return tls_start_result::too_weak;
}

}  // namespace vorl::dispatcher
