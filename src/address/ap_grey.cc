// ap_grey.cc - reversing the label order of domains, for networks that
// write the most significant label first.
//
// Interface (vorl/address/parse.h): grey_convert_domain,
// grey_convert_mailbox, grey_convert_address, grey_convert_address_list,
// grey_convert_vstring, grey_convert_bigvstring.
//
// A domain chain is first split so that no label holds a dot (a domain
// literal is never split): a label keeps the text before its first dot
// and a new label after it takes the rest, a slice of the same stored
// text, so nothing is copied.  Then the whole chain, literals included, is
// reversed.  In a mailbox every route hop and the mailbox domain are
// reversed; in a group every member.  A host text is reversed label by
// label in place: a.b.c becomes c.b.a.
//
// Diagnostics: none.  When no node can be had for a split, the rest of
// that label stays whole.
#include <string.h>

#include "address/ap_render.h"
#include "util/vstring_impl.h"

namespace vorl::address {
namespace {

constexpr segstring kEmpty = {nullptr, 0, 0};

segstring slice(const segstring &seg, int32_t from, int32_t length) {
    return length <= 0 ? kEmpty : segstring{seg.link, seg.base + from, length};
}

// Splits d at its first dot; false when it holds none or no node can be had.
bool split_label(ap_domain *d) {
    std::string_view text = seg_text(d->elem);
    size_t dot = d->domlit ? std::string_view::npos : text.find('.');
    if (dot == std::string_view::npos) return false;
    ap_domain *rest = nullptr;
    ap_new_domain_cache(&rest);
    if (rest == nullptr) return false;
    int32_t at = static_cast<int32_t>(dot);
    rest->elem = slice(d->elem, at + 1, d->elem.length - at - 1);
    rest->domlit = FALSE;
    rest->next = d->next;
    d->elem = slice(d->elem, 0, at);
    d->next = rest;
    return true;
}

ap_domain *reversed(ap_domain *d) {
    ap_domain *head = nullptr;
    while (d != nullptr) {
        ap_domain *next = d->next;
        d->next = head;
        head = d;
        d = next;
    }
    return head;
}

template <sized_string S>
void reverse_host(S *host) {
    int32_t n = text_length(*host), out = 0;
    char text[capacity_of<S>];
    for (int32_t end = n, i = n - 1; i >= -1; --i) {
        if (i >= 0 && host->body[i] != '.') continue;
        memcpy(text + out, host->body + (i + 1), static_cast<size_t>(end - i - 1));
        out += end - i - 1;
        if (i >= 0) text[out++] = '.';
        end = i;
    }
    memcpy(host->body, text, static_cast<size_t>(out));
    host->length = out;
}

}  // namespace
}  // namespace vorl::address

extern "C" {

void grey_convert_domain(ap_domain **place) {
    if (place == nullptr) return;
    for (ap_domain *d = *place; d != nullptr; d = d->next) vorl::address::split_label(d);
    *place = vorl::address::reversed(*place);
}

void grey_convert_mailbox(ap_mailbox *mbox) {
    if (mbox == nullptr) return;
    if (mbox->kind == ap_simple_kind) {
        if (mbox->un.addr != nullptr) grey_convert_domain(&mbox->un.addr->dmn);
        return;
    }
    ap_route_addr *r = mbox->un.fulladdr;
    if (r == nullptr) return;
    for (ap_route_list *hop = r->routes; hop != nullptr; hop = hop->next) grey_convert_domain(&hop->elem);
    if (r->addr != nullptr) grey_convert_domain(&r->addr->dmn);
}

void grey_convert_address(ap_address *address) {
    if (address == nullptr) return;
    if (address->kind == ap_mailbox_kind) return grey_convert_mailbox(address->un.mbx);
    for (ap_mailbox_list *m = address->un.grp == nullptr ? nullptr : address->un.grp->list; m != nullptr;
         m = m->next)
        grey_convert_mailbox(m->mbox);
}

void grey_convert_address_list(ap_address_list *list) {
    for (; list != nullptr; list = list->next) grey_convert_address(list->elem);
}

void grey_convert_vstring(vstring *host) { vorl::address::reverse_host(host); }
void grey_convert_bigvstring(bigvstring *host) { vorl::address::reverse_host(host); }

}  // extern "C"
