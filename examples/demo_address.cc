// demo_address.cc - an address list parsed into its tree: a To: line with
// a group, a comment and a source route, each mailbox written back in the
// source-route form, the percent form and with its local part in the
// restricted encoding of older gateways; then broken address text
// repaired into a list.

#include <cstdio>
#include <string>

#include "vorl/address/parse.h"
#include "vorl/util/strings.h"

namespace {

// Parses one fixed line strictly and walks the resulting linked list, then passes a second,
// malformed line to the repairing parser and walks that list the same way. Each element's kind
// decides which member of its union is read: a group leads to a mailbox list of its own, anything
// else to a single mailbox. Text is copied out into local strings for printing, so nothing printed
// is kept once a list is disposed of.
std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

std::string segment(const segstring &s) {
    vstring v;
    segcopystring(&v, &s);
    return text_of(v);
}

void show_mailbox(const ap_mailbox *mbox) {
    vstring routed, percent, restricted;
    // The third argument is the only difference between this call and the next: FALSE gives the
    // source-route form, TRUE the percent form.
    ap_mailbox_ref_to_vstring(&routed, mbox, FALSE, AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN);
    ap_mailbox_ref_to_vstring(&percent, mbox, TRUE, AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN);
    vstring local;
    ap_mailbox_ref_to_vstring(&local, mbox, FALSE, AP_PART_LOCAL);
    // Dequoted in place before encoding, so for "carol smith" the quotes are not encoded as part
    // of the local part.
    ap_dequote_vstring(&local, &local);
    ap_restricted_encode(&restricted, &local);
    // The kind is tested first because un.name is read only for a full mailbox.
    if (mbox->kind == ap_full_kind && mbox->un.name.length > 0)
        std::printf("    name %s\n", segment(mbox->un.name).c_str());
    std::printf("      source route  %s\n", text_of(routed).c_str());
    std::printf("      percent form  %s\n", text_of(percent).c_str());
    std::printf("      restricted    %s\n", text_of(restricted).c_str());
}

}  // namespace

void demo_addresses() {
    std::printf("Address parsing\n");
    bigvstring line;
    biginitstrings(&line, "Project: \"Ann Lee\" <ann@lists.example>, bob (on leave)@example.org;, "
                          "Carol <@relay1.example,@relay2.example:\"carol smith\"@hq.example>");
    std::printf("  To: %.*s\n", line.length, line.body);
    ap_address_list *list = ap_parse(&line, nullptr);
    if (list == nullptr) {
        std::printf("  the line did not parse\n");
        return;
    }
    for (const ap_address_list *e = list; e != nullptr; e = e->next) {
        const ap_address *a = e->elem;
        if (a->kind == ap_group_kind) {
            std::printf("  group %s\n", segment(a->un.grp->name).c_str());
            // Project holds two mailboxes, so this runs twice; an empty group would print just its
            // name.
            for (const ap_mailbox_list *m = a->un.grp->list; m != nullptr; m = m->next) show_mailbox(m->mbox);
        } else {
            std::printf("  mailbox\n");
            show_mailbox(a->un.mbx);
        }
        if (a->comment.length > 0) std::printf("    comment %s\n", segment(a->comment).c_str());
    }
    ap_dispose_address_list(list);

    std::printf("Address repair\n");
    biginitstrings(&line, "John Smith AT host.example, postmaster, node::user@gateway.example, a@b@c.example, "
                          "Joe <x@y.example.>");
    std::printf("  text: %.*s\n", line.length, line.body);
    vstring here;
    initstrings(&here, "here.example");
    list = ap_fixup_parse(&line, nullptr, 0, &here, &here, ap_null_fixup);
    for (const ap_address_list *e = list; e != nullptr; e = e->next) {
        // Groups are skipped, since un.mbx below is read as a mailbox.
        if (e->elem->kind != ap_mailbox_kind) continue;
        vstring full;
        // 15 sets the four lowest part bits (1 + 2 + 4 + 8).
        ap_mailbox_ref_to_vstring(&full, e->elem->un.mbx, FALSE, 15);
        std::printf("    %s\n", text_of(full).c_str());
    }
    ap_dispose_address_list(list);
}
