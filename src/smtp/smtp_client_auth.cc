// smtp_client_auth.cc - the client's SASL authentication to the server
// (AUTH) on a new connection, and the channel's demand for it.
//
// When the channel asks for AUTH (sasl bit value 1), the connection is an
// SMTP one that has not authenticated yet and the server's EHLO reply
// offered a mechanism list, a SASL client connection of the channel's
// client ruleset is made for service "smtp" ("lmtp" for the LMTP channel
// values above 4) and the host actually connected to.  The framework
// chooses a mechanism from the server's list; "AUTH <mechanism>" goes out
// with the base64 initial response when the whole command fits the line
// layer's one command line (250 characters), otherwise without it, and
// the initial response then answers the server's first challenge.  Every
// 3xx reply is a base64 challenge for the next step of the mechanism,
// answered by one base64 line (at most 8,190 characters, what the line
// layer sends whole); more than 32 challenges in one exchange are a
// protocol error.  A 2xx reply authenticates the connection; a 4xx or 5xx
// one lets the framework choose again from the same list, until it has
// nothing left.  Afterwards a channel that demands AUTH (bit value 2) and
// did not get it gives up the message: QUIT, and the SMTP error exit with
// 201 "SASL required for message transfer".
//
// A connection without TLS never carries a password in the clear: its
// SASL connection demands the no-plaintext property, so PLAIN and LOGIN
// are never chosen there, only CRAM-MD5, DIGEST-MD5 and EXTERNAL.
//
// The replies of the exchange are read here, over the call's input
// buffer and under the session's line-end switches, as whole lines of up
// to 12,288 octets: a challenge (DIGEST-MD5's above all) is longer than
// the 252 characters of an ordinary reply line.  A challenge decodes into
// at most 8,194 bytes.  A failed read loses the connection for the rest
// of the call, as for every other reply.
//
// While the exchange runs the session is marked (smtp_auth_exchange): the
// line layer shows the AUTH command as its mechanism and eight asterisks
// and every answer as the asterisks alone, and the socket callbacks hide
// their dumps.  The copies of the initial response and of the answers
// made here are erased once they have gone out.
//
// Interface (smtp/smtp_client_session.h): client_authenticate,
// client_sasl_end.
// Diagnostics: with dequeue_debug, time-stamped lines for each step
// ("SASL client authentication requested", the SASL connection's service,
// server and channel, the server's mechanisms, "Got status : ..." with
// the last line of each reply, the outcome per mechanism).  Failures of the
// exchange leave their text in the submission context's detailed reply:
// "; response to AUTH command expected" after the line layer's text of a
// failed read, "Zero length SMTP status line", "Invalid base64", "SASL
// protocol error", "Invalid response to AUTH command", all 201.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "smtp/channel_name.h"
#include "smtp/dump_mark.h"
#include "smtp/smtp_client_session.h"
#include "smtp/smtp_lines_internal.h"
#include "vorl/config/channel.h"
#include "vorl/queue/dequeue.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/util/options.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr rp_replyval kProtocolError = 201;
// The longest AUTH command the line layer sends as one line.
constexpr size_t kCommandMax = 250;
// A reply line of the exchange, its CR LF included (RFC 4954).
constexpr size_t kLineMax = 12288 - 2;
constexpr unsigned kChallengeMax = 8194;
// The longest answer line big_smtp_write sends whole.
constexpr size_t kAnswerMax = 8190;
constexpr int32_t kServerNameMax = 251;
// Challenges of one exchange; a server that goes on past them is broken.
constexpr int kMaxRounds = 32;
// Mechanisms tried on one connection; the framework runs out before.
constexpr int kMaxAttempts = 16;

smtp_context *ctx(const smtp_client_call *call) { return *call->context; }

void wipe(void *p, size_t n) {
    if (n > 0) explicit_bzero(p, n);
}
void wipe(std::string &s) {
    wipe(s.data(), s.size());
    s.clear();
}

