// packets.cc - the worker's end of the master connection: finding and
// connecting to the master, the packets in both directions, descriptor
// passing and the announcing packets.
//
// A packet: a 16-bit length in host order counting the whole packet, the
// command byte, the payload; at most 4500 bytes (1024 when a descriptor
// travels with it, as one SCM_RIGHTS control message of the same sendmsg).
//
// The stream may deliver a packet in pieces and several threads send on
// one connection, so a sender holds the send lock until the whole packet
// is out, and the reader gathers the packet until its length is complete.
// The reader first peeks to learn the length: a packet that does not fit
// the caller's buffer is left in the socket.  A length below 3 (no
// command byte) or above 4500 is a protocol error.  When the first piece
// holds a single byte the length cannot be peeked; that byte is then read
// and a packet that turns out not to fit is a protocol error as well.
//
// Only INCOMING, INCOMING_TRACE and INCOMING_TLS bring a descriptor, and
// only one; any other descriptor that comes along is closed.
//
// The master must run as root or as the worker's own user (its
// credentials on the connected socket); a listener of anyone else is not
// served.
//
// Interface (vorl/dispatcher_packets.h): master_socket, comm_get_queue_dir,
// comm_connect, comm_connect_master, comm_send_hello(_master),
// comm_send_whoami(_master), comm_send_packet(_master),
// comm_send_packet_fd(_master), comm_read_packet(_master), comm_close,
// comm_close_master, comm_check_dispatcher, comm_set_dispatcher.
// Diagnostics: "Connecting to %s..." (0x100); send and read errors
// (0x200); packet dumps and "packet is too large" (0x400); a master of
// another user (always).
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "dispatcher/debug_internal.h"
#include "vorl/dispatcher_packets.h"
#include "vorl/os/tailor.h"
#include "vorl/wkt_socket.h"

int master_socket = -1;

namespace {

using vorl::dispatcher::dump_bytes;
using vorl::dispatcher::global_guard;

constexpr int kHeader = 3;        // length and command
constexpr int kControlFds = 8;    // descriptors one control message is read with
std::mutex send_lock;

std::string master_name(const char *identity) { return std::string(comm_get_queue_dir()) + identity + ".socket"; }

bool fill_address(struct sockaddr_un *a, const std::string &name) {
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (name.size() >= sizeof a->sun_path) return false;
    memcpy(a->sun_path, name.data(), name.size());
    return true;
}

// The worker's own name, bound and removed again at once.
bool bind_worker(int sd, const char *identity) {
    char name[sizeof(sockaddr_un::sun_path) + 64];
    snprintf(name, sizeof name, "%s.%s.slave.%d", comm_get_queue_dir(), identity, static_cast<int>(getpid()));
    struct sockaddr_un a;
    if (!fill_address(&a, name)) return false;
    unlink(name);
    if (wkt_bind(sd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) return false;
    unlink(name);
    return true;
}

// Root or our own user at the other end.
bool trusted_peer(int sd, const std::string &name) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(sd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (cred.uid == 0 || cred.uid == getuid() || cred.uid == geteuid()) return true;
    dispatcher_DEBUG(DISP_DEBUG_ALWAYS, "comm_connect: %s belongs to user %d, not served", name.c_str(),
                     static_cast<int>(cred.uid));
    return false;
}

bool carries_descriptor(int command) {
    return command == INCOMING || command == INCOMING_TRACE || command == INCOMING_TLS;
}

// Sends all of message, the control message with the first piece only.
int send_whole(int sd, struct msghdr *message, size_t total) {
    std::lock_guard<std::mutex> held(send_lock);
    size_t sent = 0;
    struct iovec *iov = message->msg_iov;
    const auto *base = static_cast<const unsigned char *>(iov->iov_base);
    while (sent < total) {
        iov->iov_base = const_cast<unsigned char *>(base + sent);
        iov->iov_len = total - sent;
        const ssize_t n = wkt_sendmsg(sd, message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                struct pollfd p = {sd, POLLOUT, 0};
                if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return -1;
        }
        sent += static_cast<size_t>(n);
        message->msg_control = nullptr;
        message->msg_controllen = 0;
    }
    return static_cast<int>(sent);
}

int send_packet(int sd, int command, const void *payload, int length, const int *fd) {
    const int limit = (fd != nullptr ? DISPATCHER_PACKET_FD_MAX : DISPATCHER_PACKET_MAX) - kHeader;
    if (length < 0 || length > limit || (payload == nullptr && length > 0)) {
        dispatcher_DEBUG(DISP_DEBUG_ERRORS, "comm_send: payload of %d bytes not sent, conn %d", length, sd);
        return -1;
    }
    unsigned char packet[DISPATCHER_PACKET_MAX];
    const uint16_t total = static_cast<uint16_t>(length + kHeader);
    memcpy(packet, &total, 2);
    packet[2] = static_cast<unsigned char>(command);
    if (length > 0) memcpy(packet + kHeader, payload, static_cast<size_t>(length));
    {
        global_guard held(__FILE__, __LINE__);
        char head[64];
        snprintf(head, sizeof head, "comm_send: conn %d, buffer (%d) ", sd, total);
        dump_bytes(head, packet, total);
        if (fd != nullptr && *fd != -1)
            dispatcher_DEBUG(DISP_DEBUG_DUMPS, "comm_send: packet sent included socket descriptor %d", *fd);
    }
    struct iovec iov = {packet, total};
    struct msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    if (fd != nullptr && *fd != -1) {
        memset(control, 0, sizeof control);
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        struct cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), fd, sizeof(int));
    }
    const int rc = send_whole(sd, &message, total);
    if (rc < 0) dispatcher_DEBUG(DISP_DEBUG_ERRORS, "comm_send: error %d sending packet (%s)", errno, strerror(errno));
    return rc;
}

