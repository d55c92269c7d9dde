// sasl_unix.cc - the system password routine: a host account's password
// is checked or set in this process when its real user id is 0 (with the
// effective user id raised to 0 for the call, under the file-open mutex),
// and in any other process by the pwcheck server, a separate privileged
// program on the Unix-domain stream socket "VORL_LOCKS:pwcheck.socket".
//
// The pwcheck exchange (one request, one reply, then the socket closes).
// Request, every length a 16-bit number, most significant byte first:
//   total(2) command(1: "c" check, "s" set) u(2) user(u) NUL
//   p(2) password(p) NUL [o(2) old password(o) NUL]
// total counts the whole request, itself included: u + p + 9, and o + 3
// more when a password is set with the old one.  A field or a request
// that would not fit its length field is refused with SASL_BADPARAM
// before anything is sent.
// Reply: a text ending with a NUL, at least 2 bytes with it:
//   result code in decimal ("-" before a negative one; 0 right or set)
//   { ";" property number [";"] value length [";"] value bytes }
//   [ ":" message text ]
// A property's value fills the connection's requested property of that
// number when that one has no value yet and the result is 0: the value
// with a NUL added, its length counting the NUL (an empty value leaves the
// property absent); an item whose value runs past the reply is passed
// over up to the next ";" or ":".  The message text becomes the error
// detail.
//
// The server is trusted only when the socket's peer runs as root or as
// the product account (tailor option VORL_USER); any other peer fails the
// check without being sent the password.
//
// Interface (sasl_system.h): sasl_unix_checkpass, sasl_unix_setpass;
// (sasl_pwcheck.h) sasl_pwcheck_reply.
// Diagnostics: "SASLUNIX: ..." log lines at the context's log level;
// error details "Can't connect to pwcheck server: %m", "Cannot connect to
// the pwcheck server: %m", "Failed to write to pwcheck server: %m",
// "Failed to read from the pwcheck server (%d: %m)", "The pwcheck server
// runs as an untrusted account (uid %d)"; on the standard error stream
// "seteuid(0) failed ..." and "seteuid(%d) failed ...".  A failure to set
// the effective user id back after a direct check takes the library's
// fatal error exit: the process must not go on with root's privileges.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/fatal_exit.h"
#include "sasl/sasl_auxprop.h"
#include "sasl/sasl_pwcheck.h"
#include "sasl/sasl_system.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/privileges.h"
#include "vorl/os/tailor.h"

