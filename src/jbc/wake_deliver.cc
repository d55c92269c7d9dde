// wake_deliver.cc - one delivery wake-up datagram to the job controller.
//
// os_wake_deliver builds the datagram (JBC_REQUEST, laid out in vorl/jbc.h)
// in the caller's own storage and sends its packet_length bytes to the job
// controller on the process's wake-up socket, set up on first use.  In
// queue cache mode 2 the job controller learns of new work through its
// line protocol, and nothing is sent.  The set-up and the send are made
// under os_wake_deliver_mutex.  No datagram is sent twice.
//
// Interface (vorl/jbc.h): os_wake_deliver.  Results: 1 sent or not needed,
// -2 not sent.
//
// Diagnostics: with os_environment.debug, "OS_WAKE_DELIVER called for
// channel "..."." and the four text lengths, then the packet as "/"
// separated fields with each NUL of the strings shown as "#".  Errors
// through os_write_error_message: "JBC: os_wake_deliver: packet buffer size
// too large, size = N", "JBC: os_wake_deliver: Failed sendto()", and the
// set-up's lines (wake_setup.cc).
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "jbc/wake_socket.h"
#include "vorl/jbc.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/lookaside.h"

namespace {

// The text of a counted string, its length held to [0, capacity].
template <class S>
std::string_view text_of(const S *s, int32_t capacity) {
    if (s == nullptr || s->length <= 0) return {};
    return {s->body, static_cast<size_t>(s->length > capacity ? capacity : s->length)};
}

// The channel name up to its first blank (or NUL), at most 32 characters.
std::string_view channel_name(const char *chancode) {
    size_t n = 0;
    while (n < 32 && chancode[n] != ' ' && chancode[n] != '\0') ++n;
    return {chancode, n};
}

int32_t reduced_max_prio(int32_t max_prio) {
    const int32_t rest = max_prio % 1000;
    return rest > 0 ? rest : 999;
}

struct wake_texts {
    std::string_view queuename, start_id, name_filter, aftertime;
};

void trace_call(std::string_view channel, const wake_texts &t) {
    os_write_message("OS_WAKE_DELIVER called for channel \"%.*s\".", static_cast<int>(channel.size()),
                     channel.data());
    os_write_message("os_wake_deliver: queuename len = %d", static_cast<int>(t.queuename.size()));
    os_write_message("os_wake_deliver: start_id len = %d", static_cast<int>(t.start_id.size()));
    os_write_message("os_wake_deliver: name_filter len = %d", static_cast<int>(t.name_filter.size()));
    os_write_message("os_wake_deliver: aftertime len = %d", static_cast<int>(t.aftertime.size()));
}

void trace_packet(const JBC_REQUEST &r, std::string_view channel) {
    const int32_t n = r.packet_length - JBC_HEADER_LENGTH;
    std::string strings(r.strings, static_cast<size_t>(n));
    for (char &c : strings)
        if (c == '\0') c = '#';
    char head[160];
    std::snprintf(head, sizeof head, "/%d/%d/%d/%d/%d/%d/%d/%d/%d/", r.packet_length, r.dopoll, r.numberofjobs,
                  r.min_prio, r.max_prio, r.off_queuename, r.off_start_id, r.off_name_filter, r.off_aftertime);
    std::string text = head;
    text.append(channel).append("/").append(r.start_time, sizeof r.start_time).append("/");
    text.append(strings).append("/");
    os_write_message("os_wake_deliver: packet send is \"%.*s\"", static_cast<int>(text.size()), text.data());
}

// Appends one text and its NUL to the strings area at *at.
void put_text(JBC_REQUEST &r, int32_t *at, std::string_view text) {
    if (!text.empty()) std::memcpy(r.strings + *at, text.data(), text.size());
    *at += static_cast<int32_t>(text.size()) + 1;
}

// Fills the datagram; false (after its line) when the strings do not fit.
bool build_request(JBC_REQUEST &r, const char *chancode, const char *start_time, const wake_texts &t,
                   int32_t dopoll, int32_t numberofjobs, int32_t min_prio, int32_t max_prio) {
    r.dopoll = dopoll;
    r.numberofjobs = numberofjobs;
    r.min_prio = min_prio;
    r.max_prio = reduced_max_prio(max_prio);
    const auto q = static_cast<int32_t>(t.queuename.size()), s = static_cast<int32_t>(t.start_id.size()),
               f = static_cast<int32_t>(t.name_filter.size()), a = static_cast<int32_t>(t.aftertime.size());
    r.off_queuename = 0;
    r.off_start_id = q + 1;
    r.off_name_filter = q + s + 2;
    r.off_aftertime = q + s + f + 3;
    const int32_t used = q + s + f + a + 4;
    if (used > JBC_STRINGS_ROOM) {
        os_write_error_message(FALSE, "JBC: os_wake_deliver: packet buffer size too large, size = %d", used);
        return false;
    }
    std::memcpy(r.chancode, chancode, sizeof r.chancode);
    std::memcpy(r.start_time, start_time, sizeof r.start_time);
    std::memset(r.strings, 0, sizeof r.strings);
    int32_t at = 0;
    for (std::string_view text : {t.queuename, t.start_id, t.name_filter, t.aftertime}) put_text(r, &at, text);
    r.packet_length = JBC_HEADER_LENGTH + used;
    return true;
}

// Steps after the lock: set-up, build, trace, send.
int32_t wake_locked(const char *chancode, const char *start_time, const wake_texts &t, int32_t dopoll,
                    int32_t numberofjobs, int32_t min_prio, int32_t max_prio) {
    const std::string_view channel = channel_name(chancode);
    if (os_environment.debug) trace_call(channel, t);
    if (vorl::jbc::sockfd < 0 && os_init_deliver() < 0) return -2;
    JBC_REQUEST request{};
    if (!build_request(request, chancode, start_time, t, dopoll, numberofjobs, min_prio, max_prio)) return -2;
    if (os_environment.debug) trace_packet(request, channel);
    const ssize_t sent =
        sendto(vorl::jbc::sockfd, &request, static_cast<size_t>(request.packet_length), 0,
               reinterpret_cast<const struct sockaddr *>(&vorl::jbc::serv_addr), sizeof vorl::jbc::serv_addr);
    if (sent != request.packet_length) {
        os_write_error_message(FALSE, "JBC: os_wake_deliver: Failed sendto()");
        return -2;
    }
    return 1;
}

}  // namespace

extern "C" int32_t os_wake_deliver(const char *chancode, const vstring *queuename, const shortvstring *aftertime,
                                   int32_t, int32_t dopoll, int32_t numberofjobs, int32_t min_prio,
                                   int32_t max_prio, const char *start_time, const vstring *start_id,
                                   const vstring *name_filter) {
    if (os_environment.queue_cache_mode == 2) return 1;
    const wake_texts texts{text_of(queuename, VSTRING_CAPACITY), text_of(start_id, VSTRING_CAPACITY),
                           text_of(name_filter, VSTRING_CAPACITY), text_of(aftertime, SHORTVSTRING_CAPACITY)};
    os_lock_mutex(&os_wake_deliver_mutex);
    const int32_t result = wake_locked(chancode, start_time, texts, dopoll, numberofjobs, min_prio, max_prio);
    os_unlock_mutex(&os_wake_deliver_mutex);
    return result;
}
