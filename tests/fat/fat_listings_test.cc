// fat_listings_test.cc - the listings C and M (callbacks, restarts, a
// callback that stops early), the counters of T, the rebuild B, and G
// answered while another thread holds a long listing.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fat_fixture.h"

namespace vorl::test {
namespace {

using namespace std::chrono_literals;

// Copied out of the callback's arguments, so it stays valid after the call. The defaulted
// comparison lets one EXPECT_EQ check a whole listing: order, count and fields together.
struct Channel {
    std::string name;
    // Kept as the callback reported it, not derived from name, so a wrong length shows up:
    // "tcp_local" must come with 9.
    int32_t length;
    FAT_ChannelState_t state;
    bool operator==(const Channel &) const = default;
};

struct ChannelList {
    std::vector<Channel> seen;
    // The default -1 can never equal a count of lines, so the callback then returns 1 throughout.
    int stop_after = -1;  // the callback returns 0 on this line (1-based)
};

// The context is the ChannelList given to FAT_ListChannels. Only the call that brings the count to
// stop_after returns 0; a further call would add an entry and return 1 again, so a listing that
// ignores the stop shows up as extra entries.
int on_channel(void *context, const char *channel, int32_t length, FAT_ChannelState_t state) {
    auto *list = static_cast<ChannelList *>(context);
    list->seen.push_back({std::string(channel), length, state});
    return static_cast<int>(list->seen.size()) == list->stop_after ? 0 : 1;
}

// on_message fills this by position, so the member order here and the braces there must change
// together. The type is a plain number because an unknown queue letter arrives as -1.
struct Message {
    std::string host, file, owner;
    int32_t subdir, filelength, type, rcpts, prio, size;
    os_system_time creation, last, due, expiry;
};

struct MessageList {
    std::vector<Message> seen;
    int stop_after = -1;
};

int on_message(void *context, const char *host, int32_t subdir, const char *file, int32_t filelength,
               FAT_QueueType_t type, int32_t rcpts, const char *owner, int32_t prio, int32_t size,
               os_system_time creation, os_system_time last, os_system_time due, os_system_time expiry) {
    auto *list = static_cast<MessageList *>(context);
    // The file name is built from pointer and length, so a wrong filelength gives a wrong name in
    // the checks; host and owner are read up to their zero byte. The owner moves ahead of subdir
    // here, unlike in the parameter list.
    list->seen.push_back({host, std::string(file, static_cast<size_t>(filelength)), owner, subdir, filelength,
                          static_cast<int32_t>(type), rcpts, prio, size, creation, last, due, expiry});
    return static_cast<int>(list->seen.size()) == list->stop_after ? 0 : 1;
}

// Keeps arrival order and duplicates, which the restart test depends on.
std::vector<std::string> files_of(const MessageList &list) {
    std::vector<std::string> out;
    for (const Message &m : list.seen) out.push_back(m.file);
    return out;
}

class FatListings : public FatPeerTest {
  protected:
    // The names are added in the order the listings are expected to give them. A failing ASSERT_EQ
    // returns only from this helper; the calling test goes on.
    void add_three() {
        for (const char *f : {"ZZ01QX3R7K0000AA.00", "ZZ01QX3R7K0000BB.00", "ZZ01QX3R7K0000CC.00"})
            ASSERT_EQ(add(f), 178028571);
    }
};

TEST_F(FatListings, ChannelsAndMessagesReachTheCallback) {
    // Set before the add, because the creation time checked below is this clock value.
    arm("clock 1700000000");
    ASSERT_EQ(FAT_Add("l", 0, "mx.example", 0, 12, "ZZ01QX3R7K0000AB.00", 0, 3, "u@example.com", 0, 2, 4567,
                      1700000600, 1700086400, nullptr),
              178028571);
    // Holding one of the two channels makes the listing show both states.
    ASSERT_EQ(FAT_Hold("tcp_local", 0), 178028571);
    ChannelList channels;
    EXPECT_EQ(FAT_ListChannels(&channels, on_channel), 178028571);
    EXPECT_EQ(channels.seen, (std::vector<Channel>{{"l", 1, FAT_ACTIVE}, {"tcp_local", 9, FAT_HELD}}));
    MessageList messages;
    EXPECT_EQ(FAT_ListMessages(&messages, "l", 0, on_message), 178028571);
    ASSERT_EQ(messages.seen.size(), 1u);
    const Message &m = messages.seen[0];
    EXPECT_EQ(m.host, "mx.example");
    EXPECT_EQ(m.subdir, 12);
    EXPECT_EQ(m.file, "ZZ01QX3R7K0000AB.00");
    EXPECT_EQ(m.type, FAT_NORMAL);
    EXPECT_EQ(m.rcpts, 3);
    EXPECT_EQ(m.owner, "u@example.com");
    EXPECT_EQ(m.prio, 2);
    EXPECT_EQ(m.size, 4567);
    EXPECT_EQ(m.creation, 1700000000u);
    // A message that has only been added is listed with 0 as its last time.
    EXPECT_EQ(m.last, 0u);
    EXPECT_EQ(m.due, 1700000600u);
    EXPECT_EQ(m.expiry, 1700086400u);
    // The A line carries the expiry before the due time, the reverse of the FAT_Add arguments:
    // 1700086400 is the expiry, 1700000600 the due time.
    EXPECT_EQ(commands(), (std::vector<std::string>{"A:l:12:ZZ01QX3R7K0000AB.00:mx.example:3:u@example.com:2:4567:"
                                                    "1700086400:1700000600",
                                                    "Q:tcp_local", "C:", "M:l"}));
    // An unknown channel: "Z".
    EXPECT_EQ(FAT_ListMessages(&messages, "nosuch", 0, on_message), 178029298);
    // On a connection already open, "Z" gives only the status; nothing goes to stderr.
    EXPECT_EQ(err_.take(), "");
}

// No command has run yet, so the listing must first say hello with the unknown channel. The status
// equals that of a "Z" to the M command, but here a message is printed as well.
TEST_F(FatListings, AListingHelloThatFailsSaysSo) {
    MessageList messages;
    EXPECT_EQ(FAT_ListMessages(&messages, "nosuch", 0, on_message), 178029298);
    EXPECT_EQ(err_.take(), "Problem contacting the job controller\n");
    EXPECT_EQ(hellos().size(), 1u);
    // rfind with position 0 is a prefix test; the checksum after the last colon is left out.
    EXPECT_EQ(hellos()[0].rfind("h:" + pid_text() + ":nosuch:", 0), 0u);
}

TEST_F(FatListings, AListingRestartsOnceOnANewConnection) {
    add_three();
    arm("drop-in-listing 1");
    MessageList messages;
    EXPECT_EQ(FAT_ListMessages(&messages, "l", 0, on_message), 178028571);
    // The first connection delivers one line and drops; the new one starts again from the top.
    // That makes 1 + 3 entries with AA twice, so a callback has to cope with repeats.
    EXPECT_EQ(files_of(messages), (std::vector<std::string>{"ZZ01QX3R7K0000AA.00", "ZZ01QX3R7K0000AA.00",
                                                            "ZZ01QX3R7K0000BB.00", "ZZ01QX3R7K0000CC.00"}));
    arm("drop-in-listing 1");
    // The second drop hits the restarted listing too, and there is no further restart: the call
    // fails with a status and prints nothing.
    arm("drop-in-listing 2");
    messages.seen.clear();
    EXPECT_EQ(FAT_ListMessages(&messages, "l", 0, on_message), 178029050);
    EXPECT_EQ(err_.take(), "");
}

TEST_F(FatListings, ACallbackThatStopsStillReadsToTheEndLine) {
    add_three();
    MessageList messages;
    messages.stop_after = 1;
    // Stopping early is no error: the status is that of a full listing, though BB and CC are never
    // handed over.
    EXPECT_EQ(FAT_ListMessages(&messages, "l", 0, on_message), 178028571);
    EXPECT_EQ(files_of(messages), std::vector<std::string>{"ZZ01QX3R7K0000AA.00"});
    ChannelList channels;
    channels.stop_after = 1;
    EXPECT_EQ(FAT_ListChannels(&channels, on_channel), 178028571);
    EXPECT_EQ(channels.seen.size(), 1u);
    // Had lines been left unread, this call would take one of them for its own reply.
    EXPECT_EQ(FAT_Hold("l", 0), 178028571);  // the listing's end line was read
    EXPECT_EQ(peer_->lines_from(1).back(), "Q:l");
    // No second connection was used, so the listing was read out and not cut off by a reconnect.
    EXPECT_EQ(peer_->lines_from(2).size(), 0u);
}

TEST_F(FatListings, TheCountersFillTheRecordInOrder) {
    ASSERT_EQ(FAT_Hold("l", 0), 178028571);
    fat_stats_t stats;
    // The fill pattern tells a field that was never written from a counter that is really 0.
    memset(&stats, 0xAA, sizeof stats);
    ASSERT_EQ(FAT_Statistics(&stats), 178028571);
    // The peer writes a reply's transcript line after sending it.
    auto counters = [](const JbcPeer::Lines &lines) {
        // The prefix holds no colon, so 51 colons mean 51 numbers, each followed by one. Without
        // this wait, sent_to(1).back() could still be the reply to Q.
        for (const std::string &line : lines)
            if (line.rfind("1< ", 0) == 0 && std::count(line.begin(), line.end(), ':') == 51) return true;
        return false;
    };
    ASSERT_TRUE(peer_->wait_for(counters));
    const std::string reply = peer_->sent_to(1).back();
    std::vector<uint32_t> numbers;
    std::istringstream in(reply);
    // The reply ends in a colon, and getline yields no empty field after it, so stoul sees numbers
    // only.
    for (std::string field; std::getline(in, field, ':');) numbers.push_back(static_cast<uint32_t>(std::stoul(field)));
    ASSERT_EQ(numbers.size(), 51u) << reply;
    uint32_t got[51];
    // Reads the record as 51 consecutive 32-bit values, so its members must stay in the order of
    // the reply.
    memcpy(got, &stats, sizeof got);
    EXPECT_EQ(std::vector<uint32_t>(got, got + 51), numbers);
    // The copy above proves only the order; these three tie member names to positions near the
    // start, in the middle and at the end.
    EXPECT_EQ(stats.hello.total, numbers[5]);
    EXPECT_EQ(stats.statistics.total, numbers[31]);
    EXPECT_EQ(stats.insertprobes, numbers[50]);
    // A number that cannot be read leaves it and the later fields alone.
    arm("reply 4:5:x:6:");
    memset(&stats, 0xAA, sizeof stats);
    ASSERT_EQ(FAT_Statistics(&stats), 178028571);
    // 4 and 5 are stored, "x" ends the filling, and the 6 behind it is not stored either. The call
    // still returns the success status.
    EXPECT_EQ(stats.selects, 4u);
    EXPECT_EQ(stats.hellogetfirst.total, 5u);
    EXPECT_EQ(stats.hellogetfirst.good, 0xAAAAAAAAu);
    EXPECT_EQ(stats.insertprobes, 0xAAAAAAAAu);
    EXPECT_EQ(commands(), (std::vector<std::string>{"Q:l", "T:", "T:"}));
}

TEST_F(FatListings, SyncRebuildsFromTheQueueDirectories) {
    const std::string q = inst_.queue();
    // No FAT_Add is made, so what is listed must come from the rebuild. Each stream below has its
    // own block, which closes the file before FAT_Sync looks at it.
    std::filesystem::create_directories(q + "/l/003");
    { std::ofstream(q + "/l/ZZ01QX3R7K0000AB.00") << "12345"; }
    { std::ofstream(q + "/l/003/ZZ01QX3R7K0000CD.00") << "1"; }
    ASSERT_EQ(FAT_Sync(), 178028571);
    MessageList messages;
    ASSERT_EQ(FAT_ListMessages(&messages, "l", 0, on_message), 178028571);
    ASSERT_EQ(messages.seen.size(), 2u);
    // A file directly in the channel's directory has subdir -1, one in 003 has 3. The size is the
    // file's byte count, 5 for "12345".
    EXPECT_EQ(messages.seen[0].subdir, -1);
    EXPECT_EQ(messages.seen[0].size, 5);
    EXPECT_EQ(messages.seen[1].subdir, 3);
    EXPECT_EQ(messages.seen[1].file, "ZZ01QX3R7K0000CD.00");
}

TEST_F(FatListings, GIsAnsweredWhileAnotherThreadHoldsAListing) {
    add_three();
    // Armed before the thread starts, so that the delay falls on its C command.
    arm("delay 3000");
    std::atomic<bool> listed{false};
    std::thread lister([&] {
        ChannelList channels;
        EXPECT_EQ(FAT_ListChannels(&channels, on_channel), 178028571);
        listed = true;
    });
    // Makes sure the listing is under way; otherwise G could be sent first and the test would
    // prove nothing.
    ASSERT_TRUE(peer_->wait_for("1> C:"));
    FAT_QueueType_t qt = FAT_NORMAL;
    char host[FAT_FIELD_SIZE];
    int32_t hostlen = 0, count = 0;
    EXPECT_EQ(FAT_GetFirst("l", 0, 5, 0, &qt, host, &hostlen, &count), 178028571);
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(listed.load());  // the listing still waits for its delayed reply
    lister.join();
    EXPECT_TRUE(listed.load());
}

// Lines a peer cannot be made to send, through a socket pair.
TEST(FatListingLines, UnknownLettersAndBadLinesOfAListing) {
    // This test has no fixture, so it plugs the mutexes itself and unplugs them at the end.
    posix_mutexes::plug();
    StderrCapture err;
    // Nobody answers on the far end of the pair, so the wait for a reply to Q would otherwise last
    // much longer.
    vorl::fat::set_receive_timeout_for_test(100ms);
    struct Case {
        const char *what;
        std::string lines;
        int32_t status;
        // -1 cannot mean "none", since it is the value handed over for an unknown letter.
        int32_t type;  // of the one line handed over, or -2 for none
    };
    // A full line has twelve fields after its M. An unknown type letter still reaches the
    // callback; a line without its expiry, or one with another leading letter, ends the listing
    // with an error and no callback.
    const Case cases[] = {
        {"an unknown queue letter", "M:mx:1:ZZ01QX3R7K0000AB.00:Q:1:o:3:9:1:0:2:3\nM\n", 178028571, -1},
        {"a letter of G only", "M:mx:1:ZZ01QX3R7K0000AB.00:M:1:o:3:9:1:0:2:3\nM\n", 178028571, -1},
        {"a line one field short", "M:mx:1:ZZ01QX3R7K0000AB.00:N:1:o:3:9:1:0:2\nM\n", 178029170, -2},
        {"another letter", "C:l:A\nM\n", 178029178, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // The whole listing is in the socket buffer before the call, so no second thread is
        // needed.
        ASSERT_EQ(write(pair[1], c.lines.data(), c.lines.size()), static_cast<ssize_t>(c.lines.size()));
        vorl::fat::adopt_connections_for_test(pair[0], -1);
        MessageList messages;
        EXPECT_EQ(FAT_ListMessages(&messages, "l", 0, on_message), c.status);
        ASSERT_EQ(messages.seen.size(), c.type == -2 ? 0u : 1u);
        if (c.type != -2) {
            EXPECT_EQ(messages.seen[0].type, c.type);
        }
        // A listing left unfinished closes the connection: its rest is never
        // taken for the next reply (which does not come).
        EXPECT_EQ(FAT_Hold("l", 0), 178029050);
        // Each case starts with a fresh pair. The test closes only its own end, pair[1].
        FAT_Close();
        close(pair[1]);
    }
    vorl::fat::set_receive_timeout_for_test(0ms);
    posix_mutexes::unplug();
}

}  // namespace
}  // namespace vorl::test
