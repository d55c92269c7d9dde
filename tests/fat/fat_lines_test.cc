// fat_lines_test.cc - each routine's command line as the job controller
// peer receives it, and each reply's status code and standard-error lines.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fat_fixture.h"

namespace vorl::test {
namespace {

// Nineteen characters long. The cases append the fourteen digits 12345678901234 to it, or to the
// equally long kRenamed, to reach 33 characters, one more than the longest channel that is still
// sent whole.
const std::string kFile = "ZZ01QX3R7K0000AB.00";
const std::string kRenamed = "ZY01QX3R7K0000AB.00";
const std::string kHost40(40, 'h');
// The two sides of the length limit: the channel of 32 is sent and left to the job controller to
// judge, the one of 33 is refused by the client with no line sent.
const std::string kChan32(32, 'c');
const std::string kChan33(33, 'c');

// One call with all that it may cause. An empty lines means that the client must refuse the
// arguments by itself; the loop then expects nothing but its own marker to arrive.
struct LineCase {
    const char *what;
    std::function<int32_t()> call;
    std::vector<std::string> lines;  // the command lines received, hellos left out
    int32_t status;
    std::string err;  // standard error
};

// Takes the fixture as it stands, with secret 0 and default peer options. Each test has its own
// installation and peer, so entries and armed replies don't carry over from one test to the next;
// within a test they do.
class FatLines : public FatPeerTest {};

TEST_F(FatLines, EachRoutineSendsItsLineAndGivesItsCode) {
    const char *f = kFile.c_str();
    const std::string owner_at10 = "abcdefghi@" + std::string(30, 'd');
    const std::string owner40(40, 'o');
    FAT_QueueType_t qt = FAT_DELAY;
    int32_t ignored = 0;
    os_system_time t = 0;
    char name[FAT_FIELD_SIZE], owner[FAT_FIELD_SIZE];
    // Hides the fixture's add so that a case gives just what it varies. The fixed values reappear
    // in the expected lines: subdirectory 5, 2 recipients, priority 3, size 1234, expiry
    // 1700003600. When after and afterstr are both given the time wins; a text alone is sent
    // behind a plus sign, so +1:00 goes out as ++1:00.
    auto add = [](const char *chan, const char *host, const char *file, const char *own, os_system_time after,
                  const char *afterstr) {
        return FAT_Add(chan, 0, host, 0, 5, file, 0, 2, own, 0, 3, 1234, after, 1700003600, afterstr);
    };
    // Fields are parted by colons and a command ends at its line feed, so neither may slip in
    // through an argument. A channel with a colon or a file name with a line feed is refused with
    // 178029994, while in host and owner such characters become underscores. The after text keeps
    // its colons, being the last field, but loses its line feed: +1, line feed, Q:l is sent as
    // ++1_Q:l.
    const LineCase cases[] = {
        {"A, the short form", [&] { return add("l", "mx.example", f, "u@example.com", 0, nullptr); },
         {"A:l:5:" + kFile + ":mx.example:2:u@example.com:3:1234:1700003600"}, 178028571, ""},
        {"A with an after time", [&] { return add("l", "mx.example", f, "u", 1700000100, "+1:00"); },
         {"A:l:5:" + kFile + ":mx.example:2:u:3:1234:1700003600:1700000100"}, 178028571, ""},
        {"A with an after text", [&] { return add("l", "mx.example", f, "u", 0, "+1:00"); },
         {"A:l:5:" + kFile + ":mx.example:2:u:3:1234:1700003600:++1:00"}, 178028571, ""},
        {"A cuts the host to 32, the owner before its at sign",
         [&] { return add("l", kHost40.c_str(), f, owner_at10.c_str(), 0, nullptr); },
         {"A:l:5:" + kFile + ":" + std::string(32, 'h') + ":2:abcdefghi:3:1234:1700003600"}, 178028571, ""},
        {"A sends a blank for a missing host and a long owner without at sign",
         [&] { return add("l", nullptr, f, owner40.c_str(), 0, nullptr); },
         {"A:l:5:" + kFile + ": :2: :3:1234:1700003600"}, 178028571, ""},
        {"A replaces colons and control characters of host and owner",
         [&] { return add("l", "2001:db8::1", f, "a:b\tc", 0, nullptr); },
         {"A:l:5:" + kFile + ":2001_db8__1:2:a_b_c:3:1234:1700003600"}, 178028571, ""},
        {"A keeps the after text on its line", [&] { return add("l", "mx", f, "u", 0, "+1\nQ:l"); },
         {"A:l:5:" + kFile + ":mx:2:u:3:1234:1700003600:++1_Q:l"}, 178028571, ""},
        {"a 32-character channel is sent whole", [&] { return add(kChan32.c_str(), "mx", f, "u", 0, nullptr); },
         {"A:" + kChan32 + ":5:" + kFile + ":mx:2:u:3:1234:1700003600"}, 178029298,
         "Channel " + kChan32 + " is not defined\n"},
        {"a 33-character channel", [&] { return add(kChan33.c_str(), "mx", f, "u", 0, nullptr); }, {}, 178029994, ""},
        {"a channel holding a colon", [&] { return FAT_Hold("l:x", 0); }, {}, 178029994, ""},
        {"a 33-character file name",
         [&] { return add("l", "mx", (kFile + "12345678901234").c_str(), "u", 0, nullptr); }, {}, 178029994, ""},
        {"a file name holding a line feed", [&] { return add("l", "mx", "ZZ01\nQ:l", "u", 0, nullptr); }, {},
         178029994, ""},
        {"D", [&] { return FAT_Delete("l", 0, 5, f, 19); }, {"D:l:5:" + kFile}, 178028571, ""},
        {"o", [&] { return FAT_UnReserveMessage("l", 0, f, 19); }, {"o:" + kFile}, 178028571, ""},
        {"E, the blank channel", [&] { return FAT_ReleaseHost(nullptr, 0, "mx.example", 0); }, {"E: :mx.example"},
         178028571, ""},
        {"E cuts the host to 32", [&] { return FAT_ReleaseHost("l", 0, kHost40.c_str(), 0); },
         {"E:l:" + std::string(32, 'h')}, 178028571, ""},
        {"R", [&] { return FAT_Reschedule("l", 0, f, 0, kRenamed.c_str(), 0, -1, -1, 1700014400, 0); },
         {"R:l:" + kFile + ":" + kRenamed + ":-1:-1:1700014400:0"}, 178028571, ""},
        {"R with a 33-character new name",
         [&] { return FAT_Reschedule("l", 0, f, 0, (kRenamed + "12345678901234").c_str(), 0, 1, 1, 0, 0); }, {},
         178029994, ""},
        {"r cuts the host to 32", [&] { return FAT_RescheduleHost("l", 0, kHost40.c_str(), 0, 1700014400); },
         {"r:l:" + std::string(32, 'h') + ":1700014400"}, 178028571, ""},
        {"Q", [&] { return FAT_Hold("l", 0); }, {"Q:l"}, 178028571, ""},
        {"q", [&] { return FAT_Release("l", 1); }, {"q:l"}, 178028571, ""},
        {"S", [&] { return FAT_SubmitMaster("tcp_local", 0); }, {"S:tcp_local"}, 178028571, ""},
        {"s with the length given", [&] { return FAT_SubmitSlave("tcp_local", 3); }, {"s:tcp"}, 178029298, ""},
        {"a without a host", [&] { return FAT_ActivateHost("l", 0, nullptr, 0); }, {"a:l: "}, 178028571, ""},
        {"a and J", [&] { return FAT_SubmitChannel("l", 0, "mx.example", 0, 1); }, {"a:l:mx.example", "J:l:1"},
         178028571, ""},
        {"a and J without a host", [&] { return FAT_SubmitChannel("l", 0, nullptr, 0, 0); }, {"a:l: ", "J:l:0"},
         178028571, ""},
        {"O, nothing reserved under that name",
         [&] {
             // The number outputs can share one variable because nothing is handed back here. The
             // queue type must stay untouched too: qt is still FAT_DELAY for the next case, whose
             // line ends in D.
             return FAT_ReserveMessage(nullptr, 0, "ZX01QX3R7K0000AB.00", 0, &qt, &ignored, &ignored, owner,
                                       &ignored, &ignored, &ignored, &t, &t, &t, &t);
         },
         {"O:ZX01QX3R7K0000AB.00"}, 178028802, ""},
        {"F, the default channel, queue type D, a host with colons",
         [&] {
             // A null channel is sent as l here, whereas FAT_ReleaseHost above sends a blank for
             // it. The colons of the host turn into underscores, but its percent sign is kept.
             return FAT_GetWithHost(nullptr, 0, "fe80::1%eth0", 0, &qt, &ignored, name, &ignored, &ignored, owner, &ignored,
                                    &ignored, &ignored, &t, &t, &t, &t);
         },
         {"F:l:fe80__1%eth0:D"}, 178028802, ""},
        {"B", [] { return FAT_Sync(); }, {"B:"}, 178028571, ""},
    };
    ASSERT_EQ(FAT_Hold("l", 0), 178028571);  // opens the main connection, named "l"
    // Empties the capture, so that the first case is compared with its own output alone.
    err_.take();
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Moves the mark past the previous case's marker; without this commands() would return the
        // lines of all cases so far.
        peer_->clear_mark();
        EXPECT_EQ(c.call(), c.status);
        // A marker exchange shows that nothing else was sent.
        ASSERT_EQ(FAT_Release("l", 0), 178028571);
        // For a refused call this leaves exactly one line, q:l. For the case of FAT_Release itself
        // it gives two, its own and the marker's. Hellos are filtered out by commands(), so a case
        // that causes a new hello needs no entry for it.
        std::vector<std::string> expected = c.lines;
        expected.push_back("q:l");
        EXPECT_EQ(commands(), expected);
        // Compared even when empty, so a routine that starts to write a message is caught; taking
        // the text also clears it for the next case.
        EXPECT_EQ(err_.take(), c.err);
    }
}

// Feeds made-up replies to the routines, as the same letter may mean different things to them: X
// gives 178028802 from F but 178029178 from O, and Y gives 178029035 from E but 178029178 from D.
TEST_F(FatLines, RepliesGiveTheirCodesAndOnlySomeRoutinesNameTheChannel) {
    FAT_QueueType_t qt = FAT_NORMAL;
    int32_t n = 0;
    os_system_time t = 0;
    char name[FAT_FIELD_SIZE], owner[FAT_FIELD_SIZE];
    // Just the status is looked at, so the number outputs all share n and the times share t; their
    // values mean nothing after the call.
    auto getwithhost = [&] {
        return FAT_GetWithHost("l", 0, "mx", 0, &qt, &n, name, &n, &n, owner, &n, &n, &n, &t, &t, &t, &t);
    };
    auto reserve = [&] {
        return FAT_ReserveMessage("l", 0, "ZZ01QX3R7K0000AB.00", 0, &qt, &n, &n, owner, &n, &n, &n, &t, &t, &t, &t);
    };
    struct ReplyCase {
        const char *what;
        std::string reply;
        std::function<int32_t()> call;
        int32_t status;
        // True where standard error must name the channel: Z answered to A, F, E or a, including
        // the a that FAT_SubmitChannel sends first. The other routines return the same 178029298
        // without a word.
        bool names_channel;
    };
    const std::string undefined = "Channel l is not defined\n";
    // A reply with the right letter but too few fields gives 178029170, not the 178029178 of a
    // wrong letter. The last case carries ten fields after its F, from subdirectory 12 to due time
    // 2; the eleventh, the expiry, is missing.
    const ReplyCase cases[] = {
        {"A", "Z",
         [] { return FAT_Add("l", 0, "mx", 0, -1, "ZZ01QX3R7K0000AB.00", 0, 1, "u", 0, 3, 9, 0, 0, nullptr); },
         178029298, true},
        {"F", "Z", getwithhost, 178029298, true},
        {"E", "Z", [] { return FAT_ReleaseHost("l", 0, "mx", 0); }, 178029298, true},
        {"a", "Z", [] { return FAT_ActivateHost("l", 0, "mx", 0); }, 178029298, true},
        {"a of J", "Z", [] { return FAT_SubmitChannel("l", 0, "mx", 0, 0); }, 178029298, true},
        {"D", "Z", [] { return FAT_Delete("l", 0, 1, "ZZ01QX3R7K0000AB.00", 19); }, 178029298, false},
        {"o", "Z", [] { return FAT_UnReserveMessage("l", 0, "ZZ01QX3R7K0000AB.00", 19); }, 178029298, false},
        {"O", "Z", reserve, 178029298, false},
        {"R", "Z", [] { return FAT_Reschedule("l", 0, "a", 0, "b", 0, 1, 1, 0, 0); }, 178029298, false},
        {"r", "Z", [] { return FAT_RescheduleHost("l", 0, "mx", 0, 0); }, 178029298, false},
        {"Q", "Z", [] { return FAT_Hold("l", 0); }, 178029298, false},
        {"q", "Z", [] { return FAT_Release("l", 0); }, 178029298, false},
        {"S", "Z", [] { return FAT_SubmitMaster("l", 0); }, 178029298, false},
        {"s", "Z", [] { return FAT_SubmitSlave("l", 0); }, 178029298, false},
        {"F held", "Y", getwithhost, 178029035, false},
        {"F nothing", "X", getwithhost, 178028802, false},
        {"O delayed", "Y", reserve, 178029035, false},
        {"O does not take X", "X", reserve, 178029178, false},
        {"E delayed", "Y", [] { return FAT_ReleaseHost("l", 0, "mx", 0); }, 178029035, false},
        {"D does not take Y", "Y", [] { return FAT_Delete("l", 0, 1, "x", 1); }, 178029178, false},
        {"A garbage", "?garbage",
         [] { return FAT_Add("l", 0, "mx", 0, -1, "ZZ01QX3R7K0000AB.00", 0, 1, "u", 0, 3, 9, 0, 0, nullptr); },
         178029178, false},
        {"F cut after the subdirectory", "F:12", getwithhost, 178029170, false},
        {"F with one field short", "F:12:ZZ01QX3R7K0000AB.00:N:1:o:3:9:1:0:2", getwithhost, 178029170, false},
    };
    ASSERT_EQ(FAT_Hold("l", 0), 178028571);
    ASSERT_EQ(add("ZZ02QX3R7K0000AB.00"), 178028571);  // so that F and O have an entry to answer with
    err_.take();
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.what);
        // An armed reply serves one exchange, so every case here must call a routine that does
        // send its command; otherwise the reply would be left for the case after it.
        arm("reply " + c.reply);
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(err_.take(), c.names_channel ? undefined : "");
    }
}

