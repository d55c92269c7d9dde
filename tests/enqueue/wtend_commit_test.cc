// wtend_commit_test.cc - what follows the writing of a submission's
// files: naming them all, announcing each to the queue cache (the job
// controller test peer in mode 2), waking each channel once (the wake-up
// datagram in mode 1), logging each recipient (read back by the message
// log's line grammar), and what a kill or a write failure leaves behind.
//
// The installation is site-a without its system filter, with l's
// validatelocal off, the message log in the installation and file names
// in its lines.  Message files are read back by the independent reader
// (tools/msgfile_reader.py); the order of the system calls is what
// strace(1) shows.  Kills come from the crash points of the test build or
// from the parent at a moment of its own.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "enqueue/context_internal.h"
#include "enqueue/submission_kit.h"
#include "support/jbc_peer.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "support/traced_child.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/fat.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::files_below;
using vorl::test::JbcPeer;
using vorl::test::read_file;
using vorl::test::run_command;
using vorl::test::shell_quote;
using vorl::test::str;
using vorl::test::vs;

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}

std::string base_name(const std::string &path) { return fs::path(path).filename().string(); }

// One message file as the independent reader sees it.
struct FileInfo {
    std::string path;
    std::vector<std::string> recipients;
    std::string subject;
    long size = 0;  // header and body as the file holds them, the empty line between included
};

// Reads every "*.??" file below dir (or the files given) with the reader
// and summarises each.
constexpr char kSummary[] = R"(
import json, sys
for name, f in sorted(json.load(open(sys.argv[1])).items()):
    t = f["text"]
    subject = dict((n.lower(), v) for n, v in t["header"]).get("subject", "")
    size = sum(len(l) + 2 for l in t["header_lines"]) + 2 + sum(len(l) + 2 for l in t["body_lines"])
    print("\t".join([name, ",".join(r["address"] for r in f["recipients"]), subject, str(size)]))
)";

