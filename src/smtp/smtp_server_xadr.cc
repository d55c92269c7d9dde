// smtp_server_xadr.cc - XADR: what the rewriting makes of an address.
//
// The argument is rewritten four ways: as a header To: and a header From:
// address (the reverse translations on, From: toward the origin, with the
// local channel's header address type and comment and personal-name
// placement, no limits), as an envelope From: address (routed backward,
// then, when the configuration reverses envelope addresses with bit 1 of
// its reverse-database option, through the reverse database and the
// "reverse" mapping) and as an envelope To: address (routed forward).
// The reply shows the forward channel's display, the backward channel,
// the four forms, the forward route texts and the name and mailbox parts.
// DISABLE_ADDRESS switches it off.
//
// Interface (smtp/smtp_server_internal.h): test_address.
// Diagnostics: none besides the reply (the rewriting's own debug lines).
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "address/sender_rewrite_internal.h"
#include "smtp/smtp_server_internal.h"
#include "util/charset.h"
#include "vorl/address/route.h"
#include "vorl/config/channel.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr size_t kArgumentMax = 252;
constexpr int32_t kNoLimit = INT32_MAX;
constexpr int32_t kDisplayForward = 1;
constexpr size_t kChannelWidth = 32;

std::string text(const vstring &v) { return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY))}; }

std::string trimmed(std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

void smtp_header_overflow(void *, const bigvstring *, const bigvstringl *) {}

// The header form of the argument: To: (backward false) or From:.
std::string header_form(mm_context *mm, std::string_view argument, bool backward) {
    const mm_channel *local = mm_local_channel;
    bigvstring line{};
    biginitstring(&line, argument.data(), static_cast<int32_t>(argument.size()));
    bigvstringl *chain = nullptr;
    mmc_sender_rewrite(mm, &line, &chain, FALSE, TRUE, backward ? TRUE : FALSE,
                       local != nullptr ? local->header_address_type : 0, local != nullptr ? local->commentinc : 0,
                       local != nullptr ? local->personalinc : 0, 0, 0, kNoLimit, kNoLimit, nullptr,
                       smtp_header_overflow);
    dispose_bigvstringl_list(&chain);
    return {line.body, static_cast<size_t>(std::clamp<int32_t>(line.length, 0, BIGVSTRING_CAPACITY))};
}

bool either_case(const charset &flags, char c) {
    return vorl::charset_has(&flags, static_cast<unsigned char>(c)) ||
           vorl::charset_has(&flags, static_cast<unsigned char>(c + 32));
}

// The reverse database and mapping for an envelope From: address.
void reverse_envelope(mm_context *mm, vstring *address) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || !m->reverse_envelope || (m->use_reverse_database & 1) == 0) return;
    vorl::address::header_line_settings s{};
    s.context = mm;
    s.debug = mm->mm_context_debug;
    s.reverse = s.backward = true;
    s.bits = m->use_reverse_database;
    vstring key{}, value{};
    vorl::address::channel_prefix(s, true, &key);
    catvstring(&key, address);
    const bool found = vorl::address::reverse_lookup(s, key, &value) == 1;
    if (found) copyvstring(address, &value);
    if ((found && (s.bits & 32) == 0) || m->reverse_map_index <= 0) return;
    vstring probe{}, result{};
    vorl::address::channel_prefix(s, false, &probe);
    catvstring(&probe, address);
    charset flags = vorl::charset_of("ER");
    mmc_apply_mapping(mm, &probe, m->reverse_map_index, &result, &flags);
    if (!vorl::address::mapping_matched(flags)) return;
    copyvstring(address, &result);
    if (either_case(flags, 'D') && vorl::address::reverse_lookup(s, *address, &value) == 1)
        copyvstring(address, &value);
}

void line(smtp_server_session *s, const std::string &text) { smtp_reply(s, trimmed(shown_text(text)), no_flush); }

}  // namespace

void test_address(smtp_server_session *s) {
    smtp_context *c = smtp_session_context(s);
    if (c->smtp_disable_address) return smtp_reply(s, "550 5.7.0 XADR command has been disabled.", status_flush);
    const std::string_view whole = session_line(s);
    const std::string_view argument = whole.size() < 6 ? std::string_view() : whole.substr(5, kArgumentMax);
    mm_context *mm = c->smtp_mmc_context;
    const std::string header_to = header_form(mm, argument, false);
    const std::string header_from = header_form(mm, argument, true);

    vstring envelope_from{}, name{}, mailbox{}, route1{}, route2{};
    initstring(&envelope_from, argument.data(), static_cast<int32_t>(argument.size()));
    const mm_channel *backward =
        mmc_parse_address(mm, &envelope_from, &name, &mailbox, &route1, &route2, TRUE, TRUE, 0, 0);
    if (backward == nullptr) envelope_from.length = 0;
    reverse_envelope(mm, &envelope_from);

    vstring envelope_to{};
    name = mailbox = route1 = route2 = vstring{};
    initstring(&envelope_to, argument.data(), static_cast<int32_t>(argument.size()));
    const mm_channel *forward =
        mmc_parse_address(mm, &envelope_to, &name, &mailbox, &route1, &route2, TRUE, FALSE, 0, 0);

    int32_t state = 0;
    for (int guard = 0; guard < 1000 && forward != nullptr; ++guard) {
        vstring display{};
        mm_display_channel(&state, forward, kDisplayForward, &display);
        if (state == 0) break;
        line(s, "214-2.3.0 " + text(display));
    }
    if (backward != nullptr)
        line(s, "214-2.3.0 backward channel       = " + std::string(backward->chancode, strnlen(backward->chancode, kChannelWidth)));
    line(s, "214-2.3.0 header To: address     = " + header_to);
    line(s, "214-2.3.0 header From: address   = " + header_from);
    std::string to = "214-2.3.0 envelope To: address   = " + text(envelope_to);
    if (route1.length > 0 || route2.length > 0) to += " (route (" + text(route1) + "," + text(route2) + "))";
    line(s, to);
    line(s, "214-2.3.0 envelope From: address = " + text(envelope_from));
    line(s, "214-2.3.0 name                   = " + text(name));
    line(s, "214-2.3.0 mbox                   = " + text(mailbox));
    smtp_reply(s, "214 2.3.0", status_flush);
}

}  // namespace vorl::smtp
