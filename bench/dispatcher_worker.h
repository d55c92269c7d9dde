// dispatcher_worker.h - the worker process of the benchmarks that run our
// SMTP server under the dispatcher: the library started on the laid-out
// installation (smtp_ingest::start_server), then the service "smtp" run,
// each connection's handler the SMTP server session on a copy of the
// tcp_local context (examples/smtp_connection.h) with the name check
// finding "localhost [127.0.0.1]", until the master goes.
//
// Interface: run() never returns; it exits 0 when the service ended
// normally, 1 when the worker could not start or the service failed.
#ifndef VORL_BENCH_DISPATCHER_WORKER_H
#define VORL_BENCH_DISPATCHER_WORKER_H

#include <unistd.h>

#include "smtp_connection.h"
#include "smtp_ingest.h"
#include "vorl/dispatcher.h"

namespace dispatcher_worker {

inline smtp_context *prepared = nullptr;
inline mm_channel *channel = nullptr;

inline void smtp_handler(DISPATCHER_Conn_t *conn) {
    (void)smtp_connection::session(DISPATCHER_get_socket(conn), prepared, channel, smtp_ingest::check_name);
}

[[noreturn]] inline void run() {
    DISPATCHER_Service_t *service = nullptr;
    if (!smtp_ingest::start_server(&prepared, &channel) || DISPATCHER_init(&service) != DISPATCHER_SUCCESS ||
        DISPATCHER_set_service(service, "smtp") != DISPATCHER_SUCCESS ||
        DISPATCHER_set_handler_cb(service, smtp_handler) != DISPATCHER_SUCCESS)
        _exit(1);
    _exit(DISPATCHER_run(service) == DISPATCHER_SUCCESS ? 0 : 1);
}

}  // namespace dispatcher_worker

#endif
