// smtp_server_bench.cc - messages taken in over SMTP and queued per second:
// our server beside Postfix's smtpd, both fed by smtp-source.
//
// Input: smtp-source (Debian's postfix package) in old mode (-o: no HELO,
// no header lines) sends M messages of 4 KiB of payload each from
// bench-sender@client.example to 1 or 10 recipients (-r: rcpt, 2rcpt,
// 3rcpt and so on, at site-a.example; a refused one ends it with a
// failure), over S sessions at once, S 1, 8 and 32, each session one
// connection that carries its messages one after the other (-d); M is 128
// for S 1, 512 for 8 and 1,024 for 32.  Both sides write every message to
// disk and synchronise it before their 250: ours with FSYNC on, Postfix
// always.
// Cases (CASE/vorl beside CASE/postfix, as scripts/bench_ratios.py reads
// them; CASE smtp_server_4KiB_rR/sS):
//  - vorl: the test server, eight processes sharing one listening socket
//    (as a dispatcher runs a service in several processes; one process
//    makes at most 1,296 unique strings a second, two counter digits in
//    each, and each message takes two, its id and its file's name): each
//    has its platform mutexes plugged, the enqueue benchmarks'
//    installation (enqueue_site.h: site-a under /tmp, its compiled
//    images, l taking any local part and its queue spread over 16
//    subdirectories, wake-ups to a socket nobody reads)
//    started with FSYNC on and the queue cache as the directory scan; one
//    context made for tcp_local, and per accepted connection a thread
//    that runs smtpc_enqueue on a copy of it (smtpc_copy, smtpc_end) over
//    the socket layer's callbacks (smtp_wkt_read, smtp_wkt_write) with
//    the connection's endpoint texts and a name check that finds
//    "localhost [127.0.0.1]" (examples/smtp_connection.h, which the test
//    server program shares).  Each message becomes one file in the queue
//    of l, whatever its recipient count.
//  - postfix: the private instance of bench_postfix.h, to which this
//    program adds an smtpd listening on a free loopback port (its header
//    check holds every message, so each stays in its queue as one file).
// Both listen on free loopback ports (from the test kit) and are stopped
// when the program ends: ours by pid, Postfix by its own stop command.
// One iteration is one run of smtp-source, its start included on both
// sides, timed by wall clock; before each run the queue is emptied, its
// files moved aside rather than deleted (set_aside), and the file system
// synchronised (sync), untimed, so no run pays for the writeback or the
// freed inodes of the one before.  Before the timed runs each case runs once
// on each side: smtp-source must end with status 0, the queue must then
// hold exactly M message files (ours: the files below the queue of l;
// Postfix: its queue directories) and each message every recipient (ours:
// an address line of each in the file's envelope; Postfix: each address
// in postqueue -j's listing); a side that does not is reported as an
// error.  The count is checked after every timed run too.
// Counters: messages (M), messages_per_second and per_message (seconds).
// Cost is linear in messages when per_message stays flat as M grows with
// S, in recipients when r10 costs about what r1 does (one file either
// way), and sessions scale with threads and processes when
// messages_per_second grows from S 1 to 8 and 32.
// Goal: ours at least 1.0x the peer's (postfix time over ours at least
// 1.0).  Ours also synchronises the queue directory after each file's
// rename, before the 250, so that an acknowledged message survives a
// crash of the machine; the peer synchronises only the file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "smtp_connection.h"
#include "smtp_ingest.h"
#include "support/site_a.h"
#include "vorl/wkt_socket.h"

namespace {

// Server processes sharing the listening socket, as a dispatcher runs a
// service in several processes.
constexpr int kWorkers = 8;

// ---- our side: the test server ----

// The server process: started on the laid-out installation, then each
// connection the socket layer accepts served on a thread of its own.
// Exits 1 when it cannot start.
[[noreturn]] void server(int lsd) {
    smtp_context *prepared = nullptr;
    mm_channel *channel = nullptr;
    if (!smtp_ingest::start_server(&prepared, &channel)) _exit(1);
    for (;;) {
        const int sd = wkt_accept(lsd, nullptr, nullptr);
        if (sd >= 0)
            std::thread([=] { (void)smtp_connection::serve(sd, prepared, channel, smtp_ingest::check_name); })
                .detach();
    }
}

// A socket of the socket layer listening on 127.0.0.1:port; -1 when
// none.
int listening_socket(int port) {
    const int lsd = port < 0 ? -1 : wkt_socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    const sockaddr_in a{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
    if (lsd < 0 || wkt_setsockopt(lsd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        wkt_bind(lsd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || wkt_listen(lsd, 128) != 0) {
        if (lsd >= 0) close(lsd);
        return -1;
    }
    return lsd;
}

// Our installation and server, started once; port -1 and error set when
// they did not start.
struct Ours {
    smtp_ingest::Installation in{"vorl-smtp-server-bench"};
    int port = -1;
    smtp_ingest::Workers workers;
    std::string error;

    Ours() {
        if (!in.error.empty()) return;
        const int p = vorl::test::free_port();
        const int lsd = listening_socket(p);
        if (lsd < 0) {
            error = "no listening socket for the test server";
            return;
        }
        // It listens before the forks, so no probe is needed.
        const bool forked = workers.start(kWorkers, [lsd] { server(lsd); });
        close(lsd);
        // A server that could not start has exited by now or soon.
        usleep(200000);
        for (pid_t pid : workers.pids)
            if (waitpid(pid, nullptr, WNOHANG) == pid) error = "the test server did not start";
        if (!forked) error = "the test server did not start";
        if (error.empty()) port = p;
    }
};

smtp_ingest::Side ours() {
    static Ours o;
    return smtp_ingest::our_side(o.in, o.error, o.port);
}

[[maybe_unused]] const int registered = (smtp_ingest::register_cases("smtp_server", ours), 0);

}  // namespace
