// bytestream_internal.h - what the two halves of the byte-stream module
// share: the channel checks, the fatal exit, the buffer refill and the
// buffered append of the writers.
#ifndef VORL_API_BYTESTREAM_INTERNAL_H
#define VORL_API_BYTESTREAM_INTERNAL_H

#include <stdint.h>

#include "vorl/api/bytestream.h"

namespace vorl::bs {

// Fatal exit: the message (and, when err is nonzero, the error number and
// the system's text for it) on the debug output, then the library's fatal
// error exit.
[[noreturn]] void fatal(const char *message, int32_t err = 0);

// The fatal exit of a channel number outside 1..16 or of a channel that
// is not in the state a call needs.
[[noreturn]] void bad_channel(int32_t channel, bs_channel_states state);

// The record of a channel in the given state; a number outside 1..16 or a
// channel in another state is a fault of use (fatal).
inline _REC_bs_channel_storage &channel_in(int32_t channel, bs_channel_states state) {
    if (channel >= 1 && channel <= BS_CHANNEL_COUNT && bs_channel_storage[channel - 1].state == state)
        return bs_channel_storage[channel - 1];
    bad_channel(channel, state);
}

// The bytes of a channel's buffer, as the readers and writers take them.
inline char *buffer_bytes(_REC_bs_channel_storage &c) { return reinterpret_cast<char *>(c.data_buffer.body); }

// Refills the buffer of a reading channel: true with data, false at the end
// of the file; a failed read is fatal.
bool refill(_REC_bs_channel_storage &c);

// Appends bytes to the buffer of a writing channel, writing it out each
// time it holds BS_WRITE_THRESHOLD bytes or more.
void append(_REC_bs_channel_storage &c, const char *bytes, int32_t n);

// Whether the debug switch is on.
bool debugging();

// One debug line (time stamp first), formatted as printf does.
void debug_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vorl::bs

#endif
