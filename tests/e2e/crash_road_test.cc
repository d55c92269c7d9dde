// crash_road_test.cc - kill -9 anywhere on the road of a message: what a
// killed process leaves on site-a is judged by readers of its own.
//
// Each round forks a child that submits a few messages through the
// context calls (each to a local recipient on l and a remote one on
// tcp_local, from a sender whose return address the "reverse" mapping
// records in the reverse database; odd ones ask for notices), telling the
// parent through a pipe which submission it starts and which were
// acknowledged, and then works as l's channel program: it delivers (into
// a sink file, then finishes), requeues, or requeues with a reason, by
// the message's number.  The child dies at a point drawn from a seeded
// generator: the count-th passage of a crash point of the test build
// (writing, naming, announcing, finishing, notices and requeueing), the
// count-th step of the key files' journal (the reverse database's
// update), or a kill -9 from the parent once the child has told it of so
// many acknowledgements or deliveries.  Beside it a scanner process keeps
// opening files under their lock and closing them again (deleting those
// that are empty or bogus): those of l and tcp_local from the directory
// scan in queue cache mode 1, tcp_local's from the job controller test
// peer in mode 2.
//
// After each kill tests/e2e/queue_check.py (on tools/msgfile_reader.py
// and tools/kfcheck.py) finds every acknowledged message queued once or
// delivered on each channel, every message file whole (the notices too),
// no message queued twice or out of nowhere; the reverse database, after
// the journal's rollback that its next opening does, passes the key-file
// and ISAM checkers and holds the entry of every acknowledged
// submission; in mode 2 the peer lists every file on disk after a
// rebuild.  What the design allows is counted per kind and printed with
// the seed: a delivery repeated (killed after the delivery and before the
// finish), a submission named on some of its channels (killed inside the
// naming loop) or named and not acknowledged, temporaries left, files
// named or renamed but not yet announced to the peer and the entries
// they leave stale (its rebuild mends both), journals left hot.
// VORL_CRASH_SEED repeats a run, VORL_CRASH_ROUNDS sets its length,
// VORL_CRASH_AT ("point:count") kills at one point in every round.
//
// A consumer of the interface rides the same road (mode 1, fewer
// rounds): its child initialises the library and submits the same
// messages through the interface's enqueue calls, telling the parent of
// each VORL__OK, and the parent's kill may also come once it started so
// many submissions, so anywhere inside the next one.  The same checks
// hold: no file cut under its name, every message the interface
// acknowledged whole in the queue.
//
// The checker is first shown to find each fault on a queue made so.
//
// The lost-message race: a scanner that locks and deletes empty message
// files runs beside ten thousand submissions (three thousand in the
// sanitizer build; VORL_RACE_SUBMISSIONS sets them), with empty files
// planted among them while they run; every submission is there at the
// end, every planted file gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/numbered_road.h"
#include "enqueue/submission_kit.h"
#include "pbl/pbl_journal.h"
#include "queue/dequeue_kit.h"
#include "support/jbc_peer.h"
#include "support/keyed_entries.h"
#include "support/leak_check.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "util/crash_points.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/master.h"
#include "vorl/fat.h"
#include "vorl/os/environment.h"
#include "vorl/queue/dequeue.h"
#include "vorl/queue/log.h"
#include "vorl/unixdb/database.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::big;
using vorl::test::check_queue;
using vorl::test::message_id;
using vorl::test::Verdict;
using vorl::test::wake_sink;
using vorl::test::run_command;
using vorl::test::shell_quote;
using vorl::test::str;
using vorl::test::vs;

// The rounds of the crash runs and the submissions of the race; fewer in
// the sanitizer build, which runs them some four times slower, so that
// each stays well inside ctest's time-out.
#ifdef VORL_TEST_LEAK_CHECK
constexpr int kRounds = 20, kInterfaceRounds = 10, kRaceSubmissions = 3000;
#else
constexpr int kRounds = 40, kInterfaceRounds = 15, kRaceSubmissions = 10000;
#endif

// The channels of every message; the queues the peer keeps (with the
// notices of process).
const std::vector<std::string> kChannels = {"l", "tcp_local"};
const std::vector<std::string> kQueues = {"l", "tcp_local", "process"};

