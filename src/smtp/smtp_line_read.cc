// smtp_line_read.cc - protocol lines out of the read callback's packets or
// records: replies (smtp_read), commands and message data (big_smtp_read).
//
// Packet mode (smtp_max_local_packet_size above 0): lines are cut from
// the bytes of the caller's input buffer, which is refilled from the read
// callback whenever it runs out.  NUL bytes vanish.  A CR ends a line when
// smtp_cr_enough is set (a LF right behind it belongs to it, even when it
// comes with the next packet: smtp_waste_lf), else it is dropped and
// remembered; a LF ends a line after such a CR or when smtp_lf_enough is
// set, else it is dropped.  A reply line may end in CR CR LF.
//
// Record mode (0 or less): a line is one record; CR, LF and NUL are
// dropped from every kind of line.  A command record of exactly
// smtp_cont_position bytes whose last byte is in smtp_cont_in_charset
// continues in the next record, without that byte.
//
// Bounds: replies 252 characters, the rest dropped without notice;
// commands 8190 in packet mode and 8192 in record mode, the rest dropped
// with smtp_buffer_overflow and the line flag set.  Message data is never
// dropped: a longer line is handed over in pieces of the bound, each but
// the last flagged, its rest left in the input buffer; smtp_data_continued
// tells the next read that it continues a line.
//
// Message data (dotstuffed_data) loses the first dot of each line; a
// doubled dot clears bit value 4 of the submission context's
// mm_delivery_flags, an ESC sets its mm_esc and a byte with the high bit
// its mm_8bit.  The end of the data, reported as length -1, is exactly
// the bytes CR LF "." CR LF: in packet mode the line before the dot line
// ended with CR LF (the first data line counts as following the command's
// CR LF) and the dot line is the dot and CR LF with nothing dropped
// between; in record mode the record is the dot alone.  A dot line ended
// any other way is text.  When a dot line's CR is the last byte read, the
// next packet is read to see whether its LF follows.
//
// A read returns the status of the last callback call it made, or 9 when
// the line came from the buffer without one.
//
// Interface (vorl/smtp/lines.h): smtp_read, big_smtp_read.
// Diagnostics: with debug_read, big_smtp_read writes "Received   :
// \"<line>\"" ("********" during an AUTH exchange).  A failure is recorded
// in the submission context's detailed reply with the callback's value:
// for a time-out (137) "Timeout after N minutes trying to read SMTP
// packet", after big_smtp_read sent "421 4.4.2 Timeout while waiting for
// command."; otherwise "Error reading SMTP packet".
#include <string.h>

#include <algorithm>

#include "smtp/dump_mark.h"
#include "smtp/smtp_lines_internal.h"
#include "util/charset.h"
#include "vorl/enqueue/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/format.h"
#include "vorl/util/strings.h"

namespace {

constexpr int32_t kPacketBound = 8190;
constexpr int32_t kRecordBound = BIGVSTRING_CAPACITY;
constexpr rp_replyval kNoRoutine = 201;
constexpr int32_t kNoLineStartsWithDot = 4;
constexpr char kEscape = 27;
constexpr char kEndOfData[] = ".\r\n";  // after a CR LF
constexpr char kTimeoutReply[] = "421 4.4.2 Timeout while waiting for command.";

// The caller's input buffer and the callback that fills it.
struct Input {
    smtp_context *c;
    hugevstring *buffer;
    int32_t *index;
    int32_t timeout;
    read_type told;  // the kind the callback is told
    smtp_read_routine routine;
    rp_replyval status = RP_OK;

    bool waiting() const { return *index <= buffer->length; }
    unsigned char next() const { return static_cast<unsigned char>(buffer->body[*index - 1]); }

    // One packet or record into the buffer; an empty buffer on failure.
    bool fill() {
        int32_t length = std::clamp<int32_t>(c->smtp_packet_size_limit, 1, HUGEVSTRING_CAPACITY);
        if (routine == nullptr) {
            status = kNoRoutine;
        } else {
            vorl::smtp::HiddenDump hide(c->smtp_auth_exchange != FALSE);
            status = routine(c->smtp_scontext, buffer->body, &length, timeout, told);
        }
        buffer->length = rp_isgood(status) ? std::clamp<int32_t>(length, 0, HUGEVSTRING_CAPACITY) : 0;
        *index = 1;
        if (rp_isbad(status)) c->smtp_waste_lf = FALSE;
        return rp_isgood(status);
    }
};

// The line being read.
struct Line {
    char *out;
    int32_t bound;
    read_type what;
    bool flag_cut;          // a cut is flagged (commands and data)
    mm_context *mm;         // flags of message data
    int32_t length = 0;
    bool data = false;      // dot-stuffed message data
    int dot = 0;            // 1 at the line's start, 2 after its first dot was removed, 0 after
    int shape = -1;         // bytes of ".\r\n" seen from the line's start; -1: it is not the end
    bool cut = false;       // characters were dropped at the bound
    bool piece = false;     // data stopped at the bound; the line goes on
    bool clean = false;     // ended by CR LF

