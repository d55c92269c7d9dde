// mm_wadr.cc - taking one recipient of a message: the call state, the
// original recipient, the recipient's own filter chain, the expansion of
// its text, and the verdict in the context's reply.
//
// The recipient's text goes to the expansion machine as its first parse
// level; the machine runs the frames of the levels and mailboxes below it
// until none is left (see wadr_machine_internal.h).  What the expansion
// recorded (a good address, a special entry, the last failure) becomes
// the reply: success when something was accepted and the site does not
// fail a recipient for any error, else the failure's value and text with
// its status packed into the first operating-system value.
//
// Interface (vorl/enqueue/intake.h): mmc_wadr; (vorl/enqueue/submit.h):
// mm_wadr; (enqueue/wadr_machine_internal.h): the machine's driver.
// Diagnostics: "mmc_wadr(0x%08lx,'%.*s','%.*s') called." at the context's
// debug level above 0.
#include <stdlib.h>
#include <string.h>

#include "enqueue/context_internal.h"
#include "enqueue/wadr_machine_internal.h"
#include "vorl/address/route.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/submit.h"
#include "vorl/os/environment.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

constexpr int32_t kRedirectFlag = 0x100;
constexpr int32_t kDoBccKeep = 1;

// Step 4: the original recipient's type and address.
void original_recipient(mm_context *c, const vstring *orig_address, const vstring *address, shortalfa type,
                        vstring *orig) {
    vstring given{};
    if (orig_address != nullptr) copyvstring(&given, orig_address);
    const mm_channel *local = mm_local_channel;
    if (given.length <= 0 || (local != nullptr && same_nocase(view(given), view(local->official_hostname))))
        copyvstring(&given, address);
    memset(type, ' ', sizeof(shortalfa));
    if (c->mm_orig_adr_type[0] == ' ') {
        const std::string_view text = view(given);
        const size_t semi = text.find(';');
        if (semi == std::string_view::npos || semi == 0 || semi + 1 == text.size() || text.front() == '"' ||
            text.front() == '@') {
            set_rfc822(type);
            copyvstring(orig, &given);
        } else {
            memcpy(type, text.data(), std::min<size_t>(semi, sizeof(shortalfa)));
            set_text(orig, text.substr(semi + 1));
        }
    } else {
        memcpy(type, c->mm_orig_adr_type, sizeof(shortalfa));
        copyvstring(orig, &given);
    }
    if (os_environment.jacket_access) return;
    bigvstring text;
    biginitstring(&text, orig->body, orig->length);
    const mm_channel *src = c->mm_source_channel;
    ap_address_list *list = mmc_address_to_tree(c, &text, nullptr, src != nullptr && src->grey ? 2 : 0,
                                                src != nullptr ? src->restricted_encoding : 0, 2, FALSE);
    const ap_mailbox *mbox = list != nullptr ? ap_addr_list_ref_to_mbox_ref(list) : nullptr;
    if (mbox != nullptr) ap_mailbox_ref_to_vstring(orig, mbox, FALSE, AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN);
    ap_dispose_address_list(list);
}

// Step 5: the recipient's own copy of the source channel's filter chain,
// owned by the context's chain of filter records.
mm_sieve *copy_source_filters(mm_context *c) {
    if (c->mm_keep_order) return c->mm_source_sieve;
    mm_sieve *first = nullptr, **next = &first;
    for (const mm_sieve *s = c->mm_source_sieve; s != nullptr; s = s->next) {
        auto *copy = static_cast<mm_sieve *>(calloc(1, sizeof(mm_sieve)));
        if (copy == nullptr) break;
        copy->exp = s->exp;
        copy->system = s->system;
        copy->link = c->mm_last_sieve;
        c->mm_last_sieve = copy;
        *next = copy;
        next = &copy->next;
    }
    return first;
}

// Step 8 and 9: the verdict.
void reply(wadr_state *st, const vstring *address) {
    mm_context *c = st->context;
    const bool picky_notify = (c->mm_wadr_picky & kPickyNotify) != 0;
    const bool accepted = st->good_found || st->special_found;
    const bool errors = st->error_type != no_errors_yet;
    vstring text{};
    rp_replyval value = RP_OK;
    int32_t os_val1 = 0;
    if (picky_notify || (accepted && ((c->mm_wadr_picky & kPickyFailAll) == 0 || !errors))) {
        value = st->good_found ? RP_AOK : RP_OK;
        if (errors) initstrings(&text, "address accepted in spite of processing errors");
    } else {
        convert_error(st->error_type, &text, &value, st);
        const mm_status_value &s = st->error_status_value;
        os_val1 = (s.class_ % 1000) * 1000000 + (s.subject % 1000) * 1000 + s.detail % 1000;
    }
    if (text.length > 0 && memchr(text.body, '@', static_cast<size_t>(text.length)) == nullptr) {
        catvstrings(&text, ": ");
        if (address != nullptr) catvstring(&text, address);
    }
    mmc_wrply(c, value, text.body, text.length, os_val1, 0);
}

}  // namespace

void wadr_machine::push_parse(const parse_args &args, const vstring &text) {
    auto f = std::make_unique<parse_frame>();
    f->args = args;
    copyvstring(&f->args.address, &text);
    push(std::move(f));
}

