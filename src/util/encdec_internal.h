/*
 * encdec_internal.h - the interface between the transfer-encoding engine
 * and the coders of the single encodings.
 *
 * The engine (encdec_engine.cc) owns the calling protocol of both
 * directions: starting a run, dispatching each call to the coder of the
 * run's encoding, cutting output into lines and resetting the record at
 * the end of a run.  The coders (decode_*.cc, encode_*.cc) turn input into
 * bytes or characters and hand them to the engine's sinks below.
 *
 * Decoding.  decode_bigvstring calls the run's decoder once per input line
 * with a decode_call.  The engine has already:
 *   - returned at once when the run is finished (nothing is decoded);
 *   - handled the encodings that have no decoder.
 * After the decoder returns, when the call was the last or the decoder set
 * rec->finished, the engine empties overflow and buffer and clears quoted
 * (first and finished keep their values).  So a decoder that meets the end
 * of its data sets rec->finished, flushes its output line (decode_flush)
 * and returns; on the last call it flushes as its encoding requires and
 * returns.  A decoder carries the raw characters of an incomplete group to
 * the next call with carry_group (carry_group with 0 characters empties
 * overflow); feed_input presents the characters carried by the previous
 * call first, then those of the input line.
 *
 * Encoding.  encode_bigvstring drives the encoder_ops of the run's
 * encoding (see there); encoded characters go to the character sink
 * put_char (or put_chars), whole lines to emit_buffer (or, from a loop that
 * builds one line after another in the buffer, to a line_sender).  The
 * sinks are inline: a line handed over costs the writer's call and a few
 * stores, not a call per step into the engine.  Every sink returns
 * false once the caller's writer has failed; the coder then returns false
 * at once and the engine returns the writer's value.
 */
#ifndef VORL_SRC_UTIL_ENCDEC_INTERNAL_H
#define VORL_SRC_UTIL_ENCDEC_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

