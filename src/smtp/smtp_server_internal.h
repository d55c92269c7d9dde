// smtp_server_internal.h - what the server session's files share: the
// command words, the extension list that EHLO and HELP are built from,
// the command procedures the loop dispatches to, the texts of the
// session itself, and what the mail transaction's procedures share (the
// channel keywords they test, the enhanced code of an engine refusal,
// J entries, client identification and the SASL set-up).
#ifndef VORL_SRC_SMTP_SMTP_SERVER_INTERNAL_H
#define VORL_SRC_SMTP_SMTP_SERVER_INTERNAL_H

#include <stdint.h>

#include <string>
#include <string_view>

#include "vorl/config/channel.h"
#include "vorl/smtp/server.h"

namespace vorl::smtp {

// The command words, numbered from 1 in this order: the first four
// letters of a command's first word, lower-cased and padded with blanks,
// name it.
constexpr int kCommandCount = 28;
inline constexpr char kCommandWords[kCommandCount][5] = {
    "helo", "noop", "mail", "data", "rcpt", "help", "send", "quit", "saml", "soml", "vrfy", "expn", "rset", "tick",
    "verb", "xadr", "xgen", "xsta", "ehlo", "lhlo", "turn", "etrn", "auth", "star", "stls", "atrn", "xcir", "xrem"};

// The extension list of EHLO and HELP: elements separated by ",", each
// after a flag: "/" an extension, "#" an extension offered only with a
// transport, "-" a command EHLO lists too, "*" a command EHLO leaves out.
inline constexpr std::string_view kExtensionList =
    "/8BITMIME,#PIPELINING,/DSN,/ENHANCEDSTATUSCODES,*DATA,*EHLO,-EXPN,*HELO,-HELP,*MAIL FROM,*NOOP,*QUIT,"
    "*RCPT TO,*RSET,-SAML FROM,-SEND FROM,-SOML FROM,*TICK,-TURN,*VERB,*VRFY,-XADR,-XSTA,-XCIR,*ETRN,-XGEN,"
    "*LHLO,*AUTH";

// The number (1 to 28) of the command a key of four characters names, or
// 0 for none.
int command_number(std::string_view key);

// The reply to a command word that names nothing.
inline constexpr char kUnknownCommand[] = "500 5.5.1 Unknown command \"";
inline constexpr char kUnknownSpecified[] = "\" specified";
// Characters of the line that the unknown-command reply echoes.
constexpr int32_t kUnknownEcho = 80;

// What the two exits of a session throw, caught by smtpc_enqueue only:
// the session's result.
struct session_exit {
    rp_replyval result;
};

// The submission types of MAIL and its variants.
enum submit_kind { kSubmitMail = 0, kSubmitSend = 1, kSubmitSaml = 2, kSubmitSoml = 3 };

// Debug output of the session, when the channel debugs it: printf form,
// the caller ends fmt with a line feed.
void session_debug(const smtp_server_session *session, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The command procedures: each finds its command line in session->line.
void accept_(smtp_server_session *session);
void reset(smtp_server_session *session);
void quit(smtp_server_session *session);
void help(smtp_server_session *session);
void unknown(smtp_server_session *session);
void remote_ip_port(smtp_server_session *session);

// The mail transaction (smtp_server_mail.cc, smtp_server_rcpt.cc,
// smtp_server_data.cc).
void mail(smtp_server_session *session, submit_kind kind);
void receipt(smtp_server_session *session);
void data(smtp_server_session *session);

// ---- shared by the transaction's procedures ----

// The channel keywords the procedures test.
inline bool allows_sasl_server(const mm_channel *channel) {
    return (channel->sasl & (MM_SASL_MAY_SERVER | MM_SASL_MUST_SERVER)) != 0;
}
inline bool requires_sasl_server(const mm_channel *channel) { return (channel->sasl & MM_SASL_MUST_SERVER) != 0; }
inline bool requires_tls_server(const mm_channel *channel) { return (channel->tls & MM_TLS_MUST_SERVER) != 0; }
inline bool allows_tls_server(const mm_channel *channel) {
    return (channel->tls & (MM_TLS_MAY_SERVER | MM_TLS_MUST_SERVER)) != 0;
}
// The client completed AUTH in this session; TLS is on.
inline bool authenticated(const smtp_server_session *session) {
    return smtp_session_context(session)->smtp_sasl_server_done != FALSE;
}
inline bool tls_on(const smtp_server_session *session) { return smtp_session_context(session)->smtp_tls_done != 0; }
// An integer option of the session's context (SMTP_... slot).
inline int32_t session_option(const smtp_server_session *session, int slot) {
    return smtp_session_context(session)->smtp_integer_option_value_table[slot];
}

// "class.subject.detail" of an engine refusal: from the reply's first
// system value; a value that holds no class of its own (0, or one that
// is not 2, 4 or 5) takes the class of the reply code and ".0.0".
void append_enhanced_code(vstring *reply, int32_t os_val1, char code_class);

// Queues a J entry of the transaction's message log (the access channel,
// a blank destination channel) carrying diagnostic; written at the next
// smtp_log.
void queue_rejection(smtp_server_session *session, const vstring *sender, const vstring *recipient,
                     vstring *original, std::string_view diagnostic);

// ---- client identification and the SASL set-up (smtp_server_identify.cc) ----

// Identifies a client that greeted with name (empty: none given): the
// name check, the source system, the channel switch when decider (the
// server's channel for HELO, the access channel for EHLO and LHLO) has
// switchchannel, else for HELO the server's channel, and the right
// default of the chosen channel.  result receives the name check's text;
// the return is whether the check found a name (actual_system).
bool identify_client(smtp_server_session *session, std::string_view name, struct mm_channel *decider,
                     vstring *result);

// Identifies the client for MAIL without a greeting: the name check with
// an empty name, the channel switch (the server's channel decides) and
// the source system when the check found a name, the right default of
// the chosen channel.  result receives the name check's text; the
// return is whether the check found a name (actual_system).
bool identify_for_mail(smtp_server_session *session, vstring *result);

// Prepares the SASL server connection once per session: 0, or the SASL
// result of a failure on a channel that requires SASL (in batch mode the
// session ends with 210 instead).
int32_t check_auth(smtp_server_session *session);

// The greetings (smtp_server_hello.cc): HELO; EHLO, or LHLO with lmtp.
void hello(smtp_server_session *session);
void extended_hello(smtp_server_session *session, bool lmtp);
// STARTTLS (smtp_server_starttls.cc) and AUTH (smtp_server_auth.cc).
void starttls(smtp_server_session *session);
void auth(smtp_server_session *session);
// The protocol word of the Received line cut at its first blank, letter
// (S after TLS, A after AUTH) appended (smtp_server_hello.cc).
void mark_protocol(smtp_server_session *session, char letter);
// With TLS on, the cipher's key bits become the external security
// strength of the SASL server connection (smtp_server_auth.cc).
void set_external_strength(smtp_server_session *session);

// The session's command line as rebuilt by the loop.
inline std::string_view session_line(const smtp_server_session *session) {
    const int32_t n = session->line.length < 0 ? 0
                      : session->line.length > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY
                                                                   : session->line.length;
    return {session->line.body, static_cast<size_t>(n)};
}

// Text of the client's that a reply repeats, control characters made
// blanks (the reply writer itself blanks only CR, LF and NUL).
inline std::string shown_text(std::string_view text) {
    std::string out(text);
    for (char &ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
    return out;
}

// The server's announced name: smtp_environment.local_alias, else the
// local channel's official host name.
std::string_view announced_host();

// VRFY and EXPN (smtp_server_verify.cc).
void verify(smtp_server_session *session);
void expand(smtp_server_session *session);
// ETRN (smtp_server_etrn.cc) and TURN (smtp_server_turn.cc).
void extended_turn(smtp_server_session *session);
void turn(smtp_server_session *session);

// TICK, VERB, XGEN, XSTA and XCIR (smtp_server_private.cc).
void tick(smtp_server_session *session);
void verbose(smtp_server_session *session);
void test_general(smtp_server_session *session);
void test_status(smtp_server_session *session);
void test_circuit(smtp_server_session *session);

// XADR (smtp_server_xadr.cc).
void test_address(smtp_server_session *session);

}  // namespace vorl::smtp

#endif
