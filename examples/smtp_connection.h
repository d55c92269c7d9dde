// smtp_connection.h - one SMTP session on a connection that a server
// program accepted: what the test server (examples/vorl_smtp_server.cc)
// and the SMTP server benchmark share.
//
// Interface: serve() runs smtpc_enqueue on a copy of a prepared context
// (smtpc_copy, smtpc_end) for the socket layer's descriptor sd, with the
// socket layer's read and write callbacks, the greeting, TURN allowed, the
// caller's name check, the transport info "TCP|LOCAL|LPORT|REMOTE|RPORT"
// and the endpoint texts "ADDRESS:PORT"; the descriptor is closed after.
// session() is the same without the close, for a caller that owns the
// descriptor (a dispatcher worker's connection thread closes it itself).
// endpoint() is the text of one end.
//
// Diagnostics: serve() returns what smtpc_enqueue returned (9 after a
// normal end), or 201 when no copy of the context could be made.
#ifndef VORL_EXAMPLES_SMTP_CONNECTION_H
#define VORL_EXAMPLES_SMTP_CONNECTION_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>

#include <algorithm>
#include <string>

#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/smtp/server.h"
#include "vorl/util/strings.h"
#include "vorl/wkt_socket.h"

namespace smtp_connection {

// "ADDRESS:PORT" of one end of a connection.
inline std::string endpoint(const sockaddr_in &a) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

inline rp_replyval session(int sd, smtp_context *prepared, mm_channel *channel, smtp_check_name_routine check_name) {
    sockaddr_in local{}, remote{};
    socklen_t n = sizeof local;
    wkt_getsockname(sd, reinterpret_cast<sockaddr *>(&local), &n);
    n = sizeof remote;
    wkt_getpeername(sd, reinterpret_cast<sockaddr *>(&remote), &n);
    const std::string here = endpoint(local), there = endpoint(remote);
    std::string info = "TCP|" + here + "|" + there;
    std::replace(info.begin(), info.end(), ':', '|');
    vstring transport, application;
    initstrings(&transport, info.c_str());
    initstrings(&application, "SMTP");
    void *scontext = reinterpret_cast<void *>(static_cast<intptr_t>(sd));
    smtp_context *ctx = nullptr;
    smtpc_copy(&ctx, &prepared);
    rp_replyval result = 201;
    if (ctx != nullptr) {
        ctx->smtp_sd = sd;
        ctx->smtp_scontext = scontext;
        result = smtpc_enqueue(&ctx, scontext, channel, FALSE, TRUE, TRUE, nullptr, check_name, smtp_wkt_read,
                               smtp_wkt_write, nullptr, &transport, &application, here.c_str(), there.c_str());
        smtpc_end(&ctx);
    }
    return result;
}

inline rp_replyval serve(int sd, smtp_context *prepared, mm_channel *channel, smtp_check_name_routine check_name) {
    const rp_replyval result = session(sd, prepared, channel, check_name);
    smtp_wkt_close(reinterpret_cast<void *>(static_cast<intptr_t>(sd)));
    return result;
}

}  // namespace smtp_connection

#endif
