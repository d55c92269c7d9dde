// backoff_test.cc - the wait before the next delivery attempt: the fixed
// schedule and a channel's own intervals, checked against a small model
// written from the rules (clamped priority and attempt count, the nearest
// interval set at or before the attempt, else the schedule) over every
// priority and attempt count of a range on several channels; the cases
// worked by hand as a table with their numbers; a period of over 24,855
// days, which saturates at the largest int instead of wrapping.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vorl/config/channel.h"

namespace {

struct Period {
    int day = 0, hour = 0, minute = 0, second = 0;
};
// Intervals of a channel by (priority 2..4, attempt 1..8).
using Intervals = std::map<std::pair<int, int>, Period>;

// The rules as a model.
int64_t model(int retries, int priority, const Intervals *channel) {
    const int p = priority < 2 ? 2 : priority > 4 ? 4 : priority;
    const int r = retries < 1 ? 1 : retries > 8 ? 8 : retries;
    if (channel != nullptr) {
        for (int attempt = r; attempt >= 1; --attempt) {
            const auto it = channel->find({p, attempt});
            if (it == channel->end()) continue;
            const Period &d = it->second;
            const int64_t s = int64_t(d.day) * 86400 + d.hour * 3600 + d.minute * 60 + d.second;
            return s > INT_MAX ? INT_MAX : s;
        }
    }
    const std::map<int, int> by_priority = {{2, 4}, {3, 2}, {4, 1}};
    const std::map<int, int> by_attempt = {{1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 4}, {7, 8}, {8, 8}};
    return int64_t(by_priority.at(p)) * by_attempt.at(r) * 1800;
}

// A zero-filled channel record with the intervals set; year, month and the
// recurrence of each entry get values that must not count.
std::unique_ptr<mm_channel, void (*)(void *)> channel_with(const Intervals &intervals) {
    auto *c = static_cast<mm_channel *>(calloc(1, sizeof(mm_channel)));
    for (const auto &[key, d] : intervals) {
        mm_backoff &e = c->backoff[key.first - 2][key.second - 1];
        e.delay.valid = TRUE;
        e.delay.year = 1;
        e.delay.month = 2;
        e.delay.day = static_cast<uint16_t>(d.day);
        e.delay.hour = static_cast<uint16_t>(d.hour);
        e.delay.minute = static_cast<uint16_t>(d.minute);
        e.delay.second = static_cast<uint16_t>(d.second);
    }
    // An entry with values but not valid is not an interval.
    mm_backoff &unset = c->backoff[1][7];
    if (!unset.delay.valid) unset.delay.hour = 9;
    return {c, free};
}

struct HandCase {
    const char *what;
    int retries, priority;
    bool with_channel;
    Intervals intervals;
    int32_t seconds;
};

TEST(Backoff, CasesWorkedByHand) {
    const Intervals only_second = {{{2, 2}, {0, 0, 30, 0}}};
    const std::vector<HandCase> cases = {
        {"no channel, priority 3, first attempt", 1, 3, false, {}, 3600},
        {"priority 0 counts as 2", 1, 0, false, {}, 7200},
        {"a negative priority counts as 2", 1, -5, false, {}, 7200},
        {"priority 9 counts as 4", 1, 9, false, {}, 1800},
        {"priority 2, attempt 20", 20, 2, false, {}, 57600},
        {"attempt 0 counts as 1", 0, 4, false, {}, 1800},
        {"the longest fixed wait", 8, 2, false, {}, 57600},
        {"only attempt 2 set: attempt 2", 2, 2, true, only_second, 1800},
        {"only attempt 2 set: attempt 8 finds it", 8, 2, true, only_second, 1800},
        {"only attempt 2 set: attempt 30 finds it", 30, 1, true, only_second, 1800},
        {"only attempt 2 set: attempt 1 takes the schedule", 1, 2, true, only_second, 7200},
        {"another priority's row is not used", 3, 3, true, only_second, 7200},
        {"a channel without intervals", 4, 4, true, {}, 7200},
        {"one day and two hours", 1, 3, true, {{{3, 1}, {1, 2, 0, 0}}}, 93600},
        {"every field counts", 1, 4, true, {{{4, 1}, {1, 1, 1, 1}}}, 90061},
        {"a zero period set is a zero wait", 5, 4, true, {{{4, 5}, {}}}, 0},
        {"24,855 days fit", 1, 2, true, {{{2, 1}, {24855, 0, 0, 0}}}, 2147472000},
        {"24,856 days saturate", 1, 2, true, {{{2, 1}, {24856, 0, 0, 0}}}, INT_MAX},
        {"the largest period saturates", 1, 2, true, {{{2, 1}, {65535, 65535, 65535, 65535}}}, INT_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto chan = channel_with(c.intervals);
        EXPECT_EQ(mm_determine_backoff(c.retries, c.priority, c.with_channel ? chan.get() : nullptr), c.seconds);
        EXPECT_EQ(model(c.retries, c.priority, c.with_channel ? &c.intervals : nullptr), c.seconds)
            << "the model disagrees with the case";
    }
}

TEST(Backoff, EveryPriorityAndAttemptAgreesWithTheModel) {
    const std::vector<std::pair<const char *, Intervals>> channels = {
        {"no intervals", {}},
        {"full rows",
         [] {
             Intervals all;
             for (int p = 2; p <= 4; ++p)
                 for (int a = 1; a <= 8; ++a) all[{p, a}] = {0, p, a * 5, a};
             return all;
         }()},
        {"sparse rows",
         {{{2, 3}, {0, 1, 0, 0}}, {{2, 7}, {2, 0, 0, 0}}, {{3, 1}, {0, 0, 10, 0}}, {{3, 8}, {0, 0, 0, 59}},
          {{4, 4}, {0, 0, 15, 30}}}},
        {"huge periods",
         {{{2, 1}, {30000, 0, 0, 0}}, {{3, 5}, {65535, 23, 59, 59}}, {{4, 8}, {24855, 3, 14, 7}}}},
    };
    for (const auto &[what, intervals] : channels) {
        SCOPED_TRACE(what);
        const auto chan = channel_with(intervals);
        for (int priority = -2; priority <= 7; ++priority)
            for (int retries = -3; retries <= 12; ++retries) {
                SCOPED_TRACE(testing::Message() << "priority " << priority << " attempt " << retries);
                EXPECT_EQ(mm_determine_backoff(retries, priority, chan.get()), model(retries, priority, &intervals));
                EXPECT_EQ(mm_determine_backoff(retries, priority, nullptr), model(retries, priority, nullptr));
            }
    }
    EXPECT_EQ(mm_determine_backoff(INT_MIN, INT_MIN, nullptr), 7200);
    EXPECT_EQ(mm_determine_backoff(INT_MAX, INT_MAX, nullptr), 14400);
}

}  // namespace
