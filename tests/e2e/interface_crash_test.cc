// interface_crash_test.cc - kill -9 inside a channel program of the
// interface while it splits messages: no deferred recipient is lost.
//
// Each round submits numbered messages (tests/e2e/numbered_road.h) through
// the interface's enqueue calls on site-a, each to four recipients on
// tcp_local; a recipient whose local part ends in ".q" is one the channel
// program always defers, the others it delivers, so a message of both
// kinds is split: VORL_dequeue_message_end enqueues its deferred
// recipients as a new message and finishes the original.  The program is
// a forked child that takes tcp_local's files through the dequeue calls
// (both name forms, by turns), reads every recipient and the whole text,
// and for each recipient either records the delivery in a sink file
// (synchronised) before its disposition, or defers it; then it ends the
// message.  It tells the test of each delivery and of each end it begins.
//
// The child dies at a point drawn from a seeded generator: the count-th
// passage of a crash point of the test build (the split's new file
// written, named and announced; the original's finish and the whole
// requeue of a message of deferrals only), or a kill -9 from the test
// once the child told it of so many deliveries or ends, an end with a
// random delay so that it lands anywhere inside the split.  A round kills
// one to three runs, then lets one run to its end, which leaves only files
// of deferred recipients.  The queue is then read by
// tools/msgfile_reader.py alone: every file reads whole, lies on
// tcp_local and holds a message's subject and return address and only
// its recipients; every deferred recipient is queued and was never
// delivered; every other one was delivered and is queued no more.  What a
// kill may leave is counted and printed with the seed: a delivery
// repeated, a deferred recipient queued twice (killed between the split's
// naming and the original's finish), a temporary of the new file, which
// must be gone once it is old and the program has run again.
// VORL_CRASH_SEED repeats a run, VORL_CRASH_ROUNDS sets its length,
// VORL_CRASH_AT ("point:count", "D:count", "E:count[+microseconds]")
// kills at one point in every killed run.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/numbered_road.h"
#include "e2e/road_kit.h"
#include "enqueue/submission_kit.h"
#include "support/leak_check.h"
#include "support/testkit.h"
#include "util/crash_points.h"
#include "vorl/api/dequeue.h"
#include "vorl/api/enqueue.h"
#include "vorl/api/lifecycle.h"
#include "vorl/os/environment.h"
#include "vorl/queue/log.h"
#include "vorl/status.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::descriptor_of;

// Rounds of a run; fewer in the sanitizer build.
#ifdef VORL_TEST_LEAK_CHECK
constexpr int kRounds = 8;
#else
constexpr int kRounds = 25;
#endif
constexpr int kMessages = 8, kRecipients = 4;
const std::string kChannel = "tcp_local";

std::string sender(int n) { return "s" + std::to_string(n) + "@site-a.example"; }
// Recipient k of message n in a round: the bits of a mask say which are
// deferred: all of message 0's, none of message 1's, and of the others a
// mix that turns with the round (mostly of both kinds).
int deferral_mask(int n, int round) { return n == 0 ? 15 : n == 1 ? 0 : (n * 7 + round) % 16; }
std::string address_of(int n, int k, int round) {
    const bool deferred = (deferral_mask(n, round) >> k & 1) != 0;
    return "x" + std::to_string(n) + "." + std::to_string(k) + (deferred ? ".q" : ".d") + "@remote.example";
}
bool deferred(const std::string &address) { return address.find(".q@") != std::string::npos; }

// ---- the channel program ----

void tell(int fd, char what, int n) {
    const std::string line = std::string(1, what) + " " + std::to_string(n) + "\n";
    (void)!write(fd, line.data(), line.size());
}

// The calls of one message in either name form.
struct Form {
    bool camel;

