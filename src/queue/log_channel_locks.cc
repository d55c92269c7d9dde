// log_channel_locks.cc - the spin locks inside the shared sections and
// the check of the channel tree.
//
// A lock word is 0 when free and 1 when taken.  A try spins briefly on
// the word (with the processor's pause hint) and takes it by exchanging
// 1 in and finding 0 there before; a failed try is followed by a pause of
// 5 hundredths of a second, except after the last try when the caller
// asks so.  A lock left taken by a process that died is never broken:
// every later operation on it gives up after its tries.
//
// Interface (queue/counters_internal.h): log_take_lock, log_release_lock,
// log_take_section_lock, log_channel_tree_sound, log_channel_in_order,
// log_debug_lock_failure.
// Diagnostics: none of its own.
#include <string.h>

#include <atomic>
#include <vector>

#include "queue/counters_internal.h"
#include "vorl/os/debug.h"
#include "vorl/os/lookaside.h"
#include "vorl/queue/log.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace {

constexpr int kSpins = 2000;

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool try_once(std::atomic_ref<int32_t> word) {
    for (int spin = 0; spin < kSpins; ++spin) {
        if (word.load(std::memory_order_relaxed) == 0 && word.exchange(1, std::memory_order_acquire) == 0)
            return true;
        cpu_pause();
    }
    return false;
}

int32_t name_compare(const char *a, const char *b) { return strncmp(a, b, 32); }

}  // namespace

bool log_take_lock(int32_t *word, bool pause_after_last) {
    if (word == nullptr) return false;
    std::atomic_ref<int32_t> shared(*word);
    for (int attempt = 1; attempt <= kLogLockTries; ++attempt) {
        if (try_once(shared)) return true;
        if (attempt < kLogLockTries || pause_after_last) os_centi_sleep(kLogLockPause);
    }
    return false;
}

void log_release_lock(int32_t *word) {
    if (word != nullptr) os_swap(word, 0);
}

bool log_channel_in_order(int32_t limit, const std::function<bool(int32_t)> &visit) {
    const log_channel_node *tree = log_channel_data->tree;
    std::vector<int32_t> stack;
    int32_t x = tree[1].r;
    for (int32_t seen = 0; x != 0 || !stack.empty();) {
        for (; x != 0; x = tree[x].l) {
            if (x < 2 || x > limit || ++seen > limit - 1) return false;
            stack.push_back(x);
        }
        const int32_t node = stack.back();
        stack.pop_back();
        if (!visit(node)) return true;
        x = tree[node].r;
    }
    return true;
}

bool log_channel_tree_sound() {
    const int32_t limit = log_channel_node_limit();
    log_channel_node *head = log_channel_node_at(1, limit);
    if (head == nullptr || head->l != 0) return false;
    const char *previous = nullptr;
    bool ascending = true;
    const bool bounded = log_channel_in_order(limit, [&](int32_t x) {
        const char *name = log_channel_data->tree[x].info.name;
        ascending = previous == nullptr || name_compare(previous, name) < 0;
        previous = name;
        return ascending;
    });
    return bounded && ascending;
}

void log_debug_lock_failure(const char *format, const int32_t *word) {
    if (log_debug) debug_write_line(format, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(word)));
}

bool log_take_section_lock(bool pause_after_last) {
    log_channel_data_record *section = log_channel_data;
    return section != nullptr && log_take_lock(&section->misc.lock, pause_after_last);
}