    bool at_end_of_data() const { return shape == 3; }

    void see(unsigned char ch) {
        if (shape >= 0) shape = shape < 3 && ch == static_cast<unsigned char>(kEndOfData[shape]) ? shape + 1 : -1;
    }

    // Message data stops here when one more character would pass the bound.
    bool full_before(unsigned char ch) const {
        return data && length >= bound && !(ch == '.' && dot == 1);
    }

    void store(unsigned char ch) {
        if (length >= bound) {
            cut = cut || flag_cut;
            return;
        }
        out[length++] = static_cast<char>(ch);
        if (!data || mm == nullptr) return;
        if (ch == kEscape) mm->mm_esc = TRUE;
        if (ch & 0x80) mm->mm_8bit = TRUE;
    }

    // A character other than NUL, CR and LF; false for a removed first dot.
    bool take(unsigned char ch) {
        if (data) {
            if (ch == '.' && dot == 1) {
                dot = 2;
                return false;
            }
            if (ch == '.' && dot == 2 && mm != nullptr) mm->mm_delivery_flags &= ~kNoLineStartsWithDot;
            dot = 0;
        }
        store(ch);
        return true;
    }
};

bool is_line_byte(unsigned char ch) { return ch == '\0' || ch == '\r' || ch == '\n'; }

// Packet mode: a CR ended the line.  A second CR on a reply and the LF
// behind it belong to it; a dot line waits for the byte after its CR.
void end_at_cr(Input &in, Line &l) {
    if (l.what == status_data && in.waiting() && in.next() == '\r') ++*in.index;
    if (l.shape == 2)
        while (!in.waiting())
            if (!in.fill()) return;
    if (in.waiting() && in.next() == '\n') {
        ++*in.index;
        l.see('\n');
        l.clean = true;
        return;
    }
    in.c->smtp_waste_lf = TRUE;
}

// Packet mode: bytes from the buffer, refilled as it runs out, until a
// line ends, data reaches its bound or a read fails.
void read_packet_line(Input &in, Line &l) {
    smtp_context *c = in.c;
    bool cr_seen = false, after_cr = false;
    for (;;) {
        if (!in.waiting()) {
            if (!in.fill()) return;
            continue;
        }
        const unsigned char ch = in.next();
        if (c->smtp_waste_lf) {
            c->smtp_waste_lf = FALSE;
            if (ch == '\n') {  // the LF of the CR that ended the line before
                ++*in.index;
                continue;
            }
            l.shape = -1;  // that CR stood alone
        }
        if (!is_line_byte(ch) && l.full_before(ch)) {
            l.piece = true;
            return;
        }
        ++*in.index;
        l.see(ch);
        const bool cr_before = after_cr;
        after_cr = ch == '\r';
        if (ch == '\0') {
            cr_seen = false;
        } else if (ch == '\r') {
            if (c->smtp_cr_enough) return end_at_cr(in, l);
            cr_seen = true;
        } else if (ch == '\n') {
            if (cr_seen || c->smtp_lf_enough) {
                l.clean = cr_before;
                return;
            }
        } else if (l.take(ch)) {
            cr_seen = false;
        }
    }
}

// Record mode: the record's bytes from the index on.  False when data
// stopped at the bound (the index then points at the rest).
bool take_record(Input &in, Line &l, int32_t last) {
    for (int32_t i = *in.index; i <= last; ++i) {
        const unsigned char ch = static_cast<unsigned char>(in.buffer->body[i - 1]);
        if (!is_line_byte(ch) && l.full_before(ch)) {
            *in.index = i;
            l.piece = true;
            return false;
        }
        l.see(ch);
        if (!is_line_byte(ch)) l.take(ch);
    }
    return true;
}

// Record mode: the rest of the record in the buffer, or the next record;
// a command joined over continued records.
void read_record_line(Input &in, Line &l, bool join) {
    smtp_context *c = in.c;
    if (!in.waiting() && !in.fill()) return;
    for (;;) {
        const int32_t length = in.buffer->length - *in.index + 1;
        const bool marked = join && c->smtp_cont_position > 0 && length == c->smtp_cont_position &&
                            vorl::charset_has(&c->smtp_cont_in_charset,
                                              static_cast<unsigned char>(in.buffer->body[in.buffer->length - 1]));
        if (!take_record(in, l, in.buffer->length - (marked ? 1 : 0))) return;
        *in.index = in.buffer->length + 1;
        if (!marked) break;
        if (!in.fill()) return;
    }
    l.see('\r');  // the record's end stands for its CR LF
    l.see('\n');
    l.clean = true;
}

// Both readers: one line into out under the context's mode and switches.
rp_replyval read_line(smtp_context *c, Line &l, hugevstring *read_buffer, int32_t *buffer_index, int32_t timeout,
                      smtp_read_routine read_routine) {
    read_buffer->length = std::clamp<int32_t>(read_buffer->length, 0, HUGEVSTRING_CAPACITY);
    *buffer_index = std::max<int32_t>(*buffer_index, 1);
    Input in{c, read_buffer, buffer_index, timeout, l.what == dotstuffed_data ? regular_data : l.what, read_routine};
    const bool packet = c->smtp_max_local_packet_size > 0;
    l.data = l.what == dotstuffed_data;
    if (l.data) {
        const bool continuing = c->smtp_data_continued && (packet || in.waiting());
        l.dot = continuing ? 0 : 1;
        l.shape = continuing || (packet && c->smtp_data_bare_end) ? -1 : 0;
    }
    if (packet)
        read_packet_line(in, l);
    else
        read_record_line(in, l, l.what == command_data);
    if (rp_isbad(in.status)) l.shape = -1;
    if (l.data) {
        c->smtp_data_continued = l.piece && rp_isgood(in.status) ? TRUE : FALSE;
        c->smtp_data_bare_end = packet && !l.piece && !l.clean && !c->smtp_waste_lf && !l.at_end_of_data();
    } else if (l.what != status_data) {
        c->smtp_data_continued = FALSE;
        c->smtp_data_bare_end = FALSE;
    }
    return in.status;
}

// Step of every failed read: the reply text for the submission context.
void record_read_failure(smtp_context *c, rp_replyval status, int32_t timeout, bool answer, hugevstring *write_buffer,
                         smtp_write_routine write_routine) {
    if (status != RP_TIME) {
        vorl::smtp::record_failure(c, status, "Error reading SMTP packet");
        return;
    }
    if (answer && write_buffer != nullptr && write_routine != nullptr) {
        vstring reply;
        initstrings(&reply, kTimeoutReply);
        boolean done = FALSE;
        (void)smtp_write(c, &reply, status_flush, FALSE, write_buffer, timeout, write_routine, &done);
    }
    char text[VSTRING_CAPACITY + 1];
    strprintf(text, sizeof text, "Timeout after %d minutes trying to read SMTP packet", timeout);
    vorl::smtp::record_failure(c, status, text);
}

}  // namespace

