// smtp_server_rcpt.cc - RCPT TO: one recipient of the open transaction,
// judged by the enqueue engine.
//
// RCPT needs a greeting and an open transaction and is refused past the
// session's limits: ALLOW_TRANSACTIONS_PER_SESSION (when
// TRANSACTION_LIMIT_RCPT_TO let MAIL through), ALLOW_REJECTIONS_BEFORE_
// DEFERRAL (refused RCPTs so far) and ALLOW_RECIPIENTS_PER_TRANSACTION.
// The address and its NOTIFY and ORCPT parameters are read by
// smtp_params; the engine routes the address, and its verdict is the
// reply: "250 2.1.5 " and the engine's text (or the address and "OK."),
// else the code that the reply value stands for with the engine's
// enhanced code and text.  Every RCPT that is not accepted counts as a
// rejection, syntax errors and limits included.
//
// Interface (smtp/smtp_server_internal.h): receipt.
// Diagnostics: every outcome is a reply; refused recipients leave J
// entries in the message log, at most MAX_J_ENTRIES per session.  In
// batch mode a refused recipient ends the session with its reply value.
#include <algorithm>
#include <string_view>

#include "smtp/smtp_params.h"
#include "smtp/smtp_server_internal.h"
#include "util/caseless.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/settings.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr int32_t kToPosition = 9;  // 1-based, after "rcpt to:"

std::string_view line_of(const smtp_server_session *s) {
    return {s->line.body, static_cast<size_t>(std::clamp<int32_t>(s->line.length, 0, BIGVSTRING_CAPACITY))};
}

std::string_view view(const vstring &v) {
    return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY))};
}

void append(vstring &v, std::string_view text) { catnchar(&v, text.data(), static_cast<int32_t>(text.size())); }

// The refusal of the first check that fails, or null.
const char *refusal(const smtp_server_session *s) {
    const smtp_context *c = smtp_session_context(s);
    const std::string_view line = line_of(s);
    if (s->state < initreset) return "503 5.5.0 No HELO/EHLO command has been given.";
    if (s->state != submitting) return "503 5.5.0 No MAIL FROM command has been issued.";
    if (line.size() <= 5) return "501 5.5.4 No argument in RCPT TO command.";
    if (line[4] != ' ') return "501 5.5.2 No space after RCPT in command.";
    if (c->smtp_transaction_count > session_option(s, SMTP_ALLOW_TRANSACTIONS_PER_SESSION))
        return "452 4.5.3 No more transactions allowed.";
    if (c->smtp_badrcptto_count >= session_option(s, SMTP_ALLOW_REJECTIONS_BEFORE_DEFERRAL))
        return "452 4.5.3 Too many rejections; try again later.";
    if (s->recipient_count >= session_option(s, SMTP_ALLOW_RECIPIENTS_PER_TRANSACTION))
        return "452 4.5.3 Too many recipients specified.";
    const std::string_view rest = line.substr(5);
    if (rest.empty()) return "501 5.5.2 No TO: found in RCPT command.";
    if (rest.size() < 3 || !util::caseless_equal(rest.substr(0, 3), "to:"))
        return "501 5.5.2 RCPT not followed by TO: clause.";
    return nullptr;
}

// The three-digit code of a refused recipient.
const char *refusal_code(const smtp_server_session *s, rp_replyval value) {
    switch (value) {
        case RP_AGN: return "452 ";
        case RP_PARSE: return "553 ";
        case RP_SIZE: return "550 ";
        case RP_LOCAL: return "551 ";
        case RP_NAUTH: {
            // A client that may still authenticate and be switched to a
            // channel that takes the address is told to authenticate.
            const mm_channel *a = s->access_channel;
            const bool may_switch = a->saslchannel[0] != ' ' && a->saslchannel[0] != '\0';
            return allows_sasl_server(a) && !authenticated(s) && s->ehlo_used && may_switch ? "530 " : "550 ";
        }
        default: return "550 ";
    }
}

// The engine's refusal as the reply, with its J entry.
void refused_recipient(smtp_server_session *s, const vstring &address, const rp_bufstruct &verdict, vstring &text) {
    smtp_context *c = smtp_session_context(s);
    if (s->batch_mode) try_something_(verdict.rp_val, s);
    const char *code = refusal_code(s, verdict.rp_val);
    append(text, code);
    append_enhanced_code(&text, verdict.os_val1, code[0]);
    catchar(&text, ' ');
    append(text, view(verdict.rp_line));
    if (c->smtp_j_count < c->smtp_max_j) {
        c->smtp_j_count++;
        queue_rejection(s, &s->from_address, &address, &s->orig_to_address, view(text));
    }
}

// Whether the address is one mailbox: the engine reads an address list,
// so an unquoted blank or tab, or a comma outside a leading source route,
// would turn one RCPT into several recipients.
bool one_mailbox(std::string_view address) {
    bool quoted = false, route = !address.empty() && address.front() == '@';
    for (size_t i = 0; i < address.size(); ++i) {
        const char ch = address[i];
        if (quoted) {
            if (ch == '\\') ++i;
            else if (ch == '"') quoted = false;
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ' ' || ch == '\t') {
            return false;
        } else if (ch == ':') {
            route = false;
        } else if (ch == ',' && !route) {
            return false;
        }
    }
    return true;
}

}  // namespace

void receipt(smtp_server_session *s) {
    smtp_context *c = smtp_session_context(s);
    vstring text{};
    bool accepted = false;
    if (const char *why = refusal(s)) {
        append(text, why);
    } else {
        vstring address{};
        int32_t position = kToPosition;
        const int32_t given = parse_rcpt_to_parameters(&position, &address, &text, &s->delivery_receipt,
                                                       &s->orig_to_address, &s->line);
        if (given >= 0) {
            text.length = 0;
            if (address.length >= 2 && address.body[0] == '<' && address.body[address.length - 1] == '>') {
                const vstring inner = address;
                initstring(&address, inner.body + 1, inner.length - 2);
            }
        }
        if (given >= 0 && !one_mailbox(view(address))) {
            append(text, "501 5.1.3 Bad recipient address syntax.");
        } else if (given >= 0) {
            mm_context *mm = c->smtp_mmc_context;
            mmc_set_receipts(mm, 0, s->delivery_receipt, FALSE, FALSE, FALSE);
            try_something_(mmc_wadr(mm, &s->orig_to_address, &address), s);
            rp_bufstruct verdict{};
            try_something_(mmc_rrply(mm, &verdict), s);
            if (rp_isbad(verdict.rp_val)) {
                refused_recipient(s, address, verdict, text);
            } else {
                accepted = true;
                s->recipient_count++;
                append(text, "250 2.1.5 ");
                if (verdict.rp_line.length > 0) {
                    append(text, view(verdict.rp_line));
                } else {
                    append(text, view(address));
                    append(text, given > 0 ? " and options OK." : " OK.");
                }
            }
        }
    }
    if (!accepted) c->smtp_badrcptto_count++;
    smtp_reply(s, view(text), s->status_flush_type);
}

}  // namespace vorl::smtp
