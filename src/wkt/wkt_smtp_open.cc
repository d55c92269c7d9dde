// wkt_smtp_open.cc - the SMTP client's connection to a host.
//
// wkt_smtp_open opens a TCP connection to a host, given by name (tried at
// each of its addresses in turn, as many as allowed) or as a bracketed
// IPv4 literal, optionally from a chosen local interface address, waiting
// at most the time-out for each connect.  The transport information names
// both ends ("TCP|local|port|remote|port"), or after a failed connect the
// interface address, an empty local port and the remote end.  Every
// message of the way goes into the reason text, a line each (with the
// error line "    Error: ..." appended where the message has one), and to
// the thread's log when the operating-system environment's debug_tcp is
// set.
//
// Only IPv4 literals are known: "[IPv6:...]" and every other text that is
// not four dotted decimal numbers below 256 is refused as a bad literal.
//
// Interface (vorl/wkt.h): wkt_smtp_open.
// Diagnostics: the reply value (9 connected, 136 try again later, 216 no
// such host), the reason text and the transport information.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/os/environment.h"
#include "vorl/wkt.h"
#include "vorl/wkt_log.h"
#include "vorl/wkt_socket.h"

namespace {

constexpr int32_t kConnected = 9;
constexpr int32_t kTryAgain = 136;
constexpr int32_t kNoSuchHost = 216;
constexpr int32_t kHostNotFound = 1;
constexpr int32_t kNoData = 4;
constexpr int32_t kMaxHostLength = 251;
constexpr int32_t kMaxInterfaceLength = 63;

// The connection's reason text and its debug copy.
struct Notes {
    bigvstring *why;

    void add(bool with_errno, const char *format, ...) __attribute__((format(printf, 3, 4))) {
        const int saved = errno;
        char line[600];
        va_list ap;
        va_start(ap, format);
        vsnprintf(line, sizeof line, format, ap);
        va_end(ap);
        char copy[WKT_MESSAGE_COPY_SIZE];
        errno = saved;
        wkt_write_message_cond(os_environment.debug_tcp, copy, with_errno, "%s", line);
        if (why == nullptr) return;
        std::string text = copy;
        text += "\n";
        const int32_t room = BIGVSTRING_CAPACITY - why->length;
        const int32_t n = std::min(room, static_cast<int32_t>(text.size()));
        if (n > 0) memcpy(why->body + why->length, text.data(), static_cast<size_t>(n));
        why->length += std::max(n, 0);
        why->body[why->length] = '\0';
        errno = saved;
    }
};

void set_text(vstring *v, const std::string &text) {
    if (v == nullptr) return;
    const size_t n = std::min(text.size(), static_cast<size_t>(VSTRING_CAPACITY));
    memcpy(v->body, text.data(), n);
    v->body[n] = '\0';
    v->length = static_cast<int32_t>(n);
}

// A bracketed literal's text: only digits and exactly three dots, no
// number of 256 or more.
bool literal_format_ok(std::string_view text) {
    int dots = 0;
    int value = 0;
    for (char c : text) {
        if (c == '.') {
            dots++;
            value = 0;
        } else if (isdigit(static_cast<unsigned char>(c))) {
            value = value * 10 + (c - '0');
            if (value >= 256) return false;
        } else {
            return false;
        }
    }
    return dots == 3;
}

std::string dotted(in_addr_t address) {
    char text[16];
    in_addr a{};
    a.s_addr = address;
    return wkt_inet_ntoa(a, text);
}

struct Target {
    std::vector<in_addr_t> addresses;
    bool from_lookup = false;
};

// The host's addresses, or -2 with the resolver's code.
int32_t resolve(const char *host, Target &target, int32_t *code, Notes &notes) {
    if (host[0] == '[') {
        std::string_view text(host + 1);
        text = text.substr(0, text.find(']'));
        if (!literal_format_ok(text)) {
            notes.add(false, "TCP active open: Bad domain literal format");
            *code = kNoData;
            return -2;
        }
        const in_addr_t address = wkt_inet_addr(std::string(text).c_str());
        if (address == INADDR_NONE) {
            notes.add(false, "TCP active open: Failed wkt_inet_addr()");
            *code = kNoData;
            return -2;
        }
        target.addresses.push_back(address);
        return 0;
    }
    const struct hostent *h = wkt_gethostbyname(host, code);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_length != 4 || h->h_addr_list == nullptr ||
        h->h_addr_list[0] == nullptr) {
        notes.add(false, "TCP active open: Failed gethostbyname(), resolver errno = %d", *code);
        return -2;
    }
    for (char **a = h->h_addr_list; *a != nullptr; a++) {
        in_addr_t address;
        memcpy(&address, *a, 4);
        target.addresses.push_back(address);
    }
    target.from_lookup = true;
    return 0;
}

