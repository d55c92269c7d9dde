// The dispatcher debug output: selection by mask, the tagged writer's
// lines of 79 columns, tags, and the traces of locks and packets.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/debug_capture.h"
#include "vorl/dispatcher_packets.h"

namespace {

using vorl::test::debug_capture;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void tagged(uint32_t mask, const char *format, ...) __attribute__((format(printf, 2, 3)));
void tagged(uint32_t mask, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vDEBUG(mask, format, args);
    va_end(args);
}

class DispatcherDebug : public ::testing::Test {
  protected:
    void TearDown() override { dispatcher_DEBUG_set_level(0); }
    debug_capture out_;
};

TEST_F(DispatcherDebug, LinesAreWrittenWhenTheirMaskMeetsTheLevel) {
    dispatcher_DEBUG_set_level(0x20000);
    EXPECT_EQ(DEBUG_get_level(), 0x20000u);
    const struct {
        uint32_t mask;
        bool written;
    } cases[] = {{0x400, false}, {0x0, true}, {0x20000, true}, {0x20400, true}, {0x40000000, false}};
    for (const auto &c : cases) {
        dispatcher_DEBUG(c.mask, "line %x", c.mask);
        tagged(c.mask, "tagged %x", c.mask);
    }
    const auto lines = lines_of(out_.text());
    std::string all;
    for (const auto &l : lines) all += l + "\n";
    for (const auto &c : cases) {
        char plain[32], tag[32];
        snprintf(plain, sizeof plain, "line %x\n", c.mask);
        snprintf(tag, sizeof tag, "tagged %x\n", c.mask);
        EXPECT_EQ(all.find(plain) != std::string::npos, c.written) << plain;
        EXPECT_EQ(all.find(tag) != std::string::npos, c.written) << tag;
    }
    // The plain writer stamps its line with the date, the tagged one with the time and thread.
    EXPECT_TRUE(std::regex_search(all, std::regex(R"(\d{4} \d\d:\d\d:\d\d\.\d\d: line 0\n)")));
    EXPECT_TRUE(std::regex_search(all, std::regex(R"(\n\d\d:\d\d:\d\d\.\d\d \(   \d\): tagged 0\n)")));
}

TEST_F(DispatcherDebug, LongMessageWrapsInto79ColumnsLedBy20Blanks) {
    tagged(0, "%s", std::string(200, 'x').c_str());
    const auto lines = lines_of(out_.text());
    ASSERT_EQ(lines.size(), 4u);
    const size_t widths[] = {78, 78, 78, 46};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].size(), widths[i]) << i;
        if (i > 0) {
            EXPECT_EQ(lines[i].substr(0, 21), std::string(20, ' ') + "x");
        }
    }
    EXPECT_EQ(lines[0].substr(20), std::string(58, 'x'));
}

TEST_F(DispatcherDebug, LinesBreakAtABlankMoreThan20CharactersIn) {
    // Blanks at 25 and 40 of the stamped text: the line ends at the last one that fits.
    const std::string msg = std::string(5, 'a') + " " + std::string(14, 'b') + " " + std::string(50, 'c');
    tagged(0, "%s", msg.c_str());
    const auto lines = lines_of(out_.text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(20), std::string(5, 'a') + " " + std::string(14, 'b'));
    EXPECT_EQ(lines[1], std::string(20, ' ') + std::string(50, 'c'));
}

TEST_F(DispatcherDebug, ThreadTagIsRightAlignedAt79Columns) {
    dispatcher_DEBUG_set_tag("conn-%d", 7);
    tagged(0, "short");
    tagged(0, "%s", std::string(150, 'y').c_str());
    dispatcher_DEBUG_set_tag(nullptr);
    tagged(0, "untagged");
    const auto lines = lines_of(out_.text());
    ASSERT_EQ(lines.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].size(), 79u) << lines[i];
        EXPECT_EQ(lines[i].substr(72), " conn-7") << lines[i];
    }
    EXPECT_NE(lines[0].find("short   "), std::string::npos);
    EXPECT_EQ(lines[4].substr(20), "untagged");
}

