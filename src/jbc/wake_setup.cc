// wake_setup.cc - the job controller's address and the wake-up socket.
//
// os_init_deliver reads the tailor option VORL_JBC_SERVICE, "host:port".
// A value holding a letter names its host, which is looked up with
// wkt_gethostbyname (first address of the answer); otherwise the host is a
// dotted IPv4 address.  It then creates an IPv4 datagram socket as sockfd
// and binds it to any local address and a port the system picks.  The
// address and the socket are kept for the life of the process; a later
// change of the option has no effect, and a call while the socket exists
// reports it ready.  A set-up that failed before the socket existed is
// tried again by the next call.
//
// Interface (vorl/jbc.h): os_init_deliver; the state sockfd and serv_addr
// (wake_socket.h).  The caller holds os_wake_deliver_mutex.
//
// Diagnostics, one line each through os_write_error_message, and -1:
// "JBC: os_init_deliver: No port in VORL_JBC_SERVICE value "..."" (no ":"
// or no port number 1 to 65535 behind it; an unset option resolves to its
// own name and ends here), "... Failed wkt_gethostbyname() - N" (the
// resolver's error), "... Failed inet_addr()", "... Failed socket()",
// "... Failed bind()" (the socket is kept and used by later sends).
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "jbc/wake_socket.h"
#include "vorl/jbc.h"
#include "vorl/os/debug.h"
#include "vorl/os/tailor.h"
#include "vorl/wkt.h"

namespace vorl::jbc {

int sockfd = -1;
struct sockaddr_in serv_addr;

namespace {

std::string_view text_of(const vstring &v) {
    const int32_t n = v.length < 0 ? 0 : (v.length > VSTRING_CAPACITY ? VSTRING_CAPACITY : v.length);
    return {v.body, static_cast<size_t>(n)};
}

// The decimal port 1 to 65535 in host order, or 0 when the text is none.
int port_of(std::string_view text) {
    if (text.empty() || text.size() > 5) return 0;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

bool holds_letter(std::string_view text) {
    for (char c : text)
        if (std::isalpha(static_cast<unsigned char>(c))) return true;
    return false;
}

// The host's IPv4 address in network order into *address; false after
// the failure's line.
bool host_address(const std::string &host, bool named, in_addr_t *address) {
    if (named) {
        int32_t error = 0;
        const struct hostent *h = wkt_gethostbyname(host.c_str(), &error);
        if (h != nullptr && (h->h_addrtype != AF_INET || h->h_length != 4 || h->h_addr_list == nullptr ||
                             h->h_addr_list[0] == nullptr)) {
            h = nullptr;
            error = 4;  // known, but no IPv4 address
        }
        if (h == nullptr) {
            os_write_error_message(FALSE, "JBC: os_init_deliver: Failed wkt_gethostbyname() - %d", error);
            return false;
        }
        std::memcpy(address, h->h_addr_list[0], 4);
        return true;
    }
    *address = inet_addr(host.c_str());
    if (*address == INADDR_NONE) {
        os_write_error_message(FALSE, "JBC: os_init_deliver: Failed inet_addr()");
        return false;
    }
    return true;
}

// Creates sockfd and binds it; -1 after the failure's line.
int32_t open_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        os_write_error_message(FALSE, "JBC: os_init_deliver: Failed socket()");
        return -1;
    }
    sockfd = fd;
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(&local), sizeof local) < 0) {
        os_write_error_message(FALSE, "JBC: os_init_deliver: Failed bind()");
        return -1;
    }
    return 0;
}

}  // namespace

}  // namespace vorl::jbc

extern "C" int32_t os_init_deliver(void) {
    using namespace vorl::jbc;
    if (sockfd >= 0) return 0;
    vstring value;
    os_get_tailors("VORL_JBC_SERVICE", &value);
    const std::string_view text = text_of(value);
    const size_t colon = text.find(':');
    const int port = colon == std::string_view::npos ? 0 : port_of(text.substr(colon + 1));
    if (port == 0) {
        os_write_error_message(FALSE, "JBC: os_init_deliver: No port in VORL_JBC_SERVICE value \"%.*s\"",
                               static_cast<int>(text.size()), text.data());
        return -1;
    }
    in_addr_t address = 0;
    if (!host_address(std::string(text.substr(0, colon)), holds_letter(text), &address)) return -1;
    std::memset(&serv_addr, 0, sizeof serv_addr);
    serv_addr.sin_family = AF_INET;
    serv_addr.sin_addr.s_addr = address;
    serv_addr.sin_port = htons(static_cast<uint16_t>(port));
    return open_socket();
}
