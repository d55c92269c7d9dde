// server_storage_test.cc - the SMTP server when the queue's file system
// runs out of room: site-a's queue directory is a small tmpfs of the
// test's own, mounted in a private mount namespace of the test process
// (so it goes with the process whatever happens) and unmounted after, and
// a filler file takes its room away or gives it back between two
// commands of a scripted session.
//
// A full queue refuses MAIL for now, and so does a size announced beyond
// half its room; a message larger than the room the queue had when DATA
// began is refused for now and leaves nothing in the queue; a queue that
// fills while the text arrives fails the write, and the file begun is
// removed.  Each session stays usable: once there is
// room again, the next transaction queues its message whole.
//
// Needs root (mount, unshare); skipped with the reason otherwise.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smtp/scripted_far_end.h"
#include "smtp/server_kit.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/smtp/server.h"

namespace {

namespace fs = std::filesystem;
using Replies = std::vector<std::string>;
using namespace vorl::test;  // the scripted far end and its texts

const std::string kTaken = "250 2.5.0 Ok.";
const std::string kFull = "450 4.3.1 Mail system storage is full; try again later";

// A message of about kilobytes KiB whose lines all carry mark; as one
// packet, ending with the final dot.
std::string message(const std::string &mark, size_t kilobytes) {
    std::string text = "Subject: " + mark + "\r\n\r\n";
    const std::string line = mark + " " + std::string(62 - mark.size(), 'x') + "\r\n";
    while (text.size() < kilobytes * 1024) text += line;
    return text + ".\r\n";
}

// A transaction sending first, RSET, and one sending second.
std::vector<std::string> two_transactions(const std::string &first, const std::string &second) {
    std::vector<std::string> input = packets({kSender, kRoot, "DATA"});
    input.push_back(first);
    for (const std::string &line : packets({"RSET", kSender, kRoot, "DATA"})) input.push_back(line);
    input.push_back(second);
    return input;
}

class QueueOnATmpfs : public vorl::test::SiteASession {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting the queue's tmpfs needs root";
        // A private namespace: the mount is seen by this process alone and
        // goes when it ends, even when it ends early.
        if (unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "no private mount namespace: unshare: " << strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "mounts cannot be made private: " << strerror(errno);
        if (mount("tmpfs", inst_.queue().c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs on the queue: " << strerror(errno);
        mounted_ = true;
        SiteASession::SetUp();
    }
    void TearDown() override {
        if (!mounted_) return;  // skipped before the site was set up
        SiteASession::TearDown();
        EXPECT_EQ(umount2(inst_.queue().c_str(), MNT_DETACH), 0) << strerror(errno);
    }

    // Fills the queue's file system but for leave bytes.
    void fill(size_t leave = 0) {
        const std::string path = filler();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        const std::string block(4096, 'f');
        off_t size = 0;
        for (ssize_t n; (n = write(fd, block.data(), block.size())) > 0;) size += n;
        const int error = errno;
        EXPECT_EQ(error, ENOSPC) << strerror(error);
        EXPECT_EQ(ftruncate(fd, size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0), 0);
        close(fd);
    }
    void make_room() { unlink(filler().c_str()); }
    std::string filler() const { return inst_.queue() + "/filler"; }

    // One session on the test's context; its replies.
    Replies session(Far &far) {
        vstring transport = vorl::test::vs("TCP|127.0.0.1|25|127.0.0.1|4711");
        EXPECT_EQ(smtpc_enqueue(&ctx_, &far, channel_, FALSE, FALSE, TRUE, nullptr, nullptr, far_read,
                                far_write, nullptr, &transport, nullptr, "127.0.0.1:25", "127.0.0.1:4711"),
                  RP_OK);
        return split_replies(far.output);
    }

    // Every regular file in the queue but the filler.
    std::vector<std::string> queue_files() const {
        std::vector<std::string> out;
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(inst_.queue()))
            if (e.is_regular_file() && e.path() != filler()) out.push_back(e.path().string());
        return out;
    }

    // The queue holds one message file, read back whole by the
    // independent reader, whose text carries mark.
    void expect_one_message(const std::string &mark) {
        const std::vector<std::string> files = queue_files();
        ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
        ASSERT_EQ(vorl::test::msgfile_names(inst_.queue()), files);
        std::string json;
        ASSERT_TRUE(vorl::test::msgfile_read(files, &json));
        EXPECT_NE(json.find("Subject: " + mark), std::string::npos) << json;
    }

    bool mounted_ = false;
};

// The limit is the queue's room when MAIL comes: none gives a temporary
// refusal (alone: the greeting it stood in for is not announced), and the
// same session is served once room is made.
TEST_F(QueueOnATmpfs, MailIsRefusedForNowWhileTheQueueIsFull) {
    fill();
    Far far;
    far.input = packets({kSender, kSender, kRoot, "DATA"});
    far.input.push_back(message("after", 2));
    far.before_read = [this, &far](size_t read) {
        if (read == 1 && far.offset == 0) make_room();  // after the refused MAIL
    };
    EXPECT_EQ(session(far), (Replies{kFull, kMailOk, kRootOk, kGo, kTaken}));
    expect_one_message("after");
}

// A size announced with MAIL is held against half the queue's room then.
TEST_F(QueueOnATmpfs, AnAnnouncedSizeAboveTheRoomIsRefusedForNow) {
    Far far;
    far.input = packets({kSender + " SIZE=200000", kSender + " SIZE=20000"});
    EXPECT_EQ(session(far), (Replies{kFull, "250 2.5.0 Address and options OK."}));
}

// A message larger than the room the queue had at DATA is refused for now
// without a trace in the queue; after RSET a small one is taken.
TEST_F(QueueOnATmpfs, AMessageLargerThanTheRoomIsRefusedAndLeavesNothing) {
    Far far;
    far.input = two_transactions(message("large", 320), message("small", 2));
    far.before_read = [this, &far](size_t read) {
        if (read == 4 && far.offset == 0) {  // before RSET
            EXPECT_EQ(queue_files(), std::vector<std::string>{});
        }
    };
    EXPECT_EQ(session(far),
              (Replies{kImplied, kMailOk, kRootOk, kGo,
                       "452 4.4.5 Error writing message temporaries - message exceeds disk space available at this time",
                       "250 2.5.0 Ok.", kMailOk, kRootOk, kGo, kTaken}));
    expect_one_message("small");
}

// The queue fills while the text arrives: writing the file fails part
// way, the reply says so, and the file begun is gone; room made, the
// next message is taken whole.
TEST_F(QueueOnATmpfs, AWriteThatFailsPartWayLeavesNoFile) {
    Far far;
    far.input = two_transactions(message("cut", 40), message("whole", 2));
    far.before_read = [this, &far](size_t read) {
        if (far.offset != 0) return;
        if (read == 3) fill(8192);  // DATA is answered, the text yet to come
        if (read == 4) {
            EXPECT_EQ(queue_files(), std::vector<std::string>{});
            make_room();
        }
    };
    const Replies replies = session(far);
    ASSERT_EQ(replies.size(), 10u) << ::testing::PrintToString(replies);
    EXPECT_EQ(Replies(replies.begin(), replies.begin() + 4), (Replies{kImplied, kMailOk, kRootOk, kGo}));
    EXPECT_TRUE(replies[4].starts_with("451 4.4.5 Error writing message temporaries - ")) << replies[4];
    EXPECT_NE(replies[4].find(strerror(ENOSPC)), std::string::npos) << replies[4];
    EXPECT_EQ(Replies(replies.begin() + 5, replies.end()), (Replies{"250 2.5.0 Ok.", kMailOk, kRootOk, kGo, kTaken}));
    expect_one_message("whole");
}

}  // namespace
