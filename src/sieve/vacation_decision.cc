// vacation_decision.cc - whether a vacation notice goes to the sender of a
// message.
//
// After a user's filter asked for a vacation notice, the decision refuses
// it, in this order, for a system filter, for a recipient who asked never
// to be notified, for an empty sender ("" or "<>"), for a message that
// does not name the user in its To, Cc or Bcc lines, and for a message
// that carries a header of the exceptions file; otherwise the filter's
// notice history decides, so that one sender gets one notice per text
// within the period.
//
// Naming the user: the mailboxes of the current header's To, then Cc,
// then Bcc lines (group members included), parsed with repair against the
// local channel's official host.  A mailbox names the user when its local
// part, cut before the first subaddress character, equals the user's
// mailbox cut the same way (ASCII case ignored; the domain is not looked
// at), or when local part and domain together equal one of the action's
// :addresses values (case ignored).  Resent- lines do not count.
//
// Interface (vorl/sieve/vacation.h): vacation_notice_required.
// Diagnostics (debug output, at level 2 and up): "  not sending vacation
// notice: this is a system filter file" / ": NOTIFY=NEVER was specified" /
// ": empty envelope from address" / ": not addressed directly to user
// %.*s" / ": contains header in vacation exceptions file", the line
// "  not sending vacation notice" when the history says the sender had
// the notice, "  passed vacation exceptions list", "  error: cannot parse
// %.*s header line", "  found local user %.*s in %.*s header line",
// "  found :addresses value %.*s in %.*s header line".
#include <cstring>
#include <memory>

#include "sieve/mm_match.h"
#include "sieve/vac_exceptions_check.h"
#include "vorl/address/parse.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/model.h"
#include "vorl/sieve/expr.h"
#include "vorl/sieve/vacation.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

constexpr const char *kNotSending = "  not sending vacation notice";

// The header types that may name the user, in the order they are looked at.
struct AddressedType {
    he_line_types type;
    const char *name;
};
constexpr AddressedType kAddressedTypes[] = {{he_to, "To"}, {he_cc, "Cc"}, {he_bcc, "Bcc"}};

// The configuration's subaddress character; NUL when there is none.
char subaddress_char() {
    const mm_master_record *m = mm_master_table;
    return m == nullptr ? '\0' : m->mailer_configuration.subaddress_char[0];
}

// s cut before the first subaddress character.
void cut_subaddress(vstring *s, char sub) {
    if (sub == '\0' || s->length <= 0) return;
    const void *at = std::memchr(s->body, sub, static_cast<size_t>(s->length));
    if (at == nullptr) return;
    s->length = static_cast<int32_t>(static_cast<const char *>(at) - s->body);
    s->body[s->length] = '\0';
}

// Whether a and b are equal without regard to ASCII case (the key match).
bool equal_ignoring_case(const vstring &a, const vstring &b) {
    auto value = std::make_unique<bigvstring>();
    auto key = std::make_unique<bigvstringl>();
    biginitstring(value.get(), a.body, a.length);
    key->link = nullptr;
    key->prev = nullptr;
    key->index = nullptr;
    biginitstring(&key->val, b.body, b.length);
    return mm_heq(value.get(), nullptr, key.get(), sy_ascii_comparator) == 1;
}

// What the test looks for: the user's cut mailbox and :addresses values.
struct User {
    vstring cut_mailbox;
    const vstringl *addresses;
    char sub;
    bool trace;
};

// Whether one mailbox of a line of the named type names the user.
bool mailbox_names_user(const ap_mailbox *mbox, const User &u, const char *type_name) {
    if (mbox == nullptr) return false;
    vstring local;
    ap_mailbox_ref_to_vstring(&local, mbox, FALSE, AP_PART_LOCAL);
    cut_subaddress(&local, u.sub);
    if (equal_ignoring_case(local, u.cut_mailbox)) {
        if (u.trace)
            debug_write_line("  found local user %.*s in %.*s header line\n", local.length, local.body,
                             static_cast<int>(std::strlen(type_name)), type_name);
        return true;
    }
    if (u.addresses == nullptr) return false;
    vstring whole;
    ap_mailbox_ref_to_vstring(&whole, mbox, FALSE, AP_PART_LOCAL | AP_PART_DOMAIN);
    for (const vstringl *a = u.addresses; a != nullptr; a = a->link) {
        if (!equal_ignoring_case(whole, a->val)) continue;
        if (u.trace)
            debug_write_line("  found :addresses value %.*s in %.*s header line\n", a->val.length, a->val.body,
                             static_cast<int>(std::strlen(type_name)), type_name);
        return true;
    }
    return false;
}

