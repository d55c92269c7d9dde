// tree_dump.h - parse trees as text, inputs split into a string and a
// continuation chain, and the pool's free cells, for the address tests.
//
// dump gives one line per list: addresses joined by " | "; a simple
// mailbox as local@domain, a full one as {phrase} <@hop,@hop:local@domain>
// ({phrase} left out when empty), a group as {name}: member, member; (or
// {name}:; without members), and a comment after its address as
// " #{comment}".  Local words are joined by "." with a quoted word inside
// double quotes, labels by "." (a literal shows its brackets; a label with
// domlit set that has none shows as "!lit"); texts are written as stored,
// nothing is quoted or escaped, so the dump does not depend on rendering.
//
// Input holds a text as a bigvstring and the rest, cut at the given
// offsets (or every 8192 characters), as a chain of bigvstringl nodes.
// Tree owns a parse result and disposes of it.  free_cells walks the
// pool's free chain (-1 when there is no pool, -2 when the chain loops or
// leaves the pool).
#ifndef VORL_TESTS_ADDRESS_TREE_DUMP_H
#define VORL_TESTS_ADDRESS_TREE_DUMP_H

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "vorl/address/parse.h"
#include "vorl/util/strings.h"

namespace vorl::test {

inline std::string seg_text(const segstring &s) {
    vstring v;
    segcopystring(&v, &s);
    return std::string(v.body, static_cast<size_t>(v.length));
}

inline std::string dump_local(const ap_local *l) {
    std::string out;
    for (bool first = true; l != nullptr; l = l->next, first = false) {
        std::string word = seg_text(l->elem);
        out += (first ? "" : ".") + (l->quoted ? "\"" + word + "\"" : word);
    }
    return out;
}

inline std::string dump_domain(const ap_domain *d) {
    std::string out;
    for (bool first = true; d != nullptr; d = d->next, first = false) {
        std::string label = seg_text(d->elem);
        if (d->domlit && label.rfind('[', 0) != 0) label = "!lit" + label;
        out += (first ? "" : ".") + label;
    }
    return out;
}

inline std::string dump_addr_spec(const ap_addr_spec *a) {
    return a == nullptr ? "?" : dump_local(a->local) + "@" + dump_domain(a->dmn);
}

inline std::string dump_mailbox(const ap_mailbox *m) {
    if (m->kind == ap_simple_kind) return dump_addr_spec(m->un.addr);
    std::string out;
    if (m->un.name.length > 0) out = "{" + seg_text(m->un.name) + "} ";
    out += "<";
    const ap_route_addr *r = m->un.fulladdr;
    for (const ap_route_list *h = r->routes; h != nullptr; h = h->next)
        out += "@" + dump_domain(h->elem) + (h->next != nullptr ? "," : ":");
    return out + dump_addr_spec(r->addr) + ">";
}

inline std::string dump_address(const ap_address *a) {
    std::string out;
    if (a->kind == ap_mailbox_kind) {
        out = dump_mailbox(a->un.mbx);
    } else {
        out = "{" + seg_text(a->un.grp->name) + "}:";
        for (const ap_mailbox_list *m = a->un.grp->list; m != nullptr; m = m->next)
            out += " " + dump_mailbox(m->mbox) + (m->next != nullptr ? "," : "");
        out += ";";
    }
    if (a->comment.length > 0) out += " #{" + seg_text(a->comment) + "}";
    return out;
}

inline std::string dump(const ap_address_list *l) {
    if (l == nullptr) return "REJECT";
    std::string out;
    for (; l != nullptr; l = l->next) out += dump_address(l->elem) + (l->next != nullptr ? " | " : "");
    return out;
}

inline size_t count_addresses(const ap_address_list *l) {
    size_t n = 0;
    for (; l != nullptr; l = l->next) ++n;
    return n;
}

class Input {
  public:
    explicit Input(const std::string &all, std::vector<size_t> cuts = {}) {
        if (cuts.empty())
            for (size_t at = BIGVSTRING_CAPACITY; at < all.size(); at += BIGVSTRING_CAPACITY) cuts.push_back(at);
        cuts.push_back(all.size());
        size_t from = 0;
        bigvstringl **tail = &chain_;
        for (size_t i = 0; i < cuts.size(); ++i) {
            size_t to = std::max(from, std::min(cuts[i], all.size()));
            if (i == 0) {
                biginitstring(&text_, all.data(), static_cast<int32_t>(to));
            } else {
                bigvstringl *node = nullptr;
                new_bigvstringl_cache(&node);
                node->link = nullptr;
                node->prev = nullptr;
                node->index = nullptr;
                biginitstring(&node->val, all.data() + from, static_cast<int32_t>(to - from));
                *tail = node;
                tail = &node->link;
            }
            from = to;
        }
    }
    ~Input() { dispose_bigvstringl_list(&chain_); }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    const bigvstring *text() const { return &text_; }
    const bigvstringl *chain() const { return chain_; }

  private:
    bigvstring text_;
    bigvstringl *chain_ = nullptr;
};

class Tree {
  public:
    explicit Tree(ap_address_list *list) : list_(list) {}
    explicit Tree(const Input &in) : list_(ap_parse(in.text(), in.chain())) {}
    explicit Tree(const std::string &text) : Tree(Input(text)) {}
    ~Tree() { ap_dispose_address_list(list_); }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
    ap_address_list *get() const { return list_; }
    ap_address_list *release() {
        ap_address_list *l = list_;
        list_ = nullptr;
        return l;
    }
    std::string text() const { return dump(list_); }

  private:
    ap_address_list *list_;
};

inline int free_cells() {
    if (ap_cache_pointer == nullptr) return -1;
    std::set<int32_t> seen;
    for (int32_t c = ap_cache_pointer->free; c != 0;) {
        if (c < 0 || c > AP_CACHE_CELLS || !seen.insert(c).second) return -2;
        c = static_cast<int32_t>(reinterpret_cast<intptr_t>(ap_cache_pointer->cache[c - 1][AP_CACHE_CELL_WORDS - 1]));
    }
    return static_cast<int>(seen.size());
}

}  // namespace vorl::test

#endif
