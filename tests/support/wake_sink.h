// wake_sink.h - a loopback datagram socket that nobody reads, for the
// wake-ups an installation sends when its queue cache is the directory
// scan (mode 1), so they go somewhere of the caller's own.
//
// wake_sink_service(&fd): binds the socket to a free port of 127.0.0.1
// and gives "127.0.0.1:PORT", the value of VORL_JBC_SERVICE that names
// it, or "" when none could be had; *fd is the socket (or -1), which the
// caller closes.
#ifndef VORL_TESTS_SUPPORT_WAKE_SINK_H
#define VORL_TESTS_SUPPORT_WAKE_SINK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vorl::test {

inline std::string wake_sink_service(int *fd) {
    *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (*fd < 0) return "";
    if (bind(*fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        getsockname(*fd, reinterpret_cast<sockaddr *>(&at), &length) != 0) {
        close(*fd);
        *fd = -1;
        return "";
    }
    return "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
}

}  // namespace vorl::test

#endif
