// encdec_engine.cc - the transfer-encoding engine: starting a run, the
// calling protocol of both directions, cutting output into lines and the
// mapping of line terminators.
//
// Interface: encdec_init, decode_bigvstring, encode_bigvstring (encdec.h);
// the decoders' and encoders' sinks (util/encdec_internal.h).
//
// The engine keeps no state of its own: everything lives in the caller's
// record and in the call's frame.  Line lengths are held within the
// buffer's capacity whatever the caller asks for, and a file name given for
// encoded output loses its directory part and any control characters, so
// that it cannot break the framing lines it is written into.
//
// Diagnostics: none.  Decoding always returns RP_OK; encoding returns RP_OK
// or the first failing value of the caller's line writer.

#include <algorithm>
#include <cstring>
#include <string>

#include "util/encdec_internal.h"
#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

namespace vorl::encdec {

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';

// Per encoding: the default encoded line length of body use (0: the
// caller's), and the group to which a header-use length is rounded down.
struct encoding_layout {
    int32_t body_length;
    int32_t header_group;
};

constexpr encoding_layout layouts[CONTENT_ENCODING_COUNT] = {
    {0, 1},   {0, 1},  {0, 1},                    // NONE, 8BIT, 7BIT
    {69, 1},  {998, 1},                           // QUOTED-PRINTABLE, BINARY-8BIT
    {64, 8},  {64, 4}, {64, 4}, {64, 4}, {64, 4}, // X-BASE32, the base64 forms
    {64, 2},                                      // X-HEXADECIMAL
    {60, 1},  {60, 1}, {60, 1}, {60, 1},          // the uuencode forms, X-PATHWORKS
    {64, 1},  {78, 5}, {70, 5}, {80, 1},          // X-BINHEX, X-BTOA, X-BASE85, X-C-DATA
    {0, 1},   {0, 1},  {0, 1},                    // the binary forms
};

bool known(int encoding) { return encoding >= 0 && encoding < CONTENT_ENCODING_COUNT; }

using decoder_fn = void (*)(const decode_call &);

// The decoder of each encoding; null: accepted, no output.
constexpr decoder_fn decoders[CONTENT_ENCODING_COUNT] = {
    decode_identity, decode_identity, decode_identity,      // NONE, 8BIT, 7BIT
    decode_quoted_printable, nullptr,                       // QUOTED-PRINTABLE, BINARY-8BIT
    decode_base32, decode_old_base64, decode_base64,        // X-BASE32, X-OLD-BASE64, BASE64
    nullptr, nullptr,                                       // the compressed base64 forms
    decode_hexadecimal, decode_uuencode, nullptr, nullptr,  // X-HEXADECIMAL, X-UUENCODE, its compressed forms
    decode_uuencode, decode_binhex, decode_btoa,            // X-PATHWORKS, X-BINHEX, X-BTOA
    decode_base85, nullptr, nullptr, nullptr,               // X-BASE85, X-C-DATA, the compressed binary forms
    decode_binary,                                          // BINARY
};

static_assert(decoders[content_encoding_quoted_printable] == decode_quoted_printable &&
              decoders[content_encoding_hexadecimal] == decode_hexadecimal &&
              decoders[content_encoding_pathworks] == decode_uuencode &&
              decoders[content_encoding_base85] == decode_base85 && decoders[content_encoding_binary] == decode_binary);

decoder_fn decoder_for(int encoding) { return known(encoding) ? decoders[encoding] : nullptr; }

const encoder_ops &encoder_for(int encoding) {
    switch (encoding) {
    case content_encoding_none:
    case content_encoding_8bit:
    case content_encoding_7bit: return identity_encoder;
    case content_encoding_quoted_printable: return qp_encoder;
    case content_encoding_base32: return base32_encoder;
    case content_encoding_old_base64: return old_base64_encoder;
    case content_encoding_base64: return base64_encoder;
    case content_encoding_hexadecimal: return hex_encoder;
    case content_encoding_uuencode: return uuencode_encoder;
    case content_encoding_pathworks: return pathworks_encoder;
    case content_encoding_binhex: return binhex_encoder;
    case content_encoding_btoa: return btoa_encoder;
    case content_encoding_base85: return base85_encoder;
    case content_encoding_c_data: return c_data_encoder;
    case content_encoding_binary: return binary_encoder;
    default: return silent_encoder;  // accepted, no output
    }
}

int32_t clamp_length(int32_t n, int32_t capacity) { return std::clamp<int32_t>(n, 0, capacity); }

// A file name as encoded output may carry it: the part after the last "/"
// or "\", without control characters.
std::string safe_filename(std::string_view raw) {
    if (size_t slash = raw.find_last_of("/\\"); slash != std::string_view::npos) raw.remove_prefix(slash + 1);
    std::string name;
    for (char ch : raw)
        if (static_cast<unsigned char>(ch) >= 32 && ch != 127) name += ch;
    return name;
}

std::string_view text_of(const vstring &s) {
    return {s.body, static_cast<size_t>(clamp_length(s.length, VSTRING_CAPACITY))};
}

void set_encode_filename(vstring *dest, const vstring *source) {
    std::string name = source != nullptr ? safe_filename(text_of(*source)) : std::string();
    std::memcpy(dest->body, name.data(), name.size());
    dest->length = static_cast<int32_t>(name.size());
    dest->body[dest->length] = '\0';
}

int32_t encode_maxlen(int encoding, int32_t set_maxlen, bool header) {
    int32_t group = known(encoding) ? layouts[encoding].header_group : 1;
    if (header) {
        int64_t len = std::clamp<int64_t>(-static_cast<int64_t>(set_maxlen), 10, BIGVSTRING_CAPACITY);
        return static_cast<int32_t>(len - len % group);
    }
    int32_t body = known(encoding) ? layouts[encoding].body_length : 0;
    if (body > 0) return body;
    // The caller's length, held within the line buffer.
    if (set_maxlen <= 0) return BIGVSTRING_CAPACITY - 1;
    return std::min<int32_t>(set_maxlen, BIGVSTRING_CAPACITY);
}

int32_t decode_maxlen(int32_t set_maxlen, bool header) {
    if (header) {
        int64_t len = -static_cast<int64_t>(set_maxlen);
        return static_cast<int32_t>(std::clamp<int64_t>(len, 10, BIGVSTRING_CAPACITY));
    }
    return set_maxlen >= 1 && set_maxlen <= BIGVSTRING_CAPACITY ? set_maxlen : BIGVSTRING_CAPACITY;
}

void clear_text(bigvstring *s) {
    s->length = 0;
    s->body[0] = '\0';
}

void clear_text(vstring *s) {
    s->length = 0;
    s->body[0] = '\0';
}

// The end of a decoding run, or of a call that met the end of the data.
void reset_after_decoding(encdec_type *rec) {
    clear_text(&rec->overflow);
    clear_text(&rec->buffer);
    rec->quoted = 0;
}

void append_decoded(const decode_call &c, unsigned char byte) {
    bigvstring &buf = c.rec->buffer;
    if (buf.length >= c.rec->maxlen || buf.length >= BIGVSTRING_CAPACITY || buf.length < 0)
        decode_write(c, 0);
    buf.body[buf.length++] = static_cast<char>(byte);
}

bool ends_with_cr(const bigvstring &buf) { return buf.length > 0 && buf.body[buf.length - 1] == CR; }

}  // namespace