void wadr_machine::push_mailbox(parse_frame &parent, ap_mailbox *mbox) {
    auto f = std::make_unique<mailbox_frame>();
    f->mbox = mbox;
    f->parent = &parent;
    f->digest = parent.digest;
    f->current = parent.args.in;
    f->current.delivery_receipt = parent.delivery_receipt;
    f->current.read_receipt = parent.read_receipt;
    push(std::move(f));
}

void wadr_machine::enter_path(mailbox_frame &f, std::string key) {
    f.path_key = std::move(key);
    ++path_[f.path_key];
    f.on_path = true;
}

void wadr_machine::leave_path(mailbox_frame &f) {
    if (!f.on_path) return;
    auto it = path_.find(f.path_key);
    if (it != path_.end() && --it->second <= 0) path_.erase(it);
    f.on_path = false;
}

void wadr_machine::pop() {
    wadr_frame &f = *frames_.back();
    if (f.kind == frame_kind::mailbox) leave_path(static_cast<mailbox_frame &>(f));
    frames_.pop_back();
}

void wadr_machine::run(std::unique_ptr<parse_frame> top) {
    frames_.push_back(std::move(top));
    while (!frames_.empty()) {
        if (spent_ || wadr_budget_over(state_)) {
            // Unwind: every open list is closed as its frame goes.
            while (!frames_.empty()) pop();
            break;
        }
        wadr_frame &f = *frames_.back();
        const step s = f.kind == frame_kind::parse ? mm_wadr1(*this, static_cast<parse_frame &>(f))
                                                   : mm_wadr2(*this, static_cast<mailbox_frame &>(f));
        if (s == step::done) pop();
    }
    path_.clear();
}

}  // namespace vorl::enqueue

using namespace vorl::enqueue;

extern "C" {

rp_replyval mmc_wadr(struct mm_context *context, const vstring *orig_address, const vstring *address) {
    if (context == nullptr || address == nullptr) {
        static const char kText[] = "no submission context";
        mmc_wrply(context, RP_NOOP, kText, static_cast<int32_t>(strlen(kText)), 0, 0);
        return RP_OK;
    }
    mm_context *c = context;
    if (c->mm_context_debug > 0)
        mm_debug(c, 0, "mmc_wadr(0x%08lx,'%.*s','%.*s') called.\n", reinterpret_cast<unsigned long>(c),
                 orig_address != nullptr ? orig_address->length : 0, orig_address != nullptr ? orig_address->body : "",
                 address->length, address->body);
    if (mm_master_table == nullptr) {
        static const char kText[] = "no configuration loaded";
        mmc_wrply(c, RP_NOOP, kText, static_cast<int32_t>(strlen(kText)), 0, 0);
        return RP_OK;
    }
    auto st = std::make_unique<wadr_state>();
    st->context = c;
    copyvstring(&st->adr, address);
    st->orig_channel = (c->mm_delivery_flags & kRedirectFlag) != 0 ? mm_local_channel : nullptr;
    st->lookups = 0;

    auto top = std::make_unique<parse_frame>();
    parse_args &a = top->args;
    mm_wadr_characteristics &in = a.in;
    // Step 3: the Bcc mode.
    if (c->mm_bcc.length > 0) {
        copyvstring(&in.bcc, &c->mm_bcc);
        st->do_bcc = kDoBccKeep;
    } else {
        st->do_bcc = c->mm_add_bcc;
        if (c->mm_add_to != 0 || c->mm_add_cc != 0) st->do_bcc &= ~kDoBccKeep;
    }
    original_recipient(c, orig_address, address, in.orig_adr_type, &in.original_address);
    in.sieve = copy_source_filters(c);
    copyvstring(&a.address, address);
    copyvstring(&in.envelope_from, &c->mm_envelope_from);
    copyvstring(&in.reply_to, &c->mm_reply_to);
    copyvstring(&in.errors_to, &c->mm_errors_to);
    copyvstring(&in.warnings_to, &c->mm_warnings_to);
    copyvstring(&in.comments, &c->mm_comments);
    copyvstring(&in.list_tag, &c->mm_list_tag);
    in.arguments = c->mm_arguments;
    in.check_personal = !os_environment.jacket_access && mm_master_table->use_personal_aliases;
    in.add_to = TRUE;
    in.check_local = TRUE;
    in.delivery_receipt = c->mm_delivery_receipts;
    in.read_receipt = c->mm_read_receipts;
    in.sequence_number = c->mm_sequence_number;
    in.received_for = TRUE;
    in.received_from = TRUE;
    in.holdit = c->mm_holdit;
    in.header_addition = c->mm_header_addition;
    a.local_fixup = false;
    a.via_alias = false;
    a.auth_channel = c->mm_source_channel;
    a.auth_level = 1;

    const int32_t allowed = c->mm_aliases_allowed;
    {
        wadr_machine machine(st.get());
        machine.run(std::move(top));
    }
    c->mm_aliases_allowed = allowed;
    st->alias_level = 0;
    wadr_note_lookups(st->lookups);
    // Step 7.
    if (st->logging_needed) c->mm_logging_needed = TRUE;
    reply(st.get(), address);
    return RP_OK;
}

rp_replyval mm_wadr(const vstring *orig_address, const vstring *address) {
    return mmc_wadr(mm_context_default, orig_address, address);
}

}  // extern "C"
