// pop_server_program.cc - a POP3 server of the end-to-end roads: it serves
// the message store's own-store accounts (POP3 with the CAPA extension:
// USER, UIDL, TOP, PIPELINING; and APOP), one store session per logged-in
// client.
//
//   vorl_e2e_pop_server --tailor FILE --ready-file PATH [--port N]
//                       [--idle-seconds N]
//
// The program starts the configuration of the installation whose tailor
// file is FILE, the store and the authentication layer (its security
// option file decides which password sources check the logins), listens on
// 127.0.0.1 (port N, 0 or absent: a free port), writes the bound port in
// decimal and a line feed to PATH (a temporary file renamed into place)
// once it listens, and serves each connection in its own thread until
// SIGTERM or SIGINT, when it stops listening, ends every open session as
// a dropped one and exits 0.
//
// A session: the greeting carries the APOP challenge "<pid.serial.time@
// host>", different for every connection.  USER and PASS, or APOP with
// the name and the digest of the challenge and the password, open the
// account (MAILCRIB_user_begin) when the store's password check passes
// (MAILCRIB_user_pw_check, plain or APOP; see pop_login).  Every refused
// login is answered "-ERR authentication failed" whatever the reason
// (no such account, a wrong password, a disabled or template account), so
// that a client learns nothing of the accounts; only an account whose
// password passed but whose messages are kept in another store is told
// so.  A client may try again after a refusal; the third refusal on one
// connection ends it.  The message list is the snapshot the session read,
// so numbers stay fixed while it lasts.  DELE marks, RSET clears this
// session's marks (read marks stay: the client did receive the text),
// RETR marks read, QUIT writes the marks back (MAILCRIB_user_end: deleted
// messages go, deliveries made meanwhile stay).  A connection that ends
// without QUIT (end of file, error, idle time-out, SIGTERM) clears every
// mark first (MAILCRIB_user_reset), so it deletes nothing.
//
// At most 200 clients are served at once; more are refused with "-ERR".
// Protocol bounds: a command line holds at most 255 bytes with its line
// end; a longer one is answered "-ERR" once and skipped up to its line
// feed.  A client that sends nothing for the idle time (600 seconds unless
// --idle-seconds says otherwise) or takes no data for as long is dropped.
//
// Stored message texts already have CR LF line ends and dot-stuffing; they
// are sent as they stand, except that a stored line that would read as the
// terminator (a lone ".") gets its dot doubled, and a text that does not
// end in a line feed gets CR LF, so the stream stays in step whatever a
// file holds.  The unique id of a message is its 23-byte identifier with
// every byte outside "!".."~" and every "%" written as "%" and two
// upper-case hex digits (23 to 69 characters).
//
// Diagnostics on standard error, one line per event: "begin USER status
// N" (the status of the login, refused ones included), "end USER
// quit|dropped status N" (the user name with its control characters
// blanked; passwords and digests never appear).  Exit status: 0 after
// SIGTERM, 1 on a usage error, 2 when the configuration, the store or the
// authentication layer does not start or the socket cannot be set up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "os/fixed_paths.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/master.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/password.h"
#include "vorl/mailcrib/profile.h"
#include "vorl/mailcrib/session.h"
#include "vorl/sasl/sasl.h"
#include "vorl/sasl/vorlsasl.h"

namespace {

constexpr size_t kLineMax = 255;       // a command line with its CR LF
constexpr int kIdleSeconds = 600;      // RFC 1939's least autologout time
constexpr size_t kSendChunk = 65536;   // output gathered before a send
constexpr size_t kUidMax = 70;
constexpr size_t kMaxClients = 200;    // sessions served at once
constexpr int kLoginTries = 3;         // refused logins before the connection ends

// ---- the mutex layer: POSIX mutexes, since sessions run in threads ----

pthread_mutex_t *platform(OS_MUTEX *m) { return reinterpret_cast<pthread_mutex_t *>(m->platform); }
void mutex_create(OS_MUTEX *m) { pthread_mutex_init(platform(m), nullptr); }
int mutex_lock(OS_MUTEX *m) { return pthread_mutex_lock(platform(m)); }
int mutex_unlock(OS_MUTEX *m) { return pthread_mutex_unlock(platform(m)); }
void mutex_delete(OS_MUTEX *m) { pthread_mutex_destroy(platform(m)); }

// ---- output ----

bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Gathers output and sends it in large pieces; a failed send sticks.
class Output {
  public:
    explicit Output(int fd) : fd_(fd) {}
    void put(std::string_view s) {
        if (buf_.size() + s.size() > kSendChunk) flush();
        if (s.size() > kSendChunk) ok_ = ok_ && send_all(fd_, s.data(), s.size());
        else buf_.append(s);
    }
    bool flush() {
        ok_ = ok_ && send_all(fd_, buf_.data(), buf_.size());
        buf_.clear();
        return ok_;
    }

