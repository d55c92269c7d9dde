// tree_build.h - parse trees made by hand for the render and restricted
// tests, so that they run without the parser.
//
// Nodes come from the node pool's get routines and texts from one storage
// chain of vstringl nodes, as a parse makes them.  The builder owns what
// it made: mailboxes, lists and the chains it handed out, each freed at
// the end by walking the tree as it is then (so nodes that the code under
// test linked in or gave back are accounted for), and then the storage
// chain.  A mailbox handed into an address or a group belongs to it.
#ifndef VORL_TESTS_ADDRESS_TREE_BUILD_H
#define VORL_TESTS_ADDRESS_TREE_BUILD_H

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "vorl/address/parse.h"
#include "vorl/util/strings.h"

namespace vorl::test {

struct word {
    std::string text;
    bool quoted = false;
};

inline void free_domain(ap_domain *d) {
    for (ap_domain *next; d != nullptr; d = next) {
        next = d->next;
        ap_dispose_domain_cache(d);
    }
}

inline void free_local(ap_local *l) {
    for (ap_local *next; l != nullptr; l = next) {
        next = l->next;
        ap_dispose_local_cache(l);
    }
}

inline void free_spec(ap_addr_spec *a) {
    if (a == nullptr) return;
    free_local(a->local);
    free_domain(a->dmn);
    ap_dispose_addr_spec_cache(a);
}

inline void free_mailbox(ap_mailbox *m) {
    if (m == nullptr) return;
    if (m->kind == ap_simple_kind) {
        free_spec(m->un.addr);
    } else if (ap_route_addr *r = m->un.fulladdr; r != nullptr) {
        for (ap_route_list *h = r->routes, *next; h != nullptr; h = next) {
            next = h->next;
            free_domain(h->elem);
            ap_dispose_route_list_cache(h);
        }
        free_spec(r->addr);
        ap_dispose_route_addr_cache(r);
    }
    ap_dispose_mailbox_cache(m);
}

inline void free_address(ap_address *a) {
    if (a->kind == ap_mailbox_kind) {
        free_mailbox(a->un.mbx);
    } else {
        for (ap_mailbox_list *m = a->un.grp->list, *next; m != nullptr; m = next) {
            next = m->next;
            free_mailbox(m->mbox);
            ap_dispose_mailbox_list_cache(m);
        }
        ap_dispose_group_cache(a->un.grp);
    }
    ap_dispose_address_cache(a);
}

class TreeBuilder {
  public:
    TreeBuilder() = default;
    TreeBuilder(const TreeBuilder &) = delete;
    TreeBuilder &operator=(const TreeBuilder &) = delete;
    ~TreeBuilder() {
        for (ap_address_list *l : lists_)
            for (ap_address_list *next; l != nullptr; l = next) {
                next = l->next;
                free_address(l->elem);
                ap_dispose_address_list_cache(l);
            }
        for (ap_mailbox *m : mailboxes_) free_mailbox(m);
        for (ap_local *l : locals_) free_local(l);
        for (ap_domain *d : domains_) free_domain(d);
        dispose_vstringl_list(&storage_);
    }

    segstring seg(const std::string &text) {
        vstring v;
        initstring(&v, text.data(), static_cast<int32_t>(text.size()));
        segstring s;
        copysegstring(&s, &storage_, &v);
        return s;
    }

    ap_local *local(const std::vector<word> &words) {
        ap_local *head = nullptr, **tail = &head;
        for (const word &w : words) {
            ap_new_local_cache(tail);
            (*tail)->elem = seg(w.text);
            (*tail)->quoted = w.quoted;
            (*tail)->next = nullptr;
            tail = &(*tail)->next;
        }
        return head;
    }

    // Labels as given, a label in brackets marked as a literal.
    ap_domain *labels(const std::vector<std::string> &labels) {
        ap_domain *head = nullptr, **tail = &head;
        for (const std::string &l : labels) {
            ap_new_domain_cache(tail);
            (*tail)->elem = seg(l);
            (*tail)->domlit = !l.empty() && l[0] == '[';
            (*tail)->next = nullptr;
            tail = &(*tail)->next;
        }
        return head;
    }