// The session marked for hidden lines and dumps while it lives.
class ExchangeMark {
  public:
    explicit ExchangeMark(smtp_context *c) : c_(c) { c_->smtp_auth_exchange = TRUE; }
    ~ExchangeMark() { c_->smtp_auth_exchange = FALSE; }
    ExchangeMark(const ExchangeMark &) = delete;
    ExchangeMark &operator=(const ExchangeMark &) = delete;

  private:
    smtp_context *c_;
};

// ---- reading the exchange's replies ----

// One packet or record into the call's input buffer; the failure text
// recorded as the line layer records it.
rp_replyval fill_input(smtp_client_call *call, int32_t timeout) {
    smtp_context *c = ctx(call);
    hugevstring &b = call->read_buffer;
    int32_t length = std::clamp<int32_t>(c->smtp_packet_size_limit, 1, HUGEVSTRING_CAPACITY);
    rp_replyval status = kProtocolError;
    if (call->smtp_status_get != nullptr) {
        HiddenDump hide(c->smtp_auth_exchange != FALSE);
        status = call->smtp_status_get(c->smtp_scontext, b.body, &length, timeout, status_data);
    }
    b.length = rp_isgood(status) ? std::clamp<int32_t>(length, 0, HUGEVSTRING_CAPACITY) : 0;
    call->read_index = 1;
    if (rp_isgood(status)) return status;
    c->smtp_waste_lf = FALSE;
    if (status != RP_TIME) {
        record_failure(c, status, "Error reading SMTP packet");
        return status;
    }
    char text[VSTRING_CAPACITY + 1];
    snprintf(text, sizeof text, "Timeout after %d minutes trying to read SMTP packet", timeout);
    record_failure(c, status, text);
    return status;
}

// One reply line.  Packet mode: a CR ends the line when smtp_cr_enough is
// set (a second CR and a LF behind it belong to it, a LF still to come is
// dropped with the next read), else a LF after a CR or, with
// smtp_lf_enough, any LF; other CRs and LFs and every NUL are dropped.
// Record mode: a record is a line.  Characters past kLineMax are dropped.
rp_replyval read_line(smtp_client_call *call, int32_t timeout, std::string *line) {
    smtp_context *c = ctx(call);
    hugevstring &b = call->read_buffer;
    int32_t &at = call->read_index;
    b.length = std::clamp<int32_t>(b.length, 0, HUGEVSTRING_CAPACITY);
    at = std::max<int32_t>(at, 1);
    line->clear();
    auto keep = [&](char ch) {
        if (ch != '\0' && ch != '\r' && ch != '\n' && line->size() < kLineMax) line->push_back(ch);
    };
    auto waiting = [&] { return at <= b.length; };
    auto next = [&] { return b.body[at - 1]; };
    if (c->smtp_max_local_packet_size <= 0) {
        if (!waiting()) {
            const rp_replyval r = fill_input(call, timeout);
            if (rp_isbad(r)) return r;
        }
        for (; waiting(); ++at) keep(next());
        return RP_OK;
    }
    bool cr_seen = false;
    for (;;) {
        if (!waiting()) {
            const rp_replyval r = fill_input(call, timeout);
            if (rp_isbad(r)) return r;
            continue;
        }
        const char ch = next();
        ++at;
        if (c->smtp_waste_lf) {
            c->smtp_waste_lf = FALSE;
            if (ch == '\n') continue;
        }
        if (ch == '\r' && c->smtp_cr_enough) {
            if (waiting() && next() == '\r') ++at;
            if (waiting() && next() == '\n')
                ++at;
            else
                c->smtp_waste_lf = TRUE;
            return RP_OK;
        }
        if (ch == '\n' && (cr_seen || c->smtp_lf_enough)) return RP_OK;
        cr_seen = ch == '\r';
        keep(ch);
    }
}

