// smtp_road_channel_program.cc - the SMTP channel program of the SMTP
// road: it empties its channel's queue with smtp_dequeue, each message to
// the host its recipients route to (a domain literal's address, or the
// exchangers DNS names), on the channel's port.
//
//   VORL_CHANNEL=NAME vorl_e2e_smtp_road_channel --tailor FILE
//       [--mode N] [--nameserver ADDRESS]
//
// The program starts the configuration that the tailor file FILE names
// (the library's fixed tailor path pointed at it, as in the test kit),
// sets the queue cache mode N when one is given, points the resolver at
// ADDRESS when one is given, reads the channel's SMTP options and port
// keyword and calls smtp_dequeue with an empty file name until no message
// is left, the last call closing the connection it holds.
// Diagnostics: one line per call on standard output, "NAME: RESULT"
// (RESULT the call's reply value); a refusal of the start on standard
// error.
// Exit status: 0 when every message was finished or requeued, 1 on a
// usage error, 2 when the configuration does not start, 3 when a call
// failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/fixed_paths.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/os/environment.h"
#include "vorl/smtp/client.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"
#include "vorl/wkt.h"

int main(int argc, char **argv) {
    std::string tailor, nameserver;
    int mode = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--tailor") == 0) tailor = argv[i + 1];
        else if (strcmp(argv[i], "--mode") == 0) mode = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--nameserver") == 0) nameserver = argv[i + 1];
        else tailor.clear(), i = argc;
    }
    const char *channel_name = getenv("VORL_CHANNEL");
    if (tailor.empty() || argc % 2 == 0 || channel_name == nullptr || *channel_name == '\0') {
        fputs("usage: VORL_CHANNEL=NAME vorl_e2e_smtp_road_channel --tailor FILE [--mode N] [--nameserver ADDRESS]\n",
              stderr);
        return 1;
    }
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor.c_str());
    if (mm_init() != RP_OK) {
        fprintf(stderr, "vorl_e2e_smtp_road_channel: start-up failed: %.*s\n", mm_global_reply.rp_line.length,
                mm_global_reply.rp_line.body);
        return 2;
    }
    if (mode >= 0) os_environment.queue_cache_mode = mode;
    if (!nameserver.empty() && wkt_res_set_nameservers(nameserver.c_str()) != 1) {
        fprintf(stderr, "vorl_e2e_smtp_road_channel: name server %s not taken\n", nameserver.c_str());
        return 2;
    }
    mm_channel *channel = mm_lookup_channel(channel_name);
    if (channel == nullptr) {
        fprintf(stderr, "vorl_e2e_smtp_road_channel: no channel %s\n", channel_name);
        return 2;
    }
    smtp_init(channel_name);
    smtp_read_options(channel_name, FALSE);
    // The default context starts on port 25 whatever the channel says; the
    // program takes the channel's port keyword itself.
    if (channel->port[0] != ' ' && atoi(channel->port) > 0) smtp_context_default->smtp_port = atoi(channel->port);
    bool failed = false;
    for (;;) {
        vstring file{};
        const rp_replyval r = smtp_dequeue(&channel, &file, FALSE, 0, TRUE, smtp_wkt_getmx, wkt_smtp_open,
                                           smtp_wkt_close, smtp_wkt_read, smtp_wkt_write);
        if (r == 138) break;
        printf("%.*s: %d\n", file.length, file.body, int(r));
        failed = failed || r != RP_OK;
    }
    // The connection still open is closed with QUIT.
    vstring none{};
    none.length = -1;
    (void)smtp_dequeue(&channel, &none, TRUE, 0, TRUE, smtp_wkt_getmx, wkt_smtp_open, smtp_wkt_close,
                       smtp_wkt_read, smtp_wkt_write);
    smtp_end();
    return failed ? 3 : 0;
}
