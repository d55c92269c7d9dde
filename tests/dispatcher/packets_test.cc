// The packet layer against the master peer (tests/peers/dispatcher_master.py):
// the bytes the peer receives, packets and descriptors it hands over, and
// what the reader makes of broken streams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os/fixed_paths.h"
#include "support/master_peer.h"
#include "support/testkit.h"
#include "vorl/dispatcher_packets.h"
#include "vorl/wkt_socket.h"

namespace {

using vorl::test::master_packet;
using vorl::test::MasterPeer;
using vorl::test::process_installation;

using bytes = std::vector<unsigned char>;

int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

std::string hex(const bytes &b) {
    std::string out;
    char two[3];
    for (unsigned char c : b) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

bytes le32(int32_t v) {
    bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A peer on the process's installation and a worker connected to it.
class Packets : public ::testing::Test {
  protected:
    void SetUp() override {
        peer_ = std::make_unique<MasterPeer>(process_installation().locks());
        VORL_REQUIRE_PEER(peer_->started(), "dispatcher master peer (/usr/bin/python3)");
        ASSERT_GE(comm_connect_master("dispatcher"), 0);
        ASSERT_TRUE(vorl::test::wait_until([&] { return peer_->command("workers") == "ok 1"; }));
    }
    void TearDown() override {
        if (master_socket >= 0) comm_close_master();
    }
    // The packets the peer got once there are n of them.
    std::vector<master_packet> got(size_t n) {
        EXPECT_TRUE(peer_->wait_packets([&](const auto &p) { return p.size() >= n; }));
        return peer_->packets();
    }
    std::unique_ptr<MasterPeer> peer_;
};

TEST_F(Packets, AnnouncingAndConnectionPacketsAreFramedAsTheMasterReadsThem) {
    const bytes pid = le32(static_cast<int32_t>(getpid()));
    EXPECT_EQ(comm_send_hello_master("SMTP", ""), 17);
    EXPECT_EQ(comm_send_whoami_master("SMTP"), 16);
    EXPECT_EQ(comm_send_hello_master("POP", "tag-1"), 21);
    const int32_t index = 7;
    EXPECT_EQ(comm_send_packet_master(CONN_ACCEPTED, &index, 4), 7);
    EXPECT_EQ(comm_send_packet_master(CONN_FINISHED, &index, 4), 7);
    const auto p = got(5);
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0].bytes, cat({{17, 0, 2, 0, 0, 0, 0}, pid, {4, 'S', 'M', 'T', 'P', 0}}));
    EXPECT_EQ(p[1].bytes, cat({{16, 0, 9, 0, 0, 0, 0}, pid, {4, 'S', 'M', 'T', 'P'}}));
    EXPECT_EQ(p[2].bytes, cat({{21, 0, 2, 0, 0, 0, 0}, pid, {3, 'P', 'O', 'P', 5, 't', 'a', 'g', '-', '1'}}));
    EXPECT_EQ(p[3].bytes, bytes({7, 0, 3, 7, 0, 0, 0}));
    EXPECT_EQ(p[4].bytes, bytes({7, 0, 6, 7, 0, 0, 0}));
}

TEST_F(Packets, WorkerIsBlockingWithoutTimeOutAndLeavesNoNameBehind) {
    EXPECT_EQ(fcntl(master_socket, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(wkt_context(master_socket)->timeout, 0u);
    const std::string hidden = process_installation().locks() + "/.dispatcher.slave." + std::to_string(getpid());
    struct stat st;
    EXPECT_NE(lstat(hidden.c_str(), &st), 0);
    EXPECT_STREQ(comm_get_queue_dir(), (process_installation().locks() + "/").c_str());
}

TEST_F(Packets, SendsRefusePayloadsBeyondThePacketBounds) {
    std::vector<char> big(4498, 'a');
    EXPECT_EQ(comm_send_packet_master(TRACE_SENT, big.data(), 4498), -1);
    const int fd = 0;
    EXPECT_EQ(comm_send_packet_fd_master(REHANDOFF, big.data(), 1022, &fd), -1);
    EXPECT_EQ(comm_send_packet_master(TRACE_SENT, big.data(), 4497), 4500);
    const auto p = got(1);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].bytes.size(), 4500u);
}

TEST_F(Packets, IncomingBringsANonBlockingDescriptorReadyInTheSocketLayer) {
    ASSERT_EQ(peer_->command("mode tls"), "ok");
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(peer_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);

    unsigned char buf[400];
    int fd = 99;
    ASSERT_EQ(comm_read_packet_master(buf, sizeof buf, &fd), 5);
    EXPECT_EQ(buf[0], INCOMING_TLS);
    int32_t index;
    std::memcpy(&index, buf + 1, 4);
    EXPECT_EQ(index, 1);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(wkt_context(fd)->disp_conn, -1);
    EXPECT_FALSE(wkt_context(fd)->trace);

    // It is the client's connection.
    ASSERT_EQ(write(client, "hi", 2), 2);
    char two[2];
    EXPECT_EQ(wkt_recv(fd, two, 2, 0), 2);
    EXPECT_EQ(std::string(two, 2), "hi");
    wkt_close(fd);
    close(client);
}

TEST_F(Packets, PacketTooLargeForTheBufferStaysInTheSocket) {
    const bytes text(297, 'c');
    ASSERT_EQ(peer_->command("send 41 " + hex(text)), "ok");
    unsigned char buf[400];
    int fd;
    EXPECT_EQ(comm_read_packet_master(buf, 256, &fd), -1);
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(comm_read_packet_master(buf, sizeof buf, &fd), 298);
    EXPECT_EQ(buf[0], CERT_PUBLIC);
    EXPECT_EQ(bytes(buf + 1, buf + 298), text);
}

TEST_F(Packets, PacketsSentByteByByteAreReadWhole) {
    const bytes bits = cat({{7, 0, TLS_BITS}, le32(128)});
    const bytes cipher = {9, 0, TLS_CIPHERS, 'H', 'I', 'G', 'H', '!', 'x'};
    ASSERT_EQ(peer_->command("bytewise " + hex(cat({bits, cipher}))), "ok");
    unsigned char buf[400];
    int fd;
    ASSERT_EQ(comm_read_packet_master(buf, sizeof buf, &fd), 5);
    EXPECT_EQ(bytes(buf, buf + 5), bytes(bits.begin() + 2, bits.end()));
    ASSERT_EQ(comm_read_packet_master(buf, sizeof buf, &fd), 7);
    EXPECT_EQ(bytes(buf, buf + 7), bytes(cipher.begin() + 2, cipher.end()));

    // A first piece of one byte that carries the descriptor cannot be
    // peeked past: the length is read, and the rest gathered.
    ASSERT_EQ(peer_->command("fdsraw 1 07"), "ok");
    ASSERT_EQ(peer_->command("raw 002202000000"), "ok");
    ASSERT_EQ(comm_read_packet_master(buf, sizeof buf, &fd), 5);
    EXPECT_EQ(bytes(buf, buf + 5), bytes({INCOMING, 2, 0, 0, 0}));
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

TEST_F(Packets, LengthsWithoutACommandOrBeyondTheBoundAreProtocolErrors) {
    for (const char *raw : {"0000", "0100", "0200", "951121"}) {
        SCOPED_TRACE(raw);
        MasterPeer peer(process_installation().locks());
        ASSERT_TRUE(peer.started());
        const int sd = comm_connect("dispatcher");
        ASSERT_GE(sd, 0);
        ASSERT_TRUE(vorl::test::wait_until([&] { return peer.command("workers") == "ok 1"; }));
        ASSERT_EQ(peer.command(std::string("raw ") + raw), "ok");
        unsigned char buf[8000];
        int fd;
        EXPECT_EQ(comm_read_packet(sd, buf, sizeof buf, &fd), -1);
        comm_close(sd);
    }
}

TEST_F(Packets, EndOfStreamInsideOrBeforeAPacketFails) {
    ASSERT_EQ(peer_->command("raw 0a0021"), "ok");
    ASSERT_EQ(peer_->command("hangup"), "ok");
    unsigned char buf[400];
    int fd;
    EXPECT_EQ(comm_read_packet_master(buf, sizeof buf, &fd), -1);
    EXPECT_EQ(comm_read_packet_master(buf, sizeof buf, &fd), -1);
}

TEST_F(Packets, DescriptorsNobodyAskedForAreClosed) {
    unsigned char buf[400];
    const int before = open_descriptors();
    struct Case {
        const char *command;
        int read_fd_back;  // pass an address for the descriptor
        int expect_kept;
    } cases[] = {
        {"fds 35 1", 1, 0},           // SHUTDOWN does not carry one
        {"fds 34 3 01000000", 1, 1},  // one of three kept
        {"fds 34 1 01000000", 0, 0},  // the caller did not ask
        {"fds 34 0 01000000", 1, 0},  // an INCOMING without one
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(peer_->command(c.command), "ok");
        int fd = 77;
        EXPECT_GT(comm_read_packet_master(buf, sizeof buf, c.read_fd_back ? &fd : nullptr), 0);
        if (!c.read_fd_back) continue;
        EXPECT_EQ(fd >= 0, c.expect_kept == 1);
        EXPECT_EQ(open_descriptors(), before + c.expect_kept);
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Packets, SendersOfManyThreadsNeverInterleave) {
    constexpr int kThreads = 8, kEach = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const std::vector<unsigned char> payload(static_cast<size_t>(1 + (i * 37 + t * 101) % 4000),
                                                         static_cast<unsigned char>(t));
                comm_send_packet_master(TRACE_SENT, payload.data(), static_cast<int>(payload.size()));
            }
        });
    for (auto &t : threads) t.join();
    const auto p = got(kThreads * kEach);
    ASSERT_EQ(p.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto &packet : p) {
        ASSERT_EQ(packet.command(), TRACE_SENT);
        for (size_t i = 3; i < packet.bytes.size(); ++i) ASSERT_EQ(packet.bytes[i], packet.bytes[3]);
    }
}

