// smtp_server_hello.cc - HELO, EHLO and LHLO: the client greets, is
// identified, and learns what the server offers.
//
// Each greeting compresses the blanks of its line (none at either end,
// one inside), refuses the wrong word for the port (HELO and EHLO on an
// LMTP channel, LHLO on an SMTP one, EHLO on a refuseehlo channel) and a
// name longer than MAX_HELO_DOMAIN_LENGTH.  A first greeting sets the
// protocol word of the Received line (SMTP, ESMTP or LMTP, with S after
// TLS and A after AUTH), identifies the client with the name given
// (smtp_server_identify.cc) and prepares the SASL server connection; a
// failure of that preparation answers 421 and leaves the state as it was,
// so that the client may greet again.
//
// The name a client gives goes into the Received line with its control
// characters made blanks.
//
// A second HELO answers 220, discards an open transaction and resets the
// state, so that a third one is served as a first.  EHLO and LHLO in a
// greeted state only repeat the extension list; an open transaction ends
// there too, so that it cannot run on into the next MAIL.  The list:
// the host, the extension words of the shared extension list (PIPELINING
// only with a transport), XLOOP (the MD4 of the host name and the
// configuration's pool hash, in hexadecimal, which our SMTP client
// compares with its own to see that it talks to itself), the lines of
// EHLO_ADDITION, STARTTLS (and TLS with msexchange) when TLS can start
// on this connection, the SASL mechanisms (twice with msexchange, the
// second as AUTH=), ETRN and RELAY with a transport, and last SIZE: the
// smaller of the global and the channel's source block limits in bytes,
// 0 when neither limits it (a limit whose bytes pass 2147483647 counts
// as none).
//
// Interface (smtp/smtp_server_internal.h): hello, extended_hello,
// mark_protocol.
// Diagnostics, with the session's debugging: "Listing available SASL
// mechanisms", "SASL mechanism list status = N".
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "smtp/smtp_params.h"
#include "smtp/smtp_server_internal.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/md.h"
#include "vorl/sasl/sasl.h"
#include "vorl/util/strings.h"
#include "vorl/wkt_tls.h"

namespace vorl::smtp {

namespace {

constexpr size_t kWordAndBlank = 5;  // "helo "
constexpr size_t kNameGivenMax = 128;
constexpr int64_t kSizeMax = 2147483647;
constexpr std::string_view kSaslFailed = "421 SASL initialization failed; server unavailable";

std::string_view view(const vstring &v) {
    return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY))};
}

std::string_view line_of(const smtp_server_session *s) {
    return {s->line.body, static_cast<size_t>(std::clamp<int32_t>(s->line.length, 0, BIGVSTRING_CAPACITY))};
}

void reply(smtp_server_session *s, std::string_view text) { smtp_reply(s, text, status_flush); }

// No blank at either end, a run of blanks inside made one.
void compress_blanks(bigvstring &line) {
    int32_t n = 0;
    bool pending = false;
    for (const char ch : std::string_view(line.body, static_cast<size_t>(std::max<int32_t>(line.length, 0)))) {
        if (ch == ' ' || ch == '\t') {
            pending = n > 0;
            continue;
        }
        if (pending) line.body[n++] = ' ';
        pending = false;
        line.body[n++] = ch;
    }
    line.body[n] = '\0';
    line.length = n;
}

// The server's announced name.
std::string_view host_name() {
    if (smtp_environment.local_alias.length > 0) return view(smtp_environment.local_alias);
    if (mm_local_channel != nullptr) return view(mm_local_channel->official_hostname);
    return {};
}

// The name after the command word, when a blank follows the word.  It
// goes into the Received line: its control characters become blanks.
std::string name_given(std::string_view line) {
    if (line.size() <= kWordAndBlank || line[4] != ' ') return {};
    std::string name(line.substr(kWordAndBlank, kNameGivenMax));
    for (char &ch : name)
        if (static_cast<unsigned char>(ch) < ' ' || ch == '\x7f') ch = ' ';
    return name;
}

