// fat_connection_test.cc - the client's connections: hellos and their
// key, re-connection and its one retry, faulty replies, the receive
// time-out, the option file read again after FAT_Close, the masked trace,
// and the bytes on the wire as a second, byte-level peer sees them.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "fat_fixture.h"
#include "os/fixed_paths.h"
#include "support/debug_capture.h"

namespace vorl::test {
namespace {

using namespace std::chrono_literals;

const std::string kNetError = "Problem communicating with the job controller\nVORL__NET, network error\n";
const std::string kReplyError = "Problem communicating with the job controller\nVORL__RPLY, bad reply code\n";

// A negative key: the hello's checksum takes it in signed decimal.
class FatConnection : public FatPeerTest {
  protected:
    int32_t secret() const override { return -42; }

    void write_options(int port, int32_t secret) {
        inst_.write_table("job_controller.cnf",
                          "tcp_port=" + std::to_string(port) + "\nsecret=" + std::to_string(secret) + "\n");
    }
    bool closed(int conn) const { return peer_->wait_for("close " + std::to_string(conn)); }
};

TEST_F(FatConnection, ACloseBetweenCallsGoesUnnoticed) {
    ASSERT_EQ(FAT_Hold("l", 0), 178028571);
    arm("close-all");
    ASSERT_TRUE(closed(1));
    EXPECT_EQ(FAT_Release("l", 0), 178028571);
    EXPECT_EQ(err_.take(), "");
    EXPECT_EQ(commands(), (std::vector<std::string>{"Q:l", "q:l"}));
    EXPECT_EQ(peer_->lines_from(2).size(), 2u);  // a hello and the command
}

TEST_F(FatConnection, OneRetryPerExchangeThenANetworkError) {
    ASSERT_EQ(FAT_Hold("l", 0), 178028571);
    // The command is dropped once: sent again on a new connection.
    arm("drop-after 1");
    EXPECT_EQ(FAT_Release("l", 0), 178028571);
    EXPECT_EQ(err_.take(), "");
    EXPECT_EQ(peer_->lines_from(1).back(), "q:l");
    EXPECT_EQ(peer_->lines_from(2).back(), "q:l");
    // Dropped twice (the command, then the hello or the command again).
    arm("drop-after 1");
    arm("drop-after 1");
    EXPECT_EQ(FAT_Release("l", 0), 178029050);
    EXPECT_EQ(err_.take(), kNetError);
    // The job controller gone: the connect fails.
    peer_->stop();
    EXPECT_EQ(FAT_Hold("l", 0), 178029050);
    EXPECT_EQ(err_.take(), kNetError);
}

TEST_F(FatConnection, FaultyRepliesAreJudgedAndLeaveTheNextExchangeAlone) {
    ASSERT_EQ(add("ZZ01QX3R7K0000AB.00"), 178028571);
    FAT_QueueType_t qt = FAT_NORMAL;
    int32_t n = 0;
    os_system_time t = 0;
    char name[FAT_FIELD_SIZE], owner[FAT_FIELD_SIZE];
    auto getwithhost = [&] {
        return FAT_GetWithHost("l", 0, nullptr, 0, &qt, &n, name, &n, &n, owner, &n, &n, &n, &t, &t, &t, &t);
    };
    struct Fault {
        std::string control;
        std::function<int32_t()> call;
        int32_t status;
    };
    const Fault faults[] = {
        {"cut-f", getwithhost, 178029170},
        {"long-line 300", [] { return FAT_Hold("l", 0); }, 178028571},
        {"reply ?garbage", [] { return FAT_Hold("l", 0); }, 178029178},
        {"split-reply", [] { return FAT_Hold("l", 0); }, 178028571},
        {"delay 300", [] { return FAT_Hold("l", 0); }, 178028571},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.control);
        arm(f.control);
        EXPECT_EQ(f.call(), f.status);
        peer_->clear_mark();
        EXPECT_EQ(FAT_Release("l", 0), 178028571);
        EXPECT_EQ(commands(), std::vector<std::string>{"q:l"});
    }
    EXPECT_EQ(err_.take(), "");
    // Nothing past a reply's line feed is taken: the extra line is the
    // reply of the next exchange.
    arm("extra-after-reply EXTRA");
    EXPECT_EQ(FAT_Hold("l", 0), 178028571);
    EXPECT_EQ(FAT_Release("l", 0), 178029178);
    EXPECT_EQ(err_.take(), "");
}

TEST_F(FatConnection, ANoReplyWithinTheTimeOutIsAFailedRead) {
    vorl::fat::set_receive_timeout_for_test(300ms);
    ASSERT_EQ(FAT_Hold("l", 0), 178028571);
    // Once: the exchange is made again on a new connection.
    arm("delay 3000");
    EXPECT_EQ(FAT_Release("l", 0), 178028571);
    EXPECT_EQ(peer_->lines_from(2).back(), "q:l");
    EXPECT_EQ(err_.take(), "");
    // Twice: a network error.
    arm("delay 3000");
    arm("delay 3000");
    EXPECT_EQ(FAT_Release("l", 0), 178029050);
    EXPECT_EQ(err_.take(), kNetError);
}

TEST_F(FatConnection, RefusedHellosAndTheOptionFileReadAgainAfterClose) {
    ASSERT_EQ(FAT_Hold("l", 0), 178028571);
    const int port = peer_->tcp_port();
    // A wrong key is refused ("X"), the right one read again after FAT_Close.
    FAT_Close();
    write_options(port, 7);
    EXPECT_EQ(FAT_Hold("l", 0), 178029178);
    EXPECT_EQ(err_.take(), kReplyError);
    EXPECT_EQ(FAT_Hold("l", 0), 178029178);  // the refused connection is gone: hello again, refused again
    FAT_Close();
    write_options(free_port(), -42);
    EXPECT_EQ(FAT_Hold("l", 0), 178029050);
    FAT_Close();
    write_options(port, -42);
    EXPECT_EQ(FAT_Hold("l", 0), 178028571);
    // A hello refused by the job controller's choice, and one naming a
    // channel it does not know.
    arm("close-all");
    arm("refuse-hello");
    err_.take();
    EXPECT_EQ(FAT_Hold("l", 0), 178029178);
    EXPECT_EQ(err_.take(), kReplyError);
    FAT_Close();
    EXPECT_EQ(FAT_Hold("nosuch", 0), 178029298);
    EXPECT_EQ(err_.take(), "Problem communicating with the job controller\nVORL__NOCHANNEL, cannot find channel\n");
    // The peer's answers, as its transcript shows them once written.
    for (const char *answer : {"X", "Z"})
        EXPECT_TRUE(peer_->wait_for([answer](const JbcPeer::Lines &lines) {
            return std::any_of(lines.begin(), lines.end(), [answer](const std::string &l) {
                return l.size() > 3 && l.substr(l.find(' ') + 1) == answer && l[l.find(' ') - 1] == '<';
            });
        })) << answer;
}

class FatTrace : public FatConnection {
  protected:
    JbcPeerOptions options() const override {
        JbcPeerOptions o;
        o.debug = 0x10;
        return o;
    }
};

TEST_F(FatTrace, TheTraceMasksTheHelloChecksum) {
    debug_capture debug;
    ASSERT_EQ(FAT_Hold("l", 0), 178028571);
    const std::string hello = hellos().at(0);
    const std::string sum = hello.substr(hello.rfind(':') + 1);
    const std::string text = debug.text();
    EXPECT_NE(text.find("api:init: job controller server is at 127.0.0.1, port " + std::to_string(peer_->tcp_port())),
              std::string::npos);
    EXPECT_NE(text.find("api:hello: sending h:" + pid_text() + ":l:*****"), std::string::npos) << text;
    EXPECT_NE(text.find("api:converse: sending Q:l"), std::string::npos) << text;
    EXPECT_EQ(text.find(sum), std::string::npos) << text;
}

TEST_F(FatTrace, ThreadsMakingTheirFirstCallTogetherInitialiseOnce) {
    debug_capture debug;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { good += FAT_Hold("l", 0) == 178028571 ? 1 : 0; });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(good.load(), 8);
    const std::string text = debug.text();
    size_t inits = 0;
    for (size_t at = 0; (at = text.find("api:init:", at)) != std::string::npos; ++at) ++inits;
    EXPECT_EQ(inits, 1u) << text;
    EXPECT_EQ(hellos().size(), 1u);
    EXPECT_EQ(commands().size(), 8u);
}

