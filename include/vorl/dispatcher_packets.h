/*
 * dispatcher_packets.h - the worker's end of the connection to the service
 * dispatcher (the master), and the dispatcher code's debug output.
 *
 * Packets, in both directions, over a Unix-domain stream socket: a 16-bit
 * length in host order that counts the whole packet, one command byte and
 * the payload; at most DISPATCHER_PACKET_MAX bytes, at most
 * DISPATCHER_PACKET_FD_MAX when a descriptor travels with it (one
 * SCM_RIGHTS control message in the same sendmsg).
 *
 * Socket names: the locks directory (logical name VORL_LOCKS, translated
 * once, with one "/" added when it does not end in one; empty without a
 * translation) followed by "<identity>.socket" for the master, and by
 * ".<identity>.slave.<pid>" for the worker's own end, which is removed
 * again right after binding.
 *
 * comm_connect gives a blocking socket without time-out, or -1.  Before it
 * counts as connected, the master's credentials (SO_PEERCRED) must be
 * root's or the worker's own user's; another listener is refused (-1).
 *
 * Senders: one packet per call, whole, even when the stream takes it in
 * pieces; senders on one socket are serialised, so packets of several
 * threads never interleave.  The result is the bytes sent, or -1 (a
 * payload above 4497 bytes, above 1021 with a descriptor, or a send
 * error, written at mask 0x200).
 *
 * comm_read_packet reads one whole packet, gathering it when it arrives in
 * pieces, and puts the command byte and the payload into the buffer; it
 * returns their number (length minus 2) or -1.  -1 also comes, leaving the
 * packet unread, when it does not fit the buffer; and, ending the stream's
 * use as a protocol error, for a length below 3 or above 4500 (and for a
 * packet too large for the buffer whose first piece was a single byte,
 * since its length could only be read, not peeked).  A
 * descriptor that came with the packet is adopted into the socket layer
 * (non-blocking) and given through *fd when fd is non-null; every other
 * descriptor that came (none asked for, or more than one) is closed.  *fd
 * is -1 when none is given.
 *
 * Debug output: a line is written when its mask shares a bit with
 * dispatcher_debug_on, and always for mask 0.  dispatcher_DEBUG writes one
 * stamped line to the debug output stream and flushes it to disk; vDEBUG
 * writes "hh:mm:ss.cc (thread): " and the message through VORLlog, cut
 * into lines of 79 columns whose continuations start with 20 blanks, the
 * thread's tag right-aligned at the end of each (the tag counts at most 37
 * characters there, so every line carries at least 21 of the message).
 * The traced lock, unlock and free calls write at mask 0x40000000.
 */
#ifndef VORL_DISPATCHER_PACKETS_H
#define VORL_DISPATCHER_PACKETS_H

#include <pthread.h>
#include <stdarg.h>

#include "vorl/base.h"

#define DISPATCHER_PACKET_MAX 4500
#define DISPATCHER_PACKET_FD_MAX 1024

/* Commands from the master to the worker. */
enum dispatcher_master_command {
    START = 33,
    INCOMING = 34,
    SHUTDOWN = 35,
    STOP = 36,
    INCOMING_TRACE = 38,
    YOUARE = 39,
    INCOMING_TLS = 40,
    CERT_PUBLIC = 41,
    CERT_PRIVATE = 42,
    TLS_CIPHERS = 43,
    TLS_BITS = 44,
    TLS_BITS_REJMSG = 45
};

/* Commands from the worker to the master. */
enum dispatcher_worker_command {
    HELLO = 2,
    CONN_ACCEPTED = 3,
    CONN_REFUSED = 5,
    CONN_FINISHED = 6,
    WHOAMI = 9,
    REHANDOFF = 10,
    TRACE_SENT = 18,
    TRACE_SENT_CONT = 19,
    TRACE_RECEIVED = 20,
    TRACE_RECEIVED_CONT = 21,
    CONN_STATS = 22
};

/* Debug masks. */
#define DISP_DEBUG_ALWAYS 0x0
#define DISP_DEBUG_CONNECT 0x100
#define DISP_DEBUG_ERRORS 0x200
#define DISP_DEBUG_DUMPS 0x400
#define DISP_DEBUG_CONNECTED 0x10000
#define DISP_DEBUG_LOCKS 0x40000000

VORL_BEGIN_DECLS

/* The process's connection to the master; -1 when there is none. */
VORL_API extern int master_socket;

/* The locks directory, translated once, ending in "/" (or empty). */
VORL_API const char *comm_get_queue_dir(void);

VORL_API int comm_connect(const char *identity);
VORL_API int comm_connect_master(const char *identity);

VORL_API int comm_send_hello(int sd, const char *service, const char *tag);
VORL_API int comm_send_hello_master(const char *service, const char *tag);
VORL_API int comm_send_whoami(int sd, const char *service);
VORL_API int comm_send_whoami_master(const char *service);

VORL_API int comm_send_packet(int sd, int command, const void *payload, int length);
VORL_API int comm_send_packet_master(int command, const void *payload, int length);
VORL_API int comm_send_packet_fd(int sd, int command, const void *payload, int length, const int *fd);
VORL_API int comm_send_packet_fd_master(int command, const void *payload, int length, const int *fd);

VORL_API int comm_read_packet(int sd, void *buffer, int size, int *fd);
VORL_API int comm_read_packet_master(void *buffer, int size, int *fd);

VORL_API int comm_close(int sd);
VORL_API int comm_close_master(void);

VORL_API int comm_check_dispatcher(void);
VORL_API void comm_set_dispatcher(void);

/* ---- debug output ---- */

VORL_API extern uint32_t dispatcher_debug_on;

VORL_API void dispatcher_DEBUG(uint32_t mask, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
VORL_API void vDEBUG(uint32_t mask, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
/* Writes one line through VORLlog, followed by the tag (cut to 79
 * characters) right-aligned so that the whole is 79 columns. */
VORL_API void DEBUG_out(const char *line, int length, const char *tag);
VORL_API void dispatcher_DEBUG_set_level(uint32_t level);
VORL_API uint32_t DEBUG_get_level(void);
/* Sets the calling thread's tag (cut to 79 characters); null empties it. */
VORL_API void dispatcher_DEBUG_set_tag(const char *format, ...) __attribute__((format(printf, 1, 2)));
VORL_API void DEBUG_tag_destructor(void *tag);

VORL_API int DISP_MUTEX_LOCK_rtn(pthread_mutex_t *mutex, const char *file, int line);
VORL_API int DISP_MUTEX_UNLOCK_rtn(pthread_mutex_t *mutex, const char *file, int line);
VORL_API void DISP_FREE(void *block, const char *file, int line);

VORL_END_DECLS

#define DISP_MUTEX_LOCK(m) DISP_MUTEX_LOCK_rtn((m), __FILE__, __LINE__)
#define DISP_MUTEX_UNLOCK(m) DISP_MUTEX_UNLOCK_rtn((m), __FILE__, __LINE__)

#endif
