// demo_route.cc - addresses routed to their channels through site-a's
// rewrite rules, and a From: line rewritten for a destination: its
// display name, written in UTF-8, goes out as an encoded word and the
// short host name the user typed becomes the official one.  Runs on the
// configuration the start-up section left loaded.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "vorl/address/route.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/strings.h"

namespace {

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

std::string channel_name(const mm_channel *channel) {
    std::string name(channel->chancode, sizeof channel->chancode);
    const size_t end = name.find_first_of(std::string(" \0", 2));
    return end == std::string::npos ? name : name.substr(0, end);
}

void route_one(const char *text) {
    vstring address, name, mailbox, route1, route2;
    initstrings(&address, text);
    const mm_channel *channel =
        mmc_parse_address(nullptr, &address, &name, &mailbox, &route1, &route2, TRUE, FALSE, 0, 0);
    if (channel == nullptr) {
        std::printf("  %-34s no route: %s\n", text, mm_global_reply.rp_line.body);
        return;
    }
    std::printf("  %-34s channel %-12s %s\n", text, channel_name(channel).c_str(), text_of(address).c_str());
}

// Prints each piece of a line the rewriter hands over when the line grows
// past the destination's limit.
void print_piece(void *, const bigvstring *text, const bigvstringl *) {
    std::printf("    To: %.*s,\n", text->length, text->body);
}

}  // namespace

void demo_routing() {
    std::printf("Routing\n");
    if (mm_master_table == nullptr) {
        std::printf("  no configuration loaded\n");
        return;
    }
    for (const char *text : {"joe@mail", "office@fax", "ann@desk.intranet.site-a.example", "friend@example.com"}) route_one(text);

    // The context of one submission: display names are encoded as UTF-8.
    auto context = std::make_unique<mm_context>();
    initstrings(&context->mm_header_charset8, "UTF-8");
    bigvstring line;
    biginitstrings(&line, "J\xc3\xb6rg M\xc3\xbcller <joerg@mail> (desk)");
    bigvstringl *chain = nullptr;
    std::printf("  From: %.*s\n", line.length, line.body);
    mmc_sender_rewrite(context.get(), &line, &chain, FALSE, FALSE, FALSE, sourceroute, atend, atfront, 0, 0,
                       100, 998, nullptr, nullptr);
    std::printf("    rewritten: From: %.*s\n", line.length, line.body);

    // Three recipients for a destination that takes two addresses a line.
    biginitstrings(&line, "ann@mail, bob@site-a, carol@example.com");
    std::printf("  To: %.*s\n", line.length, line.body);
    mmc_sender_rewrite(context.get(), &line, &chain, FALSE, FALSE, FALSE, sourceroute, atend, atfront, 0, 0, 2,
                       998, nullptr, print_piece);
    std::printf("    To: %.*s\n", line.length, line.body);
}
