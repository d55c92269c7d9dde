// mm_wadr_checks.cc - whether a routed mailbox may be accepted for this
// submission, after routing, expansion and the forward step.
//
// In this order, each failure going through the common failure path
// (wadr_fail) and ending the checks:
//   1. the destination channel's own conditions, while the context adds
//      envelope recipients: a channel reached only through aliases
//      (unknown_alias), 8-bit addresses to an SMTP channel (syntax_8bit),
//      the announced size against the channel's block and line limits
//      (block_over, line_over, with return flag 1), and on a channel with
//      local-part semantics the LOCAL_FORMAT_RESTRICTIONS: "|" in a local
//      part not vouched for by the local channel (bit value 1), a local
//      part that starts with the subaddress character, also right after
//      an opening quote, not vouched for by the local channel (bit value
//      4) (local_illegal);
//   2. the access mappings (mm_wadr_access.cc), outside keep-order mode,
//      after the move to the bit bucket that mm_force_bitbucket asks for;
//   3. the per-user filters of a channel with a filter or destination
//      filter template, outside keep-order mode (add_sieve);
//   4. SEND and SAML to a channel that cannot take them: the local channel
//      when it validates local users beyond mode 1, any other without an
//      SMTP setting that can (0, 5 to 8) (send_unknown_error);
//   5. the existence of the user, by the channel's validatelocal mode (0
//      on the local channel unless the check-local flag, mm_wadr_picky bit
//      1 or SEND and SAML ask for it): 1 a local account, 3 and 4 a
//      message-store account (the mailbox, with "%" and the routed host
//      when the rewrite's second route differs).  A store failure is a
//      notification entry, never a deferral; an answer of the store other
//      than its three refusals (a set-up or lookup failure) passes.
//
// add_sieve puts the channel's destination filter and then the user's
// filter for this recipient in front of the recipient's filter chain; the
// subaddress the templates may name is the part of the local part after
// the subaddress character (not its first character, nor the second after
// a leading "~", nor its last).
//
// Interface (enqueue/wadr_internal.h): wadr_checks; (enqueue/
// wadr_checks_internal.h): add_sieve, wadr_filter_failure.  Diagnostics:
// debug lines at the context's level above 0 ("SEND/SAML not allowed",
// and one line naming each failed check).
#include <cctype>
#include <string>
#include <string_view>

#include "enqueue/context_internal.h"
#include "enqueue/start_internal.h"
#include "enqueue/wadr_checks_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/notary.h"
#include "vorl/mailcrib/user.h"
#include "vorl/os/eight_bit.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

constexpr int32_t kLocalPartSemantics = MM_LOCAL_BEHAVIOR_ON;
constexpr int32_t kRestrictBar = 1;         // LOCAL_FORMAT_RESTRICTIONS: no "|"
constexpr int32_t kRestrictSubaddress = 4;  // no leading subaddress character
constexpr int32_t kAccountMissing = 0;      // os_user_exists: no such account

std::string_view text(const vstring &v) {
    return {v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length > VSTRING_CAPACITY ? VSTRING_CAPACITY : v.length)};
}

const mm_channel *local_channel() {
    const int32_t i = mm_master_table->local_channel_index;
    return i >= 1 && i <= mm_master_table->channel_table_use ? &mm_master_table->channel_table[i - 1] : nullptr;
}

char subaddress_char() {
    const char ch = mm_master_table->mailer_configuration.subaddress_char[0];
    return ch == ' ' ? '\0' : ch;
}

bool is_send_or_saml(const mm_context *c) {
    return c->mm_submit_type == mm_submit_send || c->mm_submit_type == mm_submit_saml;
}

bool fail(wadr_state *state, error_types code, wadr_mailbox *m, const mm_wadr_characteristics *current,
          const char *what, int32_t return_flag = 0) {
    mm_debug(state->context, 0, "      - %s\n", what);
    wadr_fail(state, code, m, current, &m->address, return_flag);
    return true;
}

// ---- step 1 ----

bool starts_with_subaddress(std::string_view mailbox) {
    const char sep = subaddress_char();
    if (sep == '\0' || mailbox.empty()) return false;
    if (mailbox[0] == sep) return true;
    return mailbox[0] == '"' && mailbox.size() > 1 && mailbox[1] == sep;
}

