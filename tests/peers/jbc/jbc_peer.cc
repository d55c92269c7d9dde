// jbc_peer.cc - the job controller test peer: plays the job controller for
// the client's tests over loopback TCP (the line protocol) and UDP (the
// delivery wake-up datagram), and writes everything it sees to a transcript.
//
//   jbc_peer --tcp 127.0.0.1:0 --udp 127.0.0.1:0 --queue-root Q
//            --channels l,tcp_local --secret S --ready R --transcript T
//            [--control C] [--max-lifetime N] [--exec NAME=PROGRAM]...
//
// It binds both sockets (port 0: the system picks), creates the control
// FIFO C (default R.ctl), and renames "tcp=N udp=M" into R.  One thread, one
// poll loop: non-blocking accept, an input buffer and a queue of timed
// output pieces per connection, a timer for every G that waits and every
// delayed reply.  It exits with status 0 on SIGTERM or after N seconds.
// tests/peers/jbc/README.md gives the transcript, the hello, every command
// and reply, and the control commands.
//
// Written from the wire format alone: it never includes a header of the
// library nor links it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jbc_peer_text.h"

namespace {

using namespace jbcpeer;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 1024;          // a longer received line closes the connection
constexpr size_t kMaxBuffered = 1 << 20;   // input held while a connection waits
constexpr long long kU32 = 4294967295LL;   // "%u" fields
constexpr long long kI32 = 2147483647LL;   // "%d" fields

// ---- options ----

struct Options {
    std::string tcp = "127.0.0.1:0", udp = "127.0.0.1:0";
    std::string queue_root, ready, transcript, control;
    std::vector<std::string> channels;
    std::map<std::string, std::string> exec;
    int32_t secret = 0;
    // In seconds of real time; the control command "clock" does not affect it.
    long long max_lifetime = 120;
};

// Status 2 marks a bad command line, an unusable address included; failures of the system while
// setting up end with status 1.
[[noreturn]] void usage(const std::string &why) {
    std::fprintf(stderr, "jbc_peer: %s\n", why.c_str());
    std::exit(2);
}

// Options come in pairs of name and value. A repeated --channels adds to the list and --exec adds
// to its map, while any other repeated option overrides the earlier one.
Options parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) usage("missing value after " + name);
        const std::string value = argv[++i];
        long long n = 0;
        if (name == "--tcp") o.tcp = value;
        else if (name == "--udp") o.udp = value;
        else if (name == "--queue-root") o.queue_root = value;
        else if (name == "--ready") o.ready = value;
        else if (name == "--transcript") o.transcript = value;
        else if (name == "--control") o.control = value;
        else if (name == "--channels") {
            for (auto &c : split(value, ','))
                if (!c.empty()) o.channels.push_back(c);
        } else if (name == "--secret") {
            // The lower bound is written -kI32 - 1, which is -2147483648, so the full int32_t
            // range is accepted and the cast below loses nothing.
            if (!parse_number(value, -kI32 - 1, kI32, &n)) usage("bad --secret " + value);
            o.secret = static_cast<int32_t>(n);
        } else if (name == "--max-lifetime") {
            if (!parse_number(value, 1, 86400, &n)) usage("bad --max-lifetime " + value);
            o.max_lifetime = n;
        } else if (name == "--exec") {
            // Splits at the first "=", so the program text may contain more of them. An empty name
            // is refused, an empty program is not.
            const size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0) usage("bad --exec " + value);
            o.exec[value.substr(0, eq)] = value.substr(eq + 1);
        } else {
            usage("unknown option " + name);
        }
    }
    if (o.ready.empty() || o.transcript.empty()) usage("--ready and --transcript are required");
    // Done after the loop because --ready may stand anywhere on the command line.
    if (o.control.empty()) o.control = o.ready + ".ctl";
    return o;
}

// ---- the transcript: one write(2) per line ----

int transcript_fd = -1;

void record(const std::string &line) {
    // The newline is joined on before the write, so line and line end go out in one call. A failed
    // write is reported on stderr and the run goes on.
    const std::string text = line + "\n";
    if (write(transcript_fd, text.data(), text.size()) < 0) std::perror("jbc_peer: transcript");
}

// ---- the queue cache ----

struct Entry {
    std::string host, file, owner, after_text;
    long long subdir = 0, rcpts = 0, prio = 0, size = 0;
    // Seconds since the epoch as now() gives them, which may be the clock set by a control
    // command. An entry is on offer once due <= now().
    long long creation = 0, last_try = 0, due = 0, expiry = 0;
    char letter = 'N';
    int reserved_by = 0;  // connection number, 0 for none
};

struct Channel {
    std::string name, exec;
    bool held = false;
    std::vector<Entry> entries;  // in A order
    // Held wins over empty: a held channel without entries reports H.
    char state() const { return held ? 'H' : entries.empty() ? 'E' : 'A'; }
};

// ---- counters of the T reply ----

enum Pair {
    // The order is fixed in two ways: pair_of() takes the index of a letter in its string as the
    // enumerator, and the T reply prints the pairs in this order. kPairs stays last, being their
    // number.
    kHelloGetFirst, kHelloGet, kHello, kAdd, kGetFirst, kGetWithHost, kDeletes, kRequeueHost, kRequeue,
    kListChannels, kListMessages, kHold, kRelease, kSubmitMaster, kSubmitSlave, kStatistics, kRebuild,
    kActivateHost, kSubmitChannel, kExecChanInfo, kUnreserve, kPairs
};