std::string padded(const std::string &s) { return (s + std::string(32, ' ')).substr(0, 32); }
// The sender of message n in a round: the "reverse" mapping records
// *@a.env.test as *@recorded.env.test, once for each new address.
std::string sender(int n, int round) { return "c" + std::to_string(n) + "r" + std::to_string(round) + "@a.env.test"; }
std::string base_name(const std::string &path) { return fs::path(path).filename().string(); }

// ---- the children ----

// One line to the parent: a letter and a number.
void say(int fd, char what, int n) {
    if (fd < 0) return;
    const std::string line = std::string(1, what) + " " + std::to_string(n) + "\n";
    (void)!write(fd, line.data(), line.size());
}

// Notification flag words: nothing asked; a success notice and one at
// the first failed attempt.
constexpr int32_t kPlain = 276, kNotices = 276 | 8 | 128;

// Submission n from `from` to a local and, when given, a remote
// recipient; true when acknowledged.
bool submit_message(mm_context **c, int n, const std::string &from, const std::string &local,
                    const std::string &remote = "") {
    if (vorl::test::submission_begin(c, "l", from) != RP_OK) return false;
    rp_bufstruct r{};
    // Odd messages ask for notices of success and of the first deferral.
    if (n % 2 == 1) mmc_set_receipts(*c, 0, kNotices, FALSE, FALSE, FALSE);
    if (vorl::test::submission_to(*c, local, &r) != RP_OK || r.rp_val >= 128) return false;
    if (n % 2 == 1) mmc_set_receipts(*c, 0, kPlain, FALSE, FALSE, FALSE);
    if (!remote.empty() && (vorl::test::submission_to(*c, remote, &r) != RP_OK || r.rp_val >= 128)) return false;
    const std::string text = "From: " + from + "\nTo: " + local + "\nSubject: road " + std::to_string(n) +
                             "\nDate: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: " + message_id(n) +
                             "\n\nbody of " + std::to_string(n) + "\nsecond line\n";
    (void)vorl::test::submission_text(*c, text);
    rp_replyval result = 0;
    r = vorl::test::submission_end(*c, &result);
    return result == RP_OK && r.rp_val == RP_MOK;
}

