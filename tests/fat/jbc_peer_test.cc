// jbc_peer_test.cc - the job controller test peer itself, spoken to with
// plain sockets (no routine of the library): the hello and its checksum,
// an add, get and delete, a G that waits while the main connection is
// served, the decoded wake-up datagram and the control FIFO; and the socat
// script's exact bytes both ways.  It is also the smoke test that the peers
// and the kit's helper run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/jbc_peer.h"
#include "support/testkit.h"

namespace {

using vorl::test::find_program;
using vorl::test::Installation;
using vorl::test::JbcPeer;
using vorl::test::Peer;
using vorl::test::read_file;
using vorl::test::TempDir;
using vorl::test::wait_until;

// Negative, so the minus sign has to be carried through both the configuration file and the
// checksum text.
constexpr int32_t kSecret = -7;

// 32-bit FNV-1a, written here again from its definition.
uint32_t fnv1a(const std::string &text) {
    // An empty text returns this start value unchanged.
    uint32_t h = 2166136261u;
    // The XOR comes before the multiplication; the other order is a different hash. The unsigned
    // type keeps bytes above 127 from being sign-extended, and the product wraps modulo 2^32.
    for (unsigned char b : text) h = (h ^ b) * 16777619u;
    return h;
}

// The secret goes into the checksum but not into the line. For 'h', "42" and "l" the hashed text
// is "h:-7:42:l", while the line sent is "h:42:l:" and the sum in decimal.
std::string hello(char letter, const std::string &pid, const std::string &channel, int32_t secret = kSecret) {
    const std::string sum = std::to_string(fnv1a(std::string(1, letter) + ":" + std::to_string(secret) + ":" + pid +
                                                 ":" + channel));
    return std::string(1, letter) + ":" + pid + ":" + channel + ":" + sum;
}

// One loopback connection to the peer: a line out, a line back (the wait
// for it is a poll with a time-out, never a sleep).
class Client {
  public:
    // ASSERT macros cannot be used in a constructor, so a failed connect is only recorded.
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
    }
    ~Client() { close(fd_); }
    void send_line(const std::string &text) {
        const std::string bytes = text + "\n";
        // MSG_NOSIGNAL turns a send to a closed connection into an error; otherwise SIGPIPE would
        // end the whole test program.
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // The next line without its LF; "<closed>" when the peer closed first.
    std::string line(int timeout_ms = 10000) {
        std::string text;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // The time-out applies to each byte, not to the whole line.
            if (poll(&p, 1, timeout_ms) != 1) return "<timed out>";
            char b;
            // Reading single bytes takes nothing beyond the LF, so the next call starts at the
            // next reply line. A close in the middle of a line returns the part already read.
            if (recv(fd_, &b, 1, 0) != 1) return text.empty() ? "<closed>" : text;
            if (b == '\n') return text;
            text += b;
        }
    }
    // Returns the first line only; for a listing, fetch the rest with line().
    std::string ask(const std::string &text) {
        send_line(text);
        return line();
    }

  private:
    int fd_ = -1;
};

class JbcPeerSelf : public ::testing::Test {
  protected:
    void SetUp() override { VORL_REQUIRE_PEER(peer_.started(), peer_.why()); }
    // Must be declared before peer_, which is constructed with it and has to be destroyed first.
    Installation inst_;
    // The channels the peer knows; a hello for another name is answered "Z".
    JbcPeer peer_{inst_, {"l", "tcp_local"}, kSecret};
};

TEST(JbcPeerChecksum, TheWrittenExampleHolds) {
    // The README's worked example.
    EXPECT_EQ(fnv1a("h:0:1234:l"), 253843379u);
}

TEST_F(JbcPeerSelf, WritesTheClientsConfigurationAndTailorOption) {
    EXPECT_EQ(read_file(inst_.table() + "/job_controller.cnf"),
              "tcp_port=" + std::to_string(peer_.tcp_port()) + "\nsecret=-7\n");
    // The tailor file may hold other options, so it is searched; the configuration file is
    // compared as a whole.
    EXPECT_NE(read_file(inst_.tailor_file()).find("VORL_JBC_SERVICE=127.0.0.1:" + std::to_string(peer_.udp_port())),
              std::string::npos);
}