// ---- decoding sinks -------------------------------------------------------

void incline_plain(const decode_call &c, unsigned char byte) {
    bigvstring &buf = c.rec->buffer;
    switch (c.rec->terminator) {
    case encdec_term_CR:
        if (byte == CR) return decode_write(c, 1);
        break;
    case encdec_term_LF:
        if (byte == LF) return decode_write(c, 1);
        break;
    case encdec_term_CRLF:
    case encdec_term_TEXT:
        if (byte == LF && ends_with_cr(buf)) {
            --buf.length;
            return decode_write(c, 1);
        }
        break;
    case encdec_term_UNIX:
        if (byte == LF) {
            if (ends_with_cr(buf)) --buf.length;
            return decode_write(c, 1);
        }
        if (ends_with_cr(buf)) {
            --buf.length;
            decode_write(c, 1);
        }
        break;
    default: break;  // encdec_term_NONE: lines end only at maxlen
    }
    append_decoded(c, byte);
}

void incline(const decode_call &c, unsigned char byte) {
    if (c.rec->mailbox == 0) return incline_plain(c, byte);
    bigvstring &buf = c.rec->buffer;
    if (buf.length > 511 || buf.length < 0) buf.length = 0;
    buf.body[buf.length++] = static_cast<char>(byte);
}