// l's channel program: takes every file and ends it by the message's
// number: delivered into the sink (one Message-ID a line, synchronised)
// and finished, requeued, or requeued with a reason.
void deliver_all(int out, const std::string &sink) {
    qu_context *q = nullptr;
    if (quc_deinit(&q, padded("l").c_str()) != RP_OK) _exit(4);
    vstring name{}, ret{}, envid{};
    int deliveries = 0;
    while (quc_rfile(q, &name, &ret, &envid) == RP_OK) {
        (void)vorl::test::read_whole(q);  // as a channel program reads it
        const std::string id = str(q->qu_message_id);
        const int n = std::atoi(id.c_str() + 2);
        switch (n % 3) {
            case 0: {
                const std::string line = id + "\n";
                const int fd = open(sink.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
                if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
                fsync(fd);
                close(fd);
                say(out, 'D', ++deliveries);
                quc_rend(q);
                break;
            }
            case 1: quc_rkill(q, 3); break;
            default: {
                const bigvstring why = big("421 try again later\nsecond line");
                quc_wreason(q, &why);
                break;
            }
        }
    }
    quc_deend(&q);
}

// The journal step at which the child dies (0: none).
int journal_kill_at = 0;
void journal_step(int) {
    if (journal_kill_at > 0 && --journal_kill_at == 0) kill(getpid(), SIGKILL);
}

// Where a child dies: a crash point ("journal": the key files' journal
// steps) at its count-th passage, or the parent's kill -9 once the child
// said `after` (A: acknowledged, D: delivered) for the count-th time.
struct Kill {
    std::string point;
    int32_t at = 0;
    char after = 0;
    int32_t delay_us = 0;  // the parent's kill this long after the line: a moment inside the submission
    std::string text() const {
        return after ? std::string("parent kill after ") + after + " " + std::to_string(at) +
                           (delay_us ? " +" + std::to_string(delay_us) + "us" : "")
                     : point + " at " + std::to_string(at);
    }
};

// Submission n of a round through the interface's enqueue calls, the
// same message as submit_message's; true when VORL__OK acknowledged it.
bool interface_submit_message(int n, int round) {
    mm_context *c = nullptr;
    const bool notices = n % 2 == 1;
    const std::vector<vorl::test::NumberedRecipient> to = {
        {"alice@site-a.example", notices ? kNotices : 0},
        {"x" + std::to_string(n) + "@remote.example", notices ? kPlain : 0}};
    return vorl::test::interface_submit(&c, n, sender(n, round), to) == VORL__OK;
}

// The round's child: submissions (through the context calls, or through
// the interface's after VORL_initialize), then l's channel program.
[[noreturn]] void road_child(int out, const Kill &k, int round, int messages, const std::string &sink,
                             bool through_interface) {
    if (k.point == "journal") {
        journal_kill_at = k.at;
        vorl::pbl::pblJournalStepHook = journal_step;
    } else if (!k.point.empty()) {
        vorl::set_crash_point(k.point.c_str(), k.at);
    }
    if (through_interface && VORL_initialize(0) != VORL__OK) _exit(5);
    mm_context *c = nullptr;
    for (int n = 0; n < messages; ++n) {
        say(out, 'S', n);
        const std::string remote = "x" + std::to_string(n) + "@remote.example";
        const bool acknowledged = through_interface ? interface_submit_message(n, round)
                                                    : submit_message(&c, n, sender(n, round), "alice@site-a.example",
                                                                     remote);
        if (acknowledged) say(out, 'A', n);
    }
    mmc_sbend(&c);
    deliver_all(out, sink);
    _exit(0);
}

// What the scanner counts, in memory it shares with the test.
struct ScanCounts {
    std::atomic<int> passes{0}, taken{0};
};

// The scanner: opens every file of the channels' queues under its lock,
// reads it, and closes it unchanged (the opening deletes a file that is
// empty or bogus), pass after pass, counting passes and files taken.
[[noreturn]] void scanner(const std::vector<std::string> &channels, ScanCounts *counts) {
    for (;;) {
        for (const std::string &channel : channels) {
            qu_context *q = nullptr;
            if (quc_deinit(&q, padded(channel).c_str()) == RP_OK) {
                vstring name{}, ret{}, envid{};
                while (quc_rfile(q, &name, &ret, &envid) == RP_OK) {
                    (void)vorl::test::read_whole(q);
                    quc_rkill(q, 0);
                    counts->taken.fetch_add(1);
                }
            }
            quc_deend(&q);
        }
        counts->passes.fetch_add(1);
        sched_yield();  // the next pass follows at once, leaving the processor to others first
    }
}

// ---- the checks ----

// Every connection the process opened to the peer (its hello names the
// pid) is closed in the transcript's lines.
bool all_closed(const vorl::test::JbcPeer::Lines &lines, pid_t pid) {
    const std::regex hello("^(\\d+)> [hH]:" + std::to_string(pid) + ":.*"), close("^close (\\d+)$");
    std::set<std::string> open;
    for (const std::string &line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, hello)) open.insert(m[1]);
        else if (std::regex_match(line, m, close)) open.erase(m[1]);
    }
    return open.empty();
}

class CrashRoadBase : public vorl::test::SubmissionTest<::testing::TestWithParam<int>> {
  protected:
    void start(int mode) {
        mode_ = mode;
        lay_site();
        inst_.set_tailor("VORL_PRIMARY_LOG", inst_.log() + "/mail.log");
        if (mode_ == 1) wake_ = wake_sink(inst_);
        add_options("LOG_FILENAME=1\n");
        start_site();
        mm_master_table->use_reverse_database = 1;  // the envelope's step
        mm_master_table->reverse_envelope = TRUE;
        ASSERT_EQ(qu_init(), RP_OK);
        if (mode_ == 2) {
            peer_ = std::make_unique<vorl::test::JbcPeer>(inst_, kQueues);
            os_environment.queue_cache_mode = 2;
        }
    }
    void TearDown() override {
        stop_scanner();
        FAT_Close();
        log_close_log();
        os_close_database(reverse_database);
        os_environment.mm_fsync = FALSE;
        os_environment.queue_cache_mode = 1;
        if (wake_ >= 0) close(wake_);
        SubmissionTest::TearDown();
    }