extern "C" {

rp_replyval smtp_read(smtp_context *context, vstring *result, hugevstring *read_buffer, int32_t *buffer_index,
                      int32_t timeout, read_type what, hugevstring *, smtp_read_routine read_routine,
                      smtp_write_routine) {
    if (context == nullptr || result == nullptr || read_buffer == nullptr || buffer_index == nullptr)
        return kNoRoutine;
    Line l{result->body, VSTRING_CAPACITY, what, false, context->smtp_mmc_context};
    const rp_replyval status = read_line(context, l, read_buffer, buffer_index, timeout, read_routine);
    result->length = l.length;
    if (rp_isbad(status)) record_read_failure(context, status, timeout, false, nullptr, nullptr);
    return status;
}

rp_replyval big_smtp_read(smtp_context *context, bigvstring *result, boolean debug_read, int32_t,
                          da_flags *daflags, hugevstring *read_buffer, int32_t *buffer_index, int32_t timeout,
                          read_type what, hugevstring *write_buffer, smtp_read_routine read_routine,
                          smtp_write_routine write_routine) {
    if (context == nullptr || result == nullptr || read_buffer == nullptr || buffer_index == nullptr)
        return kNoRoutine;
    const int32_t bound = context->smtp_max_local_packet_size > 0 ? kPacketBound : kRecordBound;
    Line l{result->body, bound, what, true, context->smtp_mmc_context};
    const rp_replyval status = read_line(context, l, read_buffer, buffer_index, timeout, read_routine);
    result->length = l.at_end_of_data() && rp_isgood(status) ? -1 : l.length;
    const bool flagged = l.cut || l.piece;
    if (flagged) context->smtp_buffer_overflow = TRUE;
    if (daflags != nullptr) *daflags = flagged ? 1 : 0;
    if (debug_read) vorl::smtp::debug_line(context, "Received   ", result->body, result->length);
    if (rp_isbad(status)) record_read_failure(context, status, timeout, true, write_buffer, write_routine);
    return status;
}

}  // extern "C"
