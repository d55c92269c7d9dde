// smtp_wkt.cc - the ready-made SMTP callbacks over the socket layer.
//
// A channel program that speaks plain TCP hands these to the engines as
// its read, write, close and MX callbacks; the connection handle is the
// socket descriptor itself, (void *)(intptr_t)sd.  Time-outs come in
// whole minutes and become the descriptor's time-out in seconds (60 per
// minute, 0 no limit) before each read and write.
//
// The read callback reads once per call what has arrived, up to the
// capacity offered; a read that finds no data (the peer has closed) is
// tried again, and ten of them in a row give 136.  A failed read, the
// socket layer's time-out among them, gives 201: this callback never
// answers 137.  The write callback sends the whole buffer (the flush
// argument does not matter on a byte stream): 9 when every byte went
// out, else 201.  The close callback closes and answers 9 whatever the
// close gave.  The MX callback asks the MX lookup with the local
// channel's official host name and the machine's host name as the local
// names and hands back the exchangers in the lookup's order as a list of
// vstringl nodes.
//
// Interface (vorl/smtp/lines.h): smtp_wkt_read, smtp_wkt_write,
// smtp_wkt_close, smtp_wkt_getmx.
// Diagnostics: with the socket layer's TCP debugging (os_environment.
// debug_tcp) every failure, empty read and close is written to the debug
// output as "smtp_wkt_<call>: [0x<handle>] ..."; with a trace level above
// 1 also every read and write, followed by a hexadecimal and character
// dump of its bytes.  While the calling thread is marked by the line
// layer (an AUTH exchange is under way, smtp/dump_mark.h) the dump is one
// line of eight asterisks.  The MX callback: 216 when the resolver said
// the domain does not exist, 136 when it said to try again, 201 for any
// other failure, and 201 also when no list node could be had.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "smtp/dump_mark.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/os/environment.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"
#include "vorl/wkt.h"
#include "vorl/wkt_socket.h"

namespace {

constexpr rp_replyval kOk = 9;
constexpr rp_replyval kTryLater = 136;
constexpr rp_replyval kFailed = 201;
constexpr rp_replyval kNoSuchHost = 216;

constexpr int kReadTries = 10;
constexpr int32_t kMaxMxHosts = 32;
constexpr int32_t kMxBufferSize = 10240;
constexpr int32_t kDomainLength = 251;
constexpr int32_t kHostNameSize = 252;

constexpr int32_t kResolverHostNotFound = 1;
constexpr int32_t kResolverTryAgain = 2;

int descriptor_of(void *scontext) { return static_cast<int>(reinterpret_cast<intptr_t>(scontext)); }

unsigned long handle_number(void *scontext) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(scontext));
}

bool tcp_debug() { return os_environment.debug_tcp != 0; }

bool tcp_dump() { return tcp_debug() && os_environment.trace_level > 1; }

// The descriptor's time-out for a wait of timeout minutes; negative
// counts as no limit, and a huge one stops at the largest the layer keeps.
void set_minutes(int sd, int32_t timeout) {
    const uint64_t seconds = static_cast<uint64_t>(std::max(timeout, 0)) * 60;
    wkt_set_timeout(sd, static_cast<uint32_t>(std::min<uint64_t>(seconds, UINT32_MAX)));
}

// "<who>: [0x<handle>] <verb> <n> bytes" and the dump of the bytes, kept
// together on the debug output.
void dump(const char *who, void *scontext, const char *verb, const char *bytes, int32_t n) {
    const int saved = errno;
    lock_debug_mutex();
    debug_write_line("%s: [0x%08lx] %s %d bytes\n", who, handle_number(scontext), verb, n);
    if (vorl::smtp::dump_hidden) {
        bigvstring hidden;
        biginitstring(&hidden, vorl::smtp::kHidden, static_cast<int32_t>(strlen(vorl::smtp::kHidden)));
        smtp_debug_output_line(nullptr, &hidden);
    } else {
        segdump_string(bytes, n, -1, 0, nullptr, smtp_debug_output_line);
    }
    unlock_debug_mutex();
    errno = saved;
}

// One line of the callback's own, under TCP debugging.
void note(const char *who, void *scontext, const char *what) {
    if (!tcp_debug()) return;
    const int saved = errno;
    debug_write_line("%s: [0x%08lx] %s\n", who, handle_number(scontext), what);
    errno = saved;
}

// A new list node holding name, or null when none could be had.
vstringl *host_node(const char *name) {
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    if (node == nullptr) return nullptr;
    node->link = node->prev = nullptr;
    node->index = nullptr;
    initstring(&node->val, name, static_cast<int32_t>(strlen(name)));
    return node;
}