::testing::AssertionResult read_files(const std::vector<std::string> &paths, std::vector<FileInfo> *out) {
    out->clear();
    if (paths.empty()) return ::testing::AssertionSuccess();
    std::string json;
    ::testing::AssertionResult read = vorl::test::msgfile_read(paths, &json);
    if (!read) return read;
    vorl::test::TempDir scratch;
    const std::string script = scratch.write("summary.py", kSummary), data = scratch.write("files.json", json);
    int status = 0;
    const std::string lines = run_command("python3 " + shell_quote(script) + " " + shell_quote(data), &status);
    if (status != 0) return ::testing::AssertionFailure() << "summary failed: " << lines;
    for (const std::string &line : split(lines, '\n')) {
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() != 4) return ::testing::AssertionFailure() << "summary line: " << line;
        out->push_back({f[0], split(f[1], ','), f[2], std::stol(f[3])});
    }
    return ::testing::AssertionSuccess();
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A fork whose raw wait status is returned.
template <class F>
int child_status(F body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

class WtendCommit : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();  // filters are not written yet: the system filter stays out
        inst_.set_tailor("VORL_PRIMARY_LOG", log_path());
        // Wake-ups of the tests without the peer go to a socket of the
        // test's own, which nobody reads (the peer's port replaces it).
        sink_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        ASSERT_EQ(bind(sink_, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        ASSERT_EQ(getsockname(sink_, reinterpret_cast<sockaddr *>(&at), &length), 0);
        inst_.set_tailor("VORL_JBC_SERVICE", "127.0.0.1:" + std::to_string(ntohs(at.sin_port)));
    }
    void TearDown() override {
        SubmissionTest::TearDown();
        os_environment.queue_cache_mode = 1;
        if (sink_ >= 0) close(sink_);
    }

    // Starts the configuration, file names in the log lines; extra option
    // lines may follow.
    void start(const std::string &options = "") {
        add_options("LOG_FILENAME=1\n" + options);
        start_site();
    }

    std::string log_path() const { return inst_.log() + "/mail.log"; }
    std::string queue(const std::string &channel) const { return inst_.queue() + "/" + channel; }

    // A whole submission; the result of mmc_wtend and its reply, or -1
    // (the reply's text saying why) when a step before it failed.
    rp_replyval submit(const std::vector<std::string> &recipients, const std::string &subject,
                       rp_bufstruct *reply = nullptr, const std::string &body = "body line 1\nbody line 2\n",
                       const std::function<void()> &before_end = nullptr) {
        rp_bufstruct scratch{};
        rp_bufstruct &r = reply != nullptr ? *reply : scratch;
        r = rp_bufstruct{};
        if (try_begin() != RP_OK) return -1;
        for (const std::string &a : recipients)
            if (try_to(a, &r) != RP_OK || r.rp_val >= 128) return -1;
        const std::string text = "From: sender@site-a.example\nTo: list@site-a.example\nSubject: " + subject +
                                 "\nDate: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <" + subject +
                                 "@site-a.example>\n\n" + body;
        (void)try_text(text);  // a failure here is the end's to report
        if (before_end) before_end();
        rp_replyval result = 0;
        r = end(&result);
        return result;
    }

    // Ten recipients at one host; l with multiplicity single gives each
    // a file of its own.
    static std::vector<std::string> ten(const std::string &tag = "r") {
        std::vector<std::string> out;
        for (int i = 0; i < 10; ++i) out.push_back(tag + std::to_string(i) + "@site-a.example");
        return out;
    }

    // The log lines by the line grammar, with the settings site-a's
    // options and LOG_FILENAME give; none when there is no log.
    std::vector<std::map<std::string, std::string>> log_records() {
        if (read_file(log_path()).empty()) return {};
        return vorl::test::log_records(log_path());
    }

    void clear_queue() {
        for (const std::string &f : files_below(inst_.queue())) fs::remove(f);
        fs::remove(log_path());
    }

    int sink_ = -1;
};

// The add lines the peer received after the mark, as fields.
std::vector<std::vector<std::string>> add_lines(const JbcPeer &peer) {
    std::vector<std::vector<std::string>> out;
    for (const std::string &line : peer.received())
        if (line.rfind("A:", 0) == 0) out.push_back(split(line, ':'));
    return out;
}

bool adds_for(const JbcPeer &peer, size_t n) {
    return vorl::test::wait_until([&] { return add_lines(peer).size() >= n; });
}

std::string json_text(const std::string &json, const std::string &key) {
    const std::regex re("\"" + key + "\":\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(json, m, re) ? m[1].str() : std::string("?");
}

long json_number(const std::string &json, const std::string &key) {
    const std::regex re("\"" + key + "\":(-?[0-9]+)");
    std::smatch m;
    return std::regex_search(json, m, re) ? std::stol(m[1].str()) : -999999;
}

// A size as the queue cache counts it: bytes, or blocks of BLOCK_SIZE
// (a copy below a block counts its bytes into blocks).
long in_blocks(long bytes) {
    const long b = mm_master_table != nullptr ? mm_master_table->block_size : 1;
    return b > 1 ? (bytes + b - 1) / b : bytes;
}

std::string trimmed(std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// ---- announcing and logging ----

// Mode 2: one add line per file named, with the file's own fields; none
// for a held file.  Each recipient has one "E" line naming its file,
// written once the files are named.
TEST_F(WtendCommit, EachNamedFileIsAnnouncedAndEachRecipientLogged) {
    start();
    JbcPeer peer(inst_);
    VORL_REQUIRE_PEER(peer.started(), peer.why());
    os_environment.queue_cache_mode = 2;
    peer.clear_mark();
    rp_bufstruct r{};
    const rp_replyval result = submit({"alice@site-a.example", "bob@site-a.example", "carol@site-a.example",
                                       "zed@site-a.example", "someone@remote.example"},
                                      "announce", &r, "body line 1\nbody line 2\n", [&] {
                                          // A system filter's hold of one recipient: a held file of its own.
                                          mm_address *zed = recipient("zed@site-a.example");
                                          ASSERT_NE(zed, nullptr);
                                          zed->logreceived |= 4;
                                      });
    ASSERT_EQ(result, RP_OK) << str(r.rp_line);
    EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);

    std::vector<FileInfo> files;
    ASSERT_TRUE(read_files(vorl::test::msgfile_names(inst_.queue()), &files));
    ASSERT_EQ(files.size(), 2u);  // l's three recipients, tcp_local's one
    std::vector<std::string> held;
    for (const std::string &f : files_below(inst_.queue()))
        if (ends_with(f, ".HELD")) held.push_back(f);
    ASSERT_EQ(held.size(), 1u);
    std::vector<FileInfo> held_info;
    ASSERT_TRUE(read_files(held, &held_info));
    EXPECT_EQ(held_info[0].recipients, std::vector<std::string>{"zed@site-a.example"});

    // Each add waited for its answer before mmc_wtend returned.
    ASSERT_TRUE(adds_for(peer, 2));
    const auto adds = add_lines(peer);
    ASSERT_EQ(adds.size(), 2u) << ::testing::PrintToString(peer.received());
    std::map<std::string, std::vector<std::string>> by_name;
    for (const auto &a : adds) {
        ASSERT_GE(a.size(), 10u);
        by_name[a[3]] = a;
    }
    for (const FileInfo &f : files) {
        SCOPED_TRACE(f.path);
        const std::string channel = fs::path(f.path).parent_path().filename().string();
        ASSERT_TRUE(by_name.count(base_name(f.path)));
        const std::vector<std::string> &a = by_name[base_name(f.path)];
        EXPECT_EQ(a[1], channel);
        EXPECT_EQ(a[2], "-1");                                   // no subdirectories
        EXPECT_EQ(a[5], std::to_string(f.recipients.size()));    // recipients in the file
        EXPECT_EQ(a[6], getpwuid(geteuid())->pw_name);            // the submitter
        EXPECT_EQ(a[7], "3");                                    // normal priority
        EXPECT_EQ(a[8], std::to_string(in_blocks(f.size)));      // the copy's size
        if (channel == "l") {
            EXPECT_EQ(f.recipients, (std::vector<std::string>{"alice@site-a.example", "bob@site-a.example",
                                                              "carol@site-a.example"}));
            EXPECT_EQ(a[4], "site-a.example");  // single_sys: the run's host
        } else {
            EXPECT_EQ(channel, "tcp_local");
            EXPECT_EQ(a[4], "remote.example");
        }
    }

    // The log: one E line per recipient, held one included, naming its file.
    const auto records = log_records();
    ASSERT_EQ(records.size(), 5u);
    std::map<std::string, std::string> file_of;
    for (const auto &rec : records) {
        EXPECT_EQ(rec.at("action"), "E");
        EXPECT_EQ(rec.at("source_channel"), "l");
        EXPECT_EQ(rec.at("message_id"), "<announce@site-a.example>");
        file_of[rec.at("to")] = rec.at("filename");
        EXPECT_TRUE(fs::exists(rec.at("filename"))) << rec.at("filename");
    }
    for (const FileInfo &f : files)
        for (const std::string &to : f.recipients) EXPECT_EQ(file_of[to], fs::path(f.path).string()) << to;
    EXPECT_EQ(file_of["zed@site-a.example"], held[0]);
}

// Mode 1: one datagram per channel written, with its jobs and priority
// range; none for a slave-only channel and none for a refused message.
TEST_F(WtendCommit, EachChannelWrittenIsWokenOnce) {
    start();
    JbcPeer peer(inst_);
    VORL_REQUIRE_PEER(peer.started(), peer.why());
    os_environment.queue_cache_mode = 1;
    mm_channel *l = channels_.get("l");
    l->multiplicity = 0;  // single: a file per recipient
    l->filesperjob = 2;
    l->addrsperjob = 0;
    l->maxjobs = 10;
    l->pendingignore = 0;
    mm_channel *tcp = channels_.get("tcp_local");

    struct Case {
        const char *what;
        int tcp_direction;
        std::vector<std::string> recipients;
        int32_t linelimit;
        std::set<std::string> woken;
    } cases[] = {
        {"both channels", tcp->direction, {"a@site-a.example", "b@site-a.example", "c@site-a.example", "x@remote.example"},
         INT32_MAX, {"l", "tcp_local"}},
        {"slave-only tcp_local", 2, {"a@site-a.example", "x@remote.example"}, INT32_MAX, {"l"}},
        {"refused", tcp->direction, {"a@site-a.example", "x@remote.example"}, 1, {}},
    };
    const int direction = tcp->direction;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        peer.clear_mark();
        tcp->direction = k.tcp_direction;
        rp_bufstruct r{};
        const rp_replyval result = submit(k.recipients, "wake", &r, "body\n", [&] { c_->mm_linelimit = k.linelimit; });
        EXPECT_EQ(result, RP_OK) << str(r.rp_line);
        EXPECT_EQ(r.rp_val, k.woken.empty() ? RP_NDEL : RP_MOK) << str(r.rp_line);
        tcp->direction = direction;
        // A submission to tcp_local alone closes the case: its datagram is
        // the last; whatever the case woke came before it.
        ASSERT_EQ(submit({"closing@remote.example"}, "closing", &r), RP_OK) << str(r.rp_line);
        const size_t tcp_wakes = k.woken.count("tcp_local") + 1;
        ASSERT_TRUE(peer.wait_for([&](const JbcPeer::Lines &lines) {
            return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
                       return l.rfind("udp ", 0) == 0 && l.find("\"chancode\":\"tcp_local") != std::string::npos;
                   })) >= tcp_wakes;
        }));
        std::vector<std::string> datagrams = peer.udp();
        ASSERT_FALSE(datagrams.empty());
        datagrams.pop_back();  // the closing one
        std::multiset<std::string> woken;
        for (const std::string &d : datagrams) {
            EXPECT_EQ(d.find("\"error\""), std::string::npos) << d;
            const std::string channel = trimmed(json_text(d, "chancode"));
            woken.insert(channel);
            const mm_channel *ch = channel == "l" ? l : tcp;
            EXPECT_EQ(json_number(d, "min_prio"), ch->immediate + 1) << d;
            EXPECT_EQ(json_number(d, "max_prio"), ch->queuepriority * 1000 + 999) << d;
            EXPECT_EQ(json_number(d, "dopoll"), ch->searchqueues ? 0 : 16) << d;
            if (channel == "l") {
                // Three files, two a job.
                EXPECT_EQ(json_number(d, "numberofjobs"), k.recipients.size() == 4 ? 2 : 1) << d;
            }
        }
        EXPECT_EQ(std::set<std::string>(woken.begin(), woken.end()), k.woken);
        EXPECT_EQ(woken.size(), k.woken.size());  // once each
        clear_queue();
    }
}

