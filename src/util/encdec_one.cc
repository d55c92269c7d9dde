// encdec_one.cc - the one-call wrappers: encode or decode the text of a
// string in place in one run.
//
// Interface: encdec_one, hugeencdec_one, their line writers and the table
// bcharnospace (encdec.h).
//
// The text after the first start characters is copied aside, the string
// is cut to start, and the run's output is appended in its place: encoded
// lines with nothing between them, decoded lines each followed by CR LF
// when a line break ended it.  With boundary set only MIME boundary
// characters are kept (and no line breaks).  Runs use no terminator
// convention and lines of 80; hugeencdec_one feeds its text in pieces of
// 8,192 characters.
//
// Diagnostics: RP_FCRT when the result did not fit (the part that fitted
// stays), else the engine's result.

#include <algorithm>

#include "util/encdec_internal.h"
#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

// Letters, digits and ' ( ) + _ , - . / : = ? (RFC 2046 boundary
// characters other than the blank).
extern const unsigned char bcharnospace[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 10
    0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1,  // 20
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 1,  // 30
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 40
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1,  // 50
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 60
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,  // 70
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 90
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // a0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // b0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // c0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // d0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // e0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // f0
};

namespace {

constexpr int32_t wrapper_line_length = 80;

// Appends a line to the caller's string, dropping what does not fit.
template <class S, int32_t Capacity>
void append_line(encdec_one_context_record *ctx, const char *text, int32_t n) {
    S *target = static_cast<S *>(ctx->line_ptr);
    if (target->length < 0) target->length = 0;
    for (int32_t i = 0; i < n; ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ctx->boundary && !bcharnospace[ch]) continue;
        if (target->length >= Capacity) {
            ctx->overflow = TRUE;
            break;
        }
        target->body[target->length++] = static_cast<char>(ch);
    }
    target->body[std::min(target->length, Capacity)] = '\0';
}

template <class S, int32_t Capacity>
rp_replyval encoded_line(void *context1, const bigvstring *line) {
    auto *ctx = static_cast<encdec_one_context_record *>(context1);
    append_line<S, Capacity>(ctx, line->body, std::clamp<int32_t>(line->length, 0, BIGVSTRING_CAPACITY));
    return RP_OK;
}

template <class S, int32_t Capacity>
void decoded_line(void *context1, const bigvstring *line, int32_t eol) {
    auto *ctx = static_cast<encdec_one_context_record *>(context1);
    append_line<S, Capacity>(ctx, line->body, std::clamp<int32_t>(line->length, 0, BIGVSTRING_CAPACITY));
    if (eol == 1 && !ctx->boundary) append_line<S, Capacity>(ctx, "\r\n", 2);
}

// One run over the text of line after start; the text goes to the engine
// in pieces of at most a bigvstring.
template <class S, int32_t Capacity>
rp_replyval one_run(boolean set_encode, content_encodings encoding, S *line, int32_t start, boolean boundary,
                    encdec_encode_writer encode_writer, encdec_decode_writer decode_writer) {
    if (line == nullptr) return RP_OK;
    int32_t length = std::clamp<int32_t>(line->length, 0, Capacity);
    start = std::clamp<int32_t>(start, 0, length);
    int32_t text_length = length - start;
    static_assert(sizeof(S) >= sizeof(bigvstring));
    S text;
    std::memcpy(text.body, line->body + start, static_cast<size_t>(text_length));
    line->length = start;
    line->body[start] = '\0';

    encdec_one_context_record ctx{FALSE, boundary, line};
    encdec_type rec;
    encdec_init(&rec, set_encode, encoding, encdec_term_NONE, wrapper_line_length, nullptr);
    rp_replyval rc = RP_OK;
    bigvstring piece;
    int32_t offset = 0;
    do {
        int32_t n = std::min<int32_t>(text_length - offset, BIGVSTRING_CAPACITY);
        std::memcpy(piece.body, text.body + offset, static_cast<size_t>(n));
        piece.length = n;
        piece.body[n] = '\0';
        offset += n;
        boolean last = offset >= text_length;
        rc = set_encode ? encode_bigvstring(&piece, FALSE, last, &ctx, encode_writer, &rec)
                        : decode_bigvstring(&piece, last, &ctx, decode_writer, &rec);
    } while (offset < text_length && rp_isgood(rc));
    return ctx.overflow ? RP_FCRT : rc;
}

}  // namespace

rp_replyval encdec_one_writeline1(void *context1, const bigvstring *line, da_flags) {
    return encoded_line<bigvstring, BIGVSTRING_CAPACITY>(context1, line);
}

void encdec_one_writeline2(void *context1, const bigvstring *line, int32_t eol) {
    decoded_line<bigvstring, BIGVSTRING_CAPACITY>(context1, line, eol);
}

rp_replyval hugeencdec_writeline1(void *context1, const bigvstring *line, da_flags) {
    return encoded_line<hugevstring, HUGEVSTRING_CAPACITY>(context1, line);
}

void hugeencdec_writeline2(void *context1, const bigvstring *line, int32_t eol) {
    decoded_line<hugevstring, HUGEVSTRING_CAPACITY>(context1, line, eol);
}

rp_replyval encdec_one(boolean set_encode, content_encodings encoding, bigvstring *line, int32_t start,
                       boolean boundary) {
    return one_run<bigvstring, BIGVSTRING_CAPACITY>(set_encode, encoding, line, start, boundary,
                                                    encdec_one_writeline1, encdec_one_writeline2);
}

rp_replyval hugeencdec_one(boolean set_encode, content_encodings encoding, hugevstring *line, int32_t start,
                           boolean boundary) {
    if (line == nullptr) return RP_OK;
    int32_t length = std::clamp<int32_t>(line->length, 0, HUGEVSTRING_CAPACITY);
    if (std::clamp<int32_t>(start, 0, length) == length) {
        // An empty text makes no call.
        line->length = length;
        line->body[length] = '\0';
        return RP_OK;
    }
    return one_run<hugevstring, HUGEVSTRING_CAPACITY>(set_encode, encoding, line, start, boundary,
                                                      hugeencdec_writeline1, hugeencdec_writeline2);
}