void carry_group(encdec_type *rec, const char *raw, int32_t n) {
    n = clamp_length(n, VSTRING_CAPACITY);
    if (n > 0) std::memmove(rec->overflow.body, raw, static_cast<size_t>(n));
    rec->overflow.length = n;
    rec->overflow.body[n] = '\0';
}

// ---- encoding sinks -------------------------------------------------------

bool emit_line(encode_call &c, std::string_view text) {
    bigvstring &buf = c.rec->buffer;
    size_t n = std::min<size_t>(text.size(), BIGVSTRING_CAPACITY);
    std::memcpy(buf.body, text.data(), n);
    buf.length = static_cast<int32_t>(n);
    return hand_over(c, 0);
}

bool break_line(encode_call &c) {
    encdec_type *rec = c.rec;
    bigvstring &buf = rec->buffer;
    if (rec->encoding == content_encoding_quoted_printable && rec->header_ops == 0 &&
        buf.length < BIGVSTRING_CAPACITY)
        buf.body[buf.length++] = '=';
    return emit_buffer(c, full_line_flags(rec->encoding));
}

bool put_chars_slow(encode_call &c, const char *text, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (!put_char(c, text[i])) return false;
    return true;
}

int32_t terminator_bytes(const encdec_type *rec, unsigned char bytes[2]) {
    switch (rec->terminator) {
    case encdec_term_CR: bytes[0] = CR; return 1;
    case encdec_term_LF: bytes[0] = LF; return 1;
    case encdec_term_CRLF:
    case encdec_term_UNIX:
        bytes[0] = CR;
        bytes[1] = LF;
        return 2;
    default: return 0;  // NONE adds nothing, TEXT data carries its own breaks
    }
}

void carry_bytes(encode_call &c, const unsigned char *bytes, int32_t n) {
    carry_group(c.rec, reinterpret_cast<const char *>(bytes), n);
}

std::string encode_filename(const encdec_type *rec) { return safe_filename(text_of(rec->filename)); }

}  // namespace vorl::encdec

using namespace vorl::encdec;

encdec_type *encdec_init(encdec_type *encdec_data, boolean set_encode, content_encodings set_encoding,
                         encdec_terminators set_terminator, int32_t set_maxlen,
                         const vstring *set_filename) {
    if (encdec_data == nullptr) return encdec_data;
    encdec_type *rec = encdec_data;
    rec->encoding = set_encoding;
    rec->terminator = set_terminator;
    clear_text(&rec->buffer);
    clear_text(&rec->overflow);
    rec->quoted = 0;
    rec->finished = 0;
    bool header = set_maxlen < 0;
    rec->header_ops = header ? 1 : 0;
    if (set_encode) {
        rec->maxlen = encode_maxlen(set_encoding, set_maxlen, header);
        set_encode_filename(&rec->filename, set_filename);
    } else {
        rec->maxlen = decode_maxlen(set_maxlen, header);
        clear_text(&rec->filename);
    }
    rec->first = 2;
    rec->mailbox = 0;
    rec->ck_count = 0;
    rec->ck_sum = 0;
    rec->ck_rotate = 0;
    rec->ck_xor = 0;
    return rec;
}