struct Counters {
    unsigned long selects = 0;
    // total is raised when a command or hello arrives, good when it is answered with its own
    // letter.
    unsigned long total[kPairs] = {}, good[kPairs] = {};
    unsigned long connections = 0, closed = 0, start = 0;
    unsigned long inserts = 0, head_inserts = 0, tail_inserts = 0, ip_inserts = 0, probes = 0;
};

// Returns the letter's index, so A gives 3, which is kAdd. Letters without a counter, such as O
// and E, give -1. NUL is excluded by hand because strchr would find the string's terminator.
int pair_of(char letter) {
    static const char letters[] = "HxhAGFDrRCMQqSsTBaJjo";  // x: helloget, counted by hand
    const char *at = std::strchr(letters, letter);
    return letter != 'x' && letter != '\0' && at != nullptr ? static_cast<int>(at - letters) : -1;
}

// ---- connections ----

struct Piece {
    std::string bytes;
    // No byte of the piece leaves before this time. Only the front piece is looked at, so a
    // delayed one holds back those behind it.
    Clock::time_point not_before;
    std::vector<std::string> lines;  // transcribed once the piece is written
    bool close_after = false;
};

struct Conn {
    int fd = -1, id = 0;
    std::string in;
    bool accepted = false;
    // Tells the first "h" hello of a connection from later ones, which are counted under another
    // pair.
    int h_hellos = 0;
    std::string channel;
    std::deque<Piece> out;
    // Bytes of the front piece already sent; a partial send resumes here, and it returns to 0 when
    // the piece is popped.
    size_t out_done = 0;
    // While set, take_lines() leaves further commands in the buffer.
    bool g_waiting = false;
    std::string g_channel;
    Clock::time_point g_deadline;
    // Set by close_conn(). The object itself stays until run() removes it at the top of its loop,
    // so references held during a pass remain valid.
    bool dead = false;
};

// ---- control faults, each armed once, in order ----

struct Faults {
    std::deque<long long> drop_after;
    // Lines received, over all connections together, since the front drop_after began to count.
    // Nothing is counted while none is armed.
    long long drop_seen = 0;
    std::deque<long long> drop_in_listing;
    std::deque<std::string> reply;
    int cut_f = 0;
    std::deque<long long> long_line;
    std::deque<long long> delay_ms;
    int refuse_hello = 0;
    int split_reply = 0;
    std::deque<std::string> extra;
};

class JobController {
  public:
    // Builds the channels in the order of --channels, which is also the order of the C reply.
    // Without an --exec entry, channel l gets the program l_master.
    explicit JobController(Options o) : opt_(std::move(o)) {
        for (auto &name : opt_.channels) {
            Channel c;
            c.name = name;
            auto e = opt_.exec.find(name);
            c.exec = e != opt_.exec.end() ? e->second : name + "_master";
            channels_.push_back(std::move(c));
        }
        counters_.start = static_cast<unsigned long>(std::time(nullptr));
    }
    int run();

  private:
    // set-up
    int bind_socket(const std::string &where, int type, int *port);
    void write_ready(int tcp_port, int udp_port);
    // events
    void accept_all();
    void read_udp();
    void read_control();
    void control_line(const std::string &line);
    void read_conn(Conn &c);
    void take_lines(Conn &c);
    void write_conn(Conn &c);
    void close_conn(Conn &c);
    void check_waits();
    // protocol
    void line(Conn &c, const std::string &text);
    void hello(Conn &c, const std::string &text);
    void command(Conn &c, const std::string &text);
    void reply(Conn &c, char letter, std::vector<std::string> lines, bool hello, bool replaced = false,
               bool listing = false, bool close_after = false);
    bool answer_g(Conn &c, bool final);
    // state
    Channel *channel(const std::string &name);
    // "clock N" makes this stand still at N until the next clock command. Only entry times use it;
    // delays, G deadlines and the lifetime run on the steady clock.
    long long now() const { return clock_ >= 0 ? clock_ : static_cast<long long>(std::time(nullptr)); }
    std::string fields_of(const Entry &e) const;
    void rebuild();

    Options opt_;
    std::vector<Channel> channels_;
    // Held by pointer, so a Conn keeps its address when the vector grows or is compacted.
    std::vector<std::unique_ptr<Conn>> conns_;
    Counters counters_;
    Faults faults_;
    int listen_fd_ = -1, udp_fd_ = -1, ctl_fd_ = -1;
    std::string ctl_in_;
    // Starts at 1 because 0 in reserved_by means that nobody holds the entry.
    int next_id_ = 1;
    long long clock_ = -1;
};

// The pointer stays valid for the whole run, as channels_ is filled in the constructor and never
// resized afterwards.
Channel *JobController::channel(const std::string &name) {
    for (auto &c : channels_)
        if (c.name == name) return &c;
    return nullptr;
}

