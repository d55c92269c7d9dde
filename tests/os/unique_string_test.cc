// unique_string_test.cc - unique strings and the base-36 digit tables.
//
// The base-36 oracle is the C library's strtoull with base 36.

#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/unique_string.h"
#include "vorl/os/environment.h"
#include "vorl/os/names.h"
#include "vorl/util/strings.h"

namespace {

std::atomic<int64_t> fake_now{0};
std::atomic<int64_t> fake_pid{1};
int64_t fake_clock() { return fake_now.load(); }
int64_t fake_process() { return fake_pid.load(); }
// Plugged as the sleep routine: every wait moves the fake clock on a second.
void fake_sleep(unsigned int) { ++fake_now; }

class UniqueStringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_now = 0;
        fake_pid = 1;
        vorl::os::set_unique_string_source_for_test(fake_clock, fake_process);
        vorl::os::reset_unique_counter_for_test();
        os_environment.centi_sleep_routine = fake_sleep;
    }
    void TearDown() override {
        vorl::os::set_unique_string_source_for_test(nullptr, nullptr);
        os_environment.centi_sleep_routine = nullptr;
    }
};

std::string next_string() {
    vstring s;
    s.length = 0;
    catuniquestring(&s);
    return std::string(s.body, s.length);
}

uint64_t base36(const std::string &digits) { return strtoull(digits.c_str(), nullptr, 36); }

// The time, process id and counter a string carries, by the layout
// t6 t5 t4 t3 p4 p3 p2 c1 c0 t2 t1 t0 p1 p0.
struct Decoded {
    uint64_t time, pid, counter;
};
Decoded decode(const std::string &u) {
    return {base36(u.substr(0, 4) + u.substr(9, 3)), base36(u.substr(4, 3) + u.substr(12, 2)),
            base36(u.substr(7, 2))};
}

TEST_F(UniqueStringTest, FirstStringOfProcessOneAtTimeZero) { EXPECT_EQ(next_string(), "00000000100001"); }

TEST_F(UniqueStringTest, CarriesTimePidAndCounterInTheirDigits) {
    const uint64_t t7 = 78364164096ull, p5 = 60466176ull;  // 36^7, 36^5
    struct Case {
        int64_t time, pid;
    } cases[] = {{0, 1}, {1700000000, 4194304}, {4294967295, 32768}, {int64_t(t7) + 5, int64_t(p5) + 7},
                 {t7 - 1, p5 - 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time);
        vorl::os::reset_unique_counter_for_test();
        fake_now = c.time;
        fake_pid = c.pid;
        std::string u = next_string();
        ASSERT_EQ(u.size(), 14u);
        EXPECT_EQ(u.find_first_not_of(os_catuniquestring_cvt), std::string::npos);
        Decoded d = decode(u);
        EXPECT_EQ(d.time, uint64_t(c.time) % t7);
        EXPECT_EQ(d.pid, uint64_t(c.pid) % p5);
        EXPECT_EQ(d.counter, 1u);
    }
}

TEST_F(UniqueStringTest, CounterWrapsAndWaitsForTheNextSecond) {
    std::vector<std::string> all;
    for (int i = 0; i < 2 * 1296 + 2; ++i) all.push_back(next_string());
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
    // Counter values 1..1295, 0 fill the first second; value 1 again waits.
    EXPECT_EQ(decode(all[1295]).counter, 0u);
    EXPECT_EQ(decode(all[1295]).time, 0u);
    EXPECT_EQ(decode(all[1296]).counter, 1u);
    EXPECT_EQ(decode(all[1296]).time, 1u);
}

TEST_F(UniqueStringTest, ThreadsNeverShareAString) {
    constexpr int threads = 8, each = 1500;
    std::vector<std::vector<std::string>> made(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&made, t] {
            for (int i = 0; i < each; ++i) made[t].push_back(next_string());
        });
    for (auto &th : pool) th.join();
    std::set<std::string> distinct;
    for (auto &list : made) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), size_t(threads * each));
}

