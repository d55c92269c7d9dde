// smtp_server_data.cc - DATA: the message text of the open transaction
// into the queue, under the duplicate-transfer guard.
//
// With at least one accepted recipient DATA answers 354 and reads the
// dot-stuffed text up to the final dot; each line goes to the enqueue
// engine.  A line longer than the line layer's bound comes in pieces:
// with LONG_LINE_MODE 3 they join into one line, otherwise each piece
// ends a line, and with mode 1 the message is refused at its end.  The
// connection ending inside the text discards the submission: the client
// saw no reply and will send the message again.  (A batch file, which
// ends where its text ends, takes the end of input as the final dot.)
//
// The guard: the transaction's digest (MAIL, RCPT and DATA lines and the
// text) names a file in the access channel's spool directory, QUEUE
// channel "/spool/" digest-in-hexadecimal ".data-failed".  It is made
// only for a message that was queued and answered "250 2.5.0 Ok." when
// that reply could not be written, or (by the session's end) when the
// session ended without another command more than 30 seconds after MAIL.
// A transaction that arrives again while its file exists is dropped with
// "250 2.5.0 Prior aborted transfer used" and the file goes once that
// reply is out.  After any other reply there is no guard: a refused or
// failed message sent again is judged again.
//
// On an LMTP channel the reply is repeated once per accepted recipient.
//
// Interface (smtp/smtp_server_internal.h): data.
// Diagnostics, with the session's debugging: "Received   : ... N line(s)
// message body... ", "Rejecting message; it contains lines longer than
// SMTP allows.", "Checking for prior message file ...", "File found;
// ignoring this transmission", "Error sending DATA confirmation; creating
// prior action file ...".  A read failure other than the end of input
// ends the session with its value; so do, in batch mode, a refused or
// failed message.
#include <string.h>

#include <algorithm>
#include <string_view>

#include "smtp/smtp_server_internal.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/files.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/names.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr int32_t kLongLinesRefused = 1;
constexpr int32_t kLongLinesJoined = 3;
constexpr std::string_view kGuardSuffix = ".data-failed";
constexpr std::string_view kTooLong = "Text line is too long (>8192).";

std::string_view view(const vstring &v) {
    return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY))};
}

void append(vstring &v, std::string_view text) { catnchar(&v, text.data(), static_cast<int32_t>(text.size())); }

void empty(vstring &v) {
    v.length = 0;
    v.body[0] = '\0';
}

// The refusal of the first check that fails, or null.
const char *refusal(const smtp_server_session *s) {
    if (s->state < initreset) return "503 5.5.0 No HELO/EHLO command has been given.";
    if (s->state != submitting) return "503 5.5.0 No MAIL FROM command has been issued.";
    std::string_view line(s->line.body, static_cast<size_t>(std::max<int32_t>(s->line.length, 0)));
    line = line.substr(0, line.find_last_not_of(' ') + 1);
    if (line.size() >= 5) return "501 5.5.4 DATA does not accept parameters";
    return nullptr;
}

// ---- the guard file ----

// The guard's name for the transaction's digest, into md_filename.
void form_guard_name(smtp_server_session *s) {
    md_type digest = s->md;
    vstring hex{};
    md_encode(&digest, content_encoding_hexadecimal, FALSE, &hex);
    vstring &name = s->md_filename;
    empty(name);
    catvstrings(&name, os_get_vorl_queue_dir_prefix_path());
    const char *chancode = s->access_channel->chancode;
    std::string_view channel(chancode, strnlen(chancode, sizeof(ch_chancode)));
    append(name, channel.substr(0, channel.find_last_not_of(' ') + 1));
    catvstrings(&name, "/spool/");
    catvstring(&name, &hex);
    append(name, kGuardSuffix);
}

// The spool directory that holds the guard files of the channel.
void make_spool_directory(const smtp_server_session *s) {
    const vstring &name = s->md_filename;
    const std::string_view text = view(name);
    const size_t slash = text.rfind('/');
    if (slash != text.npos) (void)os_create_dir(&name, static_cast<int32_t>(slash));
}