namespace {

constexpr int kLogError = 2;
constexpr int kLogInfo = 5;
constexpr int kLogTrace = 6;
constexpr char kStars[] = "********";
constexpr unsigned kReplyRoom = 1024;
constexpr unsigned kFieldMax = 0xffff;
constexpr size_t kSocketPathMax = sizeof(sockaddr_un::sun_path) - 1;

// ---- Logging ------------------------------------------------------------------------

sasl_server_params_t *params_of(void *context) {
    return context ? static_cast<sasl_ckpass_ctx *>(context)->sparams : nullptr;
}

int level_of(void *context) {
    const sasl_server_params_t *sp = params_of(context);
    return sp ? sp->log_level : 0;
}

// Logs at level when the context's log level reaches it.
template <class... Args>
void say(void *context, const sasl_utils_t *utils, int level, const char *fmt, Args... args) {
    if (level_of(context) >= level && utils && utils->log) utils->log(utils->conn, level, fmt, args...);
}

template <class... Args> void set_error(const sasl_utils_t *utils, unsigned flags, const char *fmt, Args... args) {
    if (utils && utils->seterror) utils->seterror(utils->conn, flags, fmt, args...);
}

const char *error_text(int error, char (&room)[128]) { return strerror_r(error, room, sizeof room); }

void fill_localmail(void *context, const char *user) {
    if (sasl_server_params_t *sp = params_of(context)) sasl_auxprop_localmail(sp, 0, user, 0, nullptr, 0);
}

void say_outcome(void *context, const sasl_utils_t *utils, int result) {
    if (result != SASL_OK) say(context, utils, kLogError, "SASLUNIX: username/password failed (%d)", result);
    else say(context, utils, kLogInfo, "SASLUNIX: username/password passed");
}

// What one call asks: check (oldpass unused) or set.
struct Request {
    bool set;
    const char *service;
    const char *user;
    const char *pass;
    unsigned passlen;
    const char *oldpass;
    unsigned oldlen;
};

// ---- In this process ----------------------------------------------------------------

struct FileMutexHold {
    bool held = true;
    FileMutexHold() { os_lock_file_mutex(); }
    ~FileMutexHold() { release(); }
    void release() {
        if (held) os_unlock_file_mutex();
        held = false;
    }
    FileMutexHold(const FileMutexHold &) = delete;
    FileMutexHold &operator=(const FileMutexHold &) = delete;
};

void report_seteuid(const char *target, const char *user) {
    const int error = errno;
    char room[128];
    std::fprintf(stderr, "seteuid(%s) failed user=%s, euid=%d, uid=%d, errno=%d: %s\n", target, user,
                 static_cast<int>(geteuid()), static_cast<int>(getuid()), error, error_text(error, room));
}

int run_direct(void *context, const sasl_utils_t *utils, const Request &r) {
    if (r.set) return sasl_system_setpass(context, utils, r.user, r.pass, r.passlen, r.oldpass, r.oldlen);
    const int result = sasl_system_checkpass(context, utils, r.service, r.user, r.pass, r.passlen);
    if (result != SASL_OK) {
        say(context, utils, kLogError, "SASLUNIX: sasl_system_checkpass returns failure (%d)", result);
        return result;
    }
    say(context, utils, kLogInfo, "SASLUNIX: sasl_system_checkpass returns success");
    fill_localmail(context, r.user);
    return result;
}

int check_direct(void *context, const sasl_utils_t *utils, const Request &r) {
    FileMutexHold hold;
    const uid_t euid = geteuid();
    if (euid != 0 && seteuid(0) != 0) {
        // Without root's effective id the shadow entries cannot be read.
        report_seteuid("0", r.user);
        return SASL_FAIL;
    }
    const int result = run_direct(context, utils, r);
    if (euid != 0 && seteuid(euid) != 0) {
        report_seteuid(std::to_string(euid).c_str(), r.user);
        hold.release();
        vorl::os::fatal_exit(1);
    }
    return result;
}

// ---- Through the pwcheck server ------------------------------------------------------

void put16(char *&at, unsigned value) {
    *at++ = static_cast<char>((value >> 8) & 0xff);
    *at++ = static_cast<char>(value & 0xff);
}

void put_field(char *&at, const char *text, unsigned len) {
    put16(at, len);
    if (len) std::memcpy(at, text, len);
    at += len;
    *at++ = '\0';
}

// The request's length, or 0 when a field or the whole does not fit.
unsigned request_length(const Request &r, unsigned ulen) {
    const bool old = r.set && r.oldpass;
    if (ulen > kFieldMax || r.passlen > kFieldMax || (old && r.oldlen > kFieldMax)) return 0;
    const unsigned long total = ulen + r.passlen + 9ul + (old ? r.oldlen + 3ul : 0ul);
    return total > kFieldMax ? 0 : static_cast<unsigned>(total);
}

void build_request(char *buf, unsigned total, const Request &r, unsigned ulen) {
    char *at = buf;
    put16(at, total);
    *at++ = r.set ? 's' : 'c';
    put_field(at, r.user, ulen);
    put_field(at, r.pass, r.pass ? r.passlen : 0);
    if (r.set && r.oldpass) put_field(at, r.oldpass, r.oldlen);
}

// The socket's address from the logical name; false when the path does
// not fit (errno ENAMETOOLONG).
bool socket_address(sockaddr_un &addr) {
    vstring path;
    os_get_tailors("VORL_LOCKS:pwcheck.socket", &path);
    const size_t n = path.length > 0 ? static_cast<size_t>(path.length) : 0;
    if (n > kSocketPathMax) {
        errno = ENAMETOOLONG;
        return false;
    }
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.body, n);
    return true;
}

int connect_to(int fd, const sockaddr_un &addr) {
    const auto *sa = reinterpret_cast<const sockaddr *>(&addr);
    if (connect(fd, sa, sizeof addr) == 0) return 0;
    if (errno != EACCES) return -1;
    FileMutexHold hold;
    return connect(fd, sa, sizeof addr);
}

