// operator.cc - operator messages to the system log, and error texts.
//
// The one writer of operator messages: os_syslog sends a single datagram
// "<PRI>%VORL-W-message" (facility mail, the caller's priority 0..7, at
// most 252 characters of the message, its percent signs as they are) to
// the system log socket; the C library's logger is not used, so the
// socket's path is a setting of the build (fixed_path).  os_sndopr does the
// same under os_sndopr_mutex.  os_syslog_line sends a log line (the message
// and connection logs' system log copies) the same way, "<PRI>" and the
// line (at most 8192 characters) without the operator prefix, facility
// mail unless the priority carries a facility of its own.  The text is
// never a format.  Sending errors are ignored: the system log may be
// absent.
//
// Error texts: the system's description of an error number, or
// "(No formatted text for errno = N)" when it has none.  The descriptions
// are constant texts of the C library, so no shared buffer is needed.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>


#include "os/fixed_paths.h"
#include "os/error_text.h"
#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/lookaside.h"
#include "vorl/status.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

namespace vorl::os {

namespace {

constexpr int log_facility_mail = 2 << 3;

}  // namespace

const char *system_error_text(int error_number) {
    const char *text = strerrordesc_np(error_number);
    return (text != nullptr && *text != '\0') ? text : nullptr;
}

void set_no_text_message(vstring *buffer, int error_number) {
    initstrings(buffer, "(No formatted text for errno = ");
    catinteger(buffer, error_number, 10, 0);
    catchar(buffer, ')');
}

}  // namespace vorl::os

namespace {

// One datagram to the system log socket; errors are ignored.
void send_to_system_log(const char *datagram, size_t length) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const char *path = vorl::os::fixed_path(vorl::os::FixedPath::syslog_socket);
    if (path == nullptr || strlen(path) >= sizeof(addr.sun_path)) return;
    strcpy(addr.sun_path, path);

    const int saved = errno;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        (void)sendto(fd, datagram, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&addr),
                     sizeof(addr));
        close(fd);
    }
    errno = saved;
}

}  // namespace

extern "C" {

void os_syslog(const vstring *message, int32_t priority) {
    if (message == nullptr) return;
    const int32_t n = vorl::text_length(*message);
    if (n == 0) return;
    // "<PRI>%VORL-W-" and at most the 252 characters of a vstring.
    char datagram[16 + 8 + VSTRING_CAPACITY];
    int head = snprintf(datagram, sizeof datagram, "<%d>%%VORL-W-",
                        static_cast<int>(vorl::os::log_facility_mail | (priority & 7)));
    memcpy(datagram + head, message->body, static_cast<size_t>(n));
    send_to_system_log(datagram, static_cast<size_t>(head + n));
}

void os_syslog_line(const char *text, int32_t length, int32_t priority) {
    if (text == nullptr || length <= 0) return;
    const size_t n = static_cast<size_t>(length > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : length);
    const int value = (priority & ~7) != 0 ? (priority & 0x3ff) : (vorl::os::log_facility_mail | priority);
    char datagram[16 + BIGVSTRING_CAPACITY];
    const int head = snprintf(datagram, sizeof datagram, "<%d>", value);
    memcpy(datagram + head, text, n);
    send_to_system_log(datagram, static_cast<size_t>(head) + n);
}

void os_sndopr(const vstring *message, int32_t priority) {
    os_lock_mutex(&os_sndopr_mutex);
    os_syslog(message, priority);
    os_unlock_mutex(&os_sndopr_mutex);
}

int32_t os_errno(void) { return errno; }

void os_puterrmsg(vstring *buffer, int32_t error_number) {
    if (buffer == nullptr) return;
    if (const char *text = vorl::os::system_error_text(error_number)) initstrings(buffer, text);
    else vorl::os::set_no_text_message(buffer, error_number);
}

void caterrormessage(vstring *estring, int32_t error_number, boolean multiline) {
    if (estring == nullptr) return;
    vstring text;
    os_puterrmsg(&text, error_number);
    if (!multiline) {
        for (int32_t i = 0; i < text.length; ++i)
            if (text.body[i] == '\n') text.body[i] = ' ';
    }
    catvstring(estring, &text);
}

int32_t statustoerror(int32_t value) {
    (void)value;
    return VORL__PASUNKNOWN;
}

void catpascalmessage(vstring *cstring, int32_t value) {
    if (cstring == nullptr) return;
    catvstrings(cstring, "Unknown pascal status value ");
    catinteger(cstring, value, 10, 0);
}

}  // extern "C"
