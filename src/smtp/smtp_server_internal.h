// smtp_server_internal.h - what the server session's files share: the
// command words, the extension list that EHLO and HELP are built from,
// the command procedures the loop dispatches to, and the texts of the
// session itself.
#ifndef VORL_SRC_SMTP_SMTP_SERVER_INTERNAL_H
#define VORL_SRC_SMTP_SMTP_SERVER_INTERNAL_H

#include <stdint.h>

#include <string_view>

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

// Procedures of the commands still to come (smtp_server_pending.cc).
void hello(smtp_server_session *session);
void extended_hello(smtp_server_session *session, bool lmtp);
void starttls(smtp_server_session *session);
void auth(smtp_server_session *session);
void mail(smtp_server_session *session, submit_kind kind);
void data(smtp_server_session *session);
void receipt(smtp_server_session *session);
void verify(smtp_server_session *session);
void expand(smtp_server_session *session);
void tick(smtp_server_session *session);
void verbose(smtp_server_session *session);
void test_address(smtp_server_session *session);
void test_general(smtp_server_session *session);
void test_status(smtp_server_session *session);
void test_circuit(smtp_server_session *session);
void turn(smtp_server_session *session);
void extended_turn(smtp_server_session *session);

}  // namespace vorl::smtp

#endif
