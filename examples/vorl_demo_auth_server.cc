// vorl_demo_auth_server.cc - an SMTP server on a loopback address that
// offers STARTTLS with a given certificate and AUTH through SASL started
// from the installation's security option file.
//
//   vorl_demo_auth_server [--channel NAME] ROOT ADDRESS CERTIFICATE KEY
//   vorl_demo_auth_server --set-password RULESET USER ROOT
//
// ROOT is an installation already laid out (tailor file ROOT/etc/vorl_tailor).
// The program plugs the platform's mutexes, starts the configuration and
// a context for the channel (tcp_local unless told) with its option file
// and TLS set-up, loads the certificate and its key (PEM files) for
// STARTTLS, starts SASL once
// (vorl_sasl_init), and listens on ADDRESS (an IPv4 loopback address) at
// a free port.  Once it listens it writes "port N" to standard output.
// Connections are served one after the other (examples/smtp_connection.h);
// which SASL ruleset and domain a session gets is PORT_ACCESS's answer for
// its addresses.  The name check finds no names.
//
// SIGTERM (or SIGINT) stops it once the session under way has ended; it
// exits 0 then.
//
// With --set-password it serves nothing: it starts SASL the same way,
// makes a server connection of the ruleset for the service "smtp", and
// gives USER the password read as the first line of standard input
// (sasl_setpass, creating the user where missing), through the sources
// the ruleset enables.  It writes "sasl_setpass: CODE TEXT" (the result
// and its text) to standard output, and exits 0 on SASL_OK, 4 otherwise.
// Diagnostics: one line on standard error for each failure to start.
// Exit status: 1 on a usage error, 2 when the configuration, the channel's
// context, the certificate or SASL does not start, 3 when it cannot listen.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "os/fixed_paths.h"
#include "smtp_connection.h"
#include "vorl/address/channel.h"
#include "vorl/config/master.h"
#include "vorl/os/p_thread.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/wkt_tls.h"

namespace {

// No name is known for any address.
rp_replyval no_names(void *, const vstring *, vstring *result, const mm_channel *) {
    initstrings(result, "");
    return RP_OK;
}

int start_failure(const char *what) {
    fprintf(stderr, "vorl_demo_auth_server: %s\n", what);
    return 2;
}

// A socket listening on address at a free port, the port in *port; -1
// when none.
int listen_on(const char *address, int *port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1) return -1;
    socklen_t n = sizeof a;
    const int lsd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lsd < 0 || bind(lsd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || listen(lsd, 16) != 0 ||
        getsockname(lsd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        if (lsd >= 0) close(lsd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return lsd;
}

// Points the library at the installation's tailor file and starts the
// configuration; false when it does not start.
bool start_configuration(const std::string &root) {
    static const std::string tailor = root + "/etc/vorl_tailor";
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor.c_str());
    p_thread_set_mutex();
    return mm_init() == RP_OK;
}

// The --set-password mode: the password is the first line of standard
// input, without its line end, so that it never shows in a process list.
int set_password(const char *ruleset, const char *user, const std::string &root) {
    char line[256] = "";
    if (fgets(line, sizeof line, stdin) == nullptr) {
        fputs("vorl_demo_auth_server: no password on standard input\n", stderr);
        return 1;
    }
    line[strcspn(line, "\r\n")] = '\0';
    if (!start_configuration(root)) return start_failure("the configuration does not start");
    if (vorl_sasl_init("smtp") != SASL_OK) return start_failure("SASL does not start");
    sasl_conn_t *conn = nullptr;
    int result = vorl_sasl_new_log("smtp", ruleset, 0, 0, &conn);
    if (result == SASL_OK)
        result = sasl_setpass(conn, user, line, unsigned(strlen(line)), nullptr, 0, SASL_SET_CREATE);
    memset(line, 0, sizeof line);
    printf("sasl_setpass: %d %s\n", result, sasl_errstring(result, nullptr, nullptr));
    vorl_sasl_server_dispose(&conn);
    sasl_done();
    mm_end(TRUE);
    return result == SASL_OK ? 0 : 4;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "--set-password") == 0) return set_password(argv[2], argv[3], argv[4]);
    std::string channel_name = "tcp_local";
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--channel") == 0) {
        channel_name = argv[2];
        first = 3;
    }
    if (argc - first != 4) {
        fputs("usage: vorl_demo_auth_server [--channel NAME] ROOT ADDRESS CERTIFICATE KEY\n"
              "       vorl_demo_auth_server --set-password RULESET USER ROOT\n",
              stderr);
        return 1;
    }
    const std::string root = argv[first], address = argv[first + 1];
    // The stop signals are read from a descriptor between sessions.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC);

    if (!start_configuration(root)) return start_failure("the configuration does not start");
    mm_channel *channel = mm_lookup_channel(channel_name.c_str());
    smtp_context *prepared = nullptr;
    if (channel != nullptr) smtpc_init(&prepared, channel_name.c_str());
    if (prepared == nullptr) return start_failure("no context for the channel");
    // The channel's option file, and TLS for a channel that offers it.
    smtpc_read_options(&prepared, channel_name.c_str(), FALSE);
    // The certificate's and the key's names are translated in place.
    char certificate[256] = "", key[256] = "";
    snprintf(certificate, sizeof certificate, "%s", argv[first + 2]);
    snprintf(key, sizeof key, "%s", argv[first + 3]);
    if (wkt_tls_init() != 0 || wkt_tls_load_cert(certificate, key, TRUE) != 0)
        return start_failure("the certificate does not load");
    if (vorl_sasl_init("smtp") != SASL_OK) return start_failure("SASL does not start");

    int port = 0;
    const int lsd = listen_on(address.c_str(), &port);
    if (lsd < 0 || stop_fd < 0) {
        fprintf(stderr, "vorl_demo_auth_server: cannot listen on %s: %s\n", address.c_str(), strerror(errno));
        return 3;
    }
    printf("port %d\n", port);
    fflush(stdout);
    for (;;) {
        pollfd wait[2] = {{lsd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(wait, 2, -1) < 0) continue;
        if (wait[1].revents != 0) break;
        const int sd = accept4(lsd, nullptr, nullptr, SOCK_CLOEXEC);
        if (sd < 0) continue;
        if (wkt_assign(sd) < 0) {
            close(sd);
            continue;
        }
        (void)smtp_connection::serve(sd, prepared, channel, no_names);
    }
    close(lsd);
    smtpc_end(&prepared);
    mm_end(TRUE);
    return 0;
}
