// trace_stats_test.cc - copies of traced data and the statistics thread's
// byte totals, as the dispatcher master peer (tests/peers/dispatcher_master.py)
// decodes them from the packet layout, and the thread's wake-ups.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/master_peer.h"
#include "support/testkit.h"
#include "vorl/dispatcher_packets.h"
#include "vorl/wkt_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorl::test::MasterPeer;
using vorl::test::process_installation;
using vorl::test::wait_until;

// Well inside the statistics thread's batching time of the test build
// (3 seconds): what arrives this soon was not held back for a batch.
constexpr auto kAtOnce = std::chrono::milliseconds(1500);

// One decoded trace or statistics packet of the peer's record.
struct Decoded {
    std::string kind;  // "trace", "stats" or "malformed"
    long command = 0, index = 0, time = 0, length = 0, read = 0, sent = 0;
    std::string data;
};

std::string hex(const std::string &bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

std::vector<Decoded> decoded() {
    std::vector<Decoded> all;
    std::ifstream in(process_installation().locks() + "/.master-record");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Decoded d;
        long worker;
        if (!(words >> d.kind >> worker)) continue;
        if (d.kind == "trace") {
            words >> d.command >> d.index >> d.time >> d.length >> d.data;
        } else if (d.kind == "stats") {
            d.command = CONN_STATS;
            words >> d.index >> d.time >> d.read >> d.sent;
        } else if (d.kind == "malformed") {
            words >> d.command;
        } else {
            continue;
        }
        all.push_back(d);
    }
    return all;
}

std::vector<Decoded> of_kind(const std::string &kind) {
    std::vector<Decoded> out;
    for (auto &d : decoded())
        if (d.kind == kind) out.push_back(d);
    return out;
}

// Waits until the peer has decoded n packets of the kind; returns them.
std::vector<Decoded> wait_kind(const std::string &kind, size_t n) {
    EXPECT_TRUE(wait_until([&] { return of_kind(kind).size() >= n; })) << kind << " " << n;
    return of_kind(kind);
}

// The thread of this process named name, 0 when there is none.
pid_t task_named(const std::string &name) {
    pid_t found = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string line;
            if (std::getline(comm, line) && line == name) found = static_cast<pid_t>(atoi(e->d_name));
        }
        closedir(d);
    }
    return found;
}

// The system call a thread of this process is blocked in, -1 when it runs
// or has gone.
long blocked_in(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number)) return -1;
    return number;
}