  private:
    int fd_;
    bool ok_ = true;
    std::string buf_;
};

// A stored text (CR LF lines, dot-stuffed) and the terminating line.  With
// body_lines >= 0 only the header, the empty line after it and that many
// lines of the body are sent (TOP).
bool send_text(Output &out, std::string_view text, long body_lines) {
    size_t pos = 0;
    bool in_body = false, line_end = true;
    long sent_body = 0;
    while (pos < text.size()) {
        if (in_body && body_lines >= 0 && sent_body == body_lines) break;
        const size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(pos, end - pos);
        if (line[0] == '.' && (line.size() == 1 || line[1] == '\r' || line[1] == '\n')) out.put(".");
        out.put(line);
        if (in_body) ++sent_body;
        else if (line == "\r\n" || line == "\n") in_body = true;
        line_end = line.back() == '\n';
        pos = end;
    }
    if (!line_end) out.put("\r\n");
    out.put(".\r\n");
    return out.flush();
}

// ---- input ----

// Reads command lines of at most kLineMax bytes, waiting at most the idle
// time for each piece.
class LineReader {
  public:
    enum class Got { line, too_long, closed };
    LineReader(int fd, int idle_seconds) : fd_(fd), idle_ms_(idle_seconds * 1000) {}

    // The next line without its CR LF (or LF); too_long once the over-long
    // line has been skipped up to its line feed; closed on end of file, an
    // error or the idle time-out.
    Got next(std::string &line) {
        line.clear();
        bool over = false;
        for (;;) {
            if (pos_ == len_ && !fill()) return Got::closed;
            const char *start = buf_ + pos_;
            const auto *nl = static_cast<const char *>(memchr(start, '\n', len_ - pos_));
            const size_t take = nl != nullptr ? static_cast<size_t>(nl - start) + 1 : len_ - pos_;
            pos_ += take;
            if (!over && line.size() + take > kLineMax) over = true;
            if (!over) line.append(start, take);
            if (nl == nullptr) continue;
            if (over) return Got::too_long;
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return Got::line;
        }
    }

  private:
    bool fill() {
        pos_ = len_ = 0;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const int r = poll(&p, 1, idle_ms_);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            const ssize_t got = recv(fd_, buf_, sizeof buf_, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            len_ = static_cast<size_t>(got);
            return true;
        }
    }
    int fd_;
    int idle_ms_;
    char buf_[4096];
    size_t pos_ = 0, len_ = 0;
};

// ---- texts ----

std::string blanked(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

std::string status_text(int32_t st) {
    return std::string(MAILCRIB_error_to_text(st)) + " (" + std::to_string(st) + ")";
}

// The unique id of a reference: its 23 identifying bytes, those outside
// "!".."~" and "%" itself hex-escaped.
std::string unique_id(const MAILCRIB_message_ref &ref) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    const std::string ident = std::string(ref.uidl, sizeof ref.uidl) + std::string(ref.filename, sizeof ref.filename);
    for (const char c : ident) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x21 && b <= 0x7e && b != '%') out += c;
        else out += {'%', hex[b >> 4], hex[b & 15]};
    }
    return out.substr(0, kUidMax);
}