TEST_F(FatLines, TheEntryOfFAndOFillsTheOutputs) {
    // Fixes the peer's clock, which makes the creation time, and the due time of an entry added
    // without an after time, exact values to compare.
    arm("clock 1700000000");
    ASSERT_EQ(FAT_Add("l", 0, "mx.example", 0, 7, "ZZ01QX3R7K0000AB.00", 0, 4, "someone@example.com", 0, 2, 3456, 0,
                      1700999999, nullptr),
              178028571);
    // The null owner is sent as a blank and comes back as one, which the FAT_ReserveMessage check
    // below relies on.
    ASSERT_EQ(FAT_Add("l", 0, "mx.example", 0, -1, "ZZ01QX3R7K0000CD.00", 0, 1, nullptr, 0, 3, 10, 0, 0, nullptr),
              178028571);
    // The outputs start with values other than those expected, so that one left unwritten shows
    // up. The queue type is an input as well: FAT_BOUNCE puts the B in the command, and the
    // entry's own type then replaces it. Likewise last starts at 1 and must become 0.
    FAT_QueueType_t qt = FAT_BOUNCE;
    int32_t subdir = 0, namelen = 0, rcpts = 0, ownerlen = 0, prio = 0, size = 0;
    os_system_time creation = 0, last = 1, due = 0, expiry = 0;
    char name[FAT_FIELD_SIZE], owner[FAT_FIELD_SIZE];
    ASSERT_EQ(FAT_GetWithHost("l", 0, "mx.example", 0, &qt, &subdir, name, &namelen, &rcpts, owner, &ownerlen, &prio,
                              &size, &creation, &last, &due, &expiry),
              178028571);
    EXPECT_EQ(commands().back(), "F:l:mx.example:B");
    EXPECT_EQ(qt, FAT_NORMAL);
    EXPECT_EQ(subdir, 7);
    EXPECT_EQ(std::string(name), "ZZ01QX3R7K0000AB.00");
    EXPECT_EQ(namelen, 19);
    EXPECT_EQ(rcpts, 4);
    EXPECT_EQ(std::string(owner), "someone@example.com");
    EXPECT_EQ(ownerlen, 19);
    EXPECT_EQ(prio, 2);
    EXPECT_EQ(size, 3456);
    EXPECT_EQ(creation, 1700000000u);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(due, 1700000000u);
    EXPECT_EQ(expiry, 1700999999u);

    // The second entry through O; an unknown letter leaves the type alone,
    // and a reply field longer than 32 is cut.
    qt = FAT_DELAY;
    ASSERT_EQ(FAT_ReserveMessage("l", 0, "ZZ01QX3R7K0000CD.00", 0, &qt, &subdir, &rcpts, owner, &ownerlen, &prio,
                                 &size, &creation, &last, &due, &expiry),
              178028571);
    EXPECT_EQ(qt, FAT_NORMAL);
    EXPECT_EQ(subdir, -1);
    EXPECT_EQ(std::string(owner), " ");
    // Q is the unknown letter, so qt keeps the FAT_NORMAL of the call before. The name of 40 and
    // the owner of 50 are both cut to 32, and namelen gives the cut length. The expiry of 6, the
    // last field, shows that cutting does not shift the fields behind.
    arm("reply F:3:" + std::string(40, 'N') + ":Q:1:" + std::string(50, 'w') + ":1:2:3:4:5:6");
    ASSERT_EQ(FAT_GetWithHost("l", 0, "mx.example", 0, &qt, &subdir, name, &namelen, &rcpts, owner, &ownerlen, &prio,
                              &size, &creation, &last, &due, &expiry),
              178028571);
    EXPECT_EQ(qt, FAT_NORMAL);
    EXPECT_EQ(std::string(name), std::string(32, 'N'));
    EXPECT_EQ(namelen, 32);
    EXPECT_EQ(std::string(owner), std::string(32, 'w'));
    EXPECT_EQ(expiry, 6u);
    // None due any more: "F" alone.
    EXPECT_EQ(FAT_GetWithHost("l", 0, "mx.example", 0, &qt, &subdir, name, &namelen, &rcpts, owner, &ownerlen, &prio,
                              &size, &creation, &last, &due, &expiry),
              178028802);
}

