// ph_client.cc - the connection and response reader of the ph client.
//
// Interface (vorl/ccso/ph.h): ph_open, ph_close, ph_read_resp,
// ph_dispose_lines, ph_name_is_safe; beneath it (ph_client_internal.h)
// ph_write, ph_exchange and the refusal helpers.
//
// A response is read byte by byte from the receive buffer, which is
// refilled by one read of at most 1023 bytes after waiting at most the
// time-out for the socket to become readable.  Bytes left over after a
// response's final line stay for the next one.  Per line: a "-" negates
// the code being read, digits build the three-digit code and anything
// else before the third digit is ignored; then the text (the first 132
// characters, starting with the ":" after the code) runs to a line feed
// or carriage return; NUL bytes are dropped, so that every text and value
// is whole as a C string.  The text of a line with a positive code, without
// its first ":", is captured (up to 1023 characters) into
// ph_response_last, and the first such text also into ph_response_first.
// The response ends with the line end of a line whose code is 200 or
// more and not marked with "-".
//
// Diagnostics (ph_status): TIMEOUT when a wait runs out; SERVERDOWN, with
// the system error number (0 for the end of the stream) in vms_status2,
// when the socket fails or the stream ends before the final line;
// ERRORRESP for a response of more than ph_max_response_lines lines;
// VMERROR when memory runs out.  A failure is always an even value, so
// that the callers' low-bit test never takes it for success.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "ccso/ph_client_internal.h"

