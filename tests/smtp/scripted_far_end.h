// scripted_far_end.h - a far end of the SMTP server's tests that the test
// steers: the read and write callbacks a session is handed instead of a
// socket, with the packets it reads and what it wrote.
//
// Far: packets the server reads, one per read (a packet longer than a
// read takes goes on in the next), then end of input; what it wrote; a
// hook run before each read with the number of packets read so far (the
// place to change the world between two commands); a write that fails.
// far_read, far_write: the callbacks, their handle a Far.
// split_replies: the reply lines of a session's output; packets: command
// lines as one packet each.  kSender, kRoot and the replies they get on
// site-a: a plain transaction from a local sender to root.
#ifndef VORL_TESTS_SMTP_SCRIPTED_FAR_END_H
#define VORL_TESTS_SMTP_SCRIPTED_FAR_END_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "vorl/smtp/lines.h"
#include "vorl/status.h"

namespace vorl::test {

inline const std::string kSender = "MAIL FROM:<sender@site-a.example>";
inline const std::string kRoot = "RCPT TO:<root@site-a.example>";
inline const std::string kImplied = "250-2.5.0 No HELO/EHLO seen; continuing anyway.";
inline const std::string kMailOk = "250 2.5.0 Address Ok.";
inline const std::string kRootOk = "250 2.1.5 root@site-a.example OK.";
inline const std::string kGo = "354 Enter mail, end with a single \".\".";

struct Far {
    std::vector<std::string> input;
    size_t packet = 0, offset = 0;
    std::function<void(size_t)> before_read;
    std::string output;
    int writes = 0, fail_write = 0;  // the write that fails, 0 none
};

inline rp_replyval far_read(void *handle, char *buffer, int32_t *length, int32_t, read_type) {
    auto *far = static_cast<Far *>(handle);
    if (far->before_read) far->before_read(far->packet);
    if (far->packet >= far->input.size()) return RP_EOF;
    const std::string &p = far->input[far->packet];
    const size_t n = std::min<size_t>(p.size() - far->offset, static_cast<size_t>(*length));
    memcpy(buffer, p.data() + far->offset, n);
    *length = static_cast<int32_t>(n);
    far->offset += n;
    if (far->offset == p.size()) far->packet++, far->offset = 0;
    return RP_OK;
}

inline rp_replyval far_write(void *handle, const char *data, int32_t length, boolean, int32_t) {
    auto *far = static_cast<Far *>(handle);
    if (++far->writes == far->fail_write) return RP_NO;
    far->output.append(data, static_cast<size_t>(length));
    return RP_OK;
}

inline std::vector<std::string> split_replies(const std::string &text) {
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        out.push_back(text.substr(at, end - at));
    return out;
}

inline std::vector<std::string> packets(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &l : lines) out.push_back(l + "\r\n");
    return out;
}

}  // namespace vorl::test

#endif
