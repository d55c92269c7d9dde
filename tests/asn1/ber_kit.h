// ber_kit.h - what the BER stream cases share: streams over octets given
// as text, the octets an output stream has written, aborts caught at a
// recovery point with the line the abort routine wrote, and the module
// reply as text.
#ifndef VORL_TESTS_ASN1_BER_KIT_H
#define VORL_TESTS_ASN1_BER_KIT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "os/fatal_exit.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/asn1/stream.h"
#include "vorl/x40088/module.h"

namespace vorl::test {

// Octets from hexadecimal text ("30 03 02 01 05"; blanks ignored).
inline std::string hex(const std::string &text) {
    std::string out, digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}
inline std::string to_hex(const std::string &octets) {
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : octets) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline std::string reply_text() { return str(x400_reply.rp_line); }

// A stream record with its working buffer, disposed (ok false) when the
// object goes unless the case disposed of it (under a recovery point of
// its own: a stream whose disposal aborted may abort again).
struct Stream {
    stream_type s;
    Stream() { new_stream(&s); }
    ~Stream() {
        if (s.buffer != nullptr) vorl::os::with_recovery_point([&] { dispose_stream(&s, FALSE); });
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    stream_type *operator->() { return &s; }
    stream_type *get() { return &s; }
};

// An input stream over the octets (a buffer binding: at most 8,192 octets).
inline void bind_octets(stream_type *s, const std::string &octets) {
    bigvstring b = big(octets);
    stream_input_buffer(s, &b);
}

// Everything an output buffer stream has written so far (it is flushed).
inline std::string written(stream_type *s) {
    put_stream(s, FALSE);
    std::string out;
    for (const stream_buffer_chain *n = s->buffer_first; n != nullptr; n = n->next)
        out.append(reinterpret_cast<const char *>(n->buffer->body), static_cast<size_t>(n->buffer->length));
    return out;
}

// One octet by the writers' discipline.
inline void put_octet(stream_type *s, uint8_t c) {
    if (s->buffer_position > STREAM_BUFFER_MARK - 1) put_stream(s, FALSE);
    s->buffer->body[s->buffer_position++] = c;
}

// Runs body under a recovery point; the text the abort routine wrote on the
// debug output, empty when body returned.
inline std::string abort_line(const std::function<void()> &body) {
    debug_capture capture;
    const int failed = vorl::os::with_recovery_point(body);
    return failed ? capture.text() : std::string();
}

// The gobble callback that copies into the output stream of its context.
inline void copy_into(void *context, bigvstring *chunk, boolean) {
    put_gobble(static_cast<stream_type *>(context), chunk);
}

// The octets get_gobble hands over for the element at the stream's
// position (any tag); *ok receives its result.
inline std::string gobbled(stream_type *in, bool *ok) {
    Stream out;
    stream_output_buffer(out.get());
    *ok = get_gobble(in, INT32_MAX, 0, 0, out.get(), copy_into);
    return written(out.get());
}

}  // namespace vorl::test

#endif