    // A dotted domain, one label per dot; a literal stays one label.
    ap_domain *domain(const std::string &dotted) {
        if (!dotted.empty() && dotted[0] == '[') return labels({dotted});
        std::vector<std::string> parts(1);
        for (char c : dotted)
            if (c == '.')
                parts.emplace_back();
            else
                parts.back().push_back(c);
        return labels(parts);
    }

    ap_addr_spec *spec(const std::vector<word> &local_words, const std::string &dotted) {
        ap_addr_spec *a = nullptr;
        ap_new_addr_spec_cache(&a);
        a->local = local(local_words);
        a->dmn = domain(dotted);
        return a;
    }

    ap_mailbox *simple(ap_addr_spec *a) {
        ap_mailbox *m = nullptr;
        ap_new_mailbox_cache(&m);
        m->kind = ap_simple_kind;
        m->un.addr = a;
        mailboxes_.push_back(m);
        return m;
    }

    ap_mailbox *full(const std::string &phrase, const std::vector<std::string> &hops, ap_addr_spec *a) {
        ap_route_addr *r = nullptr;
        ap_new_route_addr_cache(&r);
        r->addr = a;
        r->routes = nullptr;
        for (ap_route_list **tail = &r->routes; const std::string &h : hops) {
            ap_new_route_list_cache(tail);
            (*tail)->elem = domain(h);
            (*tail)->next = nullptr;
            tail = &(*tail)->next;
        }
        ap_mailbox *m = nullptr;
        ap_new_mailbox_cache(&m);
        m->kind = ap_full_kind;
        m->un.name = phrase.empty() ? segstring{nullptr, 0, 0} : seg(phrase);
        m->un.fulladdr = r;
        mailboxes_.push_back(m);
        return m;
    }

    ap_address *address(ap_mailbox *m) {
        ap_address *a = new_address(ap_mailbox_kind);
        a->un.mbx = take(m);
        return a;
    }

    ap_address *group(const std::string &name, const std::vector<ap_mailbox *> &members) {
        ap_address *a = new_address(ap_group_kind);
        ap_new_group_cache(&a->un.grp);
        a->un.grp->name = seg(name);
        a->un.grp->list = nullptr;
        for (ap_mailbox_list **tail = &a->un.grp->list; ap_mailbox *m : members) {
            ap_new_mailbox_list_cache(tail);
            (*tail)->mbox = take(m);
            (*tail)->next = nullptr;
            tail = &(*tail)->next;
        }
        return a;
    }

    ap_address_list *list(const std::vector<ap_address *> &addresses) {
        ap_address_list *head = nullptr, **tail = &head;
        for (ap_address *a : addresses) {
            ap_new_address_list_cache(tail);
            (*tail)->elem = a;
            (*tail)->storage = nullptr;
            (*tail)->next = nullptr;
            tail = &(*tail)->next;
        }
        lists_.push_back(head);
        return head;
    }

    vstringl *storage() const { return storage_; }

    // A chain kept by the builder; the code under test may change it in place.
    ap_local **own(ap_local *l) { return &locals_.emplace_back(l); }
    ap_domain **own(ap_domain *d) { return &domains_.emplace_back(d); }

  private:
    ap_address *new_address(ap_addr_kind kind) {
        ap_address *a = nullptr;
        ap_new_address_cache(&a);
        a->kind = kind;
        a->comment = segstring{nullptr, 0, 0};
        return a;
    }
    ap_mailbox *take(ap_mailbox *m) {
        mailboxes_.erase(std::remove(mailboxes_.begin(), mailboxes_.end(), m), mailboxes_.end());
        return m;
    }

    vstringl *storage_ = nullptr;
    std::vector<ap_mailbox *> mailboxes_;
    std::vector<ap_address_list *> lists_;
    std::deque<ap_local *> locals_;
    std::deque<ap_domain *> domains_;
};

}  // namespace vorl::test

#endif