// Announcing packets: int32 0, int32 process id, then each text as one
// length byte and its bytes (cut to 255, so the byte counts them).
int send_identity(int sd, int command, const char *service, const char *tag) {
    unsigned char payload[8 + 2 * 256];
    const int32_t zero = 0, pid = static_cast<int32_t>(getpid());
    memcpy(payload, &zero, 4);
    memcpy(payload + 4, &pid, 4);
    int n = 8;
    auto put = [&](const char *text) {
        const size_t len = text != nullptr ? strnlen(text, 255) : 0;
        payload[n++] = static_cast<unsigned char>(len);
        if (len > 0) memcpy(payload + n, text, len);
        n += static_cast<int>(len);
    };
    put(service);
    if (command == HELLO) put(tag);
    return comm_send_packet(sd, command, payload, n);
}

// Keeps the first wanted descriptor of a control message in *kept and
// closes every other one.
void take_descriptors(struct msghdr *message, int *kept, bool wanted) {
    for (struct cmsghdr *c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (wanted && *kept == -1) {
                *kept = fd;
            } else {
                close(fd);
            }
        }
    }
}

// Reads exactly length bytes into bytes; descriptors as take_descriptors.
// 0, or -1 at an error or the end of the stream.
int read_exactly(int sd, unsigned char *bytes, int length, int *kept, bool wanted) {
    int got = 0;
    while (got < length) {
        struct iovec iov = {bytes + got, static_cast<size_t>(length - got)};
        alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(kControlFds * sizeof(int))];
        struct msghdr message = {};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = wkt_recvmsg(sd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n > 0 || message.msg_controllen > 0) take_descriptors(&message, kept, wanted);
        if (n <= 0) return -1;
        got += static_cast<int>(n);
    }
    return 0;
}

void refuse_too_large(int sd, int length, int size, const unsigned char *head, int have) {
    unsigned char b[6] = {};
    memcpy(b, head, static_cast<size_t>(have < 6 ? have : 6));
    dispatcher_DEBUG(DISP_DEBUG_DUMPS, "comm_read: packet is too large, conn %d", sd);
    dispatcher_DEBUG(DISP_DEBUG_DUMPS, "comm_read: in size %d, buff size %d", length, size);
    dispatcher_DEBUG(DISP_DEBUG_DUMPS, "comm_read: %02x %02x %02x %02x %02x %02x...", b[0], b[1], b[2], b[3], b[4],
                     b[5]);
}

// The packet's length from a peek, or from its first two bytes read when
// only one byte can be peeked (*consumed then says how many were read).
// -1 when the stream failed or ended.
int packet_length(int sd, unsigned char *packet, int *consumed, int *kept) {
    struct iovec iov = {packet, DISPATCHER_PACKET_MAX};
    struct msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    ssize_t n;
    do {
        n = wkt_recvmsg(sd, &message, MSG_PEEK);
    } while (n < 0 && (errno == EINTR || errno == EAGAIN));
    if (n < 0) {
        dispatcher_DEBUG(DISP_DEBUG_ERRORS, "comm_read: error %d reading packet, conn %d (%s)", errno, sd,
                         strerror(errno));
        return -1;
    }
    *consumed = 0;
    if (n == 1) {
        n = read_exactly(sd, packet, 2, kept, true) == 0 ? 2 : 0;
        *consumed = static_cast<int>(n);
    }
    if (n < 2) {
        dispatcher_DEBUG(DISP_DEBUG_ERRORS, "comm_read: error reading packet, conn %d", sd);
        return -1;
    }
    uint16_t length;
    memcpy(&length, packet, 2);
    return length;
}

}  // namespace