TEST(PacketsConnect, MasterOfAnotherUserIsNotServed) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
    const std::string locks = process_installation().locks();
    for (std::string dir = locks; dir.size() > 1; dir = dir.substr(0, dir.rfind('/'))) chmod(dir.c_str(), 0755);
    chmod(locks.c_str(), 0777);
    MasterPeer peer(locks, 65534);
    VORL_REQUIRE_PEER(peer.started(), "dispatcher master peer as user 65534");
    EXPECT_EQ(comm_connect("dispatcher"), -1);  // opens the debug stream for its line
    const int before = open_descriptors();
    EXPECT_EQ(comm_connect("dispatcher"), -1);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(PacketsConnect, NoMasterListeningFails) {
    process_installation();
    EXPECT_EQ(comm_connect("dispatcher"), -1);
    EXPECT_EQ(comm_connect_master("dispatcher"), -1);
    EXPECT_EQ(master_socket, -1);
}

TEST(PacketsConnect, LocksDirectoryWithoutSlashGetsExactlyOne) {
    vorl::test::Installation inst;
    inst.set_tailor("VORL_LOCKS", inst.locks());
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
    EXPECT_STREQ(comm_get_queue_dir(), (inst.locks() + "/").c_str());
    MasterPeer peer(inst.locks());
    ASSERT_TRUE(peer.started());
    const int sd = comm_connect("dispatcher");
    EXPECT_GE(sd, 0);
    if (sd >= 0) comm_close(sd);
}

}  // namespace