TEST_F(JbcPeerSelf, HelloIsJudgedByItsChecksumAndChannel) {
    // The fifth case joins "h:43:" to the channel and checksum of a hello for 42, so only the pid
    // disagrees with the sum. A right checksum with an unknown channel gives "Z" and not "X".
    struct Case {
        std::string line, reply;
        bool kept;  // the connection stays open after the reply
    } cases[] = {
        {hello('h', "42", "l"), "h", true},
        {hello('H', "42", "tcp_local"), "H", true},
        {hello('H', "42", " "), "H", true},
        {hello('h', "42", "l", 0), "X", false},   // the checksum of another secret
        {hello('h', "43", "l").substr(0, 5) + hello('h', "42", "l").substr(5), "X", false},
        {hello('h', "42", "nosuch"), "Z", false},
        {"A:l:-1:ZZ01QX3R7K0000AB.00: :1: :3:100:0", "X", false},  // no hello first
    };
    for (auto &c : cases) {
        // A new connection for each case, as a refused hello ends its own.
        Client client(peer_.tcp_port());
        EXPECT_EQ(client.ask(c.line), c.reply) << c.line;
        if (c.kept) {
            EXPECT_EQ(client.ask("Q:l"), "Q") << c.line;
            // Undoes the Q, so the next case finds the channel as before.
            EXPECT_EQ(client.ask("q:l"), "q") << c.line;
        } else {
            EXPECT_EQ(client.line(), "<closed>") << c.line;
        }
    }
}

TEST_F(JbcPeerSelf, AddGetDeleteRoundTrip) {
    // Fixes the creation time, and the due time of a message added without one.
    ASSERT_TRUE(peer_.control("clock 1700000000"));
    Client client(peer_.tcp_port());
    ASSERT_EQ(client.ask(hello('h', "42", "l")), "h");
    // The last field is the expiry. With no due time after it, the message is due at the clock's
    // 1700000000, as the F reply shows; the next add has expiry 0 and a due time far ahead.
    EXPECT_EQ(client.ask("A:tcp_local:7:ZZ01QX3R7K0000AB.00:mx.example:2:owner:3:1234:1700086400"), "A");
    EXPECT_EQ(client.ask("A:tcp_local:7:ZZ01QX3R7K0000AC.00:mx.example:1: :3:10:0:1800000000"), "A");
    EXPECT_EQ(client.ask("F:tcp_local: :N"), "F:7:ZZ01QX3R7K0000AB.00:N:2:owner:3:1234:1700000000:0:1700000000:1700086400");
    EXPECT_EQ(client.ask("F:tcp_local: :N"), "F");  // reserved, and the second is not due
    EXPECT_EQ(client.ask("D:tcp_local:7:ZZ01QX3R7K0000AB.00"), "D");
    // Only the second message is left after the delete. The last four fields are creation, last,
    // due and expiry.
    EXPECT_EQ(client.ask("M:tcp_local"), "M:mx.example:7:ZZ01QX3R7K0000AC.00:N:1: :3:10:1700000000:0:1800000000:0");
    EXPECT_EQ(client.line(), "M");
    EXPECT_EQ(client.ask("F:nosuch: :N"), "Z");
    EXPECT_EQ(peer_.received().front(), hello('h', "42", "l"));
    // Entry 0 is the answer to the hello, so entry 1 belongs to the first add.
    EXPECT_EQ(peer_.sent_to(1)[1], "A");
}

TEST_F(JbcPeerSelf, GWaitsWhileTheMainConnectionIsServed) {
    // The waiting client connects first, because the transcript is searched for connection 1
    // below.
    Client waiting(peer_.tcp_port()), main(peer_.tcp_port());
    ASSERT_EQ(waiting.ask(hello('H', "42", " ")), "H");
    ASSERT_EQ(main.ask(hello('h', "42", "l")), "h");
    waiting.send_line("G: :30:N:1");
    // Without this, the add could be served before G arrives, and G would not have waited at all.
    ASSERT_TRUE(peer_.wait_for("1> G: :30:N:1"));
    EXPECT_EQ(main.ask("A:l:-1:ZZ01QX3R7K0000AB.00:relay.example:1: :3:10:0"), "A");
    // The add on the other connection releases the waiting G, with the host, a count of 1 and the
    // queue letter.
    EXPECT_EQ(waiting.line(), "G:relay.example:1:N");
    EXPECT_EQ(waiting.ask("G:l:0:N:1"), "G:relay.example:1:N");  // G reserves nothing
}

