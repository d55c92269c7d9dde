// vorl_demo_smtp_client.cc - a channel program that delivers one queued
// message over SMTP to a server on the loopback address.
//
//   vorl_demo_smtp_client ROOT CHANNEL PORT FILE
//
// ROOT is an installation already laid out (tailor file ROOT/etc/vorl_tailor)
// and FILE a message file in CHANNEL's queue.  The program plugs the
// platform's mutexes, starts the configuration, makes a client context for
// the channel with its option file, gives it the server's port and routes
// every recipient to [127.0.0.1], whatever its domain says.  One call of
// smtpc_dequeue delivers the file over the socket layer's callbacks,
// reading the greeting of the connection it opens and keeping the
// connection for a next message; a second call (no file, no more
// messages) shuts the connection with QUIT.  The line layer writes full
// packets, and lines go out as the channel cuts them.
//
// Output: "message FILE", "smtpc_dequeue: R" (the delivery's result),
// "connection kept to HOST, pipelining on|off" (or "no connection kept"),
// "message file: finished|still queued", "shut down: R".
// Diagnostics: one line on standard error for each failure to start.
// Exit status: 0 when the call gave 9 and the file was finished, 1 when it
// was not, 2 when the configuration or the channel's context does not
// start, 3 on a usage error.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "os/fixed_paths.h"
#include "vorl/address/channel.h"
#include "vorl/config/master.h"
#include "vorl/os/environment.h"
#include "vorl/os/p_thread.h"
#include "vorl/smtp/client.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/strings.h"
#include "vorl/wkt.h"

namespace {

int start_failure(const char *what) {
    fprintf(stderr, "vorl_demo_smtp_client: %s\n", what);
    return 2;
}

// One call of the client on the context; filename's length -1 only shuts
// the session's connection.
rp_replyval dequeue(smtp_context **c, int32_t *handle, mm_channel **channel, vstring *filename, boolean last) {
    return smtpc_dequeue(c, handle, channel, filename, last, 0, TRUE, TRUE, smtp_wkt_getmx, wkt_smtp_open,
                         smtp_wkt_close, smtp_wkt_read, smtp_wkt_write);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 || atoi(argv[3]) <= 0) {
        fputs("usage: vorl_demo_smtp_client ROOT CHANNEL PORT FILE\n", stderr);
        return 3;
    }
    static const std::string tailor = std::string(argv[1]) + "/etc/vorl_tailor";
    const char *channel_name = argv[2];
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor.c_str());
    p_thread_set_mutex();
    if (mm_init() != RP_OK) return start_failure("the configuration does not start");
    // No job controller runs here: the queue directories are what counts.
    os_environment.queue_cache_mode = 1;
    // A byte stream: full packets of lines ended with CR LF, and an output
    // line width that cuts nothing the channel keeps (0 would leave no room
    // for a character).
    smtp_environment.max_packet_size = SMTP_MAX_PACKET_SIZE;
    smtp_environment.max_line_length = 10000;
    mm_channel *channel = mm_lookup_channel(channel_name);
    smtp_context *c = nullptr;
    if (channel != nullptr) smtpc_init(&c, channel_name);
    if (c == nullptr) return start_failure("no context for the channel");
    smtpc_read_options(&c, channel_name, FALSE);
    c->smtp_port = atoi(argv[3]);
    initstrings(&c->smtp_routing_system, "[127.0.0.1]");

    vstring file{};
    initstrings(&file, argv[4]);
    printf("message %s\n", argv[4]);
    int32_t handle = -1;
    const rp_replyval r = dequeue(&c, &handle, &channel, &file, FALSE);
    printf("smtpc_dequeue: %d\n", r);
    if (c->smtp_open_connection.length > 0)
        printf("connection kept to %.*s, pipelining %s\n", c->smtp_open_connection.length,
               c->smtp_open_connection.body, c->smtp_streaming_allowed == 4 ? "on" : "off");
    else
        puts("no connection kept");
    const bool finished = access(argv[4], F_OK) != 0;
    printf("message file: %s\n", finished ? "finished" : "still queued");
    vstring shut{};
    shut.length = -1;
    printf("shut down: %d\n", dequeue(&c, &handle, &channel, &shut, TRUE));
    smtpc_end(&c);
    mm_end(TRUE);
    return r == RP_OK && finished ? 0 : 1;
}
