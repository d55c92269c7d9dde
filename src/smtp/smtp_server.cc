// smtp_server.cc - one SMTP or LMTP server session: set-up, greeting,
// command loop and end.
//
// smtpc_enqueue fills a session record for the caller's context, channel
// and callbacks, makes the connection's open entry in the connection log,
// greets the client when asked, then reads command lines until a read
// fails (end of input, time-out, broken connection: a normal end, 9).
// A line longer than the reader's bound is refused whole ("500 5.5.2
// Line too long."; a batch session ends there with 194).  Each other
// line loses its trailing blanks and tabs and is rebuilt (leading
// blanks and tabs dropped, the run after the first word made one blank);
// the first four letters of the first word, lower-cased, name the
// command, whose procedure sends its own replies.  A procedure leaves
// the session early through one of its two exits: the normal exit
// (QUIT, TURN, a failed TLS handshake: 9) or the failure exit
// (try_something_: the bad reply value); both unwind to this file as a
// private exception and run the same closing steps as the end of input:
// the close (or X) entry of the connection log, the SASL server
// connection disposed, the packet size restored.
//
// Interface (vorl/smtp/server.h): smtpc_enqueue, smtp_enqueue.
// Diagnostics, with the channel's slave debugging: "Received   : " and
// each command line (an AUTH line shows its mechanism and "********"),
// "Cannot make open connection log entry", "Error reading command after
// sending DATA confirmation; creating prior action file ...", "Cannot
// make close connection log entry", "Shutting down SASL server
// context", "smtpc_enqueue returning a status of N".  A session that
// cannot have a context or a channel returns 201 at once.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "smtp/smtp_server_internal.h"
#include "vorl/build_config.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/os/channel_debug.h"
#include "vorl/os/files.h"
#include "vorl/queue/counters.h"
#include "vorl/sasl/sasl.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/util/strings.h"
#include "vorl/wkt.h"
#include "vorl/wkt_socket.h"

namespace vorl::smtp {

int command_number(std::string_view key) {
    if (key.size() != 4) return 0;
    for (int i = 0; i < kCommandCount; ++i)
        if (key == std::string_view(kCommandWords[i], 4)) return i + 1;
    return 0;
}

}  // namespace vorl::smtp

namespace {

using namespace vorl::smtp;

constexpr rp_replyval kNoSession = 201;
constexpr int32_t kLogOpenClose = 2;       // LOG_CONNECTION: connection entries
constexpr int64_t kGuardDelay = 30;        // seconds after MAIL before a guard file
constexpr int32_t kGreetingWidth = 80;     // a longer greeting is split
constexpr int32_t kCustomBannerMax = 77;
constexpr std::string_view kReleaseIdentification = "VORL " VORL_VERSION_TEXT;
constexpr std::string_view kHidden = "********";
constexpr int32_t kMechanismMax = 251;
constexpr std::string_view kLineTooLong = "500 5.5.2 Line too long.";
constexpr rp_replyval kCutInBatch = RP_PARM;

void empty(vstring &v) {
    v.length = 0;
    v.body[0] = '\0';
}

std::string_view view(const vstring &v) {
    return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY))};
}

void set_text(vstring &v, std::string_view text) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY));
    if (n > 0) memcpy(v.body, text.data(), static_cast<size_t>(n));
    v.body[n] = '\0';
    v.length = n;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// ---- set-up ----

// Line-end rules of the channel's SMTP keyword (0 none, 1 to 4 SMTP_CRLF,
// SMTP_CR, SMTP_LF, SMTP, 5 to 8 the same for LMTP).
void line_end_rules(smtp_context *c, int32_t smtp) {
    c->smtp_cr_enough = smtp == 2 || smtp == 4 || smtp == 6 || smtp == 8;
    c->smtp_lf_enough = smtp == 0 || smtp == 3 || smtp == 4 || smtp == 7 || smtp == 8;
}

