// ap_pool.cc - the parse tree's node pool, getting and giving back nodes,
// and the recursive disposal of trees.
//
// Interface (vorl/address/parse.h): ap_cache_pointer, the ap_new_*_cache
// and ap_dispose_*_cache pairs, the ap_dispose_* walks.
//
// The pool is 200 cells of seven pointer-sized words.  A free cell's
// seventh word holds the number of the next free cell; at creation cell n
// links to n - 1, so cells go out from 200 downwards and the chain ends at
// 0.  Whether the pool is used is decided once, by the first node asked
// for, under ap_cache_mutex: only while bit OS_MALLOC_BYPASS_CACHES of
// os_environment.malloc_check is set (the opposite sense of the string
// free lists).  Until then the internal flag is true; it is read without
// the lock, hence atomic.  A node outside the cell area (the pool was
// empty, or it came from the heap) goes back to the heap; the area test
// compares integer addresses.  Every node kind goes through one template.
//
// The disposal walks follow chains in loops, so long chains cost no
// recursion depth; they live in this file and call one another directly,
// and give a node straight to the heap while the pool is off.
//
// Diagnostics: at ap_debug above 5 one line per pool cell handed out or
// taken back: "<routine> returning cache entry #0x%.8lx next entry
// #0x%.8lx." and "<routine> returning cache entry #%d previous top entry
// #0x%.8lx".
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "address/ap_internal.h"
#include "vorl/address/lookaside.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

ap_cache *ap_cache_pointer = nullptr;

namespace vorl::address {

// True until the first node decides; changes once.
std::atomic<bool> ap_cache_enabled{true};

namespace {

using cell_t = void *[AP_CACHE_CELL_WORDS];
constexpr int kLinkWord = AP_CACHE_CELL_WORDS - 1;

int32_t link_of(const cell_t &cell) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(cell[kLinkWord]));
}

void set_link(cell_t &cell, int32_t next) {
    cell[kLinkWord] = reinterpret_cast<void *>(static_cast<intptr_t>(next));
}

// Called with the mutex held; decides (once), creates the pool when it is
// used, and releases the mutex.
void ap_init_cache() {
    if (ap_cache_enabled.load() && ap_cache_pointer == nullptr) {
        bool use = (os_environment.malloc_check & OS_MALLOC_BYPASS_CACHES) != 0;
        ap_cache *pool = use ? static_cast<ap_cache *>(malloc(sizeof(ap_cache))) : nullptr;
        if (pool != nullptr) {
            for (int32_t n = 1; n <= AP_CACHE_CELLS; ++n) set_link(pool->cache[n - 1], n - 1);
            pool->free = AP_CACHE_CELLS;
            ap_cache_pointer = pool;
        } else {
            ap_cache_enabled.store(false);  // no pool, or no memory for one
        }
    }
    os_unlock_mutex(&ap_cache_mutex);
}

// The 1-based cell number of a node inside the cell area, else 0.
int32_t cell_number(const void *node) {
    uintptr_t at = reinterpret_cast<uintptr_t>(node);
    uintptr_t base = reinterpret_cast<uintptr_t>(ap_cache_pointer->cache);
    if (at < base) return 0;
    uintptr_t n = (at - base) / sizeof(cell_t);
    return n < AP_CACHE_CELLS ? static_cast<int32_t>(n) + 1 : 0;
}

template <class T>
void pool_get(T **p, const char *name) {
    static_assert(sizeof(T) <= sizeof(cell_t), "a node must fit a pool cell");
    while (ap_cache_enabled.load(std::memory_order_acquire)) {
        os_lock_mutex(&ap_cache_mutex);
        if (ap_cache_pointer == nullptr) {
            ap_init_cache();
            continue;
        }
        int32_t cell = ap_cache_pointer->free;
        if (cell != 0) {
            cell_t &c = ap_cache_pointer->cache[cell - 1];
            ap_cache_pointer->free = link_of(c);
            if (ap_debug > 5)
                ap_debug_line("%s returning cache entry #0x%.8lx next entry #0x%.8lx.\n", name,
                              static_cast<unsigned long>(cell),
                              static_cast<unsigned long>(ap_cache_pointer->free));
            *p = reinterpret_cast<T *>(&c);
        } else {
            *p = static_cast<T *>(malloc(sizeof(T)));
        }
        os_unlock_mutex(&ap_cache_mutex);
        return;
    }
    *p = static_cast<T *>(malloc(sizeof(T)));
}

template <class T>
void pool_give(T *p, const char *name) {
    if (p == nullptr) return;
    if (!ap_cache_enabled.load(std::memory_order_acquire)) {
        free(p);
        return;
    }
    os_lock_mutex(&ap_cache_mutex);
    int32_t cell = ap_cache_pointer == nullptr ? 0 : cell_number(p);
    if (cell != 0) {
        if (ap_debug > 5)
            ap_debug_line("%s returning cache entry #%d previous top entry #0x%.8lx\n", name, cell,
                          static_cast<unsigned long>(ap_cache_pointer->free));
        set_link(ap_cache_pointer->cache[cell - 1], ap_cache_pointer->free);
        ap_cache_pointer->free = cell;
    } else {
        free(p);
    }
    os_unlock_mutex(&ap_cache_mutex);
}

}  // namespace
}  // namespace vorl::address

using vorl::address::pool_get;
using vorl::address::pool_give;

