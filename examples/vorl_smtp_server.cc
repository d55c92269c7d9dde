// vorl_smtp_server.cc - a small SMTP server on loopback that queues what
// it is sent into an installation, one thread per connection.
//
//   vorl_smtp_server [--port N] [--channel NAME] [--fsync on|off] ROOT
//   vorl_smtp_server --dispatcher [--service NAME] [--channel NAME] [--fsync on|off] ROOT
//
// ROOT is an installation already laid out, whose tailor file is
// ROOT/etc/vorl_tailor.  The program plugs the platform's mutexes, starts
// the configuration, sets FSYNC when told (else keeps the configuration's
// setting), makes one context for the channel (tcp_local unless told) and
// listens on 127.0.0.1:N (N 0, the default, takes a free port).  Once it
// listens it writes one line "port N" with the bound port to standard
// output, so a caller can wait for that line.  Each accepted connection is
// served by smtpc_enqueue on a copy of the context, on a thread of its own
// (smtp_connection.h).  The name check knows the loopback address only:
// 127.0.0.1 is "localhost [127.0.0.1]", any other address has no name.
//
// SIGTERM (or SIGINT) stops it: it accepts no more connections, waits for
// the sessions under way to end and exits 0.
//
// With --dispatcher it does not listen itself: it is a worker of the
// service dispatcher for the service NAME (smtp unless told), whose master
// listens at dispatcher.socket in the installation's VORL_LOCKS directory
// and hands the connections over (with TLS started first when it asks
// for it); each one is the same session on the handed-over socket.  The
// worker ends once the master sends SHUTDOWN or STOP, or goes away, and
// the sessions under way have ended; it exits 0 then.  A worker reads the
// channel's option file with its TLS set-up (STARTTLS is offered once the
// master has sent a certificate) and starts SASL from the installation's
// security option file (vorl_sasl_init), so that its sessions offer AUTH
// where the channel and PORT_ACCESS's ruleset say so.
//
// Diagnostics: one line on standard error for each failure to start.
// Exit status: 0 after SIGTERM (a worker: after the master's end), 1 on a
// usage error, 2 when the configuration, the channel's context or (a
// worker's) SASL does not start, 3 when it cannot listen, 4 when the
// worker does not start or its connection to the master fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "os/fixed_paths.h"
#include "smtp_connection.h"
#include "vorl/address/channel.h"
#include "vorl/config/master.h"
#include "vorl/dispatcher.h"
#include "vorl/os/environment.h"
#include "vorl/os/p_thread.h"
#include "vorl/sasl/vorlsasl.h"

namespace {

struct Options {
    std::string root, channel = "tcp_local", fsync, service;
    int port = 0;
    bool dispatcher = false;
};

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a[0] != '-') {
            if (!o->root.empty()) return false;
            o->root = a;
            continue;
        }
        if (a == "--dispatcher") {
            o->dispatcher = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--port") {
            char *end = nullptr;
            const long port = strtol(v.c_str(), &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) return false;
            o->port = static_cast<int>(port);
        } else if (a == "--channel") {
            o->channel = v;
        } else if (a == "--service" && !v.empty()) {
            o->service = v;
        } else if (a == "--fsync" && (v == "on" || v == "off")) {
            o->fsync = v;
        } else {
            return false;
        }
    }
    // A worker does not listen, and a service is a worker's.
    if (o->dispatcher ? o->port != 0 : !o->service.empty()) return false;
    if (o->service.empty()) o->service = "smtp";
    return !o->root.empty() && !o->channel.empty();
}

// The reverse names the name check knows.
constexpr struct {
    const char *address, *name;
} kNames[] = {{"127.0.0.1", "localhost"}};

// The name check: "NAME [ADDRESS]" for an address of the table, else
// nothing found.
rp_replyval check_name(void *scontext, const vstring *, vstring *result, const mm_channel *) {
    initstrings(result, "");
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    if (wkt_getpeername(static_cast<int>(reinterpret_cast<intptr_t>(scontext)), reinterpret_cast<sockaddr *>(&peer),
                        &n) != 0 ||
        peer.sin_family != AF_INET)
        return RP_OK;
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    for (const auto &entry : kNames)
        if (strcmp(entry.address, address) == 0)
            initstrings(result, (std::string(entry.name) + " [" + address + "]").c_str());
    return RP_OK;
}

// The sessions under way, so that the end can wait for them.
struct Sessions {
    std::mutex lock;
    std::condition_variable ended;
    int running = 0;

    void start() {
        std::lock_guard<std::mutex> held(lock);
        ++running;
    }
    void end() {
        std::lock_guard<std::mutex> held(lock);
        if (--running == 0) ended.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> held(lock);
        ended.wait(held, [this] { return running == 0; });
    }
};