// True when the local part breaks LOCAL_FORMAT_RESTRICTIONS for the one
// who vouches for it.
bool local_part_illegal(const wadr_parse_state *parse, const wadr_mailbox *m) {
    const int32_t restrictions = mm_master_table->mailer_configuration.format_restrictions;
    const mm_channel *local = local_channel();
    const std::string_view mailbox = text(m->mailbox);
    const bool vouched = parse->auth_channel == local && parse->auth_level == 1;
    if (mailbox.find('|') != std::string_view::npos && (restrictions & kRestrictBar) != 0 && !vouched) return true;
    return starts_with_subaddress(mailbox) && (restrictions & kRestrictSubaddress) != 0 &&
           parse->auth_channel != local;
}

// True when a condition failed (and went through the failure path).
bool channel_conditions(wadr_state *state, const wadr_parse_state *parse, wadr_mailbox *m,
                        const mm_wadr_characteristics *current) {
    const mm_context *c = state->context;
    const mm_channel *ch = m->channel;
    if (ch->via_alias && !parse->via_alias)
        return fail(state, unknown_alias, m, current, "channel reached other than through an alias");
    vstring address = m->address;
    if (ch->smtp != 0 && check_for_8bit(&address, 0))
        return fail(state, syntax_8bit, m, current, "8-bit address to an SMTP channel");
    if (ch->blocklimit < c->mm_expectedblocks) return fail(state, block_over, m, current, "channel size limit", 1);
    if (ch->linelimit < c->mm_expectedlines) return fail(state, line_over, m, current, "channel line limit", 1);
    if ((m->localbehavior & kLocalPartSemantics) != 0 && local_part_illegal(parse, m))
        return fail(state, local_illegal, m, current, "invalid material in the local part");
    return false;
}

// ---- step 4 ----

bool smtp_cannot_send(int32_t smtp) { return smtp == 0 || (smtp >= 5 && smtp <= 8); }

// ---- step 5 ----

// The store user name: the mailbox, with "%" and the routed host when the
// rewrite's second route differs from it.
std::string store_user(const wadr_mailbox *m) {
    std::string user(text(m->mailbox));
    const std::string_view host = text(m->route1), second = text(m->route2);
    bool same = host.size() == second.size();
    auto lower = [](char ch) { return std::tolower(static_cast<unsigned char>(ch)); };
    for (size_t i = 0; same && i < host.size(); ++i) same = lower(host[i]) == lower(second[i]);
    if (!same) user.append("%").append(host);
    return user;
}

// A store refusal: a notification entry under the conditions of the common
// failure path, never a deferral; the state becomes 0.
void store_failure(wadr_state *state, error_types code, wadr_mailbox *m, const mm_wadr_characteristics *current) {
    mm_context *c = state->context;
    convert_error(code, &state->error_status_comment, &state->error_value, state);
    state->error_type = code;
    m->processing_state = kWadrHandled;
    const int32_t picky = c->mm_wadr_picky;
    const bool temporary = state->error_status_value.class_ == 4;
    if (c->mm_add_envelope == 0 || !((picky & kPickyNotify) != 0 || (temporary && (picky & kPickyTemporaryBad) != 0)))
        return;
    vstring from = current->envelope_from, none{};
    static const char kRfc822[40] = "rfc822                                 ";
    state->error_value = mmc_wnadr(c, &from, current->orig_adr_type, &current->original_address, kRfc822,
                                   &m->address, mm_action_failed, 0, &state->error_status_value,
                                   &state->error_status_comment, &none, &none, nullptr, nullptr, nullptr);
}

void store_check(wadr_state *state, wadr_mailbox *m, const mm_wadr_characteristics *current) {
    state->error_type = no_errors_yet;
    const std::string user = store_user(m);
    switch (DROVENEX_user_exists(user.data(), static_cast<int32_t>(user.size()))) {
    case MAILCRIB_USER_DISABLED: return store_failure(state, disabled_user, m, current);
    case MAILCRIB_USER_OVER_QUOTA: return store_failure(state, over_quota, m, current);
    case MAILCRIB_USER_DEFAULT: return store_failure(state, unknown_user, m, current);
    default: return;  // exists, or a set-up or lookup failure: the store decides at delivery
    }
}