// "HOST:PORT" with a dotted IPv4 host; the socket is bound and non-blocking.
int JobController::bind_socket(const std::string &where, int type, int *port) {
    const size_t colon = where.rfind(':');
    long long p = 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (colon == std::string::npos || !parse_number(where.substr(colon + 1), 0, 65535, &p) ||
        inet_pton(AF_INET, where.substr(0, colon).c_str(), &a.sin_addr) != 1)
        usage("bad address " + where);
    a.sin_port = htons(static_cast<uint16_t>(p));
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a fixed port be bound again while connections of an earlier run linger in TIME_WAIT.
    if (fd >= 0 && type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof a;
    // getsockname() overwrites a with the address really bound, which is how the port chosen for
    // port 0 becomes known to the caller.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, 64) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        std::perror(("jbc_peer: " + where).c_str());
        std::exit(1);
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// The text is written under another name and then renamed, so a waiting test sees either no file
// or a complete one. run() calls this only once both sockets and the FIFO exist; a test that finds
// the file can use all three.
void JobController::write_ready(int tcp_port, int udp_port) {
    const std::string tmp = opt_.ready + ".tmp";
    const std::string text = "tcp=" + std::to_string(tcp_port) + " udp=" + std::to_string(udp_port) + "\n";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) != 0 ||
        rename(tmp.c_str(), opt_.ready.c_str()) != 0) {
        std::perror("jbc_peer: ready file");
        std::exit(1);
    }
}

// Each pass drops dead connections, polls until an event or the nearest timer, handles the events,
// then sends what is due, takes waiting lines and looks at waiting G commands. All state is
// touched from this one thread, so there are no locks.
int JobController::run() {
    transcript_fd = open(opt_.transcript.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (transcript_fd < 0) {
        std::perror("jbc_peer: transcript");
        return 1;
    }
    int tcp_port = 0, udp_port = 0;
    listen_fd_ = bind_socket(opt_.tcp, SOCK_STREAM, &tcp_port);
    udp_fd_ = bind_socket(opt_.udp, SOCK_DGRAM, &udp_port);
    // A FIFO left by an earlier run would make mkfifo() fail.
    unlink(opt_.control.c_str());
    // Opened for reading and writing, so the peer itself counts as a writer. Otherwise, each time
    // the last outside writer closed, poll() would keep reporting a hang-up and the loop would
    // spin.
    if (mkfifo(opt_.control.c_str(), 0600) != 0 ||
        (ctl_fd_ = open(opt_.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
        std::perror("jbc_peer: control FIFO");
        return 1;
    }
    write_ready(tcp_port, udp_port);

    const Clock::time_point end = Clock::now() + std::chrono::seconds(opt_.max_lifetime);
    std::vector<pollfd> fds;
    for (;;) {
        // Connections are removed only here, before the pollfds are built, so that fds[i] belongs
        // to conns_[i - 3] throughout the pass.
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](auto &c) { return c->dead; }), conns_.end());
        const Clock::time_point t = Clock::now();
        if (t >= end) return 0;
        Clock::time_point wake = end;
        fds.clear();
        fds.push_back({listen_fd_, POLLIN, 0});
        fds.push_back({udp_fd_, POLLIN, 0});
        fds.push_back({ctl_fd_, POLLIN, 0});
        for (auto &c : conns_) {
            short events = POLLIN;
            // POLLOUT is asked for only when the front piece is due. A socket is writable nearly
            // all the time, so asking earlier would wake the loop at once; the due time becomes
            // the timer instead.
            if (!c->out.empty()) {
                if (c->out.front().not_before <= t) events |= POLLOUT;
                else wake = std::min(wake, c->out.front().not_before);
            }
            // Entries fall due as the clock moves: a waiting G looks again
            // at least every 100 ms.
            if (c->g_waiting) wake = std::min({wake, c->g_deadline, t + std::chrono::milliseconds(100)});
            fds.push_back({c->fd, events, 0});
        }
        // The cast drops fractions: with 0.4 ms left it gives 0, and poll() would return again and
        // again until the time came. One more millisecond sleeps past it. The longest lifetime,
        // 86400 s, is 86400000 ms and fits an int.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - t).count() + 1;
        const int n = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, ms)));
        // A poll interrupted by a signal counts as a wake-up without events; the pass goes on to
        // the timed work.
        if (n < 0 && errno != EINTR) {
            std::perror("jbc_peer: poll");
            return 1;
        }
        if (n > 0) ++counters_.selects;
        if (n > 0) {
            if (fds[0].revents) accept_all();
            if (fds[1].revents) read_udp();
            if (fds[2].revents) read_control();
            // Connections accepted just now have no pollfd yet.
            for (size_t i = 3; i < fds.size() && i - 3 < conns_.size(); ++i) {
                Conn &c = *conns_[i - 3];
                // A control command or an earlier read in this pass may have closed the
                // connection; its fd is then -1 and the events are stale.
                if (c.dead || c.fd != fds[i].fd) continue;
                // Hang-up and error also go to read_conn(), where recv() takes what is still
                // buffered and then reports the end.
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_conn(c);
                if (!c.dead && (fds[i].revents & POLLOUT)) write_conn(c);
            }
        }
        // Covers every connection, with or without an event, since a delayed piece may have come
        // due by time alone. Writing comes first because take_lines() moves on only when the
        // output queue is empty.
        for (size_t i = 0; i < conns_.size(); ++i) {
            Conn &c = *conns_[i];
            if (c.dead) continue;
            write_conn(c);
            if (!c.dead) take_lines(c);
        }
        // Runs after the lines are taken, so an entry just added by one connection answers
        // another's waiting G in the same pass.
        check_waits();
    }
}

// Accepts until the non-blocking socket has no more. The number given here names the connection in
// the transcript and in reserved_by.
void JobController::accept_all() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->id = next_id_++;
        ++counters_.connections;
        record("open " + std::to_string(c->id));
        conns_.push_back(std::move(c));
    }
}

void JobController::read_udp() {
    // Larger than any UDP datagram over IPv4, so none is cut. An empty datagram gives 0 and is
    // recorded too; only a negative result ends the loop.
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = recv(udp_fd_, buf, sizeof buf, 0);
        if (n < 0) return;
        record("udp " + decode_wakeup(buf, static_cast<size_t>(n)));
    }
}

