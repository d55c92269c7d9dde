// decode_internal.h - what the transfer decoders share: the input line as
// a view, a staging area that hands decoded bytes to the engine's byte sink
// in bulk, framing-line prefixes and the file names taken from encoded data.
//
// The staging area keeps the order of the bytes exactly as the byte sink
// would see them one at a time; it must be drained before a decoder writes
// or flushes the output line itself (flush does both).
#ifndef VORL_SRC_UTIL_DECODE_INTERNAL_H
#define VORL_SRC_UTIL_DECODE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/encdec_internal.h"
#include "util/vstring_impl.h"

namespace vorl::encdec {

// The input line of the call (the engine has already cut its length into
// 0..capacity).
inline std::string_view input_of(const decode_call &c) {
    return {c.src->body, static_cast<size_t>(c.src->length)};
}

// Hands n decoded bytes to the byte sink, as n calls of incline (or of
// incline_plain when mailbox is false) would.
void sink_bytes(const decode_call &c, const unsigned char *p, size_t n, bool mailbox);

// The number of bytes that may go straight into the output line, exactly
// as the byte sink would append them (0 when the line is full), or -1
// unless the run cuts lines only at maxlen (no terminator convention, no
// mailbox mode).  The caller writes them behind the line's text and
// raises its length.
int32_t plain_room(const decode_call &c);

// Collects decoded bytes and hands them over in runs.
class byte_stage {
public:
    explicit byte_stage(const decode_call &c, bool mailbox = true) : c_(c), mailbox_(mailbox) {}
    byte_stage(const byte_stage &) = delete;
    byte_stage &operator=(const byte_stage &) = delete;
    ~byte_stage() { drain(); }

    void put(unsigned char b) {
        if (n_ == sizeof bytes_) drain();
        bytes_[n_++] = b;
    }
    // A run of bytes; long runs go to the sink at once.
    void put(const char *p, size_t n) {
        if (n > sizeof bytes_ - n_) drain();
        if (n >= sizeof bytes_) return sink_bytes(c_, reinterpret_cast<const unsigned char *>(p), n, mailbox_);
        move_bytes(reinterpret_cast<char *>(bytes_ + n_), p, n);  // short runs without a call
        n_ += n;
    }
    // Room for k bytes (at most the area's size) written directly;
    // commit(k) keeps them.
    unsigned char *reserve(size_t k) {
        if (n_ + k > sizeof bytes_) drain();
        return bytes_ + n_;
    }
    void commit(size_t k) { n_ += k; }
    size_t room() const { return sizeof bytes_ - n_; }
    // The area's size: the most reserve may be asked for.
    static constexpr size_t capacity() { return sizeof bytes_; }
    void drain() {
        if (n_ > 0) sink_bytes(c_, bytes_, n_, mailbox_);
        n_ = 0;
    }
    // Drains, then hands a non-empty output line over with eol.
    void flush(int32_t eol) {
        drain();
        decode_flush(c_, eol);
    }
    // Drains, then hands the output line over with eol even when empty.
    void write(int32_t eol) {
        drain();
        decode_write(c_, eol);
    }

private:
    const decode_call &c_;
    bool mailbox_;
    size_t n_ = 0;
    unsigned char bytes_[1024];
};

// True when line starts with prefix, without regard to ASCII case.
bool starts_with_nocase(std::string_view line, std::string_view prefix);

// Stores a file name found in encoded data in dest as a bare name that a
// caller may use as a path safely: cut at the first control character,
// trailing blanks removed, everything up to the last "/" or "\" removed,
// and "." or ".." taken as no name.  Names longer than dest are cut.
void set_decoded_filename(vstring *dest, std::string_view raw);

}  // namespace vorl::encdec

#endif