    // One output string of at most capacity characters into *out.
    using Underscore = int32_t (*)(api_qu_context **, api_descriptor *, os_uword *);
    using Camel = int32_t (*)(api_qu_context **, char *, int *);
    int32_t get(api_qu_context **h, Underscore u, Camel c, int capacity, std::string *out) const {
        std::string buffer(static_cast<size_t>(capacity) + 1, '\0');
        int length = capacity;
        int32_t status;
        if (camel) {
            status = c(h, buffer.data(), &length);
        } else {
            api_descriptor d{buffer.data(), static_cast<uint32_t>(capacity)};
            os_uword l = 0;
            status = u(h, &d, &l);
            length = l;
        }
        if (VORL_STATUS_IS_SUCCESS(status)) out->assign(buffer, 0, static_cast<size_t>(length));
        return status;
    }
    int32_t get_message(api_qu_context **h) const {
        char file[253], from[253];
        if (camel) {
            int fl = 252, sl = 252;
            return VORLgetMessage(h, file, &fl, from, &sl);
        }
        api_descriptor f{file, 252}, s{from, 252};
        os_uword fl = 0, sl = 0;
        return VORL_get_message(h, &f, &fl, &s, &sl);
    }
    // The next recipient: its address and original address.
    int32_t get_recipient(api_qu_context **h, std::string *address, std::string *original) const {
        char a[253], o[253];
        int al = 252, ol = 252;
        int32_t status;
        if (camel) {
            status = VORLgetRecipient(h, a, &al, o, &ol);
        } else {
            api_descriptor ad{a, 252}, od{o, 252};
            os_uword al16 = 0, ol16 = 0;
            status = VORL_get_recipient(h, &ad, &al16, &od, &ol16);
            al = al16;
            ol = ol16;
        }
        if (status == VORL__OK) {
            address->assign(a, static_cast<size_t>(al));
            original->assign(o, static_cast<size_t>(ol));
        }
        return status;
    }
    int32_t read_line(api_qu_context **h, std::string *line) const {
        return get(h, VORL_read_line, VORLreadLine, 8191, line);
    }
    int32_t message_id(api_qu_context **h, std::string *id) const {
        return get(h, VORL_get_message_id, VORLgetMessageId, 252, id);
    }
    int32_t dispose(api_qu_context **h, int flags, int action, const std::string &address, const std::string &original,
                    const std::string &why) const {
        if (camel)
            return VORLrecipientDisposition2(h, flags, action, address.data(), static_cast<int>(address.size()),
                                             original.data(), static_cast<int>(original.size()), why.data(),
                                             static_cast<int>(why.size()), action == 1 ? 4 : 2, action == 1 ? 2 : 0,
                                             action == 1 ? 1 : 0);
        const api_descriptor a = descriptor_of(address), o = descriptor_of(original), w = descriptor_of(why);
        return VORL_recipient_disposition2(h, flags, action, &a, &o, &w, action == 1 ? 4 : 2, action == 1 ? 2 : 0,
                                           action == 1 ? 1 : 0);
    }
    int32_t end(api_qu_context **h) const {
        static const std::string reason = "ended by the crash road";
        if (camel) return VORLdequeueMessageEnd(h, 0, reason.data(), static_cast<int>(reason.size()));
        const api_descriptor r = descriptor_of(reason);
        return VORL_dequeue_message_end(h, 0, &r);
    }
};

// Why the program stopped early: the exit status.
enum Exit { kDone = 0, kNoHandle = 4, kBadRead = 5, kSinkFailed = 6, kEndFailed = 7, kDisposition = 8 };