// The byte-level peer: socat hands out the replies of a file at once and
// keeps every byte it receives.
TEST(FatWire, OneHelloAndOneCommandAreTheExactBytes) {
    const std::string socat = find_program("socat");
    VORL_REQUIRE_PEER(!socat.empty(), "socat");
    TempDir dir;
    Installation inst;
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
    reload_tailor();
    const std::string replies = dir.write("replies", "h\nQ\nEXTRA\n");
    Peer peer({VORL_JBC_SOCAT_PEER, dir.file("port"), dir.file("received"), replies});
    ASSERT_TRUE(peer.wait_ready([&] { return !read_file(dir.file("port")).empty(); }));
    inst.write_table("job_controller.cnf", "tcp_port=" + read_file(dir.file("port")) + "secret=5\n");
    EXPECT_EQ(FAT_Hold("l", 0), 178028571);
    EXPECT_EQ(FAT_Release("l", 0), 178029178);  // it reads EXTRA, left behind by the hello and Q
    FAT_Close();
    const std::string hello_text = "h:5:" + std::to_string(getpid()) + ":l";
    const std::string sum = run_command(
        "python3 -c 'import sys\nh=2166136261\nfor b in sys.argv[1].encode(): h=((h^b)*16777619)&0xffffffff\n"
        "print(h, end=\"\")' '" + hello_text + "'");
    const std::string expected = "h:" + std::to_string(getpid()) + ":l:" + sum + "\nQ:l\nq:l\n";
    EXPECT_TRUE(wait_until([&] { return read_file(dir.file("received")).size() >= expected.size(); }));
    EXPECT_EQ(read_file(dir.file("received")), expected);
    peer.stop();
}

}  // namespace
}  // namespace vorl::test