// ---- crash safety ----

// What a kill left: every visible file reads whole; the submission's
// named files, by subject.
struct Left {
    std::map<std::string, int> named;  // subject: files named
    int temporaries = 0;
};

::testing::AssertionResult what_is_left(const std::string &queue, Left *left) {
    *left = Left{};
    std::vector<FileInfo> files;
    ::testing::AssertionResult read = read_files(vorl::test::msgfile_names(queue), &files);
    if (!read) return read;
    for (const FileInfo &f : files) ++left->named[f.subject];
    for (const std::string &f : files_below(queue)) left->temporaries += ends_with(f, ".tmp");
    return ::testing::AssertionSuccess();
}

// Killed at each crash point of a ten-file submission: nothing is named
// before the naming loop; killed at the k-th file's naming (or just
// before it) exactly the first k - 1 are named; nothing is logged.
TEST_F(WtendCommit, AKillAtEachStepLeavesTheSubmissionUnnamedOrNamedUpToTheKill) {
    start();
    channels_.get("l")->multiplicity = 0;  // single: ten files
    // The channel's directory exists: a first file would make it with one
    // more passage of "create".
    fs::create_directories(queue("l"));
    // A file is one block: "write" k and "close" k leave k temporaries,
    // "create" k the k - 1 files before.
    struct Case {
        const char *point;
        int32_t at;
        int named;  // files left named; -1: none killed, all named
        int temporaries;
    } cases[] = {
        {"create", 1, 0, 0}, {"create", 2, 0, 1}, {"create", 6, 0, 5}, {"create", 10, 0, 9}, {"write", 1, 0, 1},  {"write", 5, 0, 5},
        {"write", 10, 0, 10}, {"close", 1, 0, 1},  {"close", 10, 0, 10}, {"commit", 1, 0, 10}, {"commit", 2, 1, 9},
        {"commit", 6, 5, 5}, {"commit", 10, 9, 1}, {"name", 1, 0, 10},   {"name", 2, 1, 9},    {"name", 7, 6, 4},
        {"name", 10, 9, 1},  {"name", 11, -1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.point) + " " + std::to_string(k.at));
        clear_queue();
        const int status = child_status([&] {
            vorl::enqueue::set_crash_point(k.point, k.at);
            rp_bufstruct r{};
            return submit(ten(), "crash", &r) == RP_OK && r.rp_val == RP_MOK ? 0 : 1;
        });
        Left left;
        ASSERT_TRUE(what_is_left(inst_.queue(), &left));
        const auto records = log_records();
        if (k.named < 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(left.named["crash"], 10);
            EXPECT_EQ(left.temporaries, 0);
            EXPECT_EQ(records.size(), 10u);
            continue;
        }
        ASSERT_TRUE(killed(status)) << status;
        EXPECT_EQ(left.named["crash"], k.named);
        EXPECT_EQ(records.size(), 0u);  // logged only once all are named
        EXPECT_EQ(left.temporaries, k.temporaries) << ::testing::PrintToString(files_below(inst_.queue()));
    }
}