// One whole reply of the exchange: its last line padded to four
// characters (empty: the last line had no character at all).
struct auth_reply {
    std::string line;
    bool empty = false;
};

rp_replyval read_auth_reply(smtp_client_call *call, auth_reply *reply) {
    smtp_context *c = ctx(call);
    if (call->connection_lost) {
        rp_bufstruct r{};
        mmc_rrply(c->smtp_mmc_context, &r);
        if (rp_isgood(r.rp_val)) record_failure(c, RP_EOF, "Error reading SMTP packet");
        return rp_isbad(r.rp_val) ? r.rp_val : RP_EOF;
    }
    // Every command of the exchange went out with a flush: nothing waits
    // in the write buffer.
    const int32_t timeout = client_option(call, SMTP_STATUS_RECEIVE_TIME);
    for (int32_t lines = 1;; ++lines) {
        rp_replyval r = read_line(call, timeout, &reply->line);
        if (rp_isgood(r) && lines > kMaxReplyLines) {
            record_failure(c, kProtocolError, "SMTP reply of more than 1000 lines");
            r = kProtocolError;
        }
        if (rp_isbad(r)) {
            call->connection_lost = TRUE;
            return r;
        }
        reply->empty = reply->line.empty();
        if (reply->line.size() < 4) reply->line.resize(4, ' ');
        if (reply->line[3] == ' ') break;
    }
    client_debug(call, "Got status : \"%.*s\"\n", static_cast<int>(reply->line.size()), reply->line.data());
    return RP_OK;
}

[[noreturn]] void exchange_failure(smtp_client_call *call, const char *text) {
    set_reply_text(call, kProtocolError, text, nullptr);
    smtp_error_exit();
}

// ---- the exchange ----

// data in base64, at most max characters; false when it does not fit.
bool encode(const char *data, unsigned length, size_t max, std::string *out) {
    const size_t need = (static_cast<size_t>(length) + 2) / 3 * 4;
    if (need > max) return false;
    out->assign(need + 1, '\0');
    unsigned n = 0;
    (void)sasl_encode64(data, length, out->data(), static_cast<unsigned>(out->size()), &n);
    out->resize(n);
    return true;
}

// Erases what the write buffer still holds of a command that went out
// (every command of the exchange is flushed).
void wipe_sent(smtp_client_call *call) {
    hugevstring &b = ctx(call)->smtp_write_buffer;
    const int32_t start = std::clamp<int32_t>(ctx(call)->smtp_buffer_start, 0, HUGEVSTRING_CAPACITY);
    wipe(b.body + start, sizeof b.body - static_cast<size_t>(start));
}

// Sends one answer line and erases every copy of it made here.
void send_answer(smtp_client_call *call, std::string *answer) {
    bigvstring line{};
    biginitstring(&line, answer->data(), static_cast<int32_t>(answer->size()));
    wipe(*answer);
    (void)send_big_command(call, &line, command_flush, SMTP_COMMAND_TRANSMIT_TIME);
    wipe(&line, sizeof line);
    wipe_sent(call);
}

// The answer to one challenge (the text after the reply code).
std::string step(smtp_client_call *call, sasl_conn_t *conn, std::string_view text) {
    std::string challenge(kChallengeMax, '\0');
    unsigned n = 0;
    if (text.empty() || sasl_decode64(text.data(), static_cast<unsigned>(text.size()), challenge.data(),
                                      kChallengeMax, &n) != SASL_OK) {
        client_debug(call, "Error: unable to decode base64\n");
        exchange_failure(call, "Invalid base64");
    }
    const char *out = nullptr;
    unsigned out_length = 0;
    const int r = sasl_client_step(conn, challenge.data(), n, nullptr, &out, &out_length);
    wipe(challenge);
    std::string answer;
    if ((r != SASL_OK && r != SASL_CONTINUE) || !encode(out, out_length, kAnswerMax, &answer)) {
        client_debug(call, "sasl_client_step failed\n");
        exchange_failure(call, "SASL protocol error");
    }
    return answer;
}