// A connection-log entry of the session's channel; false when it failed.
bool connection_entry(smtp_server_session *s, char action) {
    smtp_context *c = smtp_session_context(s);
    vstring none{};
    const boolean save = (c->smtp_log_connection & kLogOpenClose) != 0 ? TRUE : FALSE;
    return log_connection_info_new(action, c->smtp_channel->chancode, FALSE, save, &c->smtp_transportinfo,
                                   &c->smtp_applicationinfo, nullptr, &none, &none) != FALSE;
}

void take_texts(smtp_server_session *s, const vstring *transportinfo, const vstring *applicationinfo) {
    smtp_context *c = smtp_session_context(s);
    set_text(c->smtp_applicationinfo, applicationinfo != nullptr ? view(*applicationinfo) : "");
    if (c->smtp_applicationinfo.length == 0) set_text(c->smtp_applicationinfo, "SMTP");
    c->smtp_tls_done = 0;
    if (c->smtp_sd != -1 && wkt_is_tls(c->smtp_sd)) {
        c->smtp_tls_done = 1;
        smtp_add_cipher(c);
    }
    set_text(c->smtp_transportinfo, transportinfo != nullptr ? view(*transportinfo) : "");
    if (c->smtp_transportinfo.length > 0 && !connection_entry(s, 'O'))
        session_debug(s, "Cannot make open connection log entry\n");
}

// Steps of the set-up that need the context.
void set_up(smtp_server_session *s, mm_channel *channel, boolean batch_mode, const vstring *transportinfo,
            const vstring *applicationinfo) {
    smtp_context *c = smtp_session_context(s);
    s->enqueue_debug = channel->slave_debug || os_channel_debug(channel->chancode, 0) ? TRUE : FALSE;
    c->smtp_sasl_server_done = FALSE;
    line_end_rules(c, channel->smtp);
    c->smtp_transaction_count = c->smtp_etrn_count = c->smtp_badrcptto_count = c->smtp_j_count = 0;
    c->smtp_auth_exchange = FALSE;
    s->verbosity = batch_mode ? verb_none : verb_statuses;
    s->access_channel = channel;
    take_texts(s, transportinfo, applicationinfo);
    s->read_index = 1;
    s->readbuf_empty = TRUE;
    s->state = startup;
}

// ---- greeting ----

// "220 <host> -- Server <protocol> (<version>)".
void greeting_line(smtp_server_session *s, vstring &line) {
    smtp_context *c = smtp_session_context(s);
    const mm_channel *channel = c->smtp_channel;
    initstrings(&line, "220 ");
    if (smtp_environment.local_alias.length > 0)
        catvstring(&line, &smtp_environment.local_alias);
    else if (mm_local_channel != nullptr)
        catvstring(&line, &mm_local_channel->official_hostname);
    catvstrings(&line, " -- Server ");
    catvstrings(&line, channel->smtp > 4 ? "LMTP" : channel->ehlo == -2 ? "SMTP" : "ESMTP");
    catvstrings(&line, " (");
    const int32_t custom = c->smtp_custom_banner.length;
    if (custom >= 1 && custom <= kCustomBannerMax)
        catvstring(&line, &c->smtp_custom_banner);
    else
        catnchar(&line, kReleaseIdentification.data(), static_cast<int32_t>(kReleaseIdentification.size()));
    catchar(&line, ')');
}

void announce(smtp_server_session *s) {
    if (s->verbosity == verb_none) return;
    const smtp_context *c = smtp_session_context(s);
    vstring line;
    greeting_line(s, line);
    const std::string_view addition = view(c->smtp_banner_addition);
    if (addition.empty()) return smtp_reply(s, view(line), status_flush);
    const bool split =
        line.length + static_cast<int32_t>(addition.size()) >= kGreetingWidth || addition.find('|') != addition.npos;
    if (!split) {
        catchar(&line, ' ');
        catvstring(&line, &c->smtp_banner_addition);
        return smtp_reply(s, view(line), status_flush);
    }
    line.body[3] = '-';
    smtp_reply(s, view(line), no_flush);
    std::string_view rest = addition;
    for (;;) {
        const size_t bar = rest.find('|');
        vstring part;
        initstrings(&part, bar == rest.npos ? "220 " : "220-");
        catnchar(&part, rest.data(), static_cast<int32_t>(std::min(bar, rest.size())));
        smtp_reply(s, view(part), bar == rest.npos ? status_flush : no_flush);
        if (bar == rest.npos) break;
        rest.remove_prefix(bar + 1);
    }
}

