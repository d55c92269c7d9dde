/*
 * wkt_socket.h - the socket layer: BSD socket calls that block with a
 * time-out over non-blocking descriptors, with TLS underneath.
 *
 * Every socket the layer creates (wkt_socket), adopts (wkt_assign) or
 * accepts (wkt_accept) has O_NONBLOCK set and a WKT_CONTEXT of its own,
 * reset at that moment: no time-out, no trace, no dispatcher connection,
 * no counts, plain mode.  The calls take the arguments of the matching
 * system calls and fail as they do, -1 with errno; a wait that runs out
 * gives ETIMEDOUT, an error or hang-up that poll reports with nothing left
 * to read gives ECONNABORTED.  Every wait is a poll, so descriptors of any
 * number are served.
 *
 * The context table covers every descriptor number: wkt_context(sd)
 * gives the entry of any sd from 0 up (its block of entries is made at
 * its first use and kept for the life of the process, so an entry never
 * moves), and null for a negative sd or when no memory was left for the
 * block.  An entry is used only by the thread that owns its descriptor.
 *
 * Reads (wkt_recvfrom, wkt_recv) wait for data up to the descriptor's
 * time-out and read once; writes (wkt_sendto, wkt_send) write the whole
 * buffer in pieces of at most 1024 bytes, waiting for room up to the
 * time-out before each further piece, and return the bytes written (fewer
 * only after the peer hung up).  WKT_FLAG_PLAIN in flags takes the plain
 * path on a socket in TLS mode; the bit never reaches the system.  On the
 * TLS path a read with flags MSG_PEEK keeps up to 128 decrypted bytes for
 * the next reads, and every wait for OpenSSL is bounded by the time-out.
 *
 * wkt_connect waits at most the descriptor's time-out when one is set
 * (ETIMEDOUT), else as long as the system does; wkt_accept and
 * wkt_connect leave the descriptor non-blocking and report the errno of
 * the accept or connect.  wkt_close pushes the statistics of a dispatcher
 * connection, ends TLS and closes; the entry stays as it was;
 * wkt_shutdown ends TLS first unless only the reading side (0) is shut.
 *
 * wkt_recvmsg waits without limit for data, then reads once (descriptor
 * passing); wkt_sendmsg sends once without waiting.  wkt_tryread answers
 * 1 when a read would not wait (data, peeked or decrypted bytes, end of
 * stream or an error), 0 when it would, -1 on failure.  wkt_set_trace
 * turns tracing on only for a socket of a dispatcher connection and
 * returns the context.  wkt_set_blocking clears O_NONBLOCK.  wkt_bind,
 * wkt_listen, wkt_select and the name and option calls pass through.
 *
 * wkt_inet_addr reads up to four dotted decimal numbers (missing ones are
 * 0, each kept to its low 8 bits) into an address in network order; no
 * check is made, so "255.255.255.255" gives the all-ones value.
 * wkt_inet_ntoa writes the dotted form into the caller's buffer (16 bytes
 * at least) and returns it.
 */
#ifndef VORL_WKT_SOCKET_H
#define VORL_WKT_SOCKET_H

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "vorl/base.h"

VORL_BEGIN_DECLS

/* Flag bit of the read and write calls: the plain path even in TLS mode. */
#define WKT_FLAG_PLAIN 0x10000000

/* Bytes of decrypted data a peeking TLS read keeps. */
#define WKT_TLS_PEEK_SIZE 128

struct ssl_st;

/* The socket layer's state of one descriptor. */
typedef struct {
    uint32_t timeout;      /* I/O time-out in seconds; 0 waits without limit */
    boolean trace;         /* copies of the data go to the dispatcher */
    int32_t disp_conn;     /* dispatcher connection index, -1 for none */
    uint32_t bytes_read;   /* bytes read on the plain path */
    uint32_t bytes_sent;   /* bytes written on the plain path */
    boolean use_tls;       /* reads and writes go through TLS */
    struct ssl_st *ssl;    /* the TLS connection object, null in plain mode */
    char tls_peek[WKT_TLS_PEEK_SIZE]; /* decrypted bytes peeked, not consumed */
    int32_t tls_peeklen;   /* valid bytes in tls_peek */
} WKT_CONTEXT;

