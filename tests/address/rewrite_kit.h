// rewrite_kit.h - the settings of one header-line rewrite for a
// destination on site-a, the usual ways of making them, and the rewrite
// run under them: the line written (its chain joined) and the parts the
// overflow callback was handed.
#ifndef VORL_TESTS_ADDRESS_REWRITE_KIT_H
#define VORL_TESTS_ADDRESS_REWRITE_KIT_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "vorl/address/route.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"

namespace rewrite_kit {

// The settings of one rewrite.
struct Settings {
    bool ids = false, reverse = false, backward = false;
    int32_t type = sourceroute, comments = atend, personal = atfront;
    int32_t max_addresses = 1000, max_chars = 1000000;
    int32_t bits = 0;  // use_reverse_database
    bool callback = true;
    bool context = false;  // the rules channels and charsets count only with a context
    const char *source_rules = "tcp_local", *destination_rules = "l";
    const char *charset8 = "", *dest7 = "", *dest8 = "";
    bool default_form = false;  // through mm_sender_rewrite
};

inline Settings limits(int32_t addresses, int32_t chars) {
    Settings s;
    s.max_addresses = addresses;
    s.max_chars = chars;
    return s;
}

// Reverse translations on, rewriting forward, with these bits.
inline Settings rev(int32_t bits, bool backward = false) {
    Settings s;
    s.reverse = true;
    s.backward = backward;
    s.bits = bits;
    return s;
}

inline Settings treat(int32_t comments, int32_t personal) {
    Settings s;
    s.comments = comments;
    s.personal = personal;
    return s;
}

// The overflow callback: each part handed over (its chain joined) appended
// to the std::vector<std::string> of the context.
inline void collect(void *context, const bigvstring *text, const bigvstringl *chain) {
    std::string s = vorl::test::str(*text);
    for (const bigvstringl *n = chain; n != nullptr; n = n->link) s += vorl::test::str(n->val);
    static_cast<std::vector<std::string> *>(context)->push_back(s);
}

inline std::string joined(const bigvstring &line, const bigvstringl *chain) {
    std::string s = vorl::test::str(line);
    for (const bigvstringl *n = chain; n != nullptr; n = n->link) s += vorl::test::str(n->val);
    return s;
}

// Rewrites text under s (the context, when s has one, at debug level
// context_debug): the line written, and the parts handed to the callback
// in *parts.
inline std::string rewrite(const Settings &s, const std::string &text, std::vector<std::string> *parts,
                           int32_t context_debug = 0) {
    mm_master_table->use_reverse_database = s.bits;
    mm_context ctx{};
    if (s.context) {
        initstrings(&ctx.mm_source_rules_channel, s.source_rules);
        initstrings(&ctx.mm_destination_rules_channel, s.destination_rules);
        initstrings(&ctx.mm_header_charset8, s.charset8);
        initstrings(&ctx.mm_dest_charset7, s.dest7);
        initstrings(&ctx.mm_dest_charset8, s.dest8);
        ctx.mm_context_debug = context_debug;
    }
    bigvstring line = vorl::test::big(text);
    bigvstringl *chain = nullptr;
    mm_rewrite_overflow cb = s.callback ? collect : nullptr;
    if (s.default_form)
        mm_sender_rewrite(&line, &chain, s.reverse, s.backward, s.type, s.comments, s.personal, 0, 0,
                          s.max_addresses, s.max_chars, parts, cb);
    else
        mmc_sender_rewrite(s.context ? &ctx : nullptr, &line, &chain, s.ids, s.reverse, s.backward, s.type,
                           s.comments, s.personal, 0, 0, s.max_addresses, s.max_chars, parts, cb);
    std::string written = joined(line, chain);
    dispose_bigvstringl_list(&chain);
    return written;
}

}  // namespace rewrite_kit

#endif