void JobController::read_control() {
    char buf[4096];
    for (;;) {
        ssize_t n = read(ctl_fd_, buf, sizeof buf);
        if (n <= 0) break;
        ctl_in_.append(buf, static_cast<size_t>(n));
    }
    size_t at;
    // A FIFO carries bytes, not lines: a read may end in the middle of a command, whose start then
    // stays in ctl_in_ until its newline arrives.
    while ((at = ctl_in_.find('\n')) != std::string::npos) {
        const std::string text = ctl_in_.substr(0, at);
        ctl_in_.erase(0, at + 1);
        if (!text.empty()) control_line(text);
    }
    // What is left here has no newline. Beyond 64 KiB it is dropped, with its first 64 bytes
    // noted, so the buffer cannot grow without end.
    if (ctl_in_.size() > 65536) {
        record("ctl error " + escape(ctl_in_.substr(0, 64)));
        ctl_in_.clear();
    }
}

// Arms one control command and says so in the transcript.
void JobController::control_line(const std::string &text) {
    const size_t blank = text.find(' ');
    const std::string verb = text.substr(0, blank);
    const std::string arg = blank == std::string::npos ? "" : text.substr(blank + 1);
    // Tells "reply " from "reply": the first arms an empty reply line, the second is an error.
    const bool has_arg = blank != std::string::npos;
    long long n = 0;
    bool ok = true;
    // A number that does not parse or is out of range makes the condition false, and the command
    // falls through to the error branch at the end.
    if (verb == "drop-after" && parse_number(arg, 1, kI32, &n)) {
        faults_.drop_after.push_back(n);
    } else if (verb == "drop-in-listing" && parse_number(arg, 0, kI32, &n)) {
        // 0 is allowed here, unlike for drop-after: the listing is then cut before its first line.
        faults_.drop_in_listing.push_back(n);
    } else if (verb == "reply" && has_arg) {
        faults_.reply.push_back(arg);
    } else if (verb == "cut-f" && !has_arg) {
        ++faults_.cut_f;
    } else if (verb == "long-line" && parse_number(arg, 0, 1 << 20, &n)) {
        faults_.long_line.push_back(n);
    } else if (verb == "delay" && parse_number(arg, 0, 600000, &n)) {
        faults_.delay_ms.push_back(n);
    } else if (verb == "refuse-hello" && !has_arg) {
        ++faults_.refuse_hello;
    } else if (verb == "close-all" && !has_arg) {
        // Acts at once instead of being armed. close_conn() only marks the connections dead, so
        // the vector does not change under the loop.
        for (auto &c : conns_)
            if (!c->dead) close_conn(*c);
    } else if (verb == "split-reply" && !has_arg) {
        ++faults_.split_reply;
    } else if (verb == "extra-after-reply" && has_arg) {
        faults_.extra.push_back(arg);
    } else if (verb == "clock" && arg == "real") {
        clock_ = -1;
    } else if (verb == "clock" && parse_number(arg, 0, kU32, &n)) {
        clock_ = n;
    } else {
        ok = false;
    }
    // Written after the command took effect, so a test that has seen this line can rely on it.
    record(std::string(ok ? "ctl " : "ctl error ") + escape(text));
}

void JobController::read_conn(Conn &c) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            // Reading goes on while a reply or a G is pending, so this limit bounds what a client
            // can pile up meanwhile.
            if (c.in.size() > kMaxBuffered) return close_conn(c);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0 && errno == EINTR) continue;
        // The peer closed or the connection failed: the lines it sent first
        // are still taken when nothing holds them back.
        take_lines(c);
        // Lines still held back by a pending reply or a waiting G are lost with the connection.
        if (!c.dead) close_conn(c);
        return;
    }
}

// Takes the buffered lines one at a time while nothing is pending on the
// connection (a reply still to go out, or a G waiting), so replies keep
// the order of their commands.
void JobController::take_lines(Conn &c) {
    while (!c.dead && c.out.empty() && !c.g_waiting) {
        const size_t lf = c.in.find('\n');
        // A line of exactly 1024 bytes before its newline passes, one of 1025 closes the
        // connection. The first half catches a line that is already too long while its newline has
        // not come.
        if ((lf == std::string::npos && c.in.size() > kMaxLine) || (lf != std::string::npos && lf > kMaxLine))
            return close_conn(c);
        if (lf == std::string::npos) return;
        const std::string text = c.in.substr(0, lf);
        c.in.erase(0, lf + 1);
        line(c, text);
    }
}

// Sends the pieces whose time has come, in order. When the socket is full it returns with out_done
// kept, and POLLOUT brings it back to the same byte.
void JobController::write_conn(Conn &c) {
    while (!c.dead && !c.out.empty() && c.out.front().not_before <= Clock::now()) {
        Piece &p = c.out.front();
        while (c.out_done < p.bytes.size()) {
            ssize_t n = send(c.fd, p.bytes.data() + c.out_done, p.bytes.size() - c.out_done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) return close_conn(c);
            c.out_done += static_cast<size_t>(n);
        }
        // Recorded only when the last byte of the piece was handed to the socket; a reply lost
        // with its connection does not appear.
        for (auto &l : p.lines) record(std::to_string(c.id) + "< " + escape(l));
        // Copied before pop_front(), which destroys the piece p refers to.
        const bool close_after = p.close_after;
        c.out.pop_front();
        c.out_done = 0;
        if (close_after) return close_conn(c);
    }
}