TEST_F(FatLines, TheFirstGetTypeCommandSaysHelloAgainOnTheSameConnection) {
    ASSERT_EQ(FAT_Hold("l", 0), 178028571);
    ASSERT_EQ(FAT_ReleaseHost("tcp_local", 0, "mx", 0), 178028571);
    ASSERT_EQ(FAT_ReleaseHost("tcp_local", 0, "mx", 0), 178028571);
    const std::string pid = pid_text();
    const auto lines = peer_->lines_from(1);
    // Five lines for three calls: hello and Q for l, then a second hello for tcp_local before the
    // first E, and none before the second E. The count is asserted first because the checks below
    // index the lines.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("h:" + pid + ":l:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Q:l");
    EXPECT_EQ(lines[2].rfind("h:" + pid + ":tcp_local:", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "E:tcp_local:mx");
    EXPECT_EQ(lines[4], "E:tcp_local:mx");
    // The peer writes a reply's transcript line after sending it.
    EXPECT_TRUE(peer_->wait_for([](const JbcPeer::Lines &lines) {
        // Counts the replies on connection 1. Without this wait sent_to could be read before the
        // fifth one is in the transcript.
        return std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("1< ", 0) == 0; }) ==
               5;
    }));
    EXPECT_EQ(peer_->sent_to(1), (std::vector<std::string>{"h", "Q", "h", "E", "E"}));
}

