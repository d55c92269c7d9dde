// fat_connection.cc - the job controller client's state, its two
// connections and the exchange of one line.
//
// The client keeps one set of state per process: the port and the hello
// key read from VORL_TABLE:job_controller.cnf (debug, tcp_port, secret;
// defaults 0, 27442, 0), the process id text, and the descriptors of the
// main connection (every command but G, under Serialize) and the get-first
// connection (only G, no lock).  The option file is read with privileges
// on, so that a submitter running set-user-id reads the real key; init runs
// once, whichever thread calls first, and again after FAT_Close.
//
// Hello: "h:PID:CHANNEL:SUM" on the main connection, "H:..." on the
// get-first connection; SUM is the 32-bit FNV-1a hash (offset basis
// 2166136261, prime 16777619, each byte: h = (h ^ byte) * prime) of the
// text LETTER ":" SECRET ":" PID ":" CHANNEL, the secret in signed
// decimal, sent in unsigned decimal.  A reply starting with the hello's
// letter accepts; "Z" gives VORL__NOCHANNEL, anything else VORL__RPLY.
// A refused hello leaves its connection open: the job controller closes
// it, and the next exchange finds it gone and says hello again.
//
// Reading a reply line: each receive is preceded by a poll bounded by the
// receive time-out (VORL_JBC_RECEIVE_SECONDS for the whole line; G adds its
// maximum wait).  The bytes waiting are looked at without being taken, and
// exactly those up to and including the line feed are then read, so that
// nothing after a reply's line feed is ever taken.  A line that reaches its
// limit without a line feed ends there, and the rest of it up to its line
// feed is read and dropped.  A closed connection, a receive error or the
// time-out is a failed read: both connections are closed.
//
// Every send is made with MSG_NOSIGNAL, so a job controller that went away
// gives a failed send, never SIGPIPE.  A forked child forgets the
// connections it inherited (closing its copies) and initialises afresh.
//
// Diagnostics: with debug bit 0x10 each routine traces "api:ROUTINE: ..."
// lines through os_write_message (the hello's checksum shown as "*****");
// bit 0x80 also traces the socket calls.  "api:init: failed to open
// options file (NAME) for reading" when the option file does not parse.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "fat/fat_internal.h"
#include "vorl/build_config.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/privileges.h"
#include "vorl/os/tailor.h"
#include "vorl/status.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::fat {

OS_MUTEX Serialize = {};

namespace {

// One connection: its descriptor, whether its owner is using it now, and
// whether another thread shut it down meanwhile (the owner closes it).
struct connection {
    int fd = -1;
    bool busy = false;
    bool stale = false;
};

// Client state.  Port is negative until init has run.
std::atomic<int32_t> Port{-1};
sockaddr_in Server = {};
std::atomic<int32_t> Debug{0};
int32_t Secret = 0;
char Pidstr[20] = "";
std::atomic<bool> Get_With{false};

connection Sock;     // the main connection
connection Gf_Sock;  // the get-first connection
// Guards the two connection records (never held across a socket call
// that waits).
constinit std::mutex connections_guard;
// Serialises init between threads.
constinit std::mutex init_guard;
std::once_flag serialize_created;
std::once_flag fork_handler;

std::atomic<int64_t> timeout_override_ms{0};
// Set by adopt_connections_for_test: no new connection can be made.
std::atomic<bool> connect_refused{false};

bool tracing_sockets() { return (Debug.load(std::memory_order_relaxed) & kTraceSockets) != 0; }

// ---- connection records ----

void close_record(connection &c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.stale = false;
}

void close_own(connection &c) {
    std::lock_guard<std::mutex> hold(connections_guard);
    close_record(c);
}

// Closes another thread's connection, or shuts it down while in use.
void retire_other(connection &c) {
    std::lock_guard<std::mutex> hold(connections_guard);
    if (c.fd < 0) return;
    if (c.busy) {
        ::shutdown(c.fd, SHUT_RDWR);
        c.stale = true;
    } else {
        close_record(c);
    }
}

void begin_use(connection &c) {
    std::lock_guard<std::mutex> hold(connections_guard);
    c.busy = true;
    if (c.stale) close_record(c);
}

void end_use(connection &c) {
    std::lock_guard<std::mutex> hold(connections_guard);
    c.busy = false;
    if (c.stale) close_record(c);
}

int fd_of(const connection &c) {
    std::lock_guard<std::mutex> hold(connections_guard);
    return c.fd;
}

// A forked child holds copies of the parent's connections: it must not
// talk on them, so it closes its copies and starts uninitialised.
void forget_in_child() {
    for (connection *c : {&Sock, &Gf_Sock}) {
        if (c->fd >= 0) ::close(c->fd);
        *c = connection{};
    }
    Port.store(-1);
    Get_With.store(false);
}

// ---- init ----

void take_option(option **list, const char *name, int32_t *value) {
    vstring opt;
    initstrings(&opt, name);
    int32_t v = 0;
    if (get_option_int(list, &opt, &v)) *value = v;
}

// Reads job_controller.cnf (privileges on while it is opened).
void read_option_file(int32_t *debug, int32_t *port, int32_t *secret) {
    vstring name;
    // An undefined VORL_TABLE still gives a name to try.
    (void)os_get_tailors("VORL_TABLE:job_controller.cnf", &name);
    std::string path(name.body, static_cast<size_t>(name.length));
    const bool privileged = os_environment.privileges_initialized != 0;
    if (privileged) os_enable_privileges(FALSE);
    FILE *f = fopen(path.c_str(), "re");
    if (privileged) os_disable_privileges();
    if (f == nullptr) return;
    option *list = nullptr;
    if (read_options(f, &list, OPTION_READ_TRIM)) {
        take_option(&list, "debug", debug);
        take_option(&list, "tcp_port", port);
        take_option(&list, "secret", secret);
    } else {
        os_write_message("api:init: failed to open options file (%s) for reading", path.c_str());
    }
    dispose_options(&list);
    fclose(f);
}

void init() {
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, forget_in_child); });
    snprintf(Pidstr, sizeof Pidstr, "%ld", static_cast<long>(getpid()));
    int32_t debug = 0, port = 27442, secret = 0;
    read_option_file(&debug, &port, &secret);
    Debug.store(debug);
    Secret = secret;
    Server = {};
    Server.sin_family = AF_INET;
    Server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Server.sin_port = htons(static_cast<uint16_t>(port));
    if ((debug & kTraceRoutines) != 0)
        os_write_message("api:init: job controller server is at %s, port %d", "127.0.0.1", static_cast<int>(port));
    Port.store(port, std::memory_order_release);
}