    // What a child may not share with the parent: the job controller's
    // connection, the log, the reverse database's handle.
    void before_fork() {
        FAT_Close();
        log_close_log();
        os_close_database(reverse_database);
    }

    // The scanner of the channels, counting in shared memory.
    void start_scanner(const std::vector<std::string> &channels) {
        void *shared = mmap(nullptr, sizeof(ScanCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        scan_ = new (shared) ScanCounts;
        before_fork();
        scanner_ = fork();
        if (scanner_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
            scanner(channels, scan_);
        }
    }
    void stop_scanner() {
        if (scanner_ > 0) {
            kill(scanner_, SIGKILL);
            waitpid(scanner_, nullptr, 0);
        }
        scanner_ = -1;
        if (scan_ != nullptr) munmap(scan_, sizeof *scan_);
        scan_ = nullptr;
    }
    // Waits until the scanner began and ended `more` passes from now.
    bool scanner_passes(int more) {
        const int until = scan_->passes.load() + more + 1;
        return vorl::test::wait_until([&] { return scan_->passes.load() >= until; }, std::chrono::seconds(60));
    }

    // The names of the channel's files as the peer lists them.
    std::set<std::string> listed(const std::string &channel) {
        std::set<std::string> names;
        FAT_ListMessages(&names, channel.c_str(), 0,
                         [](void *ctx, const char *, int32_t, const char *file, int32_t length, FAT_QueueType_t,
                            int32_t, const char *, int32_t, int32_t, os_system_time, os_system_time, os_system_time,
                            os_system_time) {
                             static_cast<std::set<std::string> *>(ctx)->insert(std::string(file, length));
                             return 1;
                         });
        return names;
    }
    std::set<std::string> on_disk(const std::string &channel) const {
        std::set<std::string> names;
        for (const std::string &f : vorl::test::msgfile_names(inst_.queue() + "/" + channel))
            names.insert(base_name(f));
        return names;
    }

    int mode_ = 1;
    int wake_ = -1;
    pid_t scanner_ = -1;
    ScanCounts *scan_ = nullptr;
    std::unique_ptr<vorl::test::JbcPeer> peer_;
};

// ---- the checker ----

class QueueChecker : public CrashRoadBase {
  protected:
    void SetUp() override { start(1); }
};

// The checker finds each fault a kill must not leave, and counts what the
// design allows, on copies of a queue of four whole submissions.
TEST_P(QueueChecker, FindsWhatAKillMustNotLeave) {
    mm_context *c = nullptr;
    for (int n = 0; n < 4; ++n)
        ASSERT_TRUE(submit_message(&c, n, vorl::test::kSubmissionSender, "alice@site-a.example",
                                   "x" + std::to_string(n) + "@remote.example"));
    mmc_sbend(&c);
    auto file_of = [](const std::string &queue, const std::string &channel, int nth) {
        return vorl::test::msgfile_names(queue + "/" + channel).at(static_cast<size_t>(nth));
    };
    struct Case {
        const char *what;
        std::function<void(const std::string &queue, std::set<int> &accepted, int &started)> change;
        bool sound;
        std::set<std::string> kinds;  // the lists that hold one item each
    };
    const std::string sink = inst_.tmp() + "/sink";
    const Case cases[] = {
        {"whole", [](const std::string &, std::set<int> &, int &) {}, true, {}},
        {"a file cut under its final name",
         [&](const std::string &q, std::set<int> &, int &) {
             const std::string f = file_of(q, "l", 1);
             fs::resize_file(f, fs::file_size(f) / 2);
         },
         false, {"bad", "lost"}},
        {"a file gone", [&](const std::string &q, std::set<int> &, int &) { fs::remove(file_of(q, "tcp_local", 2)); },
         false, {"lost"}},
        {"a file queued twice",
         [&](const std::string &q, std::set<int> &, int &) {
             const std::string f = file_of(q, "l", 0);
             fs::copy_file(f, fs::path(f).parent_path() / "ZZ0000000000COPY.00");
         },
         false, {"queued_twice"}},
        {"a submission from nowhere",
         [](const std::string &, std::set<int> &a, int &started) { a.erase(3), started = 3; },
         false, {"stray"}},
        {"cut in the naming loop",
         [&](const std::string &q, std::set<int> &a, int &) {
             a.erase(3);
             for (const std::string &f : vorl::test::msgfile_names(q + "/tcp_local"))
                 if (vorl::test::read_file(f).find(message_id(3)) != std::string::npos) fs::remove(f);
         },
         true, {"naming_cut"}},
        {"named, not acknowledged", [](const std::string &, std::set<int> &a, int &) { a.erase(2); }, true,
         {"named_unacknowledged"}},
        {"delivered and still queued",
         [&](const std::string &, std::set<int> &, int &) { std::ofstream(sink) << message_id(0) << "\n"; }, true,
         {"redelivered"}},
        {"a temporary",
         [](const std::string &q, std::set<int> &, int &) { std::ofstream(q + "/l/x.00.tmp") << "half"; },
         true, {"temporaries"}},
        {"another message's subject",
         [&](const std::string &q, std::set<int> &, int &) {
             const std::string f = file_of(q, "l", 1);
             std::string bytes = vorl::test::read_file(f);
             const size_t at = bytes.find("Subject: road ") + 14;
             bytes[at] = bytes[at] == '0' ? '1' : '0';  // the same length: the file still reads whole
             std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes;
         },
         false, {"mixed"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string queue = inst_.tmp() + "/copy";
        fs::remove_all(queue);
        fs::remove(sink);
        fs::copy(inst_.queue(), queue, fs::copy_options::recursive);
        std::set<int> accepted = {0, 1, 2, 3};
        int started = 4;
        k.change(queue, accepted, started);
        const Verdict v = check_queue(queue, sink, started, accepted, kChannels, "l", {}, inst_.tmp() + "/accepted");
        EXPECT_EQ(v.sound, k.sound) << v.json;
        for (const char *kind : {"bad", "lost", "queued_twice", "stray", "naming_cut", "named_unacknowledged",
                                 "redelivered", "temporaries", "mixed"})
            EXPECT_EQ(v.count(kind), static_cast<int>(k.kinds.count(kind))) << kind << " " << v.json;
    }
    // A key file with a damaged block.
    const std::string damaged = inst_.tmp() + "/damaged.pbl";
    fs::copy_file(inst_.table() + "/reverse.pbl", damaged);
    {
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(5);
        f.write("\xff\xff\xff\xff", 4);
    }
    const std::set<int> all = {0, 1, 2, 3};
    EXPECT_TRUE(check_queue(inst_.queue(), "", 4, all, kChannels, "", {inst_.table() + "/reverse.pbl"},
                            inst_.tmp() + "/accepted")
                    .sound);
    const Verdict v = check_queue(inst_.queue(), "", 4, all, kChannels, "", {damaged}, inst_.tmp() + "/accepted");
    EXPECT_FALSE(v.sound) << v.json;
}

INSTANTIATE_TEST_SUITE_P(Scan, QueueChecker, ::testing::Values(1),
                         [](const ::testing::TestParamInfo<int> &) { return std::string("mode1"); });

// ---- random kills on the whole road ----

// A journal with records that nobody rolled back: its header is not the
// zeros of an emptied one.
bool journal_hot(const std::string &keyfile) {
    std::ifstream in(vorl::pbl::pblJournalPathOf(keyfile.c_str()), std::ios::binary);
    char header[32] = {};
    if (!in.read(header, sizeof header)) return false;
    for (char b : header)
        if (b != 0) return true;
    return false;
}

class CrashRoad : public CrashRoadBase {
  protected:
    void SetUp() override {
        start(GetParam());
        os_environment.mm_fsync = TRUE;
    }

    static constexpr int kMessages = 6;  // submissions a round

    // What the child told through the pipe.
    struct Told {
        pid_t pid = -1;
        int started = 0;        // submissions begun
        std::set<int> accepted;  // acknowledged
        bool killed = false;
    };

    // Empties the queues, forks the round's child, reads what it tells up
    // to its end and kills it when the parent's kill is due.
    Told run_child(const Kill &k, int round) {
        Told t;
        for (const std::string &ch : kQueues) {
            fs::remove_all(inst_.queue() + "/" + ch);
            fs::create_directories(inst_.queue() + "/" + ch);
        }
        fs::remove(sink_);
        if (mode_ == 2) {  // forget the last round's entries
            EXPECT_TRUE(VORL_STATUS_IS_SUCCESS(FAT_Sync()));
            peer_->clear_mark();
        }
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "no pipe";
            return t;
        }
        before_fork();
        t.pid = fork();
        if (t.pid == 0) {
            close(fds[0]);
            road_child(fds[1], k, round, kMessages, sink_, through_interface_);
        }
        close(fds[1]);
        int counted = 0;
        FILE *in = fdopen(fds[0], "r");
        for (char line[64]; fgets(line, sizeof line, in) != nullptr;) {
            const int n = std::atoi(line + 2);
            if (line[0] == 'S') t.started = n + 1;
            if (line[0] == 'A') t.accepted.insert(n);
            if (k.after != 0 && line[0] == k.after && ++counted == k.at) {
                std::this_thread::sleep_for(std::chrono::microseconds(k.delay_us));  // the moment, not a wait
                kill(t.pid, SIGKILL);
            }
        }
        fclose(in);
        int status = 0;
        EXPECT_EQ(waitpid(t.pid, &status, 0), t.pid);
        t.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!t.killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ++totals_["not_reached"];
        }
        return t;
    }

    // What the round left: the queue, the reverse database, the peer.
    void check_round(const Told &t, int round) {
        const std::string reverse = inst_.table() + "/reverse";
        // A journal the child left hot is rolled back by the next opening.
        totals_["hot_journal"] += journal_hot(reverse + ".pbl") || journal_hot(reverse + ".idx");
        EXPECT_EQ(vorl::pbl::pblJournalRecover((reverse + ".pbl").c_str()), 0);
        EXPECT_EQ(vorl::pbl::pblJournalRecover((reverse + ".idx").c_str()), 0);
        const Verdict v = check_queue(inst_.queue(), sink_, t.started, t.accepted, kChannels, "l",
                                      {reverse + ".pbl", reverse + ".idx"}, inst_.tmp() + "/accepted");
        EXPECT_TRUE(v.sound) << v.json;
        for (const char *kind : {"lost", "redelivered", "naming_cut", "named_unacknowledged", "temporaries"})
            totals_[kind] += v.count(kind);
        // The reverse database reads whole and holds the entry of every
        // acknowledged submission.
        std::string failure;
        const auto entries = vorl::test::database_entries(reverse, &failure);
        EXPECT_EQ(failure, "");
        for (int n : t.accepted) EXPECT_EQ(entries.count(sender(n, round)), 1u) << sender(n, round);
        if (mode_ == 2) check_peer(t.pid);
    }

    // Files named or renamed but not announced wait for the peer's
    // rebuild, which lists every file on disk.  The peer has first read
    // all that the dead child sent.
    void check_peer(pid_t child) {
        EXPECT_TRUE(peer_->wait_for([&](const vorl::test::JbcPeer::Lines &l) { return all_closed(l, child); }));
        for (const std::string &ch : kQueues) {
            const std::set<std::string> before = listed(ch), disk = on_disk(ch);
            for (const std::string &f : disk) totals_["unannounced"] += before.count(f) == 0;
            for (const std::string &f : before) totals_["stale"] += disk.count(f) == 0;
        }
        ASSERT_TRUE(VORL_STATUS_IS_SUCCESS(FAT_Sync()));
        for (const std::string &ch : kQueues) EXPECT_EQ(listed(ch), on_disk(ch)) << ch;
    }

    // The rounds of a run: VORL_CRASH_ROUNDS, else `rounds`.
    void run_rounds(int rounds);

    bool through_interface_ = false;  // the child submits through the interface's calls
    std::string sink_ = inst_.tmp() + "/sink";
    // The counts of the kinds the design allows, over the rounds.
    std::map<std::string, int> totals_ = {
        {"lost", 0},        {"redelivered", 0}, {"naming_cut", 0},  {"named_unacknowledged", 0},
        {"temporaries", 0}, {"unannounced", 0}, {"stale", 0},       {"hot_journal", 0},
        {"not_reached", 0}};
};

// A point drawn from the generator; with started_kills also the parent's
// kill once the child has started so many submissions, which lands
// anywhere inside the next one.
Kill draw(std::mt19937 &random, int messages, bool started_kills) {
    struct Choice {
        const char *point;
        int most;  // passages in a round, about
    };
    // Submission: two files a message written, closed, named and
    // announced; the reverse database's journal (some seven steps an
    // entry).  Finishing and requeueing: l's files, a third each way.
    // The parent's kill: after an acknowledgement or a delivery (or a
    // start, last).
    const int files = 2 * messages, taken = messages / 3 + 1;
    const Choice choices[] = {
        {"create", files},       {"write", files},       {"close", files},       {"commit", files},
        {"name", files},         {"announce", files},    {"journal", 7 * messages},
        {"log", messages},       {"logged", messages},   {"notice", taken},      {"append", 2 * taken},
        {"appended", 2 * taken}, {"cache", messages},    {"cached", messages},   {"rename", 2 * taken},
        {"renamed", 2 * taken},  {"unlink", taken},      {"unlinked", taken},    {"A", messages},
        {"D", taken},            {"S", messages},
    };
    const size_t count = sizeof choices / sizeof choices[0] - (started_kills ? 0 : 1);
    const Choice &c = choices[random() % count];
    Kill k;
    k.at = 1 + static_cast<int32_t>(random() % c.most);
    if (c.point[1] == '\0') {
        k.after = c.point[0];
        if (k.after == 'S') k.delay_us = static_cast<int32_t>(random() % 3000);  // about one submission
    } else {
        k.point = c.point;
    }
    return k;
}

// "point:count" ("A:count", "D:count", "S:count[+microseconds]": the
// parent's kill).
Kill parse_kill(const std::string &text) {
    Kill k;
    const size_t colon = text.find(':');
    const std::string point = text.substr(0, colon);
    k.at = colon == std::string::npos ? 1 : std::atoi(text.c_str() + colon + 1);
    if (point == "A" || point == "D" || point == "S") {
        k.after = point[0];
        const size_t plus = text.find('+');
        if (k.after == 'S' && plus != std::string::npos) k.delay_us = std::atoi(text.c_str() + plus + 1);
    } else {
        k.point = point;
    }
    return k;
}

void CrashRoad::run_rounds(int default_rounds) {
    const char *seed_text = getenv("VORL_CRASH_SEED");
    const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10))
                                               : std::random_device{}();
    const char *rounds_text = getenv("VORL_CRASH_ROUNDS");
    const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : default_rounds;
    const char *forced = getenv("VORL_CRASH_AT");  // "point:count" in every round
    const std::string road = "crash road mode " + std::to_string(mode_) + (through_interface_ ? " (interface)" : "");
    std::cout << road << ": seed " << seed << " (VORL_CRASH_SEED), " << rounds << " rounds\n";
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    // The peer hands a file to one taker at a time: in mode 2 a scanner
    // on l would take the channel program's files away.
    start_scanner(mode_ == 1 ? kChannels : std::vector<std::string>{"tcp_local"});
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        const Kill k = forced != nullptr ? parse_kill(forced) : draw(random, kMessages, through_interface_);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + k.text() + ", seed " + std::to_string(seed));
        const Told told = run_child(k, round);
        check_round(told, round);
        std::cout << "  round " << round << ": " << k.text() << (told.killed ? ", killed" : ", not reached")
                  << "; " << told.accepted.size() << " of " << told.started << " acknowledged\n";
    }
    std::cout << road << " seed " << seed << ":";
    for (const auto &[kind, n] : totals_) {
        std::cout << " " << kind << "=" << n;
        RecordProperty(kind, n);
    }
    std::cout << "; the scanner took " << scan_->taken.load() << " files in " << scan_->passes.load() << " passes\n";
}