// A secret text erased when it goes, however the exchange ends.
struct ErasedText {
    std::string text;
    ErasedText() = default;
    ErasedText(const ErasedText &) = delete;
    ErasedText &operator=(const ErasedText &) = delete;
    ~ErasedText() { wipe(text); }
};

// The replies of one AUTH exchange, challenges answered: 1 for 2xx, -1
// for 4xx, -2 for 5xx.  initial: the initial response the command could
// not carry, which answers the first challenge.
int check_client_auth(smtp_client_call *call, sasl_conn_t *conn, ErasedText *initial) {
    for (int round = 0;; ++round) {
        auth_reply reply;
        if (rp_isbad(read_auth_reply(call, &reply))) {
            append_reply_text(call, "; response to AUTH command expected");
            smtp_error_exit();
        }
        if (reply.empty) exchange_failure(call, "Zero length SMTP status line");
        switch (reply.line[0]) {
            case '2': return 1;
            case '4': return -1;
            case '5': return -2;
            case '3': break;
            default: exchange_failure(call, "Invalid response to AUTH command");
        }
        if (round >= kMaxRounds) {
            client_debug(call, "sasl_client_step failed\n");
            exchange_failure(call, "SASL protocol error");
        }
        ErasedText answer;
        if (round == 0 && !initial->text.empty())
            answer.text.swap(initial->text);
        else
            answer.text = step(call, conn, std::string_view(reply.line).substr(4));
        send_answer(call, &answer.text);
    }
}

// The value of the server's AUTH keyword with blank runs collapsed and
// outer blanks removed; empty when it offered none.
std::string auth_value(const smtp_client_call *call) {
    option *options = ctx(call)->smtp_ehlo_options;
    vstring name, value{};
    initstrings(&name, "AUTH");
    if (options == nullptr || !get_option_string(&options, &name, &value)) return {};
    std::string list;
    for (int32_t i = 0; i < value.length; ++i) {
        const char ch = value.body[i] == '\t' ? ' ' : value.body[i];
        if (ch == ' ' && (list.empty() || list.back() == ' ')) continue;
        list.push_back(ch);
    }
    while (!list.empty() && list.back() == ' ') list.pop_back();
    return list;
}

// The SASL client connection of the channel into smtp_sasl_client_context;
// false when none could be made.
bool new_sasl_connection(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    mm_channel *ch = client_channel(call);
    const char *service = ch->smtp > 4 ? "lmtp" : "smtp";
    // The framework keeps the server name's address for the connection's
    // life; the host's name stays put until the connection closes, after
    // the SASL connection has gone.
    vstring &host = c->smtp_actual_connection;
    host.length = std::clamp<int32_t>(host.length, 0, kServerNameMax);
    host.body[host.length] = '\0';
    const char *server = host.body;
    char channel[kChannelSize + 1];
    channel_name(ch->chancode, channel);
    client_debug(call, "initialing SASL client\n");
    client_debug(call, "  service name = %s\n", service);
    client_debug(call, "  server FQDN = %.*s\n", static_cast<int>(host.length), server);
    client_debug(call, "  channel = %.*s\n", static_cast<int>(strlen(channel)), channel);
    client_sasl_end(call);
    if (vorl_sasl_client_new(service, server, 0, &c->smtp_sasl_client_context, ch) != SASL_OK) {
        c->smtp_sasl_client_context = nullptr;
        client_debug(call, "vorl_sasl_client_new returned error\n");
        return false;
    }
    // In the clear only mechanisms that never send the password as it is.
    if (c->smtp_tls_done <= 0) {
        sasl_security_properties_t props{};
        props.security_flags = SASL_SEC_NOPLAINTEXT;
        if (sasl_setprop(c->smtp_sasl_client_context, SASL_SEC_PROPS, &props) != SASL_OK) {
            client_debug(call, "vorl_sasl_client_new returned error\n");
            client_sasl_end(call);
            return false;
        }
    }
    return true;
}

