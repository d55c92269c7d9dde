// ap_internal.h - what the address parser's files share inside the library.
//
// ap_debug_line writes one debug line (date and time first) to the debug
// output stream under the debug mutex; callers test ap_debug first.
//
// ap_cache_enabled is true until the first node decides whether the pool
// is used, and then keeps its final value; it is read without the lock.
// ap_take_node and ap_give_node are the short way of the get and give-back
// routines for the parser and the disposal walks: while the pool is off a
// node comes from and goes to the heap directly, as the routine would do
// it; otherwise the routine itself runs.
#ifndef VORL_SRC_ADDRESS_AP_INTERNAL_H
#define VORL_SRC_ADDRESS_AP_INTERNAL_H

#include <atomic>
#include <cstdlib>

#include "vorl/address/parse.h"

namespace vorl::address {

void ap_debug_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

extern std::atomic<bool> ap_cache_enabled;

template <class T>
inline T *ap_take_node(void (*get)(T **)) {
    if (!ap_cache_enabled.load(std::memory_order_acquire)) return static_cast<T *>(malloc(sizeof(T)));
    T *node = nullptr;
    get(&node);
    return node;
}

template <class T>
inline void ap_give_node(T *node, void (*give)(T *)) {
    if (!ap_cache_enabled.load(std::memory_order_acquire))
        free(node);
    else
        give(node);
}

}  // namespace vorl::address

#endif
