// smtp_server_mail.cc - MAIL FROM and its old variants SEND, SAML and
// SOML: the start of a mail transaction.
//
// MAIL is refused while a transaction is open, before AUTH on a channel
// that requires it, before STARTTLS on one that requires TLS, and past
// ALLOW_TRANSACTIONS_PER_SESSION (unless TRANSACTION_LIMIT_RCPT_TO moves
// that limit to RCPT).  A MAIL that passes starts the transaction's
// digest (the duplicate-transfer guard, REUSE_TIMED_OUT_TRANSFERS) and
// counts as one more transaction.  Without a greeting it stands for one:
// the protocol word, the client identification and the SASL set-up, with
// a first reply line "250-2.5.0 No HELO/EHLO seen; continuing anyway";
// when identification switched the channel, the new channel's SASL and
// TLS requirements are checked again.  The address and ESMTP parameters
// are read by smtp_params; the submission then begins in the session's
// submission context, whose verdict on the sender (450 or 550 with the
// engine's enhanced code and text) is the reply.  AUTH= is passed on only
// for a client that completed AUTH; otherwise the submitter is unknown.
//
// Interface (smtp/smtp_server_internal.h): mail, append_enhanced_code,
// queue_rejection.
// Diagnostics: every outcome is a reply; a refused sender also leaves a
// J entry in the message log.  A submission that cannot begin for other
// reasons than storage ends the session with its reply value (and any
// storage problem in batch mode).
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string_view>

#include "smtp/smtp_params.h"
#include "smtp/smtp_server_internal.h"
#include "util/caseless.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/settings.h"
#include "vorl/enqueue/start.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr std::string_view kWords[] = {"MAIL", "SEND", "SAML", "SOML"};
constexpr int32_t kFromPosition = 11;  // 1-based, after "mail from:"
constexpr int32_t kPickyNotify = 2;
constexpr int32_t kPickySingle = 8;
constexpr rp_replyval kSenderDeferred = RP_AGN;

std::string_view line_of(const smtp_server_session *s) {
    return {s->line.body, static_cast<size_t>(std::clamp<int32_t>(s->line.length, 0, BIGVSTRING_CAPACITY))};
}

std::string_view view(const vstring &v) {
    return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY))};
}

void append(vstring &v, std::string_view text) { catnchar(&v, text.data(), static_cast<int32_t>(text.size())); }

void reply(smtp_server_session *s, std::string_view text) { smtp_reply(s, text, s->status_flush_type); }

// A reply made of pieces.
void reply(smtp_server_session *s, std::string_view head, std::string_view word, std::string_view tail) {
    vstring text{};
    append(text, head);
    append(text, word);
    append(text, tail);
    reply(s, view(text));
}

// The refusals of step 1; true when one was sent.
bool refused_before(smtp_server_session *s, submit_kind kind) {
    const smtp_context *c = smtp_session_context(s);
    const std::string_view word = kWords[kind];
    const std::string_view line = line_of(s);
    if (s->state == submitting) return reply(s, "503 5.5.0 MAIL/SAML/SEND/SOML already issued."), true;
    if (!authenticated(s) && requires_sasl_server(s->access_channel))
        return reply(s, "530 5.7.0 No AUTH command has been given."), true;
    if (!tls_on(s) && requires_tls_server(s->access_channel))
        return reply(s, "530 5.7.0 No STARTTLS command has been given."), true;
    if (c->smtp_transaction_count >= session_option(s, SMTP_ALLOW_TRANSACTIONS_PER_SESSION) &&
        session_option(s, SMTP_TRANSACTION_LIMIT_RCPT_TO) == 0)
        return reply(s, "452 4.5.3 No more transactions allowed."), true;
    if (line.size() <= 5) return reply(s, "501 5.5.4 No argument in ", word, " FROM command."), true;
    if (line[4] != ' ') return reply(s, "501 5.5.4 No space after ", word, " in command."), true;
    return false;
}

