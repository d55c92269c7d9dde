// worker_fixture.h - a dispatcher worker (DISPATCHER_run on a thread of
// the test) under the master peer, with a handler the test chooses and a
// journal of what happened in which order.
#ifndef VORL_TESTS_DISPATCHER_WORKER_FIXTURE_H
#define VORL_TESTS_DISPATCHER_WORKER_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/master_peer.h"
#include "support/testkit.h"
#include "vorl/dispatcher.h"
#include "vorl/dispatcher_packets.h"

namespace vorl::test {

// Events in the order they happened, shared by handlers and the test.
class Journal {
  public:
    void add(const std::string &event) {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }
    int count(const std::string &event) {
        const auto all = events();
        return static_cast<int>(std::count(all.begin(), all.end(), event));
    }
    // Position of the first event, -1 when absent.
    int position(const std::string &event) {
        const auto all = events();
        const auto it = std::find(all.begin(), all.end(), event);
        return it == all.end() ? -1 : static_cast<int>(it - all.begin());
    }
    bool wait_count(const std::string &event, int n) {
        return wait_until([&] { return count(event) >= n; });
    }

    // A gate the handlers wait at until the test opens it for n of them.
    void pass(int n) {
        std::lock_guard<std::mutex> hold(mutex_);
        passes_ += n;
        changed_.notify_all();
    }
    void gate() {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] { return passes_ > 0; });
        --passes_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    int passes_ = 0;
};

// The fixture's handler and journal, reached from the interface's plain
// callbacks.
inline std::function<void(DISPATCHER_Conn_t *)> worker_handler;
inline Journal *worker_journal = nullptr;

inline void call_handler(DISPATCHER_Conn_t *conn) { worker_handler(conn); }
inline void note_shutdown(DISPATCHER_Service_t *) { worker_journal->add("shutdown-warn"); }

// One line from the connection (through its line end), empty at its end.
inline std::string read_line(DISPATCHER_Conn_t *conn) {
    std::string line;
    char c;
    while (DISPATCHER_read(conn, &c, 1) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

inline void write_text(DISPATCHER_Conn_t *conn, const std::string &text) {
    DISPATCHER_write(conn, text.data(), text.size());
}

// A loopback TCP client of the master's port.
class Client {
  public:
    explicit Client(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(sd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(sd_);
            sd_ = -1;
        }
        timeval limit{10, 0};
        if (sd_ >= 0) setsockopt(sd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Client() {
        if (sd_ >= 0) ::close(sd_);
    }
    bool ok() const { return sd_ >= 0; }
    void send(const std::string &text) { ASSERT_EQ(::send(sd_, text.data(), text.size(), 0), ssize_t(text.size())); }
    // Everything until the server closes (or ten seconds pass).
    std::string rest() {
        std::string all;
        char buffer[512];
        for (ssize_t n; (n = ::recv(sd_, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, size_t(n));
        return all;
    }
    std::string line() {
        std::string text;
        char c;
        while (::recv(sd_, &c, 1, 0) == 1) {
            text += c;
            if (c == '\n') break;
        }
        return text;
    }

  private:
    int sd_ = socket(AF_INET, SOCK_STREAM, 0);
};

// A service named "echo" run by DISPATCHER_run under the peer.
class Worker : public ::testing::Test {
  protected:
    void SetUp() override {
        worker_journal = &journal_;
        worker_handler = [](DISPATCHER_Conn_t *) {};
        peer_ = std::make_unique<MasterPeer>(process_installation().locks());
        VORL_REQUIRE_PEER(peer_->started(), "dispatcher master peer (/usr/bin/python3)");
        ASSERT_EQ(DISPATCHER_init(&service_), DISPATCHER_SUCCESS);
        ASSERT_EQ(DISPATCHER_set_service(service_, "echo"), DISPATCHER_SUCCESS);
        ASSERT_EQ(DISPATCHER_set_shutdown_cb(service_, note_shutdown), DISPATCHER_SUCCESS);
        ASSERT_EQ(DISPATCHER_set_handler_cb(service_, call_handler), DISPATCHER_SUCCESS);
    }
    void TearDown() override {
        if (runner_.joinable()) {
            journal_.pass(1000);  // no handler stays at the gate after a failure
            peer_->stop();
            runner_.join();
        }
        if (service_ != nullptr) DISPATCHER_free(service_);
        worker_journal = nullptr;
    }
    // Starts DISPATCHER_run and waits for its HELLO.
    void start() {
        runner_ = std::thread([this] {
            run_status_ = DISPATCHER_run(service_);
            journal_.add("run-returned");
        });
        ASSERT_TRUE(peer_->wait_packets([](const auto &p) { return !p.empty() && p[0].command() == HELLO; }));
    }
    // Waits until DISPATCHER_run has returned; its result.
    int finish() {
        EXPECT_TRUE(journal_.wait_count("run-returned", 1));
        if (runner_.joinable()) runner_.join();
        return run_status_;
    }
  public:
    using Packets = std::vector<std::pair<int, int32_t>>;

  protected:
    // The commands and indexes of the packets after HELLO, leaving out the
    // trace and statistics packets, which have tests of their own.
    Packets conn_packets() {
        Packets out;
        for (const auto &p : peer_->packets()) {
            if (p.command() == HELLO || p.bytes.size() < 7) continue;
            if (p.command() >= TRACE_SENT && p.command() <= CONN_STATS) continue;
            int32_t index;
            std::memcpy(&index, p.bytes.data() + 3, 4);
            out.emplace_back(p.command(), index);
        }
        return out;
    }
    bool wait_conn_packets(size_t n) {
        return wait_until([&] { return conn_packets().size() >= n; });
    }
    // Those packets, sorted, once there are n of them.
    Packets sorted_conn_packets(size_t n) {
        EXPECT_TRUE(wait_conn_packets(n));
        Packets all = conn_packets();
        std::sort(all.begin(), all.end());
        return all;
    }

    Journal journal_;
    std::unique_ptr<MasterPeer> peer_;
    DISPATCHER_Service_t *service_ = nullptr;
    std::thread runner_;
    int run_status_ = -1;
};

}  // namespace vorl::test

#endif