bool lmtp_port(const smtp_server_session *s) { return smtp_session_context(s)->smtp_channel->smtp > 4; }

bool too_long(const smtp_server_session *s) {
    return static_cast<int64_t>(line_of(s).size()) >
           static_cast<int64_t>(kWordAndBlank) + session_option(s, SMTP_MAX_HELO_DOMAIN_LENGTH);
}

// The protocol word of the Received line for a first greeting.
void set_protocol(smtp_server_session *s, const char *word) {
    vstring &protocol = smtp_session_context(s)->smtp_mmc_context->mm_source_protocol;
    initstrings(&protocol, word);
    if (tls_on(s)) catchar(&protocol, 'S');
    if (authenticated(s)) catchar(&protocol, 'A');
}

// ---- the extension list ----

void line(smtp_server_session *s, std::string_view head, std::string_view text, smtp_flush_type flush) {
    std::string out(head);
    out.append(text);
    smtp_reply(s, out, flush);
}

// XLOOP's value: the digest of the host name and the pool hash.
std::string loop_value(std::string_view host) {
    md_type md;
    md_init(&md, md4);
    for (const char ch : host) md_char(&md, static_cast<unsigned char>(ch));
    const int32_t hash = mm_master_table != nullptr ? mm_master_table->pool_hash : 0;
    for (const char ch : std::to_string(hash)) md_char(&md, static_cast<unsigned char>(ch));
    vstring value{};
    md_encode(&md, content_encoding_hexadecimal, FALSE, &value);
    return std::string(view(value));
}

// The bytes a block limit allows, or -1 for none.
int64_t limit_bytes(int32_t blocks, int32_t block_size) {
    if (blocks == MM_NO_LIMIT) return -1;
    const int64_t bytes = static_cast<int64_t>(blocks) * block_size;
    return bytes > kSizeMax ? -1 : bytes;
}

int64_t size_limit(const smtp_server_session *s) {
    const int32_t block_size = engine_block_size();
    const int32_t global = mm_master_table != nullptr ? mm_master_table->global_blocklimit : MM_NO_LIMIT;
    const int64_t a = limit_bytes(global, block_size);
    const int64_t b = limit_bytes(s->access_channel->sourceblocklimit, block_size);
    if (a < 0 && b < 0) return 0;
    if (a < 0 || b < 0) return std::max(a, b);
    return std::min(a, b);
}

bool offers_starttls(const smtp_server_session *s) {
    const smtp_context *c = smtp_session_context(s);
    return c->smtp_sd >= 0 && !tls_on(s) && c->smtp_tls_context == 0 && allows_tls_server(s->access_channel) &&
           wkt_tls_might_work();
}

void mechanism_lines(smtp_server_session *s) {
    sasl_conn_t *conn = smtp_session_context(s)->smtp_sasl_server_context;
    if (conn == nullptr) return;
    session_debug(s, "Listing available SASL mechanisms\n");
    set_external_strength(s);
    const char *list = nullptr;
    unsigned length = 0;
    int count = 0;
    const int status = sasl_listmech(conn, nullptr, "250-AUTH ", " ", "", &list, &length, &count);
    session_debug(s, "SASL mechanism list status = %d\n", status);
    if (status != SASL_OK || list == nullptr) return;
    std::string text(list, length);
    sasl_free_listmech(conn, &list);
    smtp_reply(s, text, no_flush);
    if (!s->access_channel->msexchange || text.size() < 9) return;
    text[8] = '=';
    smtp_reply(s, text, no_flush);
}

bool offers_etrn(const smtp_server_session *s) {
    const smtp_context *c = smtp_session_context(s);
    const mm_channel *channel = s->access_channel;
    return c->smtp_transportinfo.length > 0 && channel->opertype != 1 && channel->etrn != mm_disable_etrn &&
           c->smtp_etrn_count <= session_option(s, SMTP_ALLOW_ETRNS_PER_SESSION);
}

