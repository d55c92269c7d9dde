// smtp_client_targets.cc - the hosts a connection attempt tries.
//
// The first attempt for a destination looks its MX list up through the
// caller's callback, unless the destination is an address literal or the
// channel's mx setting (mxno, nodns) says not to; each attempt then takes
// the next host of the list.  An exchanger written as exactly four
// dot-separated numbers, each from 1 to 255, is connected as the address
// literal "[a.b.c.d]"; anything else (10.0.0.1, 1.2.3.4.5) stays a host
// name.  Only the first smtp_max_mx_records exchangers are kept (the
// first always).
//
// Interface (smtp/smtp_client_session.h): next_mx_host.
// Diagnostics: with debug, "No MX lookup done" or the sorted list, one
// exchanger a line (time-stamped).
#include <string_view>

#include "smtp/smtp_client_session.h"
#include "vorl/config/channel.h"
#include "vorl/util/debug.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

// Four dot-separated decimal numbers, each from 1 to 255.
bool is_dotted_quad(std::string_view s) {
    int parts = 0;
    while (true) {
        size_t n = 0;
        int value = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 4) value = value * 10 + (s[n++] - '0');
        if (n == 0 || n > 3 || value < 1 || value > 255) return false;
        ++parts;
        s.remove_prefix(n);
        if (s.empty()) return parts == 4;
        if (s.front() != '.' || parts == 4) return false;
        s.remove_prefix(1);
    }
}

// Brackets the literal exchangers of the list, writes it and cuts it
// after max entries (the first is always kept).
void take_list(vstringl *list, int32_t max, boolean debug) {
    if (debug) debug_write_line("Sorted MX list:\n");
    int32_t kept = 0;
    for (vstringl *node = list; node != nullptr; node = node->link) {
        vstring &host = node->val;
        if (is_dotted_quad(std::string_view(host.body, static_cast<size_t>(host.length)))) {
            vstring literal;
            initstrings(&literal, "[");
            catvstring(&literal, &host);
            catvstrings(&literal, "]");
            copyvstring(&host, &literal);
        }
        if (debug) debug_write_line("  %.*s\n", host.length, host.body);
        if (++kept >= max && node->link != nullptr) {
            dispose_vstringl_list(&node->link);
            break;
        }
    }
}

void set_why(bigvstring *why, const char *text) { biginitstrings(why, text); }

}  // namespace

rp_replyval next_mx_host(smtp_context *c, int32_t mx_setting, smtp_getmx_routine getmx, const vstring *host,
                         vstringl **mxlist, vstring *tmpv, bigvstring *why, boolean debug) {
    copyvstring(tmpv, host);
    rp_replyval result = RP_OK;
    if (*mxlist == nullptr) {
        if ((host->length > 0 && host->body[0] == '[') || mx_setting == mxno || mx_setting == nodns ||
            getmx == nullptr) {
            if (debug) debug_write_line("No MX lookup done\n");
            return RP_NOOP;
        }
        result = getmx(host, mxlist, c->smtp_domain_mx);
        if (result == RP_AGN)
            set_why(why, "Failed MX lookup; try again later");
        else if (result == 216)
            set_why(why, "Failed MX lookup; host not found");
        else if (result == 201)
            set_why(why, "Failed MX lookup");
        if (*mxlist != nullptr && rp_isgood(result)) take_list(*mxlist, c->smtp_max_mx_records, debug);
    }
    if (rp_isgood(result) && *mxlist != nullptr) {
        vstringl *first = *mxlist;
        copyvstring(tmpv, &first->val);
        *mxlist = first->link;
        if (*mxlist != nullptr) (*mxlist)->prev = nullptr;
        first->link = nullptr;
        dispose_vstringl_list(&first);
    }
    return result;
}

}  // namespace vorl::smtp