// ---- the command loop ----

// The four-character key of the first word at the start of text.
std::string_view command_key(std::string_view text, char (&key)[4]) {
    size_t i = 0;
    for (; i < 4 && i < text.size() && !blank(text[i]); ++i) key[i] = static_cast<char>(lower_case(text[i]));
    for (; i < 4; ++i) key[i] = ' ';
    return {key, 4};
}

// "Received   : " and the line; an AUTH line as its mechanism and
// asterisks, whatever follows.
void debug_received(smtp_server_session *s) {
    if (!s->enqueue_debug) return;
    std::string_view text(s->line.body, static_cast<size_t>(std::max<int32_t>(s->line.length, 0)));
    if (smtp_session_context(s)->smtp_auth_exchange) return session_debug(s, "Received   : \"%s\"\n", kHidden.data());
    const size_t start = text.find_first_not_of(" \t");
    const std::string_view rest = start == text.npos ? std::string_view() : text.substr(start);
    char key[4];
    if (command_number(command_key(rest, key)) != 23) {
        session_debug(s, "Received   : \"%.*s\"\n", static_cast<int>(text.size()), text.data());
        return;
    }
    const size_t word_end = std::min(rest.find_first_of(" \t"), rest.size());
    const size_t mech_start = std::min(rest.find_first_not_of(" \t", word_end), rest.size());
    const size_t mech_end = std::min(rest.find_first_of(" \t", mech_start), rest.size());
    const int mech = static_cast<int>(std::min<size_t>(mech_end - mech_start, kMechanismMax));
    session_debug(s, "Received   : \"%.*s %.*s %s\"\n", static_cast<int>(word_end), rest.data(), mech,
                  rest.data() + mech_start, kHidden.data());
}

// Trailing blanks and tabs removed; leading ones dropped; the run after
// the first word made one blank.
void rebuild_line(bigvstring &line) {
    std::string_view text(line.body, static_cast<size_t>(std::clamp<int32_t>(line.length, 0, BIGVSTRING_CAPACITY)));
    const size_t last = text.find_last_not_of(" \t");
    text = last == text.npos ? std::string_view() : text.substr(0, last + 1);
    const size_t first = text.find_first_not_of(" \t");
    text = first == text.npos ? std::string_view() : text.substr(first);
    const size_t word_end = std::min(text.find_first_of(" \t"), text.size());
    size_t n = word_end;
    if (word_end > 0) memmove(line.body, text.data(), word_end);
    if (word_end < text.size()) {
        const size_t rest = text.find_first_not_of(" \t", word_end);
        line.body[n++] = ' ';
        memmove(line.body + n, text.data() + rest, text.size() - rest);
        n += text.size() - rest;
    }
    line.body[n] = '\0';
    line.length = static_cast<int32_t>(n);
}

using procedure = void (*)(smtp_server_session *);

constexpr procedure kProcedures[kCommandCount] = {
    hello,
    accept_,
    [](smtp_server_session *s) { mail(s, kSubmitMail); },
    data,
    receipt,
    help,
    [](smtp_server_session *s) { mail(s, kSubmitSend); },
    quit,
    [](smtp_server_session *s) { mail(s, kSubmitSaml); },
    [](smtp_server_session *s) { mail(s, kSubmitSoml); },
    verify,
    expand,
    reset,
    tick,
    verbose,
    test_address,
    test_general,
    test_status,
    [](smtp_server_session *s) { extended_hello(s, false); },
    [](smtp_server_session *s) { extended_hello(s, true); },
    turn,
    extended_turn,
    auth,
    starttls,
    starttls,
    unknown,
    test_circuit,
    remote_ip_port,
};