// Killed from outside at a moment of its own while submissions follow
// one another: every submission before the last is named whole, the
// last one has 0 to 10 files named, and every visible file reads whole.
TEST_F(WtendCommit, AKillAtARandomMomentLeavesAtMostTheLastSubmissionPart) {
    start();
    channels_.get("l")->multiplicity = 0;
    std::random_device seed_source;
    const unsigned seed = seed_source();
    std::mt19937 random(seed);
    int partial = 0;
    for (int round = 0; round < 8; ++round) {
        const int target = 1 + static_cast<int>(random() % 50);
        const int delay_us = static_cast<int>(random() % 3000);
        SCOPED_TRACE("after " + std::to_string(target) + " files and " + std::to_string(delay_us) + " us, seed " +
                     std::to_string(seed));
        clear_queue();
        const pid_t pid = fork();
        if (pid == 0) {
            for (int n = 0;; ++n) {
                char subject[16];
                snprintf(subject, sizeof subject, "s%04d", n);
                if (submit(ten(), subject) != RP_OK) _exit(2);
            }
        }
        const bool reached = vorl::test::wait_until(
            [&] { return vorl::test::msgfile_names(inst_.queue()).size() >= static_cast<size_t>(target); });
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));  // the moment, not a wait
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(reached);
        ASSERT_TRUE(killed(status)) << status;
        Left left;
        ASSERT_TRUE(what_is_left(inst_.queue(), &left));
        ASSERT_FALSE(left.named.empty());
        const std::string last = left.named.rbegin()->first;
        for (const auto &[subject, n] : left.named) {
            if (subject == last) {
                EXPECT_GE(n, 1);
                EXPECT_LE(n, 10);
                if (n < 10) ++partial;
            } else {
                EXPECT_EQ(n, 10) << subject;
            }
        }
    }
    std::cerr << "kills inside the naming loop: " << partial << " of 8\n";
}