// Whether a parsed line names the user in any of its mailboxes.
bool list_names_user(const ap_address_list *list, const User &u, const char *type_name) {
    for (; list != nullptr; list = list->next) {
        const ap_address *a = list->elem;
        if (a == nullptr) continue;
        if (a->kind == ap_mailbox_kind) {
            if (mailbox_names_user(a->un.mbx, u, type_name)) return true;
        } else if (a->un.grp != nullptr) {
            for (const ap_mailbox_list *m = a->un.grp->list; m != nullptr; m = m->next)
                if (mailbox_names_user(m->mbox, u, type_name)) return true;
        }
    }
    return false;
}

// The directly-addressed test over the current header.
bool addressed_directly(const mm_context *mcontext, const mm_vacation *vac_info, const vstring *mailbox, bool trace) {
    if (mcontext == nullptr) return false;
    User u{};
    u.sub = subaddress_char();
    u.trace = trace;
    u.addresses = vac_info == nullptr ? nullptr : vac_info->addresses;
    if (mailbox != nullptr)
        copyvstring(&u.cut_mailbox, mailbox);
    else
        initstrings(&u.cut_mailbox, "");
    cut_subaddress(&u.cut_mailbox, u.sub);
    vstring local_host;
    if (mm_local_channel != nullptr)
        copyvstring(&local_host, &mm_local_channel->official_hostname);
    else
        initstrings(&local_host, "");
    const int32_t which = mcontext->mm_readwhich == 1 ? 1 : 0;
    for (const AddressedType &t : kAddressedTypes) {
        for (const he_line_buffer *l = mcontext->mm_message_header[which][t.type]; l != nullptr; l = l->lnext) {
            ap_address_list *list = ap_fixup_parse(&l->ltext, l->lover, 0, &local_host, &local_host, ap_null_fixup);
            if (list == nullptr) {
                if (trace)
                    debug_write_line("  error: cannot parse %.*s header line\n",
                                     static_cast<int>(std::strlen(t.name)), t.name);
                continue;
            }
            const bool found = list_names_user(list, u, t.name);
            ap_dispose_address_list(list);
            if (found) return true;
        }
    }
    return false;
}

bool empty_sender(const char *env_from, int32_t env_from_len) {
    return env_from == nullptr || env_from_len <= 0 ||
           (env_from_len == 2 && env_from[0] == '<' && env_from[1] == '>');
}

}  // namespace
}  // namespace vorl::sieve

int32_t vacation_notice_required(mm_context *mcontext, const char *env_from, int32_t env_from_len,
                                 const char *sieve_fspec, int32_t sieve_fspec_len, boolean system_filter,
                                 int32_t nflags, const mm_vacation *vac_info, const vstring *mailbox, int32_t debug) {
    using namespace vorl::sieve;
    const bool trace = debug >= 2;
    const char *refusal = nullptr;
    if (system_filter) {
        refusal = "this is a system filter file";
    } else if ((nflags & MM_NOTIFY_NEVER) != 0) {
        refusal = "NOTIFY=NEVER was specified";
    } else if (empty_sender(env_from, env_from_len)) {
        refusal = "empty envelope from address";
    } else if (!addressed_directly(mcontext, vac_info, mailbox, trace)) {
        if (trace)
            debug_write_line("%s: not addressed directly to user %.*s\n", kNotSending,
                             mailbox == nullptr ? 0 : mailbox->length, mailbox == nullptr ? "" : mailbox->body);
        return 0;
    } else if (vac_check_exceptions(mcontext, trace)) {
        refusal = "contains header in vacation exceptions file";
    }
    if (refusal != nullptr) {
        if (trace) debug_write_line("%s: %s\n", kNotSending, refusal);
        return 0;
    }
    if (trace) debug_write_line("  passed vacation exceptions list\n");
    const int32_t history = notified_already(env_from, env_from_len, sieve_fspec, sieve_fspec_len, vac_info, debug);
    if (history == 0) return 1;
    if (history == 1) {
        if (trace) debug_write_line("%s\n", kNotSending);
        return 0;
    }
    return history;
}
