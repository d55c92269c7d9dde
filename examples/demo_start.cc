// demo_start.cc - starting a message on site-a: a submission context opens
// a message from tcp_local, and the demo prints the from_access probe, the
// verdict and the validated and mapped return address; then an answer of
// the mapping that refuses the sender for now, applied by hand, shows the
// refusal a protocol would pass on.  Runs on the configuration the
// start-up section left loaded.

#include <cstdio>
#include <cstring>
#include <string>

#include "util/charset.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/start.h"
#include "vorl/util/strings.h"

namespace {

void print_reply(const char *what, rp_replyval result, const mm_context *c) {
    rp_bufstruct r{};
    mmc_rrply(c, &r);
    std::printf("  %-34s result %d, reply %d \"%.*s\", status %d\n", what, result, r.rp_val, r.rp_line.length,
                r.rp_line.body, r.os_val1);
}

}  // namespace

void demo_start() {
    std::printf("Start of a message\n");
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    char channel[33];
    std::snprintf(channel, sizeof channel, "%-32s", "tcp_local");
    vstring ret, envelope_id{};
    initstrings(&ret, "root@site-a.example");
    c->mm_context_debug = 0;
    const rp_replyval r = mmc_winit(c, channel, &ret, &envelope_id);
    std::printf("  %-34s ||MAIL|tcp_local|%.*s|\n", "from_access probe:", ret.length, ret.body);
    print_reply("from_access verdict and return:", r, c);
    std::printf("  %-34s %.*s\n", "mapped return address:", c->mm_mapped_return_address.length,
                c->mm_mapped_return_address.body);
    std::printf("  %-34s %.*s\n", "envelope identifier:", c->mm_new_envelope_id.length, c->mm_new_envelope_id.body);
    std::printf("  %-34s disk limit %d, delivery receipts %d\n", "limits:", c->mm_disklimit,
                c->mm_delivery_receipts);

    // The primary header fix-ups of the message go here, once the header
    // has been read: the fixed-up header is printed after them.

    vstring answer;
    initstrings(&answer, "4.2.1|Sender on probation, try later");
    const charset flags = vorl::charset_of("FX");
    print_reply("answer \"4.2.1|...\" with F and X:", mmc_from_access_result(c, &answer, &flags), c);
    mmc_sbend(&c);
}