// A second call does nothing. Output not yet sent is dropped.
void JobController::close_conn(Conn &c) {
    if (c.dead) return;
    c.dead = true;
    close(c.fd);
    c.fd = -1;
    c.g_waiting = false;
    // Reservations end with their connection; otherwise its entries would be withheld from all
    // others for the rest of the run.
    for (auto &ch : channels_)
        for (auto &e : ch.entries)
            if (e.reserved_by == c.id) e.reserved_by = 0;
    ++counters_.closed;
    record("close " + std::to_string(c.id));
}

// ---- protocol ----

void JobController::line(Conn &c, const std::string &text) {
    // Recorded before the faults are looked at, so a line that gets its connection dropped still
    // shows in the transcript.
    record(std::to_string(c.id) + "> " + escape(text));
    // "drop-after 3" closes the connection that sends the third line from then on; that line is
    // not answered.
    if (!faults_.drop_after.empty() && ++faults_.drop_seen >= faults_.drop_after.front()) {
        faults_.drop_after.pop_front();
        faults_.drop_seen = 0;
        return close_conn(c);
    }
    const bool is_hello = text.size() >= 2 && (text[0] == 'h' || text[0] == 'H') && text[1] == ':';
    if (is_hello) return hello(c, text);
    // Any command before an accepted hello gets X and the connection is closed. The hello flag
    // keeps this reply out of the good counters and away from the long-line fault.
    if (!c.accepted) return reply(c, 'X', {"X"}, true, false, false, true);
    command(c, text);
}

// "h:PID:CHANNEL:SUM" or "H:PID:CHANNEL:SUM"; also re-identifies an accepted connection.
void JobController::hello(Conn &c, const std::string &text) {
    const char letter = text[0];
    int pair = letter == 'H' ? kHelloGetFirst : (c.h_hellos++ == 0 ? kHello : kHelloGet);
    ++counters_.total[pair];
    const auto f = split(std::string_view(text).substr(2), ':');
    bool refused = false;
    // The armed refusal is used up by the next hello, even one that would have failed on its own.
    if (faults_.refuse_hello > 0) {
        --faults_.refuse_hello;
        refused = true;
    }
    // The size is tested first because the other terms index f. The sum is compared as decimal
    // text, so one with a leading zero does not match.
    const bool sound = f.size() == 3 && !f[0].empty() && std::to_string(hello_sum(letter, opt_.secret, f[0], f[1])) == f[2];
    if (refused || !sound) {
        c.accepted = false;
        return reply(c, letter, {"X"}, true, false, false, true);
    }
    // A single blank means no particular channel; any other name must be known. A failed hello
    // also takes away an acceptance gained earlier on the connection.
    if (f[1] != " " && channel(f[1]) == nullptr) {
        c.accepted = false;
        return reply(c, letter, {"Z"}, true, false, false, true);
    }
    c.accepted = true;
    c.channel = f[1];
    ++counters_.good[pair];
    reply(c, letter, {std::string(1, letter)}, true);
}

std::string JobController::fields_of(const Entry &e) const {
    // Eleven fields, for example "5:q.00:N:2:u:3:100:1000:0:1000:0": subdirectory 5, 2 recipients,
    // priority 3, size 100, created and due at 1000, never tried, no expiry. The host is left out;
    // M puts it in front.
    return std::to_string(e.subdir) + ":" + e.file + ":" + std::string(1, e.letter) + ":" + std::to_string(e.rcpts) +
           ":" + e.owner + ":" + std::to_string(e.prio) + ":" + std::to_string(e.size) + ":" +
           std::to_string(e.creation) + ":" + std::to_string(e.last_try) + ":" + std::to_string(e.due) + ":" +
           std::to_string(e.expiry);
}

// Queues a reply with the armed faults applied: long-line (not for a
// hello, nor a reply already replaced), drop-in-listing (listings),
// extra-after-reply, delay and split-reply.  "good" counts a reply that
// begins with the command's own letter (hellos count theirs themselves).
void JobController::reply(Conn &c, char letter, std::vector<std::string> lines, bool hello, bool replaced,
                          bool listing, bool close_after) {
    if (!hello && !replaced && !faults_.long_line.empty()) {
        lines = {std::string(1, letter) + std::string(static_cast<size_t>(faults_.long_line.front()), 'x')};
        faults_.long_line.pop_front();
        listing = false;
    }
    if (listing && !faults_.drop_in_listing.empty()) {
        const size_t keep = static_cast<size_t>(faults_.drop_in_listing.front());
        faults_.drop_in_listing.pop_front();
        // Keeps the first lines of the listing, and the connection closes after them. A count
        // beyond the listing's length cuts nothing but still closes.
        if (lines.size() > keep) lines.resize(keep);
        close_after = true;
    }
    if (!hello) {
        const int pair = pair_of(letter);
        // The T reply begins with a number instead of its letter, hence the exception for it.
        const bool own = !lines.empty() && !lines[0].empty() &&
                         (lines[0][0] == letter || (letter == 'T' && !replaced && lines[0][0] != 'T'));
        if (pair >= 0 && own) ++counters_.good[pair];
    }
    std::string bytes;
    for (auto &l : lines) bytes += l + "\n";
    // The extra line travels in the same piece as the reply and is transcribed with it, as if the
    // controller had sent one line too many.
    if (!faults_.extra.empty()) {
        bytes += faults_.extra.front() + "\n";
        lines.push_back(faults_.extra.front());
        faults_.extra.pop_front();
    }
    Clock::time_point at = Clock::now();
    if (!faults_.delay_ms.empty()) {
        at += std::chrono::milliseconds(faults_.delay_ms.front());
        faults_.delay_ms.pop_front();
    }
    // The first byte goes out alone and the rest 20 ms later, so the client must put a reply
    // together from two reads. The lines ride on the second piece and are recorded once everything
    // is sent.
    if (faults_.split_reply > 0 && bytes.size() >= 2) {
        --faults_.split_reply;
        c.out.push_back({bytes.substr(0, 1), at, {}, false});
        c.out.push_back({bytes.substr(1), at + std::chrono::milliseconds(20), std::move(lines), close_after});
    } else {
        // Queued even when bytes is empty, as after "drop-in-listing 0": write_conn() closes a
        // connection only when it has finished a piece marked so.
        c.out.push_back({std::move(bytes), at, std::move(lines), close_after});
    }
    // Tries to send at once instead of waiting for the next poll.
    write_conn(c);
}