namespace {

// One call of a run that is not finished; src is not null.
inline void decode_call_of(bigvstring *src, bool last, void *context1, encdec_decode_writer writeline,
                           encdec_type *rec) {
    if (static_cast<uint32_t>(src->length) > BIGVSTRING_CAPACITY) [[unlikely]]
        src->length = clamp_length(src->length, BIGVSTRING_CAPACITY);
    if (rec->maxlen < 1 || rec->maxlen > BIGVSTRING_CAPACITY) [[unlikely]]
        rec->maxlen = std::clamp<int32_t>(rec->maxlen, 1, BIGVSTRING_CAPACITY);
    if (decoder_fn decoder = decoder_for(rec->encoding); decoder != nullptr)
        decoder(decode_call{rec, src, last, context1, writeline});
}

// A call without an input line decodes an empty one.
[[gnu::noinline, gnu::cold]] void decode_empty(bool last, void *context1, encdec_decode_writer writeline,
                                                encdec_type *rec) {
    bigvstring empty;
    clear_text(&empty);
    decode_call_of(&empty, last, context1, writeline, rec);
}

}  // namespace

rp_replyval decode_bigvstring(bigvstring *src, boolean last, void *context1,
                              encdec_decode_writer writeline, encdec_type *encdec_data) {
    encdec_type *rec = encdec_data;
    if (rec == nullptr) return RP_OK;
    if (rec->finished == 0) [[likely]] {
        if (src != nullptr) [[likely]]
            decode_call_of(src, last != 0, context1, writeline, rec);
        else
            decode_empty(last != 0, context1, writeline, rec);
    }
    if (last || rec->finished) reset_after_decoding(rec);
    return RP_OK;
}

namespace {

// The data of one call: the bytes carried from the previous call, the
// source, and the line end.
bool encode_data(encode_call &c, const encoder_ops &ops, const bigvstring *src, bool eol) {
    encdec_type *rec = c.rec;
    if (const int32_t carried_len = clamp_length(rec->overflow.length, VSTRING_CAPACITY); carried_len > 0) {
        unsigned char carried[VSTRING_CAPACITY];
        std::memcpy(carried, rec->overflow.body, static_cast<size_t>(carried_len));
        clear_text(&rec->overflow);
        if (!ops.resume(c, carried, static_cast<size_t>(carried_len))) return false;
    } else {
        clear_text(&rec->overflow);
    }

    int32_t n = src != nullptr ? clamp_length(src->length, BIGVSTRING_CAPACITY) : 0;
    if (n > 0 && !ops.feed(c, reinterpret_cast<const unsigned char *>(src->body), static_cast<size_t>(n)))
        return false;
    rec->ck_count = static_cast<int32_t>(static_cast<uint32_t>(rec->ck_count) + static_cast<uint32_t>(n));
    if (!eol) return true;
    if (ops.eol != nullptr) return ops.eol(c);
    unsigned char term[2];
    int32_t t = terminator_bytes(rec, term);
    rec->ck_count = static_cast<int32_t>(static_cast<uint32_t>(rec->ck_count) + static_cast<uint32_t>(t));
    return t == 0 || ops.feed(c, term, static_cast<size_t>(t));
}

}  // namespace

rp_replyval encode_bigvstring(const bigvstring *src, boolean eol, boolean last, void *context1,
                              encdec_encode_writer writeline, encdec_type *encdec_data) {
    encdec_type *rec = encdec_data;
    if (rec == nullptr || rec->finished) return RP_OK;
    rec->maxlen = std::clamp<int32_t>(rec->maxlen, 1, BIGVSTRING_CAPACITY);
    // The line carried from the previous call keeps every character, also
    // when it is longer than maxlen (an escaped "from" line or a C-data
    // entry under a short line length, or a maxlen lowered by the caller):
    // the next character hands it over whole, as within one call.
    rec->buffer.length = clamp_length(rec->buffer.length, BIGVSTRING_CAPACITY);
    const encoder_ops &ops = encoder_for(rec->encoding);
    encode_call c{rec, context1, writeline};
    if (ops.open != nullptr && rec->first > 0 && !ops.open(c)) return c.rc;
    if (!encode_data(c, ops, src, eol != 0)) return c.rc;
    if (!last) {
        ops.carry(c);
        return RP_OK;
    }
    if (!ops.close(c)) return c.rc;
    if (rec->buffer.length > 0 && !emit_buffer(c, 0)) return c.rc;
    clear_text(&rec->overflow);
    clear_text(&rec->buffer);
    rec->finished = 1;
    return RP_OK;
}
