// threads_road_test.cc - a program with threads submitting through the
// interface's enqueue calls: after plugging POSIX mutexes (VORL_set_mutex)
// and VORL_initialize(0), eight threads each submit a thousand numbered
// messages on their own submission contexts to a local recipient of
// site-a's l at once.
//
// Every message is acknowledged; tests/e2e/queue_check.py finds each
// acknowledged message queued once on l, every file whole, and in each
// file the subject and return address of the message its Message-ID
// numbers, so no submission took another thread's text or envelope.
//
// The submissions wait on the file system more than on the processor, so
// the sanitizer builds (AddressSanitizer and UndefinedBehaviorSanitizer;
// ThreadSanitizer, scripts/test's tsan phase) run the same count in about
// the same time, some thirty seconds; VORL_THREAD_MESSAGES sets another
// count a thread for a run by hand.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/numbered_road.h"
#include "enqueue/submission_kit.h"
#include "support/posix_mutexes.h"
#include "vorl/api/lifecycle.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

namespace {

constexpr int kThreads = 8, kDefaultMessages = 1000;

int messages_per_thread() {
    const char *text = getenv("VORL_THREAD_MESSAGES");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : kDefaultMessages;
}

// The return address of message n, and its pattern for the checker.
constexpr char kSenderPattern[] = "sender{n}@site-a.example";
std::string sender(int n) { return "sender" + std::to_string(n) + "@site-a.example"; }

namespace mutexes = vorl::test::posix_mutexes;

class InterfaceThreads : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();
        wake_ = vorl::test::wake_sink(inst_);
        ASSERT_EQ(VORL_set_mutex(mutexes::create, mutexes::lock, mutexes::unlock, mutexes::remove, nullptr),
                  VORL__OK);
        ASSERT_EQ(VORL_initialize(0), VORL__OK);
        channels_.get("l")->validatelocal = 0;  // the test's users need no accounts
        os_environment.queue_cache_mode = 1;    // the directory scan finds the files
    }
    void TearDown() override {
        SubmissionTest::TearDown();
        EXPECT_EQ(VORL_done(), VORL__OK);
        mutexes::unplug();
        if (wake_ >= 0) close(wake_);
    }

    int wake_ = -1;
};

TEST_F(InterfaceThreads, EightThreadsSubmitOnTheirOwnContextsAndEveryMessageIsQueuedOnce) {
    const int each = messages_per_thread(), total = kThreads * each;
    struct Outcome {
        std::set<int> accepted;
        std::vector<std::string> failures;
    };
    std::vector<Outcome> outcomes(kThreads);
    const auto begun = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                const int n = t * each + i;
                mm_context *c = nullptr;
                const int32_t status = vorl::test::interface_submit(&c, n, sender(n), {{"alice@site-a.example"}});
                if (status == VORL__OK && c == nullptr) outcomes[t].accepted.insert(n);
                else outcomes[t].failures.push_back(std::to_string(n) + ": " + VORLerrorToText(status));
            }
        });
    for (std::thread &th : threads) th.join();
    std::cout << kThreads << " threads submitted " << total << " messages in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count() << " s\n";
    std::set<int> accepted;
    for (const Outcome &o : outcomes) {
        accepted.insert(o.accepted.begin(), o.accepted.end());
        for (size_t i = 0; i < o.failures.size() && i < 3; ++i) ADD_FAILURE() << o.failures[i];
    }
    ASSERT_EQ(accepted.size(), static_cast<size_t>(total));

    const vorl::test::Verdict v = vorl::test::check_queue(inst_.queue(), "", total, accepted, {"l"}, "", {},
                                                          inst_.tmp() + "/accepted", kSenderPattern);
    EXPECT_TRUE(v.sound) << v.json.substr(0, 2000);
    EXPECT_EQ(v.count("files"), total);
    EXPECT_EQ(v.count("other"), 0);
    EXPECT_EQ(v.count("temporaries"), 0);
    EXPECT_EQ(v.count("mixed"), 0);
}

}  // namespace