void ap_new_address_list_cache(ap_address_list **p) { pool_get(p, "ap_new_address_list_cache"); }
void ap_new_address_cache(ap_address **p) { pool_get(p, "ap_new_address_cache"); }
void ap_new_mailbox_cache(ap_mailbox **p) { pool_get(p, "ap_new_mailbox_cache"); }
void ap_new_mailbox_list_cache(ap_mailbox_list **p) { pool_get(p, "ap_new_mailbox_list_cache"); }
void ap_new_group_cache(ap_group **p) { pool_get(p, "ap_new_group_cache"); }
void ap_new_route_addr_cache(ap_route_addr **p) { pool_get(p, "ap_new_route_addr_cache"); }
void ap_new_route_list_cache(ap_route_list **p) { pool_get(p, "ap_new_route_list_cache"); }
void ap_new_local_cache(ap_local **p) { pool_get(p, "ap_new_local_cache"); }
void ap_new_domain_cache(ap_domain **p) { pool_get(p, "ap_new_domain_cache"); }
void ap_new_addr_spec_cache(ap_addr_spec **p) { pool_get(p, "ap_new_addr_spec_cache"); }

void ap_dispose_address_list_cache(ap_address_list *p) { pool_give(p, "ap_dispose_address_list_cache"); }
void ap_dispose_address_cache(ap_address *p) { pool_give(p, "ap_dispose_address_cache"); }
void ap_dispose_mailbox_cache(ap_mailbox *p) { pool_give(p, "ap_dispose_mailbox_cache"); }
void ap_dispose_mailbox_list_cache(ap_mailbox_list *p) { pool_give(p, "ap_dispose_mailbox_list_cache"); }
void ap_dispose_group_cache(ap_group *p) { pool_give(p, "ap_dispose_group_cache"); }
void ap_dispose_route_addr_cache(ap_route_addr *p) { pool_give(p, "ap_dispose_route_addr_cache"); }
void ap_dispose_route_list_cache(ap_route_list *p) { pool_give(p, "ap_dispose_route_list_cache"); }
void ap_dispose_local_cache(ap_local *p) { pool_give(p, "ap_dispose_local_cache"); }
void ap_dispose_domain_cache(ap_domain *p) { pool_give(p, "ap_dispose_domain_cache"); }
void ap_dispose_addr_spec_cache(ap_addr_spec *p) { pool_give(p, "ap_dispose_addr_spec_cache"); }

// ---- recursive disposal ----

namespace vorl::address {
namespace {

// The walks, inside the file so that they inline into each other; every
// node goes back through ap_give_node.
void dispose_local(ap_local *p) {
    while (p != nullptr) {
        ap_local *next = p->next;
        ap_give_node(p, ap_dispose_local_cache);
        p = next;
    }
}

void dispose_domain(ap_domain *p) {
    while (p != nullptr) {
        ap_domain *next = p->next;
        ap_give_node(p, ap_dispose_domain_cache);
        p = next;
    }
}

void dispose_addr_spec(ap_addr_spec *p) {
    if (p == nullptr) return;
    dispose_local(p->local);
    dispose_domain(p->dmn);
    ap_give_node(p, ap_dispose_addr_spec_cache);
}

void dispose_route_list(ap_route_list *p) {
    while (p != nullptr) {
        ap_route_list *next = p->next;
        dispose_domain(p->elem);
        ap_give_node(p, ap_dispose_route_list_cache);
        p = next;
    }
}

void dispose_route_addr(ap_route_addr *p) {
    if (p == nullptr) return;
    dispose_route_list(p->routes);
    dispose_addr_spec(p->addr);
    ap_give_node(p, ap_dispose_route_addr_cache);
}

void dispose_mailbox(ap_mailbox *p) {
    if (p == nullptr) return;
    if (p->kind == ap_simple_kind)
        dispose_addr_spec(p->un.addr);
    else
        dispose_route_addr(p->un.fulladdr);
    ap_give_node(p, ap_dispose_mailbox_cache);
}

void dispose_mailbox_list(ap_mailbox_list *p) {
    while (p != nullptr) {
        ap_mailbox_list *next = p->next;
        dispose_mailbox(p->mbox);
        ap_give_node(p, ap_dispose_mailbox_list_cache);
        p = next;
    }
}

void dispose_group(ap_group *p) {
    if (p == nullptr) return;
    dispose_mailbox_list(p->list);
    ap_give_node(p, ap_dispose_group_cache);
}

void dispose_address(ap_address *p) {
    if (p == nullptr) return;
    if (p->kind == ap_mailbox_kind)
        dispose_mailbox(p->un.mbx);
    else
        dispose_group(p->un.grp);
    ap_give_node(p, ap_dispose_address_cache);
}

void dispose_address_list(ap_address_list *p) {
    while (p != nullptr) {
        ap_address_list *next = p->next;
        if (p->storage != nullptr) dispose_vstringl_list(&p->storage);
        dispose_address(p->elem);
        ap_give_node(p, ap_dispose_address_list_cache);
        p = next;
    }
}

}  // namespace
}  // namespace vorl::address

void ap_dispose_local(ap_local *p) { vorl::address::dispose_local(p); }
void ap_dispose_domain(ap_domain *p) { vorl::address::dispose_domain(p); }
void ap_dispose_addr_spec(ap_addr_spec *p) { vorl::address::dispose_addr_spec(p); }
void ap_dispose_route_list(ap_route_list *p) { vorl::address::dispose_route_list(p); }
void ap_dispose_route_addr(ap_route_addr *p) { vorl::address::dispose_route_addr(p); }
void ap_dispose_mailbox(ap_mailbox *p) { vorl::address::dispose_mailbox(p); }
void ap_dispose_mailbox_list(ap_mailbox_list *p) { vorl::address::dispose_mailbox_list(p); }
void ap_dispose_group(ap_group *p) { vorl::address::dispose_group(p); }
void ap_dispose_address(ap_address *p) { vorl::address::dispose_address(p); }
void ap_dispose_address_list(ap_address_list *p) { vorl::address::dispose_address_list(p); }
