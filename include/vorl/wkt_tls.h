/*
 * wkt_tls.h - TLS on the socket layer's connections, and the seeding of
 * the TLS library's random generator.
 *
 * One TLS context serves the whole process; each socket in TLS mode holds
 * its own connection object in its WKT_CONTEXT (vorl/wkt_socket.h), made
 * by a handshake and freed when TLS ends.  Reads and writes of a socket in
 * TLS mode go through the socket layer's calls as before.
 *
 * wkt_tls_init sets TLS up once per process, from any number of threads:
 * it seeds the random generator (TLS_allow_TLS) and makes the context,
 * which speaks any TLS version the TLS library allows and never SSL 2 or
 * SSL 3 (the environment variable VORL_TLS_ALLOW_SSLV3 has no effect).
 * Key exchange is always ephemeral.  0 on success; any other value means
 * TLS is unavailable.  Later calls return the first call's status.
 *
 * TLS_allow_TLS loads the seed file (logical name
 * "VORL_TABLE:random_seed.dat", at most 1024 bytes) into the generator, or
 * when there is none yet seeds it from randomseed, and then writes a fresh
 * seed file (mode 0600) under a temporary name and renames it into place,
 * so that the next process starts from a new seed.  Never fails: returns 1.
 *
 * wkt_tls_load_cert translates the certificate chain's and the private
 * key's names as logical names (a translation is copied over the caller's
 * buffer, at least 256 bytes each, cut at 255 characters) and loads both
 * files in PEM form.  0 when both loaded and the key belongs to the
 * certificate: they replace the context's certificate for handshakes that
 * start afterwards.  -1 otherwise, with the context's earlier certificate
 * and key kept; with print_errors the TLS library's errors go to the log.
 *
 * wkt_tls_set_ciphers sets the cipher list (the TLS library's cipher-list
 * text) of handshakes that start afterwards: 1 on success, 0 (the errors
 * logged, the list unchanged) on failure or before a successful set-up.
 *
 * wkt_tls_connect (client) and wkt_tls_accept (server) run the handshake
 * on a connected, non-blocking socket of the layer, waiting for the
 * direction the TLS library asks for, at most 30 seconds for the whole
 * handshake.  0: the socket is in TLS mode.  -1: the socket stays in plain
 * mode, the errors are logged, errno is ENOTSUP (on the server side, after
 * a failure of the connection itself, errno of that failure).  The client
 * checks no certificate of the server: its TLS is opportunistic, keeping
 * the connection's content from onlookers, not proving who the server is.
 *
 * wkt_tls_shutdown ends TLS on a socket: sends the close notification once
 * without waiting for the peer's, frees the connection object and puts the
 * socket back in plain mode in every case.  0 when the socket was not in
 * TLS mode or both notifications have passed; -1 when the peer's is still
 * outstanding or ours could not be sent.
 *
 * wkt_tls_get_cipher gives the name of the cipher in use, "(NONE)" in
 * plain mode.  wkt_tls_get_cipher_long writes the TLS library's one-line
 * description of it (or "(NONE)") into buffer, cut to size and
 * NUL-terminated, and returns buffer; "(NONE)" is returned without writing
 * when it does not fit.  wkt_tls_bit_strength gives the secret key bits of
 * the cipher, 0 in plain mode.
 *
 * wkt_tls_might_work is true once set-up succeeded and a certificate is
 * loaded (a server offers TLS only then).  wkt_tls_avail always returns 0.
 *
 * wkt_tls_print_errors writes the calling thread's queued TLS library
 * errors to the log, one line each ("thread:text:file:line:data"), and
 * empties the queue; returns 0.
 */
#ifndef VORL_WKT_TLS_H
#define VORL_WKT_TLS_H

#include "vorl/base.h"

VORL_BEGIN_DECLS

VORL_API int32_t wkt_tls_init(void);
VORL_API int32_t TLS_allow_TLS(void);
VORL_API int32_t wkt_tls_load_cert(char *public_cert, char *private_key, boolean print_errors);
VORL_API int32_t wkt_tls_set_ciphers(const char *ciphers);
VORL_API int wkt_tls_connect(int sd);
VORL_API int wkt_tls_accept(int sd);
VORL_API int wkt_tls_shutdown(int sd);
VORL_API const char *wkt_tls_get_cipher(int sd);
VORL_API const char *wkt_tls_get_cipher_long(int sd, char *buffer, int size);
VORL_API int wkt_tls_bit_strength(int sd);
VORL_API boolean wkt_tls_might_work(void);
VORL_API int wkt_tls_avail(void);
VORL_API int wkt_tls_print_errors(void);

VORL_END_DECLS

#endif