// One mechanism chosen by the framework and tried: 1 authenticated, -1
// or -2 refused, 0 nothing (left) to try.
int try_mechanism(smtp_client_call *call, const std::string &mechanisms) {
    smtp_context *c = ctx(call);
    sasl_conn_t *conn = c->smtp_sasl_client_context;
    const char *out = nullptr, *mechanism = nullptr;
    unsigned out_length = 0;
    const int r = sasl_client_start(conn, mechanisms.c_str(), nullptr, &out, &out_length, &mechanism);
    if ((r != SASL_OK && r != SASL_CONTINUE) || mechanism == nullptr) {
        client_debug(call, "sasl_client_start returned error\n");
        return 0;
    }
    const std::string name = mechanism;
    ErasedText initial;
    if (out != nullptr && out_length > 0 && !encode(out, out_length, kAnswerMax, &initial.text)) {
        client_debug(call, "sasl_client_start returned error\n");
        return 0;
    }
    initstrings(&call->buffer, "AUTH ");
    catvstrings(&call->buffer, name.c_str());
    const std::string &response = initial.text;
    if (!response.empty() && static_cast<size_t>(call->buffer.length) + 1 + response.size() <= kCommandMax) {
        catchar(&call->buffer, ' ');
        catnchar(&call->buffer, response.data(), static_cast<int32_t>(response.size()));
        wipe(initial.text);
    }
    (void)send_command(call, &call->buffer, command_flush, SMTP_COMMAND_TRANSMIT_TIME);
    wipe(call->buffer.body, sizeof call->buffer.body);
    call->buffer.length = 0;
    wipe_sent(call);
    const int result = check_client_auth(call, conn, &initial);
    if (result == 1) {
        client_debug(call, "SASL succeeded with mechanism = %s\n", name.c_str());
        return 1;
    }
    client_debug(call, "SASL failed for mechanism = %s\n", name.c_str());
    client_debug(call, "  trying next mechanism...\n");
    return result;
}

void authenticate(smtp_client_call *call, const std::string &mechanisms) {
    smtp_context *c = ctx(call);
    client_debug(call, "SASL client authentication requested\n");
    if (!new_sasl_connection(call)) return;
    client_debug(call, "starting SASL client interaction\n");
    client_debug(call, "  mechanisms supported by server: %.*s\n", static_cast<int>(mechanisms.size()),
                 mechanisms.data());
    ExchangeMark mark(c);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        const int r = try_mechanism(call, mechanisms);
        if (r == 0) return;
        if (r == 1) {
            c->smtp_sasl_client_done = TRUE;
            if (c->smtp_quc_context != nullptr) c->smtp_quc_context->qu_log_misc.sasl_used = TRUE;
            return;
        }
    }
}

}  // namespace

void client_authenticate(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    const mm_channel *ch = client_channel(call);
    if (rp_isgood(call->errorcode) && call->batch_mode == 0 && (ch->sasl & 1) != 0 && !c->smtp_sasl_client_done &&
        ch->smtp != 0) {
        const std::string mechanisms = auth_value(call);
        if (!mechanisms.empty()) authenticate(call, mechanisms);
    }
    if ((ch->sasl & 2) != 0 && !c->smtp_sasl_client_done) {
        client_debug(call, "Must SASL but SASL failed/NA\n");
        // Set after QUIT, whose reply may have put its own text there.
        if (c->smtp_open_connection.length > 0) send_quit(call);
        set_reply_text(call, kProtocolError, "SASL required for message transfer", nullptr);
        smtp_error_exit();
    }
}

void client_sasl_end(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    // The connection was made with its own callback block, which goes
    // with it.
    if (c->smtp_sasl_client_context != nullptr) vorl_sasl_server_dispose(&c->smtp_sasl_client_context);
    c->smtp_sasl_client_context = nullptr;
}

}  // namespace vorl::smtp