// ---- sockets ----

// The settings that init wrote, taken together.
struct settings {
    sockaddr_in server;
    int32_t secret;
    std::string pidstr;
};

settings current_settings() {
    std::lock_guard<std::mutex> hold(init_guard);
    return settings{Server, Secret, Pidstr};
}

// A new TCP socket connected to the job controller; -1 when that fails.
int connect_server() {
    if (connect_refused.load()) return -1;
    const sockaddr_in server = current_settings().server;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server);
    if (tracing_sockets()) os_write_message("api:connect: socket %d, result %d", fd, rc);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &line) {
    if (fd < 0) return false;
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (tracing_sockets()) os_write_message("api:send: socket %d, %ld bytes", fd, static_cast<long>(n));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

using steady = std::chrono::steady_clock;

// Waits until fd is readable; false on the time-out or an error.
bool wait_readable(int fd, steady::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

// One receive (peeking or taking); the byte count, 0 or below on failure.
ssize_t receive(int fd, char *buf, size_t n, int flags) {
    for (;;) {
        const ssize_t got = ::recv(fd, buf, n, flags);
        if (got < 0 && errno == EINTR) continue;
        if (tracing_sockets())
            os_write_message("api:recv: socket %d, %ld bytes%s", fd, static_cast<long>(got),
                             (flags & MSG_PEEK) != 0 ? " (peek)" : "");
        return got;
    }
}

// Takes exactly n bytes that a peek showed waiting.
bool take(int fd, char *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = receive(fd, buf + done, n - done, 0);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Reads the rest of an over-long line up to and including its line feed.
bool drain_line(int fd, steady::time_point deadline) {
    char scratch[256];
    for (;;) {
        if (!wait_readable(fd, deadline)) return false;
        const ssize_t n = receive(fd, scratch, sizeof scratch, MSG_PEEK);
        if (n <= 0) return false;
        const void *lf = memchr(scratch, '\n', static_cast<size_t>(n));
        const size_t upto =
            lf ? static_cast<size_t>(static_cast<const char *>(lf) - scratch) + 1 : static_cast<size_t>(n);
        if (!take(fd, scratch, upto)) return false;
        if (lf) return true;
    }
}

// Reads one line of at most limit characters into buf (limit + 1 bytes):
// its length, or -1.
int32_t read_line(int fd, char *buf, int32_t limit, steady::time_point deadline) {
    if (fd < 0) return -1;
    int32_t pos = 0;
    while (pos < limit) {
        if (!wait_readable(fd, deadline)) return -1;
        const ssize_t n = receive(fd, buf + pos, static_cast<size_t>(limit - pos), MSG_PEEK);
        if (n <= 0) return -1;
        const void *lf = memchr(buf + pos, '\n', static_cast<size_t>(n));
        if (lf != nullptr) {
            const int32_t end = static_cast<int32_t>(static_cast<const char *>(lf) - buf);
            if (!take(fd, buf + pos, static_cast<size_t>(end - pos + 1))) return -1;
            buf[end] = '\0';
            return end;
        }
        if (!take(fd, buf + pos, static_cast<size_t>(n))) return -1;
        pos += static_cast<int32_t>(n);
    }
    buf[limit] = '\0';
    if (!drain_line(fd, deadline)) return -1;
    return limit;
}

// ---- hellos ----

std::string hello_line(char letter, name_view channel) {
    std::string line;
    const settings now = current_settings();
    const uint32_t sum = hello_checksum(letter, now.secret, now.pidstr, channel);
    build_line(&line, "%c:%s:%.*s:%u\n", letter, now.pidstr.c_str(), static_cast<int>(channel.size()),
               channel.data(), sum);
    trace("hello", "sending %c:%s:%.*s:*****", letter, now.pidstr.c_str(), static_cast<int>(channel.size()),
          channel.data());
    return line;
}

int32_t judge_hello(const char *reply, int32_t got, char letter) {
    if (got < 0) {
        trace("hello", "no reply");
        return VORL__NET;
    }
    trace("hello", "received %s", reply);
    if (reply[0] == letter) return VORL__OK;
    if (reply[0] == 'Z') return VORL__NOCHANNEL;
    return VORL__RPLY;
}

// The "h:" hello on the main connection, which must be open.
int32_t say_hello(name_view channel) {
    if (!send_main(hello_line('h', channel))) {
        close_both();
        return VORL__NET;
    }
    char reply[kReplySize];
    return judge_hello(reply, read_main(reply, kHelloLimit), 'h');
}

int32_t open_main() {
    const int fd = connect_server();
    if (fd < 0) return VORL__NET;
    std::lock_guard<std::mutex> hold(connections_guard);
    close_record(Sock);
    Sock.fd = fd;
    return VORL__OK;
}

// The hello of a get-type command: on the open main connection, else on
// a new one; an accepting reply sets Get_With.
int32_t hello_get(name_view channel) {
    if (!main_is_open()) {
        const int32_t st = open_main();
        if (st != VORL__OK) return st;
    }
    const int32_t st = say_hello(channel);
    if (st == VORL__OK) Get_With.store(true);
    return st;
}

// The hello again after a failed send or read.
int32_t hello_again(bool get, name_view channel) {
    if (get && !Get_With.load()) return hello_get(channel);
    return hello(channel);
}

steady::time_point deadline_after(std::chrono::milliseconds extra) { return steady::now() + receive_timeout() + extra; }

// The exchange itself (Serialize held).
int32_t exchange(bool get, name_view channel, const std::string &line, char *reply, int32_t limit) {
    if (get && !Get_With.load()) {
        const int32_t st = hello_get(channel);
        if (st != VORL__OK) return st;
    }
    if (!main_is_open()) {
        const int32_t st = hello(channel);
        if (st != VORL__OK) return st;
    }
    trace("converse", "sending %.*s", static_cast<int>(shown(line).size()), shown(line).data());
    if (!send_main(line)) {
        close_both();
        const int32_t st = hello_again(get, channel);
        if (st != VORL__OK) return st;
        if (!send_main(line)) {
            close_main();
            trace("converse", "send failed twice");
            return VORL__NET;
        }
    }
    if (read_main(reply, limit) < 0) {
        const int32_t st = hello_again(get, channel);
        if (st != VORL__OK) return st;
        if (!send_main(line)) {
            close_main();
            trace("converse", "send failed after a failed read");
            return VORL__NET;
        }
        if (read_main(reply, limit) < 0) {
            trace("converse", "read failed twice");
            return VORL__NET;
        }
    }
    trace("converse", "received %s", reply);
    return VORL__OK;
}

}  // namespace

// ---- shared pieces ----

SerializeHold::SerializeHold() {
    std::call_once(serialize_created, [] { os_create_mutex(&Serialize); });
    os_lock_mutex(&Serialize);
}

SerializeHold::~SerializeHold() { os_unlock_mutex(&Serialize); }

namespace {
// Initialised: Port not negative and the server's port (its low 16 bits)
// not 0.
bool initialised() {
    const int32_t port = Port.load(std::memory_order_acquire);
    return port >= 0 && (port & 0xffff) != 0;
}
}  // namespace

void ensure_init() {
    if (initialised()) return;
    std::lock_guard<std::mutex> hold(init_guard);
    if (initialised()) return;
    init();
}

int32_t debug_bits() { return Debug.load(std::memory_order_relaxed); }

void trace(const char *routine, const char *format, ...) {
    if ((debug_bits() & kTraceRoutines) == 0) return;
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    os_write_message("api:%s: %s", routine, text);
}

std::string_view shown(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

uint32_t hello_checksum(char letter, int32_t secret, std::string_view pidstr, std::string_view channel) {
    char secret_text[16];
    snprintf(secret_text, sizeof secret_text, "%d", static_cast<int>(secret));
    uint32_t h = 2166136261u;
    auto mix = [&h](std::string_view text) {
        for (unsigned char byte : text) h = (h ^ byte) * 16777619u;
    };
    const char colon[] = ":";
    mix(std::string_view(&letter, 1));
    mix(colon);
    mix(secret_text);
    mix(colon);
    mix(pidstr);
    mix(colon);
    mix(channel);
    return h;
}

int32_t converse(bool get, name_view channel, const std::string &line, char *reply, int32_t limit) {
    ensure_init();
    SerializeHold hold;
    main_begin();
    const int32_t st = exchange(get, channel, line, reply, limit);
    main_end();
    return st;
}

bool main_is_open() { return fd_of(Sock) >= 0; }

int32_t hello(name_view channel) {
    const int32_t st = open_main();
    if (st != VORL__OK) return st;
    return say_hello(channel);
}

bool send_main(const std::string &line) { return send_all(fd_of(Sock), line); }

int32_t read_main(char *reply, int32_t limit) {
    const int32_t got = read_line(fd_of(Sock), reply, limit, deadline_after(std::chrono::milliseconds(0)));
    if (got < 0) close_both();
    return got;
}

void close_main() { close_own(Sock); }

void close_both() {
    close_own(Sock);
    retire_other(Gf_Sock);
}

void main_begin() { begin_use(Sock); }
void main_end() { end_use(Sock); }

bool getfirst_is_open() { return fd_of(Gf_Sock) >= 0; }

void retire_main() { retire_other(Sock); }

int32_t hello_get_first(name_view channel) {
    const int fd = connect_server();
    if (fd < 0) return VORL__NET;
    {
        std::lock_guard<std::mutex> hold(connections_guard);
        close_record(Gf_Sock);
        Gf_Sock.fd = fd;
    }
    if (!send_getfirst(hello_line('H', channel))) {
        retire_other(Sock);
        close_getfirst();
        return VORL__NET;
    }
    char reply[kReplySize];
    return judge_hello(reply, read_getfirst(reply, kHelloLimit, std::chrono::milliseconds(0)), 'H');
}

bool send_getfirst(const std::string &line) { return send_all(fd_of(Gf_Sock), line); }

int32_t read_getfirst(char *reply, int32_t limit, std::chrono::milliseconds extra) {
    const int32_t got = read_line(fd_of(Gf_Sock), reply, limit, deadline_after(extra));
    if (got < 0) {
        close_own(Gf_Sock);
        retire_other(Sock);
    }
    return got;
}

void close_getfirst() { close_own(Gf_Sock); }
void getfirst_begin() { begin_use(Gf_Sock); }
void getfirst_end() { end_use(Gf_Sock); }

void set_receive_timeout_for_test(std::chrono::milliseconds timeout) {
    timeout_override_ms.store(timeout.count() > 0 ? timeout.count() : 0);
}

std::chrono::milliseconds receive_timeout() {
    const int64_t ms = timeout_override_ms.load();
    if (ms > 0) return std::chrono::milliseconds(ms);
    return std::chrono::seconds(VORL_JBC_RECEIVE_SECONDS);
}

void adopt_connections_for_test(int main_fd, int getfirst_fd) {
    {
        std::lock_guard<std::mutex> hold(init_guard);
        snprintf(Pidstr, sizeof Pidstr, "%ld", static_cast<long>(getpid()));
        Debug.store(0);
        Secret = 0;
        Server = {};
        Server.sin_family = AF_INET;
        Server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Server.sin_port = htons(27442);
        connect_refused.store(true);
        Port.store(27442, std::memory_order_release);
    }
    std::lock_guard<std::mutex> hold(connections_guard);
    close_record(Sock);
    close_record(Gf_Sock);
    Sock.fd = main_fd;
    Gf_Sock.fd = getfirst_fd;
    Get_With.store(true);
}

}  // namespace vorl::fat

using namespace vorl::fat;

void FAT_Close(void) {
    Debug.store(0);
    Port.store(-1);
    connect_refused.store(false);
    // Closes both, or shuts down one that another thread is using.
    retire_other(Sock);
    retire_other(Gf_Sock);
    Get_With.store(false);
}