// Step 2: the digest of the transaction starts with this line.
void start_transaction(smtp_server_session *s) {
    smtp_context *c = smtp_session_context(s);
    c->smtp_buffer_overflow = FALSE;
    if (!s->batch_mode && session_option(s, SMTP_REUSE_TIMED_OUT_TRANSFERS) != 0) {
        md_init(&s->md, md4);
        md_bigvstring(&s->md, &s->line, TRUE);
        s->do_md = TRUE;
    }
    c->smtp_transaction_count++;
}

// Step 3: MAIL without a greeting.  False when the command ends here;
// first receives the first reply line.
bool implied_greeting(smtp_server_session *s, vstring &first) {
    smtp_context *c = smtp_session_context(s);
    vstring &protocol = c->smtp_mmc_context->mm_source_protocol;
    initstrings(&protocol, c->smtp_channel->smtp > 4 ? "LMTP" : "SMTP");
    if (tls_on(s)) catchar(&protocol, 'S');
    if (authenticated(s)) catchar(&protocol, 'A');
    vstring r{};
    initstrings(&first, "250-2.5.0 No HELO/EHLO seen; continuing anyway");
    if (identify_for_mail(s, &r)) {
        append(first, ", ");
        append(first, view(r));
    }
    catchar(&first, '.');
    if (check_auth(s) != 0) return reply(s, "421 4.3.0 SASL initialization failed; server unavailable"), false;
    // The channel may have changed: its requirements hold from here on.
    if (!authenticated(s) && requires_sasl_server(s->access_channel))
        return reply(s, "530 5.7.0 No AUTH command has been given."), false;
    if (!tls_on(s) && requires_tls_server(s->access_channel))
        return reply(s, "530 5.7.0 No STARTTLS command has been given."), false;
    s->state = initialized;
    return true;
}

smtp_mail_limits limits_of(const smtp_server_session *s) {
    const mm_channel *channel = s->access_channel;
    smtp_mail_limits limits{};
    limits.submit_channel = channel->opertype == 1 ? TRUE : FALSE;
    limits.source_block_limit = channel->sourceblocklimit;
    limits.global_block_limit = mm_master_table != nullptr ? mm_master_table->global_blocklimit : MM_NO_LIMIT_VALUE;
    limits.block_size = engine_block_size();
    limits.authenticated = authenticated(s) ? TRUE : FALSE;
    return limits;
}

// Step 6: the submission begins; its result.
rp_replyval begin_submission(smtp_server_session *s, submit_kind kind, smtp_mail_transaction &t) {
    smtp_context *c = smtp_session_context(s);
    mm_context *mm = c->smtp_mmc_context;
    mm->mm_source_auth = t.auth_seen ? t.source_auth : vstring{};
    mm->mm_operation_type = t.operation_type;
    mm->mm_log_misc.transportinfo = c->smtp_transportinfo;
    mm->mm_log_misc.applicationinfo = c->smtp_applicationinfo;
    mm->mm_log_misc.tls_used = tls_on(s) ? TRUE : FALSE;
    mm->mm_log_misc.sasl_used = authenticated(s) ? TRUE : FALSE;
    mmc_set_submit_type(mm, kind);
    rp_replyval result = mmc_winit(mm, s->access_channel->chancode, &s->from_address, &t.envelope_id);
    if (rp_isgood(result) && t.size_value > 0) {
        if (mm->mm_disklimit < t.size_value)
            result = RP_NDEL;
        else
            mmc_set_sizes(mm, t.size_value, 0);
    }
    return result;
}

