// handover.h - what both worker interfaces do alike with a connection the
// master hands over: its index taken from the packet, and TLS started as
// server with the cipher's secret bits held against the master's minimum.
#ifndef VORL_DISPATCHER_HANDOVER_H
#define VORL_DISPATCHER_HANDOVER_H

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>

namespace vorl::dispatcher {

// The connection index at the start of a hand-over packet's payload:
// false, with the descriptor (when one came) closed, when the payload is
// shorter than the index.
bool handover_index(std::string_view payload, int fd, int32_t *index);

// The minimum secret key bits, and the text a client whose cipher has
// fewer gets (sent as it stands; nothing when empty).
struct tls_floor {
    int32_t min_bits = 0;
    std::string reject;
};

enum class tls_start_result { handshake_failed, too_weak, ready };

// Runs the server handshake on sd.  Once it has succeeded, floor() gives
// the minimum and the text in force then (the reading thread may change
// them while the handshake runs); a cipher with fewer secret bits gets the
// text over TLS.  *bits and *used receive the cipher's bits and the floor
// applied.
tls_start_result start_tls(int sd, const std::function<tls_floor()> &floor, int *bits, tls_floor *used);

}  // namespace vorl::dispatcher

#endif
