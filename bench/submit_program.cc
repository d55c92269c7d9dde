// submit_program.cc - the submission program of the enqueue and interface
// benchmarks: one message per process, the way a local submission command
// queues mail.
//
// Usage: submit_program [-a] -t tailor_file -f sender recipient...
// The message (lines ending in CR LF or LF; with -a, LF) is read whole
// from standard input.  The program starts the library from the
// installation that the tailor file names (its VORL_CONFIG_DATA, the
// compiled configuration image, when cnbuild has written it), takes the
// settings of enqueue_submit.h (FSYNC on) and submits the message from
// channel l through the context calls, or with -a as a program of the
// interface does: started by VORL_initialize (0), the message submitted
// through the interface's enqueue calls (api_submit.h), the library ended
// by VORL_done.  Exit 0 when the message is queued.
//
// Diagnostics: a usage line and exit 64; "submit_program: " and the
// start-up's or the refusing call's reply (with -a the call and its
// status) on standard error and exit 75.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api_submit.h"
#include "enqueue_submit.h"
#include "os/fixed_paths.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"

namespace {

std::string read_standard_input() {
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = read(0, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

int fail(const std::string &why) {
    std::fprintf(stderr, "submit_program: %s\n", why.c_str());
    return 75;
}

// The message submitted as a program of the interface does.
int submit_through_interface(const char *sender, const std::vector<std::string> &recipients,
                             const std::string &text) {
    const int32_t started = VORL_initialize(0);
    if (started != VORL__OK) return fail(std::string("VORL_initialize: ") + VORLerrorToText(started));
    const std::string unready = enqueue_submit::settle();
    if (!unready.empty()) return fail(unready);
    std::string why;
    const bool queued = api_submit::submit(sender, recipients, text, &why);
    (void)VORL_done();
    return queued ? 0 : fail(why);
}

}  // namespace

int main(int argc, char **argv) {
    const bool interface = argc > 1 && std::strcmp(argv[1], "-a") == 0;
    if (interface) --argc, ++argv;
    if (argc < 6 || std::strcmp(argv[1], "-t") != 0 || std::strcmp(argv[3], "-f") != 0) {
        std::fprintf(stderr, "usage: submit_program [-a] -t tailor_file -f sender recipient...\n");
        return 64;
    }
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, argv[2]);
    const std::vector<std::string> recipients(argv + 5, argv + argc);
    const std::string text = read_standard_input();
    if (interface) return submit_through_interface(argv[4], recipients, text);
    if (mm_init() != RP_OK) return fail(std::string("mm_init: ") + mm_global_reply.rp_line.body);
    const std::string unready = enqueue_submit::settle();
    if (!unready.empty()) return fail(unready);
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    std::string why;
    const bool queued = enqueue_submit::submit(c, argv[4], recipients, text, &why);
    mmc_sbend(&c);
    mm_close_log();
    return queued ? 0 : fail(why);
}