// Appends "MESSAGE-ID ADDRESS" to the sink, synchronised.
bool record_delivery(const std::string &sink, const std::string &id, const std::string &address) {
    const std::string line = id + " " + address + "\n";
    const int fd = open(sink.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return false;
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    close(fd);
    return ok;
}

// Where a run dies: a crash point at its count-th passage, or the test's
// kill -9 once the child told `after` (D: a delivery, E: an end begun)
// for the count-th time, delay_us later.
struct Kill {
    std::string point;
    int32_t at = 0;
    char after = 0;
    int32_t delay_us = 0;
    bool none() const { return point.empty() && after == 0; }
    std::string text() const {
        if (none()) return "to the end";
        if (!after) return point + " at " + std::to_string(at);
        return std::string("kill after ") + after + " " + std::to_string(at) +
               (delay_us ? " +" + std::to_string(delay_us) + "us" : "");
    }
};

// tcp_local's channel program: takes every file, delivers or defers each
// recipient by its address and ends the message; the name form turns with
// each message taken.  A message whose subject is not its Message-ID's
// ends the run.
[[noreturn]] void channel_program(int out, const std::string &sink, const Kill &k) {
    if (!k.point.empty()) vorl::set_crash_point(k.point.c_str(), k.at);
    setenv("VORL_CHANNEL", kChannel.c_str(), 1);
    api_qu_context *h = nullptr;
    if (VORL_dequeue_initialize(&h) != VORL__OK || h == nullptr) _exit(kNoHandle);
    int status = kDone, deliveries = 0, ends = 0;
    for (int taken = 0;; ++taken) {
        const Form form{taken % 2 == 1};
        if (form.get_message(&h) != VORL__OK) break;
        std::vector<std::pair<std::string, std::string>> recipients;
        std::vector<int> flags;
        for (std::string a, o; form.get_recipient(&h, &a, &o) == VORL__OK;) {
            int f = 0;
            if (VORLgetRecipientFlags(&h, &f) != VORL__OK) _exit(kBadRead);
            recipients.emplace_back(a, o);
            flags.push_back(f);
        }
        std::string id, line, subject;
        if (form.message_id(&h, &id) != VORL__OK) _exit(kBadRead);
        for (int32_t r; (r = form.read_line(&h, &line)) != VORL__EOF;) {
            if (!VORL_STATUS_IS_SUCCESS(r)) _exit(kBadRead);
            if (subject.empty() && line.rfind("Subject: ", 0) == 0) subject = line.substr(9);
        }
        const int n = std::atoi(id.c_str() + 2);
        if (id != vorl::test::message_id(n) || subject != "road " + std::to_string(n)) _exit(kBadRead);
        for (size_t i = 0; i < recipients.size(); ++i) {
            const auto &[address, original] = recipients[i];
            const bool later = deferred(address);
            if (!later) {
                if (!record_delivery(sink, id, address)) _exit(kSinkFailed);
                tell(out, 'D', ++deliveries);
            }
            const int32_t r = form.dispose(&h, flags[i], later ? 1 : 2, address, original,
                                           later ? "mailbox busy" : "");
            if (!VORL_STATUS_IS_SUCCESS(r)) _exit(kDisposition);
        }
        tell(out, 'E', ++ends);
        if (form.end(&h) != VORL__OK) {
            // A split that failed leaves the message open: requeued whole.
            status = kEndFailed;
            (void)VORL_defer_message(&h, 1, nullptr);
        }
    }
    (void)VORL_dequeue_end(&h);
    _exit(status);
}

// ---- the test ----

// A point drawn from the generator.  The counts: passages in the first
// run of a round, about: a split writes, names and announces one file,
// some six a run; each end logs and finishes (unlinks) or requeues
// (appends an attempt record and renames) one file, requeueing at least
// message 0 and in later runs the files of the splits; the deliveries are
// half the recipients.
Kill draw(std::mt19937 &random) {
    struct Choice {
        const char *point;
        int most;
    };
    constexpr int splits = kMessages - 2, requeues = 2, deliveries = kMessages * kRecipients / 2;
    static const Choice choices[] = {
        {"create", splits},   {"write", splits},      {"close", splits},       {"name", splits},
        {"commit", splits},   {"announce", splits},   {"log", kMessages},      {"logged", kMessages},
        {"append", requeues}, {"appended", requeues}, {"rename", requeues},    {"renamed", requeues},
        {"unlink", splits},   {"unlinked", splits},   {"D", deliveries},       {"E", kMessages},
    };
    const Choice &c = choices[random() % std::size(choices)];
    Kill k;
    k.at = 1 + static_cast<int32_t>(random() % c.most);
    if (c.point[1] == '\0') {
        k.after = c.point[0];
        // An end takes from 0.2 ms (a finish) to 2 ms (a split).
        if (k.after == 'E') k.delay_us = static_cast<int32_t>(random() % 2000);
    } else {
        k.point = c.point;
    }
    return k;
}

// "point:count", "D:count" or "E:count[+microseconds]".
Kill parse_kill(const std::string &text) {
    Kill k;
    const size_t colon = text.find(':'), plus = text.find('+');
    const std::string point = text.substr(0, colon);
    k.at = colon == std::string::npos ? 1 : std::atoi(text.c_str() + colon + 1);
    if (point == "D" || point == "E") {
        k.after = point[0];
        if (plus != std::string::npos) k.delay_us = std::atoi(text.c_str() + plus + 1);
    } else {
        k.point = point;
    }
    return k;
}

class InterfaceDequeueCrash : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();
        wake_ = vorl::test::wake_sink(inst_);
        unsetenv("VORL_CHANNEL");
        ASSERT_EQ(VORL_initialize(0), VORL__OK);
        channels_.get("l")->validatelocal = 0;
        os_environment.queue_cache_mode = 1;  // the directory scan finds the files
    }
    void TearDown() override {
        SubmissionTest::TearDown();
        EXPECT_EQ(VORL_done(), VORL__OK);
        if (wake_ >= 0) close(wake_);
    }

    // The round's messages, from an empty queue and sink; the recipients
    // of each accepted one.
    void submit_round(int round) {
        fs::remove_all(inst_.queue());
        fs::create_directories(inst_.queue() + "/" + kChannel);
        fs::remove(sink_);
        recipients_.clear();
        for (int n = 0; n < kMessages; ++n) {
            std::vector<vorl::test::NumberedRecipient> to;
            for (int k = 0; k < kRecipients; ++k) to.push_back({address_of(n, k, round)});
            mm_context *c = nullptr;
            ASSERT_EQ(vorl::test::interface_submit(&c, n, sender(n), to), VORL__OK) << n;
            for (const auto &r : to) recipients_[n].insert(r.address);
        }
    }

    // One run of the program: killed as k says, or to its end (its exit
    // status must then be 0).  True when it was killed.
    bool run(const Kill &k) {
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "no pipe";
            return false;
        }
        log_close_log();  // the child opens the logs of its own
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            channel_program(fds[1], sink_, k);
        }
        close(fds[1]);
        int counted = 0;
        FILE *in = fdopen(fds[0], "r");
        for (char line[64]; fgets(line, sizeof line, in) != nullptr;) {
            if (k.after != 0 && line[0] == k.after && ++counted == k.at) {
                std::this_thread::sleep_for(std::chrono::microseconds(k.delay_us));  // the moment, not a wait
                kill(pid, SIGKILL);
            }
        }
        fclose(in);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDone) << k.text() << ": " << status;
        }
        return killed;
    }

    // The sink's deliveries: (number, address) -> count.
    std::map<std::pair<int, std::string>, int> deliveries() {
        std::map<std::pair<int, std::string>, int> out;
        std::ifstream in(sink_);
        const std::regex row("^<c(\\d+)@crash\\.test> (\\S+)$");
        std::smatch m;
        for (std::string line; std::getline(in, line);) {
            if (std::regex_match(line, m, row)) {
                ++out[{std::stoi(m[1]), m[2]}];
            } else {
                ADD_FAILURE() << "sink line: " << line;
            }
        }
        return out;
    }

    // What the queue holds after a run to the end: every file reads and is
    // one of the round's messages on tcp_local with its recipients only;
    // each deferred recipient queued and never delivered, each other one
    // delivered and no longer queued.  The counts of what a kill may leave.
    std::map<std::string, int> check_queue(int kills) {
        std::map<std::string, int> left;
        std::map<std::pair<int, std::string>, int> queued;
        for (const vorl::test::QueuedFile &f : vorl::test::queued_files(inst_.queue())) {
            SCOPED_TRACE(f.path);
            EXPECT_EQ(f.channel, kChannel);
            const int n = f.subject.rfind("road ", 0) == 0 ? std::atoi(f.subject.c_str() + 5) : -1;
            if (!recipients_.count(n)) {
                ADD_FAILURE() << "subject " << f.subject;
                continue;
            }
            EXPECT_EQ(f.subject, "road " + std::to_string(n));
            EXPECT_EQ(f.message_id, vorl::test::message_id(n));
            EXPECT_EQ(f.return_address, sender(n));
            for (const vorl::test::QueuedRecipient &r : f.recipients) {
                EXPECT_TRUE(recipients_[n].count(r.address)) << "not a recipient of message " << n << ": " << r.address;
                ++queued[{n, r.address}];
            }
        }
        const auto delivered = deliveries();
        for (const auto &[key, count] : delivered)
            EXPECT_TRUE(recipients_.count(key.first) && recipients_[key.first].count(key.second))
                << "delivered to no recipient: " << key.first << " " << key.second;
        for (const auto &[n, addresses] : recipients_)
            for (const std::string &a : addresses) {
                const auto q = queued.find({n, a});
                const int copies = q == queued.end() ? 0 : q->second;
                const auto d = delivered.find({n, a});
                const int times = d == delivered.end() ? 0 : d->second;
                if (deferred(a)) {
                    EXPECT_GE(copies, 1) << "deferred recipient lost: " << n << " " << a;
                    EXPECT_EQ(times, 0) << "deferred recipient delivered: " << n << " " << a;
                    left["deferred_twice"] += copies > 1;
                } else {
                    EXPECT_EQ(copies, 0) << "delivered recipient still queued: " << n << " " << a;
                    EXPECT_GE(times, 1) << "recipient never delivered: " << n << " " << a;
                    left["redelivered"] += times > 1;
                }
            }
        // Anything else is a writer's temporary, at most one a kill.
        int temporaries = 0;
        for (const std::string &p : vorl::test::stray_files(inst_.queue(), vorl::test::msgfile_names(inst_.queue()))) {
            EXPECT_EQ(fs::path(p).extension(), ".tmp") << p;
            ++temporaries;
        }
        EXPECT_LE(temporaries, kills);
        left["temporaries"] = temporaries;
        return left;
    }

    // The temporaries made an hour and more old: the next run's scan
    // removes them.
    int age_temporaries() {
        int aged = 0;
        for (const std::string &p : vorl::test::files_below(inst_.queue()))
            if (fs::path(p).extension() == ".tmp") {
                fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));
                ++aged;
            }
        return aged;
    }

    int wake_ = -1;
    std::string sink_ = inst_.tmp() + "/sink";
    std::map<int, std::set<std::string>> recipients_;
    std::map<std::string, int> totals_ = {{"killed", 0},         {"not_reached", 0}, {"redelivered", 0},
                                          {"deferred_twice", 0}, {"temporaries", 0}};
};