// A socket listening on 127.0.0.1:port, with the bound port in *bound;
// -1 when none.
int listening_socket(int port, int *bound) {
    const int lsd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in a{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
    socklen_t n = sizeof a;
    if (lsd < 0 || setsockopt(lsd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(lsd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || listen(lsd, 128) != 0 ||
        getsockname(lsd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        if (lsd >= 0) close(lsd);
        return -1;
    }
    *bound = ntohs(a.sin_port);
    return lsd;
}

// The worker's context and channel, which its handler serves every
// handed-over connection with.
smtp_context *worker_context = nullptr;
mm_channel *worker_channel = nullptr;

void worker_handler(DISPATCHER_Conn_t *conn) {
    (void)smtp_connection::session(DISPATCHER_get_socket(conn), worker_context, worker_channel, check_name);
}

// Runs the worker until the master ends it; the exit status.
int run_worker(const Options &o) {
    DISPATCHER_Service_t *service = nullptr;
    int status = DISPATCHER_init(&service);
    if (status == DISPATCHER_SUCCESS) status = DISPATCHER_set_service(service, o.service.c_str());
    if (status == DISPATCHER_SUCCESS) status = DISPATCHER_set_handler_cb(service, worker_handler);
    if (status == DISPATCHER_SUCCESS) status = DISPATCHER_run(service);
    if (service != nullptr) DISPATCHER_free(service);
    if (status != DISPATCHER_SUCCESS) {
        fprintf(stderr, "vorl_smtp_server: the worker of the service %s failed: %s\n", o.service.c_str(),
                DISPATCHER_error(status));
        return 4;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fputs("usage: vorl_smtp_server [--port N] [--channel NAME] [--fsync on|off] ROOT\n"
              "       vorl_smtp_server --dispatcher [--service NAME] [--channel NAME] [--fsync on|off] ROOT\n",
              stderr);
        return 1;
    }
    // The stop signals are read from a descriptor by the accepting loop;
    // every thread started later inherits the mask.  A worker, which the
    // master ends, keeps their default action.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    if (!o.dispatcher) pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int stop_fd = o.dispatcher ? -1 : signalfd(-1, &stop, SFD_CLOEXEC);

    const std::string tailor = o.root + "/etc/vorl_tailor";
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor.c_str());
    p_thread_set_mutex();
    if (mm_init() != RP_OK) {
        fprintf(stderr, "vorl_smtp_server: the configuration of %s does not start: %.*s\n", o.root.c_str(),
                mm_global_reply.rp_line.length, mm_global_reply.rp_line.body);
        return 2;
    }
    if (!o.fsync.empty()) os_environment.mm_fsync = o.fsync == "on" ? TRUE : FALSE;
    mm_channel *channel = mm_lookup_channel(o.channel.c_str());
    smtp_context *prepared = nullptr;
    if (channel != nullptr) smtpc_init(&prepared, o.channel.c_str());
    if (prepared == nullptr) {
        fprintf(stderr, "vorl_smtp_server: no context for the channel %s\n", o.channel.c_str());
        return 2;
    }
    if (o.dispatcher) {
        // A worker reads its channel's option file and sets TLS up for a
        // channel that offers it (STARTTLS then uses the certificate the
        // master sends), and starts SASL once from the security option
        // file, so that it can authenticate its clients.
        smtpc_read_options(&prepared, o.channel.c_str(), FALSE);
        if (vorl_sasl_init("smtp") != SASL_OK) {
            fputs("vorl_smtp_server: SASL does not start\n", stderr);
            smtpc_end(&prepared);
            return 2;
        }
        worker_context = prepared;
        worker_channel = channel;
        const int status = run_worker(o);
        smtpc_end(&prepared);
        mm_end(TRUE);
        return status;
    }
    int port = 0;
    const int lsd = listening_socket(o.port, &port);
    if (lsd < 0 || stop_fd < 0) {
        fprintf(stderr, "vorl_smtp_server: cannot listen on 127.0.0.1:%d: %s\n", o.port, strerror(errno));
        return 3;
    }
    printf("port %d\n", port);
    fflush(stdout);

    Sessions sessions;
    for (;;) {
        pollfd wait[2] = {{lsd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(wait, 2, -1) < 0) continue;
        if (wait[1].revents != 0) break;
        const int sd = accept4(lsd, nullptr, nullptr, SOCK_CLOEXEC);
        if (sd < 0 || wkt_assign(sd) < 0) {
            if (sd >= 0) close(sd);
            continue;
        }
        sessions.start();
        std::thread([sd, prepared, channel, &sessions] {
            (void)smtp_connection::serve(sd, prepared, channel, check_name);
            sessions.end();
        }).detach();
    }
    close(lsd);
    sessions.wait();
    smtpc_end(&prepared);
    mm_end(TRUE);
    return 0;
}