void JobController::command(Conn &c, const std::string &text) {
    const char letter = text.empty() ? '\0' : text[0];
    const int pair = pair_of(letter);
    if (pair >= 0) ++counters_.total[pair];
    // The armed text replaces the command altogether: an A answered this way adds no entry, though
    // it was counted in total above.
    if (!faults_.reply.empty()) {
        std::string instead = faults_.reply.front();
        faults_.reply.pop_front();
        return reply(c, letter, {instead}, false, true);
    }
    // Stays empty for a bare letter, so each case tests f.size() before it calls known(), which
    // reads f[0].
    std::vector<std::string> f;
    if (text.size() >= 2 && text[1] == ':') f = split(std::string_view(text).substr(2), ':');
    else if (text.size() != 1) return reply(c, letter, {"X"}, false);
    const std::string L(1, letter);
    auto answer = [&](const std::string &r) { reply(c, letter, {r}, false); };
    // The channel named by the first field: nullptr (and "Z" sent) when it is not known.
    auto known = [&](bool blank_ok) -> Channel * {
        // With blank_ok a single blank also yields nullptr but sends nothing, so such callers must
        // look at f[0] to tell it from an unknown name.
        Channel *ch = channel(f[0]);
        if (ch == nullptr && !(blank_ok && f[0] == " ")) answer("Z");
        return ch;
    };
    // Reserves the entry for this connection and answers with its fields
    // (cut after the subdirectory when that fault is armed).
    auto hand_out = [&](Entry &e) {
        // The entry is reserved even when the reply is cut, so another F will not offer it.
        e.reserved_by = c.id;
        if (faults_.cut_f > 0) {
            --faults_.cut_f;
            return answer("F:" + std::to_string(e.subdir));
        }
        return answer("F:" + fields_of(e));
    };
    long long n1 = 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0, n6 = 0;
    switch (letter) {
    case 'A': {
        // chan:subdir:file:host:rcpts:owner:prio:size:expiry[:after|:+text]
        // ("+text" may itself hold ":").
        const bool plus = f.size() >= 10 && !f[9].empty() && f[9][0] == '+';
        // Nine fields carry no "after", ten carry one, and more are accepted only when the tenth
        // begins with "+", because its text was split at every colon.
        if (f.size() < 9 || (f.size() > 10 && !plus)) return answer("X");
        if (!parse_number(f[1], -kI32 - 1, kI32, &n1) || !parse_number(f[4], -kI32 - 1, kI32, &n2) ||
            !parse_number(f[6], -kI32 - 1, kI32, &n3) || !parse_number(f[7], -kI32 - 1, kI32, &n4) ||
            !parse_number(f[8], 0, kU32, &n5) || (f.size() == 10 && !plus && !parse_number(f[9], 0, kU32, &n6)))
            return answer("X");
        Channel *ch = known(false);
        if (ch == nullptr) return;
        Entry e;
        e.subdir = n1, e.file = f[2], e.host = f[3], e.rcpts = n2, e.owner = f[5], e.prio = n3, e.size = n4;
        // An "after" that is absent, 0 or given as text makes the entry due at once.
        e.expiry = n5, e.creation = now(), e.due = n6 != 0 ? n6 : now();
        if (plus) {
            // Puts the split text together again: "+a" followed by "b" becomes "a:b".
            std::string t = f[9].substr(1);
            for (size_t i = 10; i < f.size(); ++i) t += ":" + f[i];
            e.after_text = t;
        }
        ++counters_.inserts;
        auto at = std::find_if(ch->entries.begin(), ch->entries.end(), [&](auto &x) { return x.file == e.file; });
        // Counts the entries looked at: a match in third place adds 2 + 1 = 3, a miss among three
        // adds 3.
        counters_.probes += static_cast<unsigned long>(at - ch->entries.begin()) + (at != ch->entries.end());
        if (at != ch->entries.end()) {
            // Adding a file name the channel already has replaces the entry in its place. The
            // reservation is carried over, so the connection working on it keeps it.
            e.reserved_by = at->reserved_by;
            *at = e;
            ++counters_.ip_inserts;
        } else {
            ch->entries.push_back(e);
            ++counters_.tail_inserts;
        }
        return answer("A");
    }
    case 'D': {
        if (f.size() != 3 || !parse_number(f[1], -kI32 - 1, kI32, &n1)) return answer("X");
        Channel *ch = known(false);
        if (ch == nullptr) return;
        // Matches on the file name alone. Deleting a name that is not there also answers D.
        std::erase_if(ch->entries, [&](auto &x) { return x.file == f[2]; });
        return answer("D");
    }
    case 'F': {
        if (f.size() != 3) return answer("X");
        Channel *ch = known(false);
        if (ch == nullptr) return;
        // A held channel hands out nothing through F, whatever is due.
        if (ch->held) return answer("Y");
        for (auto &e : ch->entries) {
            // The oldest matching entry wins, as entries stand in the order they were added. A
            // blank host matches every host. Entries this connection itself has reserved are
            // passed over too.
            if (e.due <= now() && e.reserved_by == 0 && (f[1] == " " || e.host == f[1])) {
                return hand_out(e);
            }
        }
        return answer("F");
    }
    case 'O': {
        if (f.size() != 1) return answer("X");
        // Looks for the file in every channel, regardless of due time and hold. A reservation of
        // another connection gives Y; the connection's own one may be handed out again.
        for (auto &ch : channels_) {
            for (auto &e : ch.entries) {
                if (e.file != f[0]) continue;
                if (e.reserved_by != 0 && e.reserved_by != c.id) return answer("Y");
                return hand_out(e);
            }
        }
        return answer("F");
    }
    case 'o': {
        if (f.size() != 1) return answer("X");
        for (auto &ch : channels_)
            for (auto &e : ch.entries)
                if (e.file == f[0]) e.reserved_by = 0;
        return answer("o");
    }
    case 'E':
        if (f.size() != 2) return answer("X");
        // Only checks the channel and changes no entry.
        if (known(true) == nullptr && f[0] != " ") return;
        return answer("E");
    case 'R': {
        // chan:old:new:rcpts:prio:due:expiry
        if (f.size() != 7 || !parse_number(f[3], -kI32 - 1, kI32, &n1) ||
            !parse_number(f[4], -kI32 - 1, kI32, &n2) || !parse_number(f[5], 0, kU32, &n3) ||
            !parse_number(f[6], 0, kU32, &n4))
            return answer("X");
        Channel *ch = known(false);
        if (ch == nullptr) return;
        // The entry keeps its place in the channel under its new name, and its reservation ends,
        // so it can be handed out again once due. An unknown old name changes nothing and still
        // answers R.
        for (auto &e : ch->entries) {
            if (e.file != f[1]) continue;
            e.file = f[2];
            // -1 leaves the recipient count or the priority as it was.
            if (n1 != -1) e.rcpts = n1;
            if (n2 != -1) e.prio = n2;
            e.due = n3, e.expiry = n4, e.last_try = now(), e.reserved_by = 0;
            break;
        }
        return answer("R");
    }
    case 'r': {
        if (f.size() != 3 || !parse_number(f[2], 0, kU32, &n1)) return answer("X");
        Channel *ch = known(false);
        if (ch == nullptr) return;
        // Moves every entry of the host, reserved or not; reservations stay.
        for (auto &e : ch->entries)
            if (e.host == f[1]) e.due = n1;
        return answer("r");
    }
    case 'Q':
    case 'q':
    case 'S':
    case 's': {
        if (f.size() != 1) return answer("X");
        Channel *ch = known(false);
        if (ch == nullptr) return;
        // S and s share the checks and the echoed letter but change nothing.
        if (letter == 'Q') ch->held = true;
        if (letter == 'q') ch->held = false;
        return answer(L);
    }
    case 'a':
    case 'J':
        if (f.size() != 2) return answer("X");
        if (letter == 'J' && !parse_number(f[1], -kI32 - 1, kI32, &n1)) return answer("X");
        if (known(false) == nullptr) return;
        return answer(L);
    case 'j': {
        if (f.size() != 2 || !parse_number(f[1], -kI32 - 1, kI32, &n1)) return answer("X");
        Channel *ch = known(false);
        if (ch == nullptr) return;
        return answer("j:" + ch->exec);
    }
    case 'G': {
        // chan:maxwait:letter:depth
        if (f.size() != 4 || !parse_number(f[1], -kI32 - 1, kI32, &n1) ||
            !parse_number(f[3], -kI32 - 1, kI32, &n2))
            return answer("X");
        Channel *ch = known(true);
        if (ch == nullptr && f[0] != " ") return;
        c.g_channel = f[0];
        // Set before the first look: answer_g() clears it when it answers. Otherwise it stays set,
        // and check_waits() tries again until the deadline.
        c.g_waiting = true;
        // A negative wait becomes 0 and a long one is limited to a day. With 0 or less the first
        // look is final, so the reply, X included, comes at once.
        c.g_deadline = Clock::now() + std::chrono::seconds(std::clamp<long long>(n1, 0, 86400));
        answer_g(c, n1 <= 0);
        return;
    }
    case 'C': {
        std::vector<std::string> lines;
        for (auto &ch : channels_) lines.push_back("C:" + ch.name + ":" + std::string(1, ch.state()));
        // A bare letter closes the listing and tells the client that no more lines follow; M ends
        // the same way.
        lines.push_back("C");
        return reply(c, letter, std::move(lines), false, false, true);
    }
    case 'M': {
        if (f.size() != 1) return answer("X");
        Channel *ch = known(false);
        if (ch == nullptr) return;
        std::vector<std::string> lines;
        for (auto &e : ch->entries) lines.push_back("M:" + e.host + ":" + fields_of(e));
        lines.push_back("M");
        return reply(c, letter, std::move(lines), false, false, true);
    }
    case 'T': {
        ++counters_.good[kStatistics];  // counted before the numbers are written, as the reply says it
        // Every number is followed by a colon, the last included: selects, then total and good for
        // 21 pairs, then 8 single counters, 51 numbers in all.
        std::string t = std::to_string(counters_.selects) + ":";
        for (int i = 0; i < kPairs; ++i)
            t += std::to_string(counters_.total[i]) + ":" + std::to_string(counters_.good[i]) + ":";
        for (unsigned long v : {counters_.connections, counters_.closed, counters_.start, counters_.inserts,
                                counters_.head_inserts, counters_.tail_inserts, counters_.ip_inserts,
                                counters_.probes})
            t += std::to_string(v) + ":";
        --counters_.good[kStatistics];  // reply() counts it again
        return reply(c, letter, {t}, false);
    }
    case 'B':
        rebuild();
        return answer("B");
    default:
        return answer("X");
    }
}