// The hosts as a list in their order; false (and no list) when a node
// could not be had.
bool host_list(char *const *hosts, int32_t count, vstringl **list) {
    vstringl *tail = nullptr;
    for (int32_t i = 0; i < count; i++) {
        vstringl *node = host_node(hosts[i] != nullptr ? hosts[i] : "");
        if (node == nullptr) {
            dispose_vstringl_list(list);
            return false;
        }
        node->prev = tail;
        (tail != nullptr ? tail->link : *list) = node;
        tail = node;
    }
    return true;
}

// The local channel's official host name into name (kHostNameSize bytes).
void local_channel_name(char *name) {
    name[0] = '\0';
    if (mm_local_channel == nullptr) return;
    const vstring &official = mm_local_channel->official_hostname;
    const int32_t n = std::clamp(official.length, 0, kHostNameSize - 1);
    memcpy(name, official.body, static_cast<size_t>(n));
    name[n] = '\0';
}

rp_replyval lookup_failure(int32_t res_errno) {
    if (res_errno == kResolverHostNotFound) return kNoSuchHost;
    if (res_errno == kResolverTryAgain) return kTryLater;
    return kFailed;
}

}  // namespace

rp_replyval smtp_wkt_write(void *scontext, const char *line_ptr, int32_t line_length, boolean flush,
                           int32_t timeout) {
    (void)flush;
    static const char kWho[] = "smtp_wkt_write";
    const int sd = descriptor_of(scontext);
    if (line_length < 0 || (line_ptr == nullptr && line_length > 0)) {
        note(kWho, scontext, "network write failed");
        return kFailed;
    }
    set_minutes(sd, timeout);
    const ssize_t sent = wkt_sendto(sd, line_ptr, static_cast<size_t>(line_length), 0, nullptr, 0);
    if (sent < 0) {
        note(kWho, scontext, "network write failed");
        return kFailed;
    }
    if (sent < line_length) {
        if (tcp_debug())
            debug_write_line("%s: [0x%08lx] network write incomplete, wrote %d expected %d\n", kWho,
                             handle_number(scontext), static_cast<int>(sent), line_length);
        return kFailed;
    }
    if (tcp_dump()) dump(kWho, scontext, "sent", line_ptr, line_length);
    return kOk;
}

rp_replyval smtp_wkt_read(void *scontext, char *line_ptr, int32_t *line_length, int32_t timeout, read_type what) {
    (void)what;
    static const char kWho[] = "smtp_wkt_read";
    const int sd = descriptor_of(scontext);
    if (line_length == nullptr) return kFailed;
    const int32_t capacity = line_ptr != nullptr ? std::max(*line_length, 0) : 0;
    *line_length = 0;
    set_minutes(sd, timeout);
    for (int tries = 1; tries <= kReadTries; tries++) {
        const ssize_t n = wkt_recvfrom(sd, line_ptr, static_cast<size_t>(capacity), 0, nullptr, nullptr);
        if (n > 0) {
            *line_length = static_cast<int32_t>(n);
            if (tcp_dump()) dump(kWho, scontext, "read", line_ptr, *line_length);
            return kOk;
        }
        if (n == -1) {
            note(kWho, scontext, "network read failed");
            return kFailed;
        }
        note(kWho, scontext,
             tries < kReadTries ? "network read returned no data, repeating read" : "network read returned no data");
    }
    return kTryLater;
}

rp_replyval smtp_wkt_close(void *scontext) {
    const int status = wkt_close(descriptor_of(scontext));
    if (tcp_debug()) debug_write_line("smtp_wkt_close: [0x%08lx] status %d\n", handle_number(scontext), status);
    return kOk;
}

rp_replyval smtp_wkt_getmx(const vstring *system, vstringl **mxlist, int32_t domain_mx) {
    (void)domain_mx;
    if (mxlist == nullptr) return kFailed;
    *mxlist = nullptr;
    char domain[kDomainLength + 1] = "";
    if (system != nullptr) {
        const int32_t n = std::clamp(system->length, 0, kDomainLength);
        memcpy(domain, system->body, static_cast<size_t>(n));
        domain[n] = '\0';
    }
    char channel_name[kHostNameSize];
    char machine_name[kHostNameSize];
    local_channel_name(channel_name);
    if (wkt_gethostname(machine_name, kHostNameSize) != 0) machine_name[0] = '\0';
    const char *const local_hosts[] = {channel_name, machine_name};

    char *hosts[kMaxMxHosts] = {};
    char buffer[kMxBufferSize];
    int32_t res_errno = 0;
    const int32_t count =
        wkt_getmxrr(domain, hosts, kMaxMxHosts, local_hosts, 2, buffer, kMxBufferSize, &res_errno);
    if (count < 0) return lookup_failure(res_errno);
    return host_list(hosts, std::min(count, kMaxMxHosts), mxlist) ? kOk : kFailed;
}