// Steps 7 and 8: a submission that could not begin, or a refused
// sender; true when the command ends here.
bool sender_refused(smtp_server_session *s, rp_replyval result) {
    mm_context *mm = smtp_session_context(s)->smtp_mmc_context;
    if (rp_isbad(result)) {
        s->do_md = FALSE;
        (void)mmc_wkill(mm);
        if (result != RP_NDEL || s->batch_mode) try_something_(result, s);
        reply(s, "450 4.3.1 Mail system storage is full; try again later");
        return true;
    }
    rp_bufstruct verdict{};
    (void)mmc_rrply(mm, &verdict);
    if (rp_isgood(verdict.rp_val) || s->batch_mode) return false;
    vstring text{};
    const char code = verdict.rp_val == kSenderDeferred ? '4' : '5';
    append(text, code == '4' ? "450 " : "550 ");
    append_enhanced_code(&text, verdict.os_val1, code);
    catchar(&text, ' ');
    append(text, view(verdict.rp_line));
    vstring none{};
    queue_rejection(s, &s->from_address, &none, &none, view(text));
    smtp_log(s);
    s->do_md = FALSE;
    (void)mmc_wkill(mm);
    reply(s, view(text));
    return true;
}

// Step 9: the transaction is open.
void open_transaction(smtp_server_session *s, const smtp_mail_transaction &t) {
    smtp_context *c = smtp_session_context(s);
    mm_context *mm = c->smtp_mmc_context;
    mm->mm_8bitok = t.ok_8bit == 1 ? TRUE : FALSE;
    mm->mm_content_return = t.content_return;
    if (s->batch_mode) mm->mm_wadr_picky |= kPickyNotify;
    if (session_option(s, SMTP_ALLOW_RECIPIENTS_PER_TRANSACTION) != SMTP_UNLIMITED) mm->mm_wadr_picky |= kPickySingle;
    // The SASL user name of an authenticated client goes here once the
    // SASL layer gives one; no connection can exist before it.
    s->recipient_count = 0;
    s->state = submitting;
    c->smtp_transaction_start = time(nullptr);
}

}  // namespace

void append_enhanced_code(vstring *text, int32_t v, char code_class) {
    const int32_t klass = v / 1000000;
    char code[40];
    if (v <= 0 || (klass != 2 && klass != 4 && klass != 5))
        snprintf(code, sizeof code, "%c.0.0", code_class);
    else
        snprintf(code, sizeof code, "%d.%d.%d", klass, (v / 1000) % 1000, v % 1000);
    catvstrings(text, code);
}

void queue_rejection(smtp_server_session *s, const vstring *sender, const vstring *recipient, vstring *original,
                     std::string_view diagnostic) {
    ch_chancode blanks;
    memset(blanks, ' ', sizeof blanks);
    log_entry_type *e = log_queue_entry(s->access_channel->chancode, blanks, 'J', sender, recipient, original,
                                        s->access_channel->logging, &s->smtp_log_entries, &s->smtp_log_vstrings);
    if (e == nullptr) return;
    vstring text{};
    append(text, diagnostic);
    copysegstring(&e->diag, &s->smtp_log_vstrings, &text);
}

void mail(smtp_server_session *s, submit_kind kind) {
    if (refused_before(s, kind)) return;
    start_transaction(s);
    vstring first{};
    const std::string_view line = line_of(s);
    if (s->state <= startsbinit && !implied_greeting(s, first)) {
        s->do_md = FALSE;
        return;
    }
    if (line.size() < 10 || !util::caseless_equal(line.substr(5, 5), "from:")) {
        s->do_md = FALSE;
        return reply(s, "501 5.5.4 No FROM: in MAIL/SAML/SEND/SOML.");
    }
    smtp_mail_transaction t{};
    vstring error{};
    int32_t position = kFromPosition;
    const int32_t given =
        parse_mail_from_parameters(&position, &s->from_address, &error, &t, limits_of(s), &s->line);
    if (given < 0) {
        s->do_md = FALSE;
        return reply(s, view(error));
    }
    if (sender_refused(s, begin_submission(s, kind, t))) return;
    open_transaction(s, t);
    if (first.length > 0) smtp_reply(s, view(first), no_flush);
    reply(s, given == 0 ? "250 2.5.0 Address Ok." : "250 2.5.0 Address and options OK.");
}

}  // namespace vorl::smtp