// Answers a waiting G when an entry is due and not reserved ("G:HOST:COUNT:N"),
// "Y" when its channel is held; "X" when final and there is none.  True
// when it answered.
bool JobController::answer_g(Conn &c, bool final) {
    std::vector<Channel *> scope;
    // A blank asks about all channels and leaves held ones out silently, whereas naming a held
    // channel gives Y.
    if (c.g_channel == " ") {
        for (auto &ch : channels_)
            if (!ch.held) scope.push_back(&ch);
    } else if (Channel *ch = channel(c.g_channel)) {
        if (ch->held) {
            c.g_waiting = false;
            reply(c, 'G', {"Y"}, false);
            return true;
        }
        scope.push_back(ch);
    }
    const Entry *first = nullptr;
    long long count = 0;
    for (Channel *ch : scope)
        for (auto &e : ch->entries)
            if (e.due <= now() && e.reserved_by == 0) {
                // The first due entry decides the host, and the count covers its due, unreserved
                // entries across the scope: hosts a, b, a give "G:a:2:N". Nothing is reserved
                // here; that is left to F and O.
                if (first == nullptr) first = &e;
                if (e.host == first->host) ++count;
            }
    // Returning without an answer leaves g_waiting set, so the connection is looked at again
    // later.
    if (first == nullptr && !final) return false;
    c.g_waiting = false;
    reply(c, 'G', {first ? "G:" + first->host + ":" + std::to_string(count) + ":N" : "X"}, false);
    return true;
}

