// queue_cache_job_controller_test.cc - the queue cache kept by the job
// controller (queue cache mode 2), against the job controller test peer
// (tests/peers/jbc): the lines the announcements send, and the files and
// time texts a channel program is handed.
//
// Expected time texts come from date(1), not from the library's own
// formatter: "%e-%b-%Y %H:%M:%S" and three blanks.
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/debug_capture.h"
#include "support/jbc_peer.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/time.h"
#include "vorl/queue_cache.h"

namespace {

using vorl::test::debug_capture;
using vorl::test::Installation;
using vorl::test::JbcPeer;
using vorl::test::read_file;
using vorl::test::shell_line;
using vorl::test::vs;

// A moment of the peer's clock and of the texts sent, and its listing
// time stamp as date(1) writes it.
constexpr os_system_time kNow = 1700000000;
constexpr os_system_time kDeferred = 1700003600;
constexpr os_system_time kExpiry = 1700086400;

std::string stamp(os_system_time t) {
    return shell_line("date -d @" + std::to_string(t) + " '+%e-%b-%Y %H:%M:%S'") + "   ";
}

std::string padded(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

std::string text(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

// The lines the peer received after the hellos.
std::vector<std::string> commands(const JbcPeer &peer) {
    std::vector<std::string> out;
    for (const std::string &line : peer.received())
        if (line.rfind("h:", 0) != 0 && line.rfind("H:", 0) != 0) out.push_back(line);
    return out;
}

// Waits until the peer has answered a command with its letter.
bool answered(const JbcPeer &peer, char letter) {
    const std::regex reply("[0-9]+< " + std::string(1, letter));
    return peer.wait_for([&reply](const JbcPeer::Lines &lines) {
        for (const std::string &l : lines)
            if (std::regex_match(l, reply)) return true;
        return false;
    });
}

class QueueCacheJobController : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        // A channel whose files wait for their deferral time.
        const std::string cnf = read_file(inst_.table() + "/vorl.cnf");
        inst_.write_table("vorl.cnf", cnf + "\ntcp_defer smtp deferred\ntcp-defer-daemon.site-a.example\n");
        ASSERT_TRUE(vorl::test::start_configuration());
        peer_ = std::make_unique<JbcPeer>(inst_, std::vector<std::string>{"l", "tcp_local", "tcp_defer", "unlisted"});
        queue_ = inst_.queue() + "/";
        os_environment.queue_cache_mode = 2;
        os_environment.debug = TRUE;
    }
    void TearDown() override { os_environment.debug = FALSE; }

    // Announces a file as the enqueue side does.
    void put(const std::string &channel, const std::string &path, int32_t subdir, const std::string &host,
             const std::string &after_text = "") {
        const vstring file = vs(path), owner = vs("someone@example.org"), system = vs(host);
        const std::string chan = padded(channel, 32), expiry = padded(stamp(kExpiry), 23),
                          deferred = padded(stamp(kDeferred), 23);
        const message_information info{1234, 7, 0};
        shortvstring after{};
        after.length = static_cast<int32_t>(after_text.size());
        memcpy(after.body, after_text.data(), after_text.size());
        os_mm_put_outbound(chan.c_str(), &file, subdir, &owner, &system, 2, 4, expiry.c_str(), deferred.c_str(),
                           nullptr, &info, &after, nullptr);
    }

    Installation inst_;
    std::unique_ptr<JbcPeer> peer_;
    std::string queue_;
    debug_capture trace_;
};

#define REQUIRE_JOB_CONTROLLER() VORL_REQUIRE_PEER(peer_->started(), peer_->why())

TEST_F(QueueCacheJobController, PutSendsTheAddLine) {
    REQUIRE_JOB_CONTROLLER();
    const std::string name = "ZZ0123456789ABCD.00", e = std::to_string(kExpiry), d = std::to_string(kDeferred);
    const std::string tail = ":2:someone@example.org:4:1234:" + e;
    struct Case {
        const char *channel;
        std::string path;
        int32_t subdir;
        const char *host, *after_text;
        std::string line;
    } cases[] = {
        // The caller's channel and subdirectory.
        {"tcp_local", queue_ + "tcp_local/005/" + name, 5, "mx.example", "",
         "A:tcp_local:5:" + name + ":mx.example" + tail},
        // No channel: channel and subdirectory from the path.
        {"", queue_ + "tcp_local/017/" + name, -1, "mx.example", "", "A:tcp_local:17:" + name + ":mx.example" + tail},
        // No subdirectory (-2): both from the path.
        {"l", queue_ + "tcp_local/" + name, -2, "mx.example", "", "A:tcp_local:-1:" + name + ":mx.example" + tail},
        // No host: a single blank.
        {"tcp_local", queue_ + "tcp_local/" + name, -1, "", "", "A:tcp_local:-1:" + name + ": " + tail},
        // A deferred channel waits for the deferral time.
        {"tcp_defer", queue_ + "tcp_defer/" + name, -1, "mx.example", "PT1H",
         "A:tcp_defer:-1:" + name + ":mx.example" + tail + ":" + d},
        // The channel's after text otherwise.
        {"tcp_local", queue_ + "tcp_local/" + name, -1, "mx.example", "PT1H",
         "A:tcp_local:-1:" + name + ":mx.example" + tail + ":+PT1H"},
        // A channel the configuration does not know: due at once.
        {"unlisted", queue_ + "unlisted/" + name, -1, "mx.example", "", "A:unlisted:-1:" + name + ":mx.example" + tail},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        peer_->clear_mark();
        put(c.channel, c.path, c.subdir, c.host, c.after_text);
        ASSERT_TRUE(answered(*peer_, 'A'));
        EXPECT_EQ(commands(*peer_), std::vector<std::string>{c.line});
    }
    EXPECT_EQ(trace_.text().find("FAT_Add returned"), std::string::npos);
}

TEST_F(QueueCacheJobController, GetHandsOutFullPathsAndTimeTexts) {
    REQUIRE_JOB_CONTROLLER();
    ASSERT_TRUE(peer_->control("clock " + std::to_string(kNow)));
    const std::string first = "ZZ0123456789ABCD.00", second = "ZZ0123456789ABCE.1F";
    put("tcp_local", queue_ + "tcp_local/005/" + first, 5, "mx.example");
    put("tcp_local", queue_ + "tcp_local/" + second, -1, "mx.example");

    os_queue_cache_context *ctx = nullptr;
    const std::string chan = padded("tcp_local", 32), user = padded("", 36);
    os_qu_init_outbound(&ctx, chan.c_str(), user.c_str(), TRUE, FALSE, FALSE, 0, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    struct Expected {
        std::string path;
    } expected[] = {{queue_ + "tcp_local/005/" + first}, {queue_ + "tcp_local/" + second}};
    for (const Expected &x : expected) {
        vstring filename{}, username{}, system = vs("untouched");
        char creation[23], expiry[23], deferred[23], last_try[23];
        int32_t rcpts = -1, prio = -1;
        message_information info{-1, -1, 99};
        // cache_maxfiles 0 ends nothing here: the job controller decides.
        ASSERT_EQ(os_qu_get_outbound(&ctx, &filename, &username, &system, creation, expiry, deferred, last_try,
                                     &rcpts, &prio, nullptr, &info),
                  9);
        EXPECT_EQ(text(filename), x.path);
        EXPECT_EQ(filename.body[filename.length], '\0');
        EXPECT_EQ(text(username), "someone@example.org");
        EXPECT_EQ(text(system), "untouched");
        EXPECT_EQ(std::string(creation, 23), stamp(kNow));
        EXPECT_EQ(std::string(last_try, 23), stamp(0));  // the text of time 0, not blanks
        EXPECT_EQ(std::string(deferred, 23), stamp(kNow));
        EXPECT_EQ(std::string(expiry, 23), stamp(kExpiry));
        EXPECT_EQ(rcpts, 2);
        EXPECT_EQ(prio, 4);
        EXPECT_EQ(info.bc, 1234);
        EXPECT_EQ(info.wc, -1);
        EXPECT_EQ(info.backoff, 99u);
    }
    // Both are reserved now: none is due, and the context stays.
    vstring filename{};
    EXPECT_EQ(os_qu_get_outbound(&ctx, &filename, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
              201);
    EXPECT_NE(ctx, nullptr);
    const std::vector<std::string> sent = commands(*peer_);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[2], "a:tcp_local: ");  // service_all activates the channel
    EXPECT_EQ(sent.back(), "F:tcp_local: :N");
    os_qu_free_outbound(&ctx);
    EXPECT_EQ(ctx, nullptr);
}

// Whoever answers on the port names the file a privileged program opens:
// only a message file name in a subdirectory -1 to 999 is taken.
TEST_F(QueueCacheJobController, OnlyMessageFileNamesAreTaken) {
    REQUIRE_JOB_CONTROLLER();
    struct Case {
        const char *reply;
        const char *path;  // null: a failed get
    } cases[] = {
        {"F:7:ZZ0123456789ABCD.0A:N:1:o:3:10:0:0:0:0", "tcp_local/007/ZZ0123456789ABCD.0A"},
        {"F:-1:ZZ0123456789ABCD.0A:N:1:o:3:10:0:0:0:0", "tcp_local/ZZ0123456789ABCD.0A"},
        {"F:999:Z00123456789ABCD.FF:N:1:o:3:10:0:0:0:0", "tcp_local/999/Z00123456789ABCD.FF"},
        {"F:-1:../x:N:1:o:3:10:0:0:0:0", nullptr},
        {"F:-1:ZZ0123456789ABCDE.0A:N:1:o:3:10:0:0:0:0", nullptr},
        {"F:-1:ZZ0123456789ABC.0A:N:1:o:3:10:0:0:0:0", nullptr},
        {"F:1000:ZZ0123456789ABCD.0A:N:1:o:3:10:0:0:0:0", nullptr},
        {"F:-2:ZZ0123456789ABCD.0A:N:1:o:3:10:0:0:0:0", nullptr},
        {"F:-1:ZZ0123456789abcd.0A:N:1:o:3:10:0:0:0:0", nullptr},
        {"F:-1:ZZ0123456789ABCD.0a:N:1:o:3:10:0:0:0:0", nullptr},
        {"F:-1:ZZ0123456789ABCD/0A:N:1:o:3:10:0:0:0:0", nullptr},
    };
    os_queue_cache_context *ctx = nullptr;
    const std::string chan = padded("tcp_local", 32), user = padded("", 36);
    os_qu_init_outbound(&ctx, chan.c_str(), user.c_str(), FALSE, FALSE, FALSE, 10, nullptr, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        ASSERT_TRUE(peer_->control(std::string("reply ") + c.reply));
        vstring filename = vs("before");
        const int32_t rc = os_qu_get_outbound(&ctx, &filename, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(ctx, nullptr);
        if (c.path) {
            EXPECT_EQ(rc, 9);
            EXPECT_EQ(text(filename), queue_ + c.path);
        } else {
            EXPECT_EQ(rc, 201);
            EXPECT_EQ(text(filename), "before");
        }
    }
    EXPECT_NE(trace_.text().find("Invalid file name from the job controller -- entry ignored: -1 ../x"),
              std::string::npos);
    os_qu_free_outbound(&ctx);
}

TEST_F(QueueCacheJobController, DeleteAndChangeSendTheirLines) {
    REQUIRE_JOB_CONTROLLER();
    const std::string old_name = "ZZ0123456789ABCD.00", new_name = "ZY0123456789ABCD.00";
    const vstring in_subdir = vs(queue_ + "tcp_local/005/" + old_name), flat = vs(queue_ + "tcp_local/" + old_name),
                  renamed = vs(queue_ + "tcp_local/005/" + new_name);
    os_qu_delete_outbound(&in_subdir);
    os_qu_delete_outbound(&flat);
    const os_system_time before = os_get_time_since_epoch();
    os_qu_change_outbound(nullptr, &in_subdir, &renamed, -1, -1, 12345, nullptr);
    const os_system_time after = os_get_time_since_epoch();
    ASSERT_TRUE(answered(*peer_, 'R'));
    const std::vector<std::string> sent = commands(*peer_);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "D:tcp_local:5:" + old_name);
    EXPECT_EQ(sent[1], "D:tcp_local:-1:" + old_name);
    // Due four hours from now whatever the backoff, no expiry.
    const std::string prefix = "R:tcp_local:" + old_name + ":" + new_name + ":-1:-1:";
    ASSERT_EQ(sent[2].rfind(prefix, 0), 0u) << sent[2];
    ASSERT_EQ(sent[2].substr(sent[2].size() - 2), ":0");
    const auto due = static_cast<os_system_time>(std::stoul(sent[2].substr(prefix.size())));
    EXPECT_GE(due, before + 14400);
    EXPECT_LE(due, after + 14400);
}

}  // namespace