// FAT_GetFirst must be the first call here: it makes its connection number 1, the one inspected
// below, and the adds then go over another.
TEST_F(FatLines, GWaitsOnItsOwnConnection) {
    FAT_QueueType_t qt = FAT_NORMAL;
    char host[FAT_FIELD_SIZE];
    int32_t hostlen = 0, count = 0;
    // Nothing due: the peer waits its maximum (1 s) and answers X.
    EXPECT_EQ(FAT_GetFirst("l", 0, 1, 2, &qt, host, &hostlen, &count), 178028802);
    ASSERT_EQ(add("ZZ01QX3R7K0000AB.00", "mx.example"), 178028571);
    ASSERT_EQ(add("ZZ01QX3R7K0000CD.00", "mx.example"), 178028571);
    // The null channel goes out as a blank, as lines[2] shows below. The count of 2 covers both
    // entries just added for mx.example.
    EXPECT_EQ(FAT_GetFirst(nullptr, 0, 5, 0, &qt, host, &hostlen, &count), 178028571);
    EXPECT_EQ(std::string(host), "mx.example");
    EXPECT_EQ(hostlen, 10);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(qt, FAT_NORMAL);
    arm("reply G:abcde:7:M");
    // Sent as the B of lines[3], then overwritten with FAT_MORE by the M of the reply.
    qt = FAT_BOUNCE;
    EXPECT_EQ(FAT_GetFirst("l", 0, 5, 0, &qt, host, &hostlen, &count), 178028571);
    EXPECT_EQ(qt, FAT_MORE);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(std::string(host), "abcde");
    EXPECT_EQ(hostlen, 5);

    // The get-first connection (the first one opened) carries only its
    // hello and the Gs.
    const auto lines = peer_->lines_from(1);
    // One hello and three Gs, read before the loop below sends more. This hello starts with a
    // capital H, unlike that of the main connection.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("H:" + pid_text() + ":l:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "G:l:1:N:2");
    EXPECT_EQ(lines[2], "G: :5:N:0");
    EXPECT_EQ(lines[3], "G:l:5:B:0");

    struct GReply {
        std::string reply;
        int32_t status;
    };
    // Both short G replies give 178029170, whether the count and the type are missing or just the
    // type; the unknown letter W gives 178029178.
    for (const GReply &c : std::vector<GReply>{{"Z", 178029298}, {"Y", 178029035}, {"G:abcde", 178029170},
                                               {"G:abcde:7", 178029170}, {"W", 178029178}}) {
        SCOPED_TRACE(c.reply);
        arm("reply " + c.reply);
        // Needed on each round, as qt is also an input: it still holds FAT_MORE from the call
        // above, which would be refused before the armed reply was used.
        qt = FAT_NORMAL;
        EXPECT_EQ(FAT_GetFirst("l", 0, 5, 0, &qt, host, &hostlen, &count), c.status);
    }
    // A queue type outside N, D and B is refused before anything is sent.
    qt = FAT_BUSY;
    EXPECT_EQ(FAT_GetFirst("l", 0, 5, 0, &qt, host, &hostlen, &count), 178029994);
}

}  // namespace
}  // namespace vorl::test