// A decimal argument of at most nine digits.
bool number(std::string_view s, uint32_t &out) {
    if (s.empty() || s.size() > 9) return false;
    out = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<uint32_t>(c - '0');
    }
    return true;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < line.size()) {
        const size_t sp = line.find(' ', pos);
        const size_t end = sp == std::string_view::npos ? line.size() : sp;
        if (end > pos) out.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// ---- login ----

// What a client gave to log in: a password (USER and PASS), or an APOP
// response ("name digest") to the greeting's challenge.
struct Credentials {
    int32_t mechanism;  // MAILCRIB_PW_PLAIN or MAILCRIB_PW_APOP
    std::string_view secret;
    std::string_view challenge;
};

int32_t length(std::string_view s) { return static_cast<int32_t>(s.size()); }

// Opens the session of user for a client whose credentials pass the
// store's password check: the one place that decides whether a login
// succeeds.  The check refuses a disabled account (36), the template
// account and a wrong password or digest (64); an account whose messages
// are not in this store's own files is refused (130) once its password
// passed.  A refused login leaves no session and is not accounted.
int32_t pop_login(const std::string &user, const Credentials &given, MAILCRIB_user_context **ctx) {
    if (user.empty() || user.size() > MAILCRIB_USER_MAX) return MAILCRIB_ERR_NOSUCHUSER;
    int32_t st = MAILCRIB_user_begin(ctx, user.data(), length(user), 1, "POP3", 4);
    if (st != MAILCRIB_OK) return st;
    if (given.mechanism == MAILCRIB_PW_APOP)
        st = MAILCRIB_user_pw_check(*ctx, nullptr, 0, MAILCRIB_PW_APOP, given.challenge.data(),
                                    length(given.challenge), given.secret.data(), length(given.secret));
    else
        st = MAILCRIB_user_pw_check(*ctx, given.secret.data(), length(given.secret), MAILCRIB_PW_PLAIN, nullptr, 0,
                                    nullptr, 0);
    if (st == MAILCRIB_OK && (*ctx)->profile->store_type != 0) st = MAILCRIB_ERR_STORETYPE;
    if (st == MAILCRIB_OK) return MAILCRIB_OK;
    (*ctx)->do_accounting = 0;  // a refused login is not a session
    MAILCRIB_user_end(*ctx);
    *ctx = nullptr;
    return st;
}

// The reply to a refused login: one fixed text for everything a client
// must not learn about an account it has not proven to own.
std::string refusal(int32_t st) {
    switch (st) {
    case MAILCRIB_ERR_NOSUCHUSER:
    case MAILCRIB_ERR_DISABLED:
    case MAILCRIB_ERR_NOMATCH:
        return "-ERR authentication failed";
    case MAILCRIB_ERR_STORETYPE:
        return "-ERR this account's mail is not kept in this store";
    default:
        return "-ERR the maildrop cannot be opened now: " + status_text(st);
    }
}

// The greeting's APOP challenge (RFC 1939: "<process-ID.clock@hostname>"),
// with a serial number so that two connections in one second differ.
std::string apop_challenge() {
    static std::atomic<unsigned long> serial{0};
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') strcpy(host, "localhost");
    for (char *c = host; *c != '\0'; ++c)
        if (*c == '<' || *c == '>' || static_cast<unsigned char>(*c) <= ' ') *c = '-';
    return "<" + std::to_string(getpid()) + "." + std::to_string(++serial) + "." + std::to_string(time(nullptr)) +
           "@" + host + ">";
}

// ---- a session ----

class PopSession {
  public:
    PopSession(int fd, int idle_seconds) : fd_(fd), in_(fd, idle_seconds) {}
    void run();

  private:
    using Args = std::vector<std::string_view>;
    bool say(const std::string &reply) { return send_all(fd_, (reply + "\r\n").data(), reply.size() + 2); }
    bool command(const std::string &line);
    bool authorization(const std::string &verb, const Args &args);
    bool transaction(const std::string &verb, const Args &args);
    bool capa();
    bool pass(std::string_view line);
    bool apop(const Args &args);
    bool login(const std::string &user, const Credentials &given);
    bool quit();
    void drop();
    uint32_t count() const { return ctx_->messages == nullptr ? 0 : ctx_->profile->counters.message_count; }
    bool deleted(uint32_t i) const { return (ctx_->messages[i].flags & MAILCRIB_MARK_DELETED) != 0; }
    // The index of the message an argument names, or -1 after an -ERR.
    long message(std::string_view arg);
    bool stat();
    bool listing(const Args &args, bool uids);
    bool retrieve(const Args &args, bool top);
    bool dele(const Args &args);
    bool rset();

    int fd_;
    LineReader in_;
    std::string user_, line_;
    const std::string challenge_ = apop_challenge();
    bool have_user_ = false;
    int refused_ = 0;     // refused logins on this connection
    bool closing_ = false;  // the connection ends after this reply
    MAILCRIB_user_context *ctx_ = nullptr;
    std::vector<bool> marked_;  // deletions marked by this session
};

void PopSession::run() {
    if (!say("+OK POP3 server ready " + challenge_)) return;
    for (;;) {
        const LineReader::Got got = in_.next(line_);
        if (got == LineReader::Got::closed) break;
        if (got == LineReader::Got::too_long) {
            if (!say("-ERR line too long")) break;
            continue;
        }
        if (!command(line_)) return;
    }
    drop();
}

// One command line; false when the connection is over (QUIT done, or a
// reply could not be sent, after which the session is dropped).
bool PopSession::command(const std::string &line) {
    const Args args = words(line);
    const std::string verb = args.empty() ? "" : upper(args[0]);
    const Args rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
    bool sent;
    if (verb == "QUIT" && rest.empty()) return quit(), false;
    if (verb == "CAPA" && rest.empty()) sent = capa();
    else if (ctx_ == nullptr) sent = authorization(verb, rest);
    else sent = transaction(verb, rest);
    if (!sent || closing_) drop();
    return sent && !closing_;
}

bool PopSession::capa() {
    return say("+OK capability list follows\r\nUSER\r\nUIDL\r\nTOP\r\nPIPELINING\r\n.");
}

bool PopSession::authorization(const std::string &verb, const Args &args) {
    if (verb == "USER" && args.size() == 1) {
        user_ = std::string(args[0]);
        have_user_ = true;
        return say("+OK send PASS");
    }
    if (verb == "PASS") return pass(line_);
    have_user_ = false;
    if (verb == "APOP" && args.size() == 2) return apop(args);
    return say(verb == "USER" ? "-ERR USER takes one name" : "-ERR unknown command or not logged in");
}

// PASS: the rest of the line after "PASS " is the password (it may hold
// spaces, or be empty, which no account's check passes).
bool PopSession::pass(std::string_view line) {
    if (!have_user_) return say("-ERR give USER first, then PASS");
    have_user_ = false;
    const std::string_view password = line.size() > 5 ? line.substr(5) : std::string_view();
    return login(user_, {MAILCRIB_PW_PLAIN, password, {}});
}

// APOP name digest: the store checks the response "name digest" against
// this connection's challenge.
bool PopSession::apop(const Args &args) {
    const std::string response = std::string(args[0]) + " " + std::string(args[1]);
    user_ = std::string(args[0]);
    return login(user_, {MAILCRIB_PW_APOP, response, challenge_});
}

bool PopSession::login(const std::string &user, const Credentials &given) {
    const int32_t st = pop_login(user, given, &ctx_);
    fprintf(stderr, "begin %s status %d\n", blanked(user).c_str(), st);
    if (st != MAILCRIB_OK) {
        ctx_ = nullptr;
        if (++refused_ < kLoginTries) return say(refusal(st));
        closing_ = true;
        return say(refusal(st) + "; too many attempts, closing");
    }
    marked_.assign(count(), false);
    return say("+OK maildrop has " + std::to_string(count()) + " messages");
}

bool PopSession::transaction(const std::string &verb, const Args &args) {
    if (verb == "STAT" && args.empty()) return stat();
    if ((verb == "LIST" || verb == "UIDL") && args.size() <= 1) return listing(args, verb == "UIDL");
    if (verb == "RETR" && args.size() == 1) return retrieve(args, false);
    if (verb == "TOP" && args.size() == 2) return retrieve(args, true);
    if (verb == "DELE" && args.size() == 1) return dele(args);
    if (verb == "NOOP" && args.empty()) return say("+OK");
    if (verb == "RSET" && args.empty()) return rset();
    return say("-ERR unknown command or bad arguments");
}

long PopSession::message(std::string_view arg) {
    uint32_t n = 0;
    if (!number(arg, n) || n < 1 || n > count()) return say("-ERR no such message"), -1;
    if (deleted(n - 1)) return say("-ERR message " + std::to_string(n) + " already deleted"), -1;
    return static_cast<long>(n - 1);
}

bool PopSession::stat() {
    uint32_t n = 0;
    uint64_t size = 0;
    for (uint32_t i = 0; i < count(); ++i)
        if (!deleted(i)) ++n, size += ctx_->messages[i].size;
    return say("+OK " + std::to_string(n) + " " + std::to_string(size));
}

bool PopSession::listing(const Args &args, bool uids) {
    auto entry = [&](uint32_t i) {
        const MAILCRIB_message_ref &ref = ctx_->messages[i];
        return std::to_string(i + 1) + " " + (uids ? unique_id(ref) : std::to_string(ref.size));
    };
    if (!args.empty()) {
        const long i = message(args[0]);
        return i < 0 || say("+OK " + entry(static_cast<uint32_t>(i)));
    }
    std::string reply = "+OK listing follows\r\n";
    for (uint32_t i = 0; i < count(); ++i)
        if (!deleted(i)) reply += entry(i) + "\r\n";
    return say(reply + ".");
}

// RETR n, TOP n k.
bool PopSession::retrieve(const Args &args, bool top) {
    uint32_t lines = 0;
    if (top && !number(args[1], lines)) return say("-ERR TOP takes a message number and a line count");
    const long i = message(args[0]);
    if (i < 0) return true;
    const int32_t id = static_cast<int32_t>(i + 1);
    MAILCRIB_message_context msg{};
    const int32_t st = MAILCRIB_message_begin_map(ctx_, id, &msg, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (st != MAILCRIB_OK) return say("-ERR cannot read the message: " + status_text(st));
    Output out(fd_);
    out.put("+OK " + std::to_string(ctx_->messages[i].size) + " octets\r\n");
    const bool sent = send_text(out, std::string_view(msg.msg_data, msg.msg_data_len), top ? long(lines) : -1);
    MAILCRIB_message_end_map(&msg);
    if (sent && !top && (ctx_->messages[i].flags & MAILCRIB_MARK_READ) == 0) MAILCRIB_message_mark_read(ctx_, id);
    return sent;
}

bool PopSession::dele(const Args &args) {
    const long i = message(args[0]);
    if (i < 0) return true;
    const int32_t st = MAILCRIB_message_mark_delete(ctx_, static_cast<int32_t>(i + 1));
    if (st != MAILCRIB_OK) return say("-ERR " + status_text(st));
    marked_[static_cast<size_t>(i)] = true;
    return say("+OK message " + std::to_string(i + 1) + " deleted");
}

bool PopSession::rset() {
    for (uint32_t i = 0; i < count(); ++i)
        if (marked_[i]) MAILCRIB_message_mark_nodelete(ctx_, static_cast<int32_t>(i + 1));
    marked_.assign(count(), false);
    return stat();
}

bool PopSession::quit() {
    if (ctx_ == nullptr) return say("+OK bye");
    const int32_t st = MAILCRIB_user_end(ctx_);
    ctx_ = nullptr;
    fprintf(stderr, "end %s quit status %d\n", blanked(user_).c_str(), st);
    return say(st == MAILCRIB_OK ? "+OK bye" : "-ERR some deleted messages not removed: " + status_text(st));
}

// The connection ended without QUIT: nothing this session marked is kept.
void PopSession::drop() {
    if (ctx_ == nullptr) return;
    MAILCRIB_user_reset(ctx_);
    const int32_t st = MAILCRIB_user_end(ctx_);
    ctx_ = nullptr;
    fprintf(stderr, "end %s dropped status %d\n", blanked(user_).c_str(), st);
}

// ---- the listener ----

struct Connection {
    int fd;
    std::atomic<bool> done{false};
    std::thread thread;
};

int listen_on(int port, int *bound) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *bound = ntohs(a.sin_port);
    return fd;
}

bool write_ready(const std::string &path, int port) {
    const std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = fprintf(f, "%d\n", port) > 0;
    return fclose(f) == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// Serves fd in a thread of its own; a client beyond the limit, or one no
// thread can be had for, is refused.
void start(std::list<Connection> &open, int fd, int idle_seconds) {
    const timeval tv{idle_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (open.size() < kMaxClients) {
        Connection &c = open.emplace_back();
        c.fd = fd;
        try {
            c.thread = std::thread([&c, idle_seconds] {
                PopSession(c.fd, idle_seconds).run();
                shutdown(c.fd, SHUT_RDWR);  // the client sees the end at once
                c.done = true;
            });
            return;
        } catch (const std::system_error &) {
            open.pop_back();
        }
    }
    static constexpr char busy[] = "-ERR too many sessions, try again later\r\n";
    send_all(fd, busy, sizeof busy - 1);
    close(fd);
}

void reap(std::list<Connection> &open, bool all) {
    for (auto it = open.begin(); it != open.end();) {
        if (all) shutdown(it->fd, SHUT_RDWR);
        if (!all && !it->done) {
            ++it;
            continue;
        }
        it->thread.join();
        close(it->fd);
        it = open.erase(it);
    }
}

// Accepts until SIGTERM or SIGINT arrives on sig.
void serve(int listener, int sig, int idle_seconds) {
    std::list<Connection> open;
    for (;;) {
        pollfd p[2] = {{listener, POLLIN, 0}, {sig, POLLIN, 0}};
        if (poll(p, 2, 1000) < 0 && errno != EINTR) break;
        reap(open, false);
        if (p[1].revents != 0) break;
        if ((p[0].revents & POLLIN) == 0) continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) start(open, fd, idle_seconds);
    }
    reap(open, true);
}

struct Options {
    const char *tailor = nullptr, *ready = nullptr;
    int port = 0, idle = kIdleSeconds;
};

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--tailor") o.tailor = argv[i + 1];
        else if (name == "--ready-file") o.ready = argv[i + 1];
        else if (name == "--port") o.port = atoi(argv[i + 1]);
        else if (name == "--idle-seconds") o.idle = atoi(argv[i + 1]);
        else return false;
    }
    return argc % 2 == 1 && o.tailor != nullptr && o.ready != nullptr && o.port >= 0 && o.port < 65536 && o.idle > 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        fputs("usage: vorl_e2e_pop_server --tailor FILE --ready-file PATH [--port N] [--idle-seconds N]\n", stderr);
        return 1;
    }
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, o.tailor);
    VORL_set_mutex(mutex_create, mutex_lock, mutex_unlock, mutex_delete, nullptr);
    if (mm_init() != RP_OK) {
        fprintf(stderr, "vorl_e2e_pop_server: the configuration does not start: %.*s\n",
                int(mm_global_reply.rp_line.length), mm_global_reply.rp_line.body);
        return 2;
    }
    if (MAILCRIB_init(0, nullptr, "pop server", 10) != MAILCRIB_OK) {
        fputs("vorl_e2e_pop_server: the store does not start\n", stderr);
        return 2;
    }
    // The layer starts once, before the sessions' threads, from the
    // security option file; the store's checks find it started.
    if (vorl_sasl_init("pop") != SASL_OK || MAILCRIB_sasl_initialize() != MAILCRIB_OK) {
        fputs("vorl_e2e_pop_server: the authentication layer does not start\n", stderr);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the threads inherit it
    signal(SIGPIPE, SIG_IGN);
    const int sig = signalfd(-1, &stop, SFD_CLOEXEC);
    int port = 0;
    const int listener = listen_on(o.port, &port);
    if (sig < 0 || listener < 0 || !write_ready(o.ready, port)) {
        fprintf(stderr, "vorl_e2e_pop_server: cannot listen on 127.0.0.1:%d: %s\n", o.port, strerror(errno));
        return 2;
    }
    serve(listener, sig, o.idle);
    close(listener);
    sasl_done();
    MAILCRIB_end();
    mm_end(TRUE);
    return 0;
}
