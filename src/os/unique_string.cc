// unique_string.cc - unique strings and the base-36 digit tables.
//
// catuniquestring appends 14 base-36 characters made of the time, the
// process id and a process-wide counter (layout in names.h).  The counter
// is atomic, so threads never share a value even while no mutex routine
// is plugged; os_catuniquestring_mutex is still held around it for
// programs that rely on it.  The counter keeps only two digits, so it
// comes round every 1,296 strings: each counter value remembers the second
// it was last used in, and a string whose value was already used in the
// current second waits (in steps of a hundredth, through os_centi_sleep)
// for the next one; on the system clock it then sleeps out the rest of
// the second, so a plugged routine that sleeps only whole seconds (and a
// hundredth not at all) does not make the waiting threads spin on the
// clock.  So strings of one process never repeat while the clock does
// not go back.  Nothing here fails or reports.
//
// charconv and convchar convert between base-36 characters and values.

#include "os/unique_string.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "vorl/os/lookaside.h"
#include "vorl/os/names.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

const char os_catuniquestring_cvt[37] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

namespace {

constexpr int32_t not_a_digit = -1000;
constexpr uint64_t counter_cycle = 36 * 36;

constexpr int32_t digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return not_a_digit;
}

int64_t system_clock() {
    os_system_time now = 0;
    os_current_time(&now);
    return now;
}
int64_t system_pid() { return static_cast<int64_t>(::getpid()); }

std::atomic<vorl::os::unique_clock_routine> clock_source{system_clock};
std::atomic<vorl::os::unique_pid_routine> pid_source{system_pid};
std::atomic<uint64_t> counter{0};
// Per counter value: the second it was last used in, plus one (0: never).
std::array<std::atomic<uint64_t>, counter_cycle> last_used{};

uint64_t next_counter() {
    os_lock_mutex(&os_catuniquestring_mutex);
    uint64_t c = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    os_unlock_mutex(&os_catuniquestring_mutex);
    return c;
}

// Sleeps until just after the second that follows `second` on the
// system clock; when the fine clock is already past it (the coarse clock
// the time routines read lags it by a tick), a millisecond.
void rest_of_second(uint64_t second) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return;
    constexpr long kMillisecond = 1'000'000L;
    const bool past = now.tv_sec >= 0 && static_cast<uint64_t>(now.tv_sec) > second;
    const long wait = past ? kMillisecond : 1'000'000'000L - now.tv_nsec + kMillisecond;
    const timespec rest{wait / 1'000'000'000L, wait % 1'000'000'000L};
    nanosleep(&rest, nullptr);
}

// Claims the pair (counter value, current second) and returns the second.
uint64_t claim_second(uint64_t c) {
    std::atomic<uint64_t> &slot = last_used[c % counter_cycle];
    for (;;) {
        int64_t clock = clock_source.load()();
        uint64_t now = clock > 0 ? static_cast<uint64_t>(clock) : 0;
        uint64_t mark = now + 1;
        uint64_t seen = slot.load();
        if (seen != mark) {
            if (slot.compare_exchange_strong(seen, mark)) return now;
            continue;
        }
        os_centi_sleep(1);
        if (clock_source.load() == system_clock) rest_of_second(now);
    }
}

}  // namespace

#define VORL_DIGITS4(b) digit_value(b), digit_value(b + 1), digit_value(b + 2), digit_value(b + 3)
#define VORL_DIGITS16(b) VORL_DIGITS4(b), VORL_DIGITS4(b + 4), VORL_DIGITS4(b + 8), VORL_DIGITS4(b + 12)
#define VORL_DIGITS64(b) VORL_DIGITS16(b), VORL_DIGITS16(b + 16), VORL_DIGITS16(b + 32), VORL_DIGITS16(b + 48)
const int32_t charconv_array[256] = {VORL_DIGITS64(0), VORL_DIGITS64(64), VORL_DIGITS64(128),
                                     VORL_DIGITS64(192)};
#undef VORL_DIGITS64
#undef VORL_DIGITS16
#undef VORL_DIGITS4

const char convchar_array[36] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B',
                                 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N',
                                 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z'};

int32_t charconv(int c) {
    if (c < -128 || c > 255) return not_a_digit;
    return charconv_array[c & 0xff];
}

char convchar(int32_t value) { return value >= 0 && value < 36 ? convchar_array[value] : '?'; }

namespace vorl::os {

void format_unique_string(char out[unique_string_length], uint64_t time, uint64_t pid, uint64_t counter) {
    auto digit = [](uint64_t x, int k) {
        for (int i = 0; i < k; ++i) x /= 36;
        return os_catuniquestring_cvt[x % 36];
    };
    const struct {
        uint64_t value;
        int digit;
    } layout[unique_string_length] = {{time, 6}, {time, 5},    {time, 4},    {time, 3}, {pid, 4},
                                      {pid, 3},  {pid, 2},     {counter, 1}, {counter, 0},
                                      {time, 2}, {time, 1},    {time, 0},    {pid, 1},  {pid, 0}};
    for (int i = 0; i < unique_string_length; ++i) out[i] = digit(layout[i].value, layout[i].digit);
}

void set_unique_string_source_for_test(unique_clock_routine clock, unique_pid_routine pid) {
    clock_source = clock ? clock : system_clock;
    pid_source = pid ? pid : system_pid;
}

void reset_unique_counter_for_test() {
    counter = 0;
    for (auto &slot : last_used) slot = 0;
}

}  // namespace vorl::os

void catuniquestring(vstring *ustring) {
    if (ustring == nullptr) return;
    uint64_t pid = static_cast<uint64_t>(pid_source.load()());
    uint64_t c = next_counter();
    uint64_t now = claim_second(c);
    char text[vorl::os::unique_string_length];
    vorl::os::format_unique_string(text, now, pid, c);
    catnchar(ustring, text, vorl::os::unique_string_length);
}
