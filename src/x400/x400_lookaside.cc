// x400_lookaside.cc - the free-node cache of X.400 attribute-value lists:
// address conversion makes and drops many short-lived nodes, so spare nodes
// are kept on a list (at most 201) instead of going back to the allocator.
// A reader takes the nodes a text will need under one hold of the mutex.
//
// Interface (vorl/x400/lookaside.h, vorl/x400/avpl.h): x400_avl_cache_mutex,
// avpl_cache, avpl_cache_use, x400_init_lookaside_caches,
// x400_new_avpl_cache, x400_dispose_avpl_cache, x400_disp_avpl.
// Diagnostics: none; a node that cannot be had is a null pointer.
#include <cstdlib>

#include "vorl/x400/lookaside.h"
#include "x400_nodes.h"

namespace {

// Nodes are given back onto the cache while it holds this many or fewer.
constexpr int32_t kKeepAtMost = 200;

}  // namespace

namespace vorl::x400 {

ORattrvalue *take_cached_nodes(int32_t want) {
    if (want <= 0) return nullptr;
    os_lock_mutex(&x400_avl_cache_mutex);
    ORattrvalue *chain = avpl_cache;
    ORattrvalue *last = nullptr;
    for (int32_t i = 0; i < want && avpl_cache != nullptr; ++i) {
        last = avpl_cache;
        avpl_cache = avpl_cache->link;
        --avpl_cache_use;
    }
    os_unlock_mutex(&x400_avl_cache_mutex);
    if (last == nullptr) return nullptr;
    last->link = nullptr;
    return chain;
}

}  // namespace vorl::x400

extern "C" {

OS_MUTEX x400_avl_cache_mutex = {};
ORattrvalue *avpl_cache = nullptr;
int32_t avpl_cache_use = 0;

void x400_init_lookaside_caches(void) { os_create_mutex(&x400_avl_cache_mutex); }

void x400_new_avpl_cache(ORattrvalue **node) {
    os_lock_mutex(&x400_avl_cache_mutex);
    ORattrvalue *n = avpl_cache;
    if (n != nullptr) {
        avpl_cache = n->link;
        --avpl_cache_use;
    }
    os_unlock_mutex(&x400_avl_cache_mutex);
    // Every creator sets all fields; nodes from the allocator are malloc'd
    // so that lists built by hand with calloc come back the same way.
    *node = n != nullptr ? n : static_cast<ORattrvalue *>(std::malloc(sizeof(ORattrvalue)));
}

void x400_dispose_avpl_cache(ORattrvalue **node) {
    ORattrvalue *n = *node;
    if (n == nullptr) return;
    *node = nullptr;
    os_lock_mutex(&x400_avl_cache_mutex);
    const bool keep = avpl_cache_use <= kKeepAtMost;
    if (keep) {
        n->link = avpl_cache;
        avpl_cache = n;
        ++avpl_cache_use;
    }
    os_unlock_mutex(&x400_avl_cache_mutex);
    if (!keep) std::free(n);
}

void x400_disp_avpl(ORattrvalue **head) {
    if (head == nullptr || *head == nullptr) return;
    ORattrvalue *n = *head;
    *head = nullptr;
    // The nodes the cache keeps go back under one hold of its mutex.
    os_lock_mutex(&x400_avl_cache_mutex);
    while (n != nullptr && avpl_cache_use <= kKeepAtMost) {
        ORattrvalue *next = n->link;
        n->link = avpl_cache;
        avpl_cache = n;
        ++avpl_cache_use;
        n = next;
    }
    os_unlock_mutex(&x400_avl_cache_mutex);
    while (n != nullptr) {
        ORattrvalue *next = n->link;
        std::free(n);
        n = next;
    }
}

}  // extern "C"
