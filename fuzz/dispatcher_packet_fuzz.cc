// dispatcher_packet_fuzz.cc - the dispatcher packet reader on random
// streams.
//
// The first byte picks the reader's buffer size and whether it asks for
// descriptors.  The rest is cut into pieces: a flag byte (its low two bits
// the number of descriptors, of the null device, that go with the piece
// in one control message), a length byte and that many bytes.  Every
// piece goes into one end of a stream socket pair in one sendmsg, the
// writing side is shut, and comm_read_packet reads the other end until it
// fails.  Each packet read fits the buffer and holds its command byte;
// a descriptor given back is one the process did not have before; the
// reads end within one per byte sent (plus the one that fails); and once
// both ends are closed no descriptor is left over.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_pieces.h"
#include "vorl/dispatcher_packets.h"

namespace {

using vorl::fuzz::check;
using vorl::fuzz::open_descriptors;

// One piece with its descriptors; false when the socket took none of it.
bool send_piece(int sd, const std::vector<uint8_t> &bytes, int fds) {
    std::vector<int> opened;
    for (int i = 0; i < fds; ++i) opened.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    struct iovec iov = {const_cast<uint8_t *>(bytes.data()), bytes.size()};
    struct msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(3 * sizeof(int))];
    if (fds > 0) {
        m.msg_control = control;
        m.msg_controllen = CMSG_SPACE(static_cast<size_t>(fds) * sizeof(int));
        struct cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(static_cast<size_t>(fds) * sizeof(int));
        memcpy(CMSG_DATA(c), opened.data(), static_cast<size_t>(fds) * sizeof(int));
    }
    const ssize_t n = sendmsg(sd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    for (int fd : opened) close(fd);
    return n > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int sizes[] = {4, 256, 400, DISPATCHER_PACKET_MAX};
    vorl::fuzz::ByteReader in{data, size};
    const uint8_t mode = in.byte();
    const int buffer_size = sizes[mode & 3];
    const bool want_fd = (mode & 4) != 0;

    const int before = open_descriptors();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    size_t sent = 0;
    while (in.n > 0) {
        const uint8_t flags = in.byte();
        std::vector<uint8_t> bytes(in.byte());
        for (auto &b : bytes) b = in.byte();
        if (bytes.empty()) bytes.push_back(flags);
        if (!send_piece(pair[0], bytes, flags & 3)) break;
        sent += bytes.size();
    }
    shutdown(pair[0], SHUT_WR);

    std::vector<uint8_t> buffer(static_cast<size_t>(buffer_size));
    size_t reads = 0;
    for (;;) {
        check(++reads <= sent + 1);
        int fd = -2;
        const int n = comm_read_packet(pair[1], buffer.data(), buffer_size, want_fd ? &fd : nullptr);
        check(!want_fd || fd == -1 || fd >= 0);
        if (n < 0) {
            check(fd == -1 || !want_fd);
            break;
        }
        check(n >= 1 && n <= buffer_size);
        if (want_fd && fd >= 0) {
            check(buffer[0] == INCOMING || buffer[0] == INCOMING_TRACE || buffer[0] == INCOMING_TLS);
            close(fd);
        }
    }
    close(pair[0]);
    close(pair[1]);
    check(open_descriptors() == before);
    return 0;
}