// One command line; false when the read failed.  cut: the line passed
// the reader's bound and lost its end.
bool read_command(smtp_server_session *s, bool &cut) {
    smtp_context *c = smtp_session_context(s);
    c->smtp_auth_exchange = FALSE;
    da_flags flags = 0;
    const rp_replyval status =
        big_smtp_read(c, &s->line, FALSE, c->smtp_integer_option_value_table[SMTP_LONG_LINE_MODE], &flags,
                      &s->read_buffer, &s->read_index, c->smtp_integer_option_value_table[SMTP_COMMAND_RECEIVE_TIME],
                      command_data, &s->write_buffer, s->smtp_get, s->smtp_status_put);
    if (rp_isbad(status)) return false;
    cut = flags != 0;
    s->line.length = std::clamp<int32_t>(s->line.length, 0, BIGVSTRING_CAPACITY);
    s->line.body[s->line.length] = '\0';
    empty(s->md_filename);
    const mm_context *mm = c->smtp_mmc_context;
    if (mm != nullptr && mm->mm_protocol_delay > 0) wkt_sleep(static_cast<unsigned>(mm->mm_protocol_delay) * 5);
    s->status_flush_type = status == RP_MOK ? no_flush : status_flush;
    s->readbuf_empty = s->read_index > s->read_buffer.length ? TRUE : FALSE;
    s->lines_read++;
    return true;
}

// A command that lost its end would be taken as another one (a shorter
// address, fewer parameters): it is refused whole, and a batch file, with
// nobody to read the refusal, stops there.
void refuse_cut(smtp_server_session *s) {
    smtp_reply(s, kLineTooLong, status_flush);
    if (s->batch_mode) try_something_(kCutInBatch, s);
}

void run_command(smtp_server_session *s, bool cut) {
    debug_received(s);
    if (s->verbosity == verb_commands)
        smtp_reply(s, std::string_view(s->line.body, static_cast<size_t>(s->line.length)), status_flush);
    if (cut) return refuse_cut(s);
    rebuild_line(s->line);
    if (s->do_md) md_bigvstring(&s->md, &s->line, TRUE);
    char key[4];
    const int number = command_number(command_key(std::string_view(s->line.body, s->line.length), key));
    (number == 0 ? unknown : kProcedures[number - 1])(s);
}

// ---- the end ----

// The end of input right after a DATA reply, long enough after MAIL,
// leaves the guard file that lets the resent transaction be taken as
// done.
void guard_after_data(smtp_server_session *s) {
    const smtp_context *c = smtp_session_context(s);
    if (s->md_filename.length == 0 || time(nullptr) - c->smtp_transaction_start <= kGuardDelay) return;
    session_debug(s, "Error reading command after sending DATA confirmation; creating prior action file %.*s\n",
                  s->md_filename.length, s->md_filename.body);
    vstring name = s->md_filename;
    if (rp_isgood(os_open_file(&s->filecreate, &name, create, 0, &s->errno1, &s->errno2))) {
        os_close_file(s->filecreate);
        s->filecreate = nullptr;
    }
}

void close_session(smtp_server_session *s) {
    smtp_context *c = smtp_session_context(s);
    if (c->smtp_transportinfo.length > 0 && !connection_entry(s, s->xrem_reject ? 'X' : 'C'))
        session_debug(s, "Cannot make close connection log entry\n");
    empty(c->smtp_transportinfo);
    empty(c->smtp_applicationinfo);
    // Any SASL server connection goes, whichever channel made it, so that
    // no later session on this context starts authenticated; one made from
    // the security options takes its callback block and domain with it.
    if (c->smtp_sasl_server_context != nullptr) {
        session_debug(s, "Shutting down SASL server context\n");
        vorl_sasl_server_dispose(&c->smtp_sasl_server_context);
    }
    c->smtp_sasl_server_done = FALSE;
    c->smtp_auth_exchange = FALSE;
    c->smtp_max_local_packet_size = std::min(c->smtp_packet_size_limit, smtp_environment.max_packet_size);
    c->smtp_buffer_offset = c->smtp_buffer_start = 0;
    session_debug(s, "smtpc_enqueue returning a status of %d\n", s->errorcode);
    if (s->filecreate != nullptr) os_close_file(s->filecreate);
    s->filecreate = nullptr;
    if (s->smtp_log_entries != nullptr || s->smtp_log_vstrings != nullptr)
        log_dispose_entries(&s->smtp_log_entries, &s->smtp_log_vstrings);
}

