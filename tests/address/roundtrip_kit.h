// roundtrip_kit.h - rendering a parsed mailbox and parsing the text again,
// for the render tests and the address fuzz target.
//
// A mailbox is compared by what it names: its kind, its phrase with runs of
// blanks and tabs folded to one blank and the ends trimmed (a phrase is
// written unquoted when it holds nothing but atom characters, blanks and
// tabs, and the parser joins its words by one blank), its local part as
// its words joined by "." (a.b, "a".b and "a.b" name one mailbox), and its
// domain and route hops label by label with their literal flags.
//
// roundtrip_error renders with all four parts and parses the text again,
// in angle brackets when a full mailbox has no phrase (the text is then a
// bare route address); it returns "" when the two agree or when the
// rendering was cut, else a line saying what differs.
#ifndef VORL_TESTS_ADDRESS_ROUNDTRIP_KIT_H
#define VORL_TESTS_ADDRESS_ROUNDTRIP_KIT_H

#include <string>
#include <utility>
#include <vector>

#include "address/ap_render.h"
#include "vorl/address/parse.h"
#include "vorl/util/strings.h"

namespace vorl::test {

inline std::string text_of(const segstring &s) { return std::string(vorl::address::seg_text(s)); }

struct mailbox_view {
    int kind = 0;
    std::string phrase, local;
    std::vector<std::vector<std::pair<std::string, bool>>> hops;  // domain first, then each hop

    bool operator==(const mailbox_view &) const = default;
    std::string show() const {
        std::string out = std::to_string(kind) + " {" + phrase + "} " + local;
        for (const auto &d : hops) {
            out += " |";
            for (const auto &[label, lit] : d) out += (lit ? " !" : " ") + label;
        }
        return out;
    }
};

inline std::string folded(const std::string &s) {
    std::string out;
    for (char c : s) {
        bool blank = c == ' ' || c == '\t';
        if (!blank)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

inline std::vector<std::pair<std::string, bool>> labels(const ap_domain *d) {
    std::vector<std::pair<std::string, bool>> out;
    for (; d != nullptr; d = d->next) out.emplace_back(text_of(d->elem), d->domlit != 0);
    return out;
}

inline mailbox_view view_of(const ap_mailbox *m) {
    mailbox_view v;
    v.kind = m->kind;
    const ap_addr_spec *a = m->kind == ap_simple_kind ? m->un.addr : m->un.fulladdr->addr;
    if (m->kind == ap_full_kind) v.phrase = folded(text_of(m->un.name));
    for (const ap_local *l = a->local; l != nullptr; l = l->next)
        v.local += (l == a->local ? "" : ".") + text_of(l->elem);
    v.hops.push_back(labels(a->dmn));
    if (m->kind == ap_full_kind)
        for (const ap_route_list *h = m->un.fulladdr->routes; h != nullptr; h = h->next)
            v.hops.push_back(labels(h->elem));
    return v;
}

template <class F>
void for_each_mailbox(const ap_address_list *list, F f) {
    for (; list != nullptr; list = list->next) {
        const ap_address *a = list->elem;
        if (a->kind == ap_mailbox_kind) {
            f(a->un.mbx);
            continue;
        }
        for (const ap_mailbox_list *m = a->un.grp->list; m != nullptr; m = m->next) f(m->mbox);
    }
}

inline std::string roundtrip_error(const ap_mailbox *m) {
    vstring text;
    if (!vorl::address::render_mailbox(&text, m, false, 15)) return "";
    std::string rendered(text.body, static_cast<size_t>(text.length));
    bool bare = m->kind == ap_full_kind && text_of(m->un.name).empty();
    std::string again = bare ? "<" + rendered + ">" : rendered;
    bigvstring in;
    biginitstring(&in, again.data(), static_cast<int32_t>(again.size()));
    ap_address_list *list = ap_parse(&in, nullptr);
    std::string error;
    if (list == nullptr || list->next != nullptr || list->elem->kind != ap_mailbox_kind)
        error = "rendered text does not parse as one mailbox";
    else if (!(view_of(list->elem->un.mbx) == view_of(m)))
        error = "parsed again as " + view_of(list->elem->un.mbx).show();
    ap_dispose_address_list(list);
    return error.empty() ? "" : error + ": [" + again + "] from " + view_of(m).show();
}

}  // namespace vorl::test

#endif
