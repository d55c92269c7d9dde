// log_channel_locks.cc - the spin locks inside the shared sections and
// the check of the channel tree after a dead holder's lock was broken.
//
// A lock word is 0 when free and holds its holder's process id when
// taken.  A try spins briefly on the word (with the processor's pause
// hint, waiting twice as long after each look up to a bound, so that
// waiters leave the word's cache line to its holder) and takes it by an
// atomic compare-exchange from 0; a failed try
// is followed by a pause of 5 hundredths of a second, except after the
// last try when the caller asks so.  When all tries fail and the holder
// named in the word no longer exists, the word is taken over by a
// compare-exchange from that holder's id: a process killed inside a
// count would otherwise stop that lock for good.  A word holding 1 (an
// unknown holder) is never broken.
//
// Interface (queue/counters_internal.h): log_take_lock, log_release_lock,
// log_lock_was_broken, log_take_section_lock, log_channel_tree_sound,
// log_channel_in_order, log_debug_lock_failure.
// Diagnostics: the operator line "LOGCOUNTBAD, Channel counters section
// damaged; not counting" when a broken section lock revealed a damaged
// tree.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "queue/counters_internal.h"
#include "vorl/os/debug.h"
#include "vorl/os/lookaside.h"
#include "vorl/queue/log.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace {

// A try's budget in pause instructions, and the longest wait between two
// looks at the word.
constexpr int kSpins = 50000;
constexpr int kMaxDelay = 256;
thread_local bool broken_last = false;

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool try_once(std::atomic_ref<int32_t> word, int32_t me) {
    int delay = 1;
    for (int spin = 0; spin < kSpins; spin += delay) {
        int32_t expected = 0;
        if (word.load(std::memory_order_relaxed) == 0 &&
            word.compare_exchange_strong(expected, me, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
        for (int i = 0; i < delay; ++i) cpu_pause();
        if (delay < kMaxDelay) delay *= 2;
    }
    return false;
}

// Takes the word over from a holder that no longer exists.
bool break_dead_holder(std::atomic_ref<int32_t> word, int32_t me) {
    int32_t holder = word.load(std::memory_order_acquire);
    if (holder <= 1 || holder == me) return false;
    if (kill(holder, 0) == 0 || errno != ESRCH) return false;
    return word.compare_exchange_strong(holder, me, std::memory_order_acquire, std::memory_order_relaxed);
}

// This process's id, asked of the system once per process (a child
// made by fork asks again): every lock take writes it.
std::atomic<int32_t> own_pid{0};

void forget_pid() { own_pid.store(0, std::memory_order_relaxed); }

int32_t my_pid() {
    int32_t pid = own_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool registered = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
        (void)registered;
        pid = static_cast<int32_t>(getpid());
        own_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

int32_t name_compare(const char *a, const char *b) { return strncmp(a, b, 32); }

}  // namespace

bool log_take_lock(int32_t *word, bool pause_after_last) {
    broken_last = false;
    if (word == nullptr) return false;
    std::atomic_ref<int32_t> shared(*word);
    const int32_t me = my_pid();
    for (int attempt = 1; attempt <= kLogLockTries; ++attempt) {
        if (try_once(shared, me)) return true;
        if (attempt < kLogLockTries || pause_after_last) os_centi_sleep(kLogLockPause);
    }
    broken_last = break_dead_holder(shared, me);
    return broken_last;
}

void log_release_lock(int32_t *word) {
    if (word != nullptr) os_swap(word, 0);
}

bool log_lock_was_broken() { return broken_last; }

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
    if (section == nullptr || !log_take_lock(&section->misc.lock, pause_after_last)) return false;
    if (!log_lock_was_broken() || log_channel_tree_sound()) return true;
    log_channel_data = nullptr;
    log_release_lock(&section->misc.lock);
    vstring message{};
    initstrings(&message, "LOGCOUNTBAD, Channel counters section damaged; not counting");
    os_sndopr(&message, 0);
    return false;
}