// The peer runs as root or as the product account.
bool trusted_peer(int fd, int &peer_uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        peer_uid = -1;
        return false;
    }
    peer_uid = static_cast<int>(cred.uid);
    if (cred.uid == 0) return true;
    uid_t product = 0;
    return os_get_ids(&product, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) && product != 0 &&
           product == cred.uid;
}

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

// Connects to a trusted server: 0, or the failure result (detail set).
int open_server(void *context, const sasl_utils_t *utils, Socket &s) {
    s.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        set_error(utils, 0, "Can't connect to pwcheck server: %m");
        say(context, utils, kLogError, "SASLUNIX: Can't connect to pwcheck server");
        return SASL_FAIL;
    }
    sockaddr_un addr;
    if (!socket_address(addr) || connect_to(s.fd, addr) != 0) {
        set_error(utils, 0, "Cannot connect to the pwcheck server: %m");
        say(context, utils, kLogError, "SASLUNIX: Can't connect to pwcheck server");
        return SASL_FAIL;
    }
    int peer_uid = -1;
    if (!trusted_peer(s.fd, peer_uid)) {
        set_error(utils, 0, "The pwcheck server runs as an untrusted account (uid %d)", peer_uid);
        say(context, utils, kLogError, "SASLUNIX: Can't connect to pwcheck server");
        return SASL_FAIL;
    }
    return SASL_OK;
}

// Reads until the buffer is full, a read ends with a NUL, or the peer
// closes or fails; the bytes read, with *error the failed read's errno (0
// when none failed).
unsigned read_reply(int fd, char *buf, unsigned room, int *error) {
    unsigned got = 0;
    *error = 0;
    while (got < room) {
        const ssize_t n = read(fd, buf + got, room - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? errno : 0;
            break;
        }
        got += static_cast<unsigned>(n);
        if (buf[got - 1] == '\0') break;
    }
    return got;
}

// Sends the request and reads the reply into buf: the reply's length, or
// 0 after a failure (detail set).
unsigned exchange(void *context, const sasl_utils_t *utils, int fd, char *buf, unsigned total, unsigned room) {
    const ssize_t sent = send(fd, buf, total, MSG_NOSIGNAL);
    const int send_error = errno;
    explicit_bzero(buf, total);
    if (sent != static_cast<ssize_t>(total)) {
        errno = sent < 0 ? send_error : EPIPE;
        set_error(utils, 0, "Failed to write to pwcheck server: %m");
        say(context, utils, kLogError, "SASLUNIX: Failed to write to pwcheck server");
        return 0;
    }
    int error = 0;
    const unsigned got = read_reply(fd, buf, room, &error);
    if (got) say(context, utils, kLogTrace, "SASLUNIX Recv: %.*s", static_cast<int>(got - 1), buf);
    if (got < 2 || buf[got - 1] != '\0') {
        errno = error;
        set_error(utils, 0, "Failed to read from the pwcheck server (%d: %m)", error);
        return 0;
    }
    return got;
}

int check_by_server(void *context, const sasl_utils_t *utils, const Request &r) {
    say(context, utils, kLogInfo, "SASLUNIX: using pwcheck server");
    const unsigned ulen = r.user ? static_cast<unsigned>(std::strlen(r.user)) : 0;
    const unsigned total = request_length(r, ulen);
    if (!total) return SASL_BADPARAM;
    Socket s;
    if (const int failed = open_server(context, utils, s)) return failed;
    const unsigned room = total + kReplyRoom;
    auto *buf = static_cast<char *>(utils->malloc(room));
    if (!buf) {
        say(context, utils, kLogError, "SASLUNIX: Out of memory.");
        return SASL_NOMEM;
    }
    build_request(buf, total, r, ulen);
    const unsigned got = exchange(context, utils, s.fd, buf, total, room);
    close(s.fd);
    s.fd = -1;
    int result = SASL_FAIL;
    if (got) {
        result = sasl_pwcheck_reply(utils, buf, got);
        say(context, utils, kLogInfo, "SASLUNIX: pwcheck server returns %s(%d)", result ? "failure" : "success",
            result);
    }
    explicit_bzero(buf, room);
    utils->free(buf);
    if (result == SASL_OK) fill_localmail(context, r.user);
    say(context, utils, kLogInfo, "SASLUNIX: username/password %s", result == SASL_OK ? "passed" : "failed");
    return result;
}