TEST_P(CrashRoad, AKillAnywhereLosesNoAcknowledgedMessage) {
    if (mode_ == 2) VORL_REQUIRE_PEER(peer_->started(), peer_->why());
    run_rounds(kRounds);
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashRoad, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &i) { return "mode" + std::to_string(i.param); });

// The same road for a consumer of the interface: the child initialises
// the library (VORL_initialize(0)) and submits the same messages through
// the interface's enqueue calls, telling the parent of each VORL__OK; the
// parent's kill may also land anywhere inside a submission.  In mode 1
// and with fewer rounds: the engine below the calls is the same.
class InterfaceCrashRoad : public CrashRoad {
  protected:
    void SetUp() override {
        through_interface_ = true;
        CrashRoad::SetUp();
    }
};

TEST_P(InterfaceCrashRoad, AKillAnywhereLosesNoMessageTheInterfaceAcknowledged) { run_rounds(kInterfaceRounds); }

INSTANTIATE_TEST_SUITE_P(Scan, InterfaceCrashRoad, ::testing::Values(1),
                         [](const ::testing::TestParamInfo<int> &) { return std::string("mode1"); });

// ---- the lost-message race ----

class EmptyFileRace : public CrashRoadBase {
  protected:
    void SetUp() override { start(1); }
};