namespace vorl::ccso {

namespace {

// A response of more lines than this is refused rather than held.
constexpr int32_t ph_max_response_lines = 100000;

void copy_field_name(char (&dst)[PH_FIELD_NAME_MAX + 1], int32_t &dstlen, const char *src, int32_t len,
                     const char *dflt) {
    if (src == nullptr || len < 0) len = 0;
    len = std::min<int32_t>(len, PH_FIELD_NAME_MAX);
    len = static_cast<int32_t>(strnlen(src == nullptr ? "" : src, static_cast<size_t>(len)));
    if (len == 0) {
        snprintf(dst, sizeof dst, "%s", dflt);
        dstlen = static_cast<int32_t>(strlen(dst));
        return;
    }
    memcpy(dst, src, static_cast<size_t>(len));
    dst[len] = '\0';
    dstlen = len;
}

// A wait of seconds as poll's milliseconds, without overflow.
int poll_ms(int32_t seconds) {
    const int64_t ms = static_cast<int64_t>(seconds < 0 ? 0 : seconds) * 1000;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Connects sd to addr; with a time-out the connect is bounded by it.
bool connect_bounded(int sd, const sockaddr *addr, socklen_t addrlen, int32_t timeout) {
    if (timeout <= 0) {
        int rc;
        do rc = connect(sd, addr, addrlen);
        while (rc < 0 && errno == EINTR);
        return rc == 0;
    }
    const int flags = fcntl(sd, F_GETFL);
    if (flags < 0 || fcntl(sd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    bool ok = connect(sd, addr, addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{sd, POLLOUT, 0};
        int rc;
        do rc = poll(&p, 1, poll_ms(timeout));
        while (rc < 0 && errno == EINTR);
        int err = 0;
        socklen_t errlen = sizeof err;
        ok = rc == 1 && getsockopt(sd, SOL_SOCKET, SO_ERROR, &err, &errlen) == 0 && err == 0;
    }
    return fcntl(sd, F_SETFL, flags) == 0 && ok;
}

// The short host name of the connected peer (empty when it has none).
void peer_short_name(PH_context *qi) {
    sockaddr_storage ss{};
    socklen_t sslen = sizeof ss;
    char host[NI_MAXHOST];
    qi->ph_host[0] = '\0';
    if (getpeername(qi->ph_sd, reinterpret_cast<sockaddr *>(&ss), &sslen) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr *>(&ss), sslen, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return;
    const size_t n = std::min(strcspn(host, "."), static_cast<size_t>(PH_FIELD_NAME_MAX));
    memcpy(qi->ph_host, host, n);
    qi->ph_host[n] = '\0';
}

// Waits for data and reads up to ph_maxbuflen bytes into the buffer.
bool ph_read(PH_context *qi) {
    pollfd p{qi->ph_sd, POLLIN, 0};
    int rc;
    do rc = poll(&p, 1, poll_ms(qi->ph_timeout.tv_sec));
    while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        qi->ph_status.vms_status = PH_TIMEOUT;
        qi->ph_status.vms_status2 = 0;
        return false;
    }
    ssize_t n = -1;
    if (rc > 0) {
        do n = recv(qi->ph_sd, qi->ph_buffer, static_cast<size_t>(qi->ph_maxbuflen), 0);
        while (n < 0 && errno == EINTR);
    }
    if (n <= 0) {
        qi->ph_status.vms_status = PH_SERVERDOWN;
        qi->ph_status.vms_status2 = n == 0 ? 0 : errno;
        qi->ph_buflen = qi->ph_bufpos = 0;
        return false;
    }
    qi->ph_buflen = static_cast<int32_t>(n);
    qi->ph_bufpos = 0;
    qi->ph_buffer[n] = '\0';
    return true;
}

PH_line_data *new_line() { return static_cast<PH_line_data *>(calloc(1, sizeof(PH_line_data))); }

// The reading state of one response.
struct reader {
    PH_context *qi;
    PH_line_data *head = nullptr;
    PH_line_data *cur = nullptr;
    int32_t count = 0;
    int digits = 0;
    int32_t code = 0;
    bool negative = false;
    bool capturing = false;
    bool skipped_colon = false;
    char capture[PH_RESPONSE_TEXT_MAX + 1] = {};
    size_t capture_len = 0;

    bool start_line() {
        PH_line_data *l = new_line();
        if (l == nullptr) return false;
        l->prev = cur;
        if (cur != nullptr) cur->next = l;
        else head = l;
        cur = l;
        ++count;
        digits = 0;
        code = 0;
        negative = false;
        capturing = false;
        skipped_colon = false;
        capture_len = 0;
        return true;
    }

    void code_done() {
        cur->code = code;
        const int32_t signed_code = negative ? -code : code;
        if (qi->ph_status.ph_code_first == 0) qi->ph_status.ph_code_first = signed_code;
        qi->ph_status.ph_code_last = signed_code;
        capturing = !negative;
    }

    void text_byte(char c) {
        if (cur->pos < PH_LINE_TEXT_MAX) {
            cur->line[cur->pos++] = c;
            cur->line[cur->pos] = '\0';
        }
        if (!capturing) return;
        if (c == ':' && !skipped_colon) {
            skipped_colon = true;
            return;
        }
        skipped_colon = true;
        if (capture_len < PH_RESPONSE_TEXT_MAX) capture[capture_len++] = c;
    }

    // The end of a line; true when it was the response's final line.
    bool line_end() {
        if (capturing) {
            capture[capture_len] = '\0';
            memcpy(qi->ph_status.ph_response_last, capture, capture_len + 1);
            if (qi->ph_status.ph_response_first[0] == '\0')
                memcpy(qi->ph_status.ph_response_first, capture, capture_len + 1);
        }
        return !negative && code >= 200;
    }

    // Takes one byte; 1 when the response is complete, -1 on failure.
    int take(char c) {
        if (digits < 3) {
            if (c == '-') negative = !negative;
            else if (c >= '0' && c <= '9') {
                code = code * 10 + (c - '0');
                if (++digits == 3) code_done();
            }
            return 0;
        }
        if (c == '\0') return 0;  // texts are NUL-terminated: a NUL from the server is dropped
        if (c != '\n' && c != '\r') {
            text_byte(c);
            return 0;
        }
        if (line_end()) return 1;
        if (count >= ph_max_response_lines) {
            qi->ph_status.vms_status = PH_ERRORRESP;
            return -1;
        }
        if (!start_line()) {
            qi->ph_status.vms_status = PH_VMERROR;
            return -1;
        }
        return 0;
    }
};

}  // namespace

bool ph_write(PH_context *qi, const char *cmd, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = send(qi->ph_sd, cmd + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            qi->ph_status.vms_status = PH_SERVERDOWN;
            qi->ph_status.vms_status2 = n < 0 ? errno : 0;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void ph_refuse(PH_context *qi) {
    qi->ph_status.vms_status = PH_NONAME;
    qi->ph_status.vms_status2 = 0;
    qi->ph_status.ph_code_first = qi->ph_status.ph_code_last = 0;
    qi->ph_status.ph_response_first[0] = qi->ph_status.ph_response_last[0] = '\0';
}

bool ph_text_is_safe(std::string_view text, bool no_quote) {
    return text.find_first_of(no_quote ? std::string_view("\r\n\0\"", 4) : std::string_view("\r\n\0", 3)) ==
           std::string_view::npos;
}

bool ph_format(char *buf, size_t cap, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
    return n >= 0 && static_cast<size_t>(n) < cap;
}

PH_line_data *ph_exchange(PH_context *qi, const char *cmd, size_t len) {
    if (!ph_write(qi, cmd, len)) return nullptr;
    return ph_read_resp(qi);
}

}  // namespace vorl::ccso

using namespace vorl::ccso;

PH_context *ph_open(const char *host, int32_t port, int32_t timeout, const char *alias, int32_t aliaslen,
                    const char *name, int32_t namelen, const char *dept, int32_t deptlen, const char *email,
                    int32_t emaillen, const char *pubemail, int32_t pubemaillen, int32_t *stat, int32_t osu) {
    int32_t dummy;
    if (stat == nullptr) stat = &dummy;
    if (host == nullptr || host[0] == '\0') host = "127.0.0.1";
    if (port <= 0) port = PH_DEFAULT_PORT;
    if (timeout < 0) timeout = 0;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    in_addr dotted{};
    if (inet_pton(AF_INET, host, &dotted) == 1) hints.ai_flags = AI_NUMERICHOST;
    char service[16];
    snprintf(service, sizeof service, "%d", static_cast<int>(port));
    addrinfo *found = nullptr;
    if (getaddrinfo(host, service, &hints, &found) != 0 || found == nullptr) {
        *stat = PH_BADHOSTNAME;
        return nullptr;
    }
    PH_context *qi = static_cast<PH_context *>(calloc(1, sizeof(PH_context)));
    if (qi == nullptr) {
        freeaddrinfo(found);
        *stat = PH_VMERROR;
        return nullptr;
    }
    qi->ph_sd = -1;
    int32_t failure = PH_CONNECTFAIL;
    bool socket_made = false;
    for (addrinfo *a = found; a != nullptr && qi->ph_sd < 0; a = a->ai_next) {
        const int sd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (sd < 0) continue;
        socket_made = true;
        if (connect_bounded(sd, a->ai_addr, a->ai_addrlen, timeout)) qi->ph_sd = sd;
        else close(sd);
    }
    freeaddrinfo(found);
    if (qi->ph_sd < 0) {
        free(qi);
        *stat = socket_made ? failure : PH_CANTOPENSOCK;
        return nullptr;
    }
    qi->ph_timeout.tv_sec = timeout;
    qi->ph_timeout.tv_usec = 0;
    qi->ph_maxbuflen = PH_BUFFER_SIZE - 1;
    peer_short_name(qi);
    snprintf(qi->ph_maildomain, sizeof qi->ph_maildomain, "%s", qi->ph_host);
    qi->ph_maildomainlen = static_cast<int32_t>(strlen(qi->ph_maildomain));
    copy_field_name(qi->ph_alias, qi->ph_aliaslen, alias, aliaslen, "alias");
    copy_field_name(qi->ph_name, qi->ph_namelen, name, namelen, "name");
    copy_field_name(qi->ph_dept, qi->ph_deptlen, dept, deptlen, "department");
    copy_field_name(qi->ph_email, qi->ph_emaillen, email, emaillen, "email");
    copy_field_name(qi->ph_pubemail, qi->ph_pubemaillen, pubemail, pubemaillen, "");
    qi->ph_parser = osu != 0 ? ph_osu_parser : ph_normal_parser;
    qi->ph_chan = 0;
    qi->ph_status.vms_status = PH_SUCCES;
    qi->ph_status.vms_status2 = 1;
    *stat = PH_SUCCES;
    return qi;
}

int32_t ph_close(PH_context *qi) {
    if (qi == nullptr) return PH_SUCCES;
    if (qi->ph_sd >= 0) close(qi->ph_sd);
    ph_cipher_wipe(&qi->ph_cipher);
    explicit_bzero(qi, sizeof *qi);
    free(qi);
    return PH_SUCCES;
}

PH_line_data *ph_read_resp(PH_context *qi) {
    if (qi == nullptr) return nullptr;
    PH_error_info &st = qi->ph_status;
    st.ph_code_first = st.ph_code_last = 0;
    st.ph_response_first[0] = st.ph_response_last[0] = '\0';
    reader r{qi};
    if (!r.start_line()) {
        st.vms_status = PH_VMERROR;
        return nullptr;
    }
    for (;;) {
        if (qi->ph_bufpos >= qi->ph_buflen && !ph_read(qi)) break;
        const int done = r.take(qi->ph_buffer[qi->ph_bufpos++]);
        if (done < 0) break;
        if (done > 0) {
            st.vms_status = PH_SUCCES;
            st.vms_status2 = 1;
            return r.head;
        }
    }
    ph_dispose_lines(r.head);
    return nullptr;
}

void ph_dispose_lines(PH_line_data *l) {
    while (l != nullptr) {
        PH_line_data *next = l->next;
        free(l->data);
        free(l->alias);
        free(l->name);
        free(l->dept);
        free(l->email);
        free(l->pubemail);
        free(l);
        l = next;
    }
}

boolean ph_name_is_safe(const char *name, int32_t len) {
    if (name == nullptr || len < 0) return FALSE;
    return ph_text_is_safe(std::string_view(name, static_cast<size_t>(len))) ? TRUE : FALSE;
}
