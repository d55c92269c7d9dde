// log_output.cc - a built log line to its file and to the system log.
//
// A line and its line end go to the log file in one write(2) on the
// descriptor behind the file's stream, which was opened for appending:
// whole lines of several processes never mix, however long, and nothing
// waits in a stdio buffer.  The system log copy goes through the
// operating-system layer's line writer as the system log shows it; the
// copy is left out when the line would exceed 8192 characters with every
// "%" after the prefix doubled (the length the system's logger takes).
//
// Interface (queue/log_internal.h): log_write_line, log_syslog_copy.
// Diagnostics: none; a failed write leaves the system error to the caller.
#include <errno.h>
#include <unistd.h>

#include "queue/log_internal.h"
#include "vorl/os/debug.h"

boolean log_write_line(FILE *stream, hugevstring *line, int32_t *err) {
    int fd = stream != nullptr ? fileno(stream) : -1;
    if (fd < 0) {
        *err = EBADF;
        return FALSE;
    }
    int32_t length = line->length < 0 ? 0 : line->length;
    if (length > HUGEVSTRING_CAPACITY - 1) length = HUGEVSTRING_CAPACITY - 1;
    line->body[length] = '\n';
    const size_t n = static_cast<size_t>(length) + 1;
    ssize_t written;
    do {
        written = write(fd, line->body, n);
    } while (written < 0 && errno == EINTR);
    line->body[length] = '\0';
    if (written == static_cast<ssize_t>(n)) return TRUE;
    *err = written < 0 ? errno : EIO;
    return FALSE;
}

void log_syslog_copy(const hugevstring *line, int32_t prefix_length, int32_t priority) {
    int32_t percents = 0;
    for (int32_t i = prefix_length < 0 ? 0 : prefix_length; i < line->length; ++i)
        if (line->body[i] == '%') ++percents;
    if (line->length + percents > BIGVSTRING_CAPACITY) return;
    os_syslog_line(line->body, line->length, priority < 0 ? -priority : priority);
}