void JobController::check_waits() {
    const Clock::time_point t = Clock::now();
    // Once the deadline has passed the look is final and a G without an entry gets its X.
    for (auto &c : conns_)
        if (!c->dead && c->g_waiting) answer_g(*c, t >= c->g_deadline);
}

// Forgets every entry and reads the queue directories again: Q/CHAN/NAME and
// Q/CHAN/NNN/NAME where NAME ends in "." and two characters.
void JobController::rebuild() {
    for (auto &ch : channels_) {
        // Reservations go with the entries. Without a queue root this leaves every channel empty.
        ch.entries.clear();
        if (opt_.queue_root.empty()) continue;
        std::vector<Entry> found;
        auto scan = [&](const std::string &dir, long long subdir, bool descend) {
            DIR *d = opendir(dir.c_str());
            // A directory that cannot be opened counts as empty.
            if (d == nullptr) return std::vector<std::pair<std::string, long long>>{};
            std::vector<std::pair<std::string, long long>> subdirs;
            while (dirent *de = readdir(d)) {
                const std::string name = de->d_name;
                struct stat st;
                if (name == "." || name == ".." || stat((dir + "/" + name).c_str(), &st) != 0) continue;
                long long number = 0;
                if (S_ISDIR(st.st_mode)) {
                    // Only the top call descends, and only into names of three characters that
                    // parse as a number, so the walk is one level deep: "007" is read as
                    // subdirectory 7.
                    if (descend && name.size() == 3 && parse_number(name, 0, 999, &number))
                        subdirs.emplace_back(dir + "/" + name, number);
                    continue;
                }
                // "q.00" is the shortest shape accepted. Blanks and colons are refused because the
                // name becomes a field of replies that are separated by colons.
                const bool shaped = name.size() >= 4 && name[name.size() - 3] == '.' &&
                                    std::none_of(name.begin(), name.end(), [](unsigned char b) {
                                        return b <= 0x20 || b >= 0x7f || b == ':';
                                    });
                if (!S_ISREG(st.st_mode) || !shaped) continue;
                Entry e;
                // The files are not opened, so host and owner are blank and the recipient count is
                // 0. The entries are due at once.
                e.host = " ", e.owner = " ", e.file = name, e.subdir = subdir, e.rcpts = 0, e.prio = 3;
                e.size = st.st_size, e.creation = st.st_mtime, e.due = now();
                found.push_back(e);
            }
            closedir(d);
            return subdirs;
        };
        const std::string top = opt_.queue_root + "/" + ch.name;
        for (auto &[path, number] : scan(top, -1, true)) scan(path, number, false);
        // readdir() returns names in no fixed order; sorting by name and then by subdirectory
        // makes the listing the same from run to run.
        std::stable_sort(found.begin(), found.end(), [](const Entry &a, const Entry &b) {
            return a.file != b.file ? a.file < b.file : a.subdir < b.subdir;
        });
        ch.entries = std::move(found);
    }
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa{};
    // _exit() may be called from a signal handler, which exit() may not. Nothing is lost by it,
    // since transcript lines go straight to write(2) without a buffer.
    sa.sa_handler = [](int) { _exit(0); };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    JobController peer(parse_options(argc, argv));
    return peer.run();
}