// Greeting and command loop; the exits unwind out of it.
void serve(smtp_server_session *s, boolean initial_status) {
    if (initial_status) announce(s);
    s->do_md = FALSE;
    empty(s->md_filename);
    for (bool cut = false; read_command(s, cut);) run_command(s, cut);
    guard_after_data(s);
    if (s->state == submitting) smtp_discard_transaction(s, initialized);
    s->errorcode = RP_OK;
}

struct SessionFree {
    void operator()(smtp_server_session *s) const { free(s); }
};

void copy_endpoint(vstring &v, const char *text) {
    set_text(v, text != nullptr ? std::string_view(text, strnlen(text, VSTRING_CAPACITY)) : "");
}

}  // namespace

extern "C" {

rp_replyval smtpc_enqueue(smtp_context **context, void *scontext, struct mm_channel *smtp_channel,
                          boolean batch_mode, boolean initial_status, boolean, smtp_reset_routine,
                          smtp_check_name_routine smtp_check_name, smtp_read_routine smtp_get,
                          smtp_write_routine smtp_status_put, smtp_set_remote_name_routine set_remote_name,
                          const vstring *transportinfo, const vstring *applicationinfo, const char *iplocalport,
                          const char *ipremoteport) {
    if (context == nullptr || smtp_channel == nullptr) return kNoSession;
    std::unique_ptr<smtp_server_session, SessionFree> owner(
        static_cast<smtp_server_session *>(calloc(1, sizeof(smtp_server_session))));
    smtp_server_session *s = owner.get();
    if (s == nullptr) return kNoSession;
    copy_endpoint(s->iplocalport, iplocalport);
    copy_endpoint(s->ipremoteport, ipremoteport);
    s->context = context;
    s->scontext = scontext;
    s->batch_mode = batch_mode;
    s->smtp_check_name = smtp_check_name;
    s->smtp_get = smtp_get;
    s->smtp_status_put = smtp_status_put;
    s->set_remote_name = set_remote_name;
    if (*context == nullptr) smtpc_init(context, smtp_channel->chancode);
    if (*context == nullptr) return kNoSession;
    (*context)->smtp_channel = smtp_channel;
    (*context)->smtp_scontext = scontext;
    set_up(s, smtp_channel, batch_mode, transportinfo, applicationinfo);
    try {
        serve(s, initial_status);
    } catch (const session_exit &e) {
        s->errorcode = e.result;
        if (s->state == submitting) smtp_discard_transaction(s, initialized);
    }
    close_session(s);
    return s->errorcode;
}

rp_replyval smtp_enqueue(struct mm_channel *smtp_channel, boolean batch_mode, boolean initial_status,
                         smtp_reset_routine smtp_reset, smtp_check_name_routine smtp_check_name,
                         smtp_read_routine smtp_get, smtp_write_routine smtp_status_put,
                         const vstring *transportinfo, const vstring *applicationinfo) {
    if (smtp_channel == nullptr) return kNoSession;
    if (smtp_context_default == nullptr) smtp_init(smtp_channel->chancode);
    if (smtp_context_default == nullptr) return kNoSession;
    return smtpc_enqueue(&smtp_context_default, reinterpret_cast<void *>(-1), smtp_channel, batch_mode,
                         initial_status, TRUE, smtp_reset, smtp_check_name, smtp_get, smtp_status_put, nullptr,
                         transportinfo, applicationinfo, nullptr, nullptr);
}

}  // extern "C"