// A socketpair whose first end the socket layer adopts for dispatcher
// connection index, traced or not.
struct Connection {
    int ours = -1, theirs = -1;
    Connection(int32_t index, bool traced) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ours = wkt_assign(sv[0]);
        theirs = sv[1];
        wkt_set_dispatcher(ours, index);
        if (traced) {
            EXPECT_TRUE(wkt_set_trace(ours)->trace);
        }
    }
    ~Connection() {
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
    void peer_sends(const std::string &text) {
        ASSERT_EQ(::send(theirs, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    std::string read(size_t most) {
        std::string buffer(most, '\0');
        const ssize_t n = wkt_recv(ours, buffer.data(), most, 0);
        return n > 0 ? buffer.substr(0, static_cast<size_t>(n)) : std::string();
    }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 23 + (i / 4096) % 3);
    return s;
}

// A worker connected to the peer; the statistics thread stopped at the end.
class TraceStats : public ::testing::Test {
  protected:
    void SetUp() override {
        peer_ = std::make_unique<MasterPeer>(process_installation().locks());
        VORL_REQUIRE_PEER(peer_->started(), "dispatcher master peer (/usr/bin/python3)");
        ASSERT_GE(comm_connect_master("dispatcher"), 0);
        ASSERT_TRUE(wait_until([&] { return peer_->command("workers") == "ok 1"; }));
    }
    void TearDown() override {
        wkt_stop_refresh_stats();
        if (master_socket >= 0) comm_close_master();
    }
    std::unique_ptr<MasterPeer> peer_;
};

TEST_F(TraceStats, TracedDataGoesInPiecesOf4096WithOneTime) {
    Connection c(7, true);
    const std::string sent = pattern(10000);
    const long before = static_cast<long>(time(nullptr));
    ASSERT_EQ(wkt_send(c.ours, sent.data(), sent.size(), 0), 10000);
    const std::string got_back = pattern(5000);
    c.peer_sends(got_back);
    ASSERT_EQ(c.read(8192), got_back);
    const long after = static_cast<long>(time(nullptr));

    const auto t = wait_kind("trace", 5);
    ASSERT_EQ(t.size(), 5u);
    struct Want {
        long command, length;
        std::string data;
    };
    const Want want[] = {{TRACE_SENT, 4096, sent.substr(0, 4096)},
                         {TRACE_SENT_CONT, 4096, sent.substr(4096, 4096)},
                         {TRACE_SENT_CONT, 1808, sent.substr(8192)},
                         {TRACE_RECEIVED, 4096, got_back.substr(0, 4096)},
                         {TRACE_RECEIVED_CONT, 904, got_back.substr(4096)}};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t[i].command, want[i].command);
        EXPECT_EQ(t[i].index, 7);
        EXPECT_EQ(t[i].length, want[i].length);
        EXPECT_EQ(t[i].data, hex(want[i].data));
        EXPECT_GE(t[i].time, before);
        EXPECT_LE(t[i].time, after);
    }
    EXPECT_EQ(t[1].time, t[0].time);
    EXPECT_EQ(t[2].time, t[0].time);
    EXPECT_EQ(t[4].time, t[3].time);
    EXPECT_TRUE(of_kind("malformed").empty());
}

TEST_F(TraceStats, FailedAndEndedReadsAndEmptyCopiesSendNoTrace) {
    Connection c(3, true);
    wkt_set_timeout(c.ours, 1);
    char byte;
    errno = 0;
    EXPECT_EQ(wkt_recv(c.ours, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    wkt_trace(TRACE_SENT, 3, "x", 0);
    close(c.theirs);
    c.theirs = -1;
    EXPECT_EQ(wkt_recv(c.ours, &byte, 1, 0), 0);
    // The copy of a write goes out before the write, even one that fails.
    EXPECT_EQ(wkt_send(c.ours, "M", 1, 0), -1);
    const auto t = wait_kind("trace", 1);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].command, TRACE_SENT);
    EXPECT_EQ(t[0].data, hex("M"));
}

// The statistics thread's road: the first change after an idle time at
// once, two changes inside one wait as one packet of the latest totals,
// indexes outside the table never, the totals of a closing connection at
// once, and the end of the thread at the stop.
TEST_F(TraceStats, TotalsGoOutAtOnceBatchedAndOnClose) {
    ASSERT_EQ(wkt_start_refresh_stats(), 0);
    ASSERT_TRUE(wait_until([] { return task_named("wkt-stats") != 0; }));
    wkt_force_refresh();  // past its first wait: idle

    Connection c(5, false);
    c.peer_sends("abc");
    auto start = Clock::now();
    ASSERT_EQ(c.read(16), "abc");
    auto s = wait_kind("stats", 1);
    EXPECT_LT(Clock::now() - start, kAtOnce);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].index, 5);
    EXPECT_EQ(s[0].read, 3);
    EXPECT_EQ(s[0].sent, 0);

    c.peer_sends("de");
    ASSERT_EQ(c.read(16), "de");
    c.peer_sends("fgh");
    ASSERT_EQ(c.read(16), "fgh");
    for (int32_t outside : {1024, 5000, -1}) wkt_enqueue_stats(outside, 1, 1);
    s = wait_kind("stats", 2);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].index, 5);
    EXPECT_EQ(s[1].read, 8);
    EXPECT_EQ(s[1].sent, 0);

    ASSERT_EQ(wkt_send(c.ours, "xyz", 3, 0), 3);
    start = Clock::now();
    EXPECT_EQ(wkt_close(c.ours), 0);
    c.ours = -1;
    s = wait_kind("stats", 3);
    EXPECT_LT(Clock::now() - start, kAtOnce);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2].index, 5);
    EXPECT_EQ(s[2].read, 8);
    EXPECT_EQ(s[2].sent, 3);
    for (const auto &d : s) EXPECT_TRUE(d.index >= 0 && d.index < 1024) << d.index;

    wkt_stop_refresh_stats();
    EXPECT_TRUE(wait_until([] { return task_named("wkt-stats") == 0; }));
    EXPECT_TRUE(of_kind("malformed").empty());
}

