// random.cc - the minimal standard generator (simplerandom).
//
// Interface (vorl/util/random.h): simplerandom.
//
// Each step is seed := 16807 x seed mod 2147483647, computed by Schrage's
// method so that no intermediate leaves 32 bits.  The shared sequence lives
// in saved_seed, read and advanced under random_mutex; it starts from the
// clock on its first use.  A seed of 0, or the modulus itself, would stay
// fixed under the step, so either is first replaced by the clock (taken
// modulo the modulus, never 0, also after 2038).
//
// Diagnostics: none; simplerandom cannot fail.
#include "vorl/util/random.h"

#include <time.h>

#include "vorl/util/strings.h"

namespace {

constexpr int32_t modulus = SIMPLERANDOM_MODULUS;
constexpr int32_t multiplier = 16807;
constexpr int32_t quotient = modulus / multiplier;   // 127773
constexpr int32_t remainder = modulus % multiplier;  // 2836

int32_t saved_seed = 0;

int32_t clock_seed() {
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const int32_t seed = static_cast<int32_t>((now < 0 ? -now : now) % modulus);
    return seed == 0 ? 1 : seed;
}

int32_t step(int32_t seed) {
    seed = multiplier * (seed % quotient) - remainder * (seed / quotient);
    return seed <= 0 ? seed + modulus : seed;
}

struct RandomLock {
    RandomLock() { os_lock_mutex(&random_mutex); }
    ~RandomLock() { os_unlock_mutex(&random_mutex); }
    RandomLock(const RandomLock &) = delete;
    RandomLock &operator=(const RandomLock &) = delete;
};

}  // namespace

double simplerandom(int32_t *seed) {
    int32_t shared = -1;
    if (seed == nullptr) seed = &shared;
    if (*seed < 0) {
        RandomLock lock;
        if (saved_seed <= 0 || saved_seed == modulus) saved_seed = clock_seed();
        saved_seed = step(saved_seed);
        *seed = saved_seed;
    } else {
        if (*seed == 0 || *seed == modulus) *seed = clock_seed();
        *seed = step(*seed);
    }
    return static_cast<double>(*seed) / modulus;
}