// An empty file under a message file's name in l's queue, as a writer
// that died at once would leave it.
std::string plant_empty(const std::string &dir, int n) {
    char name[32];
    snprintf(name, sizeof name, "ZZEMPTY%09d.00", n);
    const std::string path = dir + "/" + name;
    { std::ofstream empty(path); }
    return path;
}

TEST_P(EmptyFileRace, AScannerDeletingEmptyFilesLosesNoSubmission) {
    const char *count_text = getenv("VORL_RACE_SUBMISSIONS");
    const int submissions = count_text != nullptr ? std::atoi(count_text) : kRaceSubmissions;
    const std::string dir = inst_.queue() + "/l";
    fs::create_directories(dir);
    std::vector<std::string> planted;
    for (int i = 0; i < 20; ++i) planted.push_back(plant_empty(dir, i));
    start_scanner({"l"});
    ASSERT_TRUE(scanner_passes(1));
    const auto begun = std::chrono::steady_clock::now();
    mm_context *c = nullptr;
    std::set<int> accepted;
    for (int n = 0; n < submissions; ++n) {
        if (submit_message(&c, n, vorl::test::kSubmissionSender, "alice@site-a.example")) accepted.insert(n);
        if (n % 100 == 50) planted.push_back(plant_empty(dir, static_cast<int>(planted.size())));
    }
    mmc_sbend(&c);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    // Two whole passes after the last submission: every file was seen.
    ASSERT_TRUE(scanner_passes(2));
    const int passes = scan_->passes.load();
    stop_scanner();
    EXPECT_EQ(accepted.size(), static_cast<size_t>(submissions));
    size_t left = 0;
    for (const std::string &p : planted) left += fs::exists(p);
    EXPECT_EQ(left, 0u) << "the scanner deleted not every empty file";
    const Verdict v = check_queue(inst_.queue(), "", submissions, accepted, {"l"}, "", {}, inst_.tmp() + "/accepted");
    EXPECT_TRUE(v.sound) << v.json.substr(0, 2000);
    EXPECT_EQ(v.count("lost"), 0);
    EXPECT_EQ(v.count("files"), submissions);
    std::cout << "empty-file race: " << submissions << " submissions in " << seconds << " s beside the scanner, "
              << passes << " passes of the scanner, " << planted.size() << " empty files planted and deleted, lost "
              << v.count("lost") << "\n";
}

INSTANTIATE_TEST_SUITE_P(Scan, EmptyFileRace, ::testing::Values(1),
                         [](const ::testing::TestParamInfo<int> &) { return std::string("mode1"); });

}  // namespace