TEST_F(DispatcherDebug, LongTagsAreCutAndEveryLineCarriesTheMessage) {
    const std::string tag100(100, 't');
    DEBUG_out("line", 4, tag100.c_str());
    // A tag that would leave no room for the message: the writer still ends.
    for (int length : {58, 70, 78, 79, 100}) {
        dispatcher_DEBUG_set_tag("%s", std::string(static_cast<size_t>(length), 'T').c_str());
        tagged(0, "%s", std::string(300, 'z').c_str());
    }
    const auto lines = lines_of(out_.text());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "line" + std::string(79, 't'));
    size_t message = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].size(), 79u) << lines[i];
        EXPECT_EQ(lines[i].substr(41), " " + std::string(37, 'T')) << lines[i];
        const size_t z = static_cast<size_t>(std::count(lines[i].begin(), lines[i].end(), 'z'));
        EXPECT_GT(z, 0u) << lines[i];
        message += z;
    }
    EXPECT_EQ(message, 5u * 300u);
}

TEST_F(DispatcherDebug, LockFreeAndGlobalLockTracesGiveFullAddresses) {
    dispatcher_DEBUG_set_level(DISP_DEBUG_LOCKS);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    EXPECT_EQ(DISP_MUTEX_LOCK_rtn(&m, "here.cc", 12), 0);
    EXPECT_EQ(DISP_MUTEX_UNLOCK_rtn(&m, "here.cc", 13), 0);
    void *block = malloc(16);
    char addr_m[32], addr_b[32];
    snprintf(addr_m, sizeof addr_m, "0x%lx", reinterpret_cast<unsigned long>(&m));
    snprintf(addr_b, sizeof addr_b, "0x%lx", reinterpret_cast<unsigned long>(block));
    DISP_FREE(block, "here.cc", 14);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    comm_send_packet(pair[0], CONN_ACCEPTED, "\1\0\0\0", 4);
    close(pair[0]);
    close(pair[1]);
    const std::string all = out_.text();
    const std::string t = "t=[0-9]+,l=here.cc:";
    for (const std::string &re :
         {"pthread_mutex_lock\\(" + std::string(addr_m) + "\\): " + t + "12, waiting for lock...\n",
          "pthread_mutex_lock\\(" + std::string(addr_m) + "\\): " + t + "12, got lock\n",
          "pthread_mutex_unlock\\(" + std::string(addr_m) + "\\): " + t + "13\n",
          "free\\(" + std::string(addr_b) + "\\): " + t + "14\n",
          std::string("pthread_lock_global_np: t=[0-9]+,l=.*packets.cc:[0-9]+\n"),
          std::string("pthread_unlock_global_np: t=[0-9]+,l=.*packets.cc:[0-9]+\n")})
        EXPECT_TRUE(std::regex_search(all, std::regex(re))) << re << "\n" << all;
    EXPECT_EQ(all.find("comm_send: conn"), std::string::npos);  // dumps are another mask
}

TEST_F(DispatcherDebug, PacketDumpsShowEveryByte) {
    dispatcher_DEBUG_set_level(DISP_DEBUG_DUMPS);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    comm_send_packet(pair[0], CONN_FINISHED, "\2\0\0\0", 4);
    unsigned char buf[16];
    int fd;
    EXPECT_EQ(comm_read_packet(pair[1], buf, 4, &fd), -1);  // too large for 4 bytes
    EXPECT_EQ(comm_read_packet(pair[1], buf, sizeof buf, &fd), 5);
    close(pair[0]);
    close(pair[1]);
    const std::string all = out_.text();
    for (const std::string &s :
         {"comm_send: conn " + std::to_string(pair[0]) + ", buffer (7) 07 00 06 02 00 00 00 \n",
          "comm_read: packet is too large, conn " + std::to_string(pair[1]) + "\n",
          std::string("comm_read: in size 7, buff size 4\n"), std::string("comm_read: 07 00 06 02 00 00...\n"),
          "comm_read: conn " + std::to_string(pair[1]) + ", buffer (7) 07 00 06 02 00 00 00 \n"})
        EXPECT_NE(all.find(s), std::string::npos) << s << "\n" << all;
}

}  // namespace