TEST_F(JbcPeerSelf, WakeUpDatagramBecomesOneJsonLine) {
    // queue name "q", start id "", name filter "*.00", after text "+1".
    const std::string strings = std::string("q\0\0*.00\0+1\0", 11);
    // The fixed part is nine 4-byte numbers, a 32-byte channel and a 23-byte time: 36 + 32 + 23 =
    // 91. The strings add 11, so the length is 102.
    std::vector<unsigned char> d(91 + strings.size(), 0);
    // The last four are offsets into the strings: "q" and its zero take 0 and 1, the empty start
    // id is at 2, "*.00" at 3 and "+1" at 8.
    const int32_t fields[9] = {static_cast<int32_t>(d.size()), 1, 5, 0, 999, 0, 2, 3, 8};
    for (int i = 0; i < 9; ++i)
        for (int b = 0; b < 4; ++b) d[4 * i + b] = static_cast<unsigned char>(static_cast<uint32_t>(fields[i]) >> (8 * b));
    // The channel is padded with blanks, not zeros, and the JSON keeps the padding.
    std::memset(&d[36], ' ', 32);
    std::memcpy(&d[36], "tcp_local", 9);
    std::memcpy(&d[68], "28-DEC-2026 14:11:36.00", 23);
    std::memcpy(&d[91], strings.data(), strings.size());
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(peer_.udp_port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // The same datagram cut to 50 bytes: its length field still says 102, and it must yield an
    // error line.
    sendto(s, d.data(), 50, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(s);
    // Datagrams get no reply, so the transcript is the only sign that both were handled.
    ASSERT_TRUE(peer_.wait_for([](const JbcPeer::Lines &l) {
        int n = 0;
        for (auto &x : l) n += x.rfind("udp ", 0) == 0;
        return n == 2;
    }));
    const auto udp = peer_.udp();
    EXPECT_EQ(udp[0], "{\"length\":102,\"dopoll\":1,\"numberofjobs\":5,\"min_prio\":0,\"max_prio\":999,"
                      "\"offsets\":[0,2,3,8],\"chancode\":\"tcp_local                       \","
                      "\"start_time\":\"28-DEC-2026 14:11:36.00\",\"queuename\":\"q\",\"start_id\":\"\","
                      "\"name_filter\":\"*.00\",\"aftertime\":\"+1\"}");
    EXPECT_EQ(udp[1].rfind("{\"error\":", 0), 0u) << udp[1];
}

TEST_F(JbcPeerSelf, ControlCommandsAreAcknowledgedOnceArmed) {
    Client client(peer_.tcp_port());
    ASSERT_EQ(client.ask(hello('h', "42", "l")), "h");
    // Replaces the answer to the next command only; C is answered normally again.
    ASSERT_TRUE(peer_.control("reply ?gar\\bage"));
    EXPECT_EQ(client.ask("Q:l"), "?gar\\bage");
    EXPECT_EQ(client.ask("C:"), "C:l:E");  // the replaced Q held nothing
    EXPECT_EQ(client.line(), "C:tcp_local:E");
    EXPECT_EQ(client.line(), "C");
    EXPECT_FALSE(peer_.control("drop-after 0"));
    EXPECT_TRUE(peer_.wait_for("ctl error drop-after 0"));
    // The transcript writes the backslash as \x5c, while the client received the plain byte.
    EXPECT_TRUE(peer_.wait_for("ctl reply ?gar\\x5cbage"));
    ASSERT_TRUE(peer_.control("drop-after 1"));
    client.send_line("S:l");
    // The command is read but not answered; the client sees only the close.
    EXPECT_EQ(client.line(), "<closed>");
}

TEST(JbcSocatPeer, KeepsTheBytesBothWays) {
    VORL_REQUIRE_PEER(!find_program("socat").empty(), "socat is not installed (scripts/setup-packages)");
    TempDir dir;
    const std::string replies = dir.write("replies", "h\nA\nEXTRA\n");
    Peer socat({VORL_JBC_SOCAT_PEER, dir.file("port"), dir.file("received"), replies}, dir.file("output"));
    // The port file is the sign of readiness, and it must have content before stoi reads it.
    ASSERT_TRUE(socat.wait_ready([&] { return !read_file(dir.file("port")).empty(); }))
        << read_file(dir.file("output"));
    Client client(std::stoi(read_file(dir.file("port"))));
    // The CR is sent on purpose: it must turn up unchanged in the received file. All three reply
    // lines come back although only one line is sent.
    EXPECT_EQ(client.ask("h:1:l:2\r"), "h");
    EXPECT_EQ(client.line(), "A");
    EXPECT_EQ(client.line(), "EXTRA");
    // Another process writes this file, so its content is polled for instead of read once.
    EXPECT_TRUE(wait_until([&] { return read_file(dir.file("received")) == "h:1:l:2\r\n"; }))
        << read_file(dir.file("received"));
}

}  // namespace