const char *comm_get_queue_dir(void) {
    static char dir[256];
    static std::once_flag once;
    std::call_once(once, [] {
        vstring value;
        if (!os_get_tailors("VORL_LOCKS", &value) || value.length <= 0) return;
        std::string d(value.body, static_cast<size_t>(value.length));
        if (d.back() != '/') d += '/';
        snprintf(dir, sizeof dir, "%s", d.c_str());
    });
    return dir;
}

int comm_connect(const char *identity) {
    if (identity == nullptr) return -1;
    const int sd = wkt_socket(AF_UNIX, SOCK_STREAM, 0);
    if (sd < 0) return -1;
    const std::string name = master_name(identity);
    struct sockaddr_un a;
    bool ok = bind_worker(sd, identity) && fill_address(&a, name);
    if (ok) {
        dispatcher_DEBUG(DISP_DEBUG_CONNECT, "Connecting to %s...", name.c_str());
        ok = wkt_connect(sd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 && trusted_peer(sd, name);
    }
    if (!ok) {
        close(sd);
        return -1;
    }
    wkt_set_timeout(sd, 0);
    wkt_set_blocking(sd);
    dispatcher_DEBUG(DISP_DEBUG_CONNECTED, "Connected to %s", name.c_str());
    return sd;
}

int comm_connect_master(const char *identity) {
    master_socket = comm_connect(identity);
    return master_socket;
}

int comm_send_hello(int sd, const char *service, const char *tag) { return send_identity(sd, HELLO, service, tag); }

int comm_send_hello_master(const char *service, const char *tag) { return comm_send_hello(master_socket, service, tag); }

int comm_send_whoami(int sd, const char *service) { return send_identity(sd, WHOAMI, service, nullptr); }

int comm_send_whoami_master(const char *service) { return comm_send_whoami(master_socket, service); }

int comm_send_packet(int sd, int command, const void *payload, int length) {
    return send_packet(sd, command, payload, length, nullptr);
}

int comm_send_packet_master(int command, const void *payload, int length) {
    return comm_send_packet(master_socket, command, payload, length);
}

int comm_send_packet_fd(int sd, int command, const void *payload, int length, const int *fd) {
    static const int none = -1;
    return send_packet(sd, command, payload, length, fd != nullptr ? fd : &none);
}

int comm_send_packet_fd_master(int command, const void *payload, int length, const int *fd) {
    return comm_send_packet_fd(master_socket, command, payload, length, fd);
}

int comm_read_packet(int sd, void *buffer, int size, int *fd) {
    if (fd != nullptr) *fd = -1;
    unsigned char packet[DISPATCHER_PACKET_MAX];
    int consumed = 0, kept = -1;
    const int length = packet_length(sd, packet, &consumed, &kept);
    bool ok = length >= 0;
    if (ok && (length < kHeader || length > DISPATCHER_PACKET_MAX)) {
        if (length > DISPATCHER_PACKET_MAX) refuse_too_large(sd, length, size, packet, consumed > 0 ? consumed : 6);
        else dispatcher_DEBUG(DISP_DEBUG_ERRORS, "comm_read: bad packet length %d, conn %d", length, sd);
        ok = false;
    } else if (ok && (buffer == nullptr || length - 2 > size)) {
        refuse_too_large(sd, length, size, packet, consumed > 0 ? consumed : 6);
        ok = false;
    }
    if (ok) ok = read_exactly(sd, packet + consumed, length - consumed, &kept, true) == 0;
    if (ok && kept != -1 && (fd == nullptr || !carries_descriptor(packet[2]))) {
        close(kept);
        kept = -1;
    }
    if (!ok) {
        if (kept != -1) close(kept);
        return -1;
    }
    global_guard held(__FILE__, __LINE__);
    char head[64];
    snprintf(head, sizeof head, "comm_read: conn %d, buffer (%d) ", sd, length);
    dump_bytes(head, packet, length);
    if (kept != -1) {
        dispatcher_DEBUG(DISP_DEBUG_DUMPS, "comm_read: looks like we have a file descriptor");
        *fd = wkt_assign(kept);
    }
    memcpy(buffer, packet + 2, static_cast<size_t>(length - 2));
    if (kept != -1) dispatcher_DEBUG(DISP_DEBUG_DUMPS, "comm_read: packet read included socket descriptor %d", *fd);
    return length - 2;
}

int comm_read_packet_master(void *buffer, int size, int *fd) { return comm_read_packet(master_socket, buffer, size, fd); }

int comm_close(int sd) {
    if (sd == master_socket) master_socket = -1;
    wkt_shutdown(sd, SHUT_RDWR);
    return wkt_close(sd);
}

int comm_close_master(void) { return comm_close(master_socket); }

int comm_check_dispatcher(void) { return 0; }

void comm_set_dispatcher(void) {}
