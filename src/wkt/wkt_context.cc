// wkt_context.cc - the socket layer's table of descriptor contexts.
//
// The table covers every descriptor number a process can hold (0 up to
// INT_MAX), in three levels: a fixed top of 2048 slots, each naming a
// middle block of 1024 slots, each naming a block of 1024 contexts.  A
// block is made at the first use of one of its descriptors, with every
// context in the reset state, published with a compare-and-swap (a thread
// that loses the race frees its copy and takes the winner's) and never
// freed, so an entry never moves and a pointer to it stays good for the
// life of the process.  A process that only uses descriptors below 1024
// holds one block of 1024 contexts and one middle block.
//
// Interface (vorl/wkt_socket.h): wkt_context.  Internal
// (wkt/wkt_context.h): wkt_context_reset.
// Diagnostics: null for a negative descriptor, or when no memory was left
// for a new block.
#include "wkt/wkt_context.h"

#include <atomic>
#include <new>
#include <string.h>

namespace {

constexpr int kBits = 10;
constexpr int kBlock = 1 << kBits;
constexpr int kTop = 1 << (31 - 2 * kBits);

using Contexts = WKT_CONTEXT[kBlock];
struct Middle {
    std::atomic<WKT_CONTEXT *> blocks[kBlock];
};

std::atomic<Middle *> top[kTop];

// The slot's object, made (by make) and published at its first use.
template <typename T, typename Make, typename Drop>
T *slot(std::atomic<T *> &where, Make make, Drop drop) {
    T *have = where.load(std::memory_order_acquire);
    if (have != nullptr) return have;
    T *made = make();
    if (made == nullptr) return nullptr;
    if (where.compare_exchange_strong(have, made, std::memory_order_acq_rel)) return made;
    drop(made);
    return have;
}

}  // namespace

void wkt_context_reset(WKT_CONTEXT *c) {
    memset(c, 0, sizeof *c);
    c->disp_conn = -1;
}

WKT_CONTEXT *wkt_context(int sd) {
    if (sd < 0) return nullptr;
    const unsigned n = static_cast<unsigned>(sd);
    Middle *middle = slot(
        top[n >> (2 * kBits)], [] { return new (std::nothrow) Middle{}; }, [](Middle *m) { delete m; });
    if (middle == nullptr) return nullptr;
    WKT_CONTEXT *block = slot(
        middle->blocks[(n >> kBits) & (kBlock - 1)],
        [] {
            WKT_CONTEXT *b = new (std::nothrow) WKT_CONTEXT[kBlock];
            if (b != nullptr)
                for (int i = 0; i < kBlock; ++i) wkt_context_reset(&b[i]);
            return b;
        },
        [](WKT_CONTEXT *b) { delete[] b; });
    if (block == nullptr) return nullptr;
    return &block[n & (kBlock - 1)];
}
