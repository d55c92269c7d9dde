// smtp_line_write.cc - protocol lines into the write callback's packets or
// records.
//
// Packet mode (smtp_max_local_packet_size above 0): a line is cut to its
// bound (250 characters, 8190 for big_smtp_write), ended with CR LF and
// gathered in the write buffer.  A line that does not fit fills the
// buffer, which goes out as a full packet, and the rest follows in full
// packets while it lasts; what remains waits in the buffer.  Any flush
// request but no_flush then sends the buffer.  command_no_flush asks to
// keep a command back for streaming: it becomes no_flush when the line
// fitted and command_flush when packets had to go out anyway.
//
// Record mode (0 or less): each line is one record, handed over without
// terminator.  A command of at least smtp_cont_position characters goes
// out as records of smtp_cont_position - 1 characters, each but the last
// ended with smtp_cont_out_char; a position of 1 or less carries no
// continuation.
//
// After a failed callback this operation makes no further call but keeps
// its bookkeeping, so that the buffer stays consistent for the engines'
// error exits.  *write_done is set whenever a call was made or would
// have been made.
//
// Interface (vorl/smtp/lines.h): smtp_write, big_smtp_write.
// Diagnostics: with debug_write, "Sending    : \"<line>\"" on the debug
// output ("********" during an AUTH exchange, after the mechanism of an
// AUTH command).  A failure leaves reply 201 "Error writing SMTP packet"
// in the submission context's detailed reply; the callback's own value
// is returned.
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string_view>

#include "smtp/dump_mark.h"
#include "smtp/smtp_lines_internal.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/debug.h"

namespace {

constexpr int32_t kLineBound = 250;
constexpr int32_t kBigLineBound = 8190;
constexpr rp_replyval kWriteFailed = 201;
constexpr char kWriteError[] = "Error writing SMTP packet";

// One write operation: its callback and the status so far.
struct Writer {
    smtp_context *c;
    hugevstring *buffer;
    int32_t timeout;
    smtp_write_routine routine;
    boolean *write_done;
    rp_replyval status = RP_OK;