bool guard_exists(smtp_server_session *s) {
    FILE *f = nullptr;
    vstring name = s->md_filename;
    const int32_t opened = os_open_file(&f, &name, read_only, 0, &s->errno1, &s->errno2);
    if (opened == 1) os_close_file(f);
    return opened == 1;
}

void create_guard(smtp_server_session *s) {
    session_debug(s, "Error sending DATA confirmation; creating prior action file %.*s\n", s->md_filename.length,
                  s->md_filename.body);
    make_spool_directory(s);
    vstring name = s->md_filename;
    if (os_open_file(&s->filecreate, &name, create, 0, &s->errno1, &s->errno2) == 1) {
        os_close_file(s->filecreate);
        s->filecreate = nullptr;
    }
}

void delete_guard(const smtp_server_session *s) { (void)os_delete_file_with_name(nullptr, &s->md_filename); }

// ---- reading the text ----

// Reads the message text up to its end; passes it on when taken.  False
// when the connection ended inside the text (the session then ends).
// overflow: a line came in pieces.
bool read_text(smtp_server_session *s, bool taken, bool &overflow) {
    smtp_context *c = smtp_session_context(s);
    mm_context *mm = c->smtp_mmc_context;
    const int32_t mode = session_option(s, SMTP_LONG_LINE_MODE);
    vstring line_feed{};
    initstrings(&line_feed, "\n");
    int32_t lines = 0;
    overflow = false;
    for (;;) {
        da_flags piece = 0;
        const rp_replyval status =
            big_smtp_read(c, &s->line, FALSE, mode, &piece, &s->read_buffer, &s->read_index,
                          session_option(s, SMTP_DATA_RECEIVE_TIME), dotstuffed_data, &s->write_buffer, s->smtp_get,
                          s->smtp_status_put);
        // A batch file's last line may end without a line end.
        const bool last = status == RP_EOF;
        if (last && (!s->batch_mode || s->line.length <= 0)) {
            if (!s->batch_mode) return false;
            break;
        }
        if (!last) try_something_(status, s);
        if (s->line.length < 0) break;
        c->smtp_line_count++;
        ++lines;
        if (s->do_md) md_bigvstring(&s->md, &s->line, TRUE);
        if (piece != 0) overflow = true;
        if (taken) {
            (void)mmc_bigwtxt(mm, &s->line, piece);
            if (piece == 0 || mode != kLongLinesJoined) (void)mmc_wtxt(mm, &line_feed, 0);
        }
        s->lines_read++;
        if (last) break;
        if (mm->mm_protocol_delay > 0) os_centi_sleep(static_cast<unsigned>(mm->mm_protocol_delay));
    }
    session_debug(s, "Received   : ... %d line(s) message body... \n", lines);
    return true;
}

// ---- the outcome ----

// A message with lines past the bound, under LONG_LINE_MODE 1.
void refuse_long_lines(smtp_server_session *s, vstring &text) {
    mm_context *mm = smtp_session_context(s)->smtp_mmc_context;
    session_debug(s, "Rejecting message; it contains lines longer than SMTP allows.\n");
    append(text, "555 5.0.0 ");
    append(text, kTooLong);
    mmc_wrply(mm, RP_SIZE, kTooLong.data(), static_cast<int32_t>(kTooLong.size()), 0, 0);
    (void)mmc_wkill(mm);
    queue_rejection(s, &s->from_address, &s->orig_to_address, &s->orig_to_address, view(text));
    smtp_log(s);
}

// The reply to a message the engine did not queue.
void failed_message(smtp_server_session *s, const rp_bufstruct &verdict, vstring &text) {
    if (s->batch_mode) try_something_(verdict.rp_val, s);
    const char *code = "451";
    switch (verdict.rp_val) {
        case RP_NOOP: case RP_MECH: case RP_PROT: case RP_USER: code = "554"; break;
        case RP_NDEL: code = "552"; break;
        case RP_NAUTH: code = "550"; break;
        default: break;
    }
    vstring enhanced{};
    if (verdict.rp_val == RP_FCRT)
        initstrings(&enhanced, "4.5.0");
    else
        append_enhanced_code(&enhanced, verdict.os_val1, '4');
    if (code[0] == '5') enhanced.body[0] = '5';
    append(text, code);
    catchar(&text, ' ');
    catvstring(&text, &enhanced);
    append(text, " Error writing message - ");
    append(text, view(verdict.rp_line));
}

