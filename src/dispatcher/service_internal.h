// service_internal.h - what the service interface's files share.
#ifndef VORL_DISPATCHER_SERVICE_INTERNAL_H
#define VORL_DISPATCHER_SERVICE_INTERNAL_H

#include "vorl/dispatcher.h"

namespace vorl::dispatcher {

// The TLS set-up of the process succeeded (service.cc).
extern boolean TLSavailable;

// The body of a connection's detached thread (service_conn.cc).
void *connection_thread(void *record);

// Sends a packet whose payload is the connection index.
void send_index(int master, int command, int32_t index);

}  // namespace vorl::dispatcher

#endif