// One connect to address from the interface: the descriptor, or -1.
int connect_once(in_addr_t interface, in_addr_t address, int port, uint32_t seconds, vstring *transport, Notes &notes) {
    const int sd = wkt_socket(AF_INET, SOCK_STREAM, 0);
    if (sd < 0) {
        notes.add(true, "TCP active open: Failed socket()");
        return -1;
    }
    wkt_set_timeout(sd, seconds);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = interface;
    if (wkt_bind(sd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        notes.add(true, "TCP active open: Unable to bind to interface address");
        wkt_close(sd);
        return -1;
    }
    const std::string remote = dotted(address);
    if (os_environment.debug_tcp) notes.add(false, "TCP active open: Trying to connect to %s", remote.c_str());
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = address;
    if (wkt_connect(sd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        notes.add(true, "TCP active open: Failed connect()");
        set_text(transport, "TCP|" + dotted(interface) + "||" + remote + "|" + std::to_string(port));
        wkt_close(sd);
        return -1;
    }
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    if (wkt_getsockname(sd, reinterpret_cast<sockaddr *>(&mine), &length) != 0)
        notes.add(true, "TCP active open: Failed getsockname()");
    set_text(transport, "TCP|" + dotted(mine.sin_addr.s_addr) + "|" + std::to_string(ntohs(mine.sin_port)) + "|" +
                            remote + "|" + std::to_string(port));
    return sd;
}

}  // namespace

int32_t wkt_smtp_open(int32_t *scontext, int32_t *sd, vstring *host, const vstring *, const vstring *,
                      const vstring *interface_address, int32_t timeout, bigvstring *why, vstring *transportinfo,
                      vstring *applicationinfo, int32_t, int32_t port, int32_t further) {
    set_text(applicationinfo, "");
    set_text(transportinfo, "");
    if (why != nullptr) {
        why->length = std::clamp(why->length, 0, BIGVSTRING_CAPACITY);
        why->body[why->length] = '\0';
    }
    Notes notes{why};
    std::string name;
    if (host != nullptr) {
        host->length = std::clamp(host->length, 0, kMaxHostLength);
        host->body[host->length] = '\0';
        for (int32_t i = 0; i < host->length; i++)
            host->body[i] = static_cast<char>(tolower(static_cast<unsigned char>(host->body[i])));
        name.assign(host->body, static_cast<size_t>(host->length));
    }
    if (os_environment.debug_tcp) wkt_write_message(nullptr, FALSE, "os_smtp_open: Connecting to %s", name.c_str());
    in_addr_t interface = INADDR_ANY;
    if (interface_address != nullptr && interface_address->length > 0) {
        const std::string text(interface_address->body,
                               static_cast<size_t>(std::min(interface_address->length, kMaxInterfaceLength)));
        interface = wkt_inet_addr(text.c_str());
        if (os_environment.debug_tcp)
            wkt_write_message(nullptr, FALSE, "                using interface address %s", text.c_str());
    }

    int32_t code = 0;
    int32_t result = -1;
    Target target;
    if (resolve(name.c_str(), target, &code, notes) != 0) {
        result = -2;
    } else {
        const size_t tries = target.from_lookup ? static_cast<size_t>(std::max(further, 0)) + 1 : 1;
        for (size_t i = 0; i < target.addresses.size() && i < tries && result < 0; i++)
            result = connect_once(interface, target.addresses[i], port,
                                  static_cast<uint32_t>(std::max(timeout, 0)) * 60, transportinfo, notes);
    }
    if (scontext != nullptr) *scontext = result;
    if (sd != nullptr) *sd = result;
    if (result >= 0) {
        const int on = 1;
        wkt_setsockopt(result, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return kConnected;
    }
    if (result == -1) return kTryAgain;
    return code == kHostNotFound || code == kNoData ? kNoSuchHost : kTryAgain;
}