// Enqueues the message; the reply into text.  True when it was queued.
bool enqueue(smtp_server_session *s, vstring &text) {
    mm_context *mm = smtp_session_context(s)->smtp_mmc_context;
    const rp_replyval ended = mmc_wtend(mm);
    rp_bufstruct verdict{};
    (void)mmc_rrply(mm, &verdict);
    if (rp_isbad(ended)) {
        if (s->batch_mode) try_something_(rp_isbad(verdict.rp_val) ? verdict.rp_val : ended, s);
        append(text, ended == RP_NDEL ? "452" : "451");
        append(text, " 4.4.5 Error writing message temporaries - ");
        append(text, view(verdict.rp_line));
        return false;
    }
    if (rp_isbad(verdict.rp_val)) {
        failed_message(s, verdict, text);
        return false;
    }
    append(text, "250 2.5.0 Ok.");
    return true;
}

// Step 5: the message taken; its reply into text.  found: the guard
// file of an earlier copy was there.
void take_message(smtp_server_session *s, bool overflow, vstring &text, bool &found) {
    const bool refuse = overflow && session_option(s, SMTP_LONG_LINE_MODE) == kLongLinesRefused;
    bool kept = false;
    if (refuse) {
        refuse_long_lines(s, text);
    } else if (s->do_md) {
        form_guard_name(s);
        session_debug(s, "Checking for prior message file %.*s\n", s->md_filename.length, s->md_filename.body);
        found = guard_exists(s);
    }
    if (found) {
        session_debug(s, "File found; ignoring this transmission\n");
        (void)mmc_wkill(smtp_session_context(s)->smtp_mmc_context);
        append(text, "250 2.5.0 Prior aborted transfer used");
        kept = true;
    } else if (!refuse) {
        kept = enqueue(s, text);
    }
    // Only a message in the queue whose 250 may not have reached the
    // client is guarded; after any other reply a resend is judged again.
    if (kept && s->md_filename.length > 0)
        make_spool_directory(s);
    else
        empty(s->md_filename);
    s->state = initialized;
}

// Step 7: the reply, once per accepted recipient under LMTP.
void send_reply(smtp_server_session *s, const vstring &text, bool found) {
    const int32_t copies = smtp_session_context(s)->smtp_channel->smtp > 4 ? std::max(s->recipient_count, 1) : 1;
    try {
        for (int32_t i = 1; i < copies; ++i) smtp_reply(s, view(text), no_flush);
        smtp_reply(s, view(text), status_flush);
    } catch (const session_exit &) {
        if (s->do_md && s->md_filename.length > 0) create_guard(s);
        throw;
    }
    if (found) delete_guard(s);
}

}  // namespace

void data(smtp_server_session *s) {
    s->data_start = s->lines_read - 1;
    if (const char *why = refusal(s)) return smtp_reply(s, why, status_flush);
    smtp_log(s);
    const bool taken = s->recipient_count > 0;
    if (taken) {
        try_something_(mmc_waend(smtp_session_context(s)->smtp_mmc_context), s);
        smtp_reply(s, "354 Enter mail, end with a single \".\".", status_flush);
    } else {
        smtp_reply(s, "554 5.5.0 No recipients have been specified.", status_flush);
        if (!s->batch_mode) return;
        smtp_discard_transaction(s, initialized);
    }
    // A cut command line earlier in the transaction says nothing of its
    // text.
    smtp_session_context(s)->smtp_buffer_overflow = FALSE;
    bool overflow = false;
    if (!read_text(s, taken, overflow)) {
        smtp_discard_transaction(s, initialized);
        smtp_normal_exit(s);
    }
    if (overflow) smtp_session_context(s)->smtp_buffer_overflow = TRUE;
    vstring text{};
    bool found = false;
    if (taken)
        take_message(s, overflow, text, found);
    else
        append(text, "554 5.5.0 No enqueue done; no good recipients.");
    if (!s->batch_mode) send_reply(s, text, found);
    s->data_start = s->lines_read;
    s->do_md = FALSE;
}

}  // namespace vorl::smtp