VORL_API WKT_CONTEXT *wkt_context(int sd);

VORL_API int wkt_socket(int domain, int type, int protocol);
VORL_API int wkt_assign(int sd);
VORL_API int wkt_accept(int sd, struct sockaddr *address, socklen_t *address_length);
VORL_API int wkt_bind(int sd, const struct sockaddr *address, socklen_t address_length);
VORL_API int wkt_listen(int sd, int backlog);
VORL_API int wkt_connect(int sd, const struct sockaddr *address, socklen_t address_length);

VORL_API ssize_t wkt_recvfrom(int sd, void *buffer, size_t length, int flags, struct sockaddr *from,
                              socklen_t *from_length);
VORL_API ssize_t wkt_recv(int sd, void *buffer, size_t length, int flags);
VORL_API ssize_t wkt_sendto(int sd, const void *buffer, size_t length, int flags,
                            const struct sockaddr *to, socklen_t to_length);
VORL_API ssize_t wkt_send(int sd, const void *buffer, size_t length, int flags);
VORL_API ssize_t wkt_recvmsg(int sd, struct msghdr *message, int flags);
VORL_API ssize_t wkt_sendmsg(int sd, const struct msghdr *message, int flags);
VORL_API int wkt_tryread(int sd);
VORL_API int wkt_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                        struct timeval *timeout);

VORL_API int wkt_close(int sd);
VORL_API int wkt_shutdown(int sd, int how);

VORL_API int wkt_set_blocking(int sd);
VORL_API void wkt_set_timeout(int sd, uint32_t seconds);
VORL_API void wkt_set_dispatcher(int sd, int32_t connection);
VORL_API WKT_CONTEXT *wkt_set_trace(int sd);
VORL_API boolean wkt_is_tls(int sd);

VORL_API int wkt_getpeername(int sd, struct sockaddr *address, socklen_t *address_length);
VORL_API int wkt_getsockname(int sd, struct sockaddr *address, socklen_t *address_length);
VORL_API int wkt_setsockopt(int sd, int level, int name, const void *value, socklen_t value_length);
VORL_API int wkt_getsockopt(int sd, int level, int name, void *value, socklen_t *value_length);

VORL_API in_addr_t wkt_inet_addr(const char *text);
VORL_API char *wkt_inet_ntoa(struct in_addr address, char *buffer);

/* Ends TLS on sd (the TLS module): 0 when not in TLS mode or the shutdown
 * completed, -1 while the peer's close notification is outstanding. */
VORL_API int wkt_tls_shutdown(int sd);

/* Trace and statistics hand-off to the dispatcher master connection:
 * trace sends a copy of data read (command 20) or written (18) in packets
 * of at most 4096 data bytes (the further ones as 21 or 19), nothing for
 * a length of 0 or less; enqueue_stats records a connection's totals
 * (indexes 0 to 1023; others are ignored) for the statistics thread;
 * force_refresh has it send pending totals now; send_stats sends one
 * CONN_STATS packet at once.  Packets that cannot be sent are dropped. */
VORL_API void wkt_trace(int32_t command, int32_t connection, const void *buffer, int32_t length);
VORL_API void wkt_enqueue_stats(int32_t connection, uint32_t bytes_read, uint32_t bytes_sent);
VORL_API void wkt_force_refresh(void);
VORL_API void wkt_send_stats(int32_t connection, uint32_t bytes_read, uint32_t bytes_sent);

/* The statistics thread (detached, named "wkt-stats"): start clears the
 * totals and starts it, 0 when it runs, else the error number (the caller
 * goes on without it); stop tells it to end without sending.  It sends the
 * first change after an idle time at once and later changes batched at
 * most every 15 seconds.  wkt_refresh_stats is its body, which returns
 * after the next stop or start. */
VORL_API int wkt_start_refresh_stats(void);
VORL_API void wkt_stop_refresh_stats(void);
VORL_API void wkt_refresh_stats(void);

VORL_END_DECLS

#endif
