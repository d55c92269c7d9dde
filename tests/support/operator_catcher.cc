// operator_catcher.cc - the datagram socket behind OperatorCatcher.

#include "support/operator_catcher.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vorl::test {

// Binds a Unix datagram socket inside the object's own temporary directory, for next() and drain()
// to read from. Any failure leaves fd_ at -1, which makes next() return nothing and the destructor
// skip the close.
DatagramSink::DatagramSink() : path_(dir_.file("log")) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(addr.sun_path)) {
        ADD_FAILURE() << "socket path too long: " << path_;
        return;
    }
    // The size test above refuses a path that fills sun_path, so the terminating zero fits too.
    strcpy(addr.sun_path, path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ADD_FAILURE() << "bind " << path_ << ": " << strerror(errno);
        close(fd_);
        fd_ = -1;
    }
}

DatagramSink::~DatagramSink() {
    if (fd_ >= 0) close(fd_);
}

std::optional<std::string> DatagramSink::next(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A time-out gives 0 and an error -1, so both end here as no datagram.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

// With a zero time-out next() does not wait, so the loop ends once the queue is empty.
std::vector<std::string> DatagramSink::drain() {
    std::vector<std::string> all;
    while (auto d = next(std::chrono::milliseconds(0))) all.push_back(*d);
    return all;
}

}  // namespace vorl::test