// ---- the system calls under FSYNC ----

struct Call {
    double at;
    std::string name, args;
    long result;
    double took;  // seconds in the call (-T)
};

std::vector<Call> calls_of(const std::string &log) {
    std::vector<Call> calls;
    const std::regex line(R"(^(?:\d+ +)?(\d+\.\d+) (\w+)\((.*)\) += (-?\d+).*<(\d+\.\d+)>$)");
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            calls.push_back({std::stod(m[1]), m[2], m[3], std::stol(m[4]), std::stod(m[5])});
    }
    return calls;
}

// Every file is synchronised before the first is named; the directory is
// synchronised once after the last name; all of it before mmc_wtend
// returns, and the log written after the directory's synchronisation.
// The naming window (first to last rename, under strace) is printed.
TEST_F(WtendCommit, TenFilesAreSyncedThenNamedWithTheDirectorySyncedBeforeTheReturn) {
    const std::string strace = vorl::test::find_program("strace");
    VORL_REQUIRE_PEER(!strace.empty(), "strace (Debian package strace)");
    start("FSYNC=1\n");
    ASSERT_TRUE(os_environment.mm_fsync);
    channels_.get("l")->multiplicity = 0;
    const std::string log = inst_.tmp() + "/strace.log";
    int status = 0;
    ASSERT_TRUE(vorl::test::run_traced(
        strace, "trace=openat,write,fsync,fdatasync,rename,renameat,renameat2,link", log,
        [&] {
            rp_bufstruct r{};
            if (submit(ten(), "traced", &r) != RP_OK || r.rp_val != RP_MOK) return 2;
            const int marker = open("/dev/null", O_WRONLY | O_CLOEXEC);
            return write(marker, "returned", 8) == 8 ? 0 : 4;
        },
        &status, true));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<Call> calls = calls_of(read_file(log));
    const std::string dir = fs::canonical(queue("l")).string(), mail_log = fs::canonical(log_path()).string();

    std::vector<size_t> renames;
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == "renameat2" || calls[i].name == "rename" || calls[i].name == "link") renames.push_back(i);
    ASSERT_EQ(renames.size(), 10u) << read_file(log);
    const std::regex from_to(R"rx("([^"]+)\.tmp", AT_FDCWD(?:<[^>]*>)?, "([^"]+)")rx");
    size_t marker = calls.size();
    for (size_t i = renames.back(); i < calls.size(); ++i)
        if (calls[i].name == "write" && calls[i].args.find("</dev/null>") != std::string::npos) marker = i;
    ASSERT_LT(marker, calls.size());
    for (size_t n = 0; n < renames.size(); ++n) {
        const Call &k = calls[renames[n]];
        SCOPED_TRACE(k.args);
        EXPECT_EQ(k.name, "renameat2");
        EXPECT_NE(k.args.find("RENAME_NOREPLACE"), std::string::npos);
        EXPECT_EQ(k.result, 0);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(k.args, m, from_to));
        EXPECT_EQ(m[1].str(), m[2].str());
        EXPECT_EQ(fs::path(m[2].str()).parent_path().string(), dir);
        // The file's data synchronised before the first name is given.
        const std::string tmp_fd = "<" + m[1].str() + ".tmp>";
        bool synced = false;
        for (size_t i = 0; i < renames.front(); ++i)
            synced = synced || (calls[i].name == "fsync" && calls[i].args.find(tmp_fd) != std::string::npos);
        EXPECT_TRUE(synced);
    }
    // The log lines go out after the last name.
    size_t first_log = calls.size();
    for (size_t i = 0; i < calls.size() && first_log == calls.size(); ++i)
        if (calls[i].name == "write" && calls[i].args.find("<" + mail_log + ">") != std::string::npos) first_log = i;
    ASSERT_LT(first_log, calls.size()) << "no log write";
    EXPECT_GT(first_log, renames.back());
    EXPECT_LT(first_log, marker);
    // The directory is synchronised once, after the last name and before
    // anything is announced or logged.
    int dir_syncs = 0, dir_syncs_after = 0;
    for (size_t i = renames.front(); i < marker; ++i)
        if (calls[i].name == "fsync" && calls[i].args.find("<" + dir + ">") != std::string::npos) {
            ++dir_syncs;
            if (i > renames.back() && i < first_log) ++dir_syncs_after;
        }
    EXPECT_EQ(dir_syncs, 1);
    EXPECT_EQ(dir_syncs_after, 1);
    const double window = calls[renames.back()].at - calls[renames.front()].at;
    double syncing = 0;
    for (size_t i = renames.front(); i < renames.back(); ++i)
        if (calls[i].name == "fsync") syncing += calls[i].took;
    std::cerr << "naming window of 10 files under strace: " << window * 1000 << " ms, of which "
              << syncing * 1000 << " ms in the directory's synchronisation\n";
    RecordProperty("naming_window_us", static_cast<int>(window * 1e6));
}