    // Hands bytes to the callback unless an earlier call failed; counts
    // as a write either way.
    void send(const char *data, int32_t length, bool flush) {
        if (write_done != nullptr) *write_done = TRUE;
        if (rp_isbad(status)) return;
        if (routine == nullptr) {
            status = kWriteFailed;
            return;
        }
        vorl::smtp::HiddenDump hide(c->smtp_auth_exchange != FALSE);
        status = routine(c->smtp_scontext, data, length, flush ? TRUE : FALSE, timeout);
    }
};

// Packet mode: the terminated line into the buffer and out in packets.
void write_packets(Writer &w, const char *line, int32_t n, smtp_flush_type flush) {
    hugevstring *b = w.buffer;
    const int32_t size = std::min<int32_t>(w.c->smtp_max_local_packet_size, HUGEVSTRING_CAPACITY);
    const int32_t start = std::clamp<int32_t>(w.c->smtp_buffer_start, 0, size - 1);
    b->length = std::clamp<int32_t>(b->length, 0, HUGEVSTRING_CAPACITY);
    if (b->length + n <= size) {
        memmove(b->body + b->length, line, static_cast<size_t>(n));
        b->length += n;
        if (flush == command_no_flush) flush = no_flush;
    } else {
        const int32_t fill = std::max<int32_t>(size - b->length, 0);
        memmove(b->body + b->length, line, static_cast<size_t>(fill));
        w.send(b->body, b->length + fill, false);
        int32_t at = fill;
        const int32_t room = size - start;
        for (; n - at > room; at += room) {
            memmove(b->body + start, line + at, static_cast<size_t>(room));
            w.send(b->body, size, false);
        }
        memmove(b->body + start, line + at, static_cast<size_t>(n - at));
        b->length = start + (n - at);
        if (flush == command_no_flush) flush = command_flush;
    }
    if (flush != no_flush) {
        w.send(b->body, b->length, true);
        b->length = start;
    }
}

// Record mode: one record, or a command in continued records.
void write_records(Writer &w, const char *line, int32_t n, smtp_flush_type flush) {
    hugevstring *b = w.buffer;
    n = std::min<int32_t>(n, HUGEVSTRING_CAPACITY);
    const int32_t cont = w.c->smtp_cont_position;
    const bool command = flush == command_flush || flush == command_no_flush;
    if (command && cont > 1 && n >= cont) {
        const int32_t piece = cont - 1;
        for (int32_t at = 0; at < n && rp_isgood(w.status); at += piece) {
            int32_t k = std::min(piece, n - at);
            memmove(b->body, line + at, static_cast<size_t>(k));
            if (at + k < n) b->body[k++] = w.c->smtp_cont_out_char;
            b->length = k;
            w.send(b->body, k, true);
        }
    } else {
        memmove(b->body, line, static_cast<size_t>(n));
        b->length = n;
        w.send(b->body, n, flush != no_flush);
    }
    b->length = 0;  // a record is never kept back
}

// The debug line of a line written.  During an AUTH exchange the AUTH
// command keeps its mechanism, "AUTH PLAIN ********"; other lines show as
// the asterisks alone.
void debug_sent(const smtp_context *c, const char *body, int32_t n) {
    const std::string_view line(body, static_cast<size_t>(n));
    if (c->smtp_auth_exchange && line.size() > 5 && strncasecmp(body, "AUTH ", 5) == 0) {
        const std::string_view head = line.substr(0, line.find(' ', 5));
        const bool more = head.size() < line.size();
        debug_write_line("Sending    : \"%.*s%s%s\"\n", static_cast<int>(head.size()), head.data(), more ? " " : "",
                         more ? vorl::smtp::kHidden : "");
        return;
    }
    vorl::smtp::debug_line(c, "Sending    ", body, n);
}

// Both writers: the line in body (room for two more bytes behind bound)
// goes out; in packet mode body is cut and terminated in place and the
// new length stored in *length.
rp_replyval write_line(smtp_context *c, char *body, int32_t *length, int32_t bound, smtp_flush_type flush,
                       boolean debug_write, hugevstring *write_buffer, int32_t timeout,
                       smtp_write_routine write_routine, boolean *write_done) {
    if (c == nullptr || body == nullptr || write_buffer == nullptr) return kWriteFailed;
    int32_t n = std::max<int32_t>(*length, 0);
    if (debug_write) debug_sent(c, body, n);
    Writer w{c, write_buffer, timeout, write_routine, write_done};
    if (c->smtp_max_local_packet_size > 0) {
        n = std::min(n, bound);
        body[n++] = '\r';
        body[n++] = '\n';
        *length = n;
        write_packets(w, body, n, flush);
    } else {
        write_records(w, body, n, flush);
    }
    if (rp_isbad(w.status)) vorl::smtp::record_failure(c, kWriteFailed, kWriteError);
    return w.status;
}

}  // namespace

extern "C" {

rp_replyval smtp_write(smtp_context *context, vstring *result, smtp_flush_type flush, boolean debug_write,
                       hugevstring *write_buffer, int32_t timeout, smtp_write_routine write_routine,
                       boolean *write_done) {
    if (result == nullptr) return kWriteFailed;
    result->length = std::min<int32_t>(result->length, VSTRING_CAPACITY);
    return write_line(context, result->body, &result->length, kLineBound, flush, debug_write, write_buffer,
                      timeout, write_routine, write_done);
}

rp_replyval big_smtp_write(smtp_context *context, char *result_body, int32_t result_length,
                           smtp_flush_type flush, boolean debug_write, hugevstring *write_buffer,
                           int32_t timeout, smtp_write_routine write_routine, boolean *write_done) {
    int32_t length = std::min<int32_t>(result_length, BIGVSTRING_CAPACITY);
    return write_line(context, result_body, &length, kBigLineBound, flush, debug_write, write_buffer, timeout,
                      write_routine, write_done);
}

}  // extern "C"
