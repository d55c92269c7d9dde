// wkt_tls_state.h - the TLS module's process-wide context, shared by its
// files.
//
// wkt_tls_new_connection makes a connection object on the process's TLS
// context under the library's global lock, which also guards every change
// of the context's certificate and cipher list, so that a handshake never
// starts from a context half changed; null before a successful set-up or
// when the TLS library has no memory (its errors queued).
//
// wkt_tls_log_line writes one line of the TLS module's log output.
#ifndef VORL_SRC_WKT_TLS_STATE_H
#define VORL_SRC_WKT_TLS_STATE_H

#include <openssl/ssl.h>

SSL *wkt_tls_new_connection();

void wkt_tls_log_line(const char *text);

#endif
