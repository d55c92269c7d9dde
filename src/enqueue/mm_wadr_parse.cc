// mm_wadr_parse.cc - one parse level of a recipient's expansion: the text
// parsed into its elements, digest mode, the receipt keywords in the
// comments of the recipient itself, and each mailbox of each element (a
// group's members one by one) handed to routing.
//
// The recipient given to mmc_wadr is the first level; alias members,
// directory results and forward targets are parsed the same way at the
// levels below.  A text that does not parse fails with "bad address
// syntax"; the recipient itself may be refused when it holds several
// addresses and the site allows one (mm_wadr_picky bit 8).
//
// Interface (enqueue/wadr_machine_internal.h): mm_wadr1.
// Diagnostics: "  Parsing address %.*s" and "Digest mode activated for
// address: %.*s" at the context's debug level above 0, after the
// expansion's level prefix.
#include <string.h>

#include "enqueue/wadr_machine_internal.h"
#include "vorl/address/route.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

// The receipt bits a DELIVERY_RECEIPT_ON comment asks for, by the source
// channel's receipt kind: header receipts, NOTARY receipts, suppressed,
// both.
constexpr int32_t kHeaderReceipt = 1;
constexpr int32_t kNotaryReceipt = 8;
constexpr int32_t kNoDeliveryReceipt = 2;

// True when the comment holds the option's text (as written, or without
// the parentheses that a comment text does not keep).
bool comment_has(std::string_view comment, const vstring &option) {
    std::string_view text = view(option);
    if (text.empty()) return false;
    if (contains_nocase(comment, text)) return true;
    if (text.size() > 2 && text.front() == '(' && text.back() == ')')
        return contains_nocase(comment, text.substr(1, text.size() - 2));
    return false;
}

void receipt_keywords(wadr_machine &w, parse_frame &f, const ap_address *e) {
    f.delivery_receipt = f.args.in.delivery_receipt;
    f.read_receipt = f.args.in.read_receipt;
    if (w.state()->alias_level != 1 || e->comment.link == nullptr || e->comment.length <= 0) return;
    const mm_context *c = w.context();
    const mm_master_record *m = mm_master_table;
    vstring comment{};
    segcopystring(&comment, &e->comment);
    const std::string_view text = view(comment);
    if (c->mm_delivery_comment_control) {
        if (comment_has(text, m->delivery_receipt_off)) f.delivery_receipt |= kNoDeliveryReceipt;
        if (comment_has(text, m->delivery_receipt_on)) {
            const int32_t kind = c->mm_source_channel != nullptr ? c->mm_source_channel->dreceipts : 0;
            if (kind == 0) f.delivery_receipt |= kHeaderReceipt;
            else if (kind == 1) f.delivery_receipt |= kNotaryReceipt;
            else if (kind == 3) f.delivery_receipt |= kHeaderReceipt | kNotaryReceipt;
        }
    }
    if (c->mm_read_comment_control) {
        if (comment_has(text, m->read_receipt_off)) f.read_receipt = -1;
        else if (comment_has(text, m->read_receipt_on)) f.read_receipt = 1;
    }
}

int32_t elements(const ap_address_list *list) {
    int32_t n = 0;
    for (; list != nullptr; list = list->next) ++n;
    return n;
}

// A failure of the text as a whole.
void fail_text(wadr_machine &w, parse_frame &f, error_types code) {
    wadr_mailbox m;
    copyvstring(&m.address, &f.args.address);
    wadr_fail(w.state(), code, &m, &f.args.in, &f.args.address);
}

// Steps 1 to 5: the level opens, the text is parsed.
bool start(wadr_machine &w, parse_frame &f) {
    wadr_state *st = w.state();
    mm_context *c = w.context();
    const mm_master_record *m = mm_master_table;
    f.saved_orig_channel = st->orig_channel;
    copyvstring(&f.saved_orig_address, &st->orig_address);
    st->error_blank.length = 0;
    st->error_blank.body[0] = '\0';
    ++st->alias_level;
    const vstring &adr = f.args.address;
    wadr_debug(c, 0, "%s  Parsing address %.*s\n", alias_level_indent(st->alias_level).c_str(), adr.length, adr.body);

    // The parse state of this level.
    memcpy(f.parse.initial_orig_adr_type, f.args.in.orig_adr_type, sizeof(shortalfa));
    copyvstring(&f.parse.initial_original_address, &f.args.in.original_address);
    copyvstring(&f.parse.initial_address, &adr);
    copyvstring(&f.parse.initial_envelope_from, &f.args.in.envelope_from);
    f.parse.via_alias = f.args.via_alias;
    f.parse.auth_channel = f.args.auth_channel;
    f.parse.auth_level = f.args.auth_level;

    f.digest = m->digest_channel_index > 0 && f.args.in.digest_delta.length > 0 && f.args.in.list_name.length > 0 &&
               m->digest_on.length > 0 && contains_nocase(view(adr), view(m->digest_on));
    if (f.digest) wadr_debug(c, 0, "Digest mode activated for address: %.*s\n", adr.length, adr.body);
    f.args.in.do_digest = f.digest;

    const mm_channel *src = c->mm_source_channel;
    bigvstring text;
    biginitstring(&text, adr.body, adr.length);
    const int32_t fixup = (f.args.local_fixup ? 1 : 0) + (os_environment.jacket_access ? 0 : 2);
    f.list = mmc_address_to_tree(c, &text, nullptr, src != nullptr && src->grey ? 2 : 0,
                                 src != nullptr && src->restricted_encoding == 1 ? 1 : 0, fixup,
                                 src != nullptr && src->opertype == 1);
    if (f.list == nullptr) {
        fail_text(w, f, syntax_error);
        return false;
    }
    if (st->alias_level == 1 && (c->mm_wadr_picky & kPickySingle) != 0 && elements(f.list) > 1) {
        fail_text(w, f, multiple_addrs);
        return false;
    }
    f.element = f.list;
    return true;
}

}  // namespace

parse_frame::~parse_frame() { ap_dispose_address_list(list); }

step mm_wadr1(wadr_machine &w, parse_frame &f) {
    wadr_state *st = w.state();
    switch (f.at) {
    case parse_frame::phase::start:
        f.at = start(w, f) ? parse_frame::phase::elements : parse_frame::phase::finished;
        return step::again;
    case parse_frame::phase::elements: {
        // Every mailbox starts from the original channel and address this
        // level was entered with.
        st->orig_channel = f.saved_orig_channel;
        copyvstring(&st->orig_address, &f.saved_orig_address);
        if (f.member != nullptr) {
            ap_mailbox *mbox = f.member->mbox;
            f.member = f.member->next;
            if (mbox == nullptr) return step::again;
            w.push_mailbox(f, mbox);
            return step::pushed;
        }
        if (f.element == nullptr) {
            f.at = parse_frame::phase::finished;
            return step::again;
        }
        const ap_address *e = f.element->elem;
        f.element = f.element->next;
        if (e == nullptr) return step::again;
        receipt_keywords(w, f, e);
        if (e->kind == ap_group_kind) {
            f.member = e->un.grp != nullptr ? e->un.grp->list : nullptr;
            return step::again;
        }
        if (e->un.mbx == nullptr) return step::again;
        w.push_mailbox(f, e->un.mbx);
        return step::pushed;
    }
    case parse_frame::phase::finished:
        --st->alias_level;
        return step::done;
    }
    return step::done;
}

}  // namespace vorl::enqueue