namespace vorl::encdec {

/* ------------------------------------------------------------------ */
/* Decoding                                                            */
/* ------------------------------------------------------------------ */

/* One call of decode_bigvstring as a decoder sees it. */
struct decode_call {
    encdec_type *rec;
    bigvstring *src;  // the input line; quoted-printable may clean it in place
    bool last;        // the final call of the run
    void *context1;
    encdec_decode_writer writeline;
};

/* The byte sink: one decoded byte, cut into lines by the run's terminator
 * convention and maxlen; in mailbox mode (rec->mailbox nonzero) the byte
 * is only collected in the buffer. */
void incline(const decode_call &c, unsigned char byte);

/* The same without mailbox mode (the identity and binary decoders). */
void incline_plain(const decode_call &c, unsigned char byte);

/* Hands the buffer to the writer with eol, even when it is empty, and
 * empties it.  Inline: a line costs the writer's call and three stores. */
inline void decode_write(const decode_call &c, int32_t eol) {
    bigvstring &buf = c.rec->buffer;
    if (static_cast<uint32_t>(buf.length) > BIGVSTRING_CAPACITY) [[unlikely]]
        buf.length = buf.length < 0 ? 0 : BIGVSTRING_CAPACITY;
    buf.body[buf.length] = '\0';
    if (c.writeline != nullptr) [[likely]]
        c.writeline(c.context1, &buf, eol);
    buf.length = 0;
    buf.body[0] = '\0';
}

/* Hands a non-empty buffer to the writer with eol and empties it. */
inline void decode_flush(const decode_call &c, int32_t eol) {
    if (c.rec->buffer.length > 0) decode_write(c, eol);
}

/* Keeps n raw characters of an incomplete group in overflow for the next
 * call (n 0 empties it; at most the capacity of a vstring is kept). */
void carry_group(encdec_type *rec, const char *raw, int32_t n);

/* Presents the characters carried in overflow by the previous call, then
 * those of the input line, to step(char); step returns false to abandon
 * the rest.  Overflow is read before the first step, so step may call
 * carry_group freely.  Returns false when step stopped early. */
template <typename Step>
bool feed_input(const decode_call &c, Step step) {
    const encdec_type *rec = c.rec;
    int32_t carried_len = rec->overflow.length;
    if (carried_len < 0) carried_len = 0;
    if (carried_len > VSTRING_CAPACITY) carried_len = VSTRING_CAPACITY;
    char carried[VSTRING_CAPACITY];
    std::memcpy(carried, rec->overflow.body, static_cast<size_t>(carried_len));
    for (int32_t i = 0; i < carried_len; ++i)
        if (!step(carried[i])) return false;
    int32_t n = c.src->length;
    if (n < 0) n = 0;
    if (n > BIGVSTRING_CAPACITY) n = BIGVSTRING_CAPACITY;
    for (int32_t i = 0; i < n; ++i)
        if (!step(c.src->body[i])) return false;
    return true;
}

/* The decoders, one per family (decode_*.cc). */
void decode_identity(const decode_call &c);         // 0 NONE, 1 8BIT, 2 7BIT
void decode_binary(const decode_call &c);           // 21 BINARY
void decode_quoted_printable(const decode_call &c); // 3
void decode_base32(const decode_call &c);           // 5
void decode_old_base64(const decode_call &c);       // 6
void decode_base64(const decode_call &c);           // 7
void decode_hexadecimal(const decode_call &c);      // 10
void decode_uuencode(const decode_call &c);         // 11 and 14
void decode_binhex(const decode_call &c);           // 15
void decode_btoa(const decode_call &c);             // 16
void decode_base85(const decode_call &c);           // 17

/* ------------------------------------------------------------------ */
/* Encoding                                                            */
/* ------------------------------------------------------------------ */

/* One call of encode_bigvstring, with the per-call group state. */
struct encode_call {
    encdec_type *rec;
    void *context1;
    encdec_encode_writer writeline;
    rp_replyval rc = RP_OK;  // the writer's first failing value
    int32_t count = 0;       // bytes of the current group (uuencode: line)
    unsigned char group[48] = {};  // the group's bytes
    int32_t pending = 0;     // quoted-printable deferral state
};

/* Hands the buffer, whose length the caller knows to lie within the
 * capacity, to the writer with flags and empties it; false once the writer
 * failed (rc then holds its value).  The coders that build whole lines
 * hand each over with this, straight from the buffer. */
inline bool hand_over(encode_call &c, da_flags flags) {
    bigvstring &buf = c.rec->buffer;
    buf.body[buf.length] = '\0';
    if (c.writeline != nullptr) [[likely]] {
        const rp_replyval rc = c.writeline(c.context1, &buf, flags);
        if (rc >= 128) [[unlikely]] {
            c.rc = rc;
            return false;
        }
    }
    buf.length = 0;
    buf.body[0] = '\0';
    return true;
}

/* Hands full lines over from a loop that builds them one after another in
 * the buffer: the buffer, the writer and its context are read once, and a
 * line costs the writer's call and one store.  send(n) hands over the
 * first n characters of the buffer (n within the capacity) with flags 0
 * and leaves them there for the next line to overwrite (the caller sets
 * the length); false once the writer failed (rc then holds its value). */
class line_sender {
public:
    explicit line_sender(encode_call &c)
        : c_(c), buf_(c.rec->buffer), write_(c.writeline), context_(c.context1) {}
    char *body() const { return buf_.body; }
    bool send(int32_t n) {
        buf_.length = n;
        buf_.body[n] = '\0';
        if (write_ == nullptr) [[unlikely]]
            return true;
        const rp_replyval rc = write_(context_, &buf_, 0);
        if (rc >= 128) [[unlikely]] {
            c_.rc = rc;
            return false;
        }
        return true;
    }

private:
    encode_call &c_;
    bigvstring &buf_;
    const encdec_encode_writer write_;
    void *const context_;
};

/* Hands the buffer to the writer with flags and empties it; false once the
 * writer failed (rc then holds its value). */
inline bool emit_buffer(encode_call &c, da_flags flags) {
    bigvstring &buf = c.rec->buffer;
    if (static_cast<uint32_t>(buf.length) > BIGVSTRING_CAPACITY) [[unlikely]]
        buf.length = buf.length < 0 ? 0 : BIGVSTRING_CAPACITY;
    return hand_over(c, flags);
}

/* Puts text into the (empty) buffer and hands it over as a complete line. */
bool emit_line(encode_call &c, std::string_view text);

/* The flags of a line that the character sink hands over full: pieces of
 * the identity encodings carry DA_FLAG_NO_BREAK. */
inline da_flags full_line_flags(int encoding) {
    return encoding >= content_encoding_none && encoding <= content_encoding_7bit ? DA_FLAG_NO_BREAK : 0;
}

/* Hands the full line over as put_char does before the character that
 * follows it (the soft break of quoted-printable body lines and the flags
 * included). */
bool break_line(encode_call &c);

/* The character sink: appends ch while the buffer holds fewer than maxlen
 * characters, else hands the full line over first (quoted-printable body
 * lines get a soft break "=" beyond maxlen; pieces of the identity
 * encodings carry DA_FLAG_NO_BREAK). */
inline bool put_char(encode_call &c, char ch) {
    bigvstring &buf = c.rec->buffer;
    if (buf.length < 0) [[unlikely]]
        buf.length = 0;
    if (buf.length >= c.rec->maxlen && !break_line(c)) return false;
    buf.body[buf.length++] = ch;
    return true;
}

/* put_char for each character of text, one copy where the whole text fits
 * the line. */
bool put_chars_slow(encode_call &c, const char *text, int32_t n);
inline bool put_chars(encode_call &c, const char *text, int32_t n) {
    bigvstring &buf = c.rec->buffer;
    if (buf.length >= 0 && n <= c.rec->maxlen - buf.length) [[likely]] {
        std::memcpy(buf.body + buf.length, text, static_cast<size_t>(n));
        buf.length += n;
        return true;
    }
    return put_chars_slow(c, text, n);
}

/* The number of terminator bytes that eol adds under the run's convention,
 * written into bytes (at most 2). */
int32_t terminator_bytes(const encdec_type *rec, unsigned char bytes[2]);

/* Keeps the group's bytes in overflow for the next call. */
void carry_bytes(encode_call &c, const unsigned char *bytes, int32_t n);

/* What an encoding does within the calling protocol.  Every hook returns
 * false when the writer failed.
 *   open    the first call of every run, before any data (framing lines);
 *           null for none
 *   resume  the bytes carried in overflow by the previous call
 *   feed    the bytes of the source (and, when eol is null, the bytes of
 *           the terminator after eol)
 *   eol     the end of a source line; null when the terminator's bytes are
 *           simply fed as data (the engine counts them in ck_count)
 *   carry   a call that is not the last ends: keep the group in overflow
 *   close   the last call: final group, padding and trailer; a non-empty
 *           buffer is handed over by the engine afterwards (flags 0) */
struct encoder_ops {
    bool (*open)(encode_call &c);
    bool (*resume)(encode_call &c, const unsigned char *p, size_t n);
    bool (*feed)(encode_call &c, const unsigned char *p, size_t n);
    bool (*eol)(encode_call &c);
    void (*carry)(encode_call &c);
    bool (*close)(encode_call &c);
};

/* The encoders, one family per module (encode_*.cc). */
extern const encoder_ops identity_encoder;   // 0, 1, 2
extern const encoder_ops binary_encoder;     // 21
extern const encoder_ops silent_encoder;     // no encoder: input consumed, nothing written
extern const encoder_ops qp_encoder;         // 3
extern const encoder_ops base32_encoder;     // 5
extern const encoder_ops old_base64_encoder; // 6
extern const encoder_ops base64_encoder;     // 7
extern const encoder_ops hex_encoder;        // 10
extern const encoder_ops uuencode_encoder;   // 11
extern const encoder_ops pathworks_encoder;  // 14
extern const encoder_ops binhex_encoder;     // 15
extern const encoder_ops btoa_encoder;       // 16
extern const encoder_ops base85_encoder;     // 17
extern const encoder_ops c_data_encoder;     // 18

/* The file name of the run as it may stand in encoded output: without a
 * directory part ("/" or "\\") and without control characters. */
std::string encode_filename(const encdec_type *rec);

}  // namespace vorl::encdec

#endif