// A forced refresh that comes while the thread is busy sending is not
// lost: the totals it hurries go out as soon as the send is done, not at
// the end of the next batching time.  The master connection is a
// socketpair whose buffer is full, so that the thread's send blocks.
TEST(TraceStatsWakeUp, ForceWhileTheThreadSendsIsNotLost) {
    int m[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m), 0);
    const int small = 4096;
    setsockopt(m[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    size_t junk = 0;
    const std::string block(512, 'j');
    for (ssize_t n; (n = ::send(m[0], block.data(), block.size(), MSG_DONTWAIT)) > 0;) junk += size_t(n);
    master_socket = m[0];

    ASSERT_EQ(wkt_start_refresh_stats(), 0);
    pid_t stats = 0;
    ASSERT_TRUE(wait_until([&] { return (stats = task_named("wkt-stats")) != 0; }));
    wkt_force_refresh();
    wkt_enqueue_stats(1, 10, 11);
    ASSERT_TRUE(wait_until([&] { return blocked_in(stats) == SYS_sendmsg; }));

    // One thread's change waits for the mutex the sender holds; another's
    // forced refresh comes meanwhile.
    std::atomic<pid_t> changer{0}, forcer{0};
    std::atomic<bool> forced{false};
    std::thread change([&] {
        changer = static_cast<pid_t>(syscall(SYS_gettid));
        wkt_enqueue_stats(2, 20, 21);
    });
    ASSERT_TRUE(wait_until([&] { return changer != 0 && blocked_in(changer) == SYS_futex; }));
    std::thread force([&] {
        forcer = static_cast<pid_t>(syscall(SYS_gettid));
        wkt_force_refresh();
        forced = true;
    });
    ASSERT_TRUE(wait_until([&] { return forced || (forcer != 0 && blocked_in(forcer) == SYS_futex); }));

    // Drain the junk, then time the two packets.
    std::string stream;
    std::vector<Clock::time_point> arrived;
    const auto drain_until = Clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    while (arrived.size() < 2 && Clock::now() < drain_until) {
        timeval limit{0, 200000};
        setsockopt(m[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const ssize_t n = ::recv(m[1], buffer, sizeof buffer, 0);
        if (n > 0) stream.append(buffer, size_t(n));
        while (stream.size() >= junk + 19 * (arrived.size() + 1)) arrived.push_back(Clock::now());
    }
    change.join();
    force.join();
    wkt_stop_refresh_stats();
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_LT(arrived[1] - arrived[0], kAtOnce);
    ASSERT_EQ(stream.size(), junk + 38);
    const std::string packets = stream.substr(junk);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const char *p = packets.data() + 19 * i;
        uint16_t length;
        int32_t index;
        uint32_t read, sent;
        memcpy(&length, p, 2);
        memcpy(&index, p + 3, 4);
        memcpy(&read, p + 11, 4);
        memcpy(&sent, p + 15, 4);
        EXPECT_EQ(length, 19);
        EXPECT_EQ(p[2], CONN_STATS);
        EXPECT_EQ(index, i + 1);
        EXPECT_EQ(read, 10u * (i + 1));
        EXPECT_EQ(sent, 10u * (i + 1) + 1);
    }
    close(m[0]);
    close(m[1]);
    master_socket = -1;
}

}  // namespace
