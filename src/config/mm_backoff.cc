// mm_backoff.cc - the wait before a message's next delivery attempt.
//
// A channel's backoff table has a row per priority class (2 non-urgent, 3
// normal, 4 urgent) and a column per attempt count 1 to 8, each entry an
// ISO 8601 period that is valid when the channel gave it.  The attempt's
// column is used, or the nearest valid one before it; with none (or no
// channel) the fixed schedule applies: 1800 seconds times 4, 2 or 1 by
// priority times 1, 2, 2, 4, 4, 4, 8, 8 by attempt.  Only the day, hour,
// minute and second of a period count; the sum is taken in 64 bits and a
// period of more than INT32_MAX seconds (some 24,855 days) gives INT32_MAX
// rather than wrapping round to a short or negative wait.
//
// Interface (vorl/config/channel.h): mm_determine_backoff.  Diagnostics:
// none.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "vorl/config/channel.h"

namespace vorl::config {
namespace {

constexpr int32_t kLowestPriority = 2;
constexpr int32_t kHighestPriority = 4;
constexpr int32_t kScheduleUnit = 1800;
constexpr int32_t kPriorityFactor[MM_PRIORITY_ROWS] = {4, 2, 1};
constexpr int32_t kAttemptFactor[MM_BACKOFF_COUNT] = {1, 2, 2, 4, 4, 4, 8, 8};

int32_t period_seconds(const time_vector &delay) {
    const int64_t s = ((int64_t(delay.day) * 24 + delay.hour) * 60 + delay.minute) * 60 + delay.second;
    return int32_t(std::min<int64_t>(s, std::numeric_limits<int32_t>::max()));
}

}  // namespace
}  // namespace vorl::config

using namespace vorl::config;

int32_t mm_determine_backoff(int32_t retries, int32_t priority, const mm_channel *chanptr) {
    const int32_t row = std::clamp(priority, kLowestPriority, kHighestPriority) - kLowestPriority;
    const int32_t column = std::clamp(retries, 1, MM_BACKOFF_COUNT) - 1;
    if (chanptr != nullptr) {
        for (int32_t c = column; c >= 0; --c) {
            const mm_backoff &entry = chanptr->backoff[row][c];
            if (entry.delay.valid) return period_seconds(entry.delay);
        }
    }
    return kPriorityFactor[row] * kAttemptFactor[column] * kScheduleUnit;
}