// Killed before the fourth file is named: three named files that the
// job controller never heard of, which its rebuild from the queue finds.
TEST_F(WtendCommit, FilesNamedButNotAnnouncedAreFoundByTheRebuild) {
    start();
    JbcPeer peer(inst_);
    VORL_REQUIRE_PEER(peer.started(), peer.why());
    os_environment.queue_cache_mode = 2;
    channels_.get("l")->multiplicity = 0;
    peer.clear_mark();
    const int status = child_status([&] {
        vorl::enqueue::set_crash_point("commit", 4);
        (void)submit(ten(), "rebuilt");
        return 0;
    });
    ASSERT_TRUE(killed(status)) << status;
    const std::vector<std::string> named = vorl::test::msgfile_names(queue("l"));
    ASSERT_EQ(named.size(), 3u);
    EXPECT_TRUE(add_lines(peer).empty());

    auto listed = [] {
        std::vector<std::string> names;
        const char channel[] = "l";
        (void)FAT_ListMessages(&names, channel, 0,
                               [](void *context, const char *, int32_t, const char *file, int32_t length,
                                  FAT_QueueType_t, int32_t, const char *, int32_t, int32_t, os_system_time,
                                  os_system_time, os_system_time, os_system_time) {
                                   static_cast<std::vector<std::string> *>(context)->emplace_back(
                                       file, static_cast<size_t>(length));
                                   return 1;
                               });
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_TRUE(listed().empty());
    ASSERT_TRUE(VORL_STATUS_IS_SUCCESS(FAT_Sync()));
    std::vector<std::string> expected;
    for (const std::string &f : named) expected.push_back(base_name(f));
    EXPECT_EQ(listed(), expected);
}

// ---- failures ----

// A write error on the third of five files: 169 naming the file, and
// nothing queued, announced, woken or logged.  The third file is the
// longest (its recipient's name); a file size limit between it and the
// others makes its write fail.
TEST_F(WtendCommit, AWriteErrorOnTheThirdFileQueuesNothing) {
    start();
    JbcPeer peer(inst_);
    VORL_REQUIRE_PEER(peer.started(), peer.why());
    channels_.get("l")->multiplicity = 0;
    const std::string long_name = "c" + std::string(100, 'x') + "@site-a.example";
    const std::vector<std::string> five = {"a@site-a.example", "b@site-a.example", long_name, "d@site-a.example",
                                           "e@site-a.example"};
    // The sizes the five files have.
    ASSERT_EQ(submit(five, "sizes"), RP_OK);
    std::vector<FileInfo> files;
    ASSERT_TRUE(read_files(vorl::test::msgfile_names(queue("l")), &files));
    ASSERT_EQ(files.size(), 5u);
    uintmax_t small = 0, big = 0;
    for (const FileInfo &f : files)
        (f.recipients.front() == long_name ? big : small) = std::max(f.recipients.front() == long_name ? big : small,
                                                                     fs::file_size(f.path));
    ASSERT_GT(big, small + 150);
    const rlim_t limit = (big + small) / 2;

    for (int mode : {2, 1}) {
        SCOPED_TRACE("queue cache mode " + std::to_string(mode));
        clear_queue();
        os_environment.queue_cache_mode = mode;
        peer.clear_mark();
        const int status = child_status([&] {
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit l = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &l);
            rp_bufstruct r{};
            if (submit(five, "failing", &r) != RP_FCRT) return 1;
            if (r.rp_val != RP_FCRT) return 2;
            const std::string text = str(r.rp_line);
            if (text.rfind("error creating queue entry for " + long_name + " file ", 0) != 0) return 3;
            // The system's error: the limit itself, or the short write
            // that reached it.
            if (text.find(std::string(" (") + strerror(EFBIG) + ")") == std::string::npos &&
                text.find(std::string(" (") + strerror(EIO) + ")") == std::string::npos)
                return 4;
            return 0;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(files_below(inst_.queue()).empty()) << ::testing::PrintToString(files_below(inst_.queue()));
        EXPECT_TRUE(log_records().empty());
        // A good submission closes the case; only its own traffic follows the mark.
        rp_bufstruct r{};
        ASSERT_EQ(submit({"closing@site-a.example"}, "closing", &r), RP_OK) << str(r.rp_line);
        if (mode == 2) {
            ASSERT_TRUE(adds_for(peer, 1));
            EXPECT_EQ(add_lines(peer).size(), 1u);
        } else {
            ASSERT_TRUE(peer.wait_for([](const JbcPeer::Lines &lines) {
                return std::any_of(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("udp ", 0) == 0; });
            }));
            EXPECT_EQ(peer.udp().size(), 1u);
            EXPECT_TRUE(add_lines(peer).empty());
        }
        EXPECT_EQ(log_records().size(), 1u);
    }
}

// The text could not be kept (a full scratch file system under a body
// past MAX_INTERNAL_BLOCKS): 169 and nothing queued.  The file system is
// mounted in a mount namespace of the child.
TEST_F(WtendCommit, AFailedScratchWriteQueuesNothing) {
    const std::string scratch = inst_.root() + "/scratch";
    fs::create_directories(scratch);
    inst_.set_tailor("VORL_SCRATCH", scratch + "/");
    start();
    const std::string body = [] {
        std::string b;
        for (int i = 0; b.size() < 200 * 1024; ++i) b += "line " + std::to_string(i) + " of a long body\n";
        return b;
    }();
    ASSERT_GT(static_cast<int64_t>(body.size()), int64_t{mm_master_table->max_internal_blocks});
    const int status = child_status([&] {
        const uid_t uid = getuid();
        if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
        if (uid != 0) {
            // The same user inside the namespace as outside.
            std::ofstream map("/proc/self/uid_map");
            map << uid << " " << uid << " 1\n";
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=64k") != 0)
            return 77;
        const int fd = open((scratch + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'f');
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        while (fd >= 0 && write(fd, "f", 1) > 0) {
        }
        rp_bufstruct r{};
        if (submit({"a@site-a.example", "x@remote.example"}, "scratch", &r, body) != RP_FCRT) return 1;
        if (r.rp_val != RP_FCRT) return 2;
        // The scratch file's failure, not a message file's.
        if (str(r.rp_line) != "cannot write temporary message file" || r.os_val1 != ENOSPC) return 3;
        return 0;
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a tmpfs here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(files_below(inst_.queue()).empty()) << ::testing::PrintToString(files_below(inst_.queue()));
    EXPECT_TRUE(log_records().empty());
}

}  // namespace