// A plugged sleep routine that sleeps nothing (as one that sleeps whole
// seconds does for a hundredth): the wait for the next second on the
// system clock still sleeps, rather than calling it without end.
std::atomic<int> empty_sleeps{0};
void sleep_nothing(unsigned int) { ++empty_sleeps; }

TEST_F(UniqueStringTest, WaitOnTheSystemClockSleepsEvenWhenThePluggedSleepDoesNot) {
    vorl::os::set_unique_string_source_for_test(nullptr, nullptr);
    os_environment.centi_sleep_routine = sleep_nothing;
    empty_sleeps = 0;
    std::set<std::string> all;
    // Three uses of each counter value span three seconds: a wait at least.
    for (int i = 0; i < 2 * 1296 + 1; ++i) all.insert(next_string());
    EXPECT_EQ(all.size(), 2u * 1296 + 1);
    // One call per wait, a few more while the coarse clock catches up.
    EXPECT_GE(empty_sleeps.load(), 1);
    EXPECT_LE(empty_sleeps.load(), 20);
}

TEST_F(UniqueStringTest, SystemSourceGivesClockAndProcessId) {
    vorl::os::set_unique_string_source_for_test(nullptr, nullptr);
    os_environment.centi_sleep_routine = nullptr;
    // Bracketed with the clock the library reads: time() lags it by up to a tick.
    auto clock_seconds = [] {
        timeval tv;
        gettimeofday(&tv, nullptr);
        return static_cast<uint64_t>(tv.tv_sec);
    };
    uint64_t before = clock_seconds();
    Decoded d = decode(next_string());
    uint64_t after = clock_seconds();
    EXPECT_GE(d.time, before);
    EXPECT_LE(d.time, after);
    EXPECT_EQ(d.pid, static_cast<uint64_t>(getpid()) % 60466176ull);
}

TEST_F(UniqueStringTest, AppendsBehindTextAndCutsAtCapacity) {
    vstring s;
    initstrings(&s, "ab");
    catuniquestring(&s);
    EXPECT_EQ(s.length, 16);
    EXPECT_EQ(std::string(s.body, 2), "ab");

    std::string filler(245, 'x');
    initstrings(&s, filler.c_str());
    catuniquestring(&s);
    EXPECT_EQ(s.length, VSTRING_CAPACITY);
    EXPECT_EQ(std::string(s.body, 245), filler);

    s.length = -5;
    catuniquestring(&s);
    EXPECT_EQ(s.length, -5);
    catuniquestring(nullptr);
}

TEST(UniqueStringDigits, CharconvAgreesWithStrtolForEveryByte) {
    for (int c = 0; c < 256; ++c) {
        char text[2] = {static_cast<char>(c), '\0'};
        char *end = nullptr;
        long value = c == 0 ? 0 : strtol(text, &end, 36);
        bool digit = c != 0 && end == text + 1 && c != '+' && c != '-' && c != ' ';
        SCOPED_TRACE(c);
        EXPECT_EQ(charconv(c), digit ? value : -1000);
        EXPECT_EQ(charconv_array[c], charconv(c));
    }
    EXPECT_EQ(charconv(-1), -1000);
    EXPECT_EQ(charconv(static_cast<signed char>(0xB5)), -1000);
    EXPECT_EQ(charconv(1000), -1000);
}

TEST(UniqueStringDigits, ConvcharIsTheUpperCaseInverse) {
    for (int32_t v = 0; v < 36; ++v) {
        EXPECT_EQ(charconv(convchar(v)), v);
        EXPECT_EQ(convchar(v), os_catuniquestring_cvt[v]);
        EXPECT_EQ(convchar(v), convchar_array[v]);
        EXPECT_FALSE(convchar(v) >= 'a' && convchar(v) <= 'z');
    }
    EXPECT_EQ(convchar(-1), '?');
    EXPECT_EQ(convchar(36), '?');
}

}  // namespace
