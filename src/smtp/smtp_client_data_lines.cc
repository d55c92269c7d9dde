// smtp_client_data_lines.cc - the client's line writer for message text
// and the time-outs of the replies to DATA and to the final dot.
//
// smtp_wtxt sends one message line as one or more protocol lines of at
// most L characters, L the absolute value of the site's max_line_length:
// the first piece as it stands (on SMTP channels a line that begins with
// a dot gets one more dot in front, within L), every later piece three
// blanks and at most L - 3 further characters.  L below 4 counts as 4, so
// that every later piece carries at least one character of the line and
// the writer always ends; a max_line_length of 0 (one the channel
// program never set) counts as the protocol's bound of 998 characters, so
// that such a program's messages go out unwrapped rather than in pieces.  A negative max_line_length also expands each
// tab to the next multiple of 8 first.  An empty line is one empty
// protocol line.  smtp_byte_count grows by the line's length plus 2 for
// its line end, smtp_line_count by each protocol line.
//
// The time-outs (whole minutes) grow with the recipients accepted and,
// after the text, with the bytes sent, by the channel's three real
// options; each sum is rounded once, then added to the base option.
//
// Interface (smtp/smtp_client_internal.h): smtp_wtxt;
// (smtp/smtp_client_data.h): client_line_width, data_reply_timeout,
// data_end_timeout.
// Diagnostics: the line layer's "Sending    :" lines with dequeue_debug.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "smtp/smtp_client_data.h"
#include "smtp/smtp_client_session.h"
#include "vorl/config/channel.h"

namespace vorl::smtp {

namespace {

constexpr int32_t kNarrowest = 4;
// A text line's most characters without its CR LF (RFC 5321).
constexpr int32_t kProtocolLine = 998;
constexpr int32_t kTabStop = 8;
constexpr int32_t kContinuation = 3;  // the blanks before a later piece
// The most a protocol line of message text holds (big_smtp_write's bound).
constexpr int32_t kPieceBound = BIGVSTRING_CAPACITY - 2;

// Each tab to blanks up to the next multiple of kTabStop.
std::string expand_tabs(std::string_view text) {
    std::string out;
    out.reserve(text.size() + kTabStop);
    for (const char ch : text) {
        if (ch != '\t') {
            out += ch;
            continue;
        }
        out.append(kTabStop - out.size() % kTabStop, ' ');
    }
    return out;
}

// One protocol line of message text; counts it.
rp_replyval write_piece(smtp_client_call *call, char *piece, int32_t length) {
    smtp_context *c = *call->context;
    ++c->smtp_line_count;
    return big_smtp_write(c, piece, length, no_flush, call->dequeue_debug, &c->smtp_write_buffer,
                          client_option(call, SMTP_DATA_TRANSMIT_TIME), call->smtp_put, nullptr);
}

// The rounded minutes added to the base option; an unreasonable sum is
// held within the range of a time-out.
int32_t with_base(const smtp_context *c, double extra) {
    const double total =
        static_cast<double>(c->smtp_integer_option_value_table[SMTP_STATUS_DATA_RECEIVE_TIME]) + floor(extra + 0.5);
    if (!(total == total)) return c->smtp_integer_option_value_table[SMTP_STATUS_DATA_RECEIVE_TIME];
    return static_cast<int32_t>(std::clamp<double>(total, std::numeric_limits<int32_t>::min(),
                                                   std::numeric_limits<int32_t>::max()));
}

}  // namespace

int32_t client_line_width() {
    const int32_t width = smtp_environment.max_line_length;
    return width == 0 ? kProtocolLine : width;
}

rp_replyval smtp_wtxt(smtp_client_call *call, const bigvstring *line) {
    smtp_context *c = *call->context;
    int32_t n = std::clamp<int32_t>(line->length, 0, BIGVSTRING_CAPACITY);
    if (n > 0 && line->body[n - 1] == '\n') --n;
    c->smtp_byte_count += n + 2;
    char piece[BIGVSTRING_CAPACITY + 2];
    if (n == 0) return write_piece(call, piece, 0);

    const int32_t width = client_line_width();
    std::string_view text(line->body, static_cast<size_t>(n));
    std::string expanded;
    if (width < 0 && text.find('\t') != std::string_view::npos) {
        expanded = expand_tabs(text);
        text = expanded;
    }
    const int64_t magnitude = width < 0 ? -static_cast<int64_t>(width) : width;
    const int32_t most = static_cast<int32_t>(std::clamp<int64_t>(magnitude, kNarrowest, kPieceBound));
    const bool stuff = client_channel(call)->smtp != 0 && text.front() == '.';

    size_t at = 0;
    for (bool first = true; first || at < text.size(); first = false) {
        int32_t k = 0;
        if (first && stuff) piece[k++] = '.';
        if (!first) {
            memset(piece, ' ', kContinuation);
            k = kContinuation;
        }
        const size_t take = std::min(static_cast<size_t>(most - k), text.size() - at);
        memcpy(piece + k, text.data() + at, take);
        at += take;
        const rp_replyval r = write_piece(call, piece, k + static_cast<int32_t>(take));
        if (rp_isbad(r)) return r;
    }
    return RP_OK;
}

int32_t data_reply_timeout(const smtp_context *c, int32_t recipients) {
    return with_base(c, c->smtp_real_option_value_table[SMTP_STATUS_DATA_RECV_PER_ADDR_TIME] * recipients);
}

int32_t data_end_timeout(const smtp_context *c, int32_t recipients, int32_t bytes) {
    const double *real = c->smtp_real_option_value_table;
    const double blocks = bytes / 512.0;
    return with_base(c, real[SMTP_STATUS_DATA_RECV_PER_ADDR_TIME] * recipients +
                            real[SMTP_STATUS_DATA_RECV_PER_BLOCK_TIME] * blocks +
                            real[SMTP_STATUS_DATA_RECV_PER_ADDR_PER_BLK_TIME] * recipients * blocks);
}

}  // namespace vorl::smtp
