// base64_path.cc - the choice of the base64 coders' path.
//
// Interface: base64_current_path, base64_best_path, base64_force_path
// (util/base64_path.h).
//
// The processor is asked once (AVX2 counts only where the system saves
// the wide registers, which the compiler's check includes); the choice
// sits in an atomic so that a forced path is seen by every thread.
//
// Diagnostics: none.

#include "util/base64_path.h"

#include <atomic>

namespace vorl::encdec {
namespace {

base64_path detect() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return base64_path::avx2;
    if (__builtin_cpu_supports("ssse3")) return base64_path::ssse3;
#endif
    return base64_path::scalar;
}

// The path in use; -1 until the first use decides it.
std::atomic<int> path_in_use{-1};

}  // namespace

base64_path base64_best_path() {
    static const base64_path best = detect();
    return best;
}

base64_path base64_current_path() {
    int p = path_in_use.load(std::memory_order_relaxed);
    if (p < 0) {
        const int best = static_cast<int>(base64_best_path());
        if (path_in_use.compare_exchange_strong(p, best, std::memory_order_relaxed)) p = best;
    }
    return static_cast<base64_path>(p);
}

bool base64_force_path(base64_path path) {
    if (static_cast<int>(path) > static_cast<int>(base64_best_path())) return false;
    path_in_use.store(static_cast<int>(path), std::memory_order_relaxed);
    return true;
}

}  // namespace vorl::encdec