TEST_F(InterfaceDequeueCrash, AKillDuringSplitsLosesNoDeferredRecipient) {
    const char *seed_text = getenv("VORL_CRASH_SEED");
    const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10))
                                               : std::random_device{}();
    const char *rounds_text = getenv("VORL_CRASH_ROUNDS");
    const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : kRounds;
    const char *forced = getenv("VORL_CRASH_AT");
    std::cout << "interface dequeue crash: seed " << seed << " (VORL_CRASH_SEED), " << rounds << " rounds\n";
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        submit_round(round);
        std::string kills;
        const int runs = 1 + static_cast<int>(random() % 3);
        int killed = 0;
        for (int i = 0; i < runs; ++i) {
            const Kill k = forced != nullptr ? parse_kill(forced) : draw(random);
            const bool was = run(k);
            killed += was;
            kills += (i ? "; " : "") + k.text() + (was ? "" : " (not reached)");
        }
        totals_["killed"] += killed;
        totals_["not_reached"] += runs - killed;
        SCOPED_TRACE(kills);
        EXPECT_FALSE(run(Kill{}));
        for (const auto &[kind, n] : check_queue(killed)) totals_[kind] += n;
        // Old temporaries go at the next run; the queue stays as it was.
        if (age_temporaries() > 0) {
            EXPECT_FALSE(run(Kill{}));
            (void)check_queue(0);
        }
        std::cout << "  round " << round << ": " << kills << "\n";
    }
    std::cout << "interface dequeue crash seed " << seed << ":";
    for (const auto &[kind, n] : totals_) {
        std::cout << " " << kind << "=" << n;
        RecordProperty(kind, n);
    }
    std::cout << "\n";
}

}  // namespace
