// wake_socket.h - the process-wide socket and address of the wake-up
// datagram.
//
// sockfd is -1 until os_init_deliver has created the socket and then stays
// open for the life of the process; serv_addr is the job controller's IPv4
// address and UDP port.  Both are read and written only under
// os_wake_deliver_mutex.
#ifndef VORL_JBC_WAKE_SOCKET_H
#define VORL_JBC_WAKE_SOCKET_H

#include <netinet/in.h>

namespace vorl::jbc {

extern int sockfd;
extern struct sockaddr_in serv_addr;

}  // namespace vorl::jbc

#endif
