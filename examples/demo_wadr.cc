// demo_wadr.cc - the recipients of a message on site-a: a submission
// context opens a local user's message (from l: site-a relays nothing that
// comes in from the internet back out) and is given a list address with
// a subaddress ("news-sports": "-" is site-a's subaddress character, and
// news-* names the news list, whose members take the subaddress), an alias
// of a chain four levels deep and a remote address with a display name.  The demo prints the verdict
// on each, then the records filed per channel (address and host) and the
// To line the message gains.  Runs on the configuration the start-up
// section left loaded.

#include <cstdio>
#include <string>
#include <vector>

#include "vorl/config/channel.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/util/strings.h"

namespace {

std::string segment_text(const segstring &s) {
    return s.link == nullptr ? std::string() : std::string(s.link->val.body + s.base, static_cast<size_t>(s.length));
}

// The records below a channel's head, in the tree's order.
void collect(const mm_address *a, const mm_address *zero, std::vector<const mm_address *> *out) {
    if (a == zero || a == nullptr) return;
    collect(a->left, zero, out);
    out->push_back(a);
    collect(a->right, zero, out);
}

void print_records(const mm_context *c) {
    for (int32_t i = 1; i < c->mm_channel_addresses_count; ++i) {
        const mm_address *head = c->mm_channel_addresses[i];
        if (head == nullptr) continue;
        std::vector<const mm_address *> records;
        collect(head->right, c->mm_zero_address, &records);
        const mm_channel *ch = channel_index_to_ptr(i);
        std::string name(ch->chancode, sizeof ch->chancode);
        name.erase(name.find_last_not_of(' ') + 1);
        std::printf("  channel %s:\n", name.c_str());
        for (const mm_address *r : records)
            std::printf("    %-36s host %s\n", segment_text(r->val).c_str(), segment_text(r->host).c_str());
    }
    int deferred = 0;
    for (const mm_address *a = c->mm_wadr_deferred; a != nullptr; a = a->link) ++deferred;
    if (deferred > 0) std::printf("  deferred for reprocessing: %d\n", deferred);
}

}  // namespace

void demo_recipients() {
    std::printf("Recipients of a message\n");
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    char channel[33];
    std::snprintf(channel, sizeof channel, "%-32s", "l");
    vstring ret, envelope_id{}, none{};
    initstrings(&ret, "root@site-a.example");
    if (mmc_winit(c, channel, &ret, &envelope_id) != 9) {
        std::printf("  the message could not be started: %.*s\n", c->mm_local_reply.rp_line.length,
                    c->mm_local_reply.rp_line.body);
        mmc_sbend(&c);
        return;
    }
    for (const char *text : {"news-sports@site-a.example", "chain1@site-a.example",
                             "Erin Example <erin@partner.example>"}) {
        vstring address;
        initstrings(&address, text);
        mmc_wadr(c, &none, &address);
        rp_bufstruct r{};
        mmc_rrply(c, &r);
        std::printf("  %-36s reply %d", text, r.rp_val);
        if (r.rp_line.length > 0) std::printf(" \"%.*s\"", r.rp_line.length, r.rp_line.body);
        std::printf("\n");
    }
    mmc_waend(c);
    print_records(c);
    std::printf("  To: ");
    for (const bigvstringl *n = c->mm_to_line_first; n != nullptr; n = n->link)
        std::printf("%.*s", n->val.length, n->val.body);
    std::printf("\n");
    mmc_wkill(c);
    mmc_sbend(&c);
}
