/*
 * dispatcher_old.h - the older worker interface of the service dispatcher.
 *
 * A service program hands its name, a state-change routine and a
 * connection routine to dispatcher_initialize, which never returns: it
 * connects to the master at dispatcher.socket in the VORL_LOCKS directory,
 * announces the service (HELLO with the name in upper case and the tag of
 * dispatcher_mytag), and runs a reader of the master's packets, a
 * housekeeping thread that closes the message and connection logs every
 * 60 seconds, the statistics thread, and for every connection the master
 * hands over a joinable thread (with a joiner of its own) that tells the
 * master it took the connection, starts TLS when asked (refusing a cipher
 * with fewer secret bits than the master's minimum: the reject text and
 * CR LF are sent, the connection closed) and calls the connection routine
 * with the socket, which the routine owns and closes.  The state-change
 * routine gets each new state: START (33), SHUTDOWN (35) or STOP (36).
 *
 * The process ends with status 0 at STOP, at once, even while connections
 * run; after SHUTDOWN, or when the master goes away, once the last
 * connection thread has been joined.  It ends with status 1 when the
 * master cannot be reached ("Connection to the Dispatcher failed" and the
 * system error on the standard error), and when the dispatcher
 * configuration cannot be read.  The service's debug option of the
 * configuration, or VORL_DISPATCHER_DEBUG (hexadecimal), sets the debug
 * level (vorl/dispatcher_packets.h); VORL_DISPATCHER_STACKSIZE (decimal)
 * raises the connection threads' stack size.  Master packets larger than
 * the reader's 256 bytes end the reader, which starts the shutdown.  A TLS
 * set-up that fails turns TLS off for the process: "TLS functionality
 * disabled", and TLS connections are refused (CONN_REFUSED) from then on.
 *
 * dispatcher_whoami gives the service name from VORL_DISPATCHER_SERVICE,
 * else the own name, into a buffer of at least
 * DISPATCHER_OLD_SERVICE_SIZE (16) bytes, and the parameter from
 * VORL_DISPATCHER_PARAMETER, when set, into one of at least
 * DISPATCHER_OLD_PARAMETER_SIZE (256) bytes (else that buffer is left as it
 * was); each value is cut to its buffer, NUL included.
 * dispatcher_whoami_safe does the same with the buffers' sizes given (a
 * size of 0 or less leaves its buffer untouched).  Null buffers are left
 * alone.
 *
 * dispatcher_mytag gives the worker's tag: VORL_DISPATCHER_TAG cut to 63
 * characters, read once, empty when the variable is missing.
 *
 * dispatcher_rehandoff, called from a connection routine, hands the
 * connection back to the master (REHANDOFF with the connection's index and
 * the new tag, at most 63 characters, none for null, and the socket),
 * closes the socket here and ends the calling thread with pthread_exit,
 * whose unwinding destroys the C++ objects of the routine's frames; the
 * master is not sent CONN_FINISHED for it.  Called on any other thread it
 * writes "dispatcher_rehandoff called outside a connection thread" to the
 * server log and takes the library's fatal error exit.
 */
#ifndef VORL_DISPATCHER_OLD_H
#define VORL_DISPATCHER_OLD_H

#include <pthread.h>
#include <stdint.h>

#include "vorl/base.h"

#define DISPATCHER_OLD_SERVICE_SIZE 16   /* 15 characters and a NUL */
#define DISPATCHER_OLD_PARAMETER_SIZE 256 /* 255 characters and a NUL */
#define DISPATCHER_OLD_TAG_MAX 63

VORL_BEGIN_DECLS

typedef void (*dispatcher_state_routine)(int32_t state);
typedef void (*dispatcher_accept_routine)(int sd);

/* Runs the worker (see above); never returns.  state_change may be null;
 * attributes null takes joinable ones with a stack of 512,000 bytes. */
VORL_API void dispatcher_initialize(const char *service, dispatcher_state_routine state_change,
                                    dispatcher_accept_routine accept_routine, pthread_attr_t *attributes)
    __attribute__((noreturn));

VORL_API void dispatcher_whoami(const char *own_name, char *service, char *parameter);
VORL_API void dispatcher_whoami_safe(const char *own_name, char *service, int service_size, char *parameter,
                                     int parameter_size);
VORL_API const char *dispatcher_mytag(void);
VORL_API void dispatcher_rehandoff(const char *tag) __attribute__((noreturn));

VORL_END_DECLS

#endif
