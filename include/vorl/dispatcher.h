/*
 * dispatcher.h - the service interface with which a server program becomes
 * a worker of the service dispatcher.
 *
 * A program calls DISPATCHER_init, names its service and sets its
 * routines (DISPATCHER_set_service, _set_stacksize, _set_shutdown_cb,
 * _set_handler_cb), then DISPATCHER_run, and DISPATCHER_free at the end.
 * DISPATCHER_run connects to the master at dispatcher.socket in the
 * VORL_LOCKS directory, announces the service (HELLO) and runs the handler
 * on a detached thread of its own for every connection the master hands
 * over, starting TLS first when the master asks for it and refusing a
 * cipher with fewer secret bits than the master's minimum (the reject text
 * is sent, the handler is not called).  It returns 0 after SHUTDOWN or STOP
 * (the shutdown routine is called) or after the master went away (it is
 * not), once the last connection has finished.  A master is served only
 * when its credentials are root's or the worker's own user's.
 *
 * Every call returns one of the codes below; DISPATCHER_error gives their
 * texts.  Setters after DISPATCHER_run has started return 6.  Connection
 * records live for their thread: the handler must not keep one after it
 * returns.  DISPATCHER_read, _peek and _write go through the socket
 * layer (TLS, time-outs) on the connection's socket; without a connection
 * they and the socket-name calls return -1 with errno EBADF.
 *
 * The environment gives the defaults: VORL_DISPATCHER_SERVICE (cut to 15
 * characters), VORL_DISPATCHER_PARAMETER (cut to 255) and
 * VORL_DISPATCHER_STACKSIZE (decimal; only raises the system's default
 * stack size of the connection threads).
 */
#ifndef VORL_DISPATCHER_H
#define VORL_DISPATCHER_H

#include <netdb.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "vorl/base.h"

VORL_BEGIN_DECLS

#define DISPATCHER_SUCCESS 0
#define DISPATCHER_BADARG 1
#define DISPATCHER_VORLINIT 2
#define DISPATCHER_INTERNAL 3
#define DISPATCHER_CONNECT 4
#define DISPATCHER_TRUNCATED 5
#define DISPATCHER_SEQUENCE 6

#define DISPATCHER_SERVICE_SIZE 16
#define DISPATCHER_PARAMETER_SIZE 256
#define DISPATCHER_REJECT_SIZE 256

/* Service states. */
#define DISPATCHER_STATE_INIT 0
#define DISPATCHER_STATE_RUNNING 1
#define DISPATCHER_STATE_SHUTDOWN 2
#define DISPATCHER_STATE_FINISHED 3

struct DISPATCHER_Service;
struct DISPATCHER_Conn;

typedef void (*DISPATCHER_ShutdownWarn_t)(struct DISPATCHER_Service *service);
typedef void (*DISPATCHER_Handler_t)(struct DISPATCHER_Conn *conn);

/* One service, made by DISPATCHER_init and freed by DISPATCHER_free. */
typedef struct DISPATCHER_Service {
    char ServiceName[DISPATCHER_SERVICE_SIZE];
    char Parameter[DISPATCHER_PARAMETER_SIZE];
    DISPATCHER_ShutdownWarn_t ShutdownWarn;  /* may be null */
    DISPATCHER_Handler_t Handler;            /* required */
    int32_t EventFlagNum;                    /* 0, not interpreted */
    int32_t TLSMinBits;                      /* minimum secret key bits */
    char TLSMinBitsRejectMsg[DISPATCHER_REJECT_SIZE]; /* ends in CR LF, or empty */
    pthread_attr_t ThreadAttrs;              /* detached, the stack size */
    int DispatcherConn;                      /* the connection to the master */
    pthread_cond_t CountCond;
    pthread_mutex_t CountMutex;
    int32_t ConnCount;                       /* connection threads running */
    int32_t State;                           /* DISPATCHER_STATE_... */
} DISPATCHER_Service_t;

/* One handed-over connection, made by DISPATCHER_run, freed when its
 * thread ends. */
typedef struct DISPATCHER_Conn {
    int SocketDescriptor;
    int32_t ConnIndex;     /* the master's number of the connection */
    boolean TraceOn;       /* came as INCOMING_TRACE */
    boolean InitTLS;       /* came as INCOMING_TLS */
    pthread_t ConnThread;
    DISPATCHER_Service_t *Service;
} DISPATCHER_Conn_t;

VORL_API int DISPATCHER_init(DISPATCHER_Service_t **service);
VORL_API int DISPATCHER_free(DISPATCHER_Service_t *service);
VORL_API int DISPATCHER_get_service(DISPATCHER_Service_t *service, char *buffer, int size);
VORL_API int DISPATCHER_get_parameter(DISPATCHER_Service_t *service, char *buffer, int size);
VORL_API int DISPATCHER_set_service(DISPATCHER_Service_t *service, const char *name);
VORL_API int DISPATCHER_get_stacksize(DISPATCHER_Service_t *service, size_t *size);
VORL_API int DISPATCHER_set_stacksize(DISPATCHER_Service_t *service, size_t size);
VORL_API int DISPATCHER_set_shutdown_cb(DISPATCHER_Service_t *service, DISPATCHER_ShutdownWarn_t routine);
VORL_API int DISPATCHER_set_handler_cb(DISPATCHER_Service_t *service, DISPATCHER_Handler_t routine);
VORL_API int DISPATCHER_run(DISPATCHER_Service_t *service);

VORL_API int DISPATCHER_get_socket(DISPATCHER_Conn_t *conn);
VORL_API ssize_t DISPATCHER_read(DISPATCHER_Conn_t *conn, void *buffer, size_t size);
VORL_API ssize_t DISPATCHER_peek(DISPATCHER_Conn_t *conn, void *buffer, size_t size);
VORL_API ssize_t DISPATCHER_write(DISPATCHER_Conn_t *conn, const void *buffer, size_t size);
VORL_API int DISPATCHER_getsockname(DISPATCHER_Conn_t *conn, struct sockaddr *address, socklen_t *length);
VORL_API int DISPATCHER_getpeername(DISPATCHER_Conn_t *conn, struct sockaddr *address, socklen_t *length);
VORL_API struct hostent *DISPATCHER_gethostbyname(const char *name, int32_t *error);
VORL_API struct hostent *DISPATCHER_gethostbyaddr(const void *address, socklen_t length, int type, int32_t *error);
VORL_API void DISPATCHER_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
VORL_API int32_t DISPATCHER_conn_index(DISPATCHER_Conn_t *conn);
VORL_API int DISPATCHER_thread_index(void);
VORL_API const char *DISPATCHER_error(int code);

VORL_END_DECLS

#endif
