// ap_render.cc - the texts of local parts and mailboxes, and the mailbox
// of a one-address list.
//
// Interface (vorl/address/parse.h): ap_make_mailbox,
// ap_mailbox_ref_to_vstring, ap_addr_list_ref_to_mbox_ref,
// ap_addr_list_ref_to_mbox_first; make_mailbox and render_mailbox
// (ap_render.h), the twins that say whether the text is whole.
//
// A mailbox renders as its parts: 1 the source route ("@r1,@r2:", or with
// percent the hops as "%" parts behind the mailbox, l%d%r2@r1), 2 the
// local part, 4 "@" and the domain, 8 the phrase, quoted as a phrase, in
// front of the address in angle brackets.  The text holds at most 252
// characters: a piece (a character, a local part, a label with its dot)
// that would pass them ends the rendering at the last piece that fitted.
// With a phrase the address is built first within the room that leaves
// for " <" and ">", and the phrase gets what is left, so the brackets are
// never cut.
//
// Diagnostics: none; the public forms drop the cut report.
#include <string.h>

#include "address/ap_render.h"
#include "vorl/os/eight_bit.h"

namespace vorl::address {
namespace {

constexpr int32_t kCap = VSTRING_CAPACITY;

void add_domain(text_builder &w, const ap_domain *d) {
    for (bool first = true; d != nullptr; d = d->next, first = false)
        first ? w.add(seg_text(d->elem)) : w.add('.', seg_text(d->elem));
}

// Words joined by "." as stored; quoted words escaped when asked.
void join_words(text_builder &w, const ap_local *chain, bool escape_quoted) {
    for (bool first = true; chain != nullptr; chain = chain->next, first = false) {
        if (!first) w.add_cut(".");
        std::string_view word = seg_text(chain->elem);
        if (!(escape_quoted && chain->quoted)) {
            w.add_cut(word);
            continue;
        }
        for (char c : word)
            if (c == '"' || c == '\\' ? !w.add('\\', std::string_view(&c, 1)) : !w.add(c)) return;
    }
}

// Local words in one pair of quotes; the closing quote always fits.
void quoted_local(text_builder &w, const ap_local *chain) {
    text_builder inner{w.out, w.cap - 1};
    inner.add('"');
    join_words(inner, chain, true);
    inner.out[inner.len++] = '"';
    w.len = inner.len;
    w.whole = inner.whole;
}

bool any_quoted(const ap_local *chain) {
    for (; chain != nullptr; chain = chain->next)
        if (chain->quoted) return true;
    return false;
}

void add_local(text_builder &w, const ap_local *chain) {
    vstring local;
    ap_quoting_type quotes = quotes_conditional;
    if (!make_mailbox(&local, &quotes, chain)) w.whole = false;
    w.add(std::string_view(local.body, static_cast<size_t>(local.length)));
}

void add_addr_spec(text_builder &w, const ap_addr_spec *a, ap_parts_set parts) {
    if (a == nullptr) return;
    if (parts & AP_PART_LOCAL) add_local(w, a->local);
    if (parts & AP_PART_DOMAIN) {
        w.add('@');
        add_domain(w, a->dmn);
    }
}

void add_source_route(text_builder &w, const ap_route_list *hop) {
    for (bool first = true; hop != nullptr; hop = hop->next, first = false) {
        w.add(first ? "@" : ",@");
        add_domain(w, hop->elem);
    }
    w.add(':');
}

// The hops after the first, last first, each as "%" and its labels.
void add_percent_hops(text_builder &w, const ap_route_list *hop) {
    if (hop == nullptr) return;
    add_percent_hops(w, hop->next);
    w.add('%');
    add_domain(w, hop->elem);
}

void add_percent_route(text_builder &w, const ap_route_addr *r, ap_parts_set parts) {
    char text[kCap];
    text_builder t{text, kCap};
    if (parts & AP_PART_LOCAL) add_local(t, r->addr->local);
    if (parts & AP_PART_DOMAIN) {
        t.add('%');
        add_domain(t, r->addr->dmn);
    }
    if (parts & AP_PART_ROUTE) add_percent_hops(t, r->routes->next);
    char quoted[kCap];
    bool whole = true;
    int32_t n = quote_text(std::string_view(text, static_cast<size_t>(t.len)), 1, quoted, kCap, &whole);
    if (!t.whole || !whole) w.whole = false;
    w.add(std::string_view(quoted, static_cast<size_t>(n)));
    w.add('@');
    add_domain(w, r->routes->elem);
}

void add_route_addr(text_builder &w, const ap_route_addr *r, bool percent, ap_parts_set parts) {
    if (r == nullptr || r->addr == nullptr) return;
    if (r->routes != nullptr && percent) return add_percent_route(w, r, parts);
    if (r->routes != nullptr && (parts & AP_PART_ROUTE)) add_source_route(w, r->routes);
    add_addr_spec(w, r->addr, parts);
}

// The phrase, quoted as a phrase, within room characters.
int32_t add_phrase(char *out, int32_t room, const segstring &name, bool *whole) {
    return room <= 0 ? (*whole = false, 0) : quote_text(seg_text(name), 0, out, room, whole);
}

bool render_full(vstring *dest, const ap_mailbox *mbox, bool percent, ap_parts_set parts) {
    bool phrase = (parts & AP_PART_PHRASE) && !seg_text(mbox->un.name).empty();
    bool address = (parts & (AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN)) != 0;
    bool whole = true;
    if (!address) {
        dest->length = phrase ? add_phrase(dest->body, kCap, mbox->un.name, &whole) : 0;
        return whole;
    }
    char route[kCap];
    text_builder r{route, phrase ? kCap - 3 : kCap};  // room for " <" and ">"
    add_route_addr(r, mbox->un.fulladdr, percent, parts);
    if (!phrase) {
        memcpy(dest->body, route, static_cast<size_t>(r.len));
        dest->length = r.len;
        return r.whole;
    }
    text_builder out{dest->body, kCap};
    out.len = add_phrase(dest->body, kCap - 3 - r.len, mbox->un.name, &whole);
    out.add(out.len > 0 ? " <" : "<");
    out.add(std::string_view(route, static_cast<size_t>(r.len)));
    out.add('>');
    dest->length = out.len;
    return r.whole && whole;
}

}  // namespace

bool make_mailbox(vstring *dest, ap_quoting_type *quotes, const ap_local *chain) {
    text_builder w{dest->body, kCap};
    if (*quotes == quotes_conditional) {
        char joined[kCap];
        text_builder j{joined, kCap};
        join_words(j, chain, false);
        bool whole = true;
        w.len = quote_text(std::string_view(joined, static_cast<size_t>(j.len)), 1, dest->body, kCap, &whole);
        w.whole = j.whole && whole;
    } else if (chain != nullptr) {
        bool quoted = any_quoted(chain);
        bool plain = *quotes == quotes_absent || (*quotes == quotes_removed && chain->next == nullptr);
        if (plain || !quoted)
            join_words(w, chain, false);
        else
            quoted_local(w, chain);
        *quotes = plain ? (quoted ? quotes_removed : quotes_absent) : (quoted ? quotes_remain : quotes_absent);
    }
    dest->length = w.len;
    check_for_8bit(dest, -'*');
    return w.whole;
}

bool render_mailbox(vstring *dest, const ap_mailbox *mbox, bool percent, ap_parts_set parts) {
    dest->length = 0;
    if (mbox == nullptr) return true;
    if (mbox->kind == ap_full_kind) return render_full(dest, mbox, percent, parts);
    text_builder w{dest->body, kCap};
    add_addr_spec(w, mbox->un.addr, parts);
    dest->length = w.len;
    return w.whole;
}

}  // namespace vorl::address