void user_existence(wadr_state *state, wadr_mailbox *m, const mm_wadr_characteristics *current) {
    const mm_context *c = state->context;
    int32_t mode = m->channel->validatelocal;
    if (m->channel == local_channel() && !current->check_local && (c->mm_wadr_picky & kPickyFailAll) == 0 &&
        !is_send_or_saml(c))
        mode = 0;
    if (mode == 1) {
        const int32_t user_case = mm_master_table->mailer_configuration.user_case;
        if (local_account_status(&m->mailbox, user_case, subaddress_char()) == kAccountMissing)
            fail(state, unknown_user, m, current, "no such local user");
    } else if (mode == 3 || mode == 4) {
        store_check(state, m, current);
    }
}

// The subaddress of a local part for the filter templates.
vstring subaddress_of(const vstring *mailbox) {
    vstring sub{};
    const char sep = subaddress_char();
    const std::string_view mb = text(*mailbox);
    if (sep == '\0' || mb.size() < 2) return sub;
    const size_t from = mb[0] == '~' ? 2 : 1;
    const size_t at = mb.find(sep, from);
    if (at != std::string_view::npos && at + 1 < mb.size())
        initstring(&sub, mb.data() + at + 1, static_cast<int32_t>(mb.size() - at - 1));
    return sub;
}

int32_t one_filter(mm_context *context, const mm_channel *channel, int32_t level, const vstring *address,
                   const vstring *mailbox, const vstring *subaddress, mm_sieve **sieve) {
    vstring mbox = *mailbox, url{};
    const int32_t r = mm_determine_url(channel, level, address, &mbox, subaddress, &url);
    if (r == -1) return -9;
    if (r == -2) return -8;
    if (r != 1) return 1;
    const vstring none{};
    return mm_process_sieve_file(context, &url, sieve, level, channel, level == MM_SIEVE_USER ? mailbox : &none);
}

}  // namespace

int32_t add_sieve(mm_context *context, const mm_channel *channel, const vstring *address, const vstring *mailbox,
                  mm_sieve **sieve) {
    const vstring sub = subaddress_of(mailbox);
    const int32_t destination = one_filter(context, channel, MM_SIEVE_CHANNEL, address, mailbox, &sub, sieve);
    const int32_t user = one_filter(context, channel, MM_SIEVE_USER, address, mailbox, &sub, sieve);
    return destination < user ? destination : user;
}

void wadr_filter_failure(wadr_state *state, wadr_mailbox *m, const mm_wadr_characteristics *current,
                         int32_t result) {
    mm_debug(state->context, 0, "      - filter failure %d\n", result);
    if (result == -9) return wadr_fail(state, sieve_syntax, m, current, &m->address);
    if (result == -8) return wadr_fail(state, sieve_access, m, current, &m->address, 0, nullptr, true);
    wadr_fail(state, alias_auth, m, current, &m->address);
}

void wadr_checks(wadr_state *state, const wadr_parse_state *parse, wadr_mailbox *m,
                 mm_wadr_characteristics *current) {
    mm_context *c = state->context;
    if (m->channel == nullptr || mm_master_table == nullptr) return;
    const bool envelope = c->mm_add_envelope != 0;
    if (envelope && m->processing_state != kWadrHandled && channel_conditions(state, parse, m, current)) return;
    if (envelope && !c->mm_keep_order) {
        if (c->mm_force_bitbucket) m->channel = &mm_master_table->channel_table[0];
        wadr_access_mappings(state, parse, m, current);
    }
    if (m->processing_state <= 0) return;
    const mm_channel *ch = m->channel;
    if (envelope && (ch->sieve > 0 || ch->destinationsieve > 0) && !c->mm_keep_order) {
        const int32_t r = add_sieve(c, ch, &m->address, &m->mailbox, &current->sieve);
        if (r < 1) return wadr_filter_failure(state, m, current, r);
    }
    if (envelope && is_send_or_saml(c)) {
        const bool refused = ch == local_channel() ? ch->validatelocal > 1 : smtp_cannot_send(ch->smtp);
        if (refused) {
            mm_debug(c, 0, "SEND/SAML not allowed\n");
            return wadr_fail(state, send_unknown_error, m, current, &m->address);
        }
    }
    user_existence(state, m, current);
}

}  // namespace vorl::enqueue