void extension_lines(smtp_server_session *s) {
    const smtp_context *c = smtp_session_context(s);
    const std::string host(host_name());
    line(s, "250-", host, no_flush);
    for (std::string_view list = kExtensionList; !list.empty();) {
        const size_t comma = list.find(',');
        const std::string_view element = list.substr(0, comma);
        list = comma == list.npos ? std::string_view() : list.substr(comma + 1);
        if (element.empty() || element[0] == '*') continue;
        if (element[0] == '#' && c->smtp_transportinfo.length == 0) continue;
        const std::string_view word = element.substr(1);
        line(s, "250-", word.substr(0, word.find(' ')), no_flush);
    }
    line(s, "250-XLOOP ", loop_value(host), no_flush);
    for (std::string_view addition = view(c->smtp_ehlo_addition); !addition.empty();) {
        const size_t bar = addition.find('|');
        line(s, "250-", addition.substr(0, bar), no_flush);
        addition = bar == addition.npos ? std::string_view() : addition.substr(bar + 1);
    }
    if (offers_starttls(s)) {
        smtp_reply(s, "250-STARTTLS", no_flush);
        if (s->access_channel->msexchange) smtp_reply(s, "250-TLS", no_flush);
    }
    mechanism_lines(s);
    if (offers_etrn(s)) {
        smtp_reply(s, "250-ETRN", no_flush);
        smtp_reply(s, "250-RELAY", no_flush);
    }
    line(s, "250 SIZE ", std::to_string(size_limit(s)), status_flush);
}

}  // namespace

void mark_protocol(smtp_server_session *s, char letter) {
    vstring &protocol = smtp_session_context(s)->smtp_mmc_context->mm_source_protocol;
    const std::string_view word = view(protocol);
    protocol.length = static_cast<int32_t>(std::min(word.find(' '), word.size()));
    protocol.body[protocol.length] = '\0';
    catchar(&protocol, letter);
}

void hello(smtp_server_session *s) {
    compress_blanks(s->line);
    if (lmtp_port(s)) return reply(s, "503 5.5.0 HELO illegal on LMTP port.");
    if (too_long(s)) return reply(s, "501 5.5.0 Argument to HELO is too long.");
    if (s->state == initialized || s->state == submitting) {
        reply(s, "220 2.5.0 HELO/EHLO command already issued.");
        smtp_discard_transaction(s, initreset);
        s->state = initreset;
        return;
    }
    set_protocol(s, "SMTP");
    const std::string name = name_given(line_of(s));
    const std::string host(host_name());
    std::string text = name.empty() ? "251 " + host + " system name not given in HELO command" : "250 " + host + " OK";
    vstring r{};
    if (identify_client(s, name, smtp_session_context(s)->smtp_channel, &r)) text += ", " + std::string(view(r));
    text += '.';
    if (check_auth(s) != 0) return reply(s, kSaslFailed);
    s->state = initialized;
    reply(s, text);
}

void extended_hello(smtp_server_session *s, bool lmtp) {
    compress_blanks(s->line);
    if (!lmtp && lmtp_port(s)) return reply(s, "503 5.5.0 EHLO illegal on LMTP port.");
    if (lmtp && !lmtp_port(s)) return reply(s, "503 5.5.0 LHLO illegal on SMTP port.");
    if (!lmtp && smtp_session_context(s)->smtp_channel->ehlo == -2)
        return reply(s, "502 5.5.0 EHLO command has been disabled.");
    if (too_long(s))
        return reply(s, lmtp ? "501 5.5.0 Argument to LHLO is too long." : "501 5.5.0 Argument to EHLO is too long.");
    if (s->state < initialized) {
        set_protocol(s, lmtp ? "LMTP" : "ESMTP");
        vstring r{};
        (void)identify_client(s, name_given(line_of(s)), s->access_channel, &r);
        if (check_auth(s) != 0) return reply(s, kSaslFailed);
    }
    extension_lines(s);
    smtp_discard_transaction(s, initialized);
    s->state = initialized;
    s->ehlo_used = TRUE;
}

}  // namespace vorl::smtp