extern "C" {

void ap_make_mailbox(vstring *dest, ap_quoting_type *quotes, const ap_local *chain) {
    vorl::address::make_mailbox(dest, quotes, chain);
}

void ap_mailbox_ref_to_vstring(vstring *dest, const ap_mailbox *mbox, boolean percent, ap_parts_set parts) {
    vorl::address::render_mailbox(dest, mbox, percent != 0, parts);
}

ap_mailbox *ap_addr_list_ref_to_mbox_ref(const ap_address_list *list) {
    if (list == nullptr || list->next != nullptr || list->elem == nullptr) return nullptr;
    const ap_address *a = list->elem;
    if (a->kind == ap_mailbox_kind) return a->un.mbx;
    const ap_mailbox_list *m = a->un.grp == nullptr ? nullptr : a->un.grp->list;
    return m != nullptr && m->next == nullptr ? m->mbox : nullptr;
}

ap_mailbox *ap_addr_list_ref_to_mbox_first(const ap_address_list *list) {
    if (list == nullptr || list->elem == nullptr) return nullptr;
    const ap_address *a = list->elem;
    if (a->kind == ap_mailbox_kind) return a->un.mbx;
    const ap_mailbox_list *m = a->un.grp == nullptr ? nullptr : a->un.grp->list;
    return m == nullptr ? nullptr : m->mbox;
}

}  // extern "C"