int do_syspw(void *context, const sasl_utils_t *utils, const Request &r) {
    if (!utils) return SASL_BADPARAM;
    const int shown = r.pass ? static_cast<int>(sizeof kStars - 1) : 0;
    say(context, utils, kLogInfo, "SASLUNIX: checking password: %s, %.*s", r.user ? r.user : "", shown, kStars);
    if (getuid() != 0) return check_by_server(context, utils, r);
    const int result = check_direct(context, utils, r);
    say_outcome(context, utils, result);
    return result;
}

unsigned counted(const char *text, unsigned len) {
    return text && len == 0 ? static_cast<unsigned>(std::strlen(text)) : len;
}

// ---- Reading the reply ------------------------------------------------------------------

// A decimal number at at (no digits: 0), saturating at UINT_MAX.
unsigned long read_number(const char *&at, const char *end, bool *digits = nullptr) {
    unsigned long v = 0;
    bool any = false;
    for (; at < end && *at >= '0' && *at <= '9'; ++at) {
        any = true;
        const unsigned digit = static_cast<unsigned>(*at - '0');
        v = v > (UINT_MAX - digit) / 10 ? UINT_MAX : v * 10 + digit;
    }
    if (digits) *digits = any;
    return v;
}

void skip_semicolon(const char *&at, const char *end) {
    if (at < end && *at == ';') ++at;
}

sasl_auxprop_t *empty_entry(const sasl_utils_t *utils, unsigned long id) {
    if (id == 0 || !utils->conn) return nullptr;
    for (sasl_auxprop_t *e = sasl_auxprop_get(utils->conn); e && e->id; ++e)
        if (e->id == id) return e->data ? nullptr : e;
    return nullptr;
}

// One property item after its ";": the reader is left after it.
void read_property(const sasl_utils_t *utils, const char *&at, const char *end, bool store) {
    const unsigned long id = read_number(at, end);
    skip_semicolon(at, end);
    const unsigned long len = read_number(at, end);
    skip_semicolon(at, end);
    if (len > static_cast<unsigned long>(end - at)) {
        while (at < end && *at != ';' && *at != ':') ++at;
        return;
    }
    sasl_auxprop_t *entry = store && len ? empty_entry(utils, id) : nullptr;
    if (entry) auxprop_set_text(utils, entry, at, static_cast<unsigned>(len));
    at += len;
}

} // namespace

int sasl_pwcheck_reply(const sasl_utils_t *utils, const char *reply, unsigned len) {
    if (!utils || !reply || len < 1) return SASL_FAIL;
    const char *at = reply;
    const char *const end = reply + len - 1; // the final NUL
    const bool negative = at < end && *at == '-';
    if (negative) ++at;
    bool digits = false;
    const unsigned long magnitude = read_number(at, end, &digits);
    if (!digits || magnitude > static_cast<unsigned long>(INT_MAX)) return SASL_FAIL;
    const int result = negative ? -static_cast<int>(magnitude) : static_cast<int>(magnitude);
    while (at < end && *at == ';') read_property(utils, ++at, end, result == SASL_OK);
    if (at < end && *at == ':' && at[1] != '\0') set_error(utils, 1, "%s", at + 1);
    return result;
}

int sasl_unix_checkpass(void *context, const sasl_utils_t *utils, const char *service, const char *user,
                        const char *pass, unsigned passlen) {
    return do_syspw(context, utils, {false, service, user, pass, counted(pass, passlen), nullptr, 0});
}

int sasl_unix_setpass(void *context, const sasl_utils_t *utils, const char *user, const char *pass,
                      unsigned passlen, const char *oldpass, unsigned oldpasslen) {
    return do_syspw(context, utils,
                    {true, nullptr, user, pass, counted(pass, passlen), oldpass, counted(oldpass, oldpasslen)});
}
